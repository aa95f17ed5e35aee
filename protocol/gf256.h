// Arithmetic in GF(2^8) (field polynomial 285, generator 2) and the small matrix routines the
// Reed–Solomon code is built from.
//
// The tables are constant-initialised, so they are complete before any code runs and need no
// lock; every routine here is pure and may be called from any thread. Two faults are fatal and
// end the process with their message: gfInv(0) ("gf256: inverse of zero") and inverting a
// singular matrix ("fec: singular matrix in matInvert"). No caller in this system reaches either:
// the code only inverts matrices made of distinct Vandermonde rows.
//
// Matrices are flat row-major byte arrays with their dimensions passed beside them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace protocol {

inline constexpr int64_t gfPoly = 285;
inline constexpr int64_t gfFieldSize = 256;

namespace gfdetail {

struct tables {
  std::array<uint8_t, 2 * gfFieldSize> exp{};
  std::array<uint8_t, gfFieldSize> log{};
};

constexpr tables makeTables() {
  tables t;
  int64_t x = 1;
  for (int64_t i = 0; i < 255; ++i) {
    t.exp[i] = static_cast<uint8_t>(x);
    t.exp[i + 255] = static_cast<uint8_t>(x);
    t.log[x] = static_cast<uint8_t>(i);
    x <<= 1;
    if (x >= 256) x ^= gfPoly;
  }
  return t;  // exp[510], exp[511] and log[0] stay 0; every operation tests for zero first
}

inline constexpr tables filled = makeTables();

[[noreturn]] void inverseOfZero();

}  // namespace gfdetail

// gfExp[i] = 2^i for i in 0..254, repeated at i + 255 so a sum of two logarithms needs no
// reduction; gfLog[2^i] = i.
inline constexpr const std::array<uint8_t, 2 * gfFieldSize>& gfExp = gfdetail::filled.exp;
inline constexpr const std::array<uint8_t, gfFieldSize>& gfLog = gfdetail::filled.log;

constexpr uint8_t gfAdd(uint8_t a, uint8_t b) { return a ^ b; }

constexpr uint8_t gfMul(uint8_t a, uint8_t b) {
  if (a == 0 || b == 0) return 0;
  return gfExp[gfLog[a] + gfLog[b]];
}

// The multiplicative inverse; a = 0 is a fatal fault.
inline uint8_t gfInv(uint8_t a) {
  if (a == 0) gfdetail::inverseOfZero();
  return gfExp[255 - gfLog[a]];
}

// a to the power n, for any n (negative powers are powers of the inverse); 0^0 = 1.
constexpr uint8_t gfPow(uint8_t a, int64_t n) {
  if (n == 0) return 1;
  if (a == 0) return 0;
  // Reducing n first keeps the product in range for every n; the result is the same.
  int64_t r = (gfLog[a] * (n % 255)) % 255;
  if (r < 0) r += 255;
  return gfExp[r];
}

// rows × cols matrix with entry (r, c) = r^c, r taken as a field element (rows ≤ 256).
std::vector<uint8_t> vandermonde(int64_t rows, int64_t cols);

// The r1 × c2 product of a (r1 × c1) and b (c1 × c2).
std::vector<uint8_t> matMul(std::span<const uint8_t> a, std::span<const uint8_t> b, int64_t r1,
                            int64_t c1, int64_t c2);

// The inverse of the size × size matrix m, by Gauss–Jordan elimination; a singular m is fatal.
std::vector<uint8_t> matInvert(std::span<const uint8_t> m, int64_t size);

// out[i] ^= gfMul(c, in[i]) for every i < out.size(); in must hold at least out.size() bytes.
// This is the inner loop of encoding and rebuilding; it uses the widest vector unit the CPU has.
void GFMulAdd(uint8_t c, std::span<const uint8_t> in, std::span<uint8_t> out);

// out[i] = the sum over j of gfMul(coeffs[j], ins[j][i]), for every i < out.size(): one output
// shard of encoding or rebuilding, as one pass in which each stretch of out stays in registers
// until all inputs are added (faster than a GFMulAdd per input, which reads and writes out once
// per input). coeffs and ins have the same length; each input holds at least out.size() bytes
// and none overlaps out. With no inputs out becomes zero.
void GFCombine(std::span<const uint8_t> coeffs, std::span<const std::span<const uint8_t>> ins,
               std::span<uint8_t> out);

// The implementations GFMulAdd and GFCombine choose between, exposed so tests can check each one
// the CPU can run against the table definition.
// GFNI: the affine-transform instruction on 64-byte vectors (a recent x86 CPU).
enum class GFKernel { Portable, SSSE3, AVX2, GFNI };
bool GFKernelSupported(GFKernel k);
void GFMulAddWith(GFKernel k, uint8_t c, std::span<const uint8_t> in, std::span<uint8_t> out);
void GFCombineWith(GFKernel k, std::span<const uint8_t> coeffs,
                   std::span<const std::span<const uint8_t>> ins, std::span<uint8_t> out);

}  // namespace protocol
