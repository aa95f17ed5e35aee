#include "sender/blockplan.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <tuple>

#include "protocol/types.h"

namespace sender {

platform::Result<BlockPlan> NewBlockPlan(uint64_t fileSize, uint64_t chunkSize, uint64_t blockSize,
                                         int64_t parity, int64_t tailMinParity) {
  if (fileSize == 0) {
    return platform::Fail(platform::Errorf("file is empty: the receiver takes 1 byte to 1 TiB"));
  }
  if (fileSize > protocol::MaxFileSize) {
    return platform::Fail(
        platform::Errorf("file is too large: {} bytes, the receiver takes at most 1 TiB ({} bytes)",
                         fileSize, protocol::MaxFileSize));
  }
  if (chunkSize == 0 || blockSize == 0 || blockSize > 254) {
    return platform::Fail(platform::Errorf("bad chunk or block size"));
  }
  const int64_t maxParity = 255 - static_cast<int64_t>(blockSize);
  if (parity < AutoParity || parity > maxParity) {
    return platform::Fail(platform::Errorf(
        "parity must be {} (sized to the loss) or 0 to {} shards per block of {} chunks, got {}",
        AutoParity, maxParity, blockSize, parity));
  }
  BlockPlan p;
  p.FileSize = fileSize;
  p.ChunkSize = chunkSize;
  p.BlockSize = blockSize;
  p.Parity = parity;
  p.TailMinParity = std::clamp<int64_t>(tailMinParity, 0, maxParity);
  p.TotalChunks = (fileSize + chunkSize - 1) / chunkSize;
  p.TotalBlocks = (p.TotalChunks + blockSize - 1) / blockSize;
  return p;
}

uint64_t BlockPlan::ChunkLen(uint64_t chunk) const {
  if (chunk + 1 < TotalChunks) return ChunkSize;
  return FileSize - chunk * ChunkSize;
}

uint64_t BlockPlan::DataShards(uint64_t block) const {
  return std::min(BlockSize, TotalChunks - FirstChunk(block));
}

uint64_t BlockPlan::ParityShards(uint64_t block, int64_t fullParity) const {
  if (fullParity <= 0) return 0;
  const uint64_t k = DataShards(block);
  const uint64_t m = static_cast<uint64_t>(fullParity);
  if (k == BlockSize) return m;
  const uint64_t share = (m * k + BlockSize - 1) / BlockSize;
  return std::max(share, static_cast<uint64_t>(TailMinParity));
}

namespace {

// P(more than m of n shards lost) when each is lost with probability p.
double failureChance(int64_t n, int64_t m, double p) {
  if (p <= 0) return 0;
  if (p >= 1) return 1;
  double pmf = std::pow(1 - p, static_cast<double>(n));
  double cdf = pmf;
  for (int64_t x = 0; x < m; ++x) {
    pmf *= static_cast<double>(n - x) / static_cast<double>(x + 1) * p / (1 - p);
    cdf += pmf;
  }
  return std::max(0.0, 1 - cdf);
}

// The grid the parity counts are worked out (and memoised) on: loss per 0.1 %, the allowed share
// of failing blocks per tenth of a decade.
struct ParityGrid {
  static constexpr int lossSteps = 1000;
  static constexpr double failureSteps = 10;
  int lossStep;
  int failStep;

  ParityGrid(double loss, double maxFailure)
      : lossStep(static_cast<int>(std::clamp(loss, 0.0, 1.0) * lossSteps + 0.5)),
        failStep(static_cast<int>(
            std::lround(std::log10(std::clamp(maxFailure, 1e-9, 1.0)) * failureSteps))) {}
  double Loss() const { return static_cast<double>(lossStep) / lossSteps; }
  double Failure() const { return std::pow(10.0, failStep / failureSteps); }
};

}  // namespace

// The receiver names missing chunks only in the thousand above its complete prefix (ten blocks):
// a hole further on shows only once the holes before it are filled, so holes far apart are
// repaired one per round. More than one failing block per round would leave the repairs ever
// further behind, to be made one by one at the end of the transfer, with the receiver holding
// all the data behind them meanwhile; so about one block in roundsPerFailure rounds may fail (at
// most one block in five). On a short path (a LAN, the same host) the receiver, not the path, is
// the bottleneck, and a hole, which lasts a heartbeat cycle rather than the round trip there,
// makes it hold what arrives meanwhile and then write it while it also receives, which costs
// more than the shard would: there one block in a thousand. The blocks of the last round get more:
// a repair there has nothing left to overlap with and adds its round trip to the transfer, which
// is worth a whole round's data, far more than the shards that prevent it. So the last round as a
// whole may fail in about one transfer in lastRoundFailures, however many blocks it holds (with
// one in a hundred per block, a round of forty blocks added its round trip to every third
// transfer).
double BlockFailureBudget(double blocksPerRound, bool shortPath, bool lastRound) {
  constexpr double roundsPerFailure = 2;
  constexpr double shortPathFailure = 1e-3;
  constexpr double maxFailure = 0.2;
  constexpr double lastRoundFailures = 25;
  const double blocks = std::max(blocksPerRound, 1.0);
  double budget = shortPath
                      ? shortPathFailure
                      : std::clamp(1 / (roundsPerFailure * blocks), shortPathFailure, maxFailure);
  if (lastRound) budget = std::min(budget, 1 / (lastRoundFailures * blocks));
  return budget;
}

int64_t ParityForLoss(double loss, double maxFailure, int64_t blockSize) {
  const ParityGrid grid(loss, maxFailure);
  const int64_t cap = 255 - blockSize;
  static std::mutex mu;
  static std::map<std::tuple<int64_t, int, int>, int64_t> memo;
  std::lock_guard lock(mu);
  const auto key = std::make_tuple(blockSize, grid.lossStep, grid.failStep);
  if (auto it = memo.find(key); it != memo.end()) return it->second;
  const double p = grid.Loss();
  const double f = grid.Failure();
  int64_t m = 1;
  while (m < cap && failureChance(blockSize + m, m, p) > f) ++m;
  memo.emplace(key, m);
  return m;
}

double MeanParityForLoss(double loss, double maxFailure, int64_t blockSize) {
  const int64_t m = ParityForLoss(loss, maxFailure, blockSize);
  if (m <= 1) return static_cast<double>(m);
  // On ParityForLoss's grid, so that the two agree on what the allowance is.
  const ParityGrid grid(loss, maxFailure);
  const double fewer = failureChance(blockSize + m - 1, m - 1, grid.Loss());
  const double enough = failureChance(blockSize + m, m, grid.Loss());
  if (fewer <= enough) return static_cast<double>(m);
  const double share = std::clamp((grid.Failure() - enough) / (fewer - enough), 0.0, 1.0);
  return static_cast<double>(m) - share;
}

int64_t ParityMix::Next(double loss, double maxFailure, bool shortPath, int64_t blockSize) {
  if (shortPath) return ParityForLoss(loss, maxFailure, blockSize);
  carry_ += MeanParityForLoss(loss, maxFailure, blockSize);
  const double whole = std::floor(carry_);
  carry_ -= whole;
  return static_cast<int64_t>(whole);
}

}  // namespace sender
