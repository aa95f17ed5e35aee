// How a file is cut into chunks and FEC blocks, and how many parity shards each block gets.
//
// Chunk c holds the file's bytes from c × 1376 (the last chunk the remainder); block g holds
// chunks g × 100 … g × 100 + k − 1, where k is 100 except in a short last block, which has its
// own chunk count as k. A full block gets the parity count in force (fixed, or sized to the
// loss by the sender); a short last block gets the same share of its k chunks, rounded up, but
// at least the tail minimum, because losses at the very end are the ones that NACKs cannot show.
// Pure values; any thread.
#pragma once

#include <cstdint>

#include "platform/error.h"

namespace sender {

// The parity count of a plan that sizes its parity to the loss.
inline constexpr int64_t AutoParity = -1;

struct BlockPlan {
  uint64_t FileSize = 0;
  uint64_t ChunkSize = 0;  // 1376
  uint64_t BlockSize = 0;  // data chunks per full block, 100
  int64_t Parity = 0;      // parity shards of a full block; 0: no FEC; AutoParity: sized to loss
  int64_t TailMinParity = 0;
  uint64_t TotalChunks = 0;
  uint64_t TotalBlocks = 0;

  bool AutoSized() const { return Parity == AutoParity; }
  uint64_t BlockOf(uint64_t chunk) const { return chunk / BlockSize; }
  uint64_t FirstChunk(uint64_t block) const { return block * BlockSize; }
  // Bytes of chunk c on the wire (1376, or the last chunk's remainder).
  uint64_t ChunkLen(uint64_t chunk) const;
  // k of block g: its number of data chunks.
  uint64_t DataShards(uint64_t block) const;
  // m of block g: its number of parity shards (0 when FEC is off), for `fullParity` shards per
  // full block (by default the configured count; none when it is AutoParity).
  uint64_t ParityShards(uint64_t block) const { return ParityShards(block, Parity); }
  uint64_t ParityShards(uint64_t block, int64_t fullParity) const;
};

// Parity shards per block of `blockSize` chunks for a link that loses `loss` of its datagrams at
// random: the fewest, from one on, that leave a block beyond repair by its parity with a
// probability of at most `maxFailure` (such a block waits for NACKs), and never more than the
// code allows. Thread-safe; memoised per 0.1 % of loss and per tenth of a decade of failure.
int64_t ParityForLoss(double loss, double maxFailure, int64_t blockSize = 100);

// The same as a mean over many blocks: ParityForLoss leaves fewer blocks beyond repair than
// `maxFailure` allows, often several times fewer, as the count moves in whole shards. Giving a
// share of the blocks one shard less uses up the allowance exactly: the mean is that count less
// the share, never below one. Thread-safe.
double MeanParityForLoss(double loss, double maxFailure, int64_t blockSize = 100);

// Parity counts block after block. On a long path the blocks take the whole counts around
// MeanParityForLoss in turn, spread evenly, so that the allowance is used; on a short path (a
// LAN, the same host) each block gets ParityForLoss, since every hole there stalls the
// receiver's writing, which costs more than the shard it would save. Not thread-safe.
class ParityMix {
 public:
  int64_t Next(double loss, double maxFailure, bool shortPath, int64_t blockSize = 100);

 private:
  double carry_ = 0;  // what the blocks so far fell short of the mean
};

// The share of blocks whose parity may fall short, leaving them to NACKs, for a sender that sends
// `blocksPerRound` blocks per round (a round trip and two heartbeat periods), on a short path (a
// LAN, the same host) or not; `lastRound` for a block among those of the transfer's last round.
// Pure.
double BlockFailureBudget(double blocksPerRound, bool shortPath, bool lastRound);

// A plan for a file of `fileSize` bytes (1 byte to 1 TiB), with `parity` shards per full block
// or AutoParity. Fails when the size is out of range, or when the parity count is below
// AutoParity or makes a block exceed the code's 255 shards.
platform::Result<BlockPlan> NewBlockPlan(uint64_t fileSize, uint64_t chunkSize, uint64_t blockSize,
                                         int64_t parity, int64_t tailMinParity);

}  // namespace sender
