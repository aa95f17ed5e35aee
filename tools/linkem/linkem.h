// Link emulator: a UDP relay that sits between two peers and makes the path between them lossy,
// bursty, duplicating, reordering, slow or corrupting, so the transfer programs can be tested and
// measured on loopback without kernel traffic shaping.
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

namespace linkem {

using Duration = std::chrono::nanoseconds;

// Corruption flips one byte at or after this offset, so the packet header stays intact and the
// packet still decodes: only the digest can catch the damage.
inline constexpr size_t CorruptOffset = 24;

// Largest datagram relayed whole; a longer one is dropped and counted as truncated.
inline constexpr size_t MaxDatagram = 2048;

// What one direction does to the datagrams that pass through it. Zero values mean "no effect".
struct Impairment {
  // Independent loss: each datagram is dropped with this probability.
  double Loss = 0;
  // Bursty loss (Gilbert–Elliott): before each datagram the link moves from the good to the bad
  // state with probability BurstEnter and back with BurstExit; in the bad state a datagram is
  // dropped with probability BurstLoss. Off while BurstEnter is 0.
  double BurstEnter = 0;
  double BurstExit = 0;
  double BurstLoss = 1;
  // Each datagram that survives is sent twice with this probability.
  double Duplicate = 0;
  // Each datagram is held back with this probability until ReorderGap later datagrams have left,
  // or at the latest for ReorderMaxHold.
  double Reorder = 0;
  int64_t ReorderGap = 3;
  Duration ReorderMaxHold = std::chrono::milliseconds(10);
  // Every datagram waits Delay plus a uniform share of Jitter before it leaves (jitter alone
  // reorders datagrams closer together than it).
  Duration Delay{0};
  Duration Jitter{0};
  // Each datagram longer than CorruptOffset has one byte after the header changed with this
  // probability.
  double Corrupt = 0;
  // Bottleneck: at most RateBytesPerSec leave (token bucket); datagrams beyond it wait in a queue
  // of QueueBytes and are dropped when it is full (0: 50 ms worth of the rate, at least 64 KiB).
  uint64_t RateBytesPerSec = 0;
  uint64_t QueueBytes = 0;

  // True when any setting changes the traffic.
  bool Active() const;
};

// Applies "key=value,key=value" settings on top of *into. Keys: loss, burst-enter, burst-exit,
// burst-loss, dup, reorder, reorder-gap, reorder-hold, delay, jitter, corrupt, rate, queue.
// Probabilities in [0, 1]; durations as "5ms", "1.5s"; rate and queue in bytes (per second).
// On error *into is unchanged.
platform::Result<void> ParseImpairment(std::string_view text, Impairment* into);

// One line naming the active settings ("loss=0.02 delay=5ms"), or "none".
std::string FormatImpairment(const Impairment& imp);

// Parses a duration such as "300ms", "1.5s", "2m", "250us", "0" (platform::ParseDuration's
// syntax); "invalid duration \"TEXT\"" for anything else, a value too large included.
platform::Result<Duration> ParseDuration(std::string_view text);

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
  uint64_t Reordered = 0;     // datagrams held back
  uint64_t Truncated = 0;     // longer than MaxDatagram
  uint64_t Unroutable = 0;    // replies before any client was seen, or from a stranger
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
  void run(Pump& p);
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
