// The session against a hand-driven receiver on 127.0.0.1: the announcement, the layout of what
// goes out, repairs, keep-alives, the closing exchange and every way a session ends. The tests of
// timeouts, hold-offs and retries run the session on a clock that only the test moves.
#include "sender/sender.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/log.h"
#include "protocol/fec.h"
#include "protocol/header.h"
#include "protocol/payload.h"
#include "testsupport/pattern.h"
#include "testsupport/tempdir.h"
#include "testsupport/udppeer.h"

namespace sender {
namespace {

using namespace std::chrono_literals;
using protocol::PacketType;
using SteadyClock = std::chrono::steady_clock;

constexpr size_t chunk = 1376;

// A received datagram, decoded.
struct Got {
  protocol::Header h;
  std::vector<uint8_t> payload;
  size_t size = 0;  // of the whole datagram
  platform::UDPAddr from;
};

// The receiver's side of the exchange, driven by hand.
class Peer {
 public:
  // Room for the largest burst a test lets the sender make at one instant.
  Peer() : udp_(8 << 20) {}

  std::string Addr() const { return udp_.Addr().String(); }

  // The next datagram within `wait` (0: only one already queued).
  std::optional<Got> Read(std::chrono::nanoseconds wait = 2s) {
    Got g;
    auto raw = udp_.Recv(wait, &g.from);
    if (!raw) return std::nullopt;
    auto p = protocol::UnmarshalPacket(*raw);
    EXPECT_TRUE(p.has_value());
    if (!p) return std::nullopt;
    g.h = p->Header;
    g.payload = std::move(p->Payload);
    g.size = raw->size();
    return g;
  }
  // The next datagram of type t within `wait`, skipping others.
  std::optional<Got> ReadType(PacketType t, std::chrono::nanoseconds wait = 2s) {
    const auto end = SteadyClock::now() + wait;
    for (;;) {
      auto g = Read(std::max<std::chrono::nanoseconds>(end - SteadyClock::now(), 0ns));
      if (!g) return std::nullopt;
      if (g->h.Type == t) return g;
    }
  }

  void Send(PacketType t, uint32_t session, std::vector<uint8_t> payload) {
    protocol::Packet p;
    p.Header.Type = t;
    p.Header.SessionID = session;
    p.Payload = std::move(payload);
    auto raw = protocol::MarshalPacket(p);
    ASSERT_TRUE(raw.has_value());
    udp_.SendTo(*raw, sender_);
  }
  void Heartbeat(uint64_t watermark, std::vector<uint64_t> nacks = {}, uint32_t rate = 20'000'000,
                 uint16_t lossBasisPoints = 0) {
    protocol::HeartbeatPayload hb;
    hb.NetworkDeliveryRate = rate;
    hb.LossRate = lossBasisPoints;
    hb.HighestContiguous = watermark;
    hb.NACKCount = static_cast<uint16_t>(nacks.size());
    hb.NACKs = std::move(nacks);
    Send(protocol::PacketHeartbeat, session_, protocol::MarshalHeartbeat(hb));
  }
  void Complete() { Send(protocol::PacketTransferComplete, session_, {}); }
  void Reject(uint8_t reason) { Send(protocol::PacketSessionReject, session_, {reason}); }

  // Waits for the SESSION_REQ and answers it with a heartbeat.
  protocol::SessionReqPayload Accept() {
    auto req = Admit();
    Heartbeat(0);
    return req;
  }
  // Waits for the SESSION_REQ and takes the session, without answering yet.
  protocol::SessionReqPayload Admit() {
    auto g = ReadType(protocol::PacketSessionReq);
    EXPECT_TRUE(g.has_value());
    if (!g) return {};
    sender_ = g->from;
    session_ = g->h.SessionID;
    auto req = protocol::UnmarshalSessionReq(g->payload);
    EXPECT_TRUE(req.has_value());
    return req ? *req : protocol::SessionReqPayload{};
  }

  uint32_t Session() const { return session_; }
  const platform::UDPAddr& SenderAddr() const { return sender_; }

 private:
  testsupport::UDPPeer udp_;
  platform::UDPAddr sender_;
  uint32_t session_ = 0;
};

// The session's time in the tests that move it by hand: a ManualClock that also counts the
// session's reads (each asks for a read deadline first). A read takes everything queued on the
// socket (up to 16 datagrams, more than a test sends at once), and all that a datagram calls for
// at the current time leaves before the second read after the one that took it has begun. So
// once the session has begun four reads after the test's datagrams reached its socket (a send on
// loopback queues them at once), and with the time standing still, it has handled them and what
// it sent in answer is queued at the peer: a test can tell "nothing" from "not yet".
class CountingClock final : public platform::Clock {
 public:
  time_point Now() const override { return manual_.Now(); }
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, time_point until,
                 const std::function<bool()>& stop) const override {
    return manual_.WaitUntil(lock, cv, until, stop);
  }
  bool SleepUntil(time_point until, const platform::Interrupt* in) const override {
    return manual_.SleepUntil(until, in);
  }
  time_point ReadDeadline(time_point until) const override {
    {
      std::lock_guard lock(mu_);
      ++reads_;
    }
    read_.notify_all();
    return manual_.ReadDeadline(until);
  }

  void Advance(duration d) { manual_.Advance(d); }

  // Waits until the session has begun `n` more reads; false when it has not within `bound`.
  bool AwaitReads(int n, std::chrono::nanoseconds bound = 10s) {
    std::unique_lock lock(mu_);
    const uint64_t target = reads_ + static_cast<uint64_t>(n);
    return read_.wait_for(lock, bound, [&] { return reads_ >= target; });
  }

