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
// Threads: NewRelay binds both sockets on the caller's thread; Start runs one pump thread per
// direction. Stats, LocalAddr, Wait and Stop may be called from any thread. Tests use the relay
// in-process; tools/linkem/main.cpp wraps it as the `linkem` program.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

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
  uint64_t Unroutable = 0;  // replies before any client was seen, or from a stranger
  uint64_t SendErrors = 0;
  uint64_t BytesForwarded = 0;
};

struct Config {
  platform::UDPAddr Listen;  // where clients send; port 0 picks a free port
  platform::UDPAddr Target;  // where their datagrams go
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

// Binds the listen socket and the socket that talks to the target. Nothing is relayed before
// Start.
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

  // The bound listen address (with the real port when port 0 was asked for).
  const platform::UDPAddr& ListenAddr() const { return listenAddr_; }
  // A snapshot of one direction's counters.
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
  void takeIn(Pump& p, size_t got);
  bool admit(Pump& p, const platform::InDatagram& d);
  void sendReady(Pump& p);
  bool haveDestination(Pump& p);
  bool idleExpired() const;
  void requestStop(bool idle);
  void threadDone();

  Config cfg_;
  std::optional<platform::UDPConn> listen_;  // where clients send
  std::optional<platform::UDPConn> target_;  // connected to the target
  platform::UDPAddr listenAddr_;
  std::unique_ptr<Pump> fwd_;
  std::unique_ptr<Pump> rev_;
  std::thread fwdThread_;
  std::thread revThread_;

  // The last client address, written by the forward pump, read by the reverse pump.
  std::mutex clientMu_;
  platform::UDPAddr client_;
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
