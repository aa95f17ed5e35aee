#include "tools/linkem/linkem.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/scope.h"
#include "testsupport/udppeer.h"
#include "tools/linkem/testdata.h"

namespace linkem {
namespace {

using namespace std::chrono_literals;

// 127.0.0.1 at the given port.
platform::UDPAddr loopback(uint16_t port) {
  return platform::ResolveUDPAddr("127.0.0.1:" + std::to_string(port)).value();
}

// A loopback socket for the two ends of the relay, with room for a burst.
struct Sock : testsupport::UDPPeer {
  Sock() : UDPPeer(4 << 20) {}
  // The next datagram, or nothing after `timeout`.
  std::optional<std::vector<uint8_t>> Recv(std::chrono::milliseconds timeout = 2000ms,
                                           platform::UDPAddr* from = nullptr) {
    return UDPPeer::Recv(timeout, from);
  }
};

// Polls a condition until it holds or the bound runs out.
bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds bound = 5000ms) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

using testdata::Numbered;
using testdata::NumberOf;

struct Harness {
  Sock client;
  Sock peer;
  std::unique_ptr<Relay> relay;

  explicit Harness(Config cfg) {
    cfg.Listen = loopback(0);
    cfg.Target = peer.Addr();
    auto r = NewRelay(cfg);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
    relay = std::move(*r);
    relay->Start();
  }

  // Sends n numbered datagrams through the relay in small groups (so no socket buffer overflows)
  // and returns every datagram that reached the peer, in arrival order.
  std::vector<std::vector<uint8_t>> Pump(uint32_t n, size_t len) {
    for (uint32_t sent = 0; sent < n;) {
      const uint32_t group = std::min<uint32_t>(100, n - sent);
      for (uint32_t i = 0; i < group; ++i) {
        client.SendTo(Numbered(sent + i, len), relay->ListenAddr());
      }
      sent += group;
      EXPECT_TRUE(waitUntil([&] { return relay->Stats(Direction::Forward).Received >= sent; }));
    }
    // Everything received has been decided once nothing is in flight any more.
    EXPECT_TRUE(waitUntil([&] {
      const auto s = relay->Stats(Direction::Forward);
      return s.Forwarded + s.Lost + s.QueueDropped == s.Received + s.Duplicated;
    }));
    const uint64_t forwarded = relay->Stats(Direction::Forward).Forwarded;
    std::vector<std::vector<uint8_t>> got;
    for (uint64_t i = 0; i < forwarded; ++i) {
      auto d = peer.Recv();
      if (!d) break;
      got.push_back(std::move(*d));
    }
    EXPECT_EQ(got.size(), forwarded);
    EXPECT_FALSE(peer.Recv(20ms).has_value()) << "more datagrams arrived than were forwarded";
    return got;
  }
};

TEST(RelayTest, ForwardsUnchangedAndRelaysRepliesToTheLastClient) {
  Harness h(Config{});
  auto got = h.Pump(50, 1400);
  ASSERT_EQ(got.size(), 50u);
  for (uint32_t i = 0; i < 50; ++i) EXPECT_EQ(got[i], Numbered(i, 1400)) << i;

  // A reply from the target goes to the client that sent last, through the listen address.
  platform::UDPAddr relayOut;
  h.client.SendTo(Numbered(99, 10), h.relay->ListenAddr());
  ASSERT_TRUE(h.peer.Recv(2000ms, &relayOut).has_value());
  h.peer.SendTo(Numbered(7, 30), relayOut);
  platform::UDPAddr from;
  auto reply = h.client.Recv(2000ms, &from);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, Numbered(7, 30));
  EXPECT_EQ(from.Port(), h.relay->ListenAddr().Port());

  Sock other;  // a new client takes over the reply path
  other.SendTo(Numbered(100, 10), h.relay->ListenAddr());
  ASSERT_TRUE(h.peer.Recv().has_value());
  h.peer.SendTo(Numbered(8, 30), relayOut);
  auto reply2 = other.Recv();
  ASSERT_TRUE(reply2.has_value());
  EXPECT_EQ(*reply2, Numbered(8, 30));
  EXPECT_FALSE(h.client.Recv(20ms).has_value());