 private:
  platform::ManualClock manual_;
  mutable std::mutex mu_;
  mutable std::condition_variable read_;
  mutable uint64_t reads_ = 0;
};

// What the peer saw of the first copies of a file.
struct Originals {
  std::map<uint64_t, Got> data;                         // by chunk
  std::map<std::pair<uint64_t, uint64_t>, Got> parity;  // by (block, index)
};

class SenderTest : public ::testing::Test {
 protected:
  static constexpr auto holdoff = 80ms;

  void SetUp() override {
    platform::SetLogSink([this](std::string_view line) {
      std::lock_guard lock(logMu_);
      logs_.emplace_back(line);
    });
  }
  void TearDown() override {
    if (Running()) {
      // A failed test may leave the session waiting for a time that never comes.
      interrupt_.Raise(SIGTERM);
      result_.wait_for(30s);
    }
    platform::SetLogSink({});
  }

  std::vector<uint8_t> MakeFile(size_t n) {
    content_ = testsupport::Pattern(n, 99);
    path_ = tmp_.File("data.bin");
    std::ofstream(path_, std::ios::binary)
        .write(reinterpret_cast<const char*>(content_.data()), static_cast<std::streamsize>(n));
    return content_;
  }

  Config TestConfig() {
    Config c;
    c.To = peer_.Addr();
    c.File = path_;
    c.Session.SenderProbeInterval = 20ms;
    c.Session.SenderProbeTimeout = 300ms;
    c.SilenceTimeout = 2s;
    c.MinHoldoff = holdoff;
    c.MaxHoldoff = holdoff;
    return c;
  }

  // The session on clock_, which stands still until the test moves it: all that a step lets out
  // leaves at the step's time. The first rate gives a burst that carries each of these tests'
  // files whole, so a file leaves at the time the receiver accepts it.
  Config ManualConfig() {
    manualTime_ = true;
    Config c = TestConfig();
    c.InitialRate = 1e9;
    return c;
  }

  // Starts the sender on a thread of its own.
  void Start(const Config& c) {
    auto s = NewSender(c);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    sender_ = std::move(*s);
    cfg_ = c;
    sender_->SetInterrupt(&interrupt_);
    if (manualTime_) sender_->SetClock(clock_);
    result_ = std::async(std::launch::async, [this] { return sender_->Run(); });
  }
  platform::Result<Summary> Finish() {
    if (result_.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "Run did not return within 20 s";
      interrupt_.Raise(SIGTERM);
    }
    return result_.get();
  }
  bool Running() const {
    return result_.valid() && result_.wait_for(0s) != std::future_status::ready;
  }

  // On clock_: waits until the session has handled what the peer has sent (see CountingClock).
  void Settle() { ASSERT_TRUE(clock_.AwaitReads(4)) << "the session stopped reading"; }
  // On clock_: once the session has handled what the peer has sent, nothing has come from it.
  void ExpectNothingSent() {
    Settle();
    while (auto g = peer_.Read(0ns)) {
      ADD_FAILURE() << "unexpected datagram of type " << static_cast<int>(g->h.Type) << ", number "
                    << g->h.SequenceNum;
    }
  }

  // The peer accepts the session; on clock_, the session has taken the answer on return.
  protocol::SessionReqPayload Accept() {
    auto req = peer_.Accept();
    if (manualTime_) Settle();
    return req;
  }

  // Reads until every chunk and every parity shard of the plan has arrived once.
  Originals CollectOriginals(uint64_t chunks, uint64_t parityTotal) {
    Originals o;
    while (o.data.size() < chunks || o.parity.size() < parityTotal) {
      auto g = peer_.Read();
      if (!g) {
        ADD_FAILURE() << "got " << o.data.size() << " of " << chunks << " chunks, "
                      << o.parity.size() << " of " << parityTotal << " parity shards";
        break;
      }
      if (g->h.Type == protocol::PacketData) {
        EXPECT_FALSE(o.data.contains(g->h.SequenceNum)) << "chunk sent twice";
        o.data.emplace(g->h.SequenceNum, std::move(*g));
      } else if (g->h.Type == protocol::PacketParity) {
        o.parity.emplace(std::make_pair(g->h.BlockGroup, g->h.SequenceNum), std::move(*g));
      }
    }
    return o;
  }

  // Ends the session cleanly: TRANSFER_COMPLETE, ACK_CLOSE back. On clock_ the time then moves
  // on for each further copy, the last of which ends the session.
  void Close() {
    peer_.Complete();
    auto ack = peer_.ReadType(protocol::PacketACKClose);
    ASSERT_TRUE(ack.has_value());
    EXPECT_EQ(ack->size, 24u);
    EXPECT_EQ(ack->h.SessionID, peer_.Session());
    if (!manualTime_) return;
    for (int i = 1; i < cfg_.AckCopies; ++i) {
      Settle();  // waiting for the copy's time
      clock_.Advance(cfg_.AckSpacing);
      ASSERT_TRUE(peer_.ReadType(protocol::PacketACKClose).has_value()) << "copy " << i + 1;
    }
  }

