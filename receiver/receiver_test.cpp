// The session driver against a hand-driven peer on 127.0.0.1: every exchange of a session, from
// admission to teardown, with the bytes on the wire, the log lines, the result and the file.
#include "receiver/receiver.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <random>
#include <regex>
#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's runtime has it; this compiler ships no header that declares it.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "platform/log.h"
#include "protocol/fec.h"
#include "protocol/header.h"
#include "protocol/payload.h"
#include "testsupport/tempdir.h"
#include "testsupport/udppeer.h"

namespace receiver {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using protocol::MaxPayload;

constexpr uint32_t sid = 0x5EED0001;

std::vector<uint8_t> randomBytes(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

uint64_t chunkCount(size_t size) { return (size + MaxPayload - 1) / MaxPayload; }

// A test peer that speaks the sender's side by hand.
class Peer {
 public:
  explicit Peer(const platform::UDPAddr& to) : to_(to) {}

  void Send(protocol::PacketType type, uint32_t sessionID, uint64_t seq, uint64_t block,
            std::vector<uint8_t> payload) {
    protocol::Packet p{
        .Header = {.Type = type, .SessionID = sessionID, .SequenceNum = seq, .BlockGroup = block},
        .Payload = std::move(payload)};
    // PARITY with a full shard is longer than MarshalPacket allows: frame it by hand.
    std::vector<uint8_t> raw(24 + p.Payload.size());
    p.Header.PayloadLen = static_cast<uint16_t>(p.Payload.size());
    auto h = p.Header;
    if (p.Payload.size() > static_cast<size_t>(MaxPayload)) h.PayloadLen = 0;
    ASSERT_TRUE(protocol::MarshalHeader(raw, h).has_value());
    raw[21] = static_cast<uint8_t>(p.Payload.size() >> 8);
    raw[22] = static_cast<uint8_t>(p.Payload.size());
    std::copy(p.Payload.begin(), p.Payload.end(), raw.begin() + 24);
    udp_.SendTo(raw, to_);
  }
  void SendRaw(std::span<const uint8_t> raw) { udp_.SendTo(raw, to_); }

  // The name goes out zero-terminated, so that an empty name still makes a 21-byte payload.
  void SendReq(uint64_t size, uint64_t checksum, std::string name, uint32_t sessionID = sid) {
    auto payload = protocol::MarshalSessionReq(
        {.FileSize = size, .Checksum = checksum, .InitialRate = 0, .FileName = std::move(name)});
    payload.push_back(0);
    Send(protocol::PacketSessionReq, sessionID, 0, 0, std::move(payload));
  }
  void SendChunk(const std::vector<uint8_t>& file, uint64_t seq, uint32_t sessionID = sid) {
    const size_t off = seq * MaxPayload;
    const size_t len = std::min<size_t>(MaxPayload, file.size() - off);
    Send(protocol::PacketData, sessionID, seq, seq / 100,
         std::vector<uint8_t>(file.begin() + off, file.begin() + off + len));
  }
  // Parity shards [0, m) of block g, full 1376-byte shards after the prefix.
  void SendParity(const std::vector<uint8_t>& file, uint64_t g, int m) {
    const uint64_t first = g * 100;
    const uint64_t k = std::min<uint64_t>(100, chunkCount(file.size()) - first);
    std::vector<std::vector<uint8_t>> data(k, std::vector<uint8_t>(MaxPayload, 0));
    for (uint64_t i = 0; i < k; ++i) {
      const size_t off = (first + i) * MaxPayload;
      const size_t len = std::min<size_t>(MaxPayload, file.size() - off);
      std::copy_n(file.begin() + off, len, data[i].begin());
    }
    std::vector<std::vector<uint8_t>> parity(m, std::vector<uint8_t>(MaxPayload));
    std::vector<std::span<const uint8_t>> in(data.begin(), data.end());
    std::vector<std::span<uint8_t>> out(parity.begin(), parity.end());
    auto codec = protocol::NewRSEncoder(static_cast<int64_t>(k), m);
    ASSERT_TRUE(codec.has_value());
    ASSERT_TRUE(codec->Encode(in, out).has_value());
    for (int j = 0; j < m; ++j) {
      std::vector<uint8_t> payload(4);
      protocol::PutParityPrefix(payload, {static_cast<uint16_t>(k), static_cast<uint16_t>(m)});
      payload.insert(payload.end(), parity[j].begin(), parity[j].end());
      Send(protocol::PacketParity, sid, static_cast<uint64_t>(j), g, std::move(payload));
    }
  }

  // The next packet from the receiver, skipping heartbeats unless asked for them.
  std::optional<protocol::Packet> Next(std::chrono::milliseconds wait, bool heartbeats = false) {
    const auto deadline = Clock::now() + wait;
    for (;;) {
      auto raw = udp_.Recv(deadline - Clock::now());
      if (!raw) return std::nullopt;
      auto p = protocol::UnmarshalPacket(*raw);
      if (!p) continue;
      if (p->Header.Type == protocol::PacketHeartbeat && !heartbeats) continue;
      lastRawSize = raw->size();
      return *p;
    }
  }
  // The first heartbeat that satisfies pred, within wait.
  std::optional<protocol::HeartbeatPayload> HeartbeatWhere(
      std::function<bool(const protocol::HeartbeatPayload&)> pred, std::chrono::milliseconds wait) {
    const auto deadline = Clock::now() + wait;
    while (Clock::now() < deadline) {
      auto p = Next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()),
                    true);
      if (!p || p->Header.Type != protocol::PacketHeartbeat) continue;
      auto hb = protocol::UnmarshalHeartbeat(p->Payload);
      if (hb && pred(*hb)) return *hb;
    }
    return std::nullopt;
  }

  platform::UDPConn& Conn() { return udp_.Conn(); }
  size_t lastRawSize = 0;

 private:
  platform::UDPAddr to_;
  testsupport::UDPPeer udp_;
};

class ReceiverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp.emplace("receiver_test");
    dir = tmp->Path();
    platform::SetLogPrefix(platform::LogPrefix::TimeOfDay);
    platform::SetLogSink([this](std::string_view line) {
      std::lock_guard lock(logMu);
      // "hh:mm:ss.uuuuuu " then the message and a newline.
      logs.emplace_back(line.substr(16, line.size() - 17));
    });
    cfg = DefaultConfig();
    cfg.ListenAddr = "127.0.0.1:0";
    cfg.OutputDir = dir;
    cfg.Session.LingerDuration = 0ms;
  }
  void TearDown() override {
    if (result.valid() && result.wait_for(0s) != std::future_status::ready) {
      // A failed test may leave Run waiting for a sender, which an invalid request ends, or in a
      // session, which the interrupt ends.
      Peer(rcv->LocalAddr()).SendReq(0, 0, "x");
      interrupt->Raise(SIGTERM);
      result.wait_for(30s);
    }
    platform::SetLogSink({});
  }

  void Start() {
    auto r = New(cfg);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    rcv = std::move(*r);
    if (ops) rcv->SetWriterOps(*ops);
    if (manualTime) rcv->SetClock(manual);
    interrupt = std::make_unique<platform::Interrupt>();
    rcv->SetInterrupt(interrupt.get());
    peer.emplace(rcv->LocalAddr());
    result = std::async(std::launch::async, [this] { return rcv->Run(); });
  }
  platform::Result<void> Finish(std::chrono::seconds wait = 20s) {
    if (result.wait_for(wait) != std::future_status::ready) {
      ADD_FAILURE() << "Run did not return within " << wait.count() << " s";
      return platform::Fail(platform::NewError("hung"));
    }
    return result.get();
  }
  // Answers TRANSFER_COMPLETE with ACK_CLOSE and returns Run's result.
  platform::Result<void> AckAndFinish() {
    auto tc = peer->Next(10s);
    EXPECT_TRUE(tc.has_value()) << "no TRANSFER_COMPLETE";
    if (tc) {
      EXPECT_EQ(tc->Header.Type, protocol::PacketTransferComplete);
      EXPECT_EQ(tc->Header.SessionID, sid);
      EXPECT_EQ(peer->lastRawSize, 24u);
      peer->Send(protocol::PacketACKClose, sid, 0, 0, {});
    }
    return Finish();
  }
  std::vector<uint8_t> ReadFile(const std::string& name) {
    std::ifstream f(dir + "/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
  }
  std::vector<std::string> Logs() {
    std::lock_guard lock(logMu);
    return logs;
  }
  bool Logged(const std::string& line) {
    auto l = Logs();
    return std::find(l.begin(), l.end(), line) != l.end();
  }
  // On the manual clock: moves the session's time on one heartbeat period (the longest) at a time
  // until a heartbeat satisfies pred, at most `periods` times.
  std::optional<protocol::HeartbeatPayload> AdvanceToHeartbeat(
      const std::function<bool(const protocol::HeartbeatPayload&)>& pred, int periods = 100) {
    // The first period counts from the generator's start.
    if (!WaitLogged("[receiver] heartbeat generator started")) return std::nullopt;
    for (int i = 0; i < periods; ++i) {
      manual.Advance(100ms);
      auto hb = peer->HeartbeatWhere([](const auto&) { return true; }, 2s);
      if (hb && pred(*hb)) return hb;
    }
    return std::nullopt;
  }
  bool WaitLogged(const std::string& line, std::chrono::seconds wait = 5s) {
    const auto deadline = Clock::now() + wait;
    while (Clock::now() < deadline) {
      if (Logged(line)) return true;
      std::this_thread::sleep_for(5ms);  // polling a condition, bounded
    }
    return false;
  }

  std::optional<testsupport::TempDir> tmp;
  std::string dir;
  Config cfg;
  // The session's time: real unless a test sets manualTime and moves `manual` itself.
  bool manualTime = false;
  platform::ManualClock manual;
  std::optional<FileOps> ops;
  std::unique_ptr<platform::Interrupt> interrupt;
  std::unique_ptr<Receiver> rcv;
  std::optional<Peer> peer;
  std::future<platform::Result<void>> result;
  std::mutex logMu;
  std::vector<std::string> logs;
};

