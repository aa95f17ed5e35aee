#include "sender/repair.h"

#include <gtest/gtest.h>

#include <vector>

namespace sender {
namespace {

using namespace std::chrono_literals;
using TimePoint = RepairScheduler::TimePoint;

const TimePoint t0 = TimePoint{} + 1000s;

std::vector<uint64_t> drain(RepairScheduler& r, TimePoint now) {
  std::vector<uint64_t> out;
  while (auto c = r.Next(now)) out.push_back(*c);
  return out;
}

RepairScheduler sentAll(uint64_t total, TimePoint at) {
  RepairScheduler r = NewRepairScheduler(total, 100ms);
  for (uint64_t c = 0; c < total; ++c) r.OnOriginalSent(c, at);
  return r;
}

TEST(RepairSchedulerTest, NackedChunkIsResentOnceThenHeldOff) {
  RepairScheduler r = sentAll(1000, t0);
  const std::vector<uint64_t> nacks = {5, 7, 9};
  // Within the hold-off of the original send the NACK is taken as stale.
  EXPECT_EQ(r.OnHeartbeat(t0 + 50ms, 4, nacks), 0u);
  EXPECT_TRUE(drain(r, t0 + 50ms).empty());

  EXPECT_EQ(r.OnHeartbeat(t0 + 150ms, 4, nacks), 3u);
  // The same NACKs again before anything was sent: queued once, counted once.
  EXPECT_EQ(r.OnHeartbeat(t0 + 160ms, 4, nacks), 0u);
  EXPECT_EQ(drain(r, t0 + 160ms), (std::vector<uint64_t>{5, 7, 9}));
  EXPECT_EQ(r.Retransmitted(), 3u);

  // A heartbeat built before the copies arrived: held off.
  EXPECT_EQ(r.OnHeartbeat(t0 + 200ms, 4, nacks), 0u);
  EXPECT_TRUE(drain(r, t0 + 200ms).empty());
  // One hold-off later 7 is still missing: the copy was lost too.
  EXPECT_EQ(r.OnHeartbeat(t0 + 260ms, 6, std::vector<uint64_t>{7}), 1u);
  EXPECT_EQ(drain(r, t0 + 260ms), (std::vector<uint64_t>{7}));
  EXPECT_EQ(r.Retransmitted(), 4u);
}

TEST(RepairSchedulerTest, NackedChunkWhoseSendWasForgottenIsResent) {
  // Far more chunks than the ring remembers: chunk 2's entry now belongs to a later chunk.
  RepairScheduler r = sentAll(200000, t0);
  EXPECT_EQ(r.OnHeartbeat(t0 + 1s, 1, std::vector<uint64_t>{2}), 1u);
  EXPECT_EQ(drain(r, t0 + 1s), std::vector<uint64_t>{2});
  // The tail probe's watermark chunk likewise.
  r.OnHeartbeat(t0 + 2s, 3, std::vector<uint64_t>{});
  r.StartTailProbe();
  EXPECT_EQ(r.Next(t0 + 2s), std::optional<uint64_t>(4));
}

TEST(RepairSchedulerTest, HoldoffFollowsSetHoldoff) {
  RepairScheduler r = sentAll(100, t0);
  r.SetHoldoff(10ms);
  EXPECT_EQ(r.OnHeartbeat(t0 + 20ms, 2, std::vector<uint64_t>{3}), 1u);
  EXPECT_EQ(drain(r, t0 + 20ms), std::vector<uint64_t>{3});
}

TEST(RepairSchedulerTest, IgnoresNacksOutsideTheFileOrBelowTheWatermark) {
  RepairScheduler r = sentAll(100, t0);
  EXPECT_EQ(r.OnHeartbeat(t0 + 1s, 50, std::vector<uint64_t>{10, 100, 5000}), 0u);
  EXPECT_TRUE(drain(r, t0 + 1s).empty());
  EXPECT_EQ(r.AckedBelow(), 51u);
}

TEST(RepairSchedulerTest, QueuedChunkThatArrivesMeanwhileIsSkipped) {
  RepairScheduler r = sentAll(100, t0);
  EXPECT_EQ(r.OnHeartbeat(t0 + 1s, 3, std::vector<uint64_t>{4, 8}), 2u);
  r.OnHeartbeat(t0 + 1s, 5, {});  // 4 came in after all (reordered)
  EXPECT_EQ(drain(r, t0 + 1s), std::vector<uint64_t>{8});
}

TEST(RepairSchedulerTest, WatermarkZeroProvesNothing) {
  RepairScheduler r = sentAll(100, t0);
  // The receiver misses chunk 0 and says so; the watermark stays 0.
  EXPECT_EQ(r.OnHeartbeat(t0 + 1s, 0, std::vector<uint64_t>{0, 1}), 2u);
  EXPECT_EQ(r.AckedBelow(), 0u);
  EXPECT_EQ(drain(r, t0 + 1s), (std::vector<uint64_t>{0, 1}));
}

TEST(RepairSchedulerTest, TailProbeSendsWatermarkChunkThenEverythingAfterTheHighestShown) {
  RepairScheduler r = sentAll(100, t0);
  r.OnHeartbeat(t0 + 1s, 40, std::vector<uint64_t>{41, 90});
  EXPECT_EQ(r.HighestShown(), 90u);
  drain(r, t0 + 1s);  // 41 and 90 go as NACK repairs
  r.OnHeartbeat(t0 + 2s, 60, {});
  r.StartTailProbe();
  EXPECT_TRUE(r.Pending());
  // The chunk after the watermark, then 91..99; nothing between 62 and 90 first.
  std::vector<uint64_t> want = {61};
  for (uint64_t c = 91; c < 100; ++c) want.push_back(c);
  EXPECT_EQ(drain(r, t0 + 2s), want);
  EXPECT_FALSE(r.Pending());
}

TEST(RepairSchedulerTest, TailProbeSkipsChunksStillInFlightAndComesAfterNacks) {
  RepairScheduler r = NewRepairScheduler(10, 100ms);
  for (uint64_t c = 0; c < 8; ++c) r.OnOriginalSent(c, t0);
  r.OnOriginalSent(8, t0 + 1s);  // 8 and 9 just left
  r.OnOriginalSent(9, t0 + 1s);
  r.OnHeartbeat(t0 + 1s, 0, std::vector<uint64_t>{0, 2});
  r.StartTailProbe();
  // NACKs first; the probe's watermark chunk 0 was just resent; 3..7 go, 8 and 9 are in flight.
  EXPECT_EQ(drain(r, t0 + 1s), (std::vector<uint64_t>{0, 2, 3, 4, 5, 6, 7}));
}

TEST(RepairSchedulerTest, NewProbeReplacesTheOldOne) {
  RepairScheduler r = sentAll(1000, t0);
  r.OnHeartbeat(t0 + 1s, 10, {});
  r.StartTailProbe();
  EXPECT_EQ(r.Next(t0 + 1s), std::optional<uint64_t>(11));
  r.OnHeartbeat(t0 + 2s, 998, {});
  r.StartTailProbe();
  EXPECT_EQ(drain(r, t0 + 2s), std::vector<uint64_t>{999});
}

TEST(RepairSchedulerTest, ChunksFarBehindTheSendingEdgeAreStillRepaired) {
  // The sender runs far ahead of a hole at the receiver: the chunk's bookkeeping is taken over
  // by a chunk sent much later, both before the NACK and while the chunk waits in the queue.
  constexpr uint64_t far = 1 << 18;
  RepairScheduler r = NewRepairScheduler(3 * far, 100ms);
  r.OnOriginalSent(5, t0);
  r.OnOriginalSent(6, t0);
  r.OnOriginalSent(5 + far, t0 + 1s);
  EXPECT_EQ(r.OnHeartbeat(t0 + 1s, 4, std::vector<uint64_t>{5, 6}), 2u);
  r.OnOriginalSent(6 + far, t0 + 1s);
  EXPECT_EQ(drain(r, t0 + 1s), (std::vector<uint64_t>{5, 6}));
}

std::vector<uint64_t> range(uint64_t from, uint64_t to, uint64_t step = 1) {
  std::vector<uint64_t> v;
  for (uint64_t c = from; c < to; c += step) v.push_back(c);
  return v;
}

TEST(RepairSchedulerTest, AFullDenseNackListAlsoSendsTheChunksAfterItDoublingEachStep) {
  RepairScheduler r = sentAll(10000, t0);
  // The receiver stalled and lost a long run: the list shows only its first 169 chunks.
  r.OnHeartbeat(t0 + 1s, 99, range(100, 269));
  EXPECT_EQ(drain(r, t0 + 1s), range(100, 438));  // 169 listed + 169 after them
  // The same list again before the repairs landed: nothing new.
  r.OnHeartbeat(t0 + 1010ms, 99, range(100, 269));
  EXPECT_TRUE(drain(r, t0 + 1010ms).empty());
  // The repairs landed and the hole goes on: twice as many after the listed ones.
  r.OnHeartbeat(t0 + 1200ms, 437, range(438, 607));
  EXPECT_EQ(drain(r, t0 + 1200ms), range(438, 945));
  EXPECT_EQ(r.Retransmitted(), 845u);
}

TEST(RepairSchedulerTest, ScatteredOrShortListsAreNotExtended) {
  RepairScheduler r = sentAll(10000, t0);
  r.OnHeartbeat(t0 + 1s, 99, range(100, 100 + 5 * 169, 5));  // full but sparse
  EXPECT_EQ(drain(r, t0 + 1s), range(100, 100 + 5 * 169, 5));
  r.OnHeartbeat(t0 + 2s, 99, range(1000, 1100));  // dense but not full
  EXPECT_EQ(drain(r, t0 + 2s), range(1000, 1100));
}

TEST(RepairSchedulerTest, SpeculationStopsAtTheSendingEdge) {
  RepairScheduler r = NewRepairScheduler(10000, 100ms);
  for (uint64_t c = 0; c < 300; ++c) r.OnOriginalSent(c, t0);
  r.OnHeartbeat(t0 + 1s, 9, range(10, 179));
  EXPECT_EQ(drain(r, t0 + 1s), range(10, 300));  // nothing that never left
}

}  // namespace
}  // namespace sender
