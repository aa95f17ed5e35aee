// ReceiveBuffer::Insert throughput for full 1376-byte chunks into a fresh buffer, in order and in
// a shuffled order. Each iteration fills a new buffer, so the first-touch cost of the lazily
// committed storage is part of the figure, as it is in a real session. Rates are per CPU second
// of the inserting thread (page-fault work included), so load from other processes on a shared
// machine does not distort them; compare the Time column for wall-clock cost.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

#include "protocol/types.h"
#include "receiver/buffer.h"

namespace {

using protocol::MaxPayload;

void runInserts(benchmark::State& state, bool shuffled) {
  const uint64_t fileSize = static_cast<uint64_t>(state.range(0)) << 20;
  const uint64_t chunks = (fileSize + MaxPayload - 1) / MaxPayload;
  std::vector<uint64_t> order(chunks);
  std::iota(order.begin(), order.end(), 0);
  if (shuffled) std::shuffle(order.begin(), order.end(), std::mt19937_64(1));
  std::vector<uint8_t> payload(MaxPayload, 0xA5);

  for (auto _ : state) {
    state.PauseTiming();
    auto b = receiver::NewReceiveBuffer(chunks * MaxPayload, MaxPayload);
    if (!b) {
      state.SkipWithError(b.error().Message().c_str());
      return;
    }
    state.ResumeTiming();
    for (uint64_t seq : order) {
      auto r = (*b)->Insert(seq, payload);
      benchmark::DoNotOptimize(r);
    }
    state.PauseTiming();
    if (!(*b)->IsComplete()) state.SkipWithError("buffer not complete");
    b->reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chunks * MaxPayload));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * chunks));
}

void BM_InsertInOrder(benchmark::State& state) { runInserts(state, false); }
void BM_InsertShuffled(benchmark::State& state) { runInserts(state, true); }

// Argument: file size in MiB.
BENCHMARK(BM_InsertInOrder)->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InsertShuffled)->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond);

}  // namespace
