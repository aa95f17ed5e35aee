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

}  // namespace sender
