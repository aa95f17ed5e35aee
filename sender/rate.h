// Adaptive send rate, driven by the receiver's heartbeats.
//
// The controller looks for the path's bottleneck and paces at it, whatever the round trip. Each
// heartbeat is one sample of the path: the receiver's delivery rate over its last period (the
// bandwidth the path gave), its loss figure, and, when the sender could tell, a round-trip time
// (from when a chunk left to the first heartbeat that shows it arrived). From them it keeps
//   - the shortest round trip of the last seconds: the path's delay without a queue;
//   - the bottleneck bandwidth: the highest delivery rate of recent round trips, each sample the
//     mean of a few heartbeats (and no more than the mean of twice as many) so that neither one
//     late heartbeat nor a receiver catching up after a pause counts as a faster path;
//   - the random loss: the median loss figure of recent heartbeats. Loss that stays when the
//     rate goes up and down is the link's own; only loss well above it means a full queue.
// A round is one round trip plus two heartbeat periods: the time until a change of rate shows
// in the heartbeats. Data in flight on a long path is therefore never taken for a queue.
//
// It also keeps the backlog: what left a round trip ago beyond what arrived, summed over the
// heartbeats, and never more than a round-trip sample shows waiting (the sum drifts with the
// noise of the heartbeats' windows); the sender counts it against what may leave before the
// next heartbeat.
//
// Phases:
//   Startup  the first window (before any round trip is known) shows whether the path is slower
//            than the first rate (when the first heartbeat shows it arriving at that rate, the
//            rate doubles at once, except on a metro link, where the next heartbeat judges it);
//            then the rate doubles each round while the delivery keeps up
//            (each heartbeat where the round trip is under half a heartbeat period: the same
//            host, a LAN, a metro link), and ends as soon as two heartbeats fall far behind what
//            left a round trip before, two round trips at the arrival frontier show the
//            bottleneck's queue filling, or the backlog keeps growing;
//   Drain    paces below the bottleneck until a round trip or the backlog shows the queue gone
//            (at least one round, at most four), to empty what start-up or an overload built;
//   Steady   paces at the bottleneck, probing a tenth above it for one round in every six and a
//            tenth below for the next, so a faster path is found and the probe's queue drained.
//            A probe ends early when a round trip at the arrival frontier shows a queue building
//            (a short bottleneck queue overflows within its round otherwise). A probe that got
//            through whole is followed at once by a larger one (a quarter, a half, double). A
//            round whose round trips all show a queue cruises 5 % below.
//            On a short path (where a round is two heartbeats and the queue the receiver's
//            buffer) it probes after every cruise round that shows no queue, and at once after
//            a drain, so that the rate is back within a few rounds after a receiver's stall.
// Loss well above the random share means a queue overflowed: the estimate drops to what arrived
// (by at most 15 %, or half when it happens again within a few rounds; in start-up to what the
// last two heartbeats showed arriving while the queue was full) and the controller drains at
// three quarters of it. Deliveries well below what was sent, or a backlog that keeps growing
// past a few megabytes, mean a queue builds with nothing lost yet (most often a receiver that
// takes its datagrams in bursts, or one a little slower than the estimate): the estimate drops
// to what arrived, by at most half, and the drain runs at nine tenths.
//
// Time is the sum of the heartbeat intervals it is given, so tests drive it in simulated time.
// Called on the sender's session thread only; not thread-safe.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace sender {

// The round trip below which a path counts as short.
inline constexpr double ShortPathRoundTrip = 0.005;

struct RateLimits {
  double Initial = 16e6;  // bytes per second before the first heartbeat
  double Min = 64e3;
  double Max = 0;  // 0: no cap
  // Loss the sender causes on purpose (its drop option); never counted as overload.
  double ExpectedLoss = 0;
};

// What one heartbeat tells, already brought to the sender's terms.
struct RateSample {
  // Wire bytes per second that reached the receiver: its delivery rate of new chunk data times
  // the sender's overhead (headers, parity).
  double DeliveredWireRate = 0;
  // Wire bytes per second the sender sent over the same period.
  double SentWireRate = 0;
  // Fraction of datagrams lost in the period, from the receiver's loss figure (chunk numbers
  // skipped over by arriving chunks).
  double Loss = 0;
  // Seconds since the previous heartbeat.
  double Interval = 0;
  // The sender had nothing more to send (only repairs), so a low delivery rate says nothing.
  bool AppLimited = false;
  // Seconds from the sending of a chunk this heartbeat shows as arrived to its arrival here;
  // 0 when it shows none. Never shorter than the round trip, but longer when the chunk waited
  // behind a hole for its repair before the heartbeat could show it.
  double RoundTrip = 0;
  // The heartbeat named no missing chunk: its round trip is the newest arrival's, so a queue
  // building at the bottleneck shows in it at once.
  bool AtFrontier = false;
};

