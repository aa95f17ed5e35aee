#include "sender/rate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <random>

#include "protocol/types.h"

namespace sender {
namespace {

constexpr double datagram = 1400;

// A long path in simulated time, datagram by datagram, as the link emulator builds it: random
// (and bursty) loss, then the one-way delay, then a bottleneck of `rate` bytes per second with a
// drop-tail queue. The receiver sends a heartbeat per period (the receiver's period table) with
// its delivery rate, loss figure and newest arrival; heartbeats take the one-way delay back and
// may be lost. The sender paces at the controller's rate and feeds it each heartbeat as the real
// sender does. Deterministic for a seed; no sockets, no clocks, no sleeps.
struct PathShape {
  double rate = 50e6;                       // bottleneck, bytes per second
  double rtt = 0.05;                        // seconds
  double loss = 0;                          // random loss before the bottleneck
  double queue = 0;                         // bytes; 0: one bandwidth-delay product
  double burstEnter = 0, burstExit = 0.25;  // bursty loss: good-to-bad and back, per datagram
  double reverseLoss = 0;                   // heartbeats lost on the way back
};

class PathModel {
 public:
  PathModel(const PathShape& shape, RateLimits limits = {}, uint64_t seed = 1)
      : shape_(shape), c_(NewRateController(limits)), rng_(seed) {
    queueLimit_ = shape.queue > 0 ? shape.queue : shape.rate * shape.rtt;
    service_ = 0;
    // The receiver opens the session when the first request reaches it, and its first
    // heartbeat leaves a period later.
    lastBeat_ = shape.rtt / 2;
    nextBeat_ = lastBeat_ + firstBeat;
  }

  // Runs for `seconds` of simulated time.
  void Run(double seconds) {
    const double end = t_ + seconds;
    while (t_ < end) step();
  }
  // Changes the bottleneck from now on.
  void SetCapacity(double rate) { shape_.rate = rate; }
  // The receiver stops taking datagrams for `seconds` from now (a write to disk): what the
  // bottleneck passes meanwhile waits in its socket buffer, and counts as delivered, all at
  // once, when it resumes.
  void PauseReceiver(double seconds) { pausedUntil_ = t_ + seconds; }
  // The highest bottleneck estimate the controller has held since the last Mark.
  double HighestEstimate() const { return highestEstimate_; }

  RateController& Controller() { return c_; }
  // Heartbeats the controller was given.
  int Heartbeats() const { return heartbeats_; }
  double Now() const { return t_; }
  // Bytes that reached the receiver, and bytes the sender sent, since the last Mark.
  double Delivered() const { return delivered_ - markDelivered_; }
  double Sent() const { return sent_ - markSent_; }
  double QueueDropped() const { return dropped_ - markDropped_; }
  // The longest time without a datagram after the first second (the first window waits for
  // the first heartbeats).
  double LongestSilence() const { return longestSilence_; }
  void Mark() {
    highestEstimate_ = 0;
    markDelivered_ = delivered_;
    markSent_ = sent_;
    markDropped_ = dropped_;
  }

 private:
  struct Packet {
    double sentAt;
    double arriveAt;  // at the bottleneck
    bool lost;
    // Datagrams sent before this one and lost on the way since the last that got through: the
    // receiver learns of them from the chunk numbers this one skips, when it takes this one in.
    double lostBefore = 0;
  };
  struct Beat {
    double arriveAt;
    double delivered;
    double loss;
    double newestSentAt;  // 0: nothing new arrived
  };
  static constexpr double dt = 0.0002;
  static constexpr double firstBeat = 0.1;

  bool chance(double p) { return p > 0 && std::uniform_real_distribution<>(0, 1)(rng_) < p; }

  void step() {
    t_ += dt;
    send();
    arrive();
    serve();
    heartbeat();
    feedback();
  }

  void send() {
    // As the sender: only the first window before the path has shown a round trip.
    if (c_.MinRoundTrip() == 0 && sent_ >= 2e6) return;
    tokens_ = std::min(tokens_ + c_.Rate() * dt, std::max(c_.Rate() * 0.005, 2 * datagram));
    while (tokens_ >= datagram) {
      tokens_ -= datagram;
      if (lastSend_ > 1 && t_ - lastSend_ > longestSilence_) longestSilence_ = t_ - lastSend_;
      lastSend_ = t_;
      sent_ += datagram;
      sentSinceBeat_ += datagram;
      if (shape_.burstEnter > 0)
        bad_ = bad_ ? !chance(shape_.burstExit) : chance(shape_.burstEnter);
      const bool lost = chance(shape_.loss) || bad_;
      fwd_.push_back(Packet{t_, t_ + shape_.rtt / 2, lost});
    }
  }

  void arrive() {
    while (!fwd_.empty() && fwd_.front().arriveAt <= t_) {
      const Packet p = fwd_.front();
      fwd_.pop_front();
      if (p.lost) {
        ++unseenLost_;
      } else if (queued_ + datagram > queueLimit_) {
        ++unseenLost_;
        dropped_ += datagram;
      } else {
        queue_.push_back(p);
        queue_.back().lostBefore = unseenLost_;
        unseenLost_ = 0;
        queued_ += datagram;
      }
    }
  }