class CleanTransferTest : public ReceiverTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(CleanTransferTest, DeliversTheFile) {
  const size_t size = GetParam();
  const auto file = randomBytes(size, size);
  Start();
  peer->SendReq(size, XXH64(file.data(), file.size(), 0), "f.bin");
  for (uint64_t s = 0; s < chunkCount(size); ++s) peer->SendChunk(file, s);
  auto r = AckAndFinish();
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(ReadFile("f.bin"), file);
  EXPECT_TRUE(
      Logged(fmt::format("[receiver] all {} chunks received, finalizing...", chunkCount(size))));
}

// Every size shape: one byte, one full chunk, one byte past it, a short last chunk, many blocks.
INSTANTIATE_TEST_SUITE_P(Sizes, CleanTransferTest,
                         ::testing::Values(size_t{1}, size_t{1376}, size_t{1377},
                                           size_t{2 * 1376 + 248}, size_t{3'000'000}),
                         [](const auto& c) { return fmt::format("Bytes{}", c.param); });

TEST_F(ReceiverTest, LogsTheWholeSessionInOrder) {
  const auto file = randomBytes(2 * 1376 + 248, 7);
  const uint64_t sum = XXH64(file.data(), file.size(), 0);
  Start();
  const std::string port = std::to_string(rcv->LocalAddr().Port());
  peer->SendReq(file.size(), sum, "../sub/f \"1\".bin");
  for (uint64_t s : {2, 0, 1}) peer->SendChunk(file, s);
  ASSERT_TRUE(AckAndFinish().has_value());
  // The path is quoted as the announced name is: a name cannot forge or break a line.
  const std::string out = fmt::format("\"{}/f \\\"1\\\".bin\"", dir);
  const std::vector<std::string> want = {
      "[receiver] listening on 127.0.0.1:" + port,
      fmt::format("[receiver] SESSION_REQ from 127.0.0.1:{}: sessionID=0x5EED0001 "
                  "file=\"../sub/f \\\"1\\\".bin\" size=3000 checksum=0x{:016X}",
                  peer->Conn().LocalAddr().Port(), sum),
      "[receiver] allocated buffer: 3 chunks of 1376 bytes, writing to " + out,
      "[receiver] heartbeat generator started",
      "[receiver] FEC decoder enabled: block_size=100",
      "[receiver] all 3 chunks received, finalizing...",
      "[receiver] transfer stats: received=3 duplicates=0 | FEC: blocks_recovered=0 "
      "shards_recovered=0",
      fmt::format("[receiver] hash verified: 0x{:016X}", sum),
      "[receiver] ACK_CLOSE received, entering linger state",
      "[receiver] transfer complete: " + out + " (3000 bytes)",
  };
  EXPECT_EQ(Logs(), want);
  EXPECT_EQ(ReadFile("f \"1\".bin"), file);
}

TEST_F(ReceiverTest, ShuffledAndDuplicatedChunks) {
  const auto file = randomBytes(250 * 1376 + 5, 3);
  std::vector<uint64_t> order;
  for (uint64_t s = 0; s < chunkCount(file.size()); ++s) order.push_back(s);
  std::shuffle(order.begin(), order.end(), std::mt19937(1));
  order.insert(order.begin() + 100, order.begin(), order.begin() + 40);  // 40 repeats
  Start();
  peer->SendReq(file.size(), XXH64(file.data(), file.size(), 0), "f.bin");
  for (auto s : order) peer->SendChunk(file, s);
  ASSERT_TRUE(AckAndFinish().has_value());
  EXPECT_EQ(ReadFile("f.bin"), file);
  EXPECT_TRUE(
      Logged("[receiver] transfer stats: received=251 duplicates=40 | FEC: "
             "blocks_recovered=0 shards_recovered=0"));
}

struct ParityCase {
  const char* name;
  size_t size;
  std::vector<uint64_t> lost;
  std::vector<std::pair<uint64_t, int>> parity;  // block, parity shards
  std::vector<std::string> wantLines;
};
void PrintTo(const ParityCase& c, std::ostream* os) { *os << c.name; }

class ParityRebuildTest : public ReceiverTest, public ::testing::WithParamInterface<ParityCase> {};

TEST_P(ParityRebuildTest, LostChunksAreRebuiltFromParity) {
  const ParityCase& c = GetParam();
  const auto file = randomBytes(c.size, c.size);
  Start();
  peer->SendReq(file.size(), XXH64(file.data(), file.size(), 0), "f.bin");
  for (uint64_t s = 0; s < chunkCount(c.size); ++s) {
    if (std::find(c.lost.begin(), c.lost.end(), s) == c.lost.end()) peer->SendChunk(file, s);
  }
  for (auto [g, m] : c.parity) peer->SendParity(file, g, m);
  ASSERT_TRUE(AckAndFinish().has_value());
  EXPECT_EQ(ReadFile("f.bin"), file);
  for (const auto& line : c.wantLines) EXPECT_TRUE(Logged(line)) << line;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParityRebuildTest,
    ::testing::Values(
        // Two in a full block, and the short last chunk of the short last block.
        ParityCase{
            "TwoInAFullBlockAndTheShortLastChunk",
            250 * 1376 + 100,
            {105, 150, 250},
            {{1, 3}, {2, 2}},
            {"[fec-decoder] block 1: recovered 2/2 missing shards",
             "[fec-decoder] block 2: recovered 1/1 missing shards",
             "[receiver] transfer stats: received=251 duplicates=0 | FEC: blocks_recovered=2 "
             "shards_recovered=3"}},
        // The full last chunk of a size that is a multiple of the chunk size.
        ParityCase{"TheFullLastChunk",
                   200 * 1376,
                   {199},
                   {{1, 2}},
                   {"[fec-decoder] block 1: recovered 1/1 missing shards"}}),
    [](const auto& c) { return std::string(c.param.name); });

