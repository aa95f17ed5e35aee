#include "sender/rate.h"

#include <algorithm>

#include "protocol/types.h"

namespace sender {
namespace {

// The shortest round trip is the minimum of two windows of this many seconds: a path whose
// delay grows for good is followed within ten seconds.
constexpr double roundTripWindow = 5.0;
constexpr double maxRoundTripGrowth = 1.25;
constexpr double roundTripGain = 0.25;  // weight of the newest sample in the moving mean
// Longer gaps between heartbeats are lost heartbeats, not the receiver's period.
constexpr double maxPeriod = 0.25;
constexpr double periodSmoothing = 0.4;
constexpr double blindLimit = 3.0;
constexpr double assumedRoundTrip = 1.0;
constexpr double maxFloor = 0.5;
// Loss above the random share that means a full queue: this much, or half the random share
// when that is more (the figure of a short period is noisy).
constexpr double minExcessLoss = 0.02;
constexpr double relativeExcessLoss = 0.5;
// In start-up, before the random share is known well, only a larger excess counts.
constexpr double startupExcessLoss = 0.1;
// Delivery below this share of what was sent, on this many heartbeats in a row: the path (or
// the receiver) carries less than the estimate, even without loss (a queue fills).
constexpr double shortDelivery = 0.8;
constexpr int shortHeartbeats = 3;
// The bottleneck estimate is the highest delivery of this many rounds, and of at least this many
// seconds.
constexpr double bandwidthRounds = 6;
constexpr double minBandwidthWindow = 2.0;
// Heartbeats averaged into one bandwidth sample.
constexpr size_t deliverySamples = 4;

// The estimated backlog may go this far below zero, so a heartbeat that shows too little
// delivered and the next that shows the rest cancel out; it leaks towards zero, so small biases
// do not pile up; above the limit on two heartbeats in a row it is an overload (a receiver that
// falls behind, long before its buffer overflows).
constexpr double backlogCredit = 1e6;
constexpr double backlogLeak = 0.01;
constexpr double backlogLimit = 4e6;
constexpr double startupBacklogLimit = 1e6;
constexpr double backlogDraining = 100e3;
// What a round-trip sample cannot tell from no queue at all: the time the receiver and the
// sender take to answer and to read (the round-trip noise) at the bottleneck's rate, at least this.
constexpr double minBacklogSlack = 64e3;

constexpr double startupGrowth = 2;
// Start-up goes on while a round delivers at least this share of what it sent.
constexpr double startupKeepUp = 0.9;
// Two heartbeats in a row below this share of what left a round trip before them end start-up
// at once.
constexpr double startupFallsBehind = 0.7;
// Round trips this much above the path's own (and the noise) mean a queue in start-up.
constexpr double startupQueueRoundTrip = 1.5;
// Where each heartbeat is a round: a heartbeat that delivered less than this share of what left
// shows the bottleneck, when its round trip shows a queue too.
constexpr double startupShortOfDoubling = 0.85;
constexpr double drainGain = 0.75;
constexpr double queueBackOff = 0.5;
constexpr double queueDrainGain = 0.9;
constexpr double backOff = 0.85;
// A second overload within a few rounds: the path itself got slower, but one heartbeat of a busy
// receiver shows far less than it takes in, so the estimate still falls by a bounded step.
constexpr double repeatBackOff = 0.5;
constexpr double repeatRounds = 5;
// The drain ends once a round-trip sample is within this share of the shortest (the queue has
// gone), or after this many rounds.
constexpr double drainedRoundTrip = 1.15;
constexpr double maxDrainRounds = 4;
// A round whose shortest round trip is this much above the path's own had a standing queue;
// the rate then stays this far under the estimate until a round shows it gone.
constexpr double standingRoundTrip = 1.25;
constexpr double standingGain = 0.95;
// Round-trip samples come late by the time a busy machine takes to answer and to read a
// heartbeat: a queue shorter than this is not told apart from that. On a long path a quarter of
// the round trip, within these bounds: a short bottleneck queue (ten milliseconds on a metro
// link) must show before it overflows.
constexpr double maxRoundTripNoise = 0.01;
constexpr double minRoundTripNoise = 0.002;
constexpr double relativeRoundTripNoise = 0.25;
// The steady cycle, one round per entry: probe, drain what the probe queued, cruise.
constexpr std::array<double, 6> cycle = {1.1, 0.9, 1, 1, 1, 1};
// A probe that delivered this much more than the estimate (or, a probe that a short queue holds
// below the first gain, this share of what it added), and nearly all it sent, found a faster
// path; the probes that follow at once go further each time.
constexpr double probeFoundMore = 1.08;
constexpr double probeFoundShare = 0.7;
constexpr double probeThrough = 0.93;
constexpr std::array<double, 4> probeGains = {1.1, 1.25, 1.5, 2};
// What a probe may add to the bottleneck's queue, as a share of the bandwidth-delay product, and
// the least it probes by.
constexpr double probeQueueShare = 0.5;
constexpr double minProbeGain = 1.04;

// A round trip under half a heartbeat period (the same host, a LAN, a metro link): each
// heartbeat shows what left during its own period, so start-up judges one per heartbeat.
bool eachHeartbeatARound(double roundTrip, double period) { return roundTrip < 0.5 * period; }

}  // namespace

RateController NewRateController(const RateLimits& limits) {
  RateController c;
  c.limits_ = limits;
  c.roundRate_ = limits.Initial;
  c.setPacingRate();
  return c;
}

double RateController::MinRoundTrip() const {
  if (rttMin_ > 0 && rttPrevMin_ > 0) return std::min(rttMin_, rttPrevMin_);
  return std::max(rttMin_, rttPrevMin_);
}

double RateController::RecentRoundTrip() const {
  const double least = MinRoundTrip();
  return std::clamp(smoothRtt_, least, 2 * least);
}

bool RateController::ShortPath() const {
  return MinRoundTrip() > 0 && MinRoundTrip() < ShortPathRoundTrip;
}

double RateController::RoundLength() const { return MinRoundTrip() + 2 * period_; }

double RateController::RepairHoldoff() const {
  // On a long path the recent round trip, with a margin for the block's parity, which leaves a
  // little after the chunk, and for the round trip's jitter; the samples already run up to a
  // heartbeat period long, as each waits for the next heartbeat.
  constexpr double margin = 0.1;  // of the shortest round trip
  if (!ShortPath()) return RecentRoundTrip() + margin * MinRoundTrip();
  // On a short path the round trip is a fraction of a millisecond and what waits is the
  // receiver's socket: the backlog at the rate the receiver takes in. (A heartbeat period here
  // held a hole for two or three heartbeats: tens of megabytes that the receiver kept in memory
  // and then wrote at once, and that the sender read as a receiver falling behind.)
  const double queued = bandwidth_ > 0 ? std::max(backlog_, 0.0) / bandwidth_ : 0.0;
  return RecentRoundTrip() + queued;
}

bool RateController::roundOver() const {
  // Heartbeats come a period apart give or take: the round ends with the heartbeat due at its
  // end, not the one after it (on a short path, the second heartbeat, not the third).
  return now_ - roundStart_ >= RoundLength() - 0.5 * period_;
}

double RateController::roundTripNoise() const {
  if (MinRoundTrip() == 0 || ShortPath()) return maxRoundTripNoise;
  return std::clamp(relativeRoundTripNoise * MinRoundTrip(), minRoundTripNoise, maxRoundTripNoise);
}

double RateController::backlogSlack() const {
  return std::max(minBacklogSlack, bandwidth_ * roundTripNoise());
}

double RateController::LossFloor() const {
  return std::min(std::max(limits_.ExpectedLoss, floor_), maxFloor);
}

void RateController::OnHeartbeat(const RateSample& s) {
  if (s.Interval <= 0) return;
  advanceClock(s);
  updateRoundTrip(s);
  if (s.SentWireRate <= 0 && s.DeliveredWireRate <= 0) return;  // idle: nothing to learn
  updateLoss(s);
  updateBandwidth(s);
  updateBacklog(s);
  if (s.AppLimited) return;  // only repairs went out: the heartbeat cannot judge the rate
  // Until a heartbeat shows a round trip the sender keeps to its first window, and the first
  // heartbeats report data still on its way: nothing to judge yet.
  if (MinRoundTrip() == 0) return;
  const Congestion congestion = checkCongestion(s);
  const bool again = lastDrain_ > 0 && now_ - lastDrain_ < repeatRounds * RoundLength();
  const double recent = recentDelivery(deliverySamples);
  if (congestion == Congestion::Overflow && phase_ == Phase::Startup && !ShortPath()) {
    // Start-up overflowed a bottleneck's queue: while the queue was full the last heartbeats
    // showed what the bottleneck passes. (A mean of four would reach back to the rate before the
    // last doubling, and the path would then be probed back up for a second or more.)
    enterDrain(std::max(std::min(recentDelivery(2), roundRate_), bandwidth_), drainGain);
  } else if (congestion == Congestion::Overflow) {
    // What arrived while the queue overflowed is what the path carries; but a stall of a
    // moment (a busy receiver) shows far less, so the estimate falls by a bounded step, the
    // larger when the last overload was only a few rounds ago (the path itself got slower).
    enterDrain(std::max(recent, (again ? repeatBackOff : backOff) * bandwidth_), drainGain);
  } else if (congestion == Congestion::Queue) {
    // A queue builds but nothing is lost yet: most often a receiver that takes its datagrams in
    // bursts (it stalls, then catches up), or one that is a little slower than the estimate. A
    // gentle drain is enough, and should the queue overflow, the loss brings the full answer.
    // The estimate stays the first time (what arrived during a stall says nothing of what the
    // receiver takes in); a queue again within a few rounds is a receiver that falls behind,
    // and the estimate follows what arrived, by at most half.
    enterDrain(again ? std::max(recent, queueBackOff * bandwidth_) : bandwidth_, queueDrainGain);
  } else if (phase_ == Phase::Startup) {
    stepStartup(s);
  } else {
    stepSteady(s);
  }
  setPacingRate();
}

void RateController::advanceClock(const RateSample& s) {
  now_ += s.Interval;
  steadyBeats_ = phase_ == Phase::Steady ? steadyBeats_ + 1 : 0;
  // The first interval sets the period outright: a start-up round lasts a round trip plus two
  // periods, and a guess of the slowest period would make it twice too long on a fast link.
  const double interval = std::min(s.Interval, maxPeriod);
  // Smoothed, but quickly: the receiver changes its period with its delivery rate (from 100 ms
  // at the first heartbeats to 50 ms or less), and a start-up round lasts two periods.
  period_ = periodKnown_ ? (1 - periodSmoothing) * period_ + periodSmoothing * interval : interval;
  periodKnown_ = true;
}

void RateController::OnOpening(double roundTrip, double deliveredWireRate, double loss) {
  // The first window's loss sizes the parity of the blocks that follow (and of the first
  // window's own, which waits for it), rather than none at all until the next heartbeat.
  if (deliveredWireRate > 0 && lossCount_ == 0) recordLoss(loss);
  if (roundTrip <= 0 || MinRoundTrip() > 0) return;
  rttMin_ = roundTrip;
  smoothRtt_ = roundTrip;
  // The first window arrived at the rate it left (what arrives never shows more than the path
  // carries): the rate doubles at once, as after every round that keeps up. Only the loss the
  // sender causes on purpose is allowed for: a first window that overflowed a slow path's queue
  // shows a loss figure that would excuse any shortfall.
  if (phase_ != Phase::Startup || (limits_.Max > 0 && roundRate_ >= limits_.Max) ||
      deliveredWireRate < startupKeepUp * (1 - limits_.ExpectedLoss) * roundRate_) {
    return;
  }
  // Where each heartbeat is a round (the round trip under half the period the receiver keeps at
  // this rate), the next heartbeat judges the doubled rate. On the shortest of those paths (the
  // same host, a LAN, where the queue is the receiver's deep buffer) that gains a heartbeat; on
  // a metro link the doubling of the next heartbeat would come on top of it and overflow a queue
  // of ten milliseconds, so the rate stays there.
  const double period =
      std::chrono::duration<double>(protocol::HeartbeatInterval(static_cast<uint64_t>(roundRate_)))
          .count();
  const bool roundPerHeartbeat = eachHeartbeatARound(roundTrip, period);
  if (roundPerHeartbeat && !ShortPath()) return;
  doubleStartupRate(RateSample{});
  if (!roundPerHeartbeat) {
    // The round at the doubled rate starts now and is judged as the first one: in full, on one
    // heartbeat at a time, since the heartbeats still straddle the pause after the first window
    // (a mean of two would take that pause for a path that falls short). And start-up keeps to
    // rounds, whatever the heartbeat period turns out to be: a doubling on the next heartbeat
    // as well would be the double step a metro link is spared.
    startupRounds_ = 0;
    roundStarted_ = true;
    roundsFromOpening_ = true;
  }
  setPacingRate();
}

void RateController::updateRoundTrip(const RateSample& s) {
  // A window without samples keeps the one before it: a transfer whose watermark stalls for a
  // while has not lost its path. A window whose samples all came late (a long stall of the
  // watermark, a busy machine) lets the estimate grow by a quarter at most.
  if (now_ - rttWindowStart_ >= roundTripWindow && rttMin_ > 0) {
    rttPrevMin_ = rttPrevMin_ > 0 ? std::min(rttMin_, maxRoundTripGrowth * rttPrevMin_) : rttMin_;
    rttMin_ = 0;
    rttWindowStart_ = now_;
  }
  const double sample = s.RoundTrip;
  if (sample > 0 && (rttMin_ == 0 || sample < rttMin_)) rttMin_ = sample;
  if (sample > 0) {
    lastRtt_ = sample;
    smoothRtt_ = smoothRtt_ > 0 ? smoothRtt_ + roundTripGain * (sample - smoothRtt_) : sample;
  }
  // A round trip near the path's own shows that little waits in the queue, whatever the backlog
  // summed from the rates says (the sum drifts with the noise of the heartbeats' windows).
  if (s.RoundTrip > 0 && bandwidth_ > 0) {
    const double queued = bandwidth_ * std::max(s.RoundTrip - MinRoundTrip(), 0.0);
    backlog_ = std::min(backlog_, queued + backlogSlack());
  }
  // A path that shows no round trip for a few seconds (its first chunks all lost, say) gets a
  // long one rather than none, so that the rate can adapt at all.
  if (MinRoundTrip() == 0 && now_ >= blindLimit) rttMin_ = assumedRoundTrip;
}

void RateController::updateLoss(const RateSample& s) {
  // A period in which nothing arrived has no loss figure, and repairs skip no chunk numbers.
  if (s.AppLimited || s.DeliveredWireRate <= 0) return;
  recordLoss(s.Loss);
}

void RateController::recordLoss(double sample) {
  const double loss = std::clamp(sample, 0.0, 1.0);
  recentLoss_[nextLoss_] = loss;
  nextLoss_ = (nextLoss_ + 1) % recentLoss_.size();
  lossCount_ = std::min(lossCount_ + 1, recentLoss_.size());
  // The median: random loss shows in every heartbeat, an overflow only in a few.
  std::array<double, std::tuple_size_v<decltype(recentLoss_)>> sorted = recentLoss_;
  std::nth_element(sorted.begin(), sorted.begin() + lossCount_ / 2, sorted.begin() + lossCount_);
  floor_ = sorted[lossCount_ / 2];
}

double RateController::recentDelivery(size_t n) const {
  n = std::min(n, deliveredCount_);
  if (n == 0) return 0;
  // Weighted by the periods: a heartbeat that came right after a late one covers little time.
  double sum = 0;
  double weight = 0;
  for (size_t i = 1; i <= n; ++i) {
    const weighted& e =
        lastDelivered_[(nextDelivered_ + lastDelivered_.size() - i) % lastDelivered_.size()];
    sum += e.value * e.weight;
    weight += e.weight;
  }
  return weight > 0 ? sum / weight : 0;
}

double RateController::maxSentSince(double t) const {
  double highest = 0;
  for (const timed& e : sent_) {
    if (e.at > 0 && e.at >= t) highest = std::max(highest, e.value);
  }
  return highest;
}

double RateController::minSentSince(double t) const {
  double lowest = 0;
  for (const timed& e : sent_) {
    if (e.at > 0 && e.at >= t && (lowest == 0 || e.value < lowest)) lowest = e.value;
  }
  return lowest;
}

void RateController::resetBandwidth(double bw) {
  bwSamples_.fill(timed{});
  bwSamples_[0] = timed{now_, bw};
  nextBw_ = 1;
  bandwidth_ = bw;
}

void RateController::updateBandwidth(const RateSample& s) {
  sent_[nextSent_] = timed{now_, s.SentWireRate};
  nextSent_ = (nextSent_ + 1) % sent_.size();
  // With only repairs to send, a low delivery says nothing about the path; a high one does.
  if (s.AppLimited && s.DeliveredWireRate <= bandwidth_) return;
  // A gap longer than the period is a lost heartbeat: the rate covers one period only.
  lastDelivered_[nextDelivered_] =
      weighted{std::clamp(s.Interval, 0.2 * period_, 1.5 * period_), s.DeliveredWireRate};
  nextDelivered_ = (nextDelivered_ + 1) % lastDelivered_.size();
  deliveredCount_ = std::min(deliveredCount_ + 1, lastDelivered_.size());
  // Never more than went out: a receiver that catches up after a stall delivers from its queue
  // at a rate the path never carried.
  // (On a short path, where a round is two heartbeats, two: in start-up the rate doubles every
  // heartbeat, and after a stall probes follow each other, and a mean of four would lag far
  // behind what the receiver takes in.)
  // (On a long path in steady state also no more than the mean of twice as many: a receiver
  // that paused for a heartbeat (a disk write) delivers the next one from its socket buffer at
  // a rate the path never carried, and a mean of four that has just left the pause behind keeps
  // the catch-up. Not in start-up nor right after a drain, where the rate has just risen and
  // the longer mean would hold the estimate down for seconds on a slow path.)
  double sample = ShortPath() ? recentDelivery(2) : recentDelivery(deliverySamples);
  if (!ShortPath() && phase_ == Phase::Steady &&
      steadyBeats_ >= static_cast<int>(2 * deliverySamples)) {
    sample = std::min(sample, recentDelivery(2 * deliverySamples));
  }
  if (const double sent = maxSentSince(now_ - 2 * RoundLength()); sent > 0) {
    sample = std::min(sample, sent);
  }
  bwSamples_[nextBw_] = timed{now_, sample};
  nextBw_ = (nextBw_ + 1) % bwSamples_.size();
  const double window = std::max(minBandwidthWindow, bandwidthRounds * RoundLength());
  double best = 0;
  for (const timed& e : bwSamples_) {
    if (e.at > 0 && now_ - e.at <= window) best = std::max(best, e.value);
  }
  bandwidth_ = best;
}

double RateController::sentAround(double t) const {
  // The sending rate of the heartbeat interval that covers t, or of the nearest one before it.
  double best = 0;
  double bestAt = -1;
  for (const timed& e : sent_) {
    if (e.at > 0 && e.at - period_ <= t && e.at > bestAt) {
      best = e.value;
      bestAt = e.at;
    }
  }
  return best;
}

void RateController::updateBacklog(const RateSample& s) {
  if (s.AppLimited) return;
  // What left a round trip before this heartbeat against what the receiver took in (stored, or
  // lost beyond the random share), summed so that the noise of single heartbeats cancels out.
  // A heartbeat's rate covers only the receiver's last period, however many were lost.
  const double excessLoss = std::clamp(s.Loss - LossFloor(), 0.0, 0.99);
  const double takenIn = s.DeliveredWireRate / (1 - excessLoss);
  const double weight = std::min(s.Interval, 1.5 * period_);
  lastBacklog_ = backlog_;
  backlog_ = (1 - backlogLeak) * backlog_ + (sentAround(now_ - MinRoundTrip()) - takenIn) * weight;
  backlog_ = std::max(backlog_, -backlogCredit);
}

RateController::Congestion RateController::checkCongestion(const RateSample& s) {
  const double loss = std::clamp(s.Loss, 0.0, 1.0);
  const double meanLoss = (loss + lastLoss_) / 2;
  lastLoss_ = loss;
  if (now_ < calmUntil_) {  // the overload that was answered still shows
    shortRounds_ = 0;
    return Congestion::None;
  }
  const double floor = LossFloor();
  const double excess = phase_ == Phase::Startup
                            ? startupExcessLoss
                            : std::max(minExcessLoss, relativeExcessLoss * floor);
  const bool lossy = meanLoss > floor + excess;
  // What arrives now left about a round ago; the lowest rate of the last round is what it can
  // at least have been.
  const double sent = minSentSince(now_ - RoundLength());
  const bool shortfall = phase_ != Phase::Startup && sent > 0 &&
                         recentDelivery(deliverySamples) < shortDelivery * sent * (1 - floor);
  shortRounds_ = shortfall ? shortRounds_ + 1 : 0;
  // A backlog that the last heartbeat already brought down is a receiver catching up after a
  // pause, not one falling behind.
  const bool growing = backlog_ > lastBacklog_ - backlogDraining;
  // (In start-up on a short path, where the doubling fills the receiver's buffer within a few
  // heartbeats, a quarter of the limit.)
  const double limit = phase_ == Phase::Startup && ShortPath() ? startupBacklogLimit : backlogLimit;
  backlogRounds_ = backlog_ > limit && growing ? backlogRounds_ + 1 : 0;
  if (lossy) return Congestion::Overflow;
  if (shortRounds_ >= shortHeartbeats || backlogRounds_ >= 2) return Congestion::Queue;
  // A doubling that overshoots on a short path fills the receiver's buffer within two
  // heartbeats: a backlog over the full limit ends start-up at once.
  if (phase_ == Phase::Startup && ShortPath() && backlog_ > backlogLimit) return Congestion::Queue;
  return Congestion::None;
}

void RateController::stepStartup(const RateSample& s) {
  // Two round trips at the arrival frontier in a row well above the path's own: the bottleneck's
  // queue fills, and on a path with a short queue it overflows before the deliveries fall
  // behind. What arrived over the last two heartbeats is what the bottleneck passes. (Not on a
  // short path, where the queue is the receiver's deep buffer and the backlog shows it.)
  if (s.RoundTrip > 0 && s.AtFrontier && !ShortPath()) {
    const bool queued = s.RoundTrip > startupQueueRoundTrip * MinRoundTrip() + roundTripNoise();
    queuedRtts_ = queued ? queuedRtts_ + 1 : 0;
  }
  if (queuedRtts_ >= 2 && startupRounds_ > 0) {
    enterDrain(std::max(bandwidth_, std::min(recentDelivery(2), roundRate_)), drainGain);
    return;
  }
  if (!roundsFromOpening_ && (ShortPath() || eachHeartbeatARound(MinRoundTrip(), period_))) {
    stepShortStartup(s);
    return;
  }
  if (!roundStarted_) {
    // The first round began when the first window left, about a round trip ago.
    roundStarted_ = true;
    roundStart_ = now_ - MinRoundTrip();
    roundPeak_ = 0;
  }
  // The best share of the round's rate that arrived once it could show: the first window goes
  // out as one burst, so its heartbeats show its rate (or the path's, when that is lower) and
  // then nothing, and the heartbeats of a round at a rate the opening doubled straddle that
  // pause, so the first round is judged one heartbeat at a time; later rounds send evenly, and
  // the mean of two heartbeats neither takes one late heartbeat for a faster path nor one
  // stalled period for a slower one. What the sender could not send (a busy CPU) the path is
  // not blamed for.
  if (now_ - roundStart_ >= MinRoundTrip() + (startupRounds_ == 0 ? 0 : period_)) {
    double share = s.DeliveredWireRate / roundRate_;
    if (startupRounds_ > 0) {
      const double sent = (sent_[(nextSent_ + history - 1) % history].value +
                           sent_[(nextSent_ + history - 2) % history].value) /
                          2;
      share = recentDelivery(2) / std::max(std::min(roundRate_, sent), 1.0);
    }
    roundPeak_ = std::max(roundPeak_, share);
  }
  // A heartbeat that shows far less than the least that left a round trip before it: a queue
  // fills already (a receiver with a deep buffer that cannot keep up), so start-up ends now
  // rather than at the end of the round. (Not in the first round: the first window leaves as a
  // burst and then waits, and what left a round trip before shows nothing of that pause.)
  const double sentBefore = minSentSince(now_ - MinRoundTrip() - period_);
  const bool fallsBehind =
      sentBefore > 0 && s.DeliveredWireRate < startupFallsBehind * sentBefore * (1 - LossFloor());
  behindRounds_ = fallsBehind ? behindRounds_ + 1 : 0;
  if (behindRounds_ >= 2 && startupRounds_ > 0 && now_ - roundStart_ >= MinRoundTrip() + period_) {
    enterDrain(std::max(recentDelivery(deliverySamples), std::min(bandwidth_, roundRate_ / 2)),
               drainGain);
    return;
  }
  // (The first round in full: the first window's burst, or the rate after the pause that
  // follows it, may show only at its end.)
  if (startupRounds_ == 0 ? now_ - roundStart_ < RoundLength() : !roundOver()) return;
  const double recent = roundPeak_;
  roundPeak_ = 0;
  if (recent >= startupKeepUp * (1 - LossFloor())) {
    doubleStartupRate(s);
    return;
  }
  // (A round at a rate the opening doubled: a mean of four heartbeats reaches back into the
  // pause after the first window, and its best heartbeat shows what the path passes.)
  const double bestShown =
      roundsFromOpening_ && startupRounds_ == 0 ? std::min(recent, 1.0) * roundRate_ : 0.0;
  enterDrain(std::max({recentDelivery(deliverySamples),
                       bandwidth_ > 0 ? std::min(bandwidth_, roundRate_) : 0.0, bestShown}),
             drainGain);
}

void RateController::stepShortStartup(const RateSample& s) {
  // The round trip is a small part of a heartbeat period, so each heartbeat shows what left
  // during its own period: every heartbeat is a round, and the rate doubles on each one that
  // shows its rate delivered. One that falls short (its window and the sender's did not line
  // up, or the receiver paused) holds the rate; two far behind in a row end start-up, as does a
  // backlog that keeps growing (checkCongestion).
  const double sent = s.SentWireRate > 0 ? std::min(roundRate_, s.SentWireRate) : roundRate_;
  const double share = s.DeliveredWireRate / std::max(sent, 1.0);
  const double keepUp = 1 - LossFloor();
  if (share >= startupKeepUp * keepUp) {
    behindRounds_ = 0;
    doubleStartupRate(s);
    return;
  }
  // On a path (not the receiver) that fell short while its round trip grew, the bottleneck's
  // queue is filling: what arrived is its rate, and a short queue would overflow within the
  // next heartbeat. (A heartbeat that only lines up badly with the doubling shows most of it.)
  if (!ShortPath() && share < startupShortOfDoubling * keepUp && s.RoundTrip > 0 &&
      s.RoundTrip > standingRoundTrip * MinRoundTrip() + roundTripNoise()) {
    enterDrain(std::max(bandwidth_, std::min(s.DeliveredWireRate, roundRate_)), drainGain);
    return;
  }
  behindRounds_ = share < startupFallsBehind * keepUp ? behindRounds_ + 1 : 0;
  if (behindRounds_ >= 2) {
    enterDrain(std::max(recentDelivery(2), std::min(bandwidth_, roundRate_ / 2)), drainGain);
  }
}

void RateController::doubleStartupRate(const RateSample& s) {
  // Never far above what actually went out, so that a sender that could not send faster (a
  // busy CPU) does not build up a rate it cannot use.
  double next = startupGrowth * roundRate_;
  if (s.SentWireRate > 0) {
    next = std::min(next, startupGrowth * std::max(s.SentWireRate, recentDelivery(2)));
  }
  if (limits_.Max > 0) next = std::min(next, limits_.Max);
  roundRate_ = std::max(next, limits_.Min);
  roundStart_ = now_;
  ++startupRounds_;
}

void RateController::enterDrain(double bw, double gain) {
  resetBandwidth(std::max(bw, limits_.Min));
  phase_ = Phase::Drain;
  gain_ = gain;
  roundStart_ = now_;
  drainRtt_ = 0;
  lastDrain_ = now_;
  probeWins_ = 0;
  // The overload keeps showing for a round after the answer; the drain takes another.
  calmUntil_ = now_ + 2 * RoundLength();
  shortRounds_ = 0;
  backlogRounds_ = 0;
  queuedRtts_ = 0;
}

void RateController::stepSteady(const RateSample& s) {
  if (phase_ == Phase::Drain) {
    // Until the round trip shows the queue gone (the shortest sample of the drain near the
    // path's own), for at least one round and at most a few.
    if (s.RoundTrip > 0) {
      drainRtt_ = drainRtt_ == 0 ? s.RoundTrip : std::min(drainRtt_, s.RoundTrip);
    }
    const double drained = now_ - roundStart_;
    // (Or the backlog shows it gone: under random loss the watermark waits behind holes for
    // their repair, and its round trips come late although nothing waits in the queue.)
    const bool empty =
        (drainRtt_ > 0 && drainRtt_ <= drainedRoundTrip * MinRoundTrip() + roundTripNoise()) ||
        backlog_ <= backlogSlack();
    if (!roundOver() || (!empty && drained < maxDrainRounds * RoundLength())) return;
    endDrain();
    return;
  }
  if (s.RoundTrip > 0) phaseRtt_ = phaseRtt_ == 0 ? s.RoundTrip : std::min(phaseRtt_, s.RoundTrip);
  // A probe whose round trips at the arrival frontier show a queue building found the
  // bottleneck's edge: it ends now rather than at the end of its round, since on a path with a
  // short queue the rest of the round would overflow it. (On a long path only: on a short one the
  // queue is the receiver's buffer, deep enough for a round.)
  if (gain_ > 1 && !ShortPath() && s.RoundTrip > 0 && s.AtFrontier &&
      s.RoundTrip > standingRoundTrip * MinRoundTrip() + roundTripNoise()) {
    gain_ = 1;
    probeCut_ = true;
  }
  if (!roundOver()) return;
  roundStart_ = now_;
  // A queue that stands through a whole round (no round trip of it near the path's own) is
  // drained slowly, and not probed into.
  standing_ = phaseRtt_ > standingRoundTrip * MinRoundTrip() + roundTripNoise();
  phaseRtt_ = 0;
  // A probe that went through whole found room: probe again from there at once, and further
  // each time, so a path with much more room than the estimate is found in a few rounds.
  // (On a short path not while a queue stood through the round: a receiver that takes its
  // datagrams in bursts delivers more than the estimate from its buffer when it catches up, and
  // frequent probes would take that for room.)
  const double delivered = recentDelivery(2);
  // (A probe that a short queue holds to a few per cent, as on a metro link, is judged by its own
  // gain: held to the bar it could never count, and an estimate that fell would climb back by one
  // small probe a cycle. The round's first heartbeat still shows some of the rate before it.)
  const double foundMore =
      gain_ < probeGains[0] ? 1 + probeFoundShare * (gain_ - 1) : probeFoundMore;
  if (cycle[cycleIndex_] > 1 && gain_ > 1 && !probeCut_ && delivered >= foundMore * probeBase_ &&
      delivered >= probeThrough * gain_ * probeBase_ && !standing_) {
    probeWins_ = std::min(probeWins_ + 1, static_cast<int>(probeGains.size()) - 1);
  } else {
    probeWins_ = 0;
    cycleIndex_ = nextInCycle();
  }
  probeCut_ = false;
  gain_ = cycle[cycleIndex_] > 1 ? probeGain(probeGains[probeWins_]) : cycle[cycleIndex_];
  if (standing_ && gain_ >= 1) gain_ = standingGain;
  if (gain_ > 1) probeBase_ = bandwidth_;
}

void RateController::endDrain() {
  phase_ = Phase::Steady;
  roundStart_ = now_;
  phaseRtt_ = 0;
  standing_ = false;
  probeWins_ = 0;
  // On a long path the estimate is cruised at first: the drain came after an overload, and a
  // probe would build on a queue that may not be gone everywhere. On a short path a round is
  // two heartbeats and the queue is the receiver's buffer, which the drain emptied: the estimate
  // may have fallen with a stall of a moment (a receiver that paused), so it probes at once and
  // a probe that goes through is followed by larger ones, back to the receiver's rate within a
  // few rounds.
  // (Only when the last round trip shows the queue gone and the drain's heartbeats show what
  // left arriving: a receiver that still works off its buffer, or that falls short of even the
  // lower rate, is not probed into.)
  const bool empty =
      lastRtt_ > 0 && lastRtt_ <= drainedRoundTrip * MinRoundTrip() + roundTripNoise();
  cycleIndex_ = ShortPath() && keptUp() && empty ? 0 : 2;
  gain_ = cycle[cycleIndex_] > 1 ? probeGain(probeGains[0]) : cycle[cycleIndex_];
  if (gain_ > 1) probeBase_ = bandwidth_;
}

bool RateController::keptUp() const {
  // The last two heartbeats show nearly all that left in the last round arriving.
  const double sent = minSentSince(now_ - RoundLength());
  return sent > 0 && recentDelivery(2) >= probeThrough * (1 - LossFloor()) * sent;
}

double RateController::probeGain(double gain) const {
  // A probe adds at most half a bandwidth-delay product to the bottleneck's queue over its
  // round: where the round trip is short beside the heartbeat period (a metro link), a round
  // lasts several round trips and a probe a tenth above would fill a queue of one round trip.
  // (Not on a short path, where the queue is the receiver's deep buffer.)
  if (ShortPath() || MinRoundTrip() == 0) return gain;
  const double bound = 1 + probeQueueShare * MinRoundTrip() / RoundLength();
  return std::max(std::min(gain, bound), minProbeGain);
}

int RateController::nextInCycle() const {
  // On a short path a probe costs a few heartbeats of a megabyte or two in the receiver's buffer
  // and the next round drains it, so the cycle probes again after one cruise round that showed
  // no standing queue: a receiver that got faster (or a low estimate after a stall) is found in
  // a fraction of a second rather than in a whole cycle.
  if (ShortPath() && cycle[cycleIndex_] == 1 && !standing_ && keptUp()) return 0;
  return (cycleIndex_ + 1) % static_cast<int>(cycle.size());
}

void RateController::setPacingRate() {
  double r = phase_ == Phase::Startup ? roundRate_ : gain_ * bandwidth_;
  r = std::max(r, limits_.Min);
  if (limits_.Max > 0) r = std::min(r, limits_.Max);
  rate_ = r;
}

}  // namespace sender
