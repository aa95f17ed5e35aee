#include "sender/rate.h"

#include <algorithm>

namespace sender {
namespace {

// Weight of the newest heartbeat in the smoothed figures: single heartbeats are noisy (the
// receiver's and the sender's windows do not line up, and a busy machine stalls either side).
constexpr double Smoothing = 0.2;
// Loss above the random floor that means overload.
constexpr double OverloadLoss = 0.03;
// In start-up, before any random loss is known, only this much loss on two heartbeats in a row
// counts (a lossy link must not end the doubling at once).
constexpr double StartupOverloadLoss = 0.15;
constexpr double MaxFloor = 0.5;
// A queue at the receiver that means it falls behind: a quarter of a typical 16 MiB socket buffer
// (in start-up, whose doubling fills it fast, a quarter of that); below an eighth the queue
// counts as empty (within the noise of the estimate) and the rate may grow.
constexpr double QueueLimit = 4e6;
constexpr double StartupQueueLimit = 1e6;
constexpr double EmptyQueue = 2e6;
// The estimate may go this far below zero, so a heartbeat that shows too little delivered and
// the next that shows the rest cancel out; and it leaks towards zero, so small biases in the
// overhead do not pile up.
constexpr double QueueCredit = 1e6;
constexpr double QueueLeak = 0.05;
// Less than this fall of the queue estimate since the last heartbeat is not draining.
constexpr double Draining = 100e3;
// The longest heartbeat period of the receiver (below 10 MB/s delivered).
constexpr double MaxHeartbeatPeriod = 0.1;
constexpr double Growth = 1.1;
constexpr double FastGrowth = 1.25;
constexpr double BackOff = 0.9;
constexpr int HoldAfterBackOff = 2;
// How far above the delivery rate the steady rate may get.
constexpr double Headroom = 1.2;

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
  if (s.SentWireRate <= 0 || s.Interval <= 0) return;  // nothing was sent: nothing to learn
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
  // What the receiver took in, stored or lost.
  const double takenIn = s.DeliveredWireRate / (1.0 - std::min(loss, 0.99));
  if (!s.AppLimited || corrected > delivered_) {
    delivered_ = delivered_ == 0 ? corrected : (1 - Smoothing) * delivered_ + Smoothing * corrected;
  }
  const double lastQueue = queue_;
  if (!unsure) {
    // A heartbeat's delivery rate covers only the receiver's own last period (at most 100 ms),
    // however many heartbeats before it were lost: it weighs no more than that.
    const double weight = std::min(s.Interval, MaxHeartbeatPeriod);
    queue_ = (1 - QueueLeak) * queue_ + (s.SentWireRate - takenIn) * weight;
    queue_ = std::max(queue_, -QueueCredit);
  }
  if (holdRounds_ > 0) {  // after a back-off: watch, do not act
    --holdRounds_;
    return;
  }

  const double excess = loss - floor;
  bool overload = false;
  bool lossy = false;
  if (phase_ == Phase::Startup) {
    lossyStartupRounds_ = excess > StartupOverloadLoss ? lossyStartupRounds_ + 1 : 0;
    // A queue that grows on two heartbeats in a row, or a large one: on a path with delay the
    // first heartbeats show less than was sent only because the rest is still on its way.
    startupQueueRounds_ =
        !unsure && queue_ > StartupQueueLimit && queue_ > lastQueue ? startupQueueRounds_ + 1 : 0;
    lossy = lossyStartupRounds_ >= 2;
    overload = lossy || startupQueueRounds_ >= 2 || (!unsure && queue_ > QueueLimit);
  } else {
    lossy = excess > OverloadLoss;
    // One heartbeat of a receiver that paused (to write to disk, say) shows a queue that the
    // next one drains; only a queue that stays, or a large one, means it falls behind. A queue
    // over the limit that is draining counts as a first heartbeat again, so one that drains
    // after a back-off's hold is left to drain; a heartbeat that cannot tell leaves the count.
    if (!unsure) {
      const bool draining = queue_ <= lastQueue - Draining;
      queueRounds_ = queue_ <= QueueLimit ? 0 : (draining ? 1 : queueRounds_ + 1);
    }
    overload = lossy || queueRounds_ >= 2 || (!unsure && queue_ > 2 * QueueLimit);
  }
  if (overload) {
    phase_ = Phase::Steady;
    holdRounds_ = HoldAfterBackOff;
    // Loss proves that the path is full and what it carries now: back to what arrived, on
    // average or now if that is less (the average lags a sudden drop of capacity), but never
    // below half the average (one heartbeat of a stalled receiver). A queue alone comes as much
    // from a receiver that takes its datagrams in bursts (it stops to write to disk, then
    // catches up) as from one that falls behind, and single heartbeats of a bursty receiver
    // show far less than it takes in: back to the average, and at most halve the rate (it may
    // also be data still on its way on a long path).
    const double backTo =
        lossy ? std::max(std::min(delivered_, corrected), 0.5 * delivered_) : delivered_;
    const double floorRate = lossy ? 0 : 0.5 * rate_;
    setRate(std::max(BackOff * std::min(rate_, backTo), floorRate));
    return;
  }
  // A queue stands (and is not draining): let it drain first.
  if (unsure || (queue_ > EmptyQueue && queue_ > lastQueue - Draining)) return;
  // Never far above what actually went out (or, later, arrived): a sender that cannot send
  // faster (a busy CPU) must not build up a rate it would unleash all at once later. (What
  // arrived lags on a path with delay, which start-up must not take for a slow receiver.)
  if (phase_ == Phase::Startup) {
    setRate(std::min(2 * rate_, 2 * s.SentWireRate));
  } else {
    // Faster while the receiver takes in more than it gets (its queue is empty): recovering
    // from a back-off should not take seconds.
    const double growth = queue_ <= 0 ? FastGrowth : Growth;
    setRate(std::min(growth * rate_, Headroom * delivered_));
  }
}

}  // namespace sender
