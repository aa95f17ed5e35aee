/*
 * Builds a file's datagrams one block at a time in an array of equal slots, one datagram per slot.
 * A load reads the block's chunks to their place behind the header space, frames them, and encodes
 * parity into the slots that follow; Take then hands the slots out in order, data before parity.
 * The datagrams are views into those slots, so they must be used before the next load overwrites
 * them. FrameChunk stays outside this cycle: it fills a caller's buffer and touches no block
 * state.
 */
#include "sender/assembler.h"

#include "protocol/fec.h"
#include "protocol/payload.h"

namespace sender {

using platform::Fail;
using platform::Result;

BlockAssembler::BlockAssembler(const BlockPlan& plan, const FileSource& file, uint32_t sessionID)
    : plan_(plan), file_(file), sessionID_(sessionID), block_(new uint8_t[MaxShards * SlotSize]) {}

void BlockAssembler::writeDataHeader(uint8_t* p, uint64_t chunk, size_t len) const {
  protocol::Header h;
  h.Type = protocol::PacketData;
  h.SessionID = sessionID_;
  h.SequenceNum = chunk;
  h.BlockGroup = plan_.BlockOf(chunk);
  h.PayloadLen = static_cast<uint16_t>(len);
  h.Flags = chunk + 1 == plan_.TotalChunks ? protocol::FlagEndOfFile : 0;
  (void)protocol::MarshalHeader(std::span<uint8_t>(p, HeaderSize), h);  // cannot fail: len ≤ 1376
}

// The buffer at p needs room for HeaderSize plus the chunk's length; a short last chunk is not
// padded here.
Result<size_t> BlockAssembler::FrameChunk(uint8_t* p, uint64_t chunk) const {
  const size_t len = plan_.ChunkLen(chunk);
  if (auto r = file_.ReadAt(chunk * ChunkSize, {p + HeaderSize, len}); !r) return Fail(r.error());
  writeDataHeader(p, chunk, len);
  return HeaderSize + len;
}

// The block number advances even when the load fails, so the next call goes on to the following
// block.
Result<void> BlockAssembler::LoadNext(int64_t fullParity) { return load(nextBlock_++, fullParity); }

// Starting at k_ makes Take begin with the first parity shard; nextBlock_ stays put, so the
// LoadNext sequence is undisturbed.
Result<void> BlockAssembler::LoadParityOf(uint64_t block, int64_t fullParity) {
  if (auto r = load(block, fullParity); !r) return r;
  next_ = k_;
  return {};
}

Result<void> BlockAssembler::load(uint64_t g, int64_t fullParity) {
  const size_t k = plan_.DataShards(g);
  const size_t m = plan_.ParityShards(g, fullParity);
  firstChunk_ = plan_.FirstChunk(g);
  std::array<uint8_t*, MaxShards> ptrs;
  for (size_t i = 0; i < k; ++i) ptrs[i] = slot(i) + HeaderSize;
  if (auto r = file_.ReadChunks(firstChunk_ * ChunkSize, ChunkSize,
                                std::span<uint8_t* const>(ptrs.data(), k));
      !r) {
    return Fail(r.error());
  }
  for (size_t i = 0; i < k; ++i) {
    const uint64_t chunk = firstChunk_ + i;
    const size_t len = plan_.ChunkLen(chunk);
    writeDataHeader(slot(i), chunk, len);
    // A short last chunk is sent at its true length, though its slot holds the padding that parity
    // needs.
    lens_[i] = static_cast<uint32_t>(HeaderSize + len);
  }
  if (m > 0) {
    if (auto r = encodeParity(g, k, m); !r) return r;
  }
  k_ = k;
  count_ = k + m;
  next_ = 0;
  return {};
}

// Encodes the m parity shards of the k chunks in slots 0…k−1 into slots k…k+m−1 and frames them.
Result<void> BlockAssembler::encodeParity(uint64_t g, size_t k, size_t m) {
  // The data shards are the chunks zero-padded to 1376 bytes (ReadChunks did the padding).
  for (size_t i = 0; i < k; ++i) dataSpans_[i] = {slot(i) + HeaderSize, ChunkSize};
  // Parity is encoded in place, leaving room in front for the header and prefix written below.
  for (size_t j = 0; j < m; ++j) {
    paritySpans_[j] = {slot(k + j) + HeaderSize + protocol::ParityPrefixSize, ChunkSize};
  }
  // Codecs come from a process-wide cache: one per shape, built once.
  auto codec = protocol::NewRSEncoder(static_cast<int64_t>(k), static_cast<int64_t>(m));
  if (!codec) return Fail(platform::Wrap(codec.error(), "parity"));
  if (auto r = codec->Encode(std::span(dataSpans_.data(), k), std::span(paritySpans_.data(), m));
      !r) {
    return Fail(platform::Wrap(r.error(), "parity"));
  }
  for (size_t j = 0; j < m; ++j) {
    uint8_t* p = slot(k + j);
    const protocol::Header h{.SessionID = sessionID_, .SequenceNum = j, .BlockGroup = g};
    // Cannot fail: the slot holds a datagram and the shard is ChunkSize bytes.
    (void)protocol::MarshalParity(
        std::span<uint8_t>(p, SlotSize), h,
        protocol::ParityPrefix{static_cast<uint16_t>(k), static_cast<uint16_t>(m)}, ChunkSize);
    lens_[k + j] = static_cast<uint32_t>(MaxDatagram);
  }
  return {};
}

// Call at most count_ times per load. With k = 10 and m = 2, calls 1 to 10 return data and 11 and
// 12 parity, whose last field is then no chunk number of this block.
BlockAssembler::Datagram BlockAssembler::Take() {
  const size_t i = next_++;
  if (next_ == count_ && nextBlock_ == plan_.TotalBlocks) done_ = true;
  return Datagram{std::span<const uint8_t>(slot(i), lens_[i]), i < k_, firstChunk_ + i};
}

}  // namespace sender