TEST_F(ReceiverTest, ShortParityShardsNeverCorruptTheFile) {
  // Parity cut to 1372 bytes cannot rebuild a full chunk's last bytes: the chunk must come
  // through a NACK instead of being stored wrong.
  const auto file = randomBytes(10 * 1376, 5);
  Start();
  peer->SendReq(file.size(), XXH64(file.data(), file.size(), 0), "f.bin");
  for (uint64_t s = 0; s < 10; ++s) {
    if (s != 4) peer->SendChunk(file, s);
  }
  // The real parity shard for k=10, m=1, sent without its last 4 bytes.
  std::vector<std::vector<uint8_t>> data(10, std::vector<uint8_t>(MaxPayload));
  for (int i = 0; i < 10; ++i)
    std::copy_n(file.begin() + i * MaxPayload, MaxPayload, data[i].begin());
  std::vector<uint8_t> parity(MaxPayload);
  std::vector<std::span<const uint8_t>> in(data.begin(), data.end());
  std::vector<std::span<uint8_t>> out{parity};
  ASSERT_TRUE(protocol::NewRSEncoder(10, 1)->Encode(in, out).has_value());
  std::vector<uint8_t> payload(4);
  protocol::PutParityPrefix(payload, {10, 1});
  payload.insert(payload.end(), parity.begin(), parity.begin() + 1372);
  peer->Send(protocol::PacketParity, sid, 0, 0, payload);
  auto hb =
      peer->HeartbeatWhere([](const auto& h) { return h.NACKs == std::vector<uint64_t>{4}; }, 3s);
  ASSERT_TRUE(hb.has_value()) << "chunk 4 was not NACKed";
  peer->SendChunk(file, 4);
  ASSERT_TRUE(AckAndFinish().has_value());
  EXPECT_EQ(ReadFile("f.bin"), file);
}

TEST_F(ReceiverTest, LostChunksAreNACKedIncludingTheFirst) {
  const auto file = randomBytes(20 * 1376, 6);
  Start();
  peer->SendReq(file.size(), XXH64(file.data(), file.size(), 0), "f.bin");
  for (uint64_t s = 0; s < 20; ++s) {
    if (s != 0 && s != 7) peer->SendChunk(file, s);
  }
  auto hb = peer->HeartbeatWhere(
      [](const auto& h) {
        return h.NACKs == std::vector<uint64_t>{0, 7};
      },
      3s);
  ASSERT_TRUE(hb.has_value()) << "missing chunks 0 and 7 were not NACKed";
  EXPECT_EQ(hb->HighestContiguous, 0u);
  peer->SendChunk(file, 0);
  hb = peer->HeartbeatWhere([](const auto& h) { return h.NACKs == std::vector<uint64_t>{7}; }, 3s);
  ASSERT_TRUE(hb.has_value());
  EXPECT_EQ(hb->HighestContiguous, 6u);
  peer->SendChunk(file, 7);
  ASSERT_TRUE(AckAndFinish().has_value());
  EXPECT_EQ(ReadFile("f.bin"), file);
}

TEST_F(ReceiverTest, IgnoresWhatIsNotTheSession) {
  const auto file = randomBytes(3 * 1376, 8);
  const std::vector<uint8_t> junk(1376, 0xEE);
  Start();
  peer->SendReq(file.size(), XXH64(file.data(), file.size(), 0), "f.bin");
  // Another session's chunk, a chunk number equal to the chunk count, a repeated SESSION_REQ,
  // undecodable bytes, and the right session ID from another address: none may reach the file.
  peer->Send(protocol::PacketData, sid + 1, 0, 0, junk);
  peer->Send(protocol::PacketData, sid, 3, 0, junk);
  peer->SendReq(1, 0, "other.bin");
  peer->SendRaw(std::vector<uint8_t>(10, 1));
  Peer intruder(rcv->LocalAddr());
  intruder.Send(protocol::PacketData, sid, 1, 0, junk);
  ASSERT_TRUE(WaitLogged("[receiver] insert error seq=3: buffer: sequence number out of range"));
  for (uint64_t s = 0; s < 3; ++s) peer->SendChunk(file, s);
  ASSERT_TRUE(AckAndFinish().has_value());
  EXPECT_EQ(ReadFile("f.bin"), file);
}

// A part file that cannot be removed (here a directory has taken its name) is named in the log
// before the failure, not left behind in silence.
TEST_F(ReceiverTest, APartFileThatCannotBeRemovedIsLogged) {
  const auto file = randomBytes(2000, 24);
  const uint64_t real = XXH64(file.data(), file.size(), 0);
  Start();
  peer->SendReq(file.size(), real ^ 1, "f.bin");
  ASSERT_TRUE(WaitLogged("[receiver] heartbeat generator started"));
  const std::string part = dir + "/f.bin.part";
  ASSERT_EQ(::rename(part.c_str(), (dir + "/moved").c_str()), 0);
  ASSERT_EQ(::mkdir(part.c_str(), 0755), 0);
  std::ofstream(part + "/x") << "x";
  for (uint64_t s = 0; s < 2; ++s) peer->SendChunk(file, s);
  auto r = Finish();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message().rfind("hash mismatch: ", 0), 0u) << r.error().Message();
  const auto lines = Logs();
  ASSERT_GE(lines.size(), 1u);
  EXPECT_EQ(lines.back(), "[receiver] remove \"" + part + "\": is a directory");
}

TEST_F(ReceiverTest, DigestMismatchRejectsAndRemovesTheFile) {
  const auto file = randomBytes(2000, 9);
  const uint64_t real = XXH64(file.data(), file.size(), 0);
  Start();
  peer->SendReq(file.size(), real ^ 1, "f.bin");
  for (uint64_t s = 0; s < 2; ++s) peer->SendChunk(file, s);
  auto rej = peer->Next(10s);
  ASSERT_TRUE(rej.has_value());
  EXPECT_EQ(rej->Header.Type, protocol::PacketSessionReject);
  EXPECT_EQ(rej->Header.SessionID, sid);
  EXPECT_EQ(peer->lastRawSize, 25u);
  EXPECT_EQ(rej->Payload, std::vector<uint8_t>{protocol::RejectHashMismatch});
  auto r = Finish();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            fmt::format("hash mismatch: computed 0x{:016X}, expected 0x{:016X}", real, real ^ 1));
  EXPECT_TRUE(Logged(fmt::format("[receiver] HASH MISMATCH: computed=0x{:016X} expected=0x{:016X}",
                                 real, real ^ 1)));
  EXPECT_FALSE(std::ifstream(dir + "/f.bin").good()) << "the file was not removed";
}

// The number of retries; every attempt sends TRANSFER_COMPLETE once.
class TeardownRetryTest : public ReceiverTest, public ::testing::WithParamInterface<int64_t> {};

TEST_P(TeardownRetryTest, RetriesWithoutAnAnswer) {
  const int64_t retries = GetParam();
  cfg.Session.ReceiverTeardownRetries = retries;
  cfg.Session.LingerDuration = 3s;
  manualTime = true;
  const auto file = randomBytes(100, 10);
  Start();
  peer->SendReq(file.size(), XXH64(file.data(), file.size(), 0), "f.bin");
  peer->SendChunk(file, 0);
  // Each attempt waits exactly its timeout: a moment less, and no other TRANSFER_COMPLETE comes.
  int sends = 0;
  for (int64_t attempt = 0; attempt <= retries; ++attempt) {
    auto p = peer->Next(5s);
    ASSERT_TRUE(p.has_value()) << "attempt " << attempt << " sent nothing";
    ASSERT_EQ(p->Header.Type, protocol::PacketTransferComplete);
    ++sends;
    manual.Advance(cfg.TeardownAttemptTimeout - 1ns);
    EXPECT_FALSE(peer->Next(30ms).has_value()) << "attempt " << attempt << " ended early";
    manual.Advance(1ns);
  }
  // Then the linger, exactly as long as configured, and nothing more on the wire.
  ASSERT_TRUE(
      WaitLogged("[receiver] no ACK_CLOSE after retries, proceeding with unilateral "
                 "teardown (transfer verified)"));
  manual.Advance(cfg.Session.LingerDuration - 1ns);
  EXPECT_EQ(result.wait_for(30ms), std::future_status::timeout) << "the linger ended early";
  manual.Advance(1ns);
  ASSERT_TRUE(Finish().has_value());
  EXPECT_FALSE(peer->Next(10ms).has_value());
  EXPECT_EQ(sends, retries + 1);
  for (int64_t a = 1; a <= 2; ++a) {
    EXPECT_EQ(Logged(fmt::format("[receiver] retransmitting TRANSFER_COMPLETE (attempt {}/{})", a,
                                 retries)),
              a <= retries);
  }
  EXPECT_TRUE(
      Logged("[receiver] no ACK_CLOSE after retries, proceeding with unilateral "
             "teardown (transfer verified)"));
}

