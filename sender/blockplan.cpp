#include "sender/blockplan.h"

#include <algorithm>

#include "protocol/types.h"

namespace sender {

platform::Result<BlockPlan> NewBlockPlan(uint64_t fileSize, uint64_t chunkSize, uint64_t blockSize,
                                         int64_t parity, int64_t tailMinParity) {
  if (fileSize == 0) {
    return platform::Fail(platform::Errorf("file is empty: the receiver takes 1 byte to 1 TiB"));
  }
  if (fileSize > protocol::MaxFileSize) {
    return platform::Fail(platform::Errorf(
        "file is too large: {} bytes, the receiver takes at most 1 TiB ({} bytes)", fileSize,
        protocol::MaxFileSize));
  }
  if (chunkSize == 0 || blockSize == 0 || blockSize > 254) {
    return platform::Fail(platform::Errorf("bad chunk or block size"));
  }
  const int64_t maxParity = 255 - static_cast<int64_t>(blockSize);
  if (parity < 0 || parity > maxParity) {
    return platform::Fail(platform::Errorf(
        "parity must be 0 to {} shards per block of {} chunks, got {}", maxParity, blockSize,
        parity));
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

uint64_t BlockPlan::ParityShards(uint64_t block) const {
  if (Parity == 0) return 0;
  const uint64_t k = DataShards(block);
  if (k == BlockSize) return static_cast<uint64_t>(Parity);
  const uint64_t share = (static_cast<uint64_t>(Parity) * k + BlockSize - 1) / BlockSize;
  return std::max(share, static_cast<uint64_t>(TailMinParity));
}

}  // namespace sender
