// The erasure code's costs on the transfer's shape: blocks of 100 chunks of 1376 bytes with 10
// parity shards. Rebuild figures count MB/s of rebuilt output; time per iteration is one block.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "platform/log.h"
#include "protocol/fec.h"
#include "protocol/gf256.h"
#include "protocol/types.h"
#include "receiver/fec_receiver.h"

namespace {

using Bytes = std::vector<uint8_t>;
// Shard lists in this code hold the data shards at indices 0 to k - 1 and the parity shards at k
// to k + m - 1, so index 104 is parity shard 4.
constexpr int k = 100;
constexpr int m = 10;
constexpr size_t shardLen = protocol::MaxPayload;

// One encoded block that the benchmarks read as input. The fixed seed gives the same bytes in
// every run, which keeps the figures comparable.
struct block {
  std::vector<Bytes> data;
  std::vector<Bytes> parity;

  block() {
    std::mt19937 rng(1);
    data.assign(k, Bytes(shardLen));
    for (auto& d : data)
      for (auto& b : d) b = rng();
    parity.assign(m, Bytes(shardLen));
    auto codec = protocol::NewRSEncoder(k, m);
    std::vector<std::span<const uint8_t>> in(data.begin(), data.end());
    // The spans point into the parity vectors, so Encode writes the shards in place; the vectors
    // must already have their full length here.
    std::vector<std::span<uint8_t>> out(parity.begin(), parity.end());
    (void)codec->Encode(in, out);
  }
};

// Built on the first call and shared from then on. Callers fetch it before their timing loop, so
// encoding the block is not part of their figures.
const block& testBlock() {
  static const block b;
  return b;
}

// Data shards lost (at most m): spread over the block, ascending.
std::vector<int> lostShards(int lost) {
  // For lost = 5 this gives 3, 12, 21, 30, 39, and for lost = 10 the last index is 84, still a
  // data shard. The ascending order matters: callers skip the losses with a single cursor that
  // only moves forward.
  std::vector<int> idx;
  for (int i = 0; i < lost; ++i) idx.push_back(3 + i * 9);
  return idx;
}

void BM_GFMulAdd(benchmark::State& state) {
  const auto kernel = static_cast<protocol::GFKernel>(state.range(0));
  if (!protocol::GFKernelSupported(kernel)) {
    state.SkipWithError("kernel not supported on this CPU");
    return;
  }
  Bytes in(shardLen, 0x5A), out(shardLen);
  uint8_t c = 2;
  for (auto _ : state) {
    protocol::GFMulAddWith(kernel, c, in, out);
    // The factor cycles through 2 to 255. It leaves out 0 and 1, for which the product is zero or
    // the input itself.
    c = c == 255 ? 2 : c + 1;
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * shardLen));
}
BENCHMARK(BM_GFMulAdd)
    ->Arg(int(protocol::GFKernel::Portable))
    ->Arg(int(protocol::GFKernel::SSSE3))
    ->Arg(int(protocol::GFKernel::AVX2))
    ->Arg(int(protocol::GFKernel::GFNI));

// As the decoder calls it: a codec per attempt, a list lending the shards, one Reconstruct.
void BM_Reconstruct(benchmark::State& state) {
  const block& b = testBlock();
  const std::vector<int> lost = lostShards(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto codec = protocol::NewRSEncoder(k, m);
    // The list is made anew for each iteration so that the lost entries start out empty again.
    // With 10 lost, 90 data and 10 parity shards remain, exactly the k needed.
    std::vector<protocol::Shard> shards(k + m);
    for (int i = 0; i < k; ++i) shards[i] = protocol::Shard::View(b.data[i]);
    for (int j = 0; j < m; ++j) shards[k + j] = protocol::Shard::View(b.parity[j]);
    for (int i : lost) shards[i] = protocol::Shard();
    if (!codec->Reconstruct(shards)) state.SkipWithError("reconstruct failed");
    benchmark::DoNotOptimize(shards.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * lost.size() * shardLen));
}
BENCHMARK(BM_Reconstruct)->Arg(1)->Arg(5)->Arg(10)->Unit(benchmark::kMicrosecond);

