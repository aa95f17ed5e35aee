// Relay throughput on loopback with 1400-byte datagrams: a blaster thread sends through the relay
// to a sink thread, keeping at most a window of datagrams in flight so that no socket buffer
// overflows and the figure is what the relay can carry. BM_Direct is the same traffic without
// the relay: the machine's ceiling for this pattern.
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "tools/linkem/linkem.h"

namespace {

constexpr size_t datagramSize = 1400;
constexpr size_t batchSize = 64;
constexpr uint64_t window = 2048;
constexpr uint64_t perIteration = 50'000;

// 127.0.0.1 at the given port.
platform::UDPAddr loopback(uint16_t port) {
  return platform::ResolveUDPAddr("127.0.0.1:" + std::to_string(port)).value();
}

platform::UDPConn boundSocket() {
  auto conn = platform::UDPConn::Listen(loopback(0)).value();
  (void)conn.SetReadBuffer(4 << 20);
  (void)conn.SetWriteBuffer(4 << 20);
  return conn;
}

// Sends `count` datagrams to `to` and returns once the sink has counted `count` more.
void run(platform::UDPConn& tx, const platform::UDPAddr& to, std::atomic<uint64_t>& sinkCount,
         uint64_t count) {
  static std::array<uint8_t, datagramSize> payload{};
  std::array<platform::OutDatagram, batchSize> msgs{};
  for (auto& m : msgs) m = platform::OutDatagram{payload, &to};
  const uint64_t base = sinkCount.load();
  uint64_t sent = 0;
  while (sent < count) {
    const uint64_t inFlight = sent - (sinkCount.load(std::memory_order_relaxed) - base);
    if (inFlight + batchSize > window) {
      std::this_thread::yield();
      continue;
    }
    const size_t n = std::min<uint64_t>(batchSize, count - sent);
    if (auto r = tx.WriteBatch(std::span(msgs.data(), n))) sent += *r;
  }
  while (sinkCount.load() - base < count) std::this_thread::yield();
}

struct Sink {
  platform::UDPConn conn = boundSocket();
  platform::UDPAddr addr = conn.LocalAddr();
  std::atomic<uint64_t> count{0};
  std::atomic<bool> stop{false};
  std::thread th;

  Sink() {
    th = std::thread([this] {
      std::vector<uint8_t> bufs(batchSize * 2048);
      std::array<platform::InDatagram, batchSize> msgs{};
      for (size_t i = 0; i < batchSize; ++i) msgs[i].buf = {bufs.data() + i * 2048, 2048};
      while (!stop.load(std::memory_order_relaxed)) {
        (void)conn.SetReadDeadline(std::chrono::steady_clock::now() +
                                   std::chrono::milliseconds(20));
        if (auto n = conn.ReadBatch(msgs)) count.fetch_add(*n, std::memory_order_relaxed);
      }
    });
  }
  ~Sink() {
    stop = true;
    th.join();
  }
};

void BM_Direct(benchmark::State& state) {
  Sink sink;
  auto tx = boundSocket();
  for (auto _ : state) run(tx, sink.addr, sink.count, perIteration);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * perIteration * datagramSize));
}
BENCHMARK(BM_Direct)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Relay(benchmark::State& state) {
  Sink sink;
  linkem::Config cfg;
  cfg.Listen = loopback(0);
  cfg.Target = sink.addr;
  if (state.range(0) != 0) {
    // Impairments that keep every datagram, so the window still works: the cost of the
    // impaired path (random draws, hold-back list, byte flips).
    cfg.Forward.Reorder = 0.01;
    cfg.Forward.Corrupt = 0.01;
  }
  auto relay = std::move(*linkem::NewRelay(cfg));
  relay->Start();
  auto tx = boundSocket();
  for (auto _ : state) run(tx, relay->ListenAddr(), sink.count, perIteration);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * perIteration * datagramSize));
}
BENCHMARK(BM_Relay)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