  EXPECT_TRUE(waitUntil([&] { return h.relay->Stats(Direction::Reverse).Forwarded == 2; }));
  const auto rev = h.relay->Stats(Direction::Reverse);
  EXPECT_EQ(rev.Received, 2u);
  EXPECT_EQ(rev.Forwarded, 2u);
  const auto fwd = h.relay->Stats(Direction::Forward);
  EXPECT_EQ(fwd.Forwarded, 52u);
  EXPECT_EQ(fwd.BytesForwarded, 50u * 1400 + 20);
}

// What each kind of impairment does is the pipeline's own test (pipeline_test.cpp); here, that
// the relay's forward direction is a Pipeline with the configuration's settings and seed: over
// real sockets it lets through, datagram for datagram and byte for byte, what a Pipeline alone
// lets through from the same traffic, and counts the same.
TEST(RelayTest, ImpairsAsItsPipelineDoes) {
  Config cfg;
  cfg.Forward = Impairment{
      .Loss = 0.05, .BurstEnter = 0.02, .BurstExit = 0.25, .Duplicate = 0.1, .Corrupt = 0.1};
  cfg.Seed = 42;
  Harness h(cfg);
  constexpr uint32_t n = 500;
  const auto got = h.Pump(n, 200);

  Pipeline model(cfg.Forward, cfg.Seed);
  std::vector<std::vector<uint8_t>> want;
  for (uint32_t i = 0; i < n; ++i) {
    ASSERT_TRUE(model.Push(Numbered(i, 200), Pipeline::Time(0)));
    model.Advance(Pipeline::Time(0));
    for (uint32_t slot : model.Ready()) {
      const auto d = model.Data(slot);
      want.emplace_back(d.begin(), d.end());
    }
    model.ClearReady();
  }
  EXPECT_TRUE(got == want) << "the relay delivered " << got.size() << " datagrams, the pipeline "
                           << want.size();
  const auto s = h.relay->Stats(Direction::Forward);
  EXPECT_EQ(s.Received, n);
  EXPECT_EQ(s.Lost, model.Counts().Lost);
  EXPECT_EQ(s.Duplicated, model.Counts().Duplicated);
  EXPECT_EQ(s.Corrupted, model.Counts().Corrupted);
  EXPECT_GT(s.Lost, 0u);
  EXPECT_GT(s.Duplicated, 0u);
  EXPECT_GT(s.Corrupted, 0u);
}

TEST(RelayTest, DuplicatesAreCountedAndDelivered) {
  Config cfg;
  cfg.Forward.Duplicate = 0.2;
  Harness h(cfg);
  auto got = h.Pump(500, 100);
  const auto s = h.relay->Stats(Direction::Forward);
  EXPECT_GT(s.Duplicated, 50u);
  EXPECT_LT(s.Duplicated, 150u);
  EXPECT_EQ(s.Forwarded, 500 + s.Duplicated);
  std::map<uint32_t, int> seen;
  for (const auto& d : got) ++seen[NumberOf(d)];
  EXPECT_EQ(seen.size(), 500u);
  uint64_t twice = 0;
  for (auto [seq, n] : seen) {
    EXPECT_LE(n, 2) << seq;
    if (n == 2) ++twice;
  }
  EXPECT_EQ(twice, s.Duplicated);
}

TEST(RelayTest, CorruptionChangesOneByteAfterTheHeader) {
  Config cfg;
  cfg.Forward.Corrupt = 1.0;
  Harness h(cfg);
  constexpr uint32_t n = 200;
  auto got = h.Pump(n, 100);
  ASSERT_EQ(got.size(), n);
  testdata::ExpectOneByteDamagedAfterHeader(got, 100);
  EXPECT_EQ(h.relay->Stats(Direction::Forward).Corrupted, n);

  // A datagram with nothing after the header passes untouched.
  h.client.SendTo(Numbered(5, CorruptOffset), h.relay->ListenAddr());
  auto small = h.peer.Recv();
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(*small, Numbered(5, CorruptOffset));
  EXPECT_EQ(h.relay->Stats(Direction::Forward).Corrupted, n);
}

TEST(RelayTest, ReorderingHoldsDatagramsBackButDeliversAll) {
  Config cfg;
  cfg.Forward.Reorder = 0.1;
  cfg.Forward.ReorderGap = 3;
  cfg.Forward.ReorderMaxHold = 20ms;
  Harness h(cfg);
  auto got = h.Pump(1000, 64);
  ASSERT_EQ(got.size(), 1000u);
  std::set<uint32_t> seqs;
  uint64_t inversions = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    seqs.insert(NumberOf(got[i]));
    if (i > 0 && NumberOf(got[i]) < NumberOf(got[i - 1])) ++inversions;
  }
  EXPECT_EQ(seqs.size(), 1000u);
  const auto s = h.relay->Stats(Direction::Forward);
  EXPECT_GT(s.Reordered, 50u);
  EXPECT_GT(inversions, 30u);
  EXPECT_LE(inversions, s.Reordered);
}

