#include "receiver/buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string>

#include "platform/textfmt.h"

namespace receiver {

const platform::Error ErrBufferClosed = platform::NewError("buffer: closed");
const platform::Error ErrSequenceOutOfRange =
    platform::NewError("buffer: sequence number out of range");
const platform::Error ErrPayloadTooLarge = platform::NewError("buffer: payload exceeds chunk size");

namespace {

size_t roundUpToPage(size_t n) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return (n + page - 1) / page * page;
}

// Reserves len bytes of zeroed, private, anonymous address space. MAP_NORESERVE keeps the kernel
// from charging the whole length up front: pages are committed when first written, so a large
// announced file costs memory only as its chunks arrive.
platform::Result<uint8_t*> reserve(size_t len) {
  void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) {
    return platform::Fail(
        platform::Errorf("buffer: reserve {} bytes: {}", len, platform::ErrnoText(errno)));
  }
  return static_cast<uint8_t*>(p);
}

}  // namespace

platform::Result<std::unique_ptr<ReceiveBuffer>> NewReceiveBuffer(uint64_t fileSize,
                                                                  int64_t chunkSize) {
  if (chunkSize <= 0) {
    return platform::Fail(platform::Errorf("buffer: chunk size {} is not positive", chunkSize));
  }
  const uint64_t cs = static_cast<uint64_t>(chunkSize);
  const uint64_t totalChunks = fileSize / cs + (fileSize % cs != 0 ? 1 : 0);
  // Storage is whole slots, so it may exceed fileSize by up to chunkSize - 1 bytes; the page
  // rounding adds at most one page more. Refuse sizes whose mapping length would not fit.
  const uint64_t limit = std::numeric_limits<size_t>::max() / 2;
  if (totalChunks > limit / cs) {
    return platform::Fail(platform::Errorf("buffer: file size {} too large", fileSize));
  }
  const uint64_t storageLen = totalChunks * cs;

  uint8_t* data = nullptr;
  uint8_t* present = nullptr;
  size_t dataMapLen = 0;
  size_t presentMapLen = 0;
  if (totalChunks > 0) {
    dataMapLen = roundUpToPage(storageLen);
    auto d = reserve(dataMapLen);
    if (!d) return platform::Fail(d.error());
    presentMapLen = roundUpToPage(totalChunks);
    auto p = reserve(presentMapLen);
    if (!p) {
      ::munmap(*d, dataMapLen);
      return platform::Fail(p.error());
    }
    data = *d;
    present = *p;
  }
  return std::unique_ptr<ReceiveBuffer>(
      new ReceiveBuffer(data, dataMapLen, present, presentMapLen, chunkSize, totalChunks));
}

ReceiveBuffer::ReceiveBuffer(uint8_t* dataMap, size_t dataLen, uint8_t* presentMap,
                             size_t presentLen, int64_t chunkBytes, uint64_t chunks)
    : data(dataMap),
      dataMapLen(dataLen),
      present(presentMap),
      presentMapLen(presentLen),
      chunkSize(chunkBytes),
      totalChunks(chunks) {
  adviseHugePages();
}

ReceiveBuffer::~ReceiveBuffer() {
  if (data != nullptr) ::munmap(data, dataMapLen);
  if (present != nullptr) ::munmap(present, presentMapLen);
}

platform::Result<bool> ReceiveBuffer::Insert(uint64_t seqNum, std::span<const uint8_t> payload) {
  std::lock_guard lock(mu);
  if (closed) return platform::Fail(ErrBufferClosed);
  if (seqNum >= totalChunks) return platform::Fail(ErrSequenceOutOfRange);
  const size_t cs = static_cast<size_t>(chunkSize);
  if (payload.size() > cs) return platform::Fail(ErrPayloadTooLarge);
  if (isPresentLocked(seqNum)) {
    ++duplicates;
    return false;
  }
  uint8_t* slot = data + seqNum * cs;
  if (!payload.empty()) std::memcpy(slot, payload.data(), payload.size());
  // Zeroed on every short insert rather than trusting fresh pages to be zero, so the rule "the
  // rest of the slot reads as zero" does not depend on how the storage was obtained.
  if (payload.size() < cs) std::memset(slot + payload.size(), 0, cs - payload.size());
  present[seqNum] = 1;
  ++packetsReceived;
  if (!hasAnyPacket || seqNum > highestReceived) {
    highestReceived = seqNum;
    hasAnyPacket = true;
  }
  advanceContiguous();
  return true;
}

// Scans from just above the old watermark, not from the inserted chunk: a chunk stored above a
// gap leaves the watermark in place, and the chunk that fills the gap carries it over every
// present chunk behind it. Over a whole transfer this is one step per chunk plus one per insert.
void ReceiveBuffer::advanceContiguous() {
  uint64_t next = static_cast<uint64_t>(highestContiguous + 1);
  while (next < totalChunks && present[next] != 0) ++next;
  highestContiguous = static_cast<int64_t>(next) - 1;
  if (next * static_cast<uint64_t>(chunkSize) + hugePageWindow / 2 > hugeAdvisedEnd) {
    adviseHugePages();
  }
}

