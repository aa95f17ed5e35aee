/*
 * Implements waiting by real time and by a time that moves only on request. The manual waits
 * repeat short real waits and compare the stored time, guarded by mu_, with their deadline;
 * Advance changes it and wakes the sleepers. WaitUntil takes mu_ through Now while the caller's
 * mutex is held, so that is the lock order to keep.
 */
#include "platform/clock.h"

#include <algorithm>
#include <thread>

namespace platform {

bool SteadyClock::SleepUntil(time_point until, const Interrupt* in) const {
  const auto d = until - Now();
  if (in != nullptr) return in->Sleep(std::max(d, duration::zero()));
  if (d > duration::zero()) std::this_thread::sleep_for(d);
  return false;
}

const Clock& RealClock() {
  static const SteadyClock clock;
  return clock;
}

ManualClock::ManualClock(duration poll) : poll_(poll), now_(std::chrono::steady_clock::now()) {}

Clock::time_point ManualClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

bool ManualClock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                            time_point until, const std::function<bool()>& stop) const {
  // Advance cannot notify `cv` (it does not hold its mutex), so the wait polls the time.
  while (!stop()) {
    if (Now() >= until) return false;
    cv.wait_for(lock, poll_);
  }
  return true;
}

bool ManualClock::SleepUntil(time_point until, const Interrupt* in) const {
  std::unique_lock lock(mu_);
  for (;;) {
    if (in != nullptr && in->Raised()) return true;
    if (now_ >= until) return false;
    // Raising the interrupt does not notify moved_, so poll_ bounds how long it goes unnoticed.
    moved_.wait_for(lock, poll_);
  }
}

Clock::time_point ManualClock::ReadDeadline(time_point until) const {
  const auto left = std::max(until - Now(), duration::zero());
  return std::chrono::steady_clock::now() + std::min(left, poll_);
}

void ManualClock::Advance(duration d) {
  {
    std::lock_guard lock(mu_);
    now_ += std::max(d, duration::zero());
  }
  moved_.notify_all();
}

}  // namespace platform
