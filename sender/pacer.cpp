/*
 * Tokens are bytes, credited lazily: setting the rate, taking and asking for the wait each refill
 * for the time since the last refill before they look at the bucket, so no timer runs.
 * HeartbeatWindow uses none of this state.
 */
#include "sender/pacer.h"

#include <algorithm>
#include <cmath>

namespace sender {
namespace {

constexpr double minRate = 1.0;  // bytes per second; keeps the arithmetic finite
constexpr double burstSeconds = 0.005;
constexpr double minBurst = 2 * 1404.0;
constexpr double maxBurst = 512 * 1404.0;

double burstFor(double rate) { return std::clamp(rate * burstSeconds, minBurst, maxBurst); }

}  // namespace

Pacer NewPacer(double bytesPerSec, TimePoint now) {
  Pacer p;
  p.rate_ = std::max(bytesPerSec, minRate);
  p.burst_ = burstFor(p.rate_);
  p.tokens_ = p.burst_;
  p.last_ = now;
  return p;
}

void Pacer::refill(TimePoint now) {
  // Leaving last_ alone when time runs backwards keeps the same span from being credited twice.
  if (now <= last_) return;
  const double secs = std::chrono::duration<double>(now - last_).count();
  tokens_ = std::min(burst_, tokens_ + secs * rate_);
  last_ = now;
}

void Pacer::SetRate(double bytesPerSec, TimePoint now) {
  // Elapsed time must be credited before rate_ changes, or the new rate would apply to the past.
  refill(now);
  rate_ = std::max(bytesPerSec, minRate);
  burst_ = burstFor(rate_);
  tokens_ = std::min(tokens_, burst_);
}

// A request above burst_ never succeeds, since refill caps the tokens there.
bool Pacer::TryTake(TimePoint now, uint64_t bytes) {
  refill(now);
  const double need = static_cast<double>(bytes);
  if (tokens_ < need) return false;
  tokens_ -= need;
  return true;
}

Duration Pacer::WaitFor(TimePoint now, uint64_t bytes) {
  refill(now);
  const double missing = static_cast<double>(bytes) - tokens_;
  if (missing <= 0) return Duration{0};
  // Round up so that waiting the returned time always suffices.
  return Duration{static_cast<int64_t>(std::ceil(missing / rate_ * 1e9))};
}

double HeartbeatWindow(double rate, double gap, double backlog, double randomLoss) {
  constexpr double minWindow = 512e3;
  constexpr double maxWindow = 20e6;
  constexpr double maxLoss = 0.5;
  const double upper = maxWindow / (1 - std::clamp(randomLoss, 0.0, maxLoss));
  // Capping the backlog at upper - minWindow keeps the upper bound from falling below minWindow,
  // which std::clamp requires.
  return std::clamp(rate * std::max(2 * gap, 0.02), minWindow,
                    upper - std::clamp(backlog, 0.0, upper - minWindow));
}

}  // namespace sender
