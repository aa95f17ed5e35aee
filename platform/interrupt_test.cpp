/*
 * Checks that raising an Interrupt from another thread ends a Sleep early and that a later signal
 * does not replace the first.
 */
#include "platform/interrupt.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

namespace platform {
namespace {

using namespace std::chrono_literals;

TEST(InterruptTest, FirstSignalWinsAndCutsSleepsShort) {
  Interrupt in;
  EXPECT_FALSE(in.Raised());
  EXPECT_FALSE(in.Sleep(1ms));
  std::thread raiser([&in] { in.Raise(SIGTERM); });
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(in.Sleep(10s));
  // Well under the 10 s asked for, yet lenient to a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  raiser.join();
  in.Raise(SIGINT);
  EXPECT_EQ(in.Signal(), SIGTERM);
  EXPECT_TRUE(in.Sleep(10s)) << "a raised interrupt does not wait";
}

}  // namespace
}  // namespace platform
