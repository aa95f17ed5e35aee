/*
 * Checks what the heartbeat generator reports and when it sends, against a real receive buffer, a
 * real disk writer and two loopback UDP sockets. The fixture's helpers set up a session, put
 * chunks straight into the buffer and call the generator's private payload and interval functions,
 * so the figures are tested on the calling thread. The last test goes the whole way instead: it
 * starts the generator's thread, moves a manual clock and reads the datagrams at the peer socket.
 */
#include "receiver/heartbeat.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <numeric>
#include <thread>

#include "protocol/header.h"
#include "testsupport/tempdir.h"

namespace receiver {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Friend of the generator: builds payloads and intervals without the thread.
class HeartbeatGeneratorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the kernel pick a free port for each Listen, so both sockets can use the same
    // address.
    auto lo = platform::ResolveUDPAddr("127.0.0.1:0");
    ASSERT_TRUE(lo.has_value());
    auto c = platform::UDPConn::Listen(*lo);
    auto p = platform::UDPConn::Listen(*lo);
    ASSERT_TRUE(c.has_value() && p.has_value());
    conn.emplace(std::move(*c));
    peer.emplace(std::move(*p));
  }
  void TearDown() override {
    // The generator was made from the writer and the buffer, and the writer from the buffer, so
    // they go in reverse order of creation.
    gen.reset();
    writer.reset();
    buf.reset();
  }

  // The file size is a whole number of chunks, so the last chunk is full too and Store can use the
  // same length for any number. The generator's thread is not started here.
  void MakeSession(uint64_t chunks, const platform::Clock& clock = platform::RealClock()) {
    auto b = NewReceiveBuffer(chunks * protocol::MaxPayload, protocol::MaxPayload);
    ASSERT_TRUE(b.has_value());
    buf = std::move(*b);
    auto w = NewDiskWriter(*buf, dir.File("out.bin"), chunks * protocol::MaxPayload,
                           protocol::MaxPayload);
    ASSERT_TRUE(w.has_value());
    writer = std::move(*w);
    gen = NewHeartbeatGenerator(*conn, peer->LocalAddr(), 0xC0FFEE01, *buf, *writer, clock);
  }
  // Fills only the buffer: the generator hears of a delivery through RecordPacket, which a test
  // must call itself when it wants a rate.
  void Store(uint64_t seq) {
    const std::vector<uint8_t> chunk(protocol::MaxPayload, static_cast<uint8_t>(seq));
    ASSERT_TRUE(buf->Insert(seq, chunk).has_value());
  }
  // Each call also ends a rate period, so a Build whose result is thrown away still changes the
  // next figures.
  protocol::HeartbeatPayload Build() {
    std::lock_guard lock(gen->mu_);
    return gen->buildPayload();
  }
  std::chrono::nanoseconds Interval() { return gen->computeInterval(); }

  // The next heartbeat that reaches the peer, or nullopt after `wait`.
  std::optional<protocol::Packet> NextHeartbeat(std::chrono::milliseconds wait) {
    std::vector<uint8_t> raw(2048);
    (void)peer->SetReadDeadline(Clock::now() + wait);
    platform::UDPAddr from;
    auto n = peer->ReadFrom(raw, &from);
    if (!n) return std::nullopt;
    // A datagram that does not parse gives nullopt as well, the same as a wait that ran out.
    auto pkt = protocol::UnmarshalPacket(std::span(raw).first(*n));
    if (!pkt) return std::nullopt;
    return *pkt;
  }

  // Declared first and so destroyed last, after the writer whose output file lies in it.
  testsupport::TempDir dir{"heartbeat_test"};
  platform::ManualClock manual;
  std::optional<platform::UDPConn> conn, peer;
  std::unique_ptr<ReceiveBuffer> buf;
  std::unique_ptr<DiskWriter> writer;
  std::unique_ptr<HeartbeatGenerator> gen;
};

