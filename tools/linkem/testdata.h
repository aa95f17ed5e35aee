// The datagrams the linkem tests send through an impairment, and the check of what corruption
// did to them; shared by the pipeline's tests and the relay's.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

#include "tools/linkem/impairment.h"

namespace linkem::testdata {

// A datagram that carries its number in its first 4 bytes, then a recognisable pattern.
inline std::vector<uint8_t> Numbered(uint32_t seq, size_t len) {
  std::vector<uint8_t> d(len);
  for (size_t i = 0; i < len; ++i) d[i] = static_cast<uint8_t>(i * 7 + 3);
  std::memcpy(d.data(), &seq, sizeof(seq));
  return d;
}

inline uint32_t NumberOf(const std::vector<uint8_t>& d) {
  uint32_t seq = 0;
  std::memcpy(&seq, d.data(), sizeof(seq));
  return seq;
}

// Every datagram in `got` (each made by Numbered with `len` bytes) has exactly one byte changed,
// never in the header, and the changed byte is not always the same one.
inline void ExpectOneByteDamagedAfterHeader(const std::vector<std::vector<uint8_t>>& got,
                                            size_t len) {
  std::set<size_t> positions;
  for (const auto& d : got) {
    const auto want = Numbered(NumberOf(d), len);
    ASSERT_EQ(d.size(), want.size());
    size_t diffs = 0;
    for (size_t i = 0; i < d.size(); ++i) {
      if (d[i] != want[i]) {
        ++diffs;
        EXPECT_GE(i, CorruptOffset) << "header byte changed";
        positions.insert(i);
      }
    }
    EXPECT_EQ(diffs, 1u);
  }
  EXPECT_GT(positions.size(), 20u) << "the damaged byte should move around";
}

}  // namespace linkem::testdata
