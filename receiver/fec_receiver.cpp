#include "receiver/fec_receiver.h"

#include <algorithm>
#include <cstring>

#include "platform/log.h"
#include "protocol/fec.h"
#include "protocol/payload.h"
#include "receiver/buffer.h"

namespace receiver {

namespace {

constexpr size_t shardSize = static_cast<size_t>(protocol::MaxPayload);
// The most shards, data and parity, that a code over GF(2^8) can have.
constexpr int64_t maxShards = 255;

}  // namespace

std::unique_ptr<BlockDecoder> NewBlockDecoder(int64_t blockSize, ReceiveBuffer* buf,
                                              int64_t parityLimit) {
  return std::unique_ptr<BlockDecoder>(new BlockDecoder(blockSize, buf, parityLimit));
}

// No codec has more than 254 data shards, so indexes beyond 255 are never placed in a shard list.
BlockDecoder::BlockDecoder(int64_t chunksPerBlock, ReceiveBuffer* buffer, int64_t maxParity)
    : blockSize_(chunksPerBlock),
      denseLimit_(std::clamp<int64_t>(chunksPerBlock, 0, 255)),
      buf_(buffer),
      slotsAreShards_(buffer != nullptr && buffer->ChunkSize() == static_cast<int64_t>(shardSize)),
      spareLimit_(2 * (static_cast<size_t>(denseLimit_) + 16)),
      parityLimit_(maxParity) {
  spare_.reserve(spareLimit_);
}

// Every stored shard is MaxPayload bytes: the received bytes in front, zeros after them.
std::vector<uint8_t> BlockDecoder::storedCopy(std::span<const uint8_t> payload) {
  const size_t n = std::min(payload.size(), shardSize);
  std::vector<uint8_t> copy;
  if (spare_.empty()) {
    copy.resize(shardSize);
  } else {
    copy = std::move(spare_.back());
    spare_.pop_back();
    std::memset(copy.data() + n, 0, shardSize - n);
  }
  if (n != 0) std::memcpy(copy.data(), payload.data(), n);
  return copy;
}

void BlockDecoder::recycle(std::vector<uint8_t>&& bytes) {
  if (spare_.size() < spareLimit_ && bytes.size() == shardSize) spare_.push_back(std::move(bytes));
}

BlockDecoder::blockState& BlockDecoder::getOrCreateBlock(uint64_t blockGroup) {
  if (lastBlock_ != nullptr && lastBlock_->blockGroup == blockGroup) return *lastBlock_;
  auto [it, created] = blocks_.try_emplace(blockGroup);
  if (created) it->second.blockGroup = blockGroup;
  lastBlock_ = &it->second;
  return it->second;
}

BlockDecoder::blockState* BlockDecoder::findBlock(uint64_t blockGroup) {
  if (lastBlock_ != nullptr && lastBlock_->blockGroup == blockGroup) return lastBlock_;
  auto it = blocks_.find(blockGroup);
  if (it == blocks_.end()) return nullptr;
  lastBlock_ = &it->second;
  return lastBlock_;
}

std::span<const uint8_t> BlockDecoder::storedData(const blockState& bs, int64_t idx,
                                                  std::span<const uint8_t> slots) const {
  if (idx >= 0 && idx < denseLimit_) {
    const auto i = static_cast<size_t>(idx);
    if (i < bs.dataShards.size() && !bs.dataShards[i].empty()) return bs.dataShards[i];
    if (i < bs.dataInBuffer.size() && bs.dataInBuffer[i] && (i + 1) * shardSize <= slots.size()) {
      return slots.subspan(i * shardSize, shardSize);
    }
    return {};
  }
  auto it = bs.dataOutside.find(idx);
  if (it == bs.dataOutside.end()) return {};
  return it->second;
}

// Nothing reads a frozen block's shards again, so their copies go now rather than with the
// session (the next blocks reuse them); the record itself stays, since it still counts in
// ActiveBlocks and keeps the block frozen.
void BlockDecoder::freeze(blockState& bs) {
  bs.reconstructed = true;
  for (auto& d : bs.dataShards) recycle(std::move(d));
  for (auto& [idx, d] : bs.dataOutside) recycle(std::move(d));
  std::vector<std::vector<uint8_t>>().swap(bs.dataShards);
  std::vector<bool>().swap(bs.dataInBuffer);
  bs.inBufferEnd = 0;
  std::unordered_map<int64_t, std::vector<uint8_t>>().swap(bs.dataOutside);
  dropParity(bs);
}

void BlockDecoder::dropParity(blockState& bs) {
  for (auto& [idx, p] : bs.parityShards) recycle(std::move(p.bytes));
  parityHeld_ -= static_cast<int64_t>(bs.parityShards.size());
  std::unordered_map<int64_t, storedParity>().swap(bs.parityShards);
}

// A rebuild places parity shards 0..m-1 only and needs a code: k and m positive, at most 255
// shards in all. The limit over all blocks bounds what a sender can make the decoder hold while
// the blocks wait for data that never comes.
bool BlockDecoder::parityUsable(const blockState& bs, int64_t parityIdx) const {
  const int64_t k = bs.dataCount;
  const int64_t m = bs.parityCount;
  if (k <= 0 || parityIdx < 0 || parityIdx >= m || k + m > maxShards) return false;
  return parityHeld_ < parityLimit_;
}

void BlockDecoder::RecordData(uint64_t blockGroup, uint64_t seqNum,
                              std::span<const uint8_t> payload) {
  std::lock_guard lock(mu_);
  recordDataLocked(blockGroup, seqNum, payload, false);
}

std::vector<RecoveredShard> BlockDecoder::OfferStoredData(uint64_t blockGroup, uint64_t seqNum) {
  if (!slotsAreShards_) return {};
  std::lock_guard lock(mu_);
  recordDataLocked(blockGroup, seqNum, {}, true);
  return tryReconstructLocked(blockGroup);
}

void BlockDecoder::recordDataLocked(uint64_t blockGroup, uint64_t seqNum,
                                    std::span<const uint8_t> payload, bool inBuffer) {
  blockState& bs = getOrCreateBlock(blockGroup);
  if (bs.reconstructed) return;
  const auto idx = static_cast<int64_t>(seqNum - blockGroup * static_cast<uint64_t>(blockSize_));
  if (idx >= 0 && idx < denseLimit_) {
    const auto i = static_cast<size_t>(idx);
    if ((i < bs.dataShards.size() && !bs.dataShards[i].empty()) ||
        (i < bs.dataInBuffer.size() && bs.dataInBuffer[i])) {
      return;
    }
    if (inBuffer) {
      if (bs.dataInBuffer.empty()) bs.dataInBuffer.resize(static_cast<size_t>(denseLimit_));
      bs.dataInBuffer[i] = true;
      bs.inBufferEnd = std::max(bs.inBufferEnd, i + 1);
    } else {
      if (bs.dataShards.empty()) bs.dataShards.resize(static_cast<size_t>(denseLimit_));
      bs.dataShards[i] = storedCopy(payload);
    }
  } else {
    // Indexes outside the dense range are rare and kept as copies either way.
    if (inBuffer) payload = buf_->StoredSlots(seqNum, 1);
    auto [it, created] = bs.dataOutside.try_emplace(idx);
    if (!created) return;
    it->second = storedCopy(payload);
  }
  ++bs.dataPresent;
}

void BlockDecoder::RecordParity(uint64_t blockGroup, int64_t parityIdx,
                                std::span<const uint8_t> payload) {
  std::lock_guard lock(mu_);
  recordParityLocked(blockGroup, parityIdx, payload);
}

std::vector<RecoveredShard> BlockDecoder::OfferParity(uint64_t blockGroup, int64_t parityIdx,
                                                      std::span<const uint8_t> payload) {
  std::lock_guard lock(mu_);
  recordParityLocked(blockGroup, parityIdx, payload);
  return tryReconstructLocked(blockGroup);
}

void BlockDecoder::recordParityLocked(uint64_t blockGroup, int64_t parityIdx,
                                      std::span<const uint8_t> payload) {
  blockState& bs = getOrCreateBlock(blockGroup);
  if (bs.reconstructed) return;
  const auto parity = protocol::UnmarshalParity(payload);
  if (!parity) return;
  if (bs.dataCount == 0) {
    bs.dataCount = parity->Prefix.DataShards;
    bs.parityCount = parity->Prefix.ParityShards;
  }
  if (bs.parityShards.contains(parityIdx)) return;
  if (!parityUsable(bs, parityIdx)) {
    ++parityRefused_;
    return;
  }
  auto it = bs.parityShards.try_emplace(parityIdx).first;
  ++parityHeld_;
  const auto shard = parity->Shard;
  it->second.bytes = storedCopy(shard);
  it->second.receivedLen = static_cast<int64_t>(std::min(shard.size(), shardSize));
}

std::vector<RecoveredShard> BlockDecoder::TryReconstruct(uint64_t blockGroup) {
  std::lock_guard lock(mu_);
  return tryReconstructLocked(blockGroup);
}

std::vector<RecoveredShard> BlockDecoder::tryReconstructLocked(uint64_t blockGroup) {
  blockState* found = findBlock(blockGroup);
  if (found == nullptr) return {};
  blockState& bs = *found;
  if (bs.reconstructed) return {};
  const int64_t k = bs.dataCount;
  const int64_t m = bs.parityCount;
  if (k == 0 || m == 0) return {};
  const int64_t dataPresent = bs.dataPresent;
  const int64_t totalPresent = dataPresent + static_cast<int64_t>(bs.parityShards.size());
  if (totalPresent < k) return {};
  if (dataPresent == k) {
    freeze(bs);
    ++blocksComplete_;
    return {};
  }

  // The codec is made before the list is built (the reverse order would change nothing but the
  // cost): announced counts can be far too large for a list.
  auto codec = protocol::NewRSEncoder(k, m);
  if (!codec) {
    if (codecFailedLog_.Allow()) {
      platform::Logf("[fec-decoder] RS encoder creation failed (k={}, m={}): {}", k, m,
                     codec.error());
    }
    ++blocksFailed_;
    return {};
  }

  // The list lends the stored copies; Reconstruct never writes a present entry.
  std::vector<protocol::Shard> shards(static_cast<size_t>(k + m));
  // One look into the buffer for every chunk of the block it holds.
  std::span<const uint8_t> slots;
  if (bs.inBufferEnd > 0) {
    slots = buf_->StoredSlots(blockGroup * static_cast<uint64_t>(blockSize_), bs.inBufferEnd);
  }
  for (int64_t i = 0; i < k; ++i) {
    if (const auto d = storedData(bs, i, slots); !d.empty()) shards[i] = protocol::Shard::View(d);
  }
  int64_t validLen = protocol::MaxPayload;
  int64_t used = 0;
  for (int64_t i = 0; i < k; ++i) used += shards[i].Present() ? 1 : 0;
  for (int64_t j = 0; j < m; ++j) {
    auto it = bs.parityShards.find(j);
    if (it == bs.parityShards.end()) continue;
    shards[k + j] = protocol::Shard::View(it->second.bytes);
    // The rebuild reads the first k present entries: all present data, then the lowest parity.
    if (used < k) {
      ++used;
      validLen = std::min(validLen, it->second.receivedLen);
    }
  }
  std::vector<bool> wasMissing(static_cast<size_t>(k));
  for (int64_t i = 0; i < k; ++i) wasMissing[i] = !shards[i].Present();

  if (auto ok = codec->Reconstruct(shards); !ok) {
    if (rebuildFailedLog_.Allow()) {
      platform::Logf("[fec-decoder] block {} reconstruction failed: {}", blockGroup, ok.error());
    }
    ++blocksFailed_;
    return {};
  }

  const uint64_t blockStart = blockGroup * static_cast<uint64_t>(blockSize_);
  std::vector<RecoveredShard> out;
  for (int64_t i = 0; i < k; ++i) {
    if (!wasMissing[i]) continue;
    out.push_back(RecoveredShard{
        .SeqNum = blockStart + static_cast<uint64_t>(i),
        .Payload = std::move(shards[i]).Take(),
        .ValidLen = validLen,
    });
  }
  freeze(bs);
  ++blocksRecovered_;
  shardsRecovered_ += static_cast<int64_t>(out.size());
  if (recoveredLog_.Allow()) {
    platform::Logf("[fec-decoder] block {}: recovered {}/{} missing shards", blockGroup, out.size(),
                   k - dataPresent);
  }
  return out;
}

void BlockDecoder::FlushLogTallies() {
  std::lock_guard lock(mu_);
  codecFailedLog_.Flush();
  rebuildFailedLog_.Flush();
  recoveredLog_.Flush();
}

BlockDecoderStats BlockDecoder::Stats() const {
  std::lock_guard lock(mu_);
  return BlockDecoderStats{
      .BlocksRecovered = blocksRecovered_,
      .ShardsRecovered = shardsRecovered_,
      .BlocksComplete = blocksComplete_,
      .BlocksFailed = blocksFailed_,
      .ActiveBlocks = static_cast<int64_t>(blocks_.size()) + blocksDropped_,
      .ParityHeld = parityHeld_,
      .ParityRefused = parityRefused_,
  };
}

// The records kept are those of the window above the watermark, a few hundred at the most, so
// one pass over them costs less than keeping them ordered on every packet.
void BlockDecoder::CleanupBefore(uint64_t blockGroup) {
  std::lock_guard lock(mu_);
  if (lastBlock_ != nullptr && lastBlock_->blockGroup < blockGroup) lastBlock_ = nullptr;
  for (auto it = blocks_.begin(); it != blocks_.end();) {
    if (it->first >= blockGroup) {
      ++it;
      continue;
    }
    if (!it->second.reconstructed) freeze(it->second);  // lends its copies to later blocks
    it = blocks_.erase(it);
    ++blocksDropped_;
  }
}

}  // namespace receiver
