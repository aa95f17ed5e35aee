// DiskWriter::Flush throughput: the contiguous run written straight from the buffer's storage to
// a page-cache file in /tmp and fed to the XXH64 digest. "Whole" flushes the complete file at
// once; "Periodic" flushes after every 2 MiB of new chunks, as the transfer loop's ticker does.
// Filling the buffer and creating the file are not timed; the fsync of Finalize is not part of
// it either. XXH64 alone is measured for comparison.
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <xxhash.h>

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/types.h"
#include "receiver/buffer.h"
#include "receiver/writer.h"

namespace {

using protocol::MaxPayload;

std::string benchPath() { return "/tmp/writer_bench." + std::to_string(::getpid()) + ".bin"; }

void runFlush(benchmark::State& state, uint64_t chunksPerFlush) {
  const uint64_t fileSize = static_cast<uint64_t>(state.range(0)) << 20;
  const uint64_t chunks = (fileSize + MaxPayload - 1) / MaxPayload;
  const std::string path = benchPath();
  std::vector<uint8_t> payload(MaxPayload);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 131 + 7);

  for (auto _ : state) {
    state.PauseTiming();
    auto b = receiver::NewReceiveBuffer(fileSize, MaxPayload);
    auto w = b ? receiver::NewDiskWriter(**b, path, fileSize, MaxPayload)
               : platform::Result<std::unique_ptr<receiver::DiskWriter>>(platform::Fail(b.error()));
    if (!w) {
      state.SkipWithError(w.error().Message().c_str());
      break;
    }
    uint64_t next = 0;
    while (next < chunks) {
      const uint64_t stop = std::min(chunks, next + chunksPerFlush);
      for (; next < stop; ++next) {
        const uint64_t len = std::min<uint64_t>(MaxPayload, fileSize - next * MaxPayload);
        (void)(*b)->Insert(next, std::span<const uint8_t>(payload).first(len));
      }
      state.ResumeTiming();
      auto n = (*w)->Flush();
      state.PauseTiming();
      if (!n) {
        state.SkipWithError(n.error().Message().c_str());
        break;
      }
    }
    if ((*w)->BytesWritten() != fileSize) state.SkipWithError("short file");
    benchmark::DoNotOptimize((*w)->Finalize());
    (void)(*w)->Close();
    w->reset();
    b->reset();
    state.ResumeTiming();
  }
  ::unlink(path.c_str());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fileSize));
}

void BM_FlushWhole(benchmark::State& state) { runFlush(state, UINT64_MAX); }
void BM_FlushPeriodic(benchmark::State& state) { runFlush(state, (2u << 20) / MaxPayload); }

void BM_XXH64Only(benchmark::State& state) {
  std::vector<uint8_t> data(static_cast<size_t>(state.range(0)) << 20, 0x5A);
  for (auto _ : state) benchmark::DoNotOptimize(XXH64(data.data(), data.size(), 0));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

// Argument: file size in MiB.
BENCHMARK(BM_FlushWhole)->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FlushPeriodic)->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_XXH64Only)->Arg(64)->Unit(benchmark::kMillisecond);

}  // namespace