class RateController {
 public:
  enum class Phase { Startup, Drain, Steady };

  friend RateController NewRateController(const RateLimits& limits);

  void OnHeartbeat(const RateSample& s);
  // The round trip as the session's opening showed it: from the first request to the first
  // heartbeat, less the receiver's wait before that heartbeat. Never shorter than the path's, and
  // known a heartbeat before the first sample, which besides comes late while the first window's
  // holes wait for their repair: the first window ends, and the rounds start, that much sooner.
  // `deliveredWireRate` is what that heartbeat shows arriving: when it shows the first window
  // arriving at the rate it left, the rate doubles at once, as after every later round that keeps
  // up, on a short path and where the round trip is at least half the receiver's heartbeat period
  // (start-up ends a round sooner); not on a metro link, where the next heartbeat judges the
  // first rate.
  // `loss` is that heartbeat's loss figure, the first one, when it shows anything arriving; it
  // counts also when `roundTrip` is not positive (a clock that did not move), which is ignored.
  void OnOpening(double roundTrip, double deliveredWireRate, double loss);

  // The pacing rate in wire bytes per second.
  double Rate() const { return rate_; }
  Phase CurrentPhase() const { return phase_; }
  // The bottleneck estimate in wire bytes per second (0 before the first delivery).
  double Delivered() const { return bandwidth_; }
  // The shortest recent round trip in seconds; 0 while neither the opening nor a heartbeat has
  // given one.
  double MinRoundTrip() const;
  // The round trip as the recent samples show it, queue included: a smoothed mean, never below
  // the shortest and never above twice it (a sample taken while the watermark was held behind a
  // hole can be far longer than any datagram's trip). 0 while neither the opening nor a heartbeat
  // has given one.
  double RecentRoundTrip() const;
  // The round trip is known and below ShortPathRoundTrip: a LAN or the same host, where the
  // receiver rather than the path is the bottleneck and its buffer the queue, and a change of
  // rate shows in the very next heartbeat.
  bool ShortPath() const;
  // Seconds until a change of rate shows in the heartbeats.
  double RoundLength() const;
  // Seconds after a chunk left during which a NACK for it may have been built before the copy
  // arrived: a round trip, queue included. A NACK that comes within it does not send the chunk
  // again; every second beyond it holds up the repair of a block its parity could not mend.
  double RepairHoldoff() const;
  // The loss the controller takes as random.
  double LossFloor() const;
  // A heartbeat has given a loss figure, or the loss is expected from the start (the sender
  // drops on purpose); until then LossFloor says nothing.
  bool LossKnown() const { return lossCount_ > 0 || limits_.ExpectedLoss > 0; }
  // Bytes thought to wait in the path's queue or the receiver's buffer: what left a round trip
  // ago beyond what arrived, summed over the heartbeats (may be slightly negative).
  double Backlog() const { return backlog_; }

 private:
  RateController() = default;

  // The steps of one heartbeat, in order.
  void advanceClock(const RateSample& s);
  void updateRoundTrip(const RateSample& s);
  void updateLoss(const RateSample& s);
  void recordLoss(double loss);
  void updateBandwidth(const RateSample& s);
  void updateBacklog(const RateSample& s);
  // Overflow: loss beyond the random share (a queue overflowed); Queue: a queue builds (the
  // backlog grows, or deliveries fall well below what left) with nothing lost yet.
  enum class Congestion { None, Queue, Overflow };
  Congestion checkCongestion(const RateSample& s);
  void stepStartup(const RateSample& s);
  void stepShortStartup(const RateSample& s);
  void doubleStartupRate(const RateSample& s);
  void stepSteady(const RateSample& s);
  void enterDrain(double bandwidth, double gain);
  void endDrain();
  int nextInCycle() const;
  double probeGain(double gain) const;
  bool keptUp() const;
  void setPacingRate();

  double recentDelivery(size_t n) const;
  double backlogSlack() const;
  double roundTripNoise() const;
  bool roundOver() const;
  double minSentSince(double t) const;
  double maxSentSince(double t) const;
  double sentAround(double t) const;
  void resetBandwidth(double bw);

  static constexpr size_t history = 64;
  struct timed {
    double at = 0;
    double value = 0;
  };

