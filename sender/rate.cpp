#include "sender/rate.h"

#include <algorithm>

namespace sender {
namespace {

constexpr double Smoothing = 0.3;  // weight of the newest heartbeat in the smoothed figures
// Loss above the random floor that means overload.
constexpr double OverloadLoss = 0.03;
// In start-up, before any random loss is known, only this much loss on two heartbeats in a row
// counts (a lossy link must not end the doubling at once).
constexpr double StartupOverloadLoss = 0.15;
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
  return std::min(std::max(limits_.ExpectedLoss, floor_), MaxFloor);
}

void RateController::setRate(double r) {
  r = std::max(r, limits_.Min);
  if (limits_.Max > 0) r = std::min(r, limits_.Max);
  rate_ = r;
}

void RateController::OnHeartbeat(const RateSample& s) {
  if (s.SentWireRate <= 0) return;  // nothing was sent: the heartbeat says nothing about the path
  const double loss = std::clamp(s.Loss, 0.0, 1.0);
  const bool unsure = s.AppLimited || s.Repairing;
  if (!s.AppLimited) {
    smoothedLoss_ = lossSeen_ ? (1 - Smoothing) * smoothedLoss_ + Smoothing * loss : loss;
    lossSeen_ = true;
    recentLoss_[nextRecent_] = loss;
    nextRecent_ = (nextRecent_ + 1) % recentLoss_.size();
    recentCount_ = std::min(recentCount_ + 1, recentLoss_.size());
  }
  if (!unsure) {
    // The random share: measured while the rate sits just under what arrived after a back-off
    // (the second heartbeat of the hold, once the queue has drained), so it is not loss the rate
    // caused; and never above the lowest loss of the last heartbeats, since random loss shows in
    // every one of them while a stall of the receiver does not. It sinks slowly when the link
    // gets cleaner.
    if (holdRounds_ == 1) {
      double lowest = loss;
      for (size_t i = 0; i < recentCount_; ++i) lowest = std::min(lowest, recentLoss_[i]);
      floor_ = floorKnown_ ? 0.5 * (floor_ + lowest) : lowest;
      floorKnown_ = true;
    } else if (loss < floor_) {
      floor_ = 0.9 * floor_ + 0.1 * loss;
    }
  }
  const double floor = LossFloor();
  // What the path carries net of random loss: the basis of the rate.
  const double corrected = s.DeliveredWireRate / (1.0 - floor);
  // What would have arrived had nothing at all been lost: a send rate above it is a queue
  // building up at the receiver, not loss.
  const double explained = s.DeliveredWireRate / (1.0 - std::min(loss, 0.99));
  if (!s.AppLimited || corrected > delivered_) {
    auto smooth = [](double& v, double x) { v = v == 0 ? x : (1 - Smoothing) * v + Smoothing * x; };
    smooth(delivered_, corrected);
    smooth(arrived_, explained);
    smooth(sent_, s.SentWireRate);
  }
  if (holdRounds_ > 0) {  // after a back-off: watch, do not act
    --holdRounds_;
    return;
  }

  const double excess = loss - floor;
  bool overload = false;
  // Back to what arrived, now or on average, whichever is less: the average lags a sudden drop.
  double backTo = std::min(delivered_, corrected);
  if (phase_ == Phase::Startup) {
    lossyStartupRounds_ = excess > StartupOverloadLoss ? lossyStartupRounds_ + 1 : 0;
    if (lossyStartupRounds_ >= 2 || (!unsure && s.SentWireRate > BacklogRatio * explained)) {
      overload = true;  // the doubling went past what the receiver takes
      backTo = corrected;
    }
  } else if (excess > OverloadLoss) {
    overload = true;
  } else if (!unsure && sent_ > BacklogRatio * arrived_) {
    overload = ++backlogRounds_ >= 2;
  } else {
    backlogRounds_ = 0;
  }
  if (overload) {
    phase_ = Phase::Steady;
    backlogRounds_ = 0;
    holdRounds_ = HoldAfterBackOff;
    setRate(BackOff * std::min(rate_, backTo));
    return;
  }
  if (unsure) return;
  // Never far above what actually went out and arrived: a sender that cannot send faster
  // (a busy CPU) must not build up a rate it would unleash all at once later.
  if (phase_ == Phase::Startup) {
    if (s.SentWireRate > KeepingUpRatio * explained) return;  // lagging a little: hold
    setRate(std::min(2 * rate_, 2 * std::min(s.SentWireRate, corrected)));
  } else {
    if (sent_ > KeepingUpRatio * arrived_) return;
    setRate(std::min(Growth * rate_, Headroom * delivered_));
  }
}

}  // namespace sender
