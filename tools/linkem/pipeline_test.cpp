// One direction's impairments in simulated time: datagrams pushed at chosen instants, taken at
// chosen instants, with exact expectations of what leaves when. No sockets, no sleeps.
#include "tools/linkem/pipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tools/linkem/testdata.h"

namespace linkem {
namespace {

using namespace std::chrono_literals;
using Time = Pipeline::Time;

// An arbitrary start, far from zero, so that no expectation depends on time zero.
constexpr Time t0 = 1000s;

using testdata::Numbered;
using testdata::NumberOf;

// Advances to `now` and returns the datagrams that left, in order, freeing their slots.
std::vector<std::vector<uint8_t>> take(Pipeline& p, Time now) {
  p.Advance(now);
  std::vector<std::vector<uint8_t>> out;
  for (uint32_t slot : p.Ready()) {
    const auto d = p.Data(slot);
    out.emplace_back(d.begin(), d.end());
  }
  p.ClearReady();
  return out;
}

// Pushes n numbered datagrams of len bytes, one every `gap` from `start`, taking what leaves
// as it goes, then takes the rest once `drain` has passed after the last. Returns what left.
std::vector<std::vector<uint8_t>> pushAll(Pipeline& p, uint32_t n, size_t len, Time gap = 0ns,
                                          Time start = t0, Time drain = 1s) {
  std::vector<std::vector<uint8_t>> out;
  Time t = start;
  for (uint32_t i = 0; i < n; ++i, t += gap) {
    for (auto& d : take(p, t)) out.push_back(std::move(d));
    EXPECT_TRUE(p.Push(Numbered(i, len), t));
  }
  for (auto& d : take(p, t + drain)) out.push_back(std::move(d));
  return out;
}

TEST(PipelineTest, WithoutImpairmentsEveryDatagramLeavesAtOnceAndUnchanged) {
  Pipeline p(Impairment{}, 1);
  EXPECT_TRUE(p.Push(Numbered(0, 100), t0));
  EXPECT_TRUE(p.Push(Numbered(1, MaxDatagram), t0));
  EXPECT_EQ(p.Advance(t0), Pipeline::Never);
  ASSERT_EQ(p.Ready().size(), 2u);
  EXPECT_EQ(std::vector<uint8_t>(p.Data(p.Ready()[0]).begin(), p.Data(p.Ready()[0]).end()),
            Numbered(0, 100));
  EXPECT_EQ(p.Data(p.Ready()[1]).size(), MaxDatagram);
  p.ClearReady();
  EXPECT_TRUE(p.Ready().empty());
  EXPECT_EQ(p.Free(), size_t{Pipeline::Slots});
  EXPECT_FALSE(p.Push(std::vector<uint8_t>(MaxDatagram + 1, 0), t0)) << "longer than a slot";
}

TEST(PipelineTest, SlotsRunOutUntilDatagramsLeave) {
  Pipeline p(Impairment{.Delay = 10ms}, 1);
  for (uint32_t i = 0; i < Pipeline::Slots; ++i) ASSERT_TRUE(p.Push(Numbered(i, 40), t0)) << i;
  EXPECT_EQ(p.Free(), 0u);
  EXPECT_FALSE(p.Push(Numbered(0, 40), t0));
  EXPECT_EQ(take(p, t0 + 10ms).size(), size_t{Pipeline::Slots});
  EXPECT_EQ(p.Free(), size_t{Pipeline::Slots});
  // Reading straight into a slot, and giving back one that got nothing.
  const uint32_t unused = p.Acquire();
  const uint32_t slot = p.Acquire();
  EXPECT_EQ(p.Free(), size_t{Pipeline::Slots} - 2);
  p.Unacquire(unused);
  const auto d = Numbered(9, 30);
  std::memcpy(p.Buffer(slot).data(), d.data(), d.size());
  p.Push(slot, d.size(), t0 + 10ms);
  EXPECT_EQ(take(p, t0 + 20ms), std::vector<std::vector<uint8_t>>{d});
}

struct LossCase {
  const char* name;
  Impairment imp;
  uint64_t minLost, maxLost;
  double minMeanRun;  // mean length of a run of consecutive losses
};

// ctest lists a case by its name rather than by a dump of its bytes.
void PrintTo(const LossCase& c, std::ostream* os) { *os << c.name; }

class LossTest : public ::testing::TestWithParam<LossCase> {};

TEST_P(LossTest, SeededLossIsCountedAndRepeatable) {
  const LossCase& c = GetParam();
  constexpr uint32_t n = 2000;
  auto delivered = [&](uint64_t seed) {
    Pipeline p(c.imp, seed);
    const auto got = pushAll(p, n, 200, 1us);
    std::set<uint32_t> seqs;
    for (const auto& d : got) seqs.insert(NumberOf(d));
    EXPECT_EQ(seqs.size(), got.size()) << "a datagram left twice";
    EXPECT_EQ(p.Counts().Lost + got.size(), n);
    return seqs;
  };
  const std::set<uint32_t> seqs = delivered(42);
  const uint64_t lost = n - seqs.size();
  EXPECT_GE(lost, c.minLost);
  EXPECT_LE(lost, c.maxLost);
  // Runs of consecutive losses show whether the loss is bursty.
  uint64_t runs = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (!seqs.contains(i) && (i == 0 || seqs.contains(i - 1))) ++runs;
  }
  ASSERT_GT(runs, 0u);
  EXPECT_GE(static_cast<double>(lost) / static_cast<double>(runs), c.minMeanRun);
  EXPECT_EQ(delivered(42), seqs) << "same seed, same traffic: same losses";
  EXPECT_NE(delivered(43), seqs) << "another seed, other losses";
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, LossTest,
    ::testing::Values(
        // Independent 10 %: 200 expected, 5 sigma is about 67; runs are short.
        LossCase{"independent", Impairment{.Loss = 0.10}, 133, 267, 1.0},
        // Bad state entered with 2 %, left with 25 %, loses everything: about 7.4 % lost in
        // runs averaging 4.
        LossCase{"bursty", Impairment{.BurstEnter = 0.02, .BurstExit = 0.25, .BurstLoss = 1.0}, 60,
                 300, 2.5}),
    [](const auto& c) { return std::string(c.param.name); });

TEST(PipelineTest, DuplicatesLeaveRightBehindTheirOriginal) {
  Pipeline p(Impairment{.Duplicate = 0.2}, 7);
  const auto got = pushAll(p, 500, 100);
  const uint64_t dups = p.Counts().Duplicated;
  EXPECT_GT(dups, 50u);
  EXPECT_LT(dups, 150u);
  ASSERT_EQ(got.size(), 500 + dups);
  std::map<uint32_t, int> seen;
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i], Numbered(NumberOf(got[i]), 100)) << "a copy differs";
    if (++seen[NumberOf(got[i])] == 2) {
      EXPECT_EQ(NumberOf(got[i - 1]), NumberOf(got[i])) << "a copy strayed from its original";
    }
  }
  EXPECT_EQ(seen.size(), 500u);
  for (auto [seq, times] : seen) EXPECT_LE(times, 2) << seq;
}