  RateLimits limits_;
  Phase phase_ = Phase::Startup;
  double rate_ = 0;
  double gain_ = 1;
  double now_ = 0;       // seconds, the sum of the intervals
  double period_ = 0.1;  // the receiver's heartbeat period, smoothed
  bool periodKnown_ = false;

  // Round trip: the minimum of this window and of the one before it.
  double rttMin_ = 0;
  double rttPrevMin_ = 0;
  double rttWindowStart_ = 0;
  double lastRtt_ = 0;    // the newest sample
  double smoothRtt_ = 0;  // the samples' moving mean

  // Loss.
  std::array<double, 31> recentLoss_{};
  size_t lossCount_ = 0;
  size_t nextLoss_ = 0;
  double floor_ = 0;
  double lastLoss_ = 0;

  // Delivery and sending.
  struct weighted {
    double weight = 0;  // seconds the rate covers
    double value = 0;
  };
  std::array<weighted, 8> lastDelivered_{};
  size_t deliveredCount_ = 0;
  size_t nextDelivered_ = 0;
  std::array<timed, history> bwSamples_{};  // averaged delivery
  size_t nextBw_ = 0;
  std::array<timed, history> sent_{};  // sending rate per heartbeat
  size_t nextSent_ = 0;
  double bandwidth_ = 0;

  // Phase state.
  double roundStart_ = 0;
  double roundRate_ = 0;
  double roundPeak_ = 0;  // the highest share of its rate that this start-up round delivered
  // Start-up rounds that ended in a doubling; not the opening's on a long path, after which the
  // round at the doubled rate is judged as the first.
  int startupRounds_ = 0;
  int behindRounds_ = 0;  // start-up heartbeats in a row that fell far behind what left
  bool roundStarted_ = false;
  bool roundsFromOpening_ = false;  // the opening doubled the rate where start-up runs in rounds
  int cycleIndex_ = 0;
  double probeBase_ = 0;   // the estimate when the last probe began
  int probeWins_ = 0;      // probes in a row that found more
  bool probeCut_ = false;  // this round's probe ended early on a queue
  int queuedRtts_ = 0;     // start-up round trips in a row that showed a queue
  int steadyBeats_ = 0;    // heartbeats since the steady phase began
  double drainRtt_ = 0;    // the shortest round trip since the drain began
  double phaseRtt_ = 0;    // the shortest round trip of this steady round
  bool standing_ = false;  // the last steady round had a standing queue
  double lastDrain_ = 0;   // when the last drain began
  double calmUntil_ = 0;   // no reaction to congestion before this
  int shortRounds_ = 0;    // heartbeats in a row that delivered far less than was sent
  double backlog_ = 0;
  double lastBacklog_ = 0;
  int backlogRounds_ = 0;  // heartbeats in a row with a backlog over the limit
};

RateController NewRateController(const RateLimits& limits);

// When the recent chunks first left, for round-trip samples: a heartbeat whose watermark moved
// past a run of chunks shows that the run is complete, and the newest first copy in the run
// arrived before the heartbeat was built. Timing from it gives the round trip also under loss,
// where the chunk at the new watermark may have waited behind a hole for a repair (a run after a
// repaired hole reaches up to the chunks that arrived with the repair). Repairs are not timed:
// one may still be on its way when the original or the block's parity made the run complete,
// and a sample shorter than the round trip would spoil the minimum. Fixed memory (the last
// 128 Ki chunks, 180 MB of file); nothing is allocated per chunk. Used by the sender's session
// thread only.
class SendTimes {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  SendTimes() : at_(size, never) {}
  // The first copy of `chunk` left at `now`.
  void OnOriginal(uint64_t chunk, TimePoint now) {
    at_[chunk % size] = Entry{chunk, now.time_since_epoch().count()};
  }
  // Seconds from the newest first copy among chunks first..last leaving to `now`; 0 when the run
  // is empty, longer than half the memory, or holds a chunk whose departure is no longer known.
  double SinceNewestOf(uint64_t first, uint64_t last, TimePoint now) const {
    if (last < first || last - first >= size / 2) return 0;
    int64_t latest = INT64_MIN;
    for (uint64_t c = first; c <= last; ++c) {
      const Entry& e = at_[c % size];
      if (e.chunk != c) return 0;
      latest = std::max(latest, e.ns);
    }
    return static_cast<double>(now.time_since_epoch().count() - latest) * 1e-9;
  }

 private:
  static constexpr size_t size = size_t{1} << 17;
  struct Entry {
    uint64_t chunk;
    int64_t ns;
  };
  static constexpr Entry never{UINT64_MAX, INT64_MIN};
  std::vector<Entry> at_;
};

}  // namespace sender
