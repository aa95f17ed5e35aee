// How fast the sender pushes a file onto loopback when nothing holds it back: no rate cap, an
// initial rate far above what the machine can send, and a sink that drains the datagrams in
// batches, answers every few megabytes with a heartbeat of a receiver that keeps up (the sender
// sends no more than a few heartbeats' worth ahead), and answers the last chunk with
// TRANSFER_COMPLETE. Reports file bytes per second from the first SESSION_REQ to that
// TRANSFER_COMPLETE (hashing happens before and is not counted).
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include "platform/log.h"
#include "platform/udp.h"
#include "protocol/header.h"
#include "protocol/payload.h"
#include "sender/sender.h"

namespace {

using namespace std::chrono_literals;

constexpr size_t fileSize = 256u << 20;

const std::string& testFile() {
  static const std::string path = [] {
    std::string p = "/tmp/sender_bench." + std::to_string(::getpid());
    std::vector<char> block(1 << 20);
    uint32_t x = 1;
    for (auto& c : block) c = static_cast<char>((x = x * 1664525 + 1013904223) >> 24);
    std::ofstream f(p, std::ios::binary);
    for (size_t i = 0; i < fileSize / block.size(); ++i) f.write(block.data(), block.size());
    return p;
  }();
  return path;
}

void sendRaw(platform::UDPConn& c, const platform::UDPAddr& to, protocol::PacketType t,
             uint32_t session, std::vector<uint8_t> payload) {
  protocol::Packet p;
  p.Header.Type = t;
  p.Header.SessionID = session;
  p.Payload = std::move(payload);
  auto raw = protocol::MarshalPacket(p);
  (void)c.WriteTo(*raw, to);
}

// Receives the session: answers the SESSION_REQ, drains everything, and completes the session
// when the last chunk arrives (or when the stream stops, should the sink have dropped it).
void runSink(platform::UDPConn& c, std::atomic<uint64_t>& received) {
  std::vector<uint8_t> bufs(64 * 2048);
  std::array<platform::InDatagram, 64> in;
  for (size_t i = 0; i < in.size(); ++i) in[i].buf = {bufs.data() + i * 2048, 2048};
  platform::UDPAddr sender;
  uint32_t session = 0;
  bool done = false;
  uint64_t highest = 0;
  constexpr uint64_t heartbeatEvery = 2000;  // datagrams, about 2.8 MB
  uint64_t nextBeat = heartbeatEvery;
  while (!done) {
    (void)c.SetReadDeadline(session == 0 ? platform::NoDeadline
                                         : std::chrono::steady_clock::now() + 200ms);
    auto n = c.ReadBatch(in);
    if (!n) {
      if (session != 0) break;  // stream stopped: complete anyway
      continue;
    }
    for (size_t i = 0; i < *n; ++i) {
      auto h = protocol::UnmarshalHeader(in[i].buf);
      if (h.Type == protocol::PacketSessionReq && session == 0) {
        sender = in[i].from;
        session = h.SessionID;
        protocol::HeartbeatPayload hb;
        sendRaw(c, sender, protocol::PacketHeartbeat, session, protocol::MarshalHeartbeat(hb));
      } else if (h.Type == protocol::PacketData) {
        received.fetch_add(1, std::memory_order_relaxed);
        highest = std::max(highest, h.SequenceNum);
        if (h.Flags & protocol::FlagEndOfFile) done = true;
      } else if (h.Type == protocol::PacketParity) {
        received.fetch_add(1, std::memory_order_relaxed);
      }
    }
    if (session != 0 && received.load(std::memory_order_relaxed) >= nextBeat) {
      nextBeat += heartbeatEvery;
      protocol::HeartbeatPayload hb;
      hb.NetworkDeliveryRate = 4'000'000'000u;  // keeping up with anything
      hb.HighestContiguous = highest;
      sendRaw(c, sender, protocol::PacketHeartbeat, session, protocol::MarshalHeartbeat(hb));
    }
  }
  for (int i = 0; i < 3; ++i) {
    sendRaw(c, sender, protocol::PacketTransferComplete, session, {});
    (void)c.SetReadDeadline(std::chrono::steady_clock::now() + 20ms);
    while (c.ReadBatch(in)) {
    }
  }
}

void BM_SenderLoopback(benchmark::State& state) {
  platform::SetLogSink([](std::string_view) {});
  const std::string& path = testFile();
  double goodput = 0;
  uint64_t got = 0, sent = 0;
  for (auto _ : state) {
    auto sink = platform::UDPConn::Listen(*platform::ResolveUDPAddr("127.0.0.1:0"));
    (void)sink->SetReadBuffer(8 << 20);
    sender::Config cfg;
    cfg.To = sink->LocalAddr().String();
    cfg.File = path;
    cfg.Parity = state.range(0);
    cfg.InitialRate = 1e11;
    cfg.Quiet = true;
    auto s = sender::NewSender(cfg);
    std::atomic<uint64_t> received{0};
    std::thread t([&] { runSink(*sink, received); });
    auto r = (*s)->Run();
    t.join();
    if (!r) {
      state.SkipWithError(r.error().Message().c_str());
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(r->Elapsed).count());
    goodput = r->Goodput();
    got = received.load();
    sent = r->DataSent + r->ParitySent;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fileSize));
  state.counters["goodput_MBps"] = goodput / 1e6;
  state.counters["sink_share"] = sent ? static_cast<double>(got) / static_cast<double>(sent) : 0;
  platform::SetLogSink({});
}
BENCHMARK(BM_SenderLoopback)
    ->Arg(0)
    ->Arg(10)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::remove(testFile().c_str());
  return 0;
}
