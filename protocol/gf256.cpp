/*
 * Adds GF(2^8) multiples of byte buffers into other buffers, and builds matrix products and
 * inverses on that step. Two tables computed at compile time from gfMul feed the multiply kernels:
 * nibble products for the portable, SSSE3 and AVX2 ones, bit matrices for GFNI. GFMulAdd and
 * GFCombine use a kernel chosen by CPU checks on the first call and kept from then on. The
 * variants ending in With take the kernel from the caller, who must first get true from
 * GFKernelSupported. matMul and matInvert reach the kernels through GFMulAdd, one matrix row at a
 * time.
 */
#include "protocol/gf256.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/log.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// Code that names x86 intrinsics sits behind this macro; on other processors only the portable
// kernel is compiled and kernelFor falls through to its default case.
#define GF_X86 1
#endif

namespace protocol {

namespace gfdetail {

// Defined here rather than inline, so that gf256.h needs only the declaration and not the logging
// header.
void inverseOfZero() { platform::FatalLine("gf256: inverse of zero"); }

}  // namespace gfdetail

namespace {

[[noreturn]] void singularMatrix() { platform::FatalLine("fec: singular matrix in matInvert"); }

// For every coefficient c: the products c·x for x = 0..15 (low nibble) and c·(x << 4) (high
// nibble). Multiplication by c is linear over GF(2), so c·b = lo[b & 15] ^ hi[b >> 4]; this split
// is what lets a byte shuffle instruction multiply 16 or 32 bytes at once.
struct nibbleTables {
  // Entries 0 to 15 of a row are the low-nibble products and 16 to 31 the high-nibble ones, so a
  // row loads directly as two 16-byte shuffle tables.
  std::array<std::array<uint8_t, 32>, 256> t{};
};

constexpr nibbleTables makeNibbleTables() {
  nibbleTables n;
  for (int c = 0; c < 256; ++c) {
    for (int x = 0; x < 16; ++x) {
      n.t[c][x] = gfMul(static_cast<uint8_t>(c), static_cast<uint8_t>(x));
      // For c = 2 and x = 8 this stores 2·128 = 29 at t[2][24].
      n.t[c][16 + x] = gfMul(static_cast<uint8_t>(c), static_cast<uint8_t>(x << 4));
    }
  }
  return n;
}

constexpr nibbleTables nibbles = makeNibbleTables();

// For every coefficient c: multiplication by c as an 8 × 8 matrix over GF(2), laid out for the
// affine-transform instruction, which takes the row of result bit i from byte 7 − i and sets
// that bit to the parity of the row ANDed with the input byte. Row i has bit b set when bit i of
// c·2^b is set.
struct affineMatrices {
  // One 64-bit word per coefficient; coefficient 1 gets the identity matrix and coefficient 0 the
  // zero matrix.
  std::array<uint64_t, 256> m{};
};

constexpr affineMatrices makeAffineMatrices() {
  affineMatrices a;
  for (int c = 0; c < 256; ++c) {
    uint64_t m = 0;
    for (int i = 0; i < 8; ++i) {
      uint64_t row = 0;
      for (int b = 0; b < 8; ++b) {
        // For c = 2 and b = 7 the product is 29, binary 00011101, so bit 7 is set in rows 0, 2, 3
        // and 4.
        if ((gfMul(static_cast<uint8_t>(c), static_cast<uint8_t>(1 << b)) >> i) & 1) {
          row |= uint64_t{1} << b;
        }
      }
      m |= row << (8 * (7 - i));
    }
    a.m[c] = m;
  }
  return a;
}

constexpr affineMatrices affine = makeAffineMatrices();

// Addition in the field is XOR, so this is the multiply-add for a coefficient of 1.
void xorPortable(const uint8_t* in, uint8_t* out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] ^= in[i];
}

void mulAddPortable(uint8_t c, const uint8_t* in, uint8_t* out, size_t n) {
  const uint8_t* t = nibbles.t[c].data();
  // With c = 2 and an input byte of 0x83, the lookups give t[3] = 6 and t[24] = 29, and 6 ^ 29 =
  // 27 is the product.
  for (size_t i = 0; i < n; ++i) out[i] ^= t[in[i] & 15] ^ t[16 + (in[i] >> 4)];
}

#ifdef GF_X86

// The target attribute enables these instructions for this function alone, so the rest of the
// program can be built for a plainer CPU. It must be reached only after the CPU check.
__attribute__((target("ssse3"))) void mulAddSSSE3(uint8_t c, const uint8_t* in, uint8_t* out,
                                                  size_t n) {
  const uint8_t* t = nibbles.t[c].data();
  const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t));
  const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + 16));
  const __m128i mask = _mm_set1_epi8(0x0f);
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    // There is no per-byte shift, so the 64-bit shift drags bits of the neighbouring byte into
    // each high nibble and the mask removes them. Masking also keeps every index below 16; the
    // shuffle would yield zero for an index with its top bit set.
    const __m128i p =
        _mm_xor_si128(_mm_shuffle_epi8(lo, _mm_and_si128(x, mask)),
                      _mm_shuffle_epi8(hi, _mm_and_si128(_mm_srli_epi64(x, 4), mask)));
    __m128i* o = reinterpret_cast<__m128i*>(out + i);
    _mm_storeu_si128(o, _mm_xor_si128(_mm_loadu_si128(o), p));
  }
  // At most 15 bytes remain; a buffer shorter than 16 bytes is handled entirely here.
  mulAddPortable(c, in + i, out + i, n - i);
}