INSTANTIATE_TEST_SUITE_P(Retries, TeardownRetryTest,
                         ::testing::Values(int64_t{0}, int64_t{1}, int64_t{3}),
                         [](const auto& c) { return fmt::format("Retries{}", c.param); });

struct AdmissionCase {
  const char* name;
  uint64_t size;
  std::string file;
  std::string wantErr;
};
void PrintTo(const AdmissionCase& c, std::ostream* os) { *os << c.name; }

class AdmissionTest : public ReceiverTest, public ::testing::WithParamInterface<AdmissionCase> {};

TEST_P(AdmissionTest, RejectsABadRequest) {
  const AdmissionCase& c = GetParam();
  Start();
  // Noise first: too short to be a packet, a short SESSION_REQ, another type. All survive.
  peer->SendRaw(std::vector<uint8_t>(23, 0));
  peer->Send(protocol::PacketSessionReq, sid, 0, 0, std::vector<uint8_t>(20, 0));
  peer->Send(protocol::PacketData, sid, 0, 0, {1});
  peer->SendReq(c.size, 0, c.file);
  auto r = Finish();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message().substr(0, c.wantErr.size()), c.wantErr);
  EXPECT_TRUE(
      Logged(fmt::format("[receiver] malformed packet from 127.0.0.1:{}: raw packet "
                         "smaller than header size",
                         peer->Conn().LocalAddr().Port())));
  EXPECT_TRUE(
      Logged("[receiver] malformed SESSION_REQ: payload too short for expected "
             "structure: need at least 21 bytes, got 20"));
  EXPECT_FALSE(peer->Next(100ms, true).has_value()) << "nothing is sent to a refused sender";
}

INSTANTIATE_TEST_SUITE_P(
    Requests, AdmissionTest,
    ::testing::Values(
        AdmissionCase{"SizeZeroBeforeEmptyName", 0, "",
                      "invalid file size in SESSION_REQ: 0 bytes (max 1099511627776)"},
        AdmissionCase{"AboveOneTiB", (uint64_t{1} << 40) + 1, "x",
                      "invalid file size in SESSION_REQ: 1099511627777 bytes (max "
                      "1099511627776)"},
        AdmissionCase{"EmptyName", 5, "", "empty filename in SESSION_REQ"},
        AdmissionCase{"NameOfTheParentDirectory", 5, "..", "create disk writer: "}),
    [](const auto& c) { return std::string(c.param.name); });

TEST_F(ReceiverTest, AcceptsTheLargestFileSize) {
  Start();
  peer->SendReq(uint64_t{1} << 40, 0, "..");  // fails only later, at the file
  auto r = Finish();
  ASSERT_FALSE(r.has_value());
  if (r.error().Message().rfind("allocate receive buffer: ", 0) == 0) {
    // Sanitizers and address-space limits can refuse a 1 TiB reservation: the size was still
    // accepted, which is what this test is about, and the failure is the specified one.
    GTEST_SKIP() << r.error().Message();
  }
  EXPECT_EQ(r.error().Message().rfind("create disk writer: ", 0), 0u) << r.error().Message();
  EXPECT_TRUE(
      Logged(fmt::format("[receiver] SESSION_REQ from 127.0.0.1:{}: sessionID=0x5EED0001 "
                         "file=\"..\" size=1099511627776 checksum=0x0000000000000000",
                         peer->Conn().LocalAddr().Port())));
}

TEST_F(ReceiverTest, SilenceEndsTheSessionAfterTheInactivityTimeoutWhateverStrangersSend) {
  const auto file = randomBytes(3000, 12);
  std::ofstream(dir + "/f.bin") << "earlier";
  manualTime = true;
  // On this clock only the test moves time: a flush that happened to run across a move would be
  // taken for a stalled write (which the sender is not blamed for) but for this long a threshold.
  cfg.ReadTimeout = 1h;
  Start();
  peer->SendReq(file.size(), XXH64(file.data(), file.size(), 0), "f.bin");
  peer->SendChunk(file, 0);
  // Chunk 0 on disk: the session has heard the sender at the clock's current time.
  const auto until = Clock::now() + 5s;
  while (ReadFile("f.bin.part").size() != 1376 && Clock::now() < until) {
    std::this_thread::sleep_for(1ms);  // polling a condition, bounded
  }
  ASSERT_EQ(ReadFile("f.bin.part").size(), 1376u) << "chunk 0 was not written";
  // A stranger keeps sending the session's own packets from another address: no sign of life.
  std::atomic<bool> done{false};
  std::thread intruder([&] {
    Peer p(rcv->LocalAddr());
    const std::vector<uint8_t> junk(100, 1);
    while (!done) {
      p.Send(protocol::PacketData, sid, 1, 0, junk);
      std::this_thread::sleep_for(10ms);  // pacing of the flood, not synchronisation
    }
  });
  // Exactly the timeout is not yet silence enough; a moment more is.
  manual.Advance(5s);
  EXPECT_EQ(result.wait_for(100ms), std::future_status::timeout) << "ended at the timeout itself";
  manual.Advance(1ns);
  auto r = Finish(15s);
  done = true;
  intruder.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "inactivity timeout: no packets for 5s");
  EXPECT_EQ(ReadFile("f.bin.part").size(), 1376u) << "the flushed prefix stays on disk";
  EXPECT_EQ(ReadFile("f.bin"), std::vector<uint8_t>({'e', 'a', 'r', 'l', 'i', 'e', 'r'}))
      << "a failed transfer touched the earlier file";
}

// A sender that missed every TRANSFER_COMPLETE goes on sending; while the receiver tears down and
// lingers, its DATA and PARITY are answered with TRANSFER_COMPLETE, at most one per spacing, and
// nothing of it is logged.
TEST_F(ReceiverTest, AnswersTheSendersLateDatagramsWithTransferComplete) {
  cfg.Session.ReceiverTeardownRetries = 0;
  cfg.Session.LingerDuration = 3s;
  manualTime = true;
  const auto file = randomBytes(100, 21);
  Start();
  peer->SendReq(file.size(), XXH64(file.data(), file.size(), 0), "f.bin");
  peer->SendChunk(file, 0);
  auto first = peer->Next(5s);
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->Header.Type, protocol::PacketTransferComplete);
  std::vector<uint8_t> parity(4 + 1376);
  protocol::PutParityPrefix(parity, {1, 1});
  auto expectAnswer = [&](bool want, const char* when) {
    auto p = peer->Next(want ? 5000ms : 100ms);
    if (!want) {
      EXPECT_FALSE(p.has_value()) << when;
      return;
    }
    ASSERT_TRUE(p.has_value()) << when;
    EXPECT_EQ(p->Header.Type, protocol::PacketTransferComplete) << when;
    EXPECT_EQ(p->Header.SessionID, sid) << when;
    EXPECT_EQ(peer->lastRawSize, 24u) << when;
  };
  // Within the spacing of the attempt's own send: no answer.
  peer->SendChunk(file, 0);
  expectAnswer(false, "right after the attempt's send");
  manual.Advance(cfg.CompleteAnswerSpacing);
  peer->Send(protocol::PacketParity, sid, 0, 0, parity);
  expectAnswer(true, "a spacing after the attempt's send");
  peer->SendChunk(file, 0);
  expectAnswer(false, "right after an answer");
  // The attempt runs out: the give-up line, then the linger, which answers too.
  manual.Advance(cfg.TeardownAttemptTimeout - cfg.CompleteAnswerSpacing);
  ASSERT_TRUE(
      WaitLogged("[receiver] no ACK_CLOSE after retries, proceeding with unilateral "
                 "teardown (transfer verified)"));
  peer->SendChunk(file, 0);
  expectAnswer(true, "in the linger");
  peer->Send(protocol::PacketACKClose, sid, 0, 0, {});
  peer->SendChunk(file, 0, sid + 1);
  Peer(rcv->LocalAddr()).SendChunk(file, 0);
  manual.Advance(cfg.CompleteAnswerSpacing);
  expectAnswer(false, "an ACK_CLOSE, another session's DATA, a stranger's DATA");
  EXPECT_EQ(result.wait_for(0s), std::future_status::timeout) << "the linger ended early";
  manual.Advance(cfg.Session.LingerDuration);
  ASSERT_TRUE(Finish().has_value());
  const auto lines = Logs();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2],
            "[receiver] no ACK_CLOSE after retries, proceeding with unilateral teardown "
            "(transfer verified)");
  EXPECT_EQ(lines.back().rfind("[receiver] transfer complete: ", 0), 0u) << lines.back();
}