TEST(PipelineTest, CorruptionChangesOneByteAfterTheHeader) {
  Pipeline p(Impairment{.Corrupt = 1.0}, 3);
  constexpr uint32_t n = 200;
  const auto got = pushAll(p, n, 100);
  ASSERT_EQ(got.size(), n);
  testdata::ExpectOneByteDamagedAfterHeader(got, 100);
  EXPECT_EQ(p.Counts().Corrupted, n);
  // A datagram with nothing after the header passes untouched.
  ASSERT_TRUE(p.Push(Numbered(5, CorruptOffset), t0 + 2s));
  EXPECT_EQ(take(p, t0 + 2s), std::vector<std::vector<uint8_t>>{Numbered(5, CorruptOffset)});
  EXPECT_EQ(p.Counts().Corrupted, n);
}

TEST(PipelineTest, DelayHoldsEveryDatagramExactlyThatLong) {
  Pipeline p(Impairment{.Delay = 40ms}, 1);
  EXPECT_EQ(p.Advance(t0), Pipeline::Never);
  ASSERT_TRUE(p.Push(Numbered(0, 50), t0));
  ASSERT_TRUE(p.Push(Numbered(1, 50), t0 + 5ms));
  EXPECT_EQ(p.Advance(t0), t0 + 40ms);
  EXPECT_TRUE(take(p, t0 + 40ms - 1ns).empty());
  EXPECT_EQ(take(p, t0 + 40ms), std::vector<std::vector<uint8_t>>{Numbered(0, 50)});
  EXPECT_EQ(p.Advance(t0 + 40ms), t0 + 45ms);
  EXPECT_TRUE(take(p, t0 + 45ms - 1ns).empty());
  EXPECT_EQ(take(p, t0 + 45ms), std::vector<std::vector<uint8_t>>{Numbered(1, 50)});
  EXPECT_EQ(p.Advance(t0 + 45ms), Pipeline::Never);
}

