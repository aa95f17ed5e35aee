// Link emulator: a UDP relay that sits between two peers and makes the path between them lossy,
// bursty, duplicating, reordering, slow or corrupting, so the transfer programs can be tested and
// measured on loopback without kernel traffic shaping. What happens to the datagrams is a
// Pipeline per direction (pipeline.h); the relay is the loop that feeds it from a socket and
// sends what it lets through.
//
// A client sends to the relay's listen address; the relay forwards each datagram to the target
// from a socket of its own and relays the target's replies back to the last client address it
// saw. Each direction has its own impairment settings and its own seeded random stream, so a run
// is repeatable datagram for datagram as long as the same datagrams arrive in the same order.
//
// Several client/target pairs may share the relay, each with a listen socket and a target socket
// of its own, so that the replies of one pair's target go back to that pair's client alone. The
// pairs share the two pipelines, one per direction: one rate cap and queue, one delay line, one
// random stream, as flows share one bottleneck router. Each pipeline keeps a datagram's pair with
// it; a pump reads all the pairs' sockets of its direction and sends each datagram out of its
// own pair's socket.
//
// Threads: NewRelay binds the sockets on the caller's thread; Start runs one pump thread per
// direction, whatever the number of pairs. Stats, ListenAddr, Wait and Stop may be called from
// any thread. Tests use the relay in-process; tools/linkem/main.cpp wraps it as the `linkem`
// program.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "platform/udp.h"
#include "tools/linkem/impairment.h"
#include "tools/linkem/pipeline.h"

namespace linkem {

enum class Direction {
  Forward,  // client → target
  Reverse,  // target → client
};

// Counters of one direction, since Start. Received = Forwarded − Duplicated + Lost + QueueDropped
// + Truncated + Unroutable + SendErrors + (datagrams still in flight).
struct DirectionStats {
  uint64_t Received = 0;
  uint64_t Forwarded = 0;     // datagrams sent on, duplicates included
  uint64_t Lost = 0;          // dropped by independent or bursty loss
  uint64_t QueueDropped = 0;  // dropped by a full rate-cap queue
  uint64_t Duplicated = 0;
  uint64_t Corrupted = 0;
  uint64_t Reordered = 0;   // datagrams held back
  uint64_t Truncated = 0;   // longer than MaxDatagram
  uint64_t Unroutable = 0;  // replies before their pair's client was seen, or from a stranger
  uint64_t SendErrors = 0;
  uint64_t BytesForwarded = 0;
};

// Client/target pairs one relay takes at most.
inline constexpr size_t MaxPairs = platform::MaxWaitConns;

// One client/target pair beyond the first (Config::MorePairs).
struct Pair {
  platform::UDPAddr Listen;
  platform::UDPAddr Target;
};

struct Config {
  platform::UDPAddr Listen;  // where clients send; port 0 picks a free port
  platform::UDPAddr Target;  // where their datagrams go
  // Pairs relayed besides Listen and Target, pair 1 onwards (Listen and Target being pair 0),
  // through the same two pipelines. At most MaxPairs pairs in all.
  std::vector<Pair> MorePairs;
  Impairment Forward;
  Impairment Reverse;
  uint64_t Seed = 1;
  // The relay stops by itself after this long without a datagram in either direction (counted
  // from Start). 0: never.
  Duration IdleTimeout{0};
  // Kernel socket buffer asked for on both sockets.
  int SocketBuffer = 4 << 20;
};

class Relay;

// Binds each pair's listen socket and the socket that talks to its target. Nothing is relayed
// before Start.
platform::Result<std::unique_ptr<Relay>> NewRelay(const Config& cfg);

class Relay {
 public:
  ~Relay();  // stops and joins the threads
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Starts the two pump threads. Called once.
  void Start();
  // Stops relaying and returns when both threads have ended. Any number of calls, any thread.
  void Stop();
  // Waits until the relay has stopped (Stop or idle timeout), at most `timeout`. True if stopped.
  bool Wait(Duration timeout);
  // True when the relay stopped because of its idle timeout.
  bool StoppedIdle() const { return stoppedIdle_.load(); }

  // The bound listen address of a pair (with the real port when port 0 was asked for).
  const platform::UDPAddr& ListenAddr(size_t pair = 0) const { return listenAddrs_[pair]; }
  // The number of client/target pairs.
  size_t Pairs() const { return listenAddrs_.size(); }
  // A snapshot of one direction's counters, summed over the pairs.
  DirectionStats Stats(Direction dir) const;

  struct Pump;  // one direction's machinery, defined in linkem.cpp

 private:
  friend platform::Result<std::unique_ptr<Relay>> NewRelay(const Config& cfg);
  explicit Relay(const Config& cfg);
  // A pump thread: until Stop or the idle timeout, sends what its pipeline lets through, then
  // reads what arrived (or waits for the next release time) and pushes it in.
  void run(Pump& p);
  // The steps of one turn of run.
  platform::Deadline wakeAt(Pipeline::Time next, Pipeline::Time now) const;
  size_t receive(Pump& p, platform::Deadline until);
  size_t readQueued(Pump& p, size_t want, uint64_t ready);
  void takeIn(Pump& p, size_t got);
  bool admit(Pump& p, const platform::InDatagram& d, uint32_t pair);
  void sendReady(Pump& p);
  void sendRun(Pump& p, uint32_t pair, std::span<const uint32_t> slots);
  void refreshDestinations(Pump& p);
  bool idleExpired() const;
  void requestStop(bool idle);
  void threadDone();

  Config cfg_;
  // Per pair: where its clients send, and the socket connected to its target.
  std::vector<platform::UDPConn> listens_;
  std::vector<platform::UDPConn> targets_;
  std::vector<platform::UDPAddr> listenAddrs_;
  std::unique_ptr<Pump> fwd_;
  std::unique_ptr<Pump> rev_;
  std::thread fwdThread_;
  std::thread revThread_;

  // Each pair's last client address, written by the forward pump, read by the reverse pump.
  std::mutex clientMu_;
  std::vector<platform::UDPAddr> clients_;
  std::atomic<uint64_t> clientVersion_{0};

  std::atomic<bool> stopping_{false};
  // A pump with no free slot waits here for a release time or Stop; reading pumps see Stop
  // within a few milliseconds through their read deadline.
  std::mutex stopMu_;
  std::condition_variable stopCv_;
  std::atomic<bool> stoppedIdle_{false};
  std::atomic<int64_t> lastActivityNs_{0};  // steady clock, nanoseconds since its epoch
  std::mutex doneMu_;
  std::condition_variable doneCv_;
  int running_ = 0;  // pump threads still running; guarded by doneMu_
  bool started_ = false;
  std::once_flag joinOnce_;
};

}  // namespace linkem