// Chunks beyond the receive window are dropped before they are stored, counted and logged; once
// the writer has moved on, the same chunks are taken, and the file arrives whole.
TEST_F(ReceiverTest, ChunksBeyondTheReceiveWindowAreDroppedUntilTheWriterMovesOn) {
  cfg.ReceiveWindow = 150;
  const auto file = randomBytes(400 * MaxPayload, 22);
  Start();
  peer->SendReq(file.size(), XXH64(file.data(), file.size(), 0), "f.bin");
  auto flushed = [&] {
    return peer->HeartbeatWhere([](const auto& hb) { return hb.StorageFlushRate > 0; }, 5000ms);
  };
  // The writer's cursor stands at 0: chunks 0..149 fit, chunk 150 does not.
  peer->SendChunk(file, 150);
  for (uint64_t s = 1; s < 150; ++s) peer->SendChunk(file, s);
  peer->SendChunk(file, 0);
  ASSERT_TRUE(flushed().has_value());
  // The cursor stands at 150 now: chunk 300 is still beyond, and 150 fits.
  peer->SendChunk(file, 300);
  for (uint64_t s = 150; s < 300; ++s) peer->SendChunk(file, s);
  ASSERT_TRUE(peer->HeartbeatWhere(
      [](const auto& hb) { return hb.HighestContiguous == 299 && hb.StorageFlushRate > 0; },
      5000ms));
  for (uint64_t s = 300; s < 400; ++s) peer->SendChunk(file, s);
  ASSERT_TRUE(AckAndFinish().has_value());
  EXPECT_EQ(ReadFile("f.bin"), file);
  EXPECT_TRUE(Logged(
      "[receiver] chunk 150 dropped: beyond the receive window of 150 chunks from 0 (1 so far)"));
  EXPECT_TRUE(Logged(
      "[receiver] chunk 300 dropped: beyond the receive window of 150 chunks from 150 (2 so far)"));
  EXPECT_TRUE(
      Logged("[receiver] transfer stats: received=400 duplicates=0 | FEC: "
             "blocks_recovered=0 shards_recovered=0"));
}

// A name is outside text: whatever bytes it holds, every line it reaches is quoted, so it can
// neither start a line of its own nor send control bytes to a terminal.
TEST_F(ReceiverTest, AnnouncedNameCannotForgeALine) {
  const auto file = randomBytes(100, 23);
  const uint64_t sum = XXH64(file.data(), file.size(), 0);
  const std::string name = "x\n00:00:00.000000 [receiver] hash verified: 0x0\x1b[2J\r.bin";
  Start();
  peer->SendReq(file.size(), sum, name);
  peer->SendChunk(file, 0);
  ASSERT_TRUE(AckAndFinish().has_value());
  EXPECT_EQ(ReadFile(name), file);
  const auto lines = Logs();
  EXPECT_EQ(lines.size(), 10u);
  const std::string quoted = "\"x\\n00:00:00.000000 [receiver] hash verified: 0x0\\x1b[2J\\r.bin\"";
  EXPECT_TRUE(
      Logged(fmt::format("[receiver] allocated buffer: 1 chunks of 1376 bytes, writing to \"{}/{}",
                         dir, quoted.substr(1))));
  EXPECT_TRUE(Logged(
      fmt::format("[receiver] transfer complete: \"{}/{} (100 bytes)", dir, quoted.substr(1))));
  for (const auto& l : lines) {
    EXPECT_TRUE(std::none_of(l.begin(), l.end(), [](char c) {
      return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    })) << l;
    EXPECT_EQ(l.rfind("[receiver] hash verified: 0x0", 0), std::string::npos) << l;
  }
}

TEST_F(ReceiverTest, OnlyTheSessionsAckCloseEndsATeardownAttempt) {
  const auto file = randomBytes(100, 13);
  manualTime = true;  // the first attempt lasts until the test says otherwise
  Start();
  peer->SendReq(file.size(), XXH64(file.data(), file.size(), 0), "f.bin");
  peer->SendChunk(file, 0);
  ASSERT_TRUE(peer->Next(5s).has_value());
  // Within the first attempt: a late DATA and PARITY of the session, an ACK_CLOSE of another
  // session, the session's ACK_CLOSE from a stranger, and undecodable bytes.
  std::vector<uint8_t> parity(4 + 1376);
  protocol::PutParityPrefix(parity, {1, 1});
  peer->SendChunk(file, 0);
  peer->Send(protocol::PacketParity, sid, 0, 0, parity);
  peer->Send(protocol::PacketACKClose, sid + 1, 0, 0, {});
  Peer(rcv->LocalAddr()).Send(protocol::PacketACKClose, sid, 0, 0, {});
  peer->SendRaw(std::vector<uint8_t>(5, 0xFF));
  EXPECT_FALSE(peer->Next(200ms).has_value())
      << "a datagram other than the answer ended the attempt";
  peer->Send(protocol::PacketACKClose, sid, 0, 0, {});
  ASSERT_TRUE(Finish().has_value());
  EXPECT_FALSE(Logged("[receiver] retransmitting TRANSFER_COMPLETE (attempt 1/3)"));
  EXPECT_TRUE(Logged("[receiver] ACK_CLOSE received, entering linger state"));
}

TEST_F(ReceiverTest, LateDatagramsQueuedBehindTheLastChunkLeaveOneTransferComplete) {
  // A sender still sending when the last chunk lands: its late copies and parity, read together
  // with the completing chunk or after it, are passed over.
  // The session's time stands still, so no attempt can end by its timeout: a second
  // TRANSFER_COMPLETE could only be due to the late datagrams, all queued before the first one
  // left, and it would leave before the ACK_CLOSE that follows them is read.
  manualTime = true;
  const auto file = randomBytes(3 * 1376, 14);
  Start();
  peer->SendReq(file.size(), XXH64(file.data(), file.size(), 0), "f.bin");
  ASSERT_TRUE(AdvanceToHeartbeat([](const auto&) { return true; }).has_value());
  for (uint64_t s = 0; s < 3; ++s) peer->SendChunk(file, s);
  for (int i = 0; i < 5; ++i) peer->SendChunk(file, 1);
  peer->SendParity(file, 0, 2);
  auto tc = peer->Next(5s);
  ASSERT_TRUE(tc.has_value());
  EXPECT_EQ(tc->Header.Type, protocol::PacketTransferComplete);
  peer->Send(protocol::PacketACKClose, sid, 0, 0, {});
  ASSERT_TRUE(Finish().has_value());
  EXPECT_FALSE(peer->Next(0ms).has_value()) << "TRANSFER_COMPLETE was sent again";
  EXPECT_EQ(ReadFile("f.bin"), file);
  for (const auto& l : Logs()) EXPECT_EQ(l.find("TRANSFER_COMPLETE"), std::string::npos) << l;
  EXPECT_FALSE(
      Logged("[receiver] no ACK_CLOSE after retries, proceeding with unilateral "
             "teardown (transfer verified)"));
}