// The 256-bit shuffle looks up within each 128-bit half separately, so lo and hi must carry the
// same 16-byte table in both halves. The broadcasts in mulAddAVX2 arrange that.
__attribute__((target("avx2"))) inline __m256i productAVX2(__m256i lo, __m256i hi, __m256i mask,
                                                           __m256i x) {
  return _mm256_xor_si256(_mm256_shuffle_epi8(lo, _mm256_and_si256(x, mask)),
                          _mm256_shuffle_epi8(hi, _mm256_and_si256(_mm256_srli_epi64(x, 4), mask)));
}

__attribute__((target("avx2"))) void mulAddAVX2(uint8_t c, const uint8_t* in, uint8_t* out,
                                                size_t n) {
  const uint8_t* t = nibbles.t[c].data();
  const __m256i lo =
      _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t)));
  const __m256i hi =
      _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t + 16)));
  const __m256i mask = _mm256_set1_epi8(0x0f);
  size_t i = 0;
  // Two vectors per round, then single vectors, then bytes: n = 100 is done as 64 + 32 + 4.
  for (; i + 64 <= n; i += 64) {
    const __m256i x0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    const __m256i x1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i + 32));
    __m256i* o0 = reinterpret_cast<__m256i*>(out + i);
    __m256i* o1 = reinterpret_cast<__m256i*>(out + i + 32);
    _mm256_storeu_si256(o0,
                        _mm256_xor_si256(_mm256_loadu_si256(o0), productAVX2(lo, hi, mask, x0)));
    _mm256_storeu_si256(o1,
                        _mm256_xor_si256(_mm256_loadu_si256(o1), productAVX2(lo, hi, mask, x1)));
  }
  for (; i + 32 <= n; i += 32) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    __m256i* o = reinterpret_cast<__m256i*>(out + i);
    _mm256_storeu_si256(o, _mm256_xor_si256(_mm256_loadu_si256(o), productAVX2(lo, hi, mask, x)));
  }
  mulAddPortable(c, in + i, out + i, n - i);
}

