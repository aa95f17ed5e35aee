// A periodic ticker that is polled instead of waited on: TakeTick reports whether a tick fell due
// since the last one taken. Ticks keep to their original grid and at most one is ever pending, so
// a slow caller never sees a burst. For one thread.
#pragma once

#include <chrono>

namespace platform {

class PollTicker {
 public:
  using Clock = std::chrono::steady_clock;

  explicit PollTicker(std::chrono::nanoseconds period, Clock::time_point start = Clock::now())
      : period_(period), next_(start + period) {}

  // True, and the tick is taken, when a tick has fallen due by `now`; never blocks.
  bool TakeTick(Clock::time_point now) {
    if (stopped_ || now < next_) return false;
    next_ += period_ * ((now - next_) / period_ + 1);
    return true;
  }

  // No tick falls due after this.
  void Stop() { stopped_ = true; }

 private:
  std::chrono::nanoseconds period_;
  Clock::time_point next_;
  bool stopped_ = false;
};

}  // namespace platform