// One whole block through the decoder, as the transfer loop drives it: every DATA chunk but the
// lost ones, then PARITY packets until the rebuild, each followed by TryReconstruct.
void BM_DecoderBlock(benchmark::State& state) {
  const block& b = testBlock();
  const std::vector<int> lost = lostShards(static_cast<int>(state.range(0)));
  std::vector<Bytes> parityPayloads;
  for (int j = 0; j < m; ++j) {
    // The payload starts with four bytes carrying k and m, then takes the first shardLen - 4
    // parity bytes, so its total stays at shardLen. Both constants must fit in a byte, or this
    // initializer does not compile.
    Bytes p = {0, k, 0, m};
    p.insert(p.end(), b.parity[j].begin(), b.parity[j].begin() + (shardLen - 4));
    parityPayloads.push_back(std::move(p));
  }
  platform::SetLogSink([](std::string_view) {});  // one line per block; keep the terminal out
  auto dec = receiver::NewBlockDecoder(100, nullptr);
  // The decoder lives across iterations, so each one uses a new block number; a repeated number
  // would meet the state left by the earlier block.
  uint64_t g = 0;
  int64_t rebuilt = 0;
  for (auto _ : state) {
    size_t next = 0;
    for (int i = 0; i < k; ++i) {
      if (next < lost.size() && lost[next] == i) {
        ++next;
        continue;
      }
      // Block g owns the sequence numbers from g * 100 to g * 100 + 99: chunk 3 of block 2 is 203.
      // The factor matches the block size given to NewBlockDecoder.
      dec->RecordData(g, g * 100 + i, b.data[i]);
      benchmark::DoNotOptimize(dec->TryReconstruct(g));
    }
    // With 5 lost, 95 data shards are in, so the fifth parity packet is the first that can bring
    // the count to k. The first non-empty result ends the loop.
    for (int j = 0; j < m; ++j) {
      dec->RecordParity(g, j, parityPayloads[j]);
      const auto got = dec->TryReconstruct(g);
      rebuilt += static_cast<int64_t>(got.size());
      if (!got.empty()) break;
    }
    ++g;
  }
  // The sum must match exactly: a block left unrepaired would otherwise make the rate look better
  // than it is.
  if (rebuilt != static_cast<int64_t>(state.iterations() * lost.size())) {
    state.SkipWithError("decoder did not rebuild every block");
  }
  platform::SetLogSink({});
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * lost.size() * shardLen));
}
BENCHMARK(BM_DecoderBlock)->Arg(1)->Arg(5)->Unit(benchmark::kMicrosecond);

// What the cache saves: building the k = 100, m = 10 encode matrix from scratch.
void BM_EncodeMatrixBuild(benchmark::State& state) {
  for (auto _ : state) {
    // Multiplying the tall matrix by the inverse of its top k rows turns those rows into the
    // identity, so data shards pass through encoding unchanged and only the last m rows compute
    // parity.
    const Bytes vm = protocol::vandermonde(k + m, k);
    const Bytes top = protocol::matInvert(std::span<const uint8_t>(vm).first(k * k), k);
    benchmark::DoNotOptimize(protocol::matMul(vm, top, k + m, k, k));
  }
}
BENCHMARK(BM_EncodeMatrixBuild)->Unit(benchmark::kMicrosecond);

