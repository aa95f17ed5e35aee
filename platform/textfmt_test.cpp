/*
 * Checks the quoting, duration and errno text functions against fixed expected strings. The
 * quoting and formatting tests walk tables, and a failed row does not hide later ones because
 * EXPECT_EQ lets the test go on. The parsing test feeds FormatDuration's output back into
 * ParseDuration, so the written and the accepted forms have to change together.
 */
#include "platform/textfmt.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <limits>
#include <string>

namespace platform {
namespace {

using namespace std::chrono_literals;

struct QuoteCase {
  std::string in;
  std::string want;
};

// Expected texts are what Go's strconv.Quote prints for the same bytes.
TEST(QuoteTest, MatchesGoQuoting) {
  const QuoteCase cases[] = {
      {"", R"("")"},
      {"x.bin", R"("x.bin")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"caf\u00e9 \u65e5\u672c", "\"caf\u00e9 \u65e5\u672c\""},  // printable runes stay
      {"e\u0301", "\"e\u0301\""},                                // combining mark
      {"\U0001F600", "\"\U0001F600\""},                          // emoji (symbol)
      {"\ufffd", "\"\ufffd\""},   // a well-formed U+FFFD is printable
      {"\u00a0", R"("\u00a0")"},  // no-break space is not printable
      {"\u00ad", R"("\u00ad")"},  // soft hyphen (format)
      {"\u2028", R"("\u2028")"},  // line separator
      {"\u0378", R"("\u0378")"},  // unassigned
      {"\u0080", R"("\u0080")"},  // C1 control
      {"\U000E0001", R"("\U000e0001")"},
      {"\U0010FFFF", R"("\U0010ffff")"},
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},                        // truncated sequence
      {"\xe2\x82", R"("\xe2\x82")"},                  // truncated three-byte sequence
      {"\xc0\x80", R"("\xc0\x80")"},                  // overlong
      {"\xe0\x80\xaf", R"("\xe0\x80\xaf")"},          // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // beyond U+10FFFF
      {"\x80x\xc3\xa9", "\"\\x80x\u00e9\""},          // resynchronises after a bad byte
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << "input bytes: " << c.in.size();
  }
}

struct DurationCase {
  std::chrono::nanoseconds in;
  std::string want;
};

// Expected texts are what Go's time.Duration.String prints.
TEST(FormatDurationTest, MatchesGoDurationString) {
  // The smallest 64-bit count is a case of its own: its magnitude is one more than the largest
  // count, so it cannot simply be negated.
  const DurationCase cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1000ns, "1\u00b5s"},
      {1100ns, "1.1\u00b5s"},
      {1500ns, "1.5\u00b5s"},
      {2200us, "2.2ms"},
      {500ms, "500ms"},
      {999999999ns, "999.999999ms"},
      {1s, "1s"},
      {5s, "5s"},
      {7500ms, "7.5s"},
      {3300ms, "3.3s"},
      {100s, "1m40s"},
      {4min + 5s, "4m5s"},
      {4min + 5001ms, "4m5.001s"},
      {5h + 6min + 7001ms, "5h6m7.001s"},
      {8min + 1ns, "8m0.000000001s"},
      {1h, "1h0m0s"},
      {2h, "2h0m0s"},
      {-1ns, "-1ns"},
      {-1500ms, "-1.5s"},
      {-100s, "-1m40s"},
      {std::chrono::nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {std::chrono::nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.in), c.want) << c.in.count() << "ns";
  }
}

TEST(ParseDurationTest, ReadsWhatFormatDurationWritesAndRefusesOverflow) {
  using namespace std::chrono_literals;
  const std::chrono::nanoseconds written[] = {0ns, 1500ns, 500ms, 7500ms, 100s, 2h, -3s};
  for (auto d : written) EXPECT_EQ(ParseDuration(FormatDuration(d)), d) << FormatDuration(d);
  // 3600 s, 120 s and 3.5 s add up to 3723.5 s, or 3723500 ms.
  EXPECT_EQ(ParseDuration("1h2m3.5s"), 3723500ms);
  EXPECT_EQ(ParseDuration("250\u00b5s"), 250us);
  EXPECT_EQ(ParseDuration("9223372036854775807ns"), std::chrono::nanoseconds::max());
  // The last two are too large rather than malformed: one is a single nanosecond above the 64-bit
  // limit, and 3000000h is 1.08e19 ns against a limit of about 9.22e18.
  for (const char* bad : {"", "5", "ms", "1.s5", "5x", "9223372036854775808ns", "3000000h"}) {
    EXPECT_FALSE(ParseDuration(bad).has_value()) << bad;
  }
}

TEST(ErrnoTextTest, LowersOnlyAnOrdinaryFirstWord) {
  EXPECT_EQ(ErrnoText(EADDRINUSE), "address already in use");
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(EDOTDOT), "RFS specific error");  // leading acronym kept
}

}  // namespace
}  // namespace platform
