// The block being sent, framed: each FEC block of the file is read into a buffer of datagram
// slots, its chunks framed as DATA datagrams and its parity encoded and framed as PARITY
// datagrams right behind them, so that sending a block is handing out slots in order. (A block
// whose parity follows later is read a second time for it.)
// Kept apart from the session so that the framing (a short last block, the end-of-file flag,
// a PARITY length beyond the header codec's) can be checked without a socket. Session thread
// only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "platform/error.h"
#include "protocol/header.h"
#include "protocol/types.h"
#include "sender/blockplan.h"
#include "sender/source.h"

namespace sender {

inline constexpr size_t ChunkSize = static_cast<size_t>(protocol::MaxPayload);
inline constexpr size_t HeaderSize = static_cast<size_t>(protocol::HeaderSize);
// A PARITY datagram carries a whole 1376-byte shard after its 4-byte prefix: 1404 bytes. With
// only 1372 shard bytes the receiver would rebuild the last 4 bytes of every lost chunk wrong.
inline constexpr size_t ParityPayload = static_cast<size_t>(protocol::ParityPrefixSize) + ChunkSize;
inline constexpr size_t MaxDatagram = HeaderSize + ParityPayload;
inline constexpr size_t SlotSize = 1408;  // one datagram, rounded up to 8 bytes
inline constexpr size_t MaxShards = 255;

class BlockAssembler {
 public:
  // One datagram of the loaded block, pointing into the block buffer: valid until the next
  // LoadNext or LoadParityOf.
  struct Datagram {
    std::span<const uint8_t> Bytes;
    bool IsData = false;
    uint64_t Chunk = 0;  // for DATA
  };

  // `plan` and `file` must outlive the assembler.
  BlockAssembler(const BlockPlan& plan, const FileSource& file, uint32_t sessionID);

  // The block LoadNext loads next.
  uint64_t NextBlock() const { return nextBlock_; }
  // Reads block NextBlock() and frames its DATA datagrams, then the PARITY datagrams of
  // plan.ParityShards(block, fullParity).
  platform::Result<void> LoadNext(int64_t fullParity);
  // Reads block `block` again and frames only the PARITY datagrams of
  // plan.ParityShards(block, fullParity), for a block that went out without them. Leaves the
  // sequence of LoadNext alone; meant for an assembler of its own.
  platform::Result<void> LoadParityOf(uint64_t block, int64_t fullParity);
  // Every datagram of the loaded block has been taken (also before the first LoadNext).
  bool BlockTaken() const { return next_ == count_; }
  // Every datagram of the file's last block has been taken.
  bool Done() const { return done_; }
  // The loaded block's next datagram, in order: its DATA, then its PARITY. Not when BlockTaken.
  Datagram Take();

  // Reads `chunk` into `slot` (SlotSize bytes) and frames it as a DATA datagram, as for a
  // repair; returns the datagram's length.
  platform::Result<size_t> FrameChunk(uint8_t* slot, uint64_t chunk) const;

 private:
  uint8_t* slot(size_t i) const { return block_.get() + i * SlotSize; }
  void writeDataHeader(uint8_t* p, uint64_t chunk, size_t len) const;
  platform::Result<void> load(uint64_t g, int64_t fullParity);
  platform::Result<void> encodeParity(uint64_t g, size_t k, size_t m);

  const BlockPlan& plan_;
  const FileSource& file_;
  uint32_t sessionID_;
  std::unique_ptr<uint8_t[]> block_;  // MaxShards slots: DATA datagrams, then PARITY
  std::array<uint32_t, MaxShards> lens_{};
  uint64_t nextBlock_ = 0;
  uint64_t firstChunk_ = 0;  // of the loaded block
  size_t k_ = 0;             // its DATA datagrams
  size_t count_ = 0;         // its DATA and PARITY datagrams
  size_t next_ = 0;          // the next one Take hands out
  bool done_ = false;
  std::array<std::span<const uint8_t>, MaxShards> dataSpans_;
  std::array<std::span<uint8_t>, MaxShards> paritySpans_;
};

}  // namespace sender