// One instruction multiplies 64 bytes; the tail goes through a byte mask rather than a slower
// kernel.
__attribute__((target("avx512f,avx512bw,gfni"))) void mulAddGFNI(uint8_t c, const uint8_t* in,
                                                                 uint8_t* out, size_t n) {
  // The instruction applies each 64-bit lane's matrix to the eight bytes of the same lane, so the
  // matrix is repeated in all eight lanes.
  const __m512i m = _mm512_set1_epi64(static_cast<long long>(affine.m[c]));
  size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    const __m512i x = _mm512_loadu_si512(in + i);
    const __m512i o = _mm512_loadu_si512(out + i);
    // The last argument is a constant XORed into each result byte; it must be 0 for this to be a
    // plain multiplication.
    _mm512_storeu_si512(out + i, _mm512_xor_si512(o, _mm512_gf2p8affine_epi64_epi8(x, m, 0)));
  }
  if (i < n) {
    // Three bytes left give k = 7, which selects bytes 0 to 2. The masked loads and store do not
    // access unselected bytes, so nothing past the end of either buffer is touched.
    const __mmask64 k = (uint64_t{1} << (n - i)) - 1;  // n - i < 64
    const __m512i x = _mm512_maskz_loadu_epi8(k, in + i);
    const __m512i o = _mm512_maskz_loadu_epi8(k, out + i);
    _mm512_mask_storeu_epi8(out + i, k,
                            _mm512_xor_si512(o, _mm512_gf2p8affine_epi64_epi8(x, m, 0)));
  }
}

// Four 64-byte stretches of out at a time stay in registers while every input is added to them,
// so each input byte is read once and out written once; the multiplier's matrix is broadcast
// once per input and stretch group.
__attribute__((target("avx512f,avx512bw,gfni"))) void combineGFNI(
    const uint8_t* coeffs, const std::span<const uint8_t>* ins, size_t count, uint8_t* out,
    size_t n) {
  size_t i = 0;
  for (; i + 256 <= n; i += 256) {
    // The sums start from zero rather than from out, so old contents are replaced and a count of 0
    // writes zeros.
    __m512i a0 = _mm512_setzero_si512();
    __m512i a1 = _mm512_setzero_si512();
    __m512i a2 = _mm512_setzero_si512();
    __m512i a3 = _mm512_setzero_si512();
    for (size_t j = 0; j < count; ++j) {
      // Coefficients 0 and 1 need no special case, as their matrices already give zero and the
      // input itself.
      const __m512i m = _mm512_set1_epi64(static_cast<long long>(affine.m[coeffs[j]]));
      const uint8_t* in = ins[j].data() + i;
      a0 = _mm512_xor_si512(a0, _mm512_gf2p8affine_epi64_epi8(_mm512_loadu_si512(in), m, 0));
      a1 = _mm512_xor_si512(a1, _mm512_gf2p8affine_epi64_epi8(_mm512_loadu_si512(in + 64), m, 0));
      a2 = _mm512_xor_si512(a2, _mm512_gf2p8affine_epi64_epi8(_mm512_loadu_si512(in + 128), m, 0));
      a3 = _mm512_xor_si512(a3, _mm512_gf2p8affine_epi64_epi8(_mm512_loadu_si512(in + 192), m, 0));
    }
    _mm512_storeu_si512(out + i, a0);
    _mm512_storeu_si512(out + i + 64, a1);
    _mm512_storeu_si512(out + i + 128, a2);
    _mm512_storeu_si512(out + i + 192, a3);
  }
  // For n = 300 the loop above covers 256 bytes and one round here covers the other 44. Stepping i
  // past n then ends the loop, and n - i is only computed while i < n, so it cannot wrap.
  for (; i < n; i += 64) {
    // The last stretch may be short: a byte mask keeps the loads and the store within n.
    const __mmask64 k = n - i >= 64 ? ~__mmask64{0} : (uint64_t{1} << (n - i)) - 1;
    __m512i a = _mm512_setzero_si512();
    for (size_t j = 0; j < count; ++j) {
      const __m512i m = _mm512_set1_epi64(static_cast<long long>(affine.m[coeffs[j]]));
      a = _mm512_xor_si512(
          a, _mm512_gf2p8affine_epi64_epi8(_mm512_maskz_loadu_epi8(k, ins[j].data() + i), m, 0));
    }
    _mm512_mask_storeu_epi8(out + i, k, a);
  }
}

