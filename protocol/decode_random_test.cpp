// Randomized decoding of malformed datagrams: the same properties the fuzz harness checks (a
// violation aborts the test program), run on every test run with a fixed seed so a failure
// reproduces.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "fuzz/decode_checks.h"

namespace protocol {
namespace {

TEST(DecodeRandomTest, RandomDatagramsKeepDecoderProperties) {
  std::mt19937_64 rng(20261216);
  size_t decoded = 0;
  for (int iter = 0; iter < 200'000; ++iter) {
    std::vector<uint8_t> raw(rng() % 1500);
    for (auto& b : raw) b = static_cast<uint8_t>(rng());
    if (raw.size() >= 24 && iter % 2 == 0) {
      // A plausible length field, so that the payload paths are reached and not only the bounds
      // test; some still point a little past the end.
      const uint16_t len = static_cast<uint16_t>(rng() % (raw.size() - 24 + 3));
      raw[21] = static_cast<uint8_t>(len >> 8);
      raw[22] = static_cast<uint8_t>(len);
    }
    fuzzchecks::CheckPacketDecode(raw);
    fuzzchecks::CheckSessionReqDecode(raw);
    decoded += UnmarshalPacketView(raw).has_value();
  }
  // Both outcomes must have been exercised for the run to mean anything.
  EXPECT_GT(decoded, 10'000u);
  EXPECT_LT(decoded, 200'000u);
}

}  // namespace
}  // namespace protocol
