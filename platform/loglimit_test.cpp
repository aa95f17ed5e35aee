#include "platform/loglimit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/log.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using Clock = LogLimiter::Clock;

class LogLimiterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLogSink([this](std::string_view line) {
      // The prefix is "yyyy/mm/dd hh:mm:ss " or "hh:mm:ss.uuuuuu ": the message follows its
      // last space before the tag.
      lines.emplace_back(line.substr(line.find('['), line.size() - line.find('[') - 1));
    });
  }
  void TearDown() override { SetLogSink({}); }
  std::vector<std::string> lines;
};

TEST_F(LogLimiterTest, AHandfulPerWindowThenOneTallyPerWindow) {
  const Clock::time_point t0{};
  std::vector<std::string> want;
  {
    LogLimiter l("[x] bad thing", 3, 1s);
    int allowed = 0;
    for (int i = 0; i < 10; ++i) allowed += l.Allow(t0 + i * 10ms);
    EXPECT_EQ(allowed, 3);
    EXPECT_TRUE(lines.empty());
    ASSERT_TRUE(l.TallyDue().has_value());
    EXPECT_EQ(*l.TallyDue(), t0 + 1s);
    l.Tick(t0 + 999ms);
    EXPECT_TRUE(lines.empty()) << "a tally before its window ended";
    l.Tick(t0 + 1s);
    want.push_back("[x] bad thing: left out 7 similar lines");
    EXPECT_EQ(lines, want);
    EXPECT_FALSE(l.TallyDue().has_value());
    // The next window: three more, then one left out, told by the first line after it.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(l.Allow(t0 + 1100ms), i < 3);
    EXPECT_TRUE(l.Allow(t0 + 2100ms));
    want.push_back("[x] bad thing: left out 1 similar lines");
    EXPECT_EQ(lines, want);
    l.Tick(t0 + 5s);
    EXPECT_EQ(lines, want) << "a tally with nothing left out";
    for (int i = 0; i < 5; ++i) l.Allow(t0 + 6s);
    l.Flush();
    want.push_back("[x] bad thing: left out 2 similar lines");  // within its window
    EXPECT_EQ(lines, want);
    for (int i = 0; i < 2; ++i) EXPECT_FALSE(l.Allow(t0 + 6500ms)) << "Flush opened a window";
  }
  want.push_back("[x] bad thing: left out 2 similar lines");  // written when it goes
  EXPECT_EQ(lines, want);
}

TEST_F(LogLimiterTest, ASteadyFloodWritesAFewLinesPerSecond) {
  LogLimiter l("[x] flood");
  const Clock::time_point t0{};
  int64_t allowed = 0;
  for (int i = 0; i < 100'000; ++i) {
    const auto now = t0 + i * 30us;  // 3 s of flood
    l.Tick(now);
    allowed += l.Allow(now);
  }
  EXPECT_EQ(allowed, 15);
  EXPECT_EQ(lines.size(), 2u);  // tallies of the first two windows; the third is still open
}

}  // namespace
}  // namespace platform
