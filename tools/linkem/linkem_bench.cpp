// Relay throughput on loopback with 1400-byte datagrams: a blaster thread sends through the relay
// to a sink thread, keeping at most a window of datagrams in flight so that no socket buffer
// overflows and the figure is what the relay can carry. BM_Direct is the same traffic without
// the relay: the machine's ceiling for this pattern.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <thread>
#include <vector>

#include "tools/linkem/linkem.h"

namespace {

constexpr size_t DatagramSize = 1400;
constexpr size_t BatchSize = 64;
constexpr uint64_t Window = 2048;
constexpr uint64_t PerIteration = 50'000;

// 127.0.0.1 at the given port.
platform::UDPAddr Loopback(uint16_t port) {
  return platform::ResolveUDPAddr("127.0.0.1:" + std::to_string(port)).value();
}

int BoundSocket(platform::UDPAddr* addr) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  const int buf = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof(buf));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof(buf));
  *addr = Loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr->storage), addr->len);
  addr->len = sizeof(addr->storage);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr->storage), &addr->len);
  return fd;
}

// Sends `count` datagrams to `to` and returns once the sink has counted `count` more.
void Run(int txFd, const platform::UDPAddr& to, std::atomic<uint64_t>& sinkCount, uint64_t count) {
  static std::array<uint8_t, DatagramSize> payload{};
  std::array<mmsghdr, BatchSize> msgs{};
  std::array<iovec, BatchSize> iov{};
  for (size_t i = 0; i < BatchSize; ++i) {
    iov[i] = iovec{payload.data(), payload.size()};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_name = const_cast<sockaddr_storage*>(&to.storage);
    msgs[i].msg_hdr.msg_namelen = to.len;
  }
  const uint64_t base = sinkCount.load();
  uint64_t sent = 0;
  while (sent < count) {
    const uint64_t inFlight = sent - (sinkCount.load(std::memory_order_relaxed) - base);
    if (inFlight + BatchSize > Window) {
      std::this_thread::yield();
      continue;
    }
    const unsigned n = static_cast<unsigned>(std::min<uint64_t>(BatchSize, count - sent));
    const int r = ::sendmmsg(txFd, msgs.data(), n, 0);
    if (r > 0) sent += static_cast<uint64_t>(r);
  }
  while (sinkCount.load() - base < count) std::this_thread::yield();
}

struct Sink {
  int fd;
  platform::UDPAddr addr;
  std::atomic<uint64_t> count{0};
  std::atomic<bool> stop{false};
  std::thread th;

  Sink() {
    fd = BoundSocket(&addr);
    th = std::thread([this] {
      std::vector<uint8_t> bufs(BatchSize * 2048);
      std::array<mmsghdr, BatchSize> msgs{};
      std::array<iovec, BatchSize> iov{};
      for (size_t i = 0; i < BatchSize; ++i) {
        iov[i] = iovec{bufs.data() + i * 2048, 2048};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      while (!stop.load(std::memory_order_relaxed)) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        const int n = ::recvmmsg(fd, msgs.data(), BatchSize, MSG_DONTWAIT, nullptr);
        if (n > 0) count.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
      }
    });
  }
  ~Sink() {
    stop = true;
    th.join();
    ::close(fd);
  }
};

void BM_Direct(benchmark::State& state) {
  Sink sink;
  platform::UDPAddr txAddr;
  const int tx = BoundSocket(&txAddr);
  for (auto _ : state) Run(tx, sink.addr, sink.count, PerIteration);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * PerIteration * DatagramSize));
  ::close(tx);
}
BENCHMARK(BM_Direct)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Relay(benchmark::State& state) {
  Sink sink;
  linkem::Config cfg;
  cfg.Listen = Loopback(0);
  cfg.Target = sink.addr;
  if (state.range(0) != 0) {
    // Impairments that keep every datagram, so the window still works: the cost of the
    // impaired path (random draws, hold-back list, byte flips).
    cfg.Forward.Reorder = 0.01;
    cfg.Forward.Corrupt = 0.01;
  }
  auto relay = std::move(*linkem::NewRelay(cfg));
  relay->Start();
  platform::UDPAddr txAddr;
  const int tx = BoundSocket(&txAddr);
  for (auto _ : state) Run(tx, relay->ListenAddr(), sink.count, PerIteration);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * PerIteration * DatagramSize));
  ::close(tx);
}
BENCHMARK(BM_Relay)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
