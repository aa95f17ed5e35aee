#include "sender/blockplan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace sender {
namespace {

TEST(BlockPlanTest, ChunksBlocksAndParity) {
  const struct {
    uint64_t size;
    int64_t parity;
    uint64_t chunks, blocks, lastLen, lastK, lastM;
  } cases[] = {
      {1, 10, 1, 1, 1, 1, 2},        // one byte: tail minimum
      {1376, 10, 1, 1, 1376, 1, 2},  // exactly one chunk
      {1377, 10, 2, 1, 1, 2, 2},     // one byte into the second chunk
      {2 * 1376 + 248, 10, 3, 1, 248, 3, 2},
      {100 * 1376, 10, 100, 1, 1376, 100, 10},  // one full block
      {100 * 1376 + 1, 10, 101, 2, 1, 1, 2},    // a block of one chunk after a full one
      {150 * 1376, 10, 150, 2, 1376, 50, 5},    // half block: half the parity
      {155 * 1376, 10, 155, 2, 1376, 55, 6},    // share rounded up
      {150 * 1376, 0, 150, 2, 1376, 50, 0},     // FEC off: no parity anywhere
      {150 * 1376, 155, 150, 2, 1376, 50, 78},
  };
  for (const auto& c : cases) {
    auto p = NewBlockPlan(c.size, 1376, 100, c.parity, 2);
    ASSERT_TRUE(p.has_value()) << c.size;
    EXPECT_EQ(p->TotalChunks, c.chunks) << c.size;
    EXPECT_EQ(p->TotalBlocks, c.blocks) << c.size;
    EXPECT_EQ(p->ChunkLen(c.chunks - 1), c.lastLen) << c.size;
    EXPECT_EQ(p->DataShards(c.blocks - 1), c.lastK) << c.size;
    EXPECT_EQ(p->ParityShards(c.blocks - 1), c.lastM) << c.size;
    if (c.blocks > 1) {
      EXPECT_EQ(p->DataShards(0), 100u);
      EXPECT_EQ(p->ParityShards(0), static_cast<uint64_t>(c.parity));
      EXPECT_EQ(p->ChunkLen(0), 1376u);
    }
  }
}

TEST(BlockPlanTest, RejectsWhatTheReceiverOrTheCodeCannotTake) {
  const struct {
    uint64_t size;
    int64_t parity;
    const char* message;
  } cases[] = {
      {0, 10, "file is empty: the receiver takes 1 byte to 1 TiB"},
      {(uint64_t{1} << 40) + 1, 10,
       "file is too large: 1099511627777 bytes, the receiver takes at most 1 TiB (1099511627776 "
       "bytes)"},
      {1000, -2,
       "parity must be -1 (sized to the loss) or 0 to 155 shards per block of 100 chunks, got -2"},
      {1000, 156,
       "parity must be -1 (sized to the loss) or 0 to 155 shards per block of 100 chunks, got "
       "156"},
  };
  for (const auto& c : cases) {
    auto p = NewBlockPlan(c.size, 1376, 100, c.parity, 2);
    ASSERT_FALSE(p.has_value()) << c.message;
    EXPECT_EQ(p.error().Message(), c.message);
  }
  EXPECT_TRUE(NewBlockPlan(uint64_t{1} << 40, 1376, 100, 155, 2).has_value());
  auto autoSized = NewBlockPlan(1000, 1376, 100, AutoParity, 2);
  ASSERT_TRUE(autoSized.has_value());
  EXPECT_TRUE(autoSized->AutoSized());
}

TEST(BlockPlanTest, ParityFollowsTheLossWithinBounds) {
  const struct {
    double loss;
    double maxFailure;
    int64_t want;
  } cases[] = {
      {0, 0.01, 1},      // a clean link: one shard
      {0.001, 0.01, 1},  // one loss in a thousand: still one
      {0.01, 0.2, 2},    // a loss per block on average: two cover four blocks in five
      {0.01, 0.01, 4},   // and four all but one in a hundred
      {0.02, 0.02, 5},   {0.05, 0.05, 9},   {0.05, 0.2, 7},
      {0.10, 0.001, 24}, {0.9, 0.001, 155},  // never more than the code allows
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParityForLoss(c.loss, c.maxFailure), c.want) << c.loss << " " << c.maxFailure;
  }
  // More loss never asks for less parity.
  int64_t last = 0;
  for (double loss = 0; loss < 0.3; loss += 0.003) {
    const int64_t m = ParityForLoss(loss, 0.01);
    EXPECT_GE(m, last) << loss;
    last = m;
  }
  auto plan = NewBlockPlan(150 * 1376, 1376, 100, 10, 2);
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->ParityShards(0, 24), 24u);
  EXPECT_EQ(plan->ParityShards(1, 24), 12u);  // half a block: half of it
  EXPECT_EQ(plan->ParityShards(1, 0), 0u);
}

