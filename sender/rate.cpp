#include "sender/rate.h"

#include <algorithm>

namespace sender {
namespace {

constexpr double Smoothing = 0.3;  // weight of the newest heartbeat in the smoothed figures
// Loss above the random floor that means overload.
constexpr double OverloadLoss = 0.03;
// Before the floor is known (start-up), only this much loss on two heartbeats in a row counts.
constexpr double StartupOverloadLoss = 0.15;
constexpr size_t FloorSamples = 4;  // heartbeats needed before the floor is trusted
constexpr double MaxFloor = 0.5;
// Send rate over delivery rate that means the receiver's queue is filling.
constexpr double BacklogRatio = 1.15;
// Send rate over delivery rate under which the receiver counts as keeping up.
constexpr double KeepingUpRatio = 1.05;
constexpr double Growth = 1.1;
constexpr double BackOff = 0.9;
constexpr int HoldAfterBackOff = 2;
// How far above the delivery rate the steady rate may get.
constexpr double Headroom = 1.5;

}  // namespace

RateController NewRateController(const RateLimits& limits) {
  RateController c;
  c.limits_ = limits;
  c.setRate(limits.Initial);
  return c;
}

double RateController::LossFloor() const {
  double floor = limits_.ExpectedLoss;
  if (lossCount_ >= FloorSamples) {
    double low = 1;
    for (size_t i = 0; i < lossCount_; ++i) low = std::min(low, losses_[i]);
    floor = std::max(floor, low);
  }
  return std::min(floor, MaxFloor);
}

void RateController::setRate(double r) {
  r = std::max(r, limits_.Min);
  if (limits_.Max > 0) r = std::min(r, limits_.Max);
  rate_ = r;
}

void RateController::OnHeartbeat(const RateSample& s) {
  if (s.SentWireRate <= 0) return;  // nothing was sent: the heartbeat says nothing about the path
  const double loss = std::clamp(s.Loss, 0.0, 1.0);
  if (!s.AppLimited) {
    losses_[nextLoss_] = loss;
    nextLoss_ = (nextLoss_ + 1) % LossWindow;
    lossCount_ = std::min(lossCount_ + 1, LossWindow);
  }
  const double floor = LossFloor();
  const double excess = loss - floor;
  const double corrected = s.DeliveredWireRate / (1.0 - floor);
  if (!s.AppLimited || corrected > delivered_) {
    delivered_ = delivered_ == 0 ? corrected : (1 - Smoothing) * delivered_ + Smoothing * corrected;
    sent_ = sent_ == 0 ? s.SentWireRate : (1 - Smoothing) * sent_ + Smoothing * s.SentWireRate;
  }

  bool overload = false;
  if (phase_ == Phase::Startup && lossCount_ < FloorSamples) {
    lossyStartupRounds_ = excess > StartupOverloadLoss ? lossyStartupRounds_ + 1 : 0;
    overload = lossyStartupRounds_ >= 2;
  } else {
    overload = excess > OverloadLoss;
  }
  if (!overload && !s.AppLimited && sent_ > BacklogRatio * delivered_) {
    overload = ++backlogRounds_ >= 2;
  } else if (!overload) {
    backlogRounds_ = 0;
  }

  if (overload) {
    phase_ = Phase::Steady;
    backlogRounds_ = 0;
    holdRounds_ = HoldAfterBackOff;
    setRate(BackOff * std::min(rate_, delivered_));
    return;
  }
  if (holdRounds_ > 0) {
    --holdRounds_;
    return;
  }
  if (s.AppLimited) return;
  if (sent_ > KeepingUpRatio * delivered_) return;  // lagging a little: hold
  // Never far above what actually went out and arrived: a sender that cannot send faster
  // (a busy CPU) must not build up a rate it would unleash all at once later.
  if (phase_ == Phase::Startup) {
    setRate(std::min(2 * rate_, 2 * s.SentWireRate));
  } else {
    setRate(std::min(Growth * rate_, Headroom * delivered_));
  }
}

}  // namespace sender
