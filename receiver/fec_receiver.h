// The FEC block decoder of one session: it collects the DATA chunks and PARITY shards of each
// block and, once a block holds as many shards as it has data chunks, rebuilds the missing data
// chunks for the transfer loop to store.
//
// The session driver makes one after the heartbeat generator has started and drops it with the
// session. Only the session thread calls it; every operation holds the decoder's own lock for its
// whole run anyway (the decoder calls nothing outside itself except the codec, the logger and
// the receive buffer, whose lock is a leaf taken inside the decoder's). Log lines carry the tag
// "[fec-decoder]"; nothing is logged per packet except rebuild outcomes.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "platform/loglimit.h"
#include "protocol/types.h"

namespace receiver {

class ReceiveBuffer;

// One rebuilt data chunk.
struct RecoveredShard {
  // The chunk number: blockGroup × blockSize + in-block index.
  uint64_t SeqNum = 0;
  // All MaxPayload bytes of the rebuilt shard, including bytes beyond the chunk's true length.
  std::vector<uint8_t> Payload;
  // How many leading bytes of Payload are right. A PARITY packet carries at most MaxPayload - 4
  // shard bytes, and a rebuilt byte at position b needs byte b of every parity shard it used, so
  // bytes at or past the shortest received length among the parity shards used were computed
  // from zero padding and must not be stored. MaxPayload when the rebuild used no parity shard.
  int64_t ValidLen = protocol::MaxPayload;
};

// A consistent snapshot of the decoder's counters.
struct BlockDecoderStats {
  int64_t BlocksRecovered = 0;  // blocks whose missing data chunks were rebuilt
  int64_t ShardsRecovered = 0;  // data chunks rebuilt, over all blocks
  int64_t BlocksComplete = 0;   // blocks found to hold all their data without a rebuild
  int64_t BlocksFailed = 0;     // failed rebuild attempts (one block may fail many times)
  int64_t ActiveBlocks = 0;     // block numbers seen in the session, frozen or not
  int64_t ParityHeld = 0;       // parity shards stored now, over all blocks
  int64_t ParityRefused = 0;    // parity shards dropped because no rebuild could read them
};

class BlockDecoder {
 public:
  BlockDecoder(const BlockDecoder&) = delete;
  BlockDecoder& operator=(const BlockDecoder&) = delete;

  // Records the DATA chunk seqNum of block blockGroup: its in-block index is seqNum −
  // blockGroup × blockSize (wrapping; an index outside the block is kept and counted like any
  // other). The first copy of an index wins; a frozen block ignores it.
  void RecordData(uint64_t blockGroup, uint64_t seqNum, std::span<const uint8_t> payload);

  // Records parity shard parityIdx of block blockGroup from a whole PARITY payload (4-byte
  // prefix, then the shard). The block adopts the prefix's data- and parity-shard counts while
  // it has no non-zero data count, even from a repeated index; the first copy of an index wins.
  // Payloads under 4 bytes only create the block's record; a frozen block ignores everything.
  // Only a shard a rebuild can read is kept: the adopted counts make a code (both positive, at
  // most 255 shards in all), its index lies below the parity count, and the decoder holds fewer
  // than its parity limit in all (see NewBlockDecoder). Any other is counted in ParityRefused and
  // dropped.
  void RecordParity(uint64_t blockGroup, int64_t parityIdx, std::span<const uint8_t> payload);

  // Rebuilds the block's missing data chunks once it holds at least k shards, and returns them
  // in ascending SeqNum order; otherwise returns nothing. A block found complete, or rebuilt,
  // is frozen from then on. A failed attempt is logged, counted, and retried on the block's next
  // packet.
  std::vector<RecoveredShard> TryReconstruct(uint64_t blockGroup);

  // The session's path, one hold of the lock per packet: records DATA chunk seqNum as
  // RecordData does, then tries the rebuild as TryReconstruct does. The chunk is not copied: it
  // is present in the buffer the decoder was made with, which keeps its bytes while its block
  // may still be rebuilt (ReceiveBuffer::HoldFrom), and a rebuild reads them there. Without a
  // buffer whose slots are MaxPayload bytes (a shard) it records nothing.
  std::vector<RecoveredShard> OfferStoredData(uint64_t blockGroup, uint64_t seqNum);
  // Records a PARITY shard as RecordParity does, then tries the rebuild, in one hold of the lock.
  std::vector<RecoveredShard> OfferParity(uint64_t blockGroup, int64_t parityIdx,
                                          std::span<const uint8_t> payload);