TEST(BlockPlanTest, ParityMixUsesUpTheFailureAllowanceOnALongPath) {
  // On a long path blocks take the whole counts around the mean in turn; over many blocks with
  // random loss, the share beyond repair by their parity is the allowance, not the several times
  // smaller share the whole count alone leaves.
  const struct {
    double loss;
    double maxFailure;
  } cases[] = {{0.01, 0.01}, {0.02, 0.014}, {0.05, 0.03}};
  for (const auto& c : cases) {
    const double mean = MeanParityForLoss(c.loss, c.maxFailure);
    const int64_t whole = ParityForLoss(c.loss, c.maxFailure);
    EXPECT_GT(mean, static_cast<double>(whole - 1)) << c.loss;
    EXPECT_LT(mean, static_cast<double>(whole)) << c.loss;
    std::mt19937_64 rng(7);
    std::bernoulli_distribution lost(c.loss);
    const int blocks = 60000;
    int failed = 0;
    ParityMix mix;
    int64_t total = 0;
    for (int b = 0; b < blocks; ++b) {
      const int64_t parity = mix.Next(c.loss, c.maxFailure, false);
      total += parity;
      int losses = 0;
      for (int s = 0; s < 100 + parity; ++s) losses += lost(rng) ? 1 : 0;
      failed += losses > parity ? 1 : 0;
    }
    EXPECT_NEAR(static_cast<double>(failed) / blocks, c.maxFailure, 0.2 * c.maxFailure) << c.loss;
    EXPECT_NEAR(static_cast<double>(total) / blocks, mean, 1e-3) << c.loss;
    // On a short path, where a hole stalls the receiver's writing, every block gets the whole
    // count.
    for (int b = 0; b < 10; ++b) EXPECT_EQ(mix.Next(c.loss, c.maxFailure, true), whole) << c.loss;
  }
  EXPECT_EQ(MeanParityForLoss(0, 0.01), 1.0) << "never below one shard";
  EXPECT_EQ(MeanParityForLoss(0.001, 0.01), 1.0);
}

TEST(BlockPlanTest, FailureBudgetKeepsRepairsFromFallingBehind) {
  const struct {
    const char* name;
    double blocksPerRound;
    bool shortPath;
    bool lastRound;
    double want;
  } cases[] = {
      {"long path: one failing block in two rounds", 50, false, false, 0.01},
      {"a slow path: at most one block in five", 1, false, false, 0.2},
      {"a fast long path: at least one in a thousand", 5000, false, false, 1e-3},
      {"short path: one in a thousand whatever the rate", 2, true, false, 1e-3},
      {"the last round fails in one transfer in 25: ten blocks", 10, false, true, 0.004},
      {"the last round fails in one transfer in 25: forty blocks", 40, false, true, 0.001},
      {"the last round of a fast path: below its one in a thousand", 500, false, true, 8e-5},
      {"the last round of a short path", 200, true, true, 2e-4},
      {"a last round of a single block", 0.5, false, true, 0.04},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(BlockFailureBudget(c.blocksPerRound, c.shortPath, c.lastRound), c.want)
        << c.name;
  }
  // At 5 % loss a short path, whose receiver pays for every hole, gets more parity than a long
  // one, and a clean link gets a single shard either way.
  EXPECT_GT(ParityForLoss(0.05, BlockFailureBudget(100, true, false)),
            ParityForLoss(0.05, BlockFailureBudget(25, false, false)));
  EXPECT_EQ(ParityForLoss(0, BlockFailureBudget(100, true, false)), 1);
  EXPECT_EQ(ParityForLoss(0, BlockFailureBudget(25, false, false)), 1);
}

}  // namespace
}  // namespace sender