// First touch of fresh memory is the dominant cost of Insert and is paid per page, so huge pages
// are asked for, but only in a window just above the watermark, where chunks arrive densely. A
// chunk far ahead of it (sparse, or sent by a hostile peer) commits one small page, not 2 MiB.
// Advice only: failure changes nothing.
void ReceiveBuffer::adviseHugePages() {
  if (data == nullptr) return;
  const uint64_t watermarkOffset =
      static_cast<uint64_t>(highestContiguous + 1) * static_cast<uint64_t>(chunkSize);
  const uint64_t end = std::min<uint64_t>(
      (watermarkOffset + hugePageWindow + hugePageSize - 1) / hugePageSize * hugePageSize,
      dataMapLen);
  if (end <= hugeAdvisedEnd) return;
  ::madvise(data + hugeAdvisedEnd, end - hugeAdvisedEnd, MADV_HUGEPAGE);
  hugeAdvisedEnd = end;
}

int64_t ReceiveBuffer::HighestContiguous() const {
  std::lock_guard lock(mu);
  return highestContiguous;
}

uint64_t ReceiveBuffer::HighestReceived() const {
  std::lock_guard lock(mu);
  return highestReceived;
}

std::span<const uint8_t> ReceiveBuffer::ReadContiguous() const {
  std::lock_guard lock(mu);
  if (highestContiguous < 0 || readCursor > static_cast<uint64_t>(highestContiguous)) return {};
  const size_t cs = static_cast<size_t>(chunkSize);
  const size_t start = readCursor * cs;
  const size_t end = (static_cast<size_t>(highestContiguous) + 1) * cs;
  return {data + start, end - start};
}

void ReceiveBuffer::AdvanceReader(uint64_t n) {
  std::lock_guard lock(mu);
  readCursor += n;
  releaseConsumed();
}

// Nothing reads a consumed slot again: the writer is done with it, and a late copy of its chunk
// is recognised as a duplicate through the watermark without touching the storage. Only whole
// aligned units wholly below the cursor go, so the slot the cursor stands in keeps its bytes.
// MADV_DONTNEED makes the range read as zero afterwards, which nothing relies on either way.
// Advice only: a refusal leaves the memory in use and changes nothing else.
void ReceiveBuffer::releaseConsumed() {
  if (data == nullptr) return;
  const uint64_t consumedChunks =
      std::min<uint64_t>(readCursor, static_cast<uint64_t>(highestContiguous + 1));
  const uint64_t consumed =
      std::min<uint64_t>(consumedChunks * static_cast<uint64_t>(chunkSize), dataMapLen);
  const uint64_t releasable = std::min<uint64_t>(
      std::min(consumedChunks, holdFrom) * static_cast<uint64_t>(chunkSize), dataMapLen);
  // Units are aligned in the address space, where the system places its huge pages.
  const auto base = reinterpret_cast<uintptr_t>(data);
  const uint64_t alignedEnd = (base + releasable) / releaseUnit * releaseUnit;
  if (alignedEnd > base + dataReleasedEnd) {
    ::madvise(data + dataReleasedEnd, alignedEnd - base - dataReleasedEnd, MADV_DONTNEED);
    dataReleasedEnd = alignedEnd - base;
  }
  // The flags take one byte per chunk: a smaller unit still spans 90 MB of the file.
  const uint64_t flagsConsumed = consumed / static_cast<uint64_t>(chunkSize);
  const uint64_t flagsEnd =
      std::min<uint64_t>(flagsConsumed / flagsReleaseUnit * flagsReleaseUnit, presentMapLen);
  if (flagsEnd > presentReleasedEnd) {
    ::madvise(present + presentReleasedEnd, flagsEnd - presentReleasedEnd, MADV_DONTNEED);
    presentReleasedEnd = flagsEnd;
  }
}

void ReceiveBuffer::HoldFrom(uint64_t seqNum) {
  std::lock_guard lock(mu);
  holdFrom = seqNum;
  releaseConsumed();
}

std::span<const uint8_t> ReceiveBuffer::StoredSlots(uint64_t seqNum, uint64_t n) const {
  std::lock_guard lock(mu);
  if (seqNum > totalChunks || n > totalChunks - seqNum || data == nullptr) return {};
  const uint64_t cs = static_cast<uint64_t>(chunkSize);
  // dataReleasedEnd is an offset from data, rounded to units aligned in the address space.
  if (seqNum * cs < dataReleasedEnd) return {};
  return {data + seqNum * cs, static_cast<size_t>(n * cs)};
}

std::vector<uint64_t> ReceiveBuffer::MissingInRange(uint64_t start, uint64_t end) const {
  std::lock_guard lock(mu);
  std::vector<uint64_t> missing;
  if (end > totalChunks) end = totalChunks;
  for (uint64_t i = start; i < end; ++i) {
    if (!isPresentLocked(i)) missing.push_back(i);
  }
  return missing;
}

BufferStats ReceiveBuffer::Stats() const {
  std::lock_guard lock(mu);
  return BufferStats{
      .TotalChunks = totalChunks,
      .PacketsReceived = packetsReceived,
      .Duplicates = duplicates,
      .HighestContiguous = highestContiguous,
      .ReadCursor = readCursor,
  };
}

bool ReceiveBuffer::IsComplete() const {
  std::lock_guard lock(mu);
  return highestContiguous == static_cast<int64_t>(totalChunks) - 1;
}

void ReceiveBuffer::Close() {
  std::lock_guard lock(mu);
  closed = true;
}

bool ReceiveBuffer::IsPresent(uint64_t seqNum) const {
  std::lock_guard lock(mu);
  return seqNum < totalChunks && isPresentLocked(seqNum);
}

uint64_t ReceiveBuffer::ReadCursor() const {
  std::lock_guard lock(mu);
  return readCursor;
}

}  // namespace receiver
