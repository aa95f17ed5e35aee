#include "platform/ticker.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

using namespace std::chrono_literals;

TEST(PollTickerTest, TicksOnItsGridWithAtMostOnePending) {
  const auto t0 = PollTicker::Clock::time_point{} + 1h;
  PollTicker t(50ms, t0);
  EXPECT_FALSE(t.TakeTick(t0 + 49ms));
  EXPECT_TRUE(t.TakeTick(t0 + 50ms));
  EXPECT_FALSE(t.TakeTick(t0 + 60ms)) << "a taken tick is gone";
  // Three periods pass unobserved: one tick is pending, not three.
  EXPECT_TRUE(t.TakeTick(t0 + 260ms));
  EXPECT_FALSE(t.TakeTick(t0 + 299ms)) << "the next tick stays on the 50 ms grid";
  EXPECT_TRUE(t.TakeTick(t0 + 300ms));
  t.Stop();
  EXPECT_FALSE(t.TakeTick(t0 + 10s));
}

}  // namespace
}  // namespace platform
