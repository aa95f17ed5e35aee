#include "sender/rate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

namespace sender {
namespace {

// A path with a capacity and a random loss, fed one heartbeat period at a time: what the sender
// sends at its rate, minus the random loss, squeezed through the capacity. Deterministic.
struct Path {
  double capacity;
  double randomLoss;

  RateSample Period(double rate) const {
    const double afterLoss = rate * (1 - randomLoss);
    const double delivered = std::min(afterLoss, capacity);
    return RateSample{.DeliveredWireRate = delivered,
                      .SentWireRate = rate,
                      .Loss = 1 - delivered / rate,
                      .Interval = 0.025};
  }
};

// Runs n heartbeats; returns the mean rate over the last `tail` of them.
double Simulate(RateController& c, const Path& p, int n, int tail = 16) {
  double sum = 0;
  for (int i = 0; i < n; ++i) {
    c.OnHeartbeat(p.Period(c.Rate()));
    if (i >= n - tail) sum += c.Rate();
  }
  return sum / tail;
}

TEST(RateControllerTest, StartupDoublesEachHeartbeat) {
  RateController c = NewRateController(RateLimits{.Initial = 1e6});
  const Path p{1e12, 0};
  for (double want : {2e6, 4e6, 8e6, 16e6}) {
    c.OnHeartbeat(p.Period(c.Rate()));
    EXPECT_DOUBLE_EQ(c.Rate(), want);
    EXPECT_EQ(c.CurrentPhase(), RateController::Phase::Startup);
  }
}

TEST(RateControllerTest, SettlesAtTheCapacity) {
  for (double cap : {5e6, 80e6, 300e6}) {
    RateController c = NewRateController(RateLimits{});
    const double mean = Simulate(c, Path{cap, 0}, 80);
    EXPECT_EQ(c.CurrentPhase(), RateController::Phase::Steady);
    EXPECT_GT(mean, 0.85 * cap) << cap;
    EXPECT_LT(mean, 1.15 * cap) << cap;
  }
}

TEST(RateControllerTest, RandomLossDoesNotStarveTheSender) {
  // Half of the capacity would be lost to a loss-is-congestion rule; the floor keeps the rate up.
  for (double loss : {0.02, 0.10, 0.30}) {
    RateController c = NewRateController(RateLimits{});
    const double cap = 200e6;
    const double mean = Simulate(c, Path{cap, loss}, 200);
    EXPECT_GT(mean * (1 - loss), 0.75 * cap) << loss;
    EXPECT_NEAR(c.LossFloor(), loss, 0.05) << loss;
  }
}

TEST(RateControllerTest, FollowsTheCapacityDown) {
  RateController c = NewRateController(RateLimits{});
  Simulate(c, Path{200e6, 0}, 60);
  const double mean = Simulate(c, Path{20e6, 0}, 40);
  EXPECT_LT(mean, 1.2 * 20e6);
  EXPECT_GT(mean, 0.8 * 20e6);
}

TEST(RateControllerTest, OwnDropIsNotCongestion) {
  // A planned 20 % drop would end the doubling at once if it were taken as congestion.
  RateController c = NewRateController(RateLimits{.Initial = 1e6, .ExpectedLoss = 0.2});
  const Path p{1e12, 0.2};
  for (int i = 0; i < 6; ++i) c.OnHeartbeat(p.Period(c.Rate()));
  EXPECT_EQ(c.CurrentPhase(), RateController::Phase::Startup);
  EXPECT_GT(c.Rate(), 30e6);
  EXPECT_GT(Simulate(c, p, 40), 1e9);  // and keeps growing afterwards
}

TEST(RateControllerTest, StaysWithinLimits) {
  RateController capped = NewRateController(RateLimits{.Initial = 16e6, .Max = 50e6});
  Simulate(capped, Path{1e12, 0}, 50);
  EXPECT_DOUBLE_EQ(capped.Rate(), 50e6);

  RateController floor = NewRateController(RateLimits{.Initial = 16e6, .Min = 1e6});
  for (int i = 0; i < 50; ++i) {
    floor.OnHeartbeat(RateSample{
        .DeliveredWireRate = 0, .SentWireRate = floor.Rate(), .Loss = 1, .Interval = 0.025});
  }
  EXPECT_DOUBLE_EQ(floor.Rate(), 1e6);
}

TEST(RateControllerTest, IdleAndAppLimitedHeartbeatsChangeNothing) {
  RateController c = NewRateController(RateLimits{});
  Simulate(c, Path{100e6, 0}, 60);
  const double rate = c.Rate();
  const double delivered = c.Delivered();
  c.OnHeartbeat(RateSample{.DeliveredWireRate = 0, .SentWireRate = 0, .Interval = 0.025});
  EXPECT_DOUBLE_EQ(c.Delivered(), delivered);
  for (int i = 0; i < 30; ++i) {
    c.OnHeartbeat(RateSample{
        .DeliveredWireRate = 1e6, .SentWireRate = 1e6, .Interval = 0.025, .AppLimited = true});
  }
  EXPECT_DOUBLE_EQ(c.Delivered(), delivered);
  EXPECT_DOUBLE_EQ(c.Rate(), rate);
}

TEST(RateControllerTest, BacksOffWhenTheReceiverFallsBehindWithoutLoss) {
  // The receiver's queue absorbs the excess for a while: no loss yet, but it stores less than
  // it is sent. The rate must come down before the queue overflows (a few megabytes, not 16).
  RateController c = NewRateController(RateLimits{});
  Simulate(c, Path{100e6, 0}, 60);
  const double before = c.Rate();
  double queued = 0;
  int beats = 0;
  while (c.Rate() >= 0.8 * before && beats < 10) {
    c.OnHeartbeat(RateSample{
        .DeliveredWireRate = 50e6, .SentWireRate = c.Rate(), .Loss = 0, .Interval = 0.025});
    queued += (c.Rate() - 50e6) * 0.025;
    ++beats;
  }
  EXPECT_LT(c.Rate(), 0.8 * before);
  EXPECT_LT(queued, 8e6) << "backed off after " << beats << " heartbeats";
  for (int i = 0; i < 20; ++i) {
    c.OnHeartbeat(RateSample{
        .DeliveredWireRate = 50e6, .SentWireRate = c.Rate(), .Loss = 0, .Interval = 0.025});
  }
  EXPECT_LT(c.Rate(), 70e6) << "and it follows the receiver down";
}

TEST(RateControllerTest, NoisyDeliveryAloneDoesNotBringTheRateDown) {
  // A receiver that keeps up with 200 MB/s but whose heartbeats alternately show too little and
  // too much (their windows do not line up with the sender's).
  const double cap = 200e6;
  RateController clean = NewRateController(RateLimits{});
  const double cleanMean = Simulate(clean, Path{cap, 0}, 120, 40);
  RateController c = NewRateController(RateLimits{});
  Simulate(c, Path{cap, 0}, 80);
  double sum = 0;
  for (int i = 0; i < 40; ++i) {
    const Path p{cap, 0};
    RateSample s = p.Period(c.Rate());
    s.DeliveredWireRate *= i % 2 == 0 ? 0.5 : 1.5;
    c.OnHeartbeat(s);
    sum += c.Rate();
  }
  EXPECT_GT(sum / 40, 0.7 * cleanMean);
}

// A receiver that takes in capacity bytes per second on average, but in bursts: it stops now and
// then (to write to disk, or because the machine is busy) and catches up afterwards, while its
// socket buffer holds what waits. Deterministic.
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
                      .Interval = dt};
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
    Simulate(c, clean, 30);
    for (int i = 0; i < 3; ++i) {
      c.OnHeartbeat(RateSample{.DeliveredWireRate = 0.4 * c.Rate(),
                               .SentWireRate = c.Rate(),
                               .Loss = 0.6,
                               .Interval = 0.025});
    }
  }
  EXPECT_LT(c.LossFloor(), 0.01);
  EXPECT_GT(Simulate(c, clean, 40), 80e6);
}

}  // namespace
}  // namespace sender
