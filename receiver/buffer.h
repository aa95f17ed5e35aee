// The session's file in memory: one slot per chunk, numbered from 0, with the contiguous
// watermark (the highest k such that chunks 0..k are all present).
//
// The session driver creates the buffer when it admits a session and inserts every DATA chunk
// and every chunk the FEC decoder rebuilds; the disk writer consumes the present prefix through
// ReadContiguous/AdvanceReader; the heartbeat thread reads the watermark, the highest chunk
// stored and the absent chunks above the watermark. Every operation takes the buffer's one lock
// for its whole length and calls nothing else while holding it (a leaf lock), so any thread may
// call any operation. The buffer does no I/O and writes no log lines.
//
// Storage is reserved, not committed: an announced size costs memory only as chunks arrive, and
// what the writer has consumed is given back to the system, so the buffer's memory follows the
// window between the read cursor and the highest chunk stored, not the file's size. Chunks below
// the read cursor are still known to be present (the watermark implies it) and a late copy of
// one still counts as a duplicate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "platform/error.h"

namespace receiver {

// Insert on a buffer after Close.
extern const platform::Error ErrBufferClosed;
// Insert of a chunk number at or above the chunk count.
extern const platform::Error ErrSequenceOutOfRange;
// Insert of a payload longer than the chunk size.
extern const platform::Error ErrPayloadTooLarge;
// Insert of a chunk at or beyond the receive window (see SetWindow).
extern const platform::Error ErrBeyondWindow;

// A consistent snapshot of the buffer's counters.
struct BufferStats {
  uint64_t TotalChunks = 0;
  // Chunks newly stored, whether from DATA packets or rebuilt by the FEC decoder.
  uint64_t PacketsReceived = 0;
  // Inserts refused because the chunk was already present.
  uint64_t Duplicates = 0;
  // The contiguous watermark; -1 while chunk 0 is absent.
  int64_t HighestContiguous = -1;
  uint64_t ReadCursor = 0;
  // Inserts refused with ErrBeyondWindow.
  uint64_t BeyondWindow = 0;
};

class ReceiveBuffer {
 public:
  ReceiveBuffer(const ReceiveBuffer&) = delete;
  ReceiveBuffer& operator=(const ReceiveBuffer&) = delete;
  // Releases the storage; any view from ReadContiguous dies with it.
  ~ReceiveBuffer();

  // Stores a copy of payload as chunk seqNum if it is not present yet. Returns true when the
  // chunk was new, false for a duplicate (counted; the first copy's bytes stay). Refuses, in this
  // order, a closed buffer (ErrBufferClosed), seqNum >= the chunk count (ErrSequenceOutOfRange),
  // a payload longer than the chunk size (ErrPayloadTooLarge) and a chunk at or beyond the
  // receive window (ErrBeyondWindow, counted in BeyondWindow); a refused insert changes nothing
  // else. A short payload fills the front of its slot and the rest of the slot reads as zero.
  // Allocates nothing.
  platform::Result<bool> Insert(uint64_t seqNum, std::span<const uint8_t> payload);

  // The contiguous watermark; -1 while chunk 0 is absent.
  int64_t HighestContiguous() const;
  // The largest chunk number stored so far; 0 before the first insert (tell the two cases apart
  // through the watermark).
  uint64_t HighestReceived() const;

  // The whole slots from the read cursor up to the watermark, in order, as a view into the
  // storage (empty when there are none). The view stays valid and unchanged after the lock is
  // released, until the reader is advanced past its chunks: present chunks are never written
  // again, and consumed ones are given back to the system. Once the
  // last chunk is in the view, the view ends with the whole last slot, zero tail included.
  // Does not move the cursor.
  std::span<const uint8_t> ReadContiguous() const;
  // Moves the read cursor n chunks on. Only the one consumer calls it, with the number of whole
  // slots of a ReadContiguous view it has consumed, once it is done with their bytes; nothing
  // checks that bound. The storage of consumed chunks is released (in steps of whole huge
  // pages), so a view must not be read after the chunks in it have been passed over.
  void AdvanceReader(uint64_t n);

  // Absent chunk numbers in [start, end), ascending; end is cut to the chunk count. The cost is
  // linear in end - start, so callers keep the range short.
  std::vector<uint64_t> MissingInRange(uint64_t start, uint64_t end) const;

  // Bounds how far ahead of the writer a chunk may be stored: from then on Insert refuses every
  // chunk numbered readCursor + chunks or above. Each stored chunk commits memory until the writer
  // has consumed it, so without a bound a sender that holds back one chunk and sends others far
  // apart grows the memory without end. Unbounded until the first call.
  void SetWindow(uint64_t chunks);