  // The peer got parity shards 0…m−1 of block g, framed whole, announcing k and m, each the one
  // the code gives for the block's zero-padded chunks.
  void ExpectBlockParity(const Originals& o, uint64_t g, uint64_t k, uint64_t m) {
    std::vector<std::vector<uint8_t>> data(k), want(m, std::vector<uint8_t>(chunk));
    std::vector<std::span<const uint8_t>> dataSpans;
    std::vector<std::span<uint8_t>> wantSpans;
    for (uint64_t i = 0; i < k; ++i) {
      data[i] = ChunkOf(g * 100 + i);
      data[i].resize(chunk, 0);
      dataSpans.emplace_back(data[i]);
    }
    for (auto& w : want) wantSpans.emplace_back(w);
    auto codec = protocol::NewRSEncoder(static_cast<int64_t>(k), static_cast<int64_t>(m));
    ASSERT_TRUE(codec.has_value());
    ASSERT_TRUE(codec->Encode(dataSpans, wantSpans).has_value());
    for (uint64_t j = 0; j < m; ++j) {
      auto it = o.parity.find({g, j});
      ASSERT_NE(it, o.parity.end()) << g << "/" << j;
      const Got& p = it->second;
      EXPECT_EQ(p.size, 1404u);
      EXPECT_EQ(p.h.PayloadLen, 1380u);
      const auto prefix = protocol::GetParityPrefix(p.payload);
      EXPECT_EQ(prefix.DataShards, k);
      EXPECT_EQ(prefix.ParityShards, m);
      EXPECT_TRUE(std::equal(want[j].begin(), want[j].end(), p.payload.begin() + 4))
          << "parity " << g << "/" << j;
    }
  }

  std::vector<uint8_t> ChunkOf(uint64_t c) const {
    const size_t from = c * chunk;
    const size_t to = std::min(content_.size(), from + chunk);
    return {content_.begin() + static_cast<ptrdiff_t>(from),
            content_.begin() + static_cast<ptrdiff_t>(to)};
  }

  bool Logged(std::string_view needle) {
    std::lock_guard lock(logMu_);
    for (const auto& l : logs_) {
      if (l.find(needle) != std::string::npos) return true;
    }
    return false;
  }

  testsupport::TempDir tmp_{"sender_test"};
  std::string path_;
  std::vector<uint8_t> content_;
  // The session's time: real unless the test takes ManualConfig and moves clock_ itself.
  bool manualTime_ = false;
  Config cfg_;  // the running session's
  CountingClock clock_;
  platform::Interrupt interrupt_;
  Peer peer_;
  std::unique_ptr<Sender> sender_;
  std::future<platform::Result<Summary>> result_;
  std::mutex logMu_;
  std::vector<std::string> logs_;
};

TEST_F(SenderTest, AnnouncesRepeatedlyThenGivesUp) {
  MakeFile(3000000);  // more than the first window
  Config c = ManualConfig();
  c.Name = "report.pdf";
  Start(c);
  std::set<uint32_t> sessions;
  int requests = 0;
  uint64_t dataBytes = 0;
  std::set<uint64_t> chunks;
  auto take = [&](const Got& g) {
    // A first window of data goes out behind the first request, once, without an answer; a
    // window sent again would show as a chunk sent twice and as too many bytes.
    if (g.h.Type == protocol::PacketData || g.h.Type == protocol::PacketParity) {
      EXPECT_GE(requests, 1) << "data before the request";
      if (g.h.Type == protocol::PacketData) {
        EXPECT_TRUE(chunks.insert(g.h.SequenceNum).second) << "chunk sent twice";
      }
      dataBytes += g.size;
      return;
    }
    ASSERT_EQ(g.h.Type, protocol::PacketSessionReq);
    auto req = protocol::UnmarshalSessionReq(g.payload);
    ASSERT_TRUE(req.has_value());
    EXPECT_EQ(req->FileSize, 3000000u);
    EXPECT_EQ(req->Checksum, XXH64(content_.data(), content_.size(), 0));
    EXPECT_EQ(req->FileName, "report.pdf");
    sessions.insert(g.h.SessionID);
    ++requests;
  };
  // A request every 20 ms of the session's time, the first at its start and the last at 280 ms:
  // a moment before each one is due no request goes (only the paced rest of the first window),
  // and at 300 ms it gives up.
  const auto expectNoRequest = [&] {
    Settle();
    while (auto g = peer_.Read(0ns)) {
      EXPECT_NE(g->h.Type, protocol::PacketSessionReq) << "a request before it is due";
      take(*g);
    }
  };
  for (int i = 0; i < 15; ++i) {
    if (i > 0) {
      clock_.Advance(c.Session.SenderProbeInterval - 1ns);
      expectNoRequest();
      clock_.Advance(1ns);
    }
    auto g = peer_.ReadType(protocol::PacketSessionReq);
    ASSERT_TRUE(g.has_value()) << "request " << i + 1;
    take(*g);
    Settle();
    while (auto more = peer_.Read(0ns)) take(*more);
    EXPECT_EQ(requests, i + 1);
  }
  clock_.Advance(c.Session.SenderProbeInterval - 1ns);
  expectNoRequest();
  EXPECT_TRUE(Running()) << "gave up before the probe timeout";
  clock_.Advance(1ns);
  auto r = Finish();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(platform::Is(r.error(), ErrNoAnswer));
  // The first window leaves whole (what the sender handed the kernel; a burst on loopback may
  // lose a few datagrams on the way, as any link may), and no more reaches the peer.
  const Summary sent = sender_->Stats();
  EXPECT_GE(sent.WireBytes, 2000000u) << "the first window did not go out whole";
  EXPECT_LE(sent.WireBytes, 2000000u + 1404) << "more than a first window without an answer";
  EXPECT_GT(dataBytes, 0u);
  EXPECT_LE(dataBytes, sent.WireBytes);
  EXPECT_NE(r.error().Message().find(peer_.Addr()), std::string::npos) << r.error().Message();
  EXPECT_NE(r.error().Message().find(" after 300ms "), std::string::npos) << r.error().Message();
  EXPECT_EQ(requests, 15);
  EXPECT_FALSE(peer_.Read(0ns).has_value()) << "sent something after giving up";
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_NE(*sessions.begin(), 0u);
}

struct LayoutCase {
  size_t size;
  int64_t parity;
};

std::string layoutName(const LayoutCase& c) {
  return std::to_string(c.size) + "Bytes" + std::to_string(c.parity) + "Parity";
}
void PrintTo(const LayoutCase& c, std::ostream* os) { *os << layoutName(c); }

class SenderLayoutTest : public SenderTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(SenderLayoutTest, SendsEveryChunkAndFullParityShards) {
  const auto [size, parity] = GetParam();
  MakeFile(size);
  // On the session's own clock nothing is due while the test reads and checks: on real time a
  // slow reader (a loaded machine, a sanitizer) keeps the sender waiting long enough to send a
  // chunk again to show it is alive, which would count as a retransmission.
  Config c = ManualConfig();
  c.Parity = parity;
  Start(c);
  const auto req = Accept();
  EXPECT_EQ(req.FileName, "data.bin");
  const uint64_t chunks = (size + chunk - 1) / chunk;
  const uint64_t blocks = (chunks + 99) / 100;
  auto parityOf = [&](uint64_t g) -> uint64_t {
    if (parity == 0) return 0;
    const uint64_t k = std::min<uint64_t>(100, chunks - g * 100);
    if (k == 100) return static_cast<uint64_t>(parity);
    return std::max<uint64_t>((static_cast<uint64_t>(parity) * k + 99) / 100, 2);
  };
  uint64_t parityTotal = 0;
  for (uint64_t g = 0; g < blocks; ++g) parityTotal += parityOf(g);