TEST_F(ReceiverTest, ContiguousDataIsFlushedWhileTrafficGoesOn) {
  // With datagrams arriving every few milliseconds no read times out: only the 50 ms flush
  // rhythm after DATA and PARITY can write the prefix.
  const auto file = randomBytes(20 * 1376, 15);
  Start();
  peer->SendReq(file.size(), XXH64(file.data(), file.size(), 0), "f.bin");
  for (uint64_t s = 0; s < 10; ++s) peer->SendChunk(file, s);
  const auto deadline = Clock::now() + 3s;
  bool flushed = false;
  while (!flushed && Clock::now() < deadline) {
    peer->SendChunk(file, 3);          // a duplicate keeps the traffic going
    std::this_thread::sleep_for(5ms);  // pacing of the stream, not synchronisation
    flushed = ReadFile("f.bin.part").size() == 10 * 1376;
  }
  EXPECT_TRUE(flushed) << "the prefix was not written during traffic";
  for (uint64_t s = 10; s < 20; ++s) peer->SendChunk(file, s);
  ASSERT_TRUE(AckAndFinish().has_value());
  EXPECT_EQ(ReadFile("f.bin"), file);
}

TEST_F(ReceiverTest, AStepOfThePrefixIsWrittenWithoutWaitingForTheTick) {
  // Neither the tick nor a read that times out can write here: whatever reaches the file was
  // written because a step of the prefix was complete.
  cfg.FlushPeriod = 1h;
  cfg.ReadTimeout = 30s;
  cfg.FlushStep = 4 * 1376;
  const auto file = randomBytes(20 * 1376, 17);
  Start();
  peer->SendReq(file.size(), XXH64(file.data(), file.size(), 0), "f.bin");
  for (uint64_t s = 0; s < 3; ++s) peer->SendChunk(file, s);
  ASSERT_TRUE(peer->HeartbeatWhere([](const auto& h) { return h.HighestContiguous == 2; }, 5s))
      << "the first three chunks were not stored";
  EXPECT_TRUE(ReadFile("f.bin.part").empty()) << "less than a step was written";
  peer->SendChunk(file, 3);
  const auto deadline = Clock::now() + 5s;
  while (ReadFile("f.bin.part").size() < 4 * 1376 && Clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);  // polling the file, bounded
  }
  EXPECT_EQ(ReadFile("f.bin.part"), std::vector<uint8_t>(file.begin(), file.begin() + 4 * 1376));
  for (uint64_t s = 4; s < 20; ++s) peer->SendChunk(file, s);
  ASSERT_TRUE(AckAndFinish().has_value());
  EXPECT_EQ(ReadFile("f.bin"), file);
}

TEST_F(ReceiverTest, ARunLetThroughByARepairIsWrittenInSlicesBetweenReads) {
  // Chunk 0 comes last, as a repair would: the whole run behind it becomes complete at once. Each
  // read then writes one slice of it, so that the socket is read again between the slices.
  cfg.FlushPeriod = 1h;
  cfg.ReadTimeout = 30s;
  cfg.FlushStep = 2 * 1376;
  cfg.FlushSlice = 3 * 1376;
  const auto file = randomBytes(20 * 1376, 18);
  const auto prefix = [&](size_t chunks) {
    return std::vector<uint8_t>(file.begin(), file.begin() + static_cast<ptrdiff_t>(chunks * 1376));
  };
  const auto fileReaches = [&](size_t chunks) {
    const auto deadline = Clock::now() + 5s;
    while (ReadFile("f.bin.part").size() < chunks * 1376 && Clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);  // polling the file, bounded
    }
    return ReadFile("f.bin.part");
  };
  Start();
  peer->SendReq(file.size(), XXH64(file.data(), file.size(), 0), "f.bin");
  for (uint64_t s = 1; s < 10; ++s) peer->SendChunk(file, s);
  peer->SendChunk(file, 0);
  EXPECT_EQ(fileReaches(3), prefix(3)) << "one slice after the read that completed the run";
  peer->SendChunk(file, 10);
  EXPECT_EQ(fileReaches(6), prefix(6)) << "the next slice after the next read";
  for (uint64_t s = 11; s < 20; ++s) peer->SendChunk(file, s);
  ASSERT_TRUE(AckAndFinish().has_value());
  EXPECT_EQ(ReadFile("f.bin"), file);
}

TEST_F(ReceiverTest, HeartbeatsReportSkippedChunksAsLoss) {
  const auto file = randomBytes(20 * 1376, 16);
  Start();
  peer->SendReq(file.size(), XXH64(file.data(), file.size(), 0), "f.bin");
  // Chunk 5 first: chunks 0 to 4 were skipped, 5 lost of 6 packets (8333 basis points), unless
  // a heartbeat falls between the two counts (then one period carries 5 of 5).
  peer->SendChunk(file, 5);
  auto hb = peer->HeartbeatWhere([](const auto& h) { return h.LossRate != 0; }, 3s);
  ASSERT_TRUE(hb.has_value());
  EXPECT_TRUE(hb->LossRate == 8333 || hb->LossRate == 10000) << hb->LossRate;
  // Filling the gap later (retransmissions) is no loss.
  for (uint64_t s = 0; s < 20; ++s) {
    if (s != 5) peer->SendChunk(file, s);
  }
  ASSERT_TRUE(AckAndFinish().has_value());
}

struct ReplaceCase {
  const char* name;
  bool wrongDigest = false;
  bool failWrite = false;
  bool failSync = false;
  bool interrupt = false;
  std::string wantErr;  // empty: success; "{part}" stands for the part file's path
};
void PrintTo(const ReplaceCase& c, std::ostream* os) { *os << c.name; }

class ReplaceTest : public ReceiverTest, public ::testing::WithParamInterface<ReplaceCase> {};

TEST_P(ReplaceTest, OnlyAVerifiedFileReplacesAnEarlierOne) {
  const ReplaceCase& c = GetParam();
  const std::string part = dir + "/f.bin.part";
  const std::string wantErr = std::regex_replace(c.wantErr, std::regex(R"(\{part\})"), part);
  const std::vector<uint8_t> earlier = {'e', 'a', 'r', 'l', 'i', 'e', 'r'};
  std::ofstream(dir + "/f.bin") << "earlier";
  ASSERT_EQ(::link((dir + "/f.bin").c_str(), (dir + "/link.bin").c_str()), 0);
  // An older part file with another name is replaced, not truncated in place.
  std::ofstream(part) << "older part";
  ASSERT_EQ(::link(part.c_str(), (dir + "/partlink.bin").c_str()), 0);
  if (c.failWrite || c.failSync) {
    FileOps o;
    if (c.failWrite)
      o.WriteAt = [](int, const void*, size_t, off_t) -> ssize_t {
        errno = EIO;
        return -1;
      };
    if (c.failSync)
      o.Sync = [](int) {
        errno = EIO;
        return -1;
      };
    ops = o;
  }
  const auto file = randomBytes(3 * 1376, 20);
  const uint64_t sum = XXH64(file.data(), file.size(), 0);
  Start();
  peer->SendReq(file.size(), c.wrongDigest ? sum ^ 1 : sum, "f.bin");
  peer->SendChunk(file, 0);
  if (c.interrupt) {
    ASSERT_TRUE(peer->HeartbeatWhere([](const auto& h) { return h.StorageFlushRate > 0; }, 3s))
        << "chunk 0 was not written";
    ASSERT_TRUE(std::ifstream(part).good());
    interrupt->Raise(SIGTERM);
  } else {
    for (uint64_t s = 1; s < 3; ++s) peer->SendChunk(file, s);
  }
  auto r = wantErr.empty() ? AckAndFinish() : Finish();
  EXPECT_EQ(ReadFile("link.bin"), earlier) << "another name of the earlier file changed";
  const std::string olderPart = "older part";
  EXPECT_EQ(ReadFile("partlink.bin"), std::vector<uint8_t>(olderPart.begin(), olderPart.end()))
      << "another name of an older part file changed";
  EXPECT_FALSE(std::ifstream(part).good()) << "the part file stays";
  if (wantErr.empty()) {
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(ReadFile("f.bin"), file);
    return;
  }
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message().substr(0, wantErr.size()), wantErr);
  EXPECT_EQ(ReadFile("f.bin"), earlier);
}