TEST(RelayTest, DelayHoldsEveryDatagramAtLeastThatLong) {
  Config cfg;
  cfg.Reverse.Delay = 40ms;
  Harness h(cfg);
  platform::UDPAddr relayOut;
  h.client.SendTo(Numbered(1, 40), h.relay->ListenAddr());
  ASSERT_TRUE(h.peer.Recv(2000ms, &relayOut).has_value());
  const auto t0 = std::chrono::steady_clock::now();
  h.peer.SendTo(Numbered(2, 40), relayOut);
  ASSERT_TRUE(h.client.Recv().has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 40ms);
}

TEST(RelayTest, RateCapQueuesThenDrops) {
  Config cfg;
  cfg.Forward.RateBytesPerSec = 200'000;
  cfg.Forward.QueueBytes = 20'000;
  Harness h(cfg);
  constexpr uint32_t n = 300;
  const auto t0 = std::chrono::steady_clock::now();
  for (uint32_t i = 0; i < n; ++i) h.client.SendTo(Numbered(i, 1000), h.relay->ListenAddr());
  ASSERT_TRUE(waitUntil([&] {
    const auto s = h.relay->Stats(Direction::Forward);
    return s.Received == n && s.Forwarded + s.QueueDropped == n;
  }));
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const auto s = h.relay->Stats(Direction::Forward);
  EXPECT_GT(s.QueueDropped, 0u);
  // Bucket (8 KiB) + queue (20 kB) + what the rate allowed meanwhile, in whole datagrams.
  EXPECT_LE(static_cast<double>(s.Forwarded), (8192 + 20'000 + 200'000 * elapsed) / 1000 + 1);
  EXPECT_GE(s.Forwarded, 20u);
  uint64_t arrived = 0;
  while (h.peer.Recv(arrived < s.Forwarded ? 2000ms : 20ms)) ++arrived;
  EXPECT_EQ(arrived, s.Forwarded);
}

TEST(RelayTest, OversizedDatagramIsDroppedAndCounted) {
  Harness h(Config{});
  h.client.SendTo(std::vector<uint8_t>(MaxDatagram + 1, 1), h.relay->ListenAddr());
  h.client.SendTo(Numbered(1, MaxDatagram), h.relay->ListenAddr());
  auto d = h.peer.Recv();
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->size(), MaxDatagram);
  // The counters are published just after the send.
  EXPECT_TRUE(waitUntil([&] { return h.relay->Stats(Direction::Forward).Forwarded == 1; }));
  const auto s = h.relay->Stats(Direction::Forward);
  EXPECT_EQ(s.Truncated, 1u);
  EXPECT_EQ(s.Forwarded, 1u);
}

TEST(RelayTest, StopsWhenIdle) {
  Config cfg;
  cfg.IdleTimeout = 50ms;
  Harness h(cfg);
  EXPECT_TRUE(h.relay->Wait(5s));
  EXPECT_TRUE(h.relay->StoppedIdle());
}

TEST(RelayTest, StopEndsTheRelayAtOnce) {
  Harness h(Config{});
  EXPECT_FALSE(h.relay->Wait(10ms));
  h.relay->Stop();
  EXPECT_TRUE(h.relay->Wait(0ms));
  EXPECT_FALSE(h.relay->StoppedIdle());
  h.relay->Stop();  // a second call is harmless
}