  Originals o = CollectOriginals(chunks, parityTotal);
  for (const auto& [seq, g] : o.data) {
    ASSERT_LT(seq, chunks);
    EXPECT_EQ(g.h.BlockGroup, seq / 100);
    EXPECT_EQ(g.h.Flags, seq + 1 == chunks ? protocol::FlagEndOfFile : 0) << seq;
    EXPECT_EQ(g.payload, ChunkOf(seq)) << seq;
    EXPECT_EQ(g.size, 24 + ChunkOf(seq).size());
  }
  for (uint64_t g = 0; g < blocks; ++g) {
    const uint64_t k = std::min<uint64_t>(100, chunks - g * 100);
    if (const uint64_t m = parityOf(g); m > 0) ExpectBlockParity(o, g, k, m);
  }
  clock_.Advance(7ms);  // from the request to the receiver's TRANSFER_COMPLETE
  Close();
  auto r = Finish();
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->Chunks, chunks);
  EXPECT_EQ(r->DataSent, chunks);
  EXPECT_EQ(r->ParitySent, parityTotal);
  EXPECT_EQ(r->Retransmitted, 0u);
  EXPECT_EQ(r->Checksum, XXH64(content_.data(), content_.size(), 0));
  EXPECT_EQ(r->Elapsed, 7ms);
}

INSTANTIATE_TEST_SUITE_P(Sizes, SenderLayoutTest,
                         ::testing::Values(LayoutCase{1, 10}, LayoutCase{chunk, 10},
                                           LayoutCase{chunk + 1, 10},
                                           LayoutCase{2 * chunk + 248, 10},
                                           LayoutCase{250 * chunk + 100, 10},
                                           LayoutCase{250 * chunk + 100, 0}),
                         [](const auto& c) { return layoutName(c.param); });

struct FirstWindowCase {
  const char* name;
  std::chrono::nanoseconds roundTrip;  // of the path, as the opening shows it
  bool lateParity;                     // the first window's blocks get parity after it
};

class SenderFirstWindowTest : public SenderTest,
                              public ::testing::WithParamInterface<FirstWindowCase> {};

TEST_P(SenderFirstWindowTest, TheFirstWindowsParityFollowsTheFirstLossFigure) {
  // Twenty blocks: the first window (2 MB, some 1430 chunks) leaves before any heartbeat has
  // shown the loss, the rest after the first one.
  constexpr uint64_t chunks = 2000;
  MakeFile(chunks * chunk);
  Start(ManualConfig());
  peer_.Admit();
  Originals o;
  // The pacer lets a burst out at each step of the clock: steps until nothing more comes.
  auto collect = [&]() -> std::chrono::nanoseconds {
    std::chrono::nanoseconds waited{0};
    for (int idle = 0; idle < 3 && waited < 50ms;) {
      Settle();
      bool got = false;
      while (auto g = peer_.Read(0ns)) {
        got = true;
        if (g->h.Type == protocol::PacketData) {
          o.data.emplace(g->h.SequenceNum, std::move(*g));  // NACKed chunks come again
        } else if (g->h.Type == protocol::PacketParity) {
          const auto key = std::make_pair(g->h.BlockGroup, g->h.SequenceNum);
          EXPECT_FALSE(o.parity.contains(key)) << "sent twice: " << key.first << "/" << key.second;
          o.parity.emplace(key, std::move(*g));
        }
      }
      idle = got ? 0 : idle + 1;
      clock_.Advance(1ms);
      waited += 1ms;
    }
    return waited;
  };
  const auto waited = collect();
  const uint64_t firstWindow = o.data.size();
  EXPECT_TRUE(o.parity.empty()) << "no parity before the loss is known";
  ASSERT_GE(firstWindow * (chunk + 24), 2'000'000u);
  ASSERT_LT(firstWindow, chunks);

  // The first heartbeat, one round trip and the receiver's first period after the request:
  // block 0 arrived whole, and 5 % of what arrived was lost.
  clock_.Advance(100ms + GetParam().roundTrip - waited);
  peer_.Heartbeat(99, {150, 250}, 20'000'000, 500);
  collect();
  ASSERT_EQ(o.data.size(), chunks);
  const uint64_t lastOfFirstWindow = (firstWindow - 1) / 100;
  for (uint64_t g = 0; g < chunks / 100; ++g) {
    auto first = o.parity.find({g, 0});
    const bool wanted = g > lastOfFirstWindow || (GetParam().lateParity && g > 0);
    ASSERT_EQ(first != o.parity.end(), wanted) << "block " << g;
    if (!wanted) continue;
    const uint64_t m = protocol::GetParityPrefix(first->second.payload).ParityShards;
    EXPECT_GT(m, 1u) << "block " << g << ": sized for the 5 % shown, not for a clean link";
    ExpectBlockParity(o, g, 100, m);
  }
  Close();
  auto r = Finish();
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->ParitySent, o.parity.size());
}

