/*
 * Checks that waits end on the clock's time, the condition or the interrupt, and not earlier. The
 * blocking calls run on a second thread through std::async while the test thread advances the
 * clock or raises the interrupt. The limits on the futures are real time, whatever the manual
 * clock shows.
 */
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <csignal>
#include <future>

namespace platform {
namespace {

using namespace std::chrono_literals;

TEST(ManualClockTest, StandsStillUntilAdvanced) {
  ManualClock c;
  const auto t0 = c.Now();
  EXPECT_EQ(c.Now(), t0);
  c.Advance(5s);
  EXPECT_EQ(c.Now() - t0, 5s);
  c.Advance(-1s);  // time never runs backwards
  EXPECT_EQ(c.Now() - t0, 5s);
}

TEST(ManualClockTest, SleepEndsExactlyWhenTheTimeHasCome) {
  ManualClock c;
  // Fixed before the thread starts, so a late start cannot shift the deadline past the two
  // advances.
  const auto until = c.Now() + 3s;
  auto slept = std::async(std::launch::async, [&] { return c.SleepUntil(until, nullptr); });
  c.Advance(3s - 1ns);
  EXPECT_EQ(slept.wait_for(50ms), std::future_status::timeout) << "woke before its time";
  c.Advance(1ns);
  ASSERT_EQ(slept.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(slept.get());
}

TEST(ManualClockTest, SleepEndsOnTheInterrupt) {
  ManualClock c;
  Interrupt in;
  // Nothing advances this clock, so only the interrupt can end the hour.
  auto slept = std::async(std::launch::async, [&] { return c.SleepUntil(c.Now() + 1h, &in); });
  in.Raise(SIGTERM);
  ASSERT_EQ(slept.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(slept.get());
}

TEST(ManualClockTest, WaitEndsOnTheTimeOrTheCondition) {
  ManualClock c;
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  const auto until = c.Now() + 1s;
  auto waited = std::async(std::launch::async, [&] {
    std::unique_lock lock(mu);
    return c.WaitUntil(lock, cv, until, [&] { return stop; });
  });
  c.Advance(1s);
  ASSERT_EQ(waited.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(waited.get()) << "the time ran out, the condition never held";

  waited = std::async(std::launch::async, [&] {
    std::unique_lock lock(mu);
    return c.WaitUntil(lock, cv, c.Now() + 1h, [&] { return stop; });
  });
  {
    // The waiter reads stop under the same mutex, so the change cannot slip in between its check
    // and its wait.
    std::lock_guard lock(mu);
    stop = true;
  }
  cv.notify_all();
  ASSERT_EQ(waited.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(waited.get());
}

TEST(ManualClockTest, ReadsGiveUpSoonToLookAtTheClockAgain) {
  ManualClock c(2ms);
  const auto real = std::chrono::steady_clock::now();
  EXPECT_LE(c.ReadDeadline(c.Now() + 1h) - real, 1s);
  // The negative remainder is clamped to zero, so the deadline is the real time of the call.
  const auto past = c.ReadDeadline(c.Now() - 1h);
  EXPECT_LE(past, std::chrono::steady_clock::now()) << "a time gone by waits no more";
}

TEST(SteadyClockTest, SleepsForRealAndEndsOnTheInterrupt) {
  const Clock& c = RealClock();
  const auto t0 = c.Now();
  EXPECT_FALSE(c.SleepUntil(t0 + 20ms, nullptr));
  EXPECT_GE(c.Now() - t0, 20ms);
  EXPECT_EQ(c.ReadDeadline(t0 + 1h), t0 + 1h);
  Interrupt in;
  // Raised before the sleep begins, which must then return without waiting out the hour.
  in.Raise(SIGINT);
  EXPECT_TRUE(c.SleepUntil(c.Now() + 1h, &in));
}

}  // namespace
}  // namespace platform