  // The counters, read in one hold of the lock.
  BufferStats Stats() const;
  // True once every chunk is present.
  bool IsComplete() const;
  // Refuses every later Insert; reading stays possible. Idempotent.
  void Close();

  // Keeps the storage of chunks numbered seqNum and above after the reader has passed them, for
  // a reader that still needs their bytes (the FEC decoder rebuilding a block that straddles the
  // watermark); storage below it is released as the reader passes it. Nothing is held until the
  // first call; later calls may move the mark either way, but storage already released stays
  // released.
  void HoldFrom(uint64_t seqNum);

  // The bytes of the n slots from chunk seqNum on, as a view into the storage that stays valid
  // and unchanged while every chunk in it is present (present chunks are never written again)
  // and held (see HoldFrom). Empty when the range leaves the chunk count or any of its slots
  // has been released. Says nothing about which of the chunks are present (absent slots read as
  // zeros): the caller knows which it stored.
  std::span<const uint8_t> StoredSlots(uint64_t seqNum, uint64_t n) const;

  // Whether chunk seqNum is stored; false for numbers out of range.
  bool IsPresent(uint64_t seqNum) const;
  // The first chunk the writer has not consumed yet.
  uint64_t ReadCursor() const;
  // The slot size the buffer was made with; fixed, so read without the lock.
  int64_t ChunkSize() const { return chunkSize_; }

 private:
  ReceiveBuffer(uint8_t* data, size_t dataMapLen, uint8_t* present, size_t presentMapLen,
                int64_t chunkSize, uint64_t totalChunks);
  friend platform::Result<std::unique_ptr<ReceiveBuffer>> NewReceiveBuffer(uint64_t, int64_t);

  void advanceContiguous();
  void adviseHugePages();
  // Gives back to the system the storage and presence flags of consumed chunks.
  void releaseConsumed();
  // Presence with the flags of consumed chunks gone: everything up to the watermark is present.
  bool isPresentLocked(uint64_t seqNum) const {
    return static_cast<int64_t>(seqNum) <= highestContiguous_ || present_[seqNum] != 0;
  }

  static constexpr uint64_t hugePageSize = uint64_t{2} << 20;
  // How far above the watermark huge pages are used: far enough to cover what arrives while a
  // block waits a round trip for a retransmission (tens of megabytes at full speed), since the
  // writer's copy out of small pages costs about a third more; near enough that chunks sprinkled
  // ahead of it commit at most this much in huge pages.
  static constexpr uint64_t hugePageWindow = uint64_t{32} << 20;
  // Consumed storage is released in whole aligned units of this size, so that no huge page is
  // split and a release costs one system call per 2 MiB written.
  static constexpr uint64_t releaseUnit = hugePageSize;
  static constexpr uint64_t flagsReleaseUnit = uint64_t{64} << 10;

  mutable std::mutex mu_;
  uint8_t* const data_;              // totalChunks_ * chunkSize_ bytes, page-aligned mapping
  const size_t dataMapLen_;          // length of the mapping (whole pages)
  uint64_t hugeAdvisedEnd_ = 0;      // storage below this offset has had the huge-page advice
  uint64_t dataReleasedEnd_ = 0;     // storage below this offset has been given back
  uint64_t presentReleasedEnd_ = 0;  // flags below this offset have been given back
  uint64_t holdFrom_ = UINT64_MAX;   // chunks from here on keep their storage once consumed
  uint8_t* const present_;           // one flag byte per chunk, page-aligned mapping
  const size_t presentMapLen_;
  const int64_t chunkSize_;
  const uint64_t totalChunks_;
  int64_t highestContiguous_ = -1;
  uint64_t highestReceived_ = 0;
  bool hasAnyPacket_ = false;
  uint64_t readCursor_ = 0;
  uint64_t packetsReceived_ = 0;
  uint64_t duplicates_ = 0;
  uint64_t window_ = UINT64_MAX;
  uint64_t beyondWindow_ = 0;
  bool closed_ = false;
};

// A buffer for a file of fileSize bytes cut into slots of chunkSize bytes: ceil(fileSize /
// chunkSize) chunks, all absent. Fails when chunkSize is not positive, when the size overflows,
// or when the address space cannot be reserved (the error carries the OS text).
platform::Result<std::unique_ptr<ReceiveBuffer>> NewReceiveBuffer(uint64_t fileSize,
                                                                  int64_t chunkSize);

}  // namespace receiver
