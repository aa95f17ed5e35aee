/*
 * Checks the field tables, the arithmetic, the matrix routines and the vector kernels against
 * slower byte-by-byte calculations. slowMul does not use the tables and confirms gfMul for every
 * pair of bytes; the matrix and kernel tests then take gfMul as their reference, so a failure in
 * the field tests should be looked at first. Kernels the CPU cannot run are skipped, so what is
 * covered depends on the machine. The random data comes from fixed seeds and repeats on each run.
 */
#include "protocol/gf256.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <set>
#include <vector>

namespace protocol {
namespace {

// Multiplication from first principles: carry-less product reduced modulo the field polynomial.
uint8_t slowMul(uint8_t a, uint8_t b) {
  unsigned p = 0;
  unsigned x = a;
  // Each round handles one bit of b, with x holding a times the matching power of two.
  for (unsigned y = b; y != 0; y >>= 1) {
    if (y & 1) p ^= x;
    x <<= 1;
    // Reducing after each doubling keeps x below 256. For 2·128, x doubles from 2 to 256 in seven
    // steps and becomes 256 ^ 285 = 29, which the top bit of b then adds to p.
    if (x & 0x100) x ^= 285;
  }
  return static_cast<uint8_t>(p);
}

TEST(GF256Tables, SpotValuesAndLayout) {
  // 2^8 is 256, which reduces to 256 ^ 285 = 29.
  EXPECT_EQ(gfExp[8], 29);
  EXPECT_EQ(gfExp[254], 142);
  EXPECT_EQ(gfExp[255], 1);
  EXPECT_EQ(gfLog[2], 1);
  EXPECT_EQ(gfLog[3], 25);
  EXPECT_EQ(gfLog[1], 0);
  // Two logarithms sum to at most 254 + 254 = 508, so gfMul does not reach these last two entries.
  EXPECT_EQ(gfExp[510], 0);
  EXPECT_EQ(gfExp[511], 0);
  EXPECT_EQ(gfLog[0], 0);
  std::set<int> seen;
  for (int i = 0; i < 255; ++i) {
    EXPECT_EQ(gfExp[i + 255], gfExp[i]) << i;
    EXPECT_EQ(gfLog[gfExp[i]], i) << i;
    seen.insert(gfExp[i]);
  }
  // 255 distinct values without zero mean that the powers of 2 run through every nonzero element.
  EXPECT_EQ(seen.size(), 255u);
  EXPECT_EQ(seen.count(0), 0u);
}

TEST(GF256Ops, WorkedValues) {
  struct {
    const char* what;
    int got, want;
  } cases[] = {
      {"gfMul(2,128)", gfMul(2, 128), 29}, {"gfMul(3,7)", gfMul(3, 7), 9},
      {"gfMul(0,77)", gfMul(0, 77), 0},    {"gfMul(77,0)", gfMul(77, 0), 0},
      {"gfInv(1)", gfInv(1), 1},           {"gfInv(2)", gfInv(2), 142},
      {"gfInv(3)", gfInv(3), 244},         {"gfPow(0,0)", gfPow(0, 0), 1},
      {"gfPow(0,5)", gfPow(0, 5), 0},      {"gfPow(2,8)", gfPow(2, 8), 29},
      {"gfPow(3,255)", gfPow(3, 255), 1},  {"gfAdd(0x5A,0xFF)", gfAdd(0x5A, 0xFF), 0xA5},
      {"gfPow(2,-1)", gfPow(2, -1), 142},  {"gfPow(7,0)", gfPow(7, 0), 1},
  };
  // The text is printed on failure, since the loop gives every case the same source line.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(GF256Ops, MulAndInvMatchTheFieldDefinition) {
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      ASSERT_EQ(gfMul(a, b), slowMul(a, b)) << a << "*" << b;
    }
    // Zero is left out because gfInv(0) ends the process.
    if (a != 0) {
      ASSERT_EQ(gfMul(a, gfInv(a)), 1) << a;
    }
  }
}

