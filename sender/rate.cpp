#include "sender/rate.h"

#include <algorithm>

namespace sender {
namespace {

constexpr double StartupGain = 2.0;
// Probe, drain, then cruise; one entry per heartbeat.
constexpr std::array<double, 8> CycleGains = {1.25, 0.75, 1, 1, 1, 1, 1, 1};
constexpr size_t DrainIndex = 1;
// Loss above the random floor that counts as congestion.
constexpr double CongestionLoss = 0.05;
// In start-up, more excess loss than this on two heartbeats in a row ends the doubling.
constexpr double StartupExitLoss = 0.15;
// Loss is never taken as random beyond this; a link that loses more is treated as congested.
constexpr double MaxFloor = 0.5;

}  // namespace

RateController NewRateController(const RateLimits& limits) {
  RateController c;
  c.limits_ = limits;
  c.setRate(limits.Initial);
  return c;
}

double RateController::Bottleneck() const {
  double m = 0;
  for (size_t i = 0; i < sampleCount_; ++i) m = std::max(m, samples_[i]);
  return m;
}

void RateController::addSample(double v) {
  samples_[nextSample_] = v;
  nextSample_ = (nextSample_ + 1) % Window;
  sampleCount_ = std::min(sampleCount_ + 1, Window);
}

void RateController::setRate(double r) {
  r = std::max(r, limits_.Min);
  if (limits_.Max > 0) r = std::min(r, limits_.Max);
  rate_ = r;
}

double RateController::gain() const {
  return phase_ == Phase::Startup ? StartupGain : CycleGains[cycleIndex_];
}

void RateController::OnHeartbeat(const RateSample& s) {
  if (s.SentWireRate <= 0) return;  // nothing was sent: the heartbeat says nothing about the path
  const double loss = std::clamp(s.Loss, 0.0, 1.0);
  const double randomLoss = std::min(std::max(lossFloor_, limits_.ExpectedLoss), MaxFloor);
  const double excess = loss - randomLoss;
  // What the path carried, had the random loss not happened; never more than was sent.
  const double delivered =
      std::min(s.DeliveredWireRate / (1.0 - randomLoss), s.SentWireRate * 1.1);
  if (!s.AppLimited || delivered > Bottleneck()) addSample(delivered);

  if (phase_ == Phase::Startup) {
    const double bw = Bottleneck();
    if (bw >= fullBw_ * 1.25) {
      fullBw_ = bw;
      flatRounds_ = 0;
    } else if (!s.AppLimited) {
      ++flatRounds_;
    }
    lossyRounds_ = excess > StartupExitLoss ? lossyRounds_ + 1 : 0;
    if (flatRounds_ >= 3 || lossyRounds_ >= 2) {
      phase_ = Phase::ProbeBandwidth;
      cycleIndex_ = DrainIndex;  // give back the queue the doubling built
      if (lossyRounds_ >= 2) {
        sampleCount_ = 0;
        addSample(std::max(delivered, 0.5 * bw));
      }
      setRate(gain() * Bottleneck());
    } else {
      setRate(std::max(rate_, StartupGain * bw));
    }
    return;
  }

  const double periodGain = gain();  // the gain in force while this heartbeat's data flowed
  if (periodGain <= 1.0 && !s.AppLimited) {
    if (cycleIndex_ == DrainIndex) {
      // Sending below the estimate: what is lost now is lost whatever the rate.
      lossFloor_ = 0.75 * lossFloor_ + 0.25 * loss;
    } else if (loss < lossFloor_) {
      lossFloor_ = 0.5 * (lossFloor_ + loss);
    }
    lossFloor_ = std::min(lossFloor_, MaxFloor);
  }
  if (excess > CongestionLoss && periodGain >= 1.0 && !s.AppLimited) {
    // Congestion: fall back to what arrived (at most halving), then drain.
    const double bw = Bottleneck();
    sampleCount_ = 0;
    addSample(std::max(delivered, 0.5 * bw));
    cycleIndex_ = DrainIndex;
  } else {
    cycleIndex_ = (cycleIndex_ + 1) % CycleGains.size();
  }
  setRate(gain() * Bottleneck());
}

}  // namespace sender