__attribute__((target("avx2"))) void xorAVX2(const uint8_t* in, uint8_t* out, size_t n) {
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    __m256i* o = reinterpret_cast<__m256i*>(out + i);
    _mm256_storeu_si256(o, _mm256_xor_si256(_mm256_loadu_si256(o), x));
  }
  xorPortable(in + i, out + i, n - i);
}

#endif  // GF_X86

using mulAddFn = void (*)(uint8_t, const uint8_t*, uint8_t*, size_t);
using xorFn = void (*)(const uint8_t*, uint8_t*, size_t);
// Null where the kernel has no one-pass form: then out is cleared and each input added in turn.
using combineFn = void (*)(const uint8_t*, const std::span<const uint8_t>*, size_t, uint8_t*,
                           size_t);

// The functions used together for one CPU level. mulAdd is called through mulAddWith, which takes
// coefficients 0 and 1 out first.
struct kernel {
  mulAddFn mulAdd;
  xorFn xorInto;
  combineFn combine;
};

// Makes no CPU check itself: running a returned kernel on a CPU without its instructions faults.
kernel kernelFor(GFKernel k) {
  switch (k) {
#ifdef GF_X86
    case GFKernel::GFNI:
      return {mulAddGFNI, xorAVX2, combineGFNI};
    case GFKernel::AVX2:
      return {mulAddAVX2, xorAVX2, nullptr};
    case GFKernel::SSSE3:
      return {mulAddSSSE3, xorPortable, nullptr};
#endif
    default:
      return {mulAddPortable, xorPortable, nullptr};
  }
}

const kernel& bestKernel() {
  // A function-local static is initialised once even when threads race to the first call.
  static const kernel best = [] {
    // Widest first, because the first supported kernel wins.
    for (GFKernel k : {GFKernel::GFNI, GFKernel::AVX2, GFKernel::SSSE3}) {
      if (GFKernelSupported(k)) return kernelFor(k);
    }
    return kernelFor(GFKernel::Portable);
  }();
  return best;
}

// The length comes from out, so extra bytes in the input are ignored. A zero coefficient adds
// nothing and leaves out as it was.
void mulAddWith(const kernel& k, uint8_t c, std::span<const uint8_t> in, std::span<uint8_t> out) {
  if (c == 0) return;
  if (c == 1) {
    k.xorInto(in.data(), out.data(), out.size());
  } else {
    k.mulAdd(c, in.data(), out.data(), out.size());
  }
}

void combineWith(const kernel& k, std::span<const uint8_t> coeffs,
                 std::span<const std::span<const uint8_t>> ins, std::span<uint8_t> out) {
  // If the two lengths differ, the surplus coefficients or inputs are ignored.
  const size_t count = std::min(coeffs.size(), ins.size());
  if (k.combine != nullptr) {
    k.combine(coeffs.data(), ins.data(), count, out.data(), out.size());
    return;
  }
  // mulAddWith accumulates, so out has to be cleared before the first input is added.
  std::fill(out.begin(), out.end(), 0);
  for (size_t j = 0; j < count; ++j) mulAddWith(k, coeffs[j], ins[j], out);
}

}  // namespace

bool GFKernelSupported(GFKernel k) {
  switch (k) {
    case GFKernel::Portable:
      return true;
#ifdef GF_X86
    case GFKernel::SSSE3:
      return __builtin_cpu_supports("ssse3");
    case GFKernel::AVX2:
      return __builtin_cpu_supports("avx2");
    case GFKernel::GFNI:
      // AVX2 is required as well because the GFNI kernel uses xorAVX2 for coefficient 1.
      return __builtin_cpu_supports("gfni") && __builtin_cpu_supports("avx512bw") &&
             __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx2");
#endif
    default:
      return false;
  }
}

void GFMulAddWith(GFKernel k, uint8_t c, std::span<const uint8_t> in, std::span<uint8_t> out) {
  mulAddWith(kernelFor(k), c, in, out);
}

void GFMulAdd(uint8_t c, std::span<const uint8_t> in, std::span<uint8_t> out) {
  mulAddWith(bestKernel(), c, in, out);
}