  BlockDecoderStats Stats() const;

  // Drops the records of every block numbered below blockGroup, with whatever they still store.
  // The session calls it for blocks whose chunks are all in the buffer: nothing of theirs can be
  // rebuilt any more. The dropped records still count in ActiveBlocks.
  void CleanupBefore(uint64_t blockGroup);

  // Writes the tallies of rate-limited lines still open (crafted packets can make a rebuild
  // fail, at every packet), so they close the transfer.
  void FlushLogTallies();

 private:
  friend std::unique_ptr<BlockDecoder> NewBlockDecoder(int64_t blockSize, ReceiveBuffer* buf,
                                                       int64_t parityLimit);
  BlockDecoder(int64_t blockSize, ReceiveBuffer* buf, int64_t parityLimit);

  struct storedParity {
    std::vector<uint8_t> bytes;  // MaxPayload bytes, zero beyond what arrived
    int64_t receivedLen = 0;     // shard bytes that arrived, at most MaxPayload
  };

  struct blockState {
    uint64_t blockGroup = 0;
    int64_t dataCount = 0;  // k from the first prefix with a non-zero data count; 0 until then
    int64_t parityCount = 0;
    // Stored copies of DATA chunks with an in-block index below denseLimit_, by index; an empty
    // array means no copy (a stored copy is never empty). Sized at the block's first chunk.
    std::vector<std::vector<uint8_t>> dataShards;
    // Chunks recorded without a copy, whose bytes the buffer holds, by in-block index below
    // denseLimit_. Sized at the block's first such chunk.
    std::vector<bool> dataInBuffer;
    size_t inBufferEnd = 0;  // one past the highest index in dataInBuffer that is set
    // Stored copies of chunks whose index lies outside that range; a sender never makes them.
    std::unordered_map<int64_t, std::vector<uint8_t>> dataOutside;
    int64_t dataPresent = 0;  // indexes recorded, in and outside the block
    std::unordered_map<int64_t, storedParity> parityShards;  // its size counts parity present
    bool reconstructed = false;                              // frozen: found complete or rebuilt
  };

  blockState& getOrCreateBlock(uint64_t blockGroup);
  blockState* findBlock(uint64_t blockGroup);
  void recordDataLocked(uint64_t blockGroup, uint64_t seqNum, std::span<const uint8_t> payload,
                        bool inBuffer);
  void recordParityLocked(uint64_t blockGroup, int64_t parityIdx, std::span<const uint8_t> payload);
  std::vector<RecoveredShard> tryReconstructLocked(uint64_t blockGroup);
  // The bytes of a recorded data chunk, empty when it is not recorded or the buffer no longer
  // holds it; slots is the buffer's view of the block's first inBufferEnd slots.
  std::span<const uint8_t> storedData(const blockState& bs, int64_t idx,
                                      std::span<const uint8_t> slots) const;
  void freeze(blockState& bs);
  // Whether a rebuild of bs could ever read parity shard parityIdx, given what it holds.
  bool parityUsable(const blockState& bs, int64_t parityIdx) const;
  void dropParity(blockState& bs);
  std::vector<uint8_t> storedCopy(std::span<const uint8_t> payload);
  void recycle(std::vector<uint8_t>&& bytes);