INSTANTIATE_TEST_SUITE_P(RoundTrips, SenderFirstWindowTest,
                         ::testing::Values(
                             // Block 0, which the receiver holds whole, gets none.
                             FirstWindowCase{"LongPath", 150ms, true},
                             // There NACKs repair a hole within a heartbeat or two.
                             FirstWindowCase{"SameHost", 500us, false}),
                         [](const auto& c) { return std::string(c.param.name); });

TEST_F(SenderTest, ResendsNackedChunksOncePerHoldoff) {
  MakeFile(300 * chunk);
  Config c = ManualConfig();
  c.Parity = 0;
  Start(c);
  Accept();
  CollectOriginals(300, 0);  // all of them at the time the session was accepted
  // A NACK for a chunk that left less than a hold-off ago is taken as stale.
  peer_.Heartbeat(9, {10, 20});
  ExpectNothingSent();
  clock_.Advance(holdoff - 1ns);
  peer_.Heartbeat(9, {10, 20});
  ExpectNothingSent();
  clock_.Advance(1ns);
  peer_.Heartbeat(9, {10, 20});
  std::vector<uint64_t> resent;
  for (int i = 0; i < 2; ++i) {
    auto g = peer_.ReadType(protocol::PacketData);
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(g->payload, ChunkOf(g->h.SequenceNum));
    resent.push_back(g->h.SequenceNum);
  }
  EXPECT_EQ(resent, (std::vector<uint64_t>{10, 20}));
  // The same NACKs again, at once and until a hold-off has passed: the copies are on their way.
  peer_.Heartbeat(9, {10, 20});
  ExpectNothingSent();
  clock_.Advance(holdoff - 1ns);
  peer_.Heartbeat(9, {10, 20});
  ExpectNothingSent();
  // After the hold-off a NACK that still stands is answered again.
  clock_.Advance(1ns);
  peer_.Heartbeat(15, {20});
  auto again = peer_.ReadType(protocol::PacketData);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->h.SequenceNum, 20u);
  ExpectNothingSent();
  Close();
  auto r = Finish();
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->Retransmitted, 3u);
  EXPECT_EQ(r->DataSent, 303u);
}

TEST_F(SenderTest, TheOpeningsRoundTripHoldsOffTheNextHeartbeatsNacks) {
  // On a long path the first heartbeat's NACKs are answered at once; the heartbeat after it,
  // a period later, still names the same chunks, since their copies are on their way for a
  // round trip. It must not have them sent a third time.
  MakeFile(300 * chunk);
  Config c = ManualConfig();
  c.Parity = 0;
  c.MinHoldoff = 10ms;
  c.MaxHoldoff = 3s;
  // The first heartbeat comes later than the fixture's give-up time for an unanswered request.
  c.Session.SenderProbeTimeout = 10s;
  Start(c);
  peer_.Admit();
  CollectOriginals(300, 0);  // the first window: the whole file, at the first request's time
  // The first heartbeat, a round trip of 300 ms after the receiver's first period.
  clock_.Advance(protocol::HeartbeatInterval(0) + 300ms);
  peer_.Heartbeat(0, {5, 7}, 1'000'000);
  std::vector<uint64_t> resent;
  for (int i = 0; i < 2; ++i) {
    auto g = peer_.ReadType(protocol::PacketData);
    ASSERT_TRUE(g.has_value());
    resent.push_back(g->h.SequenceNum);
  }
  EXPECT_EQ(resent, (std::vector<uint64_t>{5, 7}));
  clock_.Advance(100ms);
  peer_.Heartbeat(0, {5, 7}, 1'000'000);
  Settle();
  // (With everything out, a keep-alive may go meanwhile: chunk 0, which is not known to have
  // arrived.)
  while (auto g = peer_.Read(0ns)) {
    if (g->h.Type != protocol::PacketData) continue;
    EXPECT_TRUE(g->h.SequenceNum != 5 && g->h.SequenceNum != 7)
        << "chunk " << g->h.SequenceNum << " sent again";
  }
  peer_.Reject(protocol::RejectHashMismatch);
  (void)Finish();
}

