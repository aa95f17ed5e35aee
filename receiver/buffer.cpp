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
const platform::Error ErrBeyondWindow = platform::NewError("buffer: beyond the receive window");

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
    : data_(dataMap),
      dataMapLen_(dataLen),
      present_(presentMap),
      presentMapLen_(presentLen),
      chunkSize_(chunkBytes),
      totalChunks_(chunks) {
  adviseHugePages();
}

ReceiveBuffer::~ReceiveBuffer() {
  if (data_ != nullptr) ::munmap(data_, dataMapLen_);
  if (present_ != nullptr) ::munmap(present_, presentMapLen_);
}

platform::Result<bool> ReceiveBuffer::Insert(uint64_t seqNum, std::span<const uint8_t> payload) {
  std::lock_guard lock(mu_);
  if (closed_) return platform::Fail(ErrBufferClosed);
  if (seqNum >= totalChunks_) return platform::Fail(ErrSequenceOutOfRange);
  const size_t cs = static_cast<size_t>(chunkSize_);
  if (payload.size() > cs) return platform::Fail(ErrPayloadTooLarge);
  // A chunk below the cursor is present already; one far above it would commit memory that only
  // the writer's progress can give back.
  if (seqNum >= readCursor_ && seqNum - readCursor_ >= window_) {
    ++beyondWindow_;
    return platform::Fail(ErrBeyondWindow);
  }
  if (isPresentLocked(seqNum)) {
    ++duplicates_;
    return false;
  }
  uint8_t* slot = data_ + seqNum * cs;
  if (!payload.empty()) std::memcpy(slot, payload.data(), payload.size());
  // Zeroed on every short insert rather than trusting fresh pages to be zero, so the rule "the
  // rest of the slot reads as zero" does not depend on how the storage was obtained.
  if (payload.size() < cs) std::memset(slot + payload.size(), 0, cs - payload.size());
  present_[seqNum] = 1;
  ++packetsReceived_;
  if (!hasAnyPacket_ || seqNum > highestReceived_) {
    highestReceived_ = seqNum;
    hasAnyPacket_ = true;
  }
  advanceContiguous();
  return true;
}

// Scans from just above the old watermark, not from the inserted chunk: a chunk stored above a
// gap leaves the watermark in place, and the chunk that fills the gap carries it over every
// present chunk behind it. Over a whole transfer this is one step per chunk plus one per insert.
void ReceiveBuffer::advanceContiguous() {
  uint64_t next = static_cast<uint64_t>(highestContiguous_ + 1);
  while (next < totalChunks_ && present_[next] != 0) ++next;
  highestContiguous_ = static_cast<int64_t>(next) - 1;
  if (next * static_cast<uint64_t>(chunkSize_) + hugePageWindow / 2 > hugeAdvisedEnd_) {
    adviseHugePages();
  }
}

// First touch of fresh memory is the dominant cost of Insert and is paid per page, so huge pages
// are asked for, but only in a window just above the watermark, where chunks arrive densely. A
// chunk far ahead of it (sparse, or sent by a hostile peer) commits one small page, not 2 MiB.
// Advice only: failure changes nothing.
void ReceiveBuffer::adviseHugePages() {
  if (data_ == nullptr) return;
  const uint64_t watermarkOffset =
      static_cast<uint64_t>(highestContiguous_ + 1) * static_cast<uint64_t>(chunkSize_);
  const uint64_t end = std::min<uint64_t>(
      (watermarkOffset + hugePageWindow + hugePageSize - 1) / hugePageSize * hugePageSize,
      dataMapLen_);
  if (end <= hugeAdvisedEnd_) return;
  ::madvise(data_ + hugeAdvisedEnd_, end - hugeAdvisedEnd_, MADV_HUGEPAGE);
  hugeAdvisedEnd_ = end;
}

int64_t ReceiveBuffer::HighestContiguous() const {
  std::lock_guard lock(mu_);
  return highestContiguous_;
}

uint64_t ReceiveBuffer::HighestReceived() const {
  std::lock_guard lock(mu_);
  return highestReceived_;
}

std::span<const uint8_t> ReceiveBuffer::ReadContiguous() const {
  std::lock_guard lock(mu_);
  if (highestContiguous_ < 0 || readCursor_ > static_cast<uint64_t>(highestContiguous_)) return {};
  const size_t cs = static_cast<size_t>(chunkSize_);
  const size_t start = readCursor_ * cs;
  const size_t end = (static_cast<size_t>(highestContiguous_) + 1) * cs;
  return {data_ + start, end - start};
}