TEST(RelayTest, RejectsBadConfig) {
  Config cfg;
  cfg.Listen = loopback(0);
  cfg.Target = loopback(9);
  cfg.Forward.Loss = 1.5;
  EXPECT_FALSE(NewRelay(cfg).has_value());
  cfg.Forward.Loss = 0;
  cfg.Reverse.Jitter = -1ms;
  EXPECT_FALSE(NewRelay(cfg).has_value());
  Config noTarget;  // nor one without a port
  noTarget.Target = loopback(0);
  noTarget.Listen = loopback(0);
  EXPECT_FALSE(NewRelay(noTarget).has_value());
  Config pairs;  // in any pair, and no more pairs than one thread can wait on
  pairs.Listen = loopback(0);
  pairs.Target = loopback(9);
  pairs.MorePairs = {Pair{loopback(0), loopback(0)}};
  EXPECT_FALSE(NewRelay(pairs).has_value());
  pairs.MorePairs.assign(MaxPairs, Pair{loopback(0), loopback(9)});
  auto tooMany = NewRelay(pairs);
  ASSERT_FALSE(tooMany.has_value());
  EXPECT_EQ(tooMany.error().Message(), "65 client/target pairs, at most 64");
}

// Two client/target pairs through one relay, pair k's client and target at index k.
struct TwoPairs {
  Sock clients[2];
  Sock peers[2];
  std::unique_ptr<Relay> relay;

  explicit TwoPairs(Config cfg) {
    cfg.Listen = loopback(0);
    cfg.Target = peers[0].Addr();
    cfg.MorePairs = {Pair{loopback(0), peers[1].Addr()}};
    auto r = NewRelay(cfg);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
    relay = std::move(*r);
    relay->Start();
  }
};

TEST(RelayTest, EachPairCarriesOnlyItsOwnDatagramsAndReplies) {
  TwoPairs h(Config{});
  ASSERT_EQ(h.relay->Pairs(), 2u);
  EXPECT_EQ(h.relay->ListenAddr(), h.relay->ListenAddr(0));
  EXPECT_NE(h.relay->ListenAddr(0).Port(), h.relay->ListenAddr(1).Port());
  // Interleaved, so that pair 1's client is the last one the relay has heard from.
  for (uint32_t i = 0; i < 20; ++i) {
    h.clients[0].SendTo(Numbered(i, 100), h.relay->ListenAddr(0));
    h.clients[1].SendTo(Numbered(1000 + i, 100), h.relay->ListenAddr(1));
  }
  platform::UDPAddr relayOut[2];
  for (uint32_t k = 0; k < 2; ++k) {
    for (uint32_t i = 0; i < 20; ++i) {
      auto d = h.peers[k].Recv(2000ms, &relayOut[k]);
      ASSERT_TRUE(d.has_value()) << "pair " << k << ", datagram " << i;
      EXPECT_EQ(*d, Numbered(k * 1000 + i, 100)) << "pair " << k;
    }
    EXPECT_FALSE(h.peers[k].Recv(20ms).has_value()) << "pair " << k << " got another's datagram";
  }
  EXPECT_NE(relayOut[0].Port(), relayOut[1].Port()) << "the pairs share a target socket";

  // Each target's reply goes back through its pair's listen address to its pair's client alone.
  for (uint32_t k = 0; k < 2; ++k) {
    h.peers[k].SendTo(Numbered(7 + k, 30), relayOut[k]);
    platform::UDPAddr from;
    auto reply = h.clients[k].Recv(2000ms, &from);
    ASSERT_TRUE(reply.has_value()) << "pair " << k;
    EXPECT_EQ(*reply, Numbered(7 + k, 30));
    EXPECT_EQ(from.Port(), h.relay->ListenAddr(k).Port());
    EXPECT_FALSE(h.clients[1 - k].Recv(20ms).has_value())
        << "pair " << k << "'s reply reached the other pair's client";
  }
  EXPECT_TRUE(waitUntil([&] { return h.relay->Stats(Direction::Reverse).Forwarded == 2; }));
  const auto fwd = h.relay->Stats(Direction::Forward);
  EXPECT_EQ(fwd.Received, 40u);
  EXPECT_EQ(fwd.Forwarded, 40u);
  EXPECT_EQ(h.relay->Stats(Direction::Reverse).Unroutable, 0u);
}