TEST_F(SenderTest, ANackedChunkIsResentWhileTheFirstWindowIsOut) {
  // Before any heartbeat shows a round trip only the first window may leave; a chunk the
  // receiver misses in it must still be sent again, or a watermark held at its hole never moves
  // and the round trip that ends the first window never shows.
  MakeFile(3000 * chunk);
  Config c = ManualConfig();
  c.Parity = 0;
  Start(c);
  Accept();
  // Everything the first window lets out: a millisecond at a time (a full bucket at this rate),
  // until a millisecond lets nothing out.
  uint64_t highest = 0;
  for (int ms = 0; ms < 100; ++ms) {
    Settle();
    uint64_t got = 0;
    while (auto g = peer_.Read(0ns)) {
      if (g->h.Type != protocol::PacketData) continue;
      highest = std::max(highest, g->h.SequenceNum);
      ++got;
    }
    if (got == 0) break;
    clock_.Advance(1ms);
  }
  ASSERT_GT(highest, 5u);
  ASSERT_LT(highest, 2999u) << "the whole file left before any round trip was known";
  // Chunk 5 left more than a hold-off ago.
  clock_.Advance(holdoff);
  peer_.Heartbeat(0, {5});
  auto g = peer_.ReadType(protocol::PacketData);
  while (g && g->h.SequenceNum != 5) g = peer_.ReadType(protocol::PacketData);
  ASSERT_TRUE(g.has_value()) << "the NACKed chunk was not sent again";
  EXPECT_EQ(g->payload, ChunkOf(5));
  peer_.Reject(protocol::RejectHashMismatch);
  (void)Finish();
}

TEST_F(SenderTest, TailLossIsResentWhenTheWatermarkStalls) {
  MakeFile(300 * chunk);
  Config c = ManualConfig();
  c.Parity = 0;
  Start(c);
  Accept();
  CollectOriginals(300, 0);
  clock_.Advance(holdoff);  // the tail probe skips chunks still in flight
  // The receiver holds 0..249 and nothing after: no NACK can show 250..299.
  peer_.Heartbeat(249);
  peer_.Heartbeat(249);
  std::vector<uint64_t> resent;
  while (resent.size() < 50) {
    auto g = peer_.ReadType(protocol::PacketData);
    ASSERT_TRUE(g.has_value()) << "resent so far: " << resent.size();
    EXPECT_EQ(g->payload, ChunkOf(g->h.SequenceNum));
    resent.push_back(g->h.SequenceNum);
  }
  for (uint64_t i = 0; i < 50; ++i) EXPECT_EQ(resent[i], 250 + i);
  ExpectNothingSent();
  Close();
  auto r = Finish();
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->Retransmitted, 50u);
}

TEST_F(SenderTest, NoTailProbeWhileTheWatermarkMoves) {
  MakeFile(300 * chunk);
  Config c = ManualConfig();
  c.Parity = 0;
  Start(c);
  Accept();
  CollectOriginals(300, 0);
  clock_.Advance(holdoff);
  peer_.Heartbeat(200);
  peer_.Heartbeat(250);  // moved: chunks are still arriving
  ExpectNothingSent();
  Close();
  ASSERT_TRUE(Finish().has_value());
}

TEST_F(SenderTest, AnswersTransferCompleteWithAFewAckClosesThenEnds) {
  MakeFile(10 * chunk);
  Config c = ManualConfig();
  c.AckCopies = 3;
  Start(c);
  Accept();
  CollectOriginals(10, 2);
  peer_.Complete();
  // The first copy at once, each other one exactly AckSpacing after the one before.
  for (int i = 0; i < c.AckCopies; ++i) {
    if (i > 0) {
      ExpectNothingSent();
      clock_.Advance(c.AckSpacing - 1ns);
      ExpectNothingSent();
      clock_.Advance(1ns);
    }
    auto ack = peer_.ReadType(protocol::PacketACKClose);
    ASSERT_TRUE(ack.has_value()) << "ACK_CLOSE copy " << i + 1;
    EXPECT_EQ(ack->size, 24u);
    EXPECT_EQ(ack->h.SessionID, peer_.Session());
  }
  // Then it ends by itself, without waiting for a quiet period: the clock does not move again.
  auto r = Finish();
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_FALSE(peer_.Read(0ns).has_value()) << "more copies";
  EXPECT_TRUE(Logged("[sender] TRANSFER_COMPLETE received, ACK_CLOSE sent"));
}

TEST_F(SenderTest, RejectEndsTheSessionNamingTheReason) {
  MakeFile(10 * chunk);
  Start(TestConfig());
  Accept();
  peer_.Reject(protocol::RejectHashMismatch);
  auto r = Finish();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(platform::Is(r.error(), ErrRejected));
  EXPECT_EQ(r.error().Message(),
            "receiver rejected the session: hash mismatch (the file arrived damaged or changed "
            "while it was being sent)");
}

TEST_F(SenderTest, NeverSilentForASecondWhileTheSessionIsOpen) {
  // Everything has gone out and no heartbeat comes back (all lost on the way, say): the
  // receiver still waits for data, and ends a session it does not hear from. The sender must go
  // on being heard, with a chunk the receiver is not known to hold; with everything out, ten
  // times a second, since the receiver may have verified the file and answers each with
  // TRANSFER_COMPLETE.
  MakeFile(3 * chunk);
  Config c = ManualConfig();
  c.Parity = 0;
  Start(c);
  Accept();
  CollectOriginals(3, 0);
  // 1.6 s of the session's time in steps of 50 ms, short of the silence timeout.
  constexpr auto step = 50ms;
  std::chrono::nanoseconds sinceLast{0}, longest{0};
  int heard = 0;
  for (int i = 0; i < 32; ++i) {
    clock_.Advance(step);
    sinceLast += step;
    Settle();
    bool sent = false;
    while (auto g = peer_.Read(0ns)) {
      ASSERT_EQ(g->h.Type, protocol::PacketData);
      EXPECT_LT(g->h.SequenceNum, 3u);
      EXPECT_EQ(g->payload, ChunkOf(g->h.SequenceNum));
      sent = true;
    }
    longest = std::max(longest, sinceLast);
    if (sent) {
      sinceLast = 0ns;
      ++heard;
    }
  }
  EXPECT_GE(heard, 15);
  EXPECT_LE(longest, 100ms);
  peer_.Heartbeat(2);
  Close();
  auto r = Finish();
  ASSERT_TRUE(r.has_value()) << r.error().Message();
}

