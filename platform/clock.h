// Time as an input. A component that measures elapsed time or waits for a time to come reads the
// time and waits through a Clock instead of the steady clock directly, so that a test can run a
// 5 s timeout in microseconds and exactly: SteadyClock is the real one, ManualClock stands still
// until the test moves it.
//
// Waits for input on a socket cannot be made to follow a manual clock; a component that waits for
// input until a time of its clock bounds the read with ReadDeadline and looks at the clock again
// when the read times out. With SteadyClock that is the same deadline as before.
//
// Every operation is thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "platform/interrupt.h"

namespace platform {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;

  virtual time_point Now() const = 0;

  // Waits on `cv` (whose mutex `lock` holds) until `until` by this clock or until `stop` holds,
  // and returns stop(); `stop` is evaluated with the lock held, as in condition_variable.
  virtual bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                         time_point until, const std::function<bool()>& stop) const = 0;

  // Sleeps until `until` by this clock, or less when `in` (may be null) is raised; true when it
  // was raised.
  virtual bool SleepUntil(time_point until, const Interrupt* in) const = 0;

  // The steady-clock instant at which a blocking read meant to end at `until` by this clock is to
  // give up, so that its caller looks at this clock again.
  virtual time_point ReadDeadline(time_point until) const = 0;
};

// The process's steady clock.
class SteadyClock final : public Clock {
 public:
  time_point Now() const override { return std::chrono::steady_clock::now(); }
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, time_point until,
                 const std::function<bool()>& stop) const override {
    return cv.wait_until(lock, until, stop);
  }
  bool SleepUntil(time_point until, const Interrupt* in) const override;
  time_point ReadDeadline(time_point until) const override { return until; }
};

// The one SteadyClock that components default to.
const Clock& RealClock();

// A clock for tests that moves only when Advance is called, and then wakes every wait that the
// new time ends. Its waits look at the time again at least every `poll` of real time, so a wait
// on a condition variable that Advance cannot reach ends in time too.
class ManualClock final : public Clock {
 public:
  // Starts at the steady clock's current time, so that its times look like real ones.
  explicit ManualClock(duration poll = std::chrono::milliseconds(1));

  time_point Now() const override;
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, time_point until,
                 const std::function<bool()>& stop) const override;
  bool SleepUntil(time_point until, const Interrupt* in) const override;
  // A short real wait: the read ends soon, and its caller finds the time unmoved or moved.
  time_point ReadDeadline(time_point until) const override;

  // Moves the time forward by `d` (not below zero).
  void Advance(duration d);

 private:
  const duration poll_;
  mutable std::mutex mu_;
  mutable std::condition_variable moved_;
  time_point now_;
};

}  // namespace platform