namespace {

// The end is exclusive: range(10, 179) holds 10 to 178, which is 169 numbers.
std::vector<uint64_t> range(uint64_t from, uint64_t to) {
  std::vector<uint64_t> v(to - from);
  std::iota(v.begin(), v.end(), from);
  return v;
}

// NACKs are the missing numbers below the highest chunk present, lowest first. In the last case
// chunks 0 to 9 give watermark 9, and 10 to 1999 are missing; the cap leaves 10 to 178.
TEST_F(HeartbeatGeneratorTest, WatermarkAndNACKs) {
  struct Case {
    const char* name;
    std::vector<uint64_t> stored;
    uint64_t wantHC;
    std::vector<uint64_t> wantNACKs;
  };
  const Case cases[] = {
      {"nothing stored", {}, 0, {}},
      {"chunk 0 alone", {0}, 0, {}},
      {"gap after chunk 0", {0, 5}, 0, {1, 2, 3, 4}},
      {"everything up to the highest present", {0, 1, 2, 3}, 3, {}},
      // A lost first chunk must be reported although the watermark reads 0 on the wire.
      {"chunk 0 missing", {3, 5}, 0, {0, 1, 2, 4}},
      {"chunk 0 missing, far chunk", {2500}, 0, range(0, 169)},
      {"window of 1000 and cap of 169", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 2000}, 9, range(10, 179)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MakeSession(3000);
    for (auto s : c.stored) Store(s);
    const auto p = Build();
    EXPECT_EQ(p.HighestContiguous, c.wantHC);
    EXPECT_EQ(p.NACKs, c.wantNACKs);
    EXPECT_EQ(p.NACKCount, c.wantNACKs.size());
  }
}

// With every other chunk missing, the window of 1000 above watermark 9 still holds 500 gaps, more
// than the 169 one heartbeat lists. The list must therefore skip the chunks present and stop at 10
// + 2 * 168 = 346.
TEST_F(HeartbeatGeneratorTest, NACKsOnlyWithinTheWindowAboveTheWatermark) {
  MakeSession(3000);
  for (uint64_t s = 0; s < 10; ++s) Store(s);
  for (uint64_t s = 10; s < 1200; s += 2) Store(s + 1);  // evens from 10 missing
  Store(1500);
  const auto p = Build();
  ASSERT_EQ(p.NACKs.size(), 169u);
  EXPECT_EQ(p.NACKs.front(), 10u);
  EXPECT_EQ(p.NACKs.back(), 10u + 2 * 168);
}

TEST_F(HeartbeatGeneratorTest, RatesAndLossCoverOnePeriodEach) {
  // The manual clock makes the period exactly 500ms, so the rates can be compared for equality.
  MakeSession(100, manual);
  for (uint64_t s = 0; s < 90; ++s) {
    Store(s);
    gen->RecordPacket(protocol::MaxPayload);
  }
  gen->RecordLoss(10);
  // The storage rate counts what the writer has flushed; without this it would have nothing to
  // report.
  ASSERT_TRUE(writer->Flush().has_value());
  manual.Advance(500ms);
  const auto p = Build();
  const uint32_t perSecond = 2 * 90 * protocol::MaxPayload;  // 90 chunks in half a second
  EXPECT_EQ(p.NetworkDeliveryRate, perSecond);
  EXPECT_EQ(p.StorageFlushRate, perSecond);
  EXPECT_EQ(p.LossRate, 1000) << "10 lost of 100 packets is 1000 basis points";

  // The next period had nothing: every figure drops to 0.
  manual.Advance(100ms);
  const auto q = Build();
  EXPECT_EQ(q.NetworkDeliveryRate, 0u);
  EXPECT_EQ(q.StorageFlushRate, 0u);
  EXPECT_EQ(q.LossRate, 0);
}

// The short interval needs both a chunk in the buffer and a high rate in the latest payload built;
// either one missing gives 100ms.
TEST_F(HeartbeatGeneratorTest, IntervalFollowsTheDeliveryRate) {
  MakeSession(10);
  EXPECT_EQ(Interval(), 100ms) << "nothing stored yet";
  gen->RecordPacket(int64_t{1} << 40);  // an enormous rate for the next heartbeat
  (void)Build();
  EXPECT_EQ(Interval(), 100ms) << "the buffer still holds no chunk";
  Store(0);
  // The Build above used up the first record, so the rate has to be raised again.
  gen->RecordPacket(int64_t{1} << 40);
  (void)Build();
  EXPECT_EQ(Interval(), 10ms);
  (void)Build();  // a period with nothing delivered
  EXPECT_EQ(Interval(), 100ms);
}

TEST_F(HeartbeatGeneratorTest, ThreadSendsHeartbeatsToThePeerAndStops) {
  MakeSession(10, manual);
  Store(0);
  Store(4);
  gen->Start();
  // Only the generator runs on the manual clock; NextHeartbeat waits in real time. With no
  // delivery recorded the period is 100ms, so 99ms must bring nothing.
  manual.Advance(99ms);
  EXPECT_FALSE(NextHeartbeat(50ms).has_value()) << "a heartbeat left before its period";
  manual.Advance(1ms);
  auto hb = NextHeartbeat(2s);
  ASSERT_TRUE(hb.has_value()) << "no heartbeat once the period had passed";
  EXPECT_EQ(hb->Header.Type, protocol::PacketHeartbeat);
  EXPECT_EQ(hb->Header.SessionID, 0xC0FFEE01u);
  EXPECT_EQ(hb->Header.SequenceNum, 0u);
  EXPECT_EQ(hb->Header.BlockGroup, 0u);
  EXPECT_EQ(hb->Header.Flags, 0);
  auto payload = protocol::UnmarshalHeartbeat(hb->Payload);
  ASSERT_TRUE(payload.has_value());
  // Chunks 0 and 4 are stored, so the three between them are missing.
  EXPECT_EQ(payload->NACKs, (std::vector<uint64_t>{1, 2, 3}));

  // Concurrent and repeated Stop calls all return once the thread has ended.
  std::thread other([&] { gen->Stop(); });
  gen->Stop();
  other.join();
  gen->Stop();
  // Drain anything sent before the stop, then nothing more may come, however time goes on.
  while (NextHeartbeat(10ms)) {
  }
  // Ten periods' worth of time, enough to make a running thread send.
  manual.Advance(1s);
  EXPECT_FALSE(NextHeartbeat(100ms).has_value()) << "a heartbeat left after Stop returned";
}

}  // namespace
}  // namespace receiver
