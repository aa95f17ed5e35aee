/*
 * Pins the exact text of both formatters, including unit changes, decimals and when the ETA
 * appears.
 */
#include "sender/progress.h"

#include <gtest/gtest.h>

namespace sender {
namespace {

TEST(ProgressTest, FormatBytes) {
  const struct {
    double bytes;
    const char* text;
  } cases[] = {
      {0, "0 B"},          {999, "999 B"},         {1000, "1.00 kB"},
      {1400, "1.40 kB"},   {243.14e6, "243.1 MB"}, {1.073741824e9, "1.07 GB"},
      {2.5e12, "2.50 TB"}, {5e15, "5000.0 TB"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatBytes(c.bytes), c.text) << c.bytes;
}

TEST(ProgressTest, FormatProgress) {
  EXPECT_EQ(FormatProgress(0, 1'000'000'000, 0), "0.0% of 1.00 GB, 0 B/s");
  // 548 MB remain at 100 MB/s, which is 5.48 s and rounds up to 6.
  EXPECT_EQ(FormatProgress(452'000'000, 1'000'000'000, 100e6),
            "45.2% of 1.00 GB, 100.0 MB/s, ETA 6s");
  EXPECT_EQ(FormatProgress(0, 10'000'000'000, 100e6), "0.0% of 10.00 GB, 100.0 MB/s, ETA 1m40s");
  // With everything confirmed the ETA is dropped although the rate is above zero.
  EXPECT_EQ(FormatProgress(1'000, 1'000, 5e6), "100.0% of 1.00 kB, 5.00 MB/s");
}

}  // namespace
}  // namespace sender