struct SilenceCase {
  const char* name;
  std::chrono::nanoseconds configured;  // Config::SilenceTimeout
  std::chrono::nanoseconds limit;       // the silence that ends the session
  const char* shown;                    // as the message shows it
};

void PrintTo(const SilenceCase& c, std::ostream* os) { *os << c.name; }

class SenderSilenceTest : public SenderTest, public ::testing::WithParamInterface<SilenceCase> {};

TEST_P(SenderSilenceTest, SilenceEndsTheSession) {
  const SilenceCase& sc = GetParam();
  MakeFile(10 * chunk);
  Config c = ManualConfig();
  c.SilenceTimeout = sc.configured;
  Start(c);
  Accept();
  // Exactly the limit is not yet silence enough; a moment more is.
  clock_.Advance(sc.limit);
  Settle();
  EXPECT_TRUE(Running()) << "ended at the limit itself";
  clock_.Advance(1ns);
  auto r = Finish();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(platform::Is(r.error(), ErrReceiverSilent));
  EXPECT_EQ(r.error().Message(), "receiver fell silent: nothing from " + peer_.Addr() + " for " +
                                     sc.shown +
                                     " (the receiver may have failed or refused the file, or the "
                                     "network may be at fault)");
}

INSTANTIATE_TEST_SUITE_P(
    Timeouts, SenderSilenceTest,
    ::testing::Values(SilenceCase{"Configured", 300ms, 300ms, "300ms"},
                      // The receiver's own inactivity timeout: 5 s at the protocol's defaults.
                      SilenceCase{"TheReceivers", 0ns, 5s, "5s"}),
    [](const auto& c) { return std::string(c.param.name); });

TEST_F(SenderTest, WaitsForTheClosingExchangeOnceTheWholeFileIsShownReceived) {
  // A receiver syncing a large file on a slow disk is silent for longer than the silence timeout
  // between its last heartbeat and TRANSFER_COMPLETE. Meanwhile only the last chunk goes, ten
  // times a second at most, asking for TRANSFER_COMPLETE again: no tail probe, no data.
  MakeFile(300 * chunk);
  Config c = ManualConfig();
  c.Parity = 0;
  c.SilenceTimeout = 300ms;
  Start(c);
  Accept();
  CollectOriginals(300, 0);
  peer_.Heartbeat(299);
  peer_.Heartbeat(299);
  ExpectNothingSent();
  auto expectProbe = [&] {
    Settle();
    auto g = peer_.Read(0ns);
    ASSERT_TRUE(g.has_value()) << "no closing probe";
    EXPECT_EQ(g->h.Type, protocol::PacketData);
    EXPECT_EQ(g->h.SequenceNum, 299u);
    ExpectNothingSent();
  };
  clock_.Advance(99ms);
  ExpectNothingSent();
  clock_.Advance(1ms);
  expectProbe();
  // Silent for the whole close timeout (a minute by default): it waits on.
  clock_.Advance(c.CloseTimeout - 100ms);
  expectProbe();
  EXPECT_TRUE(Running()) << "gave up before the close timeout";
  Close();
  auto r = Finish();
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->Retransmitted, 0u);
}

TEST_F(SenderTest, GivesUpOnTheClosingExchangeAfterItsOwnTimeout) {
  MakeFile(2 * chunk);
  Config c = ManualConfig();
  c.SilenceTimeout = 100ms;
  c.CloseTimeout = 400ms;
  Start(c);
  Accept();
  CollectOriginals(2, 2);
  peer_.Heartbeat(1);
  ExpectNothingSent();
  clock_.Advance(c.CloseTimeout);
  Settle();
  EXPECT_TRUE(Running()) << "gave up at the close timeout itself";
  clock_.Advance(1ns);
  auto r = Finish();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(platform::Is(r.error(), ErrReceiverSilent));
  EXPECT_NE(r.error().Message().find(" for 400ms "), std::string::npos) << r.error().Message();
}