TEST(PipelineTest, JitterDelaysWithinItsSpanAndAdvanceNamesEachReleaseTime) {
  Pipeline p(Impairment{.Delay = 10ms, .Jitter = 5ms}, 11);
  constexpr uint32_t n = 300;
  // Pushed ahead of time: nothing moves until Advance.
  for (uint32_t i = 0; i < n; ++i) ASSERT_TRUE(p.Push(Numbered(i, 60), t0 + i * 100us));
  // Stepping from one release time to the next, as the relay's loop does, meets each datagram
  // exactly when it falls due.
  std::map<uint32_t, Time> left;
  uint64_t inversions = 0;
  uint32_t last = 0;
  for (Time t = p.Advance(t0); t != Pipeline::Never; t = p.Advance(t)) {
    EXPECT_TRUE(take(p, t - 1ns).empty()) << "a datagram left before the time it was due";
    const auto got = take(p, t);
    ASSERT_FALSE(got.empty()) << "nothing fell due at the time named";
    for (const auto& d : got) {
      if (!left.empty() && NumberOf(d) < last) ++inversions;
      last = NumberOf(d);
      left[NumberOf(d)] = t;
    }
  }
  ASSERT_EQ(left.size(), n);
  Time shortest = Time::max(), longest = 0ns;
  for (auto [seq, at] : left) {
    const Time waited = at - (t0 + seq * 100us);
    shortest = std::min(shortest, waited);
    longest = std::max(longest, waited);
  }
  EXPECT_GE(shortest, 10ms);
  EXPECT_LT(longest, 15ms);
  EXPECT_GT(longest - shortest, 4ms) << "the jitter spreads the delays over its span";
  EXPECT_GT(inversions, 30u) << "jitter wider than the gap between datagrams reorders them";
}