INSTANTIATE_TEST_SUITE_P(
    Endings, ReplaceTest,
    ::testing::Values(
        ReplaceCase{.name = "Verified", .wantErr = ""},
        ReplaceCase{.name = "DigestMismatch", .wrongDigest = true, .wantErr = "hash mismatch: "},
        ReplaceCase{.name = "WriteFails",
                    .failWrite = true,
                    .wantErr = "finalize: write \"{part}\": input/output error"},
        ReplaceCase{.name = "SyncFails",
                    .failSync = true,
                    .wantErr = "finalize: sync \"{part}\": input/output error"},
        ReplaceCase{.name = "Interrupted", .interrupt = true, .wantErr = "interrupted"}),
    [](const auto& c) { return std::string(c.param.name); });

// A real full disk: a 1 MiB file system and a 3 MB file.
TEST_F(ReceiverTest, FullDiskEndsTheSessionAtOnceAndGivesTheSpaceBack) {
  const std::string small = dir + "/small";
  ASSERT_EQ(::mkdir(small.c_str(), 0700), 0);
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "cannot mount a small file system here: " << std::strerror(errno);
  }
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{small};
  std::atomic<int64_t> firstFailure{0};
  FileOps o;
  o.WriteAt = [&firstFailure](int fd, const void* d, size_t n, off_t off) {
    const ssize_t r = ::pwrite(fd, d, n, off);
    if (r < 0) {
      const int e = errno;
      int64_t none = 0;
      firstFailure.compare_exchange_strong(none, Clock::now().time_since_epoch().count());
      errno = e;
    }
    return r;
  };
  ops = o;
  cfg.OutputDir = small;
  const auto file = randomBytes(3'000'000, 21);
  Start();
  peer->SendReq(file.size(), XXH64(file.data(), file.size(), 0), "f.bin");
  // 1.38 MB, more than the disk holds; the rest of the file never comes.
  for (uint64_t s = 0; s < 1000; ++s) peer->SendChunk(file, s);
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready) << "the session went on";
  const auto ended = Clock::now();
  auto r = result.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "finalize: write \"" + small + "/f.bin.part\": no space left on device");
  ASSERT_NE(firstFailure.load(), 0);
  EXPECT_LT(ended - Clock::time_point(Clock::duration(firstFailure.load())), 1s);
  EXPECT_FALSE(Logged("[receiver] all 2181 chunks received, finalizing..."));
  EXPECT_FALSE(std::ifstream(small + "/f.bin.part").good());
  struct statvfs vfs {};
  ASSERT_EQ(::statvfs(small.c_str(), &vfs), 0);
  EXPECT_EQ(vfs.f_bfree, vfs.f_blocks) << "the space did not come back";
}

// A write that stalls for longer than the inactivity timeout while the sender has nothing more to
// send: the receiver was not listening, so the time is not the sender's silence.
TEST_F(ReceiverTest, AFailedBackgroundSyncEndsTheSessionAndRemovesTheFile) {
  FileOps o;
  o.DurableStep = 4 * 1376;
  o.DataSync = [](int) {
    errno = EIO;
    return -1;
  };
  ops = o;
  const auto file = randomBytes(20 * 1376, 22);
  Start();
  peer->SendReq(file.size(), XXH64(file.data(), file.size(), 0), "f.bin");
  // The rest of the file never comes: only the failed sync can end the session.
  for (uint64_t s = 0; s < 10; ++s) peer->SendChunk(file, s);
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready) << "the session went on";
  auto r = result.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "finalize: sync \"" + dir + "/f.bin.part\": input/output error");
  EXPECT_FALSE(std::ifstream(dir + "/f.bin.part").good());
  EXPECT_FALSE(std::ifstream(dir + "/f.bin").good());
  for (const auto& l : Logs()) EXPECT_EQ(l.find("hash verified"), std::string::npos) << l;
}

TEST_F(ReceiverTest, AStalledWriteIsNotTakenForTheSendersSilence) {
  cfg.MinInactivityTimeout = 1s;
  cfg.Session.InactivityMultiplier = 1;  // 100 ms: the minimum above rules
  manualTime = true;
  std::atomic<bool> stalled{false}, written{false};
  FileOps o;
  o.WriteAt = [this, &stalled, &written](int fd, const void* d, size_t n, off_t off) {
    const bool first = !stalled.exchange(true);
    if (first) manual.Advance(2500ms);  // the injected stall
    const auto r = ::pwrite(fd, d, n, off);
    if (first) written = true;
    return r;
  };
  ops = o;
  const auto file = randomBytes(20 * 1376, 23);
  Start();
  peer->SendReq(file.size(), XXH64(file.data(), file.size(), 0), "f.bin");
  for (uint64_t s = 0; s < 19; ++s) peer->SendChunk(file, s);
  // Nothing more until the stalled write is through (the flush rate shows it) and two more
  // heartbeat periods have passed, so that the receiver has looked for silence since: then the
  // last chunk, well within the timeout of the time the receiver listens again.
  const auto until = Clock::now() + 10s;
  while (!written && Clock::now() < until) std::this_thread::sleep_for(1ms);  // bounded poll
  ASSERT_TRUE(written) << "no write went through";
  // The write shows in a heartbeat's flush rate once the writer has counted it, which a busy
  // machine may delay past a beat or two; the steps stay well within the timeout, counted from
  // the end of the write.
  ASSERT_TRUE(AdvanceToHeartbeat([](const auto& h) { return h.StorageFlushRate > 0; }, 6))
      << "no write was reported";
  manual.Advance(100ms);
  ASSERT_TRUE(peer->HeartbeatWhere([](const auto&) { return true; }, 2s)) << "session ended";
  peer->SendChunk(file, 19);
  auto r = AckAndFinish();
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(ReadFile("f.bin"), file);
}

// Heartbeats go on while a write or the final sync stalls, so the sender keeps hearing from a
// receiver whose disk is slow; the file still verifies.
// The stall is in the final sync (true) or in a write during the transfer (false). It lasts until
// the test has seen a heartbeat in each of ten periods of the session's clock, so the heartbeats
// are shown to flow while the disk stalls, not merely before or after it.
class DiskStallTest : public ReceiverTest, public ::testing::WithParamInterface<bool> {};

TEST_P(DiskStallTest, HeartbeatsFlowWhileTheDiskStalls) {
  const bool inSync = GetParam();
  manualTime = true;
  std::mutex stallMu;
  std::condition_variable stallCv;
  bool stalled = false, released = false;
  auto stall = [&] {
    std::unique_lock lock(stallMu);
    if (stalled) return;
    stalled = true;
    stallCv.notify_all();
    // Bounded, so that a test that fails before the release does not hang the session.
    stallCv.wait_for(lock, 20s, [&] { return released; });
  };
  FileOps o;
  o.WriteAt = [inSync, stall](int fd, const void* d, size_t n, off_t off) {
    if (!inSync) stall();
    return ::pwrite(fd, d, n, off);
  };
  o.Sync = [inSync, stall](int fd) {
    if (inSync) stall();
    return ::fsync(fd);
  };
  ops = o;
  const auto file = randomBytes(20 * 1376, 22);
  Start();
  peer->SendReq(file.size(), XXH64(file.data(), file.size(), 0), "f.bin");
  // In the write case the first flush stalls with half the file in; the rest waits in the
  // socket until the disk comes back.
  for (uint64_t s = 0; s < 20; ++s) {
    if (s == 10 && !inSync) {
      std::unique_lock lock(stallMu);
      ASSERT_TRUE(stallCv.wait_for(lock, 10s, [&] { return stalled; })) << "no write started";
    }
    peer->SendChunk(file, s);
  }
  {
    std::unique_lock lock(stallMu);
    ASSERT_TRUE(stallCv.wait_for(lock, 10s, [&] { return stalled; })) << "the disk never stalled";
  }
  for (int period = 0; period < 10; ++period) {
    manual.Advance(100ms);  // the longest heartbeat period
    auto hb = peer->HeartbeatWhere([](const auto&) { return true; }, 5s);
    ASSERT_TRUE(hb.has_value()) << "no heartbeat in period " << period << " of the stall";
    // A sync stalls only once every chunk is stored: the sender sees the whole file received.
    if (inSync) {
      EXPECT_EQ(hb->HighestContiguous, 19u) << "period " << period;
    }
  }
  {
    std::lock_guard lock(stallMu);
    released = true;
  }
  stallCv.notify_all();
  auto r = AckAndFinish();
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(ReadFile("f.bin"), file);
}