TEST(GF256Ops, PowIsRepeatedMultiplicationForAnyExponent) {
  for (int a = 0; a < 256; ++a) {
    uint8_t p = 1;
    // Running to 600 passes 255 and 510, so the reduction of the exponent is crossed twice.
    for (int64_t n = 1; n <= 600; ++n) {
      p = gfMul(p, a);
      ASSERT_EQ(gfPow(a, n), p) << a << "^" << n;
    }
    // Zero has no inverse: gfPow(0, -7) is 0, and the product would be 0 rather than 1.
    if (a != 0) {
      EXPECT_EQ(gfMul(gfPow(a, -7), gfPow(a, 7)), 1) << a;
    }
  }
  // Exponents far beyond 255 reduce like small ones instead of overflowing.
  constexpr int64_t big = std::numeric_limits<int64_t>::max();
  // gfLog[3] is 25, so multiplying it by this exponent before reducing would overflow.
  EXPECT_EQ(gfPow(3, big), gfPow(3, big % 255));
  // The remainder takes the sign of the dividend in C++, so reducing -big gives the same as
  // negating the reduced big.
  EXPECT_EQ(gfPow(3, -big), gfPow(3, -(big % 255)));
}

TEST(GF256Matrix, VandermondeRows) {
  const std::vector<uint8_t> v = vandermonde(4, 3);
  // The last row ends in 5 because 3·3 = 3 ^ 6 = 5 in this field.
  const std::vector<uint8_t> want = {1, 0, 0,  //
                                     1, 1, 1,  //
                                     1, 2, 4,  //
                                     1, 3, 5};
  EXPECT_EQ(v, want);
}

// Row-by-row definitions of the product and of Gauss–Jordan elimination, byte by byte.
std::vector<uint8_t> refMatMul(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int r1,
                               int c1, int c2) {
  // Uses gfMul for single bytes and not GFMulAdd, so a kernel error shows up as a difference from
  // matMul.
  std::vector<uint8_t> out(r1 * c2);
  for (int i = 0; i < r1; ++i)
    for (int j = 0; j < c2; ++j)
      for (int t = 0; t < c1; ++t) out[i * c2 + j] ^= gfMul(a[i * c1 + t], b[t * c2 + j]);
  return out;
}

std::vector<uint8_t> identity(int n) {
  std::vector<uint8_t> id(n * n);
  for (int i = 0; i < n; ++i) id[i * n + i] = 1;
  return id;
}

TEST(GF256Matrix, MulMatchesDefinition) {
  std::mt19937 rng(7);
  // The third number is the length of each GFMulAdd call; 33 and 70 go just past the 32- and
  // 64-byte strides and leave a tail.
  for (auto [r1, c1, c2] : {std::tuple{1, 1, 1}, {3, 5, 2}, {7, 40, 33}, {12, 3, 70}}) {
    std::vector<uint8_t> a(r1 * c1), b(c1 * c2);
    for (auto& x : a) x = rng();
    for (auto& x : b) x = rng();
    EXPECT_EQ(matMul(a, b, r1, c1, c2), refMatMul(a, b, r1, c1, c2))
        << r1 << "x" << c1 << "x" << c2;
  }
}

TEST(GF256Matrix, InvertGivesTheTwoSidedInverse) {
  // Square blocks of distinct Vandermonde rows, as the code inverts; the permutation case needs
  // row swaps because its diagonal starts at zero.
  std::vector<std::pair<std::vector<uint8_t>, int>> cases = {
      {{0, 1, 1, 0}, 2},
      {{0, 0, 1, 0, 1, 0, 1, 0, 0}, 3},
      {{7}, 1},
  };
  for (int n : {2, 5, 40, 100}) {
    const std::vector<uint8_t> vm = vandermonde(n + 3, n);
    // Skips the first three rows and keeps rows 3 to n + 2. For n = 100 the last is row 102, well
    // within the 256 distinct field elements.
    cases.push_back({std::vector<uint8_t>(vm.begin() + 3 * n, vm.end()), n});
  }
  for (const auto& [m, n] : cases) {
    const std::vector<uint8_t> inv = matInvert(m, n);
    EXPECT_EQ(refMatMul(m, inv, n, n, n), identity(n)) << "size " << n;
    EXPECT_EQ(refMatMul(inv, m, n, n, n), identity(n)) << "size " << n;
  }
  EXPECT_EQ(matInvert(std::vector<uint8_t>{7}, 1), std::vector<uint8_t>{gfInv(7)});
}

TEST(GF256FatalDeathTest, InverseOfZero) {
  volatile uint8_t zero = 0;
  // The exit is checked in a child process, so the fatal call does not end the test run.
  EXPECT_EXIT(gfInv(zero), testing::ExitedWithCode(1), "gf256: inverse of zero");
}

TEST(GF256FatalDeathTest, SingularMatrix) {
  // The second column is empty below the first pivot: no pivot can be found for it.
  const std::vector<uint8_t> m = {1, 2, 3, 6};
  EXPECT_EXIT(matInvert(m, 2), testing::ExitedWithCode(1), "fec: singular matrix in matInvert");
}