  void serve() {
    service_ = std::min(service_ + shape_.rate * dt, std::max(shape_.rate * 0.005, 8192.0));
    while (!queue_.empty() && service_ >= datagram) {
      service_ -= datagram;
      queued_ -= datagram;
      const Packet p = queue_.front();
      queue_.pop_front();
      if (t_ < pausedUntil_) {
        held_ += datagram;
        heldLost_ += p.lostBefore;
        heldNewestSentAt_ = p.sentAt;
        continue;
      }
      newestSentAt_ = p.sentAt;
      delivered_ += datagram;
      bytesInPeriod_ += datagram;
      ++receivedInPeriod_;
      lostInPeriod_ += p.lostBefore;
    }
    if (t_ >= pausedUntil_ && held_ > 0) {
      delivered_ += held_;
      bytesInPeriod_ += held_;
      receivedInPeriod_ += held_ / datagram;
      lostInPeriod_ += heldLost_;
      newestSentAt_ = std::max(newestSentAt_, heldNewestSentAt_);
      held_ = 0;
      heldLost_ = 0;
    }
  }

  void heartbeat() {
    if (t_ < nextBeat_) return;
    const double elapsed = t_ - lastBeat_;
    const double rate = bytesInPeriod_ / elapsed;
    const double total = lostInPeriod_ + receivedInPeriod_;
    if (!chance(shape_.reverseLoss)) {
      rev_.push_back(Beat{t_ + shape_.rtt / 2, rate, total > 0 ? lostInPeriod_ / total : 0,
                          newestSentAt_ > reportedSentAt_ ? newestSentAt_ : 0});
    }
    reportedSentAt_ = newestSentAt_;
    lastBeat_ = t_;
    nextBeat_ =
        t_ + std::chrono::duration<double>(protocol::HeartbeatInterval(static_cast<uint64_t>(rate)))
                 .count();
    bytesInPeriod_ = 0;
    lostInPeriod_ = 0;
    receivedInPeriod_ = 0;
  }

  void feedback() {
    while (!rev_.empty() && rev_.front().arriveAt <= t_) {
      const Beat b = rev_.front();
      rev_.pop_front();
      if (lastArrival_ > 0) {
        const double gap = t_ - lastArrival_;
        // As the sender does: the delivery, corrected for the random loss that no repair has
        // made up for yet (there is no parity in this model).
        unrepaired_ = 0.9 * unrepaired_ + 0.1 * b.loss;
        const double unrepaired = std::min(unrepaired_, c_.LossFloor());
        c_.OnHeartbeat(RateSample{.DeliveredWireRate = b.delivered / (1 - unrepaired),
                                  .SentWireRate = sentSinceBeat_ / gap,
                                  .Loss = b.loss,
                                  .Interval = gap,
                                  .RoundTrip = b.newestSentAt > 0 ? t_ - b.newestSentAt : 0,
                                  .AtFrontier = true});
        ++heartbeats_;
        highestEstimate_ = std::max(highestEstimate_, c_.Delivered());
      }
      // As the sender: the first heartbeat is not measured, but it shows how long the
      // session took to open.
      if (lastArrival_ == 0) c_.OnOpening(t_ - firstBeat, b.delivered, b.loss);
      lastArrival_ = t_;
      sentSinceBeat_ = 0;
    }
  }