void ReceiveBuffer::AdvanceReader(uint64_t n) {
  std::lock_guard lock(mu_);
  readCursor_ += n;
  releaseConsumed();
}

// Nothing reads a consumed slot again: the writer is done with it, and a late copy of its chunk
// is recognised as a duplicate through the watermark without touching the storage. Only whole
// aligned units wholly below the cursor go, so the slot the cursor stands in keeps its bytes.
// MADV_DONTNEED makes the range read as zero afterwards, which nothing relies on either way.
// Advice only: a refusal leaves the memory in use and changes nothing else.
void ReceiveBuffer::releaseConsumed() {
  if (data_ == nullptr) return;
  const uint64_t consumedChunks =
      std::min<uint64_t>(readCursor_, static_cast<uint64_t>(highestContiguous_ + 1));
  const uint64_t consumed =
      std::min<uint64_t>(consumedChunks * static_cast<uint64_t>(chunkSize_), dataMapLen_);
  const uint64_t releasable = std::min<uint64_t>(
      std::min(consumedChunks, holdFrom_) * static_cast<uint64_t>(chunkSize_), dataMapLen_);
  // Units are aligned in the address space, where the system places its huge pages.
  const auto base = reinterpret_cast<uintptr_t>(data_);
  const uint64_t alignedEnd = (base + releasable) / releaseUnit * releaseUnit;
  if (alignedEnd > base + dataReleasedEnd_) {
    ::madvise(data_ + dataReleasedEnd_, alignedEnd - base - dataReleasedEnd_, MADV_DONTNEED);
    dataReleasedEnd_ = alignedEnd - base;
  }
  // The flags take one byte per chunk: a smaller unit still spans 90 MB of the file.
  const uint64_t flagsConsumed = consumed / static_cast<uint64_t>(chunkSize_);
  const uint64_t flagsEnd =
      std::min<uint64_t>(flagsConsumed / flagsReleaseUnit * flagsReleaseUnit, presentMapLen_);
  if (flagsEnd > presentReleasedEnd_) {
    ::madvise(present_ + presentReleasedEnd_, flagsEnd - presentReleasedEnd_, MADV_DONTNEED);
    presentReleasedEnd_ = flagsEnd;
  }
}

void ReceiveBuffer::HoldFrom(uint64_t seqNum) {
  std::lock_guard lock(mu_);
  holdFrom_ = seqNum;
  releaseConsumed();
}

std::span<const uint8_t> ReceiveBuffer::StoredSlots(uint64_t seqNum, uint64_t n) const {
  std::lock_guard lock(mu_);
  if (seqNum > totalChunks_ || n > totalChunks_ - seqNum || data_ == nullptr) return {};
  const uint64_t cs = static_cast<uint64_t>(chunkSize_);
  // dataReleasedEnd_ is an offset from data_, rounded to units aligned in the address space.
  if (seqNum * cs < dataReleasedEnd_) return {};
  return {data_ + seqNum * cs, static_cast<size_t>(n * cs)};
}

std::vector<uint64_t> ReceiveBuffer::MissingInRange(uint64_t start, uint64_t end) const {
  std::lock_guard lock(mu_);
  std::vector<uint64_t> missing;
  if (end > totalChunks_) end = totalChunks_;
  for (uint64_t i = start; i < end; ++i) {
    if (!isPresentLocked(i)) missing.push_back(i);
  }
  return missing;
}

BufferStats ReceiveBuffer::Stats() const {
  std::lock_guard lock(mu_);
  return BufferStats{
      .TotalChunks = totalChunks_,
      .PacketsReceived = packetsReceived_,
      .Duplicates = duplicates_,
      .HighestContiguous = highestContiguous_,
      .ReadCursor = readCursor_,
      .BeyondWindow = beyondWindow_,
  };
}

void ReceiveBuffer::SetWindow(uint64_t chunks) {
  std::lock_guard lock(mu_);
  window_ = chunks;
}

bool ReceiveBuffer::IsComplete() const {
  std::lock_guard lock(mu_);
  return highestContiguous_ == static_cast<int64_t>(totalChunks_) - 1;
}

void ReceiveBuffer::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
}

bool ReceiveBuffer::IsPresent(uint64_t seqNum) const {
  std::lock_guard lock(mu_);
  return seqNum < totalChunks_ && isPresentLocked(seqNum);
}

uint64_t ReceiveBuffer::ReadCursor() const {
  std::lock_guard lock(mu_);
  return readCursor_;
}

}  // namespace receiver