TEST(GF256MulAdd, EveryKernelMatchesTheTables) {
  std::mt19937 rng(42);
  std::vector<uint8_t> in(300), base(300);
  for (auto& x : in) x = rng();
  for (auto& x : base) x = rng();
  // Counts the kernels that ran, so the test cannot pass by skipping all of them.
  int tested = 0;
  for (GFKernel k : {GFKernel::Portable, GFKernel::SSSE3, GFKernel::AVX2, GFKernel::GFNI}) {
    if (!GFKernelSupported(k)) continue;
    ++tested;
    for (int c = 0; c < 256; ++c) {
      // Lengths around the 16/32/64-byte strides, at odd offsets so no access is aligned.
      for (size_t len : {0, 1, 15, 16, 17, 31, 33, 63, 64, 65, 97, 200, 299}) {
        // Alternates the output offset between 0 and 1, while the input below starts at 1; 299 is
        // therefore the longest length that fits in 300 bytes.
        const size_t off = (c + len) % 2;
        std::vector<uint8_t> out(base.begin(), base.begin() + off + len);
        GFMulAddWith(k, c, std::span(in).subspan(1), std::span(out).subspan(off));
        for (size_t i = 0; i < out.size(); ++i) {
          // The byte before the offset must keep its old value; the ones after it must hold the
          // old value plus the product.
          const uint8_t want = i < off ? base[i] : base[i] ^ gfMul(c, in[1 + i - off]);
          ASSERT_EQ(out[i], want) << "kernel " << int(k) << " c=" << c << " len=" << len
                                  << " i=" << i;
        }
      }
    }
  }
  EXPECT_GE(tested, 1);
  // The dispatched kernel agrees as well.
  std::vector<uint8_t> out(base);
  // A coefficient other than 0 and 1 reaches the multiply kernel rather than the shortcuts.
  GFMulAdd(0x8E, in, out);
  for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], base[i] ^ gfMul(0x8E, in[i]));
}

TEST(GF256Combine, EveryKernelMatchesTheTables) {
  // Each output byte is the sum of its inputs' products; the output's old contents do not count,
  // and nothing beyond its end is touched.
  std::mt19937 rng(7);
  constexpr size_t maxLen = 1400;
  // One byte more than the longest length, because odd-numbered inputs start at offset 1.
  std::vector<std::vector<uint8_t>> store(101, std::vector<uint8_t>(maxLen + 1));
  for (auto& v : store) {
    for (auto& x : v) x = rng();
  }
  int tested = 0;
  for (GFKernel k : {GFKernel::Portable, GFKernel::SSSE3, GFKernel::AVX2, GFKernel::GFNI}) {
    if (!GFKernelSupported(k)) continue;
    ++tested;
    // Counts from none to a whole block; lengths around the 64- and 256-byte strides and a chunk.
    for (size_t count : {0, 1, 2, 5, 101}) {
      // 1376 is 5·256 + 64 + 32, so it runs the wide loop, one full 64-byte stretch and a masked
      // one.
      for (size_t len : {0, 1, 63, 64, 65, 255, 256, 257, 320, 1376, 1400}) {
        std::vector<uint8_t> coeffs(count);
        for (size_t j = 0; j < count; ++j) coeffs[j] = j < 2 ? j : rng();  // 0 and 1 included
        std::vector<std::span<const uint8_t>> ins;
        for (size_t j = 0; j < count; ++j) ins.emplace_back(store[j].data() + (j % 2), len);
        // The fill value shows up a kernel that adds to old contents, and leaves one guard byte
        // before the output and seven after it.
        std::vector<uint8_t> out(len + 8, 0xA5);
        GFCombineWith(k, coeffs, ins, std::span(out).subspan(1, len));
        for (size_t i = 0; i < len; ++i) {
          uint8_t want = 0;
          for (size_t j = 0; j < count; ++j) want ^= gfMul(coeffs[j], ins[j][i]);
          ASSERT_EQ(out[1 + i], want)
              << "kernel " << int(k) << " count=" << count << " len=" << len << " i=" << i;
        }
        EXPECT_EQ(out[0], 0xA5) << "kernel " << int(k) << " wrote before the output";
        for (size_t i = 1 + len; i < out.size(); ++i) {
          ASSERT_EQ(out[i], 0xA5) << "kernel " << int(k) << " wrote past the output, len=" << len;
        }
      }
    }
  }
  EXPECT_GE(tested, 1);
}

}  // namespace
}  // namespace protocol