  PathShape shape_;
  RateController c_;
  std::mt19937_64 rng_;
  double t_ = 0;
  double tokens_ = 0;
  double lastSend_ = 0;
  double longestSilence_ = 0;
  bool bad_ = false;
  std::deque<Packet> fwd_;
  std::deque<Packet> queue_;
  double queued_ = 0;
  double queueLimit_ = 0;
  double service_ = 0;
  double newestSentAt_ = 0;
  double reportedSentAt_ = 0;
  double bytesInPeriod_ = 0;
  double lostInPeriod_ = 0;
  double unseenLost_ = 0;  // lost since the last datagram that reached the queue
  double receivedInPeriod_ = 0;
  double lastBeat_ = 0;
  double nextBeat_ = 0;
  std::deque<Beat> rev_;
  double lastArrival_ = 0;
  double sentSinceBeat_ = 0;
  double unrepaired_ = 0;
  double pausedUntil_ = 0;
  double held_ = 0;
  double heldNewestSentAt_ = 0;
  double heldLost_ = 0;
  double highestEstimate_ = 0;
  int heartbeats_ = 0;
  double sent_ = 0, delivered_ = 0, dropped_ = 0;
  double markSent_ = 0, markDelivered_ = 0, markDropped_ = 0;
};

struct PathCase {
  const char* name;
  PathShape shape;
  double seconds;
};

// The links of the WAN benchmark, a bursty one, and lost heartbeats.
const PathCase paths[] = {
    {"metro", {.rate = 50e6, .rtt = 0.010, .loss = 0.001}, 6},
    {"wan-1pct", {.rate = 50e6, .rtt = 0.050, .loss = 0.01}, 6},
    {"wan-2pct", {.rate = 50e6, .rtt = 0.100, .loss = 0.02}, 8},
    {"transcont", {.rate = 12.5e6, .rtt = 0.200, .loss = 0.01}, 15},
    {"sat-5pct", {.rate = 5e6, .rtt = 0.600, .loss = 0.05}, 30},
    {"bursty", {.rate = 50e6, .rtt = 0.050, .burstEnter = 0.002, .burstExit = 0.25}, 6},
    {"lost-heartbeats", {.rate = 50e6, .rtt = 0.050, .loss = 0.01, .reverseLoss = 0.1}, 6},
};

TEST(RateControllerPathTest, FillsTheBottleneckWithoutOverflowingIt) {
  for (const PathCase& pc : paths) {
    PathModel m(pc.shape);
    m.Run(pc.seconds);
    // Goodput over the whole run, start-up included, against what the link can carry.
    const double randomLoss = pc.shape.burstEnter > 0
                                  ? pc.shape.burstEnter / (pc.shape.burstEnter + pc.shape.burstExit)
                                  : pc.shape.loss;
    const double usable = (1 - randomLoss) * pc.shape.rate * pc.seconds;
    EXPECT_GT(m.Delivered(), 0.85 * usable) << pc.name;
    // The sender's own overload costs little: few datagrams die in the queue.
    EXPECT_LT(m.QueueDropped(), 0.01 * m.Sent()) << pc.name;
    EXPECT_NEAR(m.Controller().MinRoundTrip(), pc.shape.rtt, 0.25 * pc.shape.rtt + 0.002)
        << pc.name;
    EXPECT_EQ(m.Controller().CurrentPhase() == RateController::Phase::Startup, false) << pc.name;
  }
}

TEST(RateControllerPathTest, RandomLossIsLearnedAsTheFloorNotAsCongestion) {
  for (double loss : {0.01, 0.05, 0.15}) {
    PathModel m({.rate = 20e6, .rtt = 0.1, .loss = loss});
    m.Run(10);
    EXPECT_NEAR(m.Controller().LossFloor(), loss, 0.3 * loss) << loss;
    m.Mark();
    m.Run(5);
    EXPECT_GT(m.Delivered(), 0.85 * (1 - loss) * 20e6 * 5) << loss;
  }
}

TEST(RateControllerPathTest, FollowsTheBottleneckDownAndUp) {
  PathModel m({.rate = 50e6, .rtt = 0.05});
  m.Run(5);
  m.SetCapacity(10e6);
  m.Run(3);
  m.Mark();
  m.Run(3);
  EXPECT_LT(m.Controller().Rate(), 1.3 * 10e6);
  EXPECT_GT(m.Delivered(), 0.85 * 10e6 * 3);
  EXPECT_LT(m.QueueDropped(), 0.01 * m.Sent());
  m.SetCapacity(40e6);
  m.Run(4);
  m.Mark();
  m.Run(3);
  EXPECT_GT(m.Delivered(), 0.85 * 40e6 * 3) << "rate " << m.Controller().Rate();
}

TEST(RateControllerPathTest, LostHeartbeatsNeitherStallNorCollapseTheRate) {
  for (double reverseLoss : {0.05, 0.2, 0.5}) {
    PathModel m({.rate = 20e6, .rtt = 0.1, .loss = 0.01, .reverseLoss = reverseLoss});
    m.Run(10);
    EXPECT_GT(m.Delivered(), 0.8 * 0.99 * 20e6 * 10) << reverseLoss;
    EXPECT_LT(m.LongestSilence(), 0.05) << reverseLoss;
  }
}

TEST(RateControllerPathTest, StartupGrowsOncePerRoundTripNotPerHeartbeat) {
  // On a long path heartbeats report what left a round trip ago: the rate must not double
  // again on each of them before the first doubling has shown.
  PathModel m({.rate = 1e9, .rtt = 0.4}, RateLimits{.Initial = 4e6});
  m.Run(1.0);  // the first window and its first heartbeats
  const double first = m.Controller().Rate();
  m.Run(0.3);  // less than a round: 0.4 s plus two heartbeat periods
  EXPECT_LE(m.Controller().Rate(), 2 * first);
  m.Run(3);
  EXPECT_GT(m.Controller().Rate(), 16 * first) << "and it does keep doubling";
}

TEST(RateControllerPathTest, TheFirstWindowFindsASlowPathAtOnce) {
  // 16 MB/s before any heartbeat would flood a 5 MB/s path for a whole round trip; the first
  // window's heartbeats already show the path's rate.
  PathModel m({.rate = 5e6, .rtt = 0.6});
  m.Run(2);
  EXPECT_LT(m.Controller().Rate(), 8e6);
  EXPECT_NE(m.Controller().CurrentPhase(), RateController::Phase::Startup);
}

TEST(RateControllerPathTest, WhereTheRoundTripIsShortStartupDoublesOnEveryHeartbeat) {
  // A metro link: its round trip is a fifth of a heartbeat period, so each heartbeat shows what
  // left during its own period, and waiting for a round of a round trip and two periods would
  // spend half a second below the link's rate.
  PathModel m({.rate = 50e6, .rtt = 0.010});
  m.Run(0.6);
  EXPECT_NE(m.Controller().CurrentPhase(), RateController::Phase::Startup);
  EXPECT_GT(m.Controller().Delivered(), 0.9 * 50e6);
  m.Mark();
  m.Run(1);
  EXPECT_GT(m.Delivered(), 0.9 * 50e6);
}

TEST(RateControllerPathTest, AReceiverCatchingUpAfterAPauseIsNotTakenForAFasterPath) {
  // The receiver pauses for a heartbeat now and then (a write to disk): the next heartbeat
  // shows what waited in its socket buffer arriving at once, far above the path's rate. The
  // estimate must not take that for a faster path, or the sender runs above the bottleneck
  // until its queue overflows.
  // (Where the pauses fall in the controller's cycle matters: a few starts.)
  for (const double start : {3.0, 3.037, 3.111, 3.185, 3.259, 3.333}) {
    PathModel m({.rate = 50e6, .rtt = 0.05, .loss = 0.01});
    m.Run(start);
    m.Mark();
    for (int i = 0; i < 12; ++i) {
      m.PauseReceiver(0.06);
      m.Run(0.5);
    }
    EXPECT_LT(m.HighestEstimate(), 1.04 * 50e6) << "pauses from " << start << " s";
    EXPECT_GT(m.Delivered(), 0.85 * 0.99 * 50e6 * 6) << "pauses from " << start << " s";
  }
}

TEST(RateControllerPathTest, ALongPathsStartupDoublesAtTheOpening) {
  // The first heartbeat shows the first window arriving at the rate it left, so the rate doubles
  // then rather than a round later; and the heartbeats after it, which straddle the pause after
  // the first window, must not end start-up at a fraction of the path. What arrived in the first
  // two seconds, against about 77 and 22 MB when the rounds began only after the first one, and
  // 41 and 32 MB when the round at the doubled rate was judged on means of two heartbeats.
  struct Case {
    double rtt;
    double atLeast;  // bytes in the first two seconds
  };
  for (const Case c : {Case{0.1, 82e6}, Case{0.2, 70e6}}) {
    PathModel m({.rate = 50e6, .rtt = c.rtt, .loss = 0.01});
    m.Run(2);
    EXPECT_GT(m.Delivered(), c.atLeast) << "round trip " << c.rtt;
    EXPECT_EQ(m.QueueDropped(), 0) << "round trip " << c.rtt;
  }
}

TEST(RateControllerPathTest, StartupEndsBeforeItOverflowsAShortQueueMuch) {
  // A metro link's queue holds one round trip, ten milliseconds: a doubling past the link fills
  // it within one heartbeat. Start-up must end on the first heartbeat that falls short while its
  // round trip grows, not wait for the loss of the next.
  PathModel m({.rate = 50e6, .rtt = 0.010});
  m.Run(1);
  EXPECT_NE(m.Controller().CurrentPhase(), RateController::Phase::Startup);
  EXPECT_LT(m.QueueDropped(), 1e6);
}

TEST(RateControllerPathTest, AProbeEndsBeforeItOverflowsAShortQueue) {
  // A queue of ten milliseconds (a metro link's round trip) fills within two heartbeats of a
  // probe a tenth above the link: the probe ends as soon as the round trips at the arrival
  // frontier show the queue building, instead of overflowing it for the rest of its round.
  PathModel m({.rate = 50e6, .rtt = 0.010});
  m.Run(2);
  m.Mark();
  m.Run(8);
  EXPECT_LT(m.QueueDropped(), 0.001 * m.Sent());
  EXPECT_GT(m.Delivered(), 0.95 * 50e6 * 8);
}

TEST(RateControllerPathTest, AMetroLinkThatGotFasterIsFoundWithinSeconds) {
  // On a metro link a probe may add only a little to the short queue (a few per cent above the
  // estimate), so a probe that went through must be followed by the next one at once, not by a
  // whole cycle: otherwise an estimate that fell to half (a path that was slower a while, or a
  // start-up that ended low) takes more than twenty seconds to climb back.
  PathModel m({.rate = 25e6, .rtt = 0.010, .loss = 0.001});
  m.Run(4);
  m.SetCapacity(50e6);
  m.Run(2.5);
  m.Mark();
  m.Run(3);
  EXPECT_GT(m.Delivered(), 0.9 * 0.999 * 50e6 * 3) << "rate " << m.Controller().Rate();
  EXPECT_LT(m.QueueDropped(), 0.001 * m.Sent());
}

// A receiver on the same host: the path is fast and short, the receiver's rate is the
// bottleneck and its socket buffer (16 MB) the queue.
constexpr PathShape sameHost = {.rate = 250e6, .rtt = 0.0005, .queue = 16e6};

TEST(RateControllerShortPathTest, StartupDoublesOnEveryHeartbeat) {
  // A receiver far faster than the first rate: each heartbeat that shows its period delivered
  // doubles the rate, and no heartbeat doubles it twice.
  PathShape fast = sameHost;
  fast.rate = 4e9;
  PathModel m(fast, RateLimits{.Initial = 16e6});
  // The first heartbeats show the first window, then its end (the round trip they give is
  // long: the window ran out well before them).
  while (!m.Controller().ShortPath() && m.Now() < 1) m.Run(0.001);
  ASSERT_TRUE(m.Controller().ShortPath());
  const double first = m.Controller().Rate();
  const int beats = m.Heartbeats();
  m.Run(0.2);  // 50 ms apart below 100 MB/s, 25 ms above
  const int doublings = m.Heartbeats() - beats;
  EXPECT_GE(doublings, 4);
  EXPECT_LE(m.Controller().Rate(), first * std::pow(2, doublings));
  EXPECT_GE(m.Controller().Rate(), 0.9 * first * std::pow(2, doublings));
  EXPECT_EQ(m.Controller().CurrentPhase(), RateController::Phase::Startup);
}

TEST(RateControllerShortPathTest, FillsTheReceiverWithinHalfASecondWhateverTheRandomLoss) {
  // Loss that the sender makes on purpose (its drop option), or that the link makes at random
  // and the controller learns, must not lower the rate: the receiver is kept busy.
  struct Case {
    const char* name;
    double loss;
    double expected;
  };
  const Case cases[] = {{"clean", 0, 0}, {"drop 5 %", 0.05, 0.05}, {"random 5 %", 0.05, 0}};
  for (const Case& c : cases) {
    PathShape shape = sameHost;
    shape.loss = c.loss;
    PathModel m(shape, RateLimits{.ExpectedLoss = c.expected});
    m.Run(0.5);
    m.Mark();
    m.Run(1);
    EXPECT_GT(m.Delivered(), 0.9 * shape.rate) << c.name;
    EXPECT_LT(m.QueueDropped(), 0.01 * m.Sent()) << c.name;
  }
}

TEST(RateControllerShortPathTest, RecoversAtOnceAfterTheReceiverStalls) {
  // The receiver stops for a moment (a write to disk, a busy machine): its buffer holds what
  // arrives, or overflows when the stall is long. Once it takes datagrams again the rate must be
  // back at its rate within a few heartbeats, not after a probe cycle, wherever in its cycle
  // (probing, draining, cruising, answering an earlier overload) the stall finds the sender.
  for (double at : {1.8, 1.9, 2.0, 2.1, 2.2, 2.5, 3.0}) {
    for (double stall : {0.05, 0.1, 0.2}) {
      PathModel m(sameHost);
      m.Run(at);
      m.SetCapacity(1e3);
      m.Run(stall);
      m.SetCapacity(sameHost.rate);
      m.Run(0.05);
      m.Mark();
      // What the stall left in the buffer keeps the receiver busy for a moment; after that only
      // a rate back at the receiver's does.
      m.Run(0.5);
      EXPECT_GT(m.Delivered(), 0.88 * sameHost.rate * 0.5)
          << "stall " << stall << " at " << at << " s, rate " << m.Controller().Rate();
    }
  }
}

// The controller alone, fed heartbeats of a path without delay.
struct Path {
  double capacity;
  double randomLoss;