void GFCombineWith(GFKernel k, std::span<const uint8_t> coeffs,
                   std::span<const std::span<const uint8_t>> ins, std::span<uint8_t> out) {
  combineWith(kernelFor(k), coeffs, ins, out);
}

void GFCombine(std::span<const uint8_t> coeffs, std::span<const std::span<const uint8_t>> ins,
               std::span<uint8_t> out) {
  combineWith(bestKernel(), coeffs, ins, out);
}

std::vector<uint8_t> vandermonde(int64_t rows, int64_t cols) {
  std::vector<uint8_t> v(static_cast<size_t>(rows * cols));
  for (int64_t r = 0; r < rows; ++r) {
    // Row 0 is 1, 0, 0, … because gfPow(0, 0) is 1. The cast keeps the low eight bits of r, so a
    // row 256 would repeat row 0.
    for (int64_t c = 0; c < cols; ++c) v[r * cols + c] = gfPow(static_cast<uint8_t>(r), c);
  }
  return v;
}

std::vector<uint8_t> matMul(std::span<const uint8_t> a, std::span<const uint8_t> b, int64_t r1,
                            int64_t c1, int64_t c2) {
  std::vector<uint8_t> out(static_cast<size_t>(r1 * c2));
  std::span<uint8_t> o(out);
  for (int64_t i = 0; i < r1; ++i) {
    for (int64_t t = 0; t < c1; ++t) {
      // Adds a[i][t] times the whole row t of b to output row i, instead of forming each entry as
      // a dot product, so the kernel works on runs of c2 bytes. It relies on the vector starting
      // out as zeros.
      GFMulAdd(a[i * c1 + t], b.subspan(t * c2, c2), o.subspan(i * c2, c2));
    }
  }
  return out;
}

// Places the identity to the right of a copy of m and applies row operations across both halves
// until the left half is the identity; the right half is then the inverse.
std::vector<uint8_t> matInvert(std::span<const uint8_t> m, int64_t size) {
  const int64_t w = 2 * size;
  std::vector<uint8_t> aug(static_cast<size_t>(size * w));
  std::span<uint8_t> a(aug);
  auto row = [&](int64_t r) { return a.subspan(r * w, w); };
  for (int64_t i = 0; i < size; ++i) {
    std::memcpy(&aug[i * w], &m[i * size], static_cast<size_t>(size));
    aug[i * w + size + i] = 1;
  }
  for (int64_t col = 0; col < size; ++col) {
    // The search starts at the diagonal because the rows above already hold the pivots of earlier
    // columns.
    int64_t pivotRow = col;
    while (pivotRow < size && aug[pivotRow * w + col] == 0) ++pivotRow;
    if (pivotRow == size) singularMatrix();
    if (pivotRow != col)
      std::swap_ranges(row(pivotRow).begin(), row(pivotRow).end(), row(col).begin());
    const uint8_t pivotVal = aug[col * w + col];
    // Scales the row so that its pivot becomes 1: a pivot of 2 has inverse 142, and 2·142 = 1.
    if (pivotVal != 1) {
      const uint8_t inv = gfInv(pivotVal);
      for (uint8_t& x : row(col)) x = gfMul(x, inv);
    }
    // Clears the column above and below the pivot, so no back substitution is needed. With the
    // pivot at 1, adding factor times the pivot row gives factor ^ factor = 0. The pivot row is
    // skipped, since it would be altered by adding a multiple of itself.
    for (int64_t r = 0; r < size; ++r) {
      if (r == col) continue;
      const uint8_t factor = aug[r * w + col];
      if (factor != 0) GFMulAdd(factor, row(col), row(r));
    }
  }
  std::vector<uint8_t> inv(static_cast<size_t>(size * size));
  for (int64_t i = 0; i < size; ++i) {
    std::memcpy(&inv[i * size], &aug[i * w + size], static_cast<size_t>(size));
  }
  return inv;
}

}  // namespace protocol
