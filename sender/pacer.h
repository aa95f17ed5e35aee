// Token-bucket pacer for the sender's datagrams.
//
// The bucket fills at the current rate up to a burst that covers about five milliseconds of
// sending (at least two and at most 512 full datagrams), so the sender wakes up once per burst
// rather than once per datagram, and a wake-up that comes late on a busy machine is made up for
// instead of lost, without the average rate being exceeded. Time is passed in, so tests drive it
// with made-up time points. Used by the sender's single session thread; not thread-safe.
#pragma once

#include <chrono>
#include <cstdint>

namespace sender {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = std::chrono::nanoseconds;

class Pacer {
 public:
  // Rate in bytes per second; a full bucket at `now`.
  friend Pacer NewPacer(double bytesPerSec, TimePoint now);

  // Changes the rate from `now` on; tokens gathered so far are kept (up to the new burst).
  void SetRate(double bytesPerSec, TimePoint now);
  double Rate() const { return rate_; }
  uint64_t Burst() const { return static_cast<uint64_t>(burst_); }

  // Takes `bytes` from the bucket and returns true when they may leave at `now`; otherwise takes
  // nothing and returns false.
  bool TryTake(TimePoint now, uint64_t bytes);
  // How long from `now` until `bytes` may leave; zero when they may leave at once.
  Duration WaitFor(TimePoint now, uint64_t bytes);

 private:
  Pacer() = default;
  void refill(TimePoint now);
  double rate_ = 0;
  double burst_ = 0;
  double tokens_ = 0;
  TimePoint last_{};
};

Pacer NewPacer(double bytesPerSec, TimePoint now);

// Bytes that may leave between two heartbeats, for a sender pacing at `rate` (bytes per second)
// with heartbeats `gap` seconds apart, `backlog` bytes thought to wait in the path or at the
// receiver, and a share `randomLoss` of datagrams lost at random on the way. Never more than the
// receiver can hold should it stall: a silent receiver stops the sender after about two
// heartbeat periods' worth, and what waits already counts against it. The upper bound (less the
// backlog) is about what the 16 MiB receive buffer the receiver asks for holds of single
// datagrams (about 20 MB; more where the kernel coalesces them, as on loopback; a receiver
// without the privilege to go beyond the system's limit gets less), so a receiver that stalls
// loses little. It bounds the rate to the window per heartbeat period: 800 MB/s at the 25 ms
// period of rates above 100 MB/s, and still 400 MB/s when heartbeats come late on a busy machine
// (50 ms apart). (A window of 14 MB held loopback transfers to about 470 MB/s; one of 28 MB
// overflowed the receiver now and then.) The bound is on what reaches the receiver: datagrams
// lost at random on the way never fill its buffer, so that share may leave on top.
double HeartbeatWindow(double rate, double gap, double backlog, double randomLoss);

}  // namespace sender