  RateSample Period(double rate) const {
    const double afterLoss = rate * (1 - randomLoss);
    const double delivered = std::min(afterLoss, capacity);
    return RateSample{.DeliveredWireRate = delivered / (1 - randomLoss),
                      .SentWireRate = rate,
                      .Loss = 1 - delivered / rate,
                      .Interval = 0.025,
                      .RoundTrip = 0.001};
  }
};

double simulate(RateController& c, const Path& p, int n, int tail = 16) {
  double sum = 0;
  for (int i = 0; i < n; ++i) {
    c.OnHeartbeat(p.Period(c.Rate()));
    if (i >= n - tail) sum += c.Rate();
  }
  return sum / tail;
}

TEST(RateControllerTest, OwnDropIsNotCongestion) {
  // A planned 20 % drop would end the start-up at once if it were taken as congestion.
  RateController c = NewRateController(RateLimits{.Initial = 1e6, .ExpectedLoss = 0.2});
  const Path p{1e12, 0.2};
  simulate(c, p, 20);
  EXPECT_EQ(c.CurrentPhase(), RateController::Phase::Startup);
  EXPECT_GT(c.Rate(), 30e6);
}

TEST(RateControllerTest, TheSessionsOpeningGivesTheRoundTripUntilASampleIsShorter) {
  RateController c = NewRateController(RateLimits{});
  c.OnOpening(0.1, 16e6, 0);
  EXPECT_DOUBLE_EQ(c.MinRoundTrip(), 0.1) << "known before any heartbeat is measured";
  // The first samples come late while the first window's holes wait for their repair.
  c.OnHeartbeat(RateSample{
      .DeliveredWireRate = 16e6, .SentWireRate = 16e6, .Interval = 0.1, .RoundTrip = 0.185});
  EXPECT_DOUBLE_EQ(c.MinRoundTrip(), 0.1);
  c.OnHeartbeat(RateSample{
      .DeliveredWireRate = 16e6, .SentWireRate = 16e6, .Interval = 0.05, .RoundTrip = 0.098});
  EXPECT_DOUBLE_EQ(c.MinRoundTrip(), 0.098);
  c.OnOpening(0.05, 16e6, 0);
  EXPECT_DOUBLE_EQ(c.MinRoundTrip(), 0.098) << "the opening counts only before the samples";
}

TEST(RateControllerTest, TheOpeningsLossFigureCountsOnceSomethingArrived) {
  RateController c = NewRateController(RateLimits{});
  c.OnOpening(0.6, 0, 0.2);
  EXPECT_FALSE(c.LossKnown()) << "a heartbeat that shows nothing arriving has no loss figure";
  EXPECT_DOUBLE_EQ(c.LossFloor(), 0);

  RateController d = NewRateController(RateLimits{});
  d.OnOpening(0.6, 4e6, 0.05);
  EXPECT_TRUE(d.LossKnown());
  EXPECT_DOUBLE_EQ(d.LossFloor(), 0.05);
  // The heartbeats after it count as before: the floor is the median of the figures.
  d.OnHeartbeat(
      RateSample{.DeliveredWireRate = 5e6, .SentWireRate = 5e6, .Loss = 0.04, .Interval = 0.1});
  d.OnHeartbeat(
      RateSample{.DeliveredWireRate = 5e6, .SentWireRate = 5e6, .Loss = 0.03, .Interval = 0.1});
  EXPECT_DOUBLE_EQ(d.LossFloor(), 0.04);
}

TEST(RateControllerTest, TheRepairHoldOffIsARoundTripWithTheQueue) {
  // Within the hold-off a NACK may have been built before the chunk's copy arrived; beyond it
  // the repair of a hole is only delayed.
  RateController longPath = NewRateController(RateLimits{});
  longPath.OnOpening(0.05, 0, 0);
  EXPECT_GE(longPath.RepairHoldoff(), 0.05);
  EXPECT_LE(longPath.RepairHoldoff(), 0.06) << "a round trip and a small margin, not more";

  // On the same host the round trip is nothing and a heartbeat period (25 ms and more) would
  // hold every hole for that long.
  RateController local = NewRateController(RateLimits{});
  local.OnOpening(0.0005, 0, 0);
  EXPECT_LT(local.RepairHoldoff(), 0.002);
  // A receiver that takes in less than leaves builds a queue in its socket, and a copy waits in
  // it behind everything sent before.
  for (int i = 0; i < 3; ++i) {
    local.OnHeartbeat(
        RateSample{.DeliveredWireRate = 200e6, .SentWireRate = 400e6, .Interval = 0.025});
  }
  ASSERT_TRUE(local.ShortPath());
  ASSERT_GT(local.Backlog(), 1e6);
  EXPECT_GE(local.RepairHoldoff(), local.Backlog() / 200e6)
      << "at least the queue at the rate the receiver was seen taking in";
  EXPECT_LT(local.RepairHoldoff(), 0.1);
}

TEST(RateControllerTest, AnOpeningThatDeliveredTheFirstWindowDoublesTheRate) {
  // The first heartbeat judges the first window on the same host or a LAN and where the round
  // trip is at least half the receiver's heartbeat period (25 ms at the first rate), when it
  // shows it arriving at its rate; on a metro link the next heartbeat judges it, a doubling there
  // would come on top of that one's.
  struct Case {
    const char* name;
    double roundTrip;
    double delivered;  // share of the first rate the first heartbeat shows arriving
    double expectedLoss;
    double lossFigure;  // the first heartbeat's
    double max;         // the rate cap, 0 for none
    double want;        // the rate after the opening, as a share of the first
  };
  const Case cases[] = {
      {"short path, all delivered", 0.001, 1.0, 0, 0, 0, 2},
      {"short path, nearly all", 0.001, 0.91, 0, 0, 0, 2},
      {"short path, dropping on purpose", 0.001, 0.92 * 0.95, 0.05, 0.05, 0, 2},
      {"short path, short of the drop", 0.001, 0.8 * 0.95, 0.05, 0.05, 0, 1},
      {"short path, falls short", 0.001, 0.8, 0, 0, 0, 1},
      {"short path, nothing yet", 0.001, 0, 0, 0, 0, 1},
      {"metro link, all delivered", 0.01, 1.0, 0, 0, 0, 1},
      {"just under half a period", 0.024, 1.0, 0, 0, 0, 1},
      {"just over half a period", 0.026, 1.0, 0, 0, 0, 2},
      {"long path, all delivered", 0.05, 1.0, 0, 0, 0, 2},
      {"long path, random loss within the margin", 0.1, 0.98, 0, 0.02, 0, 2},
      {"long path, dropping on purpose", 0.1, 0.91 * 0.95, 0.05, 0.05, 0, 2},
      // A first window that overflowed a slow path's queue: its loss excuses nothing.
      {"long path, overflowed", 0.1, 0.75, 0, 0.25, 0, 1},
      {"long path, falls short", 0.1, 0.8, 0, 0, 0, 1},
      {"long path, nothing yet", 0.6, 0, 0, 0, 0, 1},
      {"long path, at the rate cap", 0.1, 1.0, 0, 0, 16e6, 1},
  };
  for (const Case& c : cases) {
    RateController rc = NewRateController(
        RateLimits{.Initial = 16e6, .Max = c.max, .ExpectedLoss = c.expectedLoss});
    rc.OnOpening(c.roundTrip, c.delivered * 16e6, c.lossFigure);
    EXPECT_DOUBLE_EQ(rc.Rate(), c.want * 16e6) << c.name;
    EXPECT_EQ(rc.CurrentPhase(), RateController::Phase::Startup) << c.name;
  }
}

TEST(RateControllerTest, AfterTheOpeningsDoublingStartUpKeepsToRounds) {
  // A 30 ms path doubled at the opening: when the next heartbeat is lost, the one after it comes
  // a hundred milliseconds later, a period against which 30 ms looks like a metro link. Doubling
  // again on that one heartbeat would be the double step a metro link's short queue is spared;
  // the round at 32 MB/s runs its full length first.
  RateController rc = NewRateController(RateLimits{.Initial = 16e6});
  rc.OnOpening(0.03, 16e6, 0);
  ASSERT_DOUBLE_EQ(rc.Rate(), 32e6);
  rc.OnHeartbeat(RateSample{.DeliveredWireRate = 32e6,
                            .SentWireRate = 32e6,
                            .Interval = 0.1,
                            .RoundTrip = 0.03,
                            .AtFrontier = true});
  EXPECT_DOUBLE_EQ(rc.Rate(), 32e6);
  EXPECT_EQ(rc.CurrentPhase(), RateController::Phase::Startup);
}

TEST(RateControllerTest, ARoundTheOpeningDoubledDrainsFromWhatThePathShowed) {
  // A 20 MB/s path at 100 ms: the first window arrived at its 16 MB/s, the doubled 32 MB/s does
  // not. The heartbeats after the opening straddle the pause after the first window, so a mean
  // of four reaches back into it; the drain starts from what the path showed, 20 MB/s.
  RateController rc = NewRateController(RateLimits{.Initial = 16e6});
  rc.OnOpening(0.1, 16e6, 0);
  ASSERT_DOUBLE_EQ(rc.Rate(), 32e6);
  const auto beat = [&](double interval, double delivered) {
    rc.OnHeartbeat(RateSample{.DeliveredWireRate = delivered,
                              .SentWireRate = 32e6,
                              .Interval = interval,
                              .RoundTrip = 0.1,
                              .AtFrontier = true});
  };
  beat(0.05, 6e6);
  beat(0.1, 14e6);
  beat(0.05, 20e6);
  beat(0.05, 20e6);
  ASSERT_EQ(rc.CurrentPhase(), RateController::Phase::Drain);
  EXPECT_DOUBLE_EQ(rc.Delivered(), 20e6);
  EXPECT_DOUBLE_EQ(rc.Rate(), 0.75 * 20e6);
}

TEST(RateControllerTest, TheRecentRoundTripFollowsTheQueueWithinTwiceTheShortest) {
  RateController c = NewRateController(RateLimits{});
  EXPECT_EQ(c.RecentRoundTrip(), 0);
  const auto beat = [&](double rtt) {
    c.OnHeartbeat(RateSample{
        .DeliveredWireRate = 10e6, .SentWireRate = 10e6, .Interval = 0.05, .RoundTrip = rtt});
  };
  beat(0.1);
  for (int i = 0; i < 20; ++i) beat(0.13);
  EXPECT_NEAR(c.RecentRoundTrip(), 0.13, 0.001) << "a queue of 30 ms";
  // Samples taken while the watermark waited behind a hole are far longer than any trip.
  for (int i = 0; i < 20; ++i) beat(0.6);
  EXPECT_DOUBLE_EQ(c.RecentRoundTrip(), 0.2);
}

TEST(RateControllerTest, StaysWithinLimits) {
  RateController capped = NewRateController(RateLimits{.Initial = 16e6, .Max = 50e6});
  simulate(capped, Path{1e12, 0}, 80);
  EXPECT_DOUBLE_EQ(capped.Rate(), 50e6);

  RateController floor = NewRateController(RateLimits{.Initial = 16e6, .Min = 1e6});
  for (int i = 0; i < 200; ++i) {
    floor.OnHeartbeat(RateSample{.DeliveredWireRate = 0,
                                 .SentWireRate = floor.Rate(),
                                 .Loss = 1,
                                 .Interval = 0.025,
                                 .RoundTrip = 0.001});
  }
  EXPECT_DOUBLE_EQ(floor.Rate(), 1e6);
}

TEST(RateControllerTest, IdleAndAppLimitedHeartbeatsChangeNothing) {
  RateController c = NewRateController(RateLimits{});
  simulate(c, Path{100e6, 0}, 60);
  const double rate = c.Rate();
  const double delivered = c.Delivered();
  c.OnHeartbeat(RateSample{.DeliveredWireRate = 0, .SentWireRate = 0, .Interval = 0.025});
  EXPECT_DOUBLE_EQ(c.Delivered(), delivered);
  for (int i = 0; i < 30; ++i) {
    c.OnHeartbeat(RateSample{
        .DeliveredWireRate = 1e6, .SentWireRate = 1e6, .Interval = 0.025, .AppLimited = true});
  }
  EXPECT_DOUBLE_EQ(c.Rate(), rate);
}

TEST(RateControllerTest, BacksOffWhenTheReceiverFallsBehindWithoutLoss) {
  // The receiver's queue absorbs the excess for a while: no loss yet, but it stores less than
  // it is sent. The rate must come down before the queue overflows.
  RateController c = NewRateController(RateLimits{});
  simulate(c, Path{100e6, 0}, 100);
  const double before = c.Rate();
  double queued = 0;
  int beats = 0;
  while (c.Rate() >= 0.8 * before && beats < 10) {
    c.OnHeartbeat(RateSample{.DeliveredWireRate = 50e6,
                             .SentWireRate = c.Rate(),
                             .Interval = 0.025,
                             .RoundTrip = 0.001});
    queued += (c.Rate() - 50e6) * 0.025;
    ++beats;
  }
  EXPECT_LT(c.Rate(), 0.8 * before);
  EXPECT_LT(queued, 8e6) << "backed off after " << beats << " heartbeats";
  for (int i = 0; i < 40; ++i) {
    c.OnHeartbeat(RateSample{.DeliveredWireRate = 50e6,
                             .SentWireRate = c.Rate(),
                             .Interval = 0.025,
                             .RoundTrip = 0.001});
  }
  EXPECT_LT(c.Rate(), 70e6) << "and it follows the receiver down";
}

TEST(RateControllerTest, ARoundTripWithoutQueueBoundsTheBacklog) {
  // Heartbeats that show less delivered than was sent (their windows do not line up with the
  // sender's) add up to a backlog that is not there: a round trip at the path's own says so.
  RateController c = NewRateController(RateLimits{});
  simulate(c, Path{100e6, 0}, 100);
  for (int i = 0; i < 8; ++i) {
    c.OnHeartbeat(RateSample{.DeliveredWireRate = 0.6 * c.Rate(),
                             .SentWireRate = c.Rate(),
                             .Interval = 0.025,
                             .RoundTrip = 0});
  }
  EXPECT_GT(c.Backlog(), 2e6) << "without a round trip the sum stands";
  c.OnHeartbeat(RateSample{.DeliveredWireRate = c.Rate(),
                           .SentWireRate = c.Rate(),
                           .Interval = 0.025,
                           .RoundTrip = 0.001});
  EXPECT_LT(c.Backlog(), 0.011 * c.Delivered() + 1) << "the round trip shows no queue";
  // A round trip 20 ms above the path's own shows that much waiting, and the sum keeps it.
  for (int i = 0; i < 8; ++i) {
    c.OnHeartbeat(RateSample{.DeliveredWireRate = 0.6 * c.Rate(),
                             .SentWireRate = c.Rate(),
                             .Interval = 0.025,
                             .RoundTrip = 0.021});
  }
  EXPECT_GT(c.Backlog(), 0.015 * c.Delivered());
}

TEST(RateControllerTest, NoisyDeliveryAloneDoesNotBringTheRateDown) {
  // A receiver that keeps up with 200 MB/s but whose heartbeats alternately show too little and
  // too much (their windows do not line up with the sender's).
  const double cap = 200e6;
  RateController c = NewRateController(RateLimits{});
  simulate(c, Path{cap, 0}, 150);
  double sum = 0;
  for (int i = 0; i < 80; ++i) {
    RateSample s = Path{cap, 0}.Period(c.Rate());
    s.DeliveredWireRate *= i % 2 == 0 ? 0.5 : 1.5;
    c.OnHeartbeat(s);
    sum += c.Rate();
  }
  EXPECT_GT(sum / 80, 0.75 * cap);
}

// A receiver that takes in capacity bytes per second on average, but in bursts: it stops now and
// then (to write to disk, or because the machine is busy) and catches up afterwards, while its
// socket buffer holds what waits, and the datagrams that wait there come back later by as long
// as it takes to drain it. Deterministic.
struct BurstyReceiver {
  double capacity;
  double bufferBytes = 20e6;
  double queued = 0;
  double lostBytes = 0;
  int period = 0;