TEST_F(SenderTest, InterruptEndsTheSessionWithWhatWasSent) {
  MakeFile(300 * chunk);
  Config c = ManualConfig();
  c.Parity = 0;
  Start(c);
  Accept();
  CollectOriginals(300, 0);
  peer_.Heartbeat(99);
  ExpectNothingSent();
  // The session's time stands still: only the interrupt can end it.
  const auto t0 = SteadyClock::now();
  interrupt_.Raise(SIGINT);
  auto r = Finish();
  EXPECT_LT(SteadyClock::now() - t0, 500ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(platform::Is(r.error(), ErrInterrupted));
  const Summary sent = sender_->Stats();
  EXPECT_EQ(sent.DataSent, 300u);
  EXPECT_EQ(sent.Confirmed, 100 * chunk);
  EXPECT_EQ(FormatInterrupted(sent).rfind("interrupted after ", 0), 0u);
  EXPECT_NE(FormatInterrupted(sent).find(": 137600 of 412800 bytes of \"data.bin\" confirmed, 300 "
                                         "DATA datagrams sent (0 retransmitted), 0 parity shards "
                                         "sent"),
            std::string::npos)
      << FormatInterrupted(sent);
}

TEST_F(SenderTest, PacketsFromStrangersOrOtherSessionsAreIgnored) {
  MakeFile(10 * chunk);
  Start(ManualConfig());
  Accept();
  CollectOriginals(10, 2);
  // A stranger with the right session ID, and the receiver with a wrong one.
  protocol::Packet p;
  p.Header.Type = protocol::PacketTransferComplete;
  p.Header.SessionID = peer_.Session();
  auto raw = protocol::MarshalPacket(p);
  ASSERT_TRUE(raw.has_value());
  testsupport::UDPPeer stranger;
  stranger.SendTo(*raw, peer_.SenderAddr());
  peer_.Send(protocol::PacketSessionReject, peer_.Session() + 1, {2});
  ExpectNothingSent();
  EXPECT_FALSE(stranger.Recv(0ns).has_value()) << "answered the stranger";
  EXPECT_TRUE(Running());
  Close();
  ASSERT_TRUE(Finish().has_value());
}

TEST_F(SenderTest, DropsOnPurposeAndCountsIt) {
  // On the session's own clock, standing still: everything leaves at once, and nothing else
  // (keep-alives) falls due while the peer reads.
  MakeFile(200 * chunk);
  Config c = ManualConfig();
  c.Drop = 0.3;
  c.Seed = 7;
  Start(c);
  Accept();
  uint64_t got = 0;
  while (auto g = peer_.Read(200ms)) {
    if (g->h.Type == protocol::PacketData || g->h.Type == protocol::PacketParity) ++got;
  }
  Close();
  auto r = Finish();
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(got + r->Dropped, r->DataSent + r->ParitySent);
  EXPECT_GT(r->Dropped, 30u);
  EXPECT_LT(r->Dropped, 110u);
}

TEST_F(SenderTest, NewSenderRefusesBadSettings) {
  MakeFile(100);
  std::ofstream(tmp_.File("empty"));
  const struct {
    const char* what;
    std::function<void(Config&)> change;
    std::string message;
  } cases[] = {
      {"missing file", [&](Config& c) { c.File = tmp_.File("nope"); },
       "open \"" + tmp_.File("nope") + "\": no such file or directory"},
      {"empty file", [&](Config& c) { c.File = tmp_.File("empty"); },
       "file is empty: the receiver takes 1 byte to 1 TiB"},
      {"drop of 1", [](Config& c) { c.Drop = 1; }, "-drop must be at least 0 and below 1, got 1"},
      {"too much parity", [](Config& c) { c.Parity = 200; },
       "parity must be -1 (sized to the loss) or 0 to 155 shards per block of 100 chunks, got "
       "200"},
      {"no port", [](Config& c) { c.To = "127.0.0.1:0"; },
       "receiver address 127.0.0.1:0 has no port"},
      {"long name", [](Config& c) { c.Name = std::string(1357, 'n'); },
       "name too long: 1357 bytes, at most 1356"},
  };
  for (const auto& c : cases) {
    Config cfg = TestConfig();
    c.change(cfg);
    auto s = NewSender(cfg);
    ASSERT_FALSE(s.has_value()) << c.what;
    EXPECT_EQ(s.error().Message(), c.message) << c.what;
  }
}

TEST_F(SenderTest, StatsAfterSuccessAreTheSummaryWithTheWholeFileConfirmed) {
  MakeFile(10 * chunk - 7);
  Start(TestConfig());
  Accept();
  CollectOriginals(10, 2);
  Close();
  auto r = Finish();
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  const Summary s = sender_->Stats();
  EXPECT_EQ(s.Confirmed, 10 * chunk - 7);
  EXPECT_EQ(s.Elapsed, r->Elapsed);
  EXPECT_GT(s.Elapsed.count(), 0);
  EXPECT_EQ(s.DataSent, r->DataSent);
  EXPECT_EQ(s.ParitySent, r->ParitySent);
  EXPECT_EQ(s.WireBytes, r->WireBytes);
}

// A failed session still says what it sent and how far the receiver got, for the -json summary.
TEST_F(SenderTest, StatsAfterAFailureCountWhatWasSentAndConfirmed) {
  MakeFile(10 * chunk);
  Config c = ManualConfig();
  c.SilenceTimeout = 300ms;
  Start(c);
  Accept();
  CollectOriginals(10, 2);
  peer_.Heartbeat(4);  // chunks 0 to 4 held
  ExpectNothingSent();
  clock_.Advance(c.SilenceTimeout + 1ns);
  auto r = Finish();
  ASSERT_FALSE(r.has_value());
  ASSERT_TRUE(platform::Is(r.error(), ErrReceiverSilent));
  const Summary s = sender_->Stats();
  EXPECT_EQ(s.FileSize, 10 * chunk);
  EXPECT_EQ(s.Chunks, 10u);
  EXPECT_EQ(s.SessionID, peer_.Session());
  EXPECT_EQ(s.Confirmed, 5 * chunk);
  EXPECT_EQ(s.DataSent, 10u);
  EXPECT_EQ(s.ParitySent, 2u);
  EXPECT_GT(s.WireBytes, 10 * chunk);
  // From the first request, at the clock's start, to now.
  EXPECT_EQ(s.Elapsed, c.SilenceTimeout + 1ns);
}

TEST(SenderFormatTest, SummaryAndRejectReasons) {
  Summary s;
  s.Name = "a b";
  s.FileSize = 1'000'000;
  s.Chunks = 727;
  s.Elapsed = 2s;
  s.Retransmitted = 5;
  s.ParitySent = 80;
  EXPECT_EQ(FormatSummary(s),
            "sent \"a b\": 1000000 bytes in 2s (500.0 kB/s), 727 chunks, 5 retransmitted, 80 "
            "parity shards sent");
  s.Dropped = 3;
  EXPECT_NE(FormatSummary(s).find(", 3 dropped on purpose"), std::string::npos);
  EXPECT_EQ(RejectReasonText(1), "session ID collision");
  EXPECT_EQ(RejectReasonText(3), "server busy");
  EXPECT_EQ(RejectReasonText(9), "unknown reason 9");
}

}  // namespace
}  // namespace sender