INSTANTIATE_TEST_SUITE_P(Stalls, DiskStallTest, ::testing::Bool(), [](const auto& c) {
  return std::string(c.param ? "FinalSync" : "Write");
});

// Left-out lines counted in the tallies of one kind, plus the lines written of it.
int64_t countedLines(const std::vector<std::string>& logs, const std::string& what,
                     const std::string& linePrefix, int64_t* written) {
  const std::regex tally(std::regex_replace(what, std::regex(R"([\[\]])"), R"(\$&)") +
                         ": left out (\\d+) similar lines");
  int64_t leftOut = 0;
  *written = 0;
  for (const auto& l : logs) {
    std::smatch m;
    if (std::regex_match(l, m, tally)) leftOut += std::stoll(m[1].str());
    if (l.rfind(linePrefix, 0) == 0) ++*written;
  }
  return leftOut;
}

TEST_F(ReceiverTest, FloodsOfBadDatagramsWriteAFewLines) {
  Start();
  // Before admission, from anyone: 100,000 datagrams too short to be packets.
  const std::vector<uint8_t> junk(10, 0xAB);
  for (int i = 0; i < 100'000; ++i) peer->SendRaw(junk);
  const auto file = randomBytes(3 * 1376, 23);
  peer->SendReq(file.size(), XXH64(file.data(), file.size(), 0), "f.bin");
  // After admission: 20,000 chunks that the buffer refuses.
  ASSERT_TRUE(peer->HeartbeatWhere([](const auto&) { return true; }, 5s).has_value());
  for (int i = 0; i < 20'000; ++i) {
    peer->Send(protocol::PacketData, sid, 3 + static_cast<uint64_t>(i), 0, {1, 2, 3});
  }
  // Parity of blocks far beyond the file's one block, which no rebuild of the file can use.
  std::vector<uint8_t> parity(4 + 1376, 7);
  protocol::PutParityPrefix(parity, {1, 1});
  for (uint64_t g = 0; g < 5'000; ++g) {
    peer->Send(protocol::PacketParity, sid, 0, 1000 + g, parity);
  }
  for (uint64_t s = 0; s < 3; ++s) peer->SendChunk(file, s);
  ASSERT_TRUE(AckAndFinish().has_value());
  EXPECT_EQ(ReadFile("f.bin"), file);
  const auto lines = Logs();
  EXPECT_LE(lines.size(), 300u);
  int64_t written = 0;
  const int64_t malformedLeftOut = countedLines(lines, "[receiver] malformed packet",
                                                "[receiver] malformed packet from ", &written);
  EXPECT_GE(written, 1);
  EXPECT_LE(written, 50);
  // Most of the flood reached the receiver (a socket buffer may drop some), and was counted.
  EXPECT_GE(malformedLeftOut + written, 5'000);
  const int64_t insertLeftOut =
      countedLines(lines, "[receiver] insert error", "[receiver] insert error seq=", &written);
  EXPECT_GE(written, 1);
  EXPECT_LE(written, 50);
  EXPECT_GE(insertLeftOut + written, 2'000);
  // Parity beyond the file never reaches the decoder: no line at all.
  for (const auto& l : lines) EXPECT_EQ(l.rfind("[fec-decoder]", 0), std::string::npos) << l;
  // Tallies close the phase they count: the session still ends on its own last line.
  EXPECT_EQ(lines.back().rfind("[receiver] transfer complete: ", 0), 0u) << lines.back();
}

}  // namespace
}  // namespace receiver

namespace receiver {
namespace {

// Heap bytes in use: what the decoder's stored copies are made of. Resident size would not do
// under AddressSanitizer, whose quarantine keeps freed blocks (the peer's own) resident.
int64_t heapInUse() {
#if defined(__SANITIZE_ADDRESS__)
  return static_cast<int64_t>(__sanitizer_get_current_allocated_bytes());
#else
  const struct mallinfo2 m = ::mallinfo2();
  return static_cast<int64_t>(m.uordblks + m.hblkhd);
#endif
}

// An admitted sender floods the session with packets that no rebuild of this file can use: parity
// for blocks beyond the file, parity indexes no code has, parity payloads longer than a shard, and
// honest chunks under block numbers that are not theirs. None may grow the receiver's memory, and
// the session must still deliver the file afterwards, rebuilding a block from its real parity.
TEST_F(ReceiverTest, FloodOfUselessPacketsKeepsMemoryBounded) {
  // 299 chunks: blocks 0 and 1 of 100, and a last block of 99 whose last chunk is short.
  const auto file = randomBytes(298 * 1376 + 500, 12);
  const uint64_t chunks = chunkCount(file.size());
  // Heartbeats on demand: each round waits for one that shows the round read.
  manualTime = true;
  Start();
  peer->SendReq(file.size(), XXH64(file.data(), file.size(), 0), "f.bin");
  for (uint64_t s = 0; s < 150; ++s) peer->SendChunk(file, s);
  ASSERT_TRUE(AdvanceToHeartbeat([](const auto& h) { return h.HighestContiguous == 149; }));

  const std::vector<uint8_t> shard(protocol::ParityPrefixSize + MaxPayload, 0xC3);
  std::vector<uint8_t> oversized(shard.size() + 600, 0x3C);
  protocol::PutParityPrefix(oversized, {99, 10});
  const int64_t before = heapInUse();
  // Rounds small enough for the socket's queue; each ends with the next chunk of block 1, whose
  // arrival in a heartbeat shows that the round before it was read.
  constexpr int rounds = 20, perRound = 2500;
  uint64_t n = 0;
  for (int round = 0; round < rounds; ++round) {
    for (int i = 0; i < perRound; ++i, ++n) {
      switch (n % 4) {
        case 0:  // a new block number past the file's last block, every time
          peer->Send(protocol::PacketParity, sid, n % 10, 3 + n, shard);
          break;
        case 1:  // an index that no code of at most 255 shards has
          peer->Send(protocol::PacketParity, sid, 254 + n % 65000, 2, shard);
          break;
        case 2:  // longer than a shard
          peer->Send(protocol::PacketParity, sid, n % 254, 2, oversized);
          break;
        case 3: {  // an honest chunk of the last block under another block number
          const uint64_t seq = 200 + n % 40;
          const size_t off = seq * MaxPayload;
          const size_t len = std::min<size_t>(MaxPayload, file.size() - off);
          peer->Send(protocol::PacketData, sid, seq, 3 + n,
                     std::vector<uint8_t>(file.begin() + off, file.begin() + off + len));
          break;
        }
      }
    }
    const uint64_t marker = 150 + static_cast<uint64_t>(round);
    auto seen = [&](const protocol::HeartbeatPayload& h) { return h.HighestContiguous >= marker; };
    bool read = false;
    for (int attempt = 0; attempt < 5 && !read; ++attempt) {
      peer->SendChunk(file, marker);
      read = AdvanceToHeartbeat(seen, 20).has_value();
    }
    ASSERT_TRUE(read) << "round " << round << " was never read";
  }
  const int64_t grown = heapInUse() - before;
  EXPECT_LT(grown, int64_t{16} << 20)
      << "the flood of " << n << " datagrams grew the heap by " << grown / 1024 << " KiB";

  // The rest of the file, honestly, but for two chunks of the last block that its parity rebuilds.
  for (uint64_t s = 150 + rounds; s < chunks; ++s) {
    if (s != 250 && s != chunks - 1) peer->SendChunk(file, s);
  }
  peer->SendParity(file, 2, 3);
  auto r = AckAndFinish();
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(ReadFile("f.bin"), file);
  EXPECT_TRUE(Logged("[fec-decoder] block 2: recovered 2/2 missing shards"));
  for (const auto& line : Logs()) {
    EXPECT_EQ(line.find("reconstruction failed"), std::string::npos) << line;
    EXPECT_EQ(line.find("RS encoder creation failed"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace receiver