  RateSample Period(double rate) {
    const double dt = 0.025;
    // What it can take in per period, as a share of the average.
    static constexpr double share[] = {0.1, 1.9, 1.0, 0.3, 1.7, 1.0, 1.0, 0.6, 1.4};
    const double service = share[period++ % std::size(share)] * capacity * dt;
    double arriving = rate * dt;
    double lost = 0;
    if (queued + arriving > bufferBytes + service) {
      lost = queued + arriving - bufferBytes - service;
      arriving -= lost;
    }
    lostBytes += lost;
    const double taken = std::min(queued + arriving, service);
    queued += arriving - taken;
    return RateSample{.DeliveredWireRate = taken / dt,
                      .SentWireRate = rate,
                      .Loss = lost / (rate * dt),
                      .Interval = dt,
                      .RoundTrip = 0.001 + queued / capacity};
  }
};

TEST(RateControllerTest, AReceiverThatTakesInBurstsIsKeptBusy) {
  for (double cap : {100e6, 250e6, 400e6}) {
    RateController c = NewRateController(RateLimits{});
    BurstyReceiver r{.capacity = cap};
    for (int i = 0; i < 80; ++i) c.OnHeartbeat(r.Period(c.Rate()));
    double sum = 0;
    const int n = 200;
    for (int i = 0; i < n; ++i) {
      c.OnHeartbeat(r.Period(c.Rate()));
      sum += c.Rate();
    }
    EXPECT_GT(sum / n, 0.8 * cap) << cap;
    EXPECT_LT(r.lostBytes, 0.01 * cap * n * 0.025) << cap;
  }
}

TEST(RateControllerTest, AStallIsNotTakenForRandomLoss) {
  // A clean link whose receiver stalls now and then, losing most of a few heartbeats' worth:
  // the controller backs off each time but must not learn that loss as the link's own.
  RateController c = NewRateController(RateLimits{});
  const Path clean{100e6, 0};
  for (int round = 0; round < 5; ++round) {
    simulate(c, clean, 40);
    for (int i = 0; i < 3; ++i) {
      c.OnHeartbeat(RateSample{.DeliveredWireRate = 0.4 * c.Rate(),
                               .SentWireRate = c.Rate(),
                               .Loss = 0.6,
                               .Interval = 0.025,
                               .RoundTrip = 0.001});
    }
  }
  EXPECT_LT(c.LossFloor(), 0.01);
  EXPECT_GT(simulate(c, clean, 80), 80e6);
}

TEST(SendTimesTest, ARunIsTimedFromItsNewestFirstCopy) {
  using namespace std::chrono_literals;
  const SendTimes::TimePoint t0{};
  SendTimes st;
  for (uint64_t c = 0; c < 10; ++c) st.OnOriginal(c, t0 + std::chrono::milliseconds(c));
  const auto now = t0 + 100ms;
  // Chunks 3..6 passed: the newest first copy among them left at 6 ms.
  EXPECT_DOUBLE_EQ(st.SinceNewestOf(3, 6, now), 0.094);
  EXPECT_DOUBLE_EQ(st.SinceNewestOf(0, 9, now), 0.091);
  EXPECT_DOUBLE_EQ(st.SinceNewestOf(4, 4, now), 0.096);
  // Unknown: an empty run, a chunk never sent, a chunk whose entry a later one took over.
  EXPECT_EQ(st.SinceNewestOf(6, 5, now), 0);
  EXPECT_EQ(st.SinceNewestOf(8, 12, now), 0);
  st.OnOriginal(3 + (uint64_t{1} << 17), t0 + 50ms);
  EXPECT_EQ(st.SinceNewestOf(2, 4, now), 0);
  EXPECT_DOUBLE_EQ(st.SinceNewestOf(4, 5, now), 0.095);
  // A run longer than half the memory is not scanned.
  EXPECT_EQ(st.SinceNewestOf(0, uint64_t{1} << 16, now), 0);
}

}  // namespace
}  // namespace sender