// The floor: the plain algorithm, rebuilding one block byte by byte through the tables after
// building the codec and inverting the k × k matrix of used rows, with scalar loops throughout.
void BM_ReconstructPlain(benchmark::State& state) {
  const block& b = testBlock();
  const std::vector<int> lost = lostShards(static_cast<int>(state.range(0)));
  // Gauss-Jordan elimination on the n × 2n matrix [a | I]: once the left half has become the
  // identity, the right half holds the inverse. The input must be invertible, since the pivot
  // search runs down the column until it meets a nonzero entry.
  auto invert = [](Bytes a, int n) {
    Bytes aug(n * 2 * n);
    for (int i = 0; i < n; ++i) {
      for (int c = 0; c < n; ++c) aug[i * 2 * n + c] = a[i * n + c];
      aug[i * 2 * n + n + i] = 1;
    }
    for (int col = 0; col < n; ++col) {
      int p = col;
      while (aug[p * 2 * n + col] == 0) ++p;
      for (int c = 0; c < 2 * n; ++c) std::swap(aug[p * 2 * n + c], aug[col * 2 * n + c]);
      // Taken before the scaling loop, which overwrites the pivot itself with 1.
      const uint8_t inv = protocol::gfInv(aug[col * 2 * n + col]);
      for (int c = 0; c < 2 * n; ++c)
        aug[col * 2 * n + c] = protocol::gfMul(aug[col * 2 * n + c], inv);
      for (int r = 0; r < n; ++r) {
        // Copied first because the loop below clears this entry when c reaches col. Subtraction in
        // this field is XOR, so adding f times the pivot row cancels it. The pivot row is skipped,
        // as it would cancel itself to zero.
        const uint8_t f = aug[r * 2 * n + col];
        if (r == col || f == 0) continue;
        for (int c = 0; c < 2 * n; ++c)
          aug[r * 2 * n + c] ^= protocol::gfMul(f, aug[col * 2 * n + c]);
      }
    }
    Bytes out(n * n);
    for (int i = 0; i < n; ++i)
      for (int c = 0; c < n; ++c) out[i * n + c] = aug[i * 2 * n + n + c];
    return out;
  };
  for (auto _ : state) {
    Bytes vm((k + m) * k);
    for (int r = 0; r < k + m; ++r)
      for (int c = 0; c < k; ++c) vm[r * k + c] = protocol::gfPow(r, c);
    const Bytes top = invert(Bytes(vm.begin(), vm.begin() + k * k), k);
    Bytes e((k + m) * k);
    for (int i = 0; i < k + m; ++i)
      for (int j = 0; j < k; ++j)
        for (int t = 0; t < k; ++t) e[i * k + j] ^= protocol::gfMul(vm[i * k + t], top[t * k + j]);
    // Picks the first k surviving shards. With only shard 3 lost, use is 0, 1, 2, 4 and so on up
    // to 100, so one parity shard stands in for the gap.
    std::vector<int> use;
    for (int i = 0, next = 0; i < k + m && static_cast<int>(use.size()) < k; ++i) {
      if (next < static_cast<int>(lost.size()) && lost[next] == i) {
        ++next;
        continue;
      }
      use.push_back(i);
    }
    Bytes sub(k * k);
    for (int i = 0; i < k; ++i)
      for (int c = 0; c < k; ++c) sub[i * k + c] = e[use[i] * k + c];
    // The rows in sub map the data shards to the used shards, so the inverse maps back: row d
    // holds the factors that combine the k used shards into data shard d.
    const Bytes dec = invert(sub, k);
    for (int d : lost) {
      Bytes out(shardLen);
      for (int j = 0; j < k; ++j) {
        const uint8_t coeff = dec[d * k + j];
        const Bytes& s = use[j] < k ? b.data[use[j]] : b.parity[use[j] - k];
        if (coeff == 0) continue;
        for (size_t x = 0; x < shardLen; ++x) out[x] ^= protocol::gfMul(coeff, s[x]);
      }
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * lost.size() * shardLen));
}
BENCHMARK(BM_ReconstructPlain)->Arg(1)->Arg(5)->Unit(benchmark::kMicrosecond);

// Codec, output buffers and span lists are set up once outside the loop, so only Encode is timed.
// The rate counts the data read, 100 × 1376 = 137600 bytes per iteration, not the parity written.
void BM_Encode(benchmark::State& state) {
  const block& b = testBlock();
  auto codec = protocol::NewRSEncoder(k, m);
  std::vector<Bytes> parity(m, Bytes(shardLen));
  std::vector<std::span<const uint8_t>> in(b.data.begin(), b.data.end());
  std::vector<std::span<uint8_t>> out(parity.begin(), parity.end());
  for (auto _ : state) {
    (void)codec->Encode(in, out);
    benchmark::DoNotOptimize(parity[0].data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * k * shardLen));
}
BENCHMARK(BM_Encode)->Unit(benchmark::kMicrosecond);

}  // namespace