// Each client offers twice the link's rate, so that either alone would fill it. Through one
// shared cap the two together get the rate once, not once each, and each a fair part of it. The
// clients space their datagrams at random: two senders in lock-step would meet the drop-tail
// queue in the same order every time, and the first would take every place it frees, as on a
// real router.
TEST(RelayTest, PairsShareOneRateCapFairly) {
  constexpr uint64_t rate = 400'000;
  constexpr size_t len = 1000;
  constexpr auto sendFor = 600ms;
  // Twice the rate each: a datagram every 1.25 ms on average.
  constexpr int64_t meanGapNs = 1'000'000'000LL * len / (2 * rate);
  Config cfg;
  cfg.Forward.RateBytesPerSec = rate;
  cfg.Forward.QueueBytes = 20'000;
  TwoPairs h(cfg);

  // The targets count what reaches them, on threads of their own, so that no socket buffer
  // overflows while the clients send; a datagram's number tells its pair.
  std::atomic<bool> stop{false};
  std::array<std::atomic<uint64_t>, 2> arrived{};
  std::array<std::atomic<uint64_t>, 2> strays{};
  std::vector<std::thread> threads;
  const platform::ScopeExit joinAll([&] {
    stop = true;
    for (auto& t : threads) t.join();
  });
  for (uint32_t k = 0; k < 2; ++k) {
    threads.emplace_back([&, k] {
      while (!stop.load()) {
        if (auto d = h.peers[k].Recv(10ms)) ++(NumberOf(*d) / 1'000'000 == k ? arrived : strays)[k];
      }
    });
  }
  // The sleep paces what each client offers; nothing waits on it.
  const auto start = std::chrono::steady_clock::now();
  std::array<uint32_t, 2> sent{};
  std::vector<std::thread> clients;
  for (uint32_t k = 0; k < 2; ++k) {
    clients.emplace_back([&, k] {
      std::mt19937_64 rng(k + 1);
      std::uniform_int_distribution<int64_t> gap(0, 2 * meanGapNs);
      for (auto next = start; next < start + sendFor; next += std::chrono::nanoseconds(gap(rng))) {
        std::this_thread::sleep_until(next);
        h.clients[k].SendTo(Numbered(k * 1'000'000 + sent[k]++, len), h.relay->ListenAddr(k));
      }
    });
  }
  for (auto& c : clients) c.join();
  const uint64_t total = sent[0] + sent[1];
  ASSERT_TRUE(waitUntil([&] {
    const auto s = h.relay->Stats(Direction::Forward);
    return s.Received == total && s.Forwarded + s.QueueDropped == total;
  }));
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const auto s = h.relay->Stats(Direction::Forward);
  ASSERT_TRUE(
      waitUntil([&] { return arrived[0] + arrived[1] + strays[0] + strays[1] >= s.Forwarded; }));
  EXPECT_EQ(strays[0] + strays[1], 0u) << "a datagram reached the other pair's target";
  const uint64_t got = arrived[0] + arrived[1];
  EXPECT_EQ(got, s.Forwarded);

  // At most the full bucket (8 KiB at this rate) and the rate meanwhile, and at least most of
  // the rate over the time the clients sent: the two filled the link once.
  EXPECT_LE(static_cast<double>(s.BytesForwarded), 8192 + rate * elapsed + len);
  EXPECT_GE(static_cast<double>(s.BytesForwarded),
            0.6 * rate * std::chrono::duration<double>(sendFor).count());
  EXPECT_GT(s.QueueDropped, 0u);
  for (uint32_t k = 0; k < 2; ++k) {
    const double share = static_cast<double>(arrived[k]) / static_cast<double>(got);
    EXPECT_GT(share, 0.33) << "pair " << k << " got " << arrived[k] << " of " << got;
    EXPECT_LT(share, 0.67) << "pair " << k << " got " << arrived[k] << " of " << got;
  }
}