TEST(PipelineTest, HeldDatagramsLeaveAtTheLongestHoldWhenNoneOvertakeThem) {
  Pipeline p(Impairment{.Reorder = 1.0, .ReorderGap = 3, .ReorderMaxHold = 20ms}, 5);
  for (uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(p.Push(Numbered(i, 64), t0 + i * 1ms));
  EXPECT_EQ(p.Counts().Reordered, 3u);
  EXPECT_EQ(p.Advance(t0 + 2ms), t0 + 20ms);
  EXPECT_TRUE(take(p, t0 + 20ms - 1ns).empty());
  EXPECT_EQ(take(p, t0 + 20ms), std::vector<std::vector<uint8_t>>{Numbered(0, 64)});
  EXPECT_EQ(p.Advance(t0 + 20ms), t0 + 21ms);
  EXPECT_EQ(take(p, t0 + 22ms),
            (std::vector<std::vector<uint8_t>>{Numbered(1, 64), Numbered(2, 64)}));
  EXPECT_EQ(p.Advance(t0 + 22ms), Pipeline::Never);
}

TEST(PipelineTest, HeldDatagramsLeaveAfterTheGapOrAtTheLongestHold) {
  constexpr int64_t gap = 3;
  Pipeline p(Impairment{.Reorder = 0.1, .ReorderGap = gap, .ReorderMaxHold = 20ms}, 5);
  constexpr uint32_t n = 1000;
  for (uint32_t i = 0; i < n; ++i) ASSERT_TRUE(p.Push(Numbered(i, 64), t0));
  auto got = take(p, t0);
  const uint64_t heldBack = p.Counts().Reordered;
  EXPECT_GT(heldBack, 50u);
  EXPECT_LT(heldBack, 150u);
  // Whatever is still held when no more datagrams follow leaves at the longest hold.
  const size_t atOnce = got.size();
  const Time next = p.Advance(t0);
  EXPECT_TRUE(next == Pipeline::Never || next == t0 + 20ms);
  const auto tail = take(p, t0 + 20ms);
  got.insert(got.end(), tail.begin(), tail.end());
  ASSERT_EQ(got.size(), n);
  // Every datagram is overtaken by no later one, or, held back, by exactly `gap` of them; the
  // held ones that no `gap` datagrams followed left at the longest hold.
  std::set<uint32_t> seen;
  uint64_t overtakenByGap = 0;
  for (size_t i = 0; i < atOnce; ++i) {
    const uint32_t seq = NumberOf(got[i]);
    EXPECT_TRUE(seen.insert(seq).second) << seq;
    size_t later = 0;
    for (size_t j = 0; j < i; ++j) later += NumberOf(got[j]) > seq ? 1 : 0;
    EXPECT_TRUE(later == 0 || later == size_t{gap}) << seq << " overtaken by " << later;
    if (later == size_t{gap}) ++overtakenByGap;
  }
  EXPECT_EQ(overtakenByGap + tail.size(), heldBack);
}

TEST(PipelineTest, RateCapSpacesDatagramsAndDropsBeyondTheQueue) {
  // 100 kB/s: a 1000-byte datagram every 10 ms once the bucket (8192 bytes, its least) is spent.
  Pipeline p(Impairment{.RateBytesPerSec = 100'000, .QueueBytes = 10'000}, 1);
  EXPECT_EQ(p.Advance(t0), Pipeline::Never);
  for (uint32_t i = 0; i < 30; ++i) ASSERT_TRUE(p.Push(Numbered(i, 1000), t0));
  // The queue takes ten datagrams; the twenty behind them are dropped at its tail.
  EXPECT_EQ(p.Counts().QueueDropped, 20u);
  // The full bucket lets eight go at once and leaves 192 bytes of tokens.
  const Time next = p.Advance(t0);
  ASSERT_EQ(p.Ready().size(), 8u);
  for (size_t i = 0; i < 8; ++i) {
    const auto d = p.Data(p.Ready()[i]);
    EXPECT_EQ(NumberOf({d.begin(), d.end()}), i);
  }
  p.ClearReady();
  // 808 bytes more take 8.08 ms (to within the rounding of the token count); the next one 10 ms
  // after that.
  EXPECT_GE(next, t0 + 8080us - 1us);
  EXPECT_LE(next, t0 + 8080us + 1us);
  EXPECT_TRUE(take(p, next - 2us).empty());
  EXPECT_EQ(take(p, next), std::vector<std::vector<uint8_t>>{Numbered(8, 1000)});
  const Time last = p.Advance(next);
  EXPECT_GE(last, next + 10ms - 1us);
  EXPECT_LE(last, next + 10ms + 1us);
  EXPECT_TRUE(take(p, last - 2us).empty());
  EXPECT_EQ(take(p, last), std::vector<std::vector<uint8_t>>{Numbered(9, 1000)});
  EXPECT_EQ(p.Advance(last), Pipeline::Never);
  // At the cap's own rate nothing more is dropped.
  Time t = last + 10ms;
  size_t sent = 0;
  for (uint32_t i = 0; i < 100; ++i, t += 10ms) {
    ASSERT_TRUE(p.Push(Numbered(100 + i, 1000), t));
    sent += take(p, t).size();
  }
  EXPECT_EQ(p.Counts().QueueDropped, 20u);
  EXPECT_EQ(sent + take(p, t + 1s).size(), 100u);
}

// Steps from one release time to the next until nothing waits, as the relay's loop does, and
// returns what left, in order.
std::vector<std::vector<uint8_t>> drain(Pipeline& p, Time start) {
  std::vector<std::vector<uint8_t>> out;
  for (Time t = start; t != Pipeline::Never; t = p.Advance(t)) {
    for (auto& d : take(p, t)) out.push_back(std::move(d));
  }
  return out;
}

// Like drain, but returns when each datagram left, by its number, and the numbers in the order
// they left.
std::pair<std::map<uint32_t, Time>, std::vector<uint32_t>> departures(Pipeline& p, Time start) {
  std::map<uint32_t, Time> at;
  std::vector<uint32_t> order;
  for (Time t = start; t != Pipeline::Never; t = p.Advance(t)) {
    for (const auto& d : take(p, t)) {
      at[NumberOf(d)] = t;
      order.push_back(NumberOf(d));
    }
  }
  return {at, order};
}

struct CapLossCase {
  const char* name;
  bool lossAfterCap;
};

void PrintTo(const CapLossCase& c, std::ostream* os) { *os << c.name; }

class CapLossTest : public ::testing::TestWithParam<CapLossCase> {};

// 100 datagrams of 1000 bytes at once into a 100 kB/s cap with room to queue them all: the k-th
// to pass the cap passes it when its 1000 bytes of tokens have come, eight at once from the full
// bucket (8192 bytes) and then one every 10 ms. Lost behind the cap, a datagram has taken its
// turn, so each survivor leaves at its own number's turn, with gaps where the lost ones would
// have left; lost in front of it, the survivors close up and leave one every 10 ms.
TEST_P(CapLossTest, LostDatagramsTakeTheirTurnAtTheCapOnlyWhenLostBehindIt) {
  const CapLossCase& c = GetParam();
  constexpr uint32_t n = 100;
  Pipeline p(Impairment{.Loss = 0.2,
                        .RateBytesPerSec = 100'000,
                        .QueueBytes = 1'000'000,
                        .LossAfterCap = c.lossAfterCap},
             9);
  for (uint32_t i = 0; i < n; ++i) ASSERT_TRUE(p.Push(Numbered(i, 1000), t0));
  const auto [at, order] = departures(p, t0);
  auto turn = [](size_t k) {
    return t0 + std::max<int64_t>(0, int64_t(k + 1) * 1000 - 8192) * 10us;
  };
  const uint64_t lost = n - order.size();
  EXPECT_GE(lost, 8u);
  EXPECT_LE(lost, 35u);
  EXPECT_EQ(p.Counts().Lost, lost);
  EXPECT_EQ(p.Counts().QueueDropped, 0u);
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << "the cap keeps the order";
  for (size_t rank = 0; rank < order.size(); ++rank) {
    const uint32_t seq = order[rank];
    const Time want = turn(c.lossAfterCap ? seq : rank);
    EXPECT_LE(at.at(seq), want + 2us) << "datagram " << seq << ", the " << rank << "th to leave";
    EXPECT_GE(at.at(seq), want - 2us) << "datagram " << seq << ", the " << rank << "th to leave";
  }
  const Time last = at.at(order.back());
  if (c.lossAfterCap) {
    EXPECT_GE(last, turn(order.back()) - 2us) << "the last survivor waited for the lost ones";
  } else {
    EXPECT_LE(last, turn(order.size() - 1) + 2us) << "the survivors were slowed by lost ones";
  }
}

INSTANTIATE_TEST_SUITE_P(Placement, CapLossTest,
                         ::testing::Values(CapLossCase{"LossBeforeTheCap", false},
                                           CapLossCase{"LossAfterTheCap", true}),
                         [](const auto& c) { return std::string(c.param.name); });

// Behind the cap the k-th datagram to leave meets the k-th loss draw, and the stages in front of
// it draw per arrival as before, so the same datagrams give the same run whether they come all
// at once or spread out, as long as the queue takes them all.
TEST(PipelineTest, LossBehindTheCapRepeatsForASeedWhateverTheArrivalTimes) {
  const Impairment imp{.Loss = 0.1,
                       .BurstEnter = 0.05,
                       .BurstExit = 0.3,
                       .Duplicate = 0.1,
                       .Corrupt = 0.2,
                       .RateBytesPerSec = 100'000,
                       .QueueBytes = 1'000'000,
                       .LossAfterCap = true};
  constexpr uint32_t n = 300;
  auto run = [&](uint64_t seed, Time gap) {
    Pipeline p(imp, seed);
    auto got = pushAll(p, n, 1000, gap, t0, 0ns);
    const auto rest = drain(p, t0 + (n - 1) * gap);
    got.insert(got.end(), rest.begin(), rest.end());
    EXPECT_EQ(p.Counts().QueueDropped, 0u);
    EXPECT_EQ(got.size() + p.Counts().Lost, n + p.Counts().Duplicated);
    return got;
  };
  const auto atOnce = run(5, 0ns);
  EXPECT_GT(atOnce.size(), n * 3 / 4);
  EXPECT_LT(atOnce.size(), n);
  EXPECT_TRUE(run(5, 0ns) == atOnce) << "same seed, same traffic: same run";
  EXPECT_TRUE(run(5, 3ms) == atOnce) << "the arrival times moved the losses";
  EXPECT_FALSE(run(6, 0ns) == atOnce) << "another seed, another run";
}

TEST(PipelineTest, LossAfterCapWithoutACapChangesNothing) {
  Impairment imp{.Loss = 0.1,
                 .BurstEnter = 0.05,
                 .BurstExit = 0.3,
                 .Duplicate = 0.1,
                 .Delay = 2ms,
                 .Jitter = 1ms,
                 .Corrupt = 0.2};
  Pipeline before(imp, 3);
  const auto want = pushAll(before, 500, 200, 100us);
  imp.LossAfterCap = true;
  Pipeline after(imp, 3);
  EXPECT_TRUE(pushAll(after, 500, 200, 100us) == want);
  EXPECT_EQ(after.Counts().Lost, before.Counts().Lost);
  EXPECT_GT(after.Counts().Lost, 0u);
}

TEST(PipelineTest, TagsTravelWithTheirDatagramAndItsCopy) {
  Pipeline p(Impairment{.Duplicate = 0.3,
                        .Reorder = 0.2,
                        .Delay = 1ms,
                        .Jitter = 2ms,
                        .RateBytesPerSec = 1'000'000},
             4);
  constexpr uint32_t n = 300;
  Time t = t0;
  size_t left = 0;
  auto check = [&](Time now) {
    p.Advance(now);
    for (uint32_t slot : p.Ready()) {
      const auto d = p.Data(slot);
      EXPECT_EQ(p.Tag(slot), NumberOf({d.begin(), d.end()}) % 3 + 7);
      ++left;
    }
    p.ClearReady();
  };
  for (uint32_t i = 0; i < n; ++i, t += 50us) {
    check(t);
    ASSERT_TRUE(p.Push(Numbered(i, 100), t, i % 3 + 7));
  }
  for (Time next = p.Advance(t); next != Pipeline::Never; next = p.Advance(next)) check(next);
  EXPECT_EQ(left, n + p.Counts().Duplicated);
  EXPECT_GT(p.Counts().Duplicated, 0u);
}

}  // namespace
}  // namespace linkem