  mutable std::mutex mu_;
  const int64_t blockSize_;
  const int64_t denseLimit_;  // indexes 0..denseLimit_-1 are kept in blockState::dataShards
  // unordered_map keeps element addresses stable, so lastBlock_ survives rehashing.
  std::unordered_map<uint64_t, blockState> blocks_;
  ReceiveBuffer* const buf_;  // not owned; read by rebuilds of chunks offered without a copy
  // There is a buffer and its slots are shard-sized, so a rebuild can use them where they lie.
  const bool slotsAreShards_;
  // Consecutive packets almost always belong to one block: remember it to skip the hash.
  blockState* lastBlock_ = nullptr;
  // Stored copies of frozen blocks, kept for the next blocks to reuse: freeing them would let
  // the allocator hand the pages back to the system and fault them in again for every block.
  const size_t spareLimit_;
  std::vector<std::vector<uint8_t>> spare_;
  int64_t blocksRecovered_ = 0;
  int64_t shardsRecovered_ = 0;
  int64_t blocksComplete_ = 0;
  int64_t blocksFailed_ = 0;
  int64_t blocksDropped_ = 0;  // records dropped by CleanupBefore
  const int64_t parityLimit_;  // parity shards held at most, over all blocks
  int64_t parityHeld_ = 0;
  int64_t parityRefused_ = 0;
  // Crafted shard counts can fail a rebuild at every packet: at most a handful of lines a second.
  platform::LogLimiter codecFailedLog_{"[fec-decoder] RS encoder creation failed"};
  platform::LogLimiter rebuildFailedLog_{"[fec-decoder] reconstruction failed"};
  // One line per rebuilt block is a line per 100 chunks at any loss; a sender can make that a
  // flood.
  platform::LogLimiter recoveredLog_{"[fec-decoder] recovered"};
};

// Parity shards a decoder holds at most: 16.9 MB. A block is rebuilt the moment its data and
// parity reach its data count, so an honest sender's shards are held only by blocks that lost more
// chunks than they have parity and wait for a retransmission: a few thousand at most at the
// rates and windows a session sees.
inline constexpr int64_t DefaultParityLimit = 12288;

// Which packets of a session are worth handing to its decoder. Every record the decoder makes
// costs memory until its block is done, so a packet that cannot help rebuild any chunk of this
// file is kept from it: a sender could otherwise grow the receiver's memory without end.
// The chunk of a DATA packet is still offered to the buffer either way.
struct DecoderScope {
  uint64_t blockSize = 0;
  uint64_t totalChunks = 0;
  // Blocks below this number lie wholly under the watermark: complete, nothing to rebuild.
  uint64_t floor = 0;
  // Blocks from this number on start beyond the receive window: their chunks cannot be stored
  // yet, so neither can anything to rebuild them with.
  uint64_t ceiling = UINT64_MAX;

  // A DATA chunk that the buffer holds: only under its own block number, for a block not done.
  bool TakesData(uint64_t blockGroup, uint64_t seqNum) const {
    return seqNum / blockSize == blockGroup && blockGroup >= floor;
  }
  // A PARITY shard: for a block of the file that is not done, with an index and a length that
  // some code of at most 255 shards in all can use.
  bool TakesParity(uint64_t blockGroup, int64_t parityIdx, size_t payloadLen) const {
    return blockGroup >= floor && blockGroup < ceiling &&
           blockGroup <= (totalChunks - 1) / blockSize && parityIdx >= 0 &&
           parityIdx < maxParityShards &&
           payloadLen <= static_cast<size_t>(protocol::ParityPrefixSize + protocol::MaxPayload);
  }
  // The floor for a watermark (-1 while chunk 0 is absent).
  static uint64_t FloorFor(int64_t highestContiguous, uint64_t blockSize) {
    return static_cast<uint64_t>(highestContiguous + 1) / blockSize;
  }
  // The ceiling for a window of windowChunks from the writer's cursor: the first block that
  // starts at or beyond its end.
  static uint64_t CeilingFor(uint64_t readCursor, uint64_t windowChunks, uint64_t blockSize) {
    const uint64_t end =
        windowChunks > UINT64_MAX - readCursor ? UINT64_MAX : readCursor + windowChunks;
    return end / blockSize + (end % blockSize != 0 ? 1 : 0);
  }

  // A code has at least one data shard, so at most 254 parity shards.
  static constexpr int64_t maxParityShards = 254;
};

// A decoder for blocks of blockSize data chunks (100 in a session). buf is the session's receive
// buffer, not owned, never written, and read only for chunks offered through OfferStoredData;
// it may be null where no buffer exists. At most parityLimit parity shards are held at once
// (MaxPayload bytes each), whatever a sender sends.
std::unique_ptr<BlockDecoder> NewBlockDecoder(int64_t blockSize, ReceiveBuffer* buf,
                                              int64_t parityLimit = DefaultParityLimit);

}  // namespace receiver
