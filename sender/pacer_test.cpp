/*
 * Checks the token bucket and the heartbeat window against values worked out by hand. Time is
 * passed in as offsets from t0, so nothing sleeps. Several tests use 1 MB/s, where the burst is
 * 5000 bytes and one microsecond earns one byte.
 */
#include "sender/pacer.h"

#include <gtest/gtest.h>

namespace sender {
namespace {

using namespace std::chrono_literals;

const TimePoint t0 = TimePoint{} + 1000s;

TEST(PacerTest, BurstScalesWithRateWithinBounds) {
  const struct {
    double rate;
    uint64_t burst;
  } cases[] = {
      {1e3, 2 * 1404},    // 5 ms worth is tiny: two datagrams
      {2e6, 10000},       // 5 ms worth
      {1e9, 512 * 1404},  // 5 ms would be 5 MB: 512 datagrams at most
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NewPacer(c.rate, t0).Burst(), c.burst) << c.rate;
  }
}

TEST(PacerTest, FullBucketThenRefillAtTheRate) {
  Pacer p = NewPacer(1e6, t0);  // burst 5000
  EXPECT_TRUE(p.TryTake(t0, 1400));
  EXPECT_TRUE(p.TryTake(t0, 1400));
  EXPECT_TRUE(p.TryTake(t0, 1400));
  EXPECT_FALSE(p.TryTake(t0, 1400));  // 800 bytes left
  // 600 more bytes take 600 µs at 1 MB/s.
  EXPECT_EQ(p.WaitFor(t0, 1400), 600us);
  // The refused attempt still banks its 599 bytes, making 1399, so one more microsecond is enough.
  EXPECT_FALSE(p.TryTake(t0 + 599us, 1400));
  EXPECT_TRUE(p.TryTake(t0 + 600us, 1400));
}

TEST(PacerTest, LongRunAverageIsTheRate) {
  for (double rate : {1e5, 5e7, 3e8}) {
    Pacer p = NewPacer(rate, t0);
    TimePoint now = t0;
    uint64_t sent = 0;
    const TimePoint end = t0 + 1s;
    while (now < end) {
      if (p.TryTake(now, 1400)) {
        sent += 1400;
      } else {
        // Stepping at least one nanosecond keeps the loop moving even if the wait comes back as
        // zero.
        now += std::max(p.WaitFor(now, 1400), Duration{1});
      }
    }
    // The bucket starts full, so a second lets out the rate plus one burst: 102808 bytes at 1e5.
    // What stays unspent at the end is less than one datagram, hence the tolerance.
    EXPECT_NEAR(static_cast<double>(sent), rate + p.Burst(), 1400.0) << rate;
  }
}

TEST(PacerTest, SetRateKeepsGatheredTokensUpToTheNewBurst) {
  Pacer p = NewPacer(1e9, t0);  // burst 718848, full
  p.SetRate(1e6, t0);           // burst 5000: the surplus goes
  EXPECT_TRUE(p.TryTake(t0, 5000));
  EXPECT_FALSE(p.TryTake(t0, 1));
  // Crediting that millisecond at the new rate would fill the bucket to its 718848 burst, and the
  // last take below would succeed.
  p.SetRate(1e9, t0 + 1ms);  // 1 ms at the old rate gathered 1000 bytes
  EXPECT_TRUE(p.TryTake(t0 + 1ms, 1000));
  EXPECT_FALSE(p.TryTake(t0 + 1ms, 1));
}

TEST(PacerTest, TimeGoingBackwardsGivesNothing) {
  Pacer p = NewPacer(1e6, t0);
  EXPECT_TRUE(p.TryTake(t0, 5000));
  // The earlier time must not move the refill point back: otherwise the next call at t0 would earn
  // a full second's bytes and report no wait.
  EXPECT_FALSE(p.TryTake(t0 - 1s, 1));
  EXPECT_EQ(p.WaitFor(t0, 1000), 1ms);
}

TEST(HeartbeatWindowTest, TwoPeriodsAtTheRateWithinWhatTheReceiverHolds) {
  struct Case {
    const char* name;
    double rate, gap, backlog, loss;
    double want;
  };
  // The window starts as rate times the larger of two gaps and 20 ms: 50e6 * 0.1 gives 5e6, while
  // a 1 ms gap gives 50e6 * 0.02 = 1e6. The 1.6e9 rows ask for 80e6, so the upper bound decides
  // them.
  const Case cases[] = {
      {"two periods at a low rate", 50e6, 0.05, 0, 0, 5e6},
      {"a lost heartbeat does not shrink it below 20 ms' worth", 50e6, 0.001, 0, 0, 1e6},
      {"never below half a megabyte", 1e6, 0.05, 0, 0, 512e3},
      {"capped at what the receiver holds", 1.6e9, 0.025, 0, 0, 20e6},
      {"the queue counts against the cap", 1.6e9, 0.025, 5e6, 0, 15e6},
      {"a full queue leaves the least", 1.6e9, 0.025, 50e6, 0, 512e3},
      {"random loss never reaches the receiver", 1.6e9, 0.025, 0, 0.05, 20e6 / 0.95},
      {"nor below the cap", 50e6, 0.05, 0, 0.05, 5e6},
      {"a loss figure past a half counts as a half", 1.6e9, 0.025, 0, 0.9, 40e6},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(HeartbeatWindow(c.rate, c.gap, c.backlog, c.loss), c.want, 1) << c.name;
  }
}

}  // namespace
}  // namespace sender