TEST(ParseImpairmentTest, AppliesSettingsOnTop) {
  Impairment imp{.Loss = 0.5, .Duplicate = 0.1};
  auto r = ParseImpairment(
      "loss=0.02,burst-enter=0.01,burst-exit=0.3,burst-loss=0.9,reorder=0.05,reorder-gap=5,"
      "reorder-hold=3ms,delay=1.5ms,jitter=250us,corrupt=0.001,rate=1000000,queue=50000",
      &imp);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(imp.Loss, 0.02);
  EXPECT_EQ(imp.Duplicate, 0.1);  // untouched
  EXPECT_EQ(imp.BurstEnter, 0.01);
  EXPECT_EQ(imp.BurstExit, 0.3);
  EXPECT_EQ(imp.BurstLoss, 0.9);
  EXPECT_EQ(imp.Reorder, 0.05);
  EXPECT_EQ(imp.ReorderGap, 5);
  EXPECT_EQ(imp.ReorderMaxHold, 3ms);
  EXPECT_EQ(imp.Delay, 1500us);
  EXPECT_EQ(imp.Jitter, 250us);
  EXPECT_EQ(imp.Corrupt, 0.001);
  EXPECT_EQ(imp.RateBytesPerSec, 1'000'000u);
  EXPECT_EQ(imp.QueueBytes, 50'000u);
  EXPECT_EQ(FormatImpairment(Impairment{}), "none");
  EXPECT_EQ(FormatImpairment(Impairment{.Loss = 0.02, .Delay = 5ms}), "loss=0.02 delay=5ms");
}

TEST(ParseImpairmentTest, RejectsBadSettingsAndLeavesTargetUnchanged) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"loss=1.5", "loss: want a probability between 0 and 1, got \"1.5\""},
      {"loss=x", "loss: want a probability between 0 and 1, got \"x\""},
      {"loss=0.1,wobble=2", "unknown setting \"wobble\""},
      {"delay", "\"delay\": want key=value"},
      {"delay=5parsecs", "delay: invalid duration \"5parsecs\": unknown unit \"parsecs\""},
      {"rate=-5", "rate: want a whole number, got \"-5\""},
      {"reorder-gap=0", "reorder-gap: want 1 to 1000, got 0"},
      {"loss-after-cap=yes", "loss-after-cap: want true, false, 1 or 0, got \"yes\""},
      {"loss-after-cap", "\"loss-after-cap\": want key=value"},
  };
  for (const auto& c : cases) {
    Impairment imp{.Loss = 0.3};
    auto r = ParseImpairment(c.text, &imp);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().Message(), c.message);
    EXPECT_EQ(imp.Loss, 0.3) << c.text;
  }
}

TEST(ParseImpairmentTest, LossAfterCapIsABooleanShownWhenOn) {
  const struct {
    const char* text;
    bool from, want;
  } cases[] = {
      {"loss-after-cap=true", false, true},
      {"loss-after-cap=1", false, true},
      {"loss-after-cap=false", true, false},
      {"loss-after-cap=0", true, false},
      {"rate=1000", true, true},  // untouched when not named
  };
  for (const auto& c : cases) {
    Impairment imp{.LossAfterCap = c.from};
    auto r = ParseImpairment(c.text, &imp);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().Message();
    EXPECT_EQ(imp.LossAfterCap, c.want) << c.text;
  }
  const Impairment on{.Loss = 0.1, .RateBytesPerSec = 1000, .LossAfterCap = true};
  EXPECT_EQ(FormatImpairment(on), "loss=0.1 rate=1000 loss-after-cap=true");
  EXPECT_EQ(FormatImpairment(Impairment{.Loss = 0.1, .RateBytesPerSec = 1000}),
            "loss=0.1 rate=1000");
  // The summary reads back as the settings it came from.
  std::string summary = FormatImpairment(on);
  std::replace(summary.begin(), summary.end(), ' ', ',');
  Impairment back;
  ASSERT_TRUE(ParseImpairment(summary, &back).has_value());
  EXPECT_TRUE(back.LossAfterCap);
  EXPECT_EQ(back.Loss, 0.1);
  EXPECT_EQ(back.RateBytesPerSec, 1000u);
}

TEST(ParseDurationTest, GoStyleDurations) {
  EXPECT_EQ(*ParseDuration("0"), 0ns);
  EXPECT_EQ(*ParseDuration("300ms"), 300ms);
  EXPECT_EQ(*ParseDuration("1.5s"), 1500ms);
  EXPECT_EQ(*ParseDuration("1m30s"), 90s);
  EXPECT_EQ(*ParseDuration("250us"), 250us);
  EXPECT_EQ(*ParseDuration("10ns"), 10ns);
  EXPECT_FALSE(ParseDuration("").has_value());
  EXPECT_FALSE(ParseDuration("5").has_value());
  EXPECT_FALSE(ParseDuration("ms").has_value());
  // Beyond what 64 bits of nanoseconds hold: refused, not wrapped or rounded into something else.
  EXPECT_FALSE(ParseDuration("3000000h").has_value());
  EXPECT_FALSE(ParseDuration("9223372036854775808ns").has_value());
  EXPECT_EQ(ParseDuration("5x").error().Message(), "invalid duration \"5x\": unknown unit \"x\"");
  Impairment imp;
  auto r = ParseImpairment("delay=3000000h", &imp);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "delay: invalid duration \"3000000h\"");
  EXPECT_EQ(imp.Delay, 0ns);
}

}  // namespace
}  // namespace linkem
