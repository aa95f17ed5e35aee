/*
 * Checks the option parser through its public calls, comparing target variables, leftover
 * arguments and the exact text of errors and usage. Most tests are tables whose rows run against a
 * freshly built parser, so a value set by one row cannot leak into the next. The shared Options
 * fixture holds the targets together with the parser bound to them. Expected errors are compared
 * with the parser's own Usage() output, whose wording separate tests pin down literally. The exit
 * statuses need a child process, since ParseOrExit() may end the one it runs in.
 */
#include "platform/flags.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace platform {
namespace {

using namespace std::chrono_literals;

// A parser with one option of each kind, as a tool of this project would define them.
struct Options {
  std::string listen;
  std::string out;
  // This and the following targets start with values that differ from the registered defaults, so
  // a registration that failed to write its default would show.
  bool quiet = true;
  bool v = true;
  int64_t n = -1;
  uint64_t rate = 1;
  double drop = -1;
  std::chrono::nanoseconds wait{-1};
  // The parser keeps pointers to the members above. Being declared last, it is built after them
  // and destroyed before them.
  FlagSet flags{"prog"};

  Options() {
    flags.String(&listen, "listen", ":9000", "UDP address to listen on (e.g., :9000)");
    flags.String(&out, "out", ".", "directory to write received files");
    flags.Bool(&quiet, "quiet", false, "no progress");
    flags.Bool(&v, "v", false, "verbose");
    flags.Int64(&n, "n", 0, "count");
    flags.Uint64(&rate, "rate", 0, "rate");
    flags.Float64(&drop, "drop", 0, "drop");
    flags.Duration(&wait, "wait", 5s, "wait");
  }
};

// No Parse() call is made here: the defaults have to be in place from registration alone.
TEST(FlagSetTest, RegistrationSetsDefaults) {
  Options o;
  EXPECT_EQ(o.listen, ":9000");
  EXPECT_EQ(o.out, ".");
  EXPECT_FALSE(o.quiet);
  EXPECT_FALSE(o.v);
  EXPECT_EQ(o.n, 0);
  EXPECT_EQ(o.rate, 0u);
  EXPECT_EQ(o.drop, 0.0);
  EXPECT_EQ(o.wait, 5s);
}

// The members after args repeat the registered defaults, so a row names only what its arguments
// change. Rows are positional, which is why one that expects quiet to be true must also spell out
// listen and out.
struct OkCase {
  std::vector<std::string> args;
  std::string listen = ":9000";
  std::string out = ".";
  bool quiet = false;
  // What Args() should hold afterwards, in the original order and including anything that looks
  // like an option.
  std::vector<std::string> rest = {};
};

TEST(FlagSetTest, AcceptedForms) {
  // Rows come in groups: one or two dashes with the value attached or separate, values that are
  // empty or contain '=', the spellings of a bool, and the ways parsing can stop. A first "--" is
  // consumed, so of two only the second remains, whereas a lone "-" stops parsing and is kept.
  const OkCase cases[] = {
      {{}},
      {{"-listen", ":7000"}, ":7000"},
      {{"-listen=:7000"}, ":7000"},
      {{"--listen", ":7000"}, ":7000"},
      {{"--listen=:7000"}, ":7000"},
      {{"-listen="}, ""},
      {{"-listen=a=b"}, "a=b"},
      {{"-listen", "-out"}, "-out"},            // a value may start with a dash
      {{"-listen", "a", "-listen", "b"}, "b"},  // the last one wins
      {{"-out", "d", "-listen", "[::1]:1"}, "[::1]:1", "d"},
      {{"-quiet"}, ":9000", ".", true},
      {{"--quiet"}, ":9000", ".", true},
      {{"-quiet=true"}, ":9000", ".", true},
      {{"-quiet", "-quiet=false"}, ":9000", ".", false},
      {{"-quiet=0"}, ":9000", ".", false},
      {{"-quiet=T"}, ":9000", ".", true},
      // A bool option takes no separate value: "false" is the first non-option.
      {{"-quiet", "false"}, ":9000", ".", true, {"false"}},
      {{"file", "-quiet"}, ":9000", ".", false, {"file", "-quiet"}},
      {{"-out", "d", "file", "-listen", "x"}, ":9000", "d", false, {"file", "-listen", "x"}},
      {{"-", "-quiet"}, ":9000", ".", false, {"-", "-quiet"}},
      {{"--", "-quiet"}, ":9000", ".", false, {"-quiet"}},
      {{"-quiet", "--"}, ":9000", ".", true, {}},
      {{"--", "--"}, ":9000", ".", false, {"--"}},
  };
  for (const auto& c : cases) {
    // Built anew for each row; otherwise a listen address set by one row would still be there in
    // the next.
    Options o;
    const auto r = o.flags.Parse(c.args);
    // Names the failing row, since the loop gives the same source line for each of them.
    const std::string ctx = ::testing::PrintToString(c.args);
    // Stops the test on an unexpected outcome, because the comparisons below mean little after a
    // failed parse; the message then includes the parser's own output.
    ASSERT_EQ(r.outcome, FlagSet::Outcome::Ok) << ctx << "\n" << r.output;
    EXPECT_EQ(r.output, "") << ctx;
    EXPECT_EQ(o.listen, c.listen) << ctx;
    EXPECT_EQ(o.out, c.out) << ctx;
    EXPECT_EQ(o.quiet, c.quiet) << ctx;
    EXPECT_EQ(o.flags.Args(), c.rest) << ctx;
  }
}

TEST(FlagSetTest, NumericValues) {
  // Defaults equal those registered in Options, wait at 5s included, so each row also proves that
  // the targets it does not mention stayed untouched.
  struct Case {
    std::vector<std::string> args;
    int64_t n = 0;
    uint64_t rate = 0;
    double drop = 0;
    std::chrono::nanoseconds wait = 5s;
  };
  // Integer rows follow the prefix rules: "017" is octal, 1 * 8 + 7 = 15, and "0x_1f" may carry an
  // underscore after its prefix. The limits of both integer types appear as the last values
  // accepted. The two microsecond rows use different code points that look alike, the micro sign
  // and the Greek letter mu. The longest duration is the largest int64_t count of nanoseconds.
  const Case cases[] = {
      {{"-n", "-5"}, -5},
      {{"-n=+7"}, 7},
      {{"-n=0x1F"}, 31},
      {{"-n=0o17"}, 15},
      {{"-n=017"}, 15},
      {{"-n=0b101"}, 5},
      {{"-n=1_000"}, 1000},
      {{"-n=0x_1f"}, 31},
      {{"-n=0"}, 0},
      {{"-n=9223372036854775807"}, std::numeric_limits<int64_t>::max()},
      {{"-n=-9223372036854775808"}, std::numeric_limits<int64_t>::min()},
      {{"-rate", "18446744073709551615"}, 0, std::numeric_limits<uint64_t>::max()},
      {{"-rate=0xff"}, 0, 255},
      {{"-drop", "0.25"}, 0, 0, 0.25},
      {{"-drop=1e-3"}, 0, 0, 1e-3},
      {{"-drop=-.5"}, 0, 0, -0.5},
      {{"-drop=5."}, 0, 0, 5.0},
      {{"-drop=0x1p-2"}, 0, 0, 0.25},
      {{"-drop=1e-400"}, 0, 0, 0.0},  // underflow reads as zero, as in Go
      {{"-drop=-Inf"}, 0, 0, -std::numeric_limits<double>::infinity()},
      {{"-wait", "1m30s"}, 0, 0, 0, 90s},
      {{"-wait=1.5s"}, 0, 0, 0, 1500ms},
      {{"-wait=500ms"}, 0, 0, 0, 500ms},
      {{"-wait=-1.5h"}, 0, 0, 0, -90min},
      {{"-wait=+2h45m"}, 0, 0, 0, 165min},
      {{"-wait=0"}, 0, 0, 0, 0s},
      {{"-wait=.5us"}, 0, 0, 0, 500ns},
      {{"-wait=1\u00b5s"}, 0, 0, 0, 1us},
      {{"-wait=1\u03bcs"}, 0, 0, 0, 1us},
      {{"-wait=1.0000000001s"}, 0, 0, 0, 1s},  // digits below a nanosecond are dropped
      {{"-wait=2562047h47m16.854775807s"},
       0,
       0,
       0,
       std::chrono::nanoseconds(std::numeric_limits<int64_t>::max())},
  };
  for (const auto& c : cases) {
    Options o;
    const auto r = o.flags.Parse(c.args);
    const std::string ctx = ::testing::PrintToString(c.args);
    ASSERT_EQ(r.outcome, FlagSet::Outcome::Ok) << ctx << "\n" << r.output;
    EXPECT_EQ(o.n, c.n) << ctx;
    EXPECT_EQ(o.rate, c.rate) << ctx;
    // Compared exactly, not within a tolerance: the text must round to the same double as the
    // literal in the row. A NaN row could not be added in this form, as NaN is not equal to
    // itself.
    EXPECT_EQ(o.drop, c.drop) << ctx;
    EXPECT_EQ(o.wait, c.wait) << ctx;
  }
}

// A size reads as a user writes a rate or a file size; in a decimal set, a leading zero is just a
// zero and no base prefix is taken. Anything else is refused with Go's error texts.
TEST(FlagSetTest, SizesAndDecimalIntegers) {
  struct Case {
    std::string arg;
    std::string error;  // empty: accepted
    uint64_t size = 0;
    // Checked in accepted rows only, as size is. The row for -u has no member of its own and is
    // handled in the loop.
    int64_t n = 0;
  };
  // Refused sizes show the limits of the syntax. "20000000T" is 2 * 10^19, above the 64-bit
  // maximum of about 1.8 * 10^19; "1.5" and "0.0001k" do not come to whole bytes; "10m" and "10MB"
  // end in no known suffix. The integer rows repeat forms that the default rules accept, such as
  // "0x1F", and expect them to be refused here.
  const Case cases[] = {
      {"-size=250000", "", 250000},
      {"-size=0400000", "", 400000},
      {"-size=10M", "", 10'000'000},
      {"-size=250k", "", 250'000},
      {"-size=250K", "", 250'000},
      {"-size=1.5G", "", 1'500'000'000},
      {"-size=2T", "", 2'000'000'000'000},
      {"-size=64Mi", "", 64 << 20},
      {"-size=1Ki", "", 1024},
      {"-size=0.5Ki", "", 512},
      {"-size=3Gi", "", uint64_t{3} << 30},
      {"-size=18446744073709551615", "", std::numeric_limits<uint64_t>::max()},
      {"-size=18446744073709551616", "value out of range"},
      {"-size=20000000T", "value out of range"},
      {"-size=1.5", "parse error"},
      {"-size=0.0001k", "parse error"},
      {"-size=1.k", "parse error"},
      {"-size=.5M", "parse error"},
      {"-size=M", "parse error"},
      {"-size=10m", "parse error"},
      {"-size=10MB", "parse error"},
      {"-size=-1", "parse error"},
      {"-size=0x10", "parse error"},
      {"-size=1_000", "parse error"},
      {"-n=010", "", 0, 10},
      {"-n=-010", "", 0, -10},
      {"-u=0400000", "", 0, 0},
      {"-n=0x1F", "parse error"},
      {"-n=0o17", "parse error"},
      {"-u=0b101", "parse error"},
      {"-n=1_000", "parse error"},
  };
  for (const auto& c : cases) {
    // The 7 is overwritten by registration, so a row that leaves an option out expects 0.
    uint64_t size = 7, u = 7;
    int64_t n = 7;
    FlagSet flags("prog");
    // Must be called before Parse(); its order relative to the registrations does not matter, as
    // the setting is read when a value is converted.
    flags.DecimalIntegers();
    flags.Size(&size, "size", 0, "a size");
    flags.Int64(&n, "n", 0, "count");
    flags.Uint64(&u, "u", 0, "count");
    const std::vector<std::string> args{c.arg};
    const auto r = flags.Parse(args);
    if (c.error.empty()) {
      ASSERT_EQ(r.outcome, FlagSet::Outcome::Ok) << c.arg << "\n" << r.output;
      EXPECT_EQ(size, c.size) << c.arg;
      EXPECT_EQ(n, c.n) << c.arg;
      if (c.arg.starts_with("-u=")) {
        // Tells the two readings apart: taken as octal, 0400000 would be 4 * 8^5 = 131072.
        EXPECT_EQ(u, 400000u) << c.arg;
      }
      continue;
    }
    ASSERT_EQ(r.outcome, FlagSet::Outcome::Error) << c.arg;
    const auto eq = c.arg.find('=');
    // Compares the first line only, leaving out the usage text after it. The part before '='
    // already carries its dash, so "-size" fits the message as it is.
    EXPECT_EQ(r.output.substr(0, r.output.find('\n')),
              fmt::format("invalid value \"{}\" for flag {}: {}", c.arg.substr(eq + 1),
                          c.arg.substr(0, eq), c.error))
        << c.arg;
  }
  // The usage names the kind.
  uint64_t rate = 0;
  FlagSet flags("prog");
  flags.Size(&rate, "rate", 0, "cap");
  EXPECT_NE(flags.Usage().find("  -rate size\n"), std::string::npos) << flags.Usage();
}

TEST(FlagSetTest, ErrorsGiveOneLineThenUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Messages show the name with a single dash and without its value, however it was typed:
  // "--nope=1" reports "-nope". "08" fails because the leading zero selects octal, and "-rate"
  // takes no sign, not even a plus. The control character must appear escaped in the quoted value.
  // "3000000h" exceeds the longest duration, yet the expected reason is a parse error.
  const Case cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-out", "d", "-x"}, "flag provided but not defined: -x"},
      {{"-listen"}, "flag needs an argument: -listen"},
      {{"-out", "d", "--listen"}, "flag needs an argument: -listen"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-quiet=maybe"}, "invalid boolean value \"maybe\" for -quiet: parse error"},
      {{"-quiet="}, "invalid boolean value \"\" for -quiet: parse error"},
      {{"-n", "abc"}, "invalid value \"abc\" for flag -n: parse error"},
      {{"-n", ""}, "invalid value \"\" for flag -n: parse error"},
      {{"-n", " 1"}, "invalid value \" 1\" for flag -n: parse error"},
      {{"-n", "08"}, "invalid value \"08\" for flag -n: parse error"},
      {{"-n", "0x"}, "invalid value \"0x\" for flag -n: parse error"},
      {{"-n", "1__0"}, "invalid value \"1__0\" for flag -n: parse error"},
      {{"-n", "_1"}, "invalid value \"_1\" for flag -n: parse error"},
      {{"-n", "1_"}, "invalid value \"1_\" for flag -n: parse error"},
      {{"-n", "\x01"}, "invalid value \"\\x01\" for flag -n: parse error"},
      {{"-n", "9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -n: value out of range"},
      {{"-n", "-9223372036854775809"},
       "invalid value \"-9223372036854775809\" for flag -n: value out of range"},
      {{"-rate", "-1"}, "invalid value \"-1\" for flag -rate: parse error"},
      {{"-rate", "+1"}, "invalid value \"+1\" for flag -rate: parse error"},
      {{"-rate", "18446744073709551616"},
       "invalid value \"18446744073709551616\" for flag -rate: value out of range"},
      {{"-drop", "abc"}, "invalid value \"abc\" for flag -drop: parse error"},
      {{"-drop", "0x1"}, "invalid value \"0x1\" for flag -drop: parse error"},
      {{"-drop", "1e"}, "invalid value \"1e\" for flag -drop: parse error"},
      {{"-drop", "."}, "invalid value \".\" for flag -drop: parse error"},
      {{"-drop", "nan(1)"}, "invalid value \"nan(1)\" for flag -drop: parse error"},
      {{"-drop", "1e400"}, "invalid value \"1e400\" for flag -drop: value out of range"},
      {{"-wait", "5"}, "invalid value \"5\" for flag -wait: parse error"},
      {{"-wait", "5x"}, "invalid value \"5x\" for flag -wait: parse error"},
      {{"-wait", ".s"}, "invalid value \".s\" for flag -wait: parse error"},
      {{"-wait", ""}, "invalid value \"\" for flag -wait: parse error"},
      {{"-wait", "-"}, "invalid value \"-\" for flag -wait: parse error"},
      {{"-wait", "1s2"}, "invalid value \"1s2\" for flag -wait: parse error"},
      {{"-wait", "3000000h"}, "invalid value \"3000000h\" for flag -wait: parse error"},
  };
  for (const auto& c : cases) {
    Options o;
    const auto r = o.flags.Parse(c.args);
    const std::string ctx = ::testing::PrintToString(c.args);
    // Does not stop at a wrong outcome, so one run reports the failures of the whole table.
    EXPECT_EQ(r.outcome, FlagSet::Outcome::Error) << ctx;
    // Usage() may be called after parsing, even where a row has already changed out, because it
    // prints the registered defaults.
    EXPECT_EQ(r.output, c.message + "\n" + o.flags.Usage()) << ctx;
  }
}

// The first -n succeeds and the second fails. The result must be 7: not the default, which would
// mean a rollback, and not 0 from a half-read value.
TEST(FlagSetTest, FailedValueLeavesTargetUnchanged) {
  Options o;
  ASSERT_EQ(o.flags.Parse(std::vector<std::string>{"-n", "7", "-n", "x"}).outcome,
            FlagSet::Outcome::Error);
  EXPECT_EQ(o.n, 7);
}

TEST(FlagSetTest, HelpRequests) {
  // "-help=1" still counts, since the value is cut off before the name is tested. In the last row
  // the unknown "-nope" goes unreported because parsing ends at "-h".
  const std::vector<std::string> cases[] = {
      {"-h"}, {"-help"}, {"--help"}, {"--h"}, {"-help=1"}, {"-out", "d", "-h", "-nope"},
  };
  for (const auto& args : cases) {
    Options o;
    const auto r = o.flags.Parse(args);
    EXPECT_EQ(r.outcome, FlagSet::Outcome::Help) << ::testing::PrintToString(args);
    EXPECT_EQ(r.output, o.flags.Usage());
  }
}

// Defining one spelling takes over that spelling alone: "-h" now sets the bool and parses
// normally, while the undefined "-help" still asks for the usage.
TEST(FlagSetTest, HelpDefinedAsOptionIsAnOrdinaryOption) {
  bool h = false;
  FlagSet flags("prog");
  flags.Bool(&h, "h", false, "hosts");
  EXPECT_EQ(flags.Parse(std::vector<std::string>{"-h"}).outcome, FlagSet::Outcome::Ok);
  EXPECT_TRUE(h);
  EXPECT_EQ(flags.Parse(std::vector<std::string>{"-help"}).outcome, FlagSet::Outcome::Help);
}

TEST(FlagSetTest, ReceiverUsageText) {
  std::string listen, out;
  FlagSet flags("receiver");
  flags.String(&listen, "listen", ":9000", "UDP address to listen on (e.g., :9000)");
  flags.String(&out, "out", ".", "directory to write received files");
  // Written out in full rather than built from parts, so a change in spacing, tabs or quoting
  // fails the test.
  EXPECT_EQ(flags.Usage(),
            "Usage of receiver:\n"
            "  -listen string\n"
            "    \tUDP address to listen on (e.g., :9000) (default \":9000\")\n"
            "  -out string\n"
            "    \tdirectory to write received files (default \".\")\n");
}

TEST(FlagSetTest, UsageOfEveryKind) {
  std::string name, to;
  // These can stay uninitialised because registration writes each default before anything reads
  // them.
  bool quiet, v;
  int64_t n;
  uint64_t rate;
  double drop;
  std::chrono::nanoseconds wait;
  FlagSet flags("./bin/sender");
  // Registered out of order: the usage sorts by name.
  flags.Duration(&wait, "wait", 90s, "how long\nat most");
  // A one-letter bool is the case where the help follows a tab on the same line; its default is
  // shown because true is not the zero value.
  flags.Bool(&v, "v", true, "verbose");
  flags.Bool(&quiet, "quiet", false, "no progress");
  // The word in back quotes must replace "uint" in the heading and appear without quotes in the
  // help.
  flags.Uint64(&rate, "rate", 1000000, "cap in `BPS` (0: adaptive)");
  flags.Int64(&n, "n", 0, "count");
  // An empty string is the zero value, so no default may be listed.
  flags.String(&name, "name", "", "announced name");
  // Quotes and a tab inside the default check that it is escaped when printed.
  flags.String(&to, "to", "a \"b\"\t", "receiver");
  flags.Float64(&drop, "drop", 0.5, "drop probability");
  EXPECT_EQ(flags.Usage(),
            "Usage of ./bin/sender:\n"
            "  -drop float\n"
            "    \tdrop probability (default 0.5)\n"
            "  -n int\n"
            "    \tcount\n"
            "  -name string\n"
            "    \tannounced name\n"
            "  -quiet\n"
            "    \tno progress\n"
            "  -rate BPS\n"
            "    \tcap in BPS (0: adaptive) (default 1000000)\n"
            "  -to string\n"
            "    \treceiver (default \"a \\\"b\\\"\\t\")\n"
            "  -v\tverbose (default true)\n"
            "  -wait duration\n"
            "    \thow long\n"
            "    \tat most (default 1m30s)\n");
}

TEST(FlagSetTest, UsageDefaultForms) {
  struct Case {
    double drop;
    std::string shown;  // empty: no default shown
  };
  // Rows sit on both sides of the switch to exponent form: 100000 has exponent 5 and is printed
  // plainly, 1e6 has 6 and is not; 0.0001 has -4 and is plain, 1e-5 is not. Zero shows no default
  // at all.
  const Case cases[] = {
      {0, ""},
      {0.1, " (default 0.1)"},
      {100000, " (default 100000)"},
      {1e6, " (default 1e+06)"},
      {1234567, " (default 1.234567e+06)"},
      {0.0001, " (default 0.0001)"},
      {1e-5, " (default 1e-05)"},
      {-2.5, " (default -2.5)"},
      {1e21, " (default 1e+21)"},
  };
  for (const auto& c : cases) {
    double d;
    FlagSet flags("p");
    flags.Float64(&d, "d", c.drop, "x");
    EXPECT_EQ(flags.Usage(), "Usage of p:\n  -d float\n    \tx" + c.shown + "\n") << c.drop;
  }
  int64_t n;
  std::chrono::nanoseconds w;
  // An empty program name shortens the heading to "Usage:". A zero duration is hidden like a zero
  // number, which needs its printed form to be exactly "0s".
  FlagSet flags("");
  flags.Int64(&n, "n", -3, "x");
  flags.Duration(&w, "w", 0s, "y");
  EXPECT_EQ(flags.Usage(), "Usage:\n  -n int\n    \tx (default -3)\n  -w duration\n    \ty\n");
}

TEST(FlagSetDeathTest, ParseOrExitStatuses) {
  // Mimics what main receives. The strings are taken by value because argv needs pointers to
  // writable text, and they live until the call returns.
  const auto run = [](std::vector<std::string> args) {
    Options o;
    std::vector<char*> argv;
    std::string prog = "prog";
    // The program name takes index 0, which ParseOrExit() skips; without it the first real
    // argument would be lost.
    argv.push_back(prog.data());
    for (auto& a : args) argv.push_back(a.data());
    o.flags.ParseOrExit(static_cast<int>(argv.size()), argv.data());
  };
  // EXPECT_EXIT runs the statement in a child process and matches the pattern against its standard
  // error. "-drop" comes first because the usage is sorted.
  EXPECT_EXIT(run({"-h"}), ::testing::ExitedWithCode(0), "^Usage of prog:\n  -drop float\n");
  EXPECT_EXIT(run({"-x"}), ::testing::ExitedWithCode(2),
              "^flag provided but not defined: -x\nUsage of prog:\n");
  // Status 7 is one that ParseOrExit() does not use, so seeing it proves that the call returned.
  // The pattern "^$" requires that nothing was written to standard error.
  EXPECT_EXIT(
      {
        run({"-listen", ":1", "file"});
        std::exit(7);  // returned normally
      },
      ::testing::ExitedWithCode(7), "^$");
}

}  // namespace
}  // namespace platform
