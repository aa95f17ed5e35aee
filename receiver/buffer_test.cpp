#include "receiver/buffer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "protocol/types.h"

namespace receiver {
namespace {

using protocol::MaxPayload;

std::unique_ptr<ReceiveBuffer> mustNew(uint64_t fileSize, int64_t chunkSize = MaxPayload) {
  auto b = NewReceiveBuffer(fileSize, chunkSize);
  if (!b) ADD_FAILURE() << "NewReceiveBuffer: " << b.error().Message();
  return b ? std::move(*b) : nullptr;
}

// A payload whose bytes depend on the chunk number and a variant, so that copies are told apart.
std::vector<uint8_t> pattern(uint64_t seq, size_t len, uint8_t variant = 0) {
  std::vector<uint8_t> v(len);
  for (size_t i = 0; i < len; ++i) v[i] = static_cast<uint8_t>(seq * 31 + i * 7 + variant + 1);
  return v;
}

bool sameStats(const BufferStats& a, const BufferStats& b) {
  return a.TotalChunks == b.TotalChunks && a.PacketsReceived == b.PacketsReceived &&
         a.Duplicates == b.Duplicates && a.HighestContiguous == b.HighestContiguous &&
         a.ReadCursor == b.ReadCursor;
}

TEST(ReceiveBufferTest, ChunkCountAndStorageFollowTheFileSize) {
  struct Case {
    uint64_t fileSize;
    uint64_t wantChunks;
    size_t lastLen;
  };
  const Case cases[] = {
      {1, 1, 1},
      {MaxPayload - 1, 1, MaxPayload - 1},
      {MaxPayload, 1, MaxPayload},  // exact multiple: no extra chunk
      {2 * MaxPayload, 2, MaxPayload},
      {2 * MaxPayload + 248, 3, 248},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("fileSize=" + std::to_string(c.fileSize));
    auto b = mustNew(c.fileSize);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->Stats().TotalChunks, c.wantChunks);
    for (uint64_t k = 0; k < c.wantChunks; ++k) {
      const size_t len = k + 1 == c.wantChunks ? c.lastLen : MaxPayload;
      auto r = b->Insert(k, pattern(k, len));
      ASSERT_TRUE(r.has_value());
      EXPECT_TRUE(*r);
    }
    EXPECT_TRUE(b->IsComplete());
    // The view is whole slots: the last slot's tail past the file's end is zero.
    auto view = b->ReadContiguous();
    ASSERT_EQ(view.size(), c.wantChunks * MaxPayload);
    const auto last = pattern(c.wantChunks - 1, c.lastLen);
    const auto lastSlot = view.subspan((c.wantChunks - 1) * MaxPayload);
    EXPECT_TRUE(std::equal(last.begin(), last.end(), lastSlot.begin()));
    EXPECT_TRUE(std::all_of(lastSlot.begin() + c.lastLen, lastSlot.end(),
                            [](uint8_t x) { return x == 0; }));
  }
}

TEST(ReceiveBufferTest, WatermarkFollowsInsertOrder) {
  struct Case {
    const char* name;
    uint64_t fileChunks;
    std::vector<uint64_t> order;
    std::vector<int64_t> wantWatermark;   // after each insert
    std::vector<uint64_t> wantHighestRx;  // after each insert
  };
  const Case cases[] = {
      {"reverse", 3, {2, 1, 0}, {-1, -1, 2}, {2, 2, 2}},
      {"in order", 3, {0, 1, 2}, {0, 1, 2}, {0, 1, 2}},
      // The chunk that fills a gap carries the watermark over every present chunk behind it.
      {"gap filled",
       8,
       {0, 2, 3, 4, 6, 1, 7, 5},
       {0, 0, 0, 0, 0, 4, 4, 7},
       {0, 2, 3, 4, 6, 6, 7, 7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = mustNew(c.fileChunks * MaxPayload);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->HighestContiguous(), -1);
    EXPECT_EQ(b->HighestReceived(), 0u);
    for (size_t i = 0; i < c.order.size(); ++i) {
      ASSERT_TRUE(b->Insert(c.order[i], pattern(c.order[i], MaxPayload)).value_or(false));
      EXPECT_EQ(b->HighestContiguous(), c.wantWatermark[i]) << "after chunk " << c.order[i];
      EXPECT_EQ(b->HighestReceived(), c.wantHighestRx[i]) << "after chunk " << c.order[i];
      EXPECT_EQ(b->IsComplete(), i + 1 == c.order.size());
      EXPECT_EQ(b->Stats().PacketsReceived, i + 1);
    }
  }
}

TEST(ReceiveBufferTest, FirstCopyWinsAndRepeatsAreCounted) {
  auto b = mustNew(4 * MaxPayload);
  ASSERT_TRUE(b);
  const auto first = pattern(1, MaxPayload, 0);
  ASSERT_TRUE(b->Insert(1, first).value_or(false));

  // A full copy with other bytes, and a short one that would zero the tail if it were stored.
  for (size_t len : {size_t{MaxPayload}, size_t{10}}) {
    auto r = b->Insert(1, pattern(1, len, 99));
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(*r);
  }
  ASSERT_TRUE(b->Insert(0, pattern(0, MaxPayload)).value_or(false));
  auto view = b->ReadContiguous();
  ASSERT_EQ(view.size(), 2u * MaxPayload);
  EXPECT_TRUE(std::equal(first.begin(), first.end(), view.begin() + MaxPayload));

  // A chunk below the read cursor, already consumed, is a duplicate like any other.
  b->AdvanceReader(2);
  auto r = b->Insert(0, pattern(0, MaxPayload, 5));
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(*r);

  const auto s = b->Stats();
  EXPECT_EQ(s.PacketsReceived, 2u);
  EXPECT_EQ(s.Duplicates, 3u);
  EXPECT_EQ(s.HighestContiguous, 1);
  EXPECT_EQ(s.ReadCursor, 2u);
}

TEST(ReceiveBufferTest, RefusedInsertsChangeNothing) {
  struct Case {
    const char* name;
    bool close;
    uint64_t seq;
    size_t len;
    const platform::Error* want;
    const char* wantText;
  };
  // Chunk 1 is present before each case; the file has 3 chunks.
  const Case cases[] = {
      {"seq == totalChunks", false, 3, 10, &ErrSequenceOutOfRange,
       "buffer: sequence number out of range"},
      {"seq huge and oversized", false, UINT64_MAX, MaxPayload + 1, &ErrSequenceOutOfRange,
       "buffer: sequence number out of range"},
      {"oversized new chunk", false, 0, MaxPayload + 1, &ErrPayloadTooLarge,
       "buffer: payload exceeds chunk size"},
      // Checked before the duplicate test: an error, not a counted duplicate.
      {"oversized copy of present chunk", false, 1, MaxPayload + 1, &ErrPayloadTooLarge,
       "buffer: payload exceeds chunk size"},
      {"closed, valid new chunk", true, 0, MaxPayload, &ErrBufferClosed, "buffer: closed"},
      {"closed, out of range", true, 3, MaxPayload, &ErrBufferClosed, "buffer: closed"},
      {"closed, oversized", true, 0, MaxPayload + 1, &ErrBufferClosed, "buffer: closed"},
      {"closed, duplicate", true, 1, MaxPayload, &ErrBufferClosed, "buffer: closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = mustNew(2 * MaxPayload + 248);
    ASSERT_TRUE(b);
    ASSERT_TRUE(b->Insert(1, pattern(1, MaxPayload)).value_or(false));
    if (c.close) b->Close();
    const auto before = b->Stats();
    const auto highestRx = b->HighestReceived();

    auto r = b->Insert(c.seq, pattern(c.seq, c.len, 42));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(platform::Is(r.error(), *c.want));
    EXPECT_EQ(r.error().Message(), c.wantText);

    EXPECT_TRUE(sameStats(b->Stats(), before));
    EXPECT_EQ(b->HighestReceived(), highestRx);
    EXPECT_FALSE(b->IsPresent(0));
    EXPECT_TRUE(b->IsPresent(1));
    EXPECT_EQ(b->MissingInRange(0, 3), (std::vector<uint64_t>{0, 2}));
  }
}

// The window moves with the writer's cursor, not with the watermark: what is stored but not yet
// written still holds memory.
TEST(ReceiveBufferTest, TheWindowFollowsTheReadCursor) {
  auto b = mustNew(10 * MaxPayload);
  ASSERT_TRUE(b);
  b->SetWindow(3);
  auto refused = [&](uint64_t seq) {
    const auto before = b->Stats();
    auto r = b->Insert(seq, pattern(seq, MaxPayload));
    if (r.has_value()) return ::testing::AssertionFailure() << "chunk " << seq << " was taken";
    if (!platform::Is(r.error(), ErrBeyondWindow)) {
      return ::testing::AssertionFailure() << "chunk " << seq << ": " << r.error().Message();
    }
    const auto after = b->Stats();
    if (after.BeyondWindow != before.BeyondWindow + 1 || !sameStats(after, before) ||
        b->IsPresent(seq)) {
      return ::testing::AssertionFailure() << "chunk " << seq << " changed the buffer";
    }
    return ::testing::AssertionSuccess();
  };
  ASSERT_TRUE(b->Insert(2, pattern(2, MaxPayload)).value_or(false));
  EXPECT_TRUE(refused(3));
  EXPECT_TRUE(refused(9));
  EXPECT_EQ(b->HighestReceived(), 2u);
  // The watermark alone does not move the window.
  ASSERT_TRUE(b->Insert(0, pattern(0, MaxPayload)).value_or(false));
  ASSERT_TRUE(b->Insert(1, pattern(1, MaxPayload)).value_or(false));
  EXPECT_EQ(b->HighestContiguous(), 2);
  EXPECT_TRUE(refused(3));
  // Once the writer has consumed two chunks, two more fit.
  b->AdvanceReader(2);
  EXPECT_TRUE(b->Insert(4, pattern(4, MaxPayload)).value_or(false));
  EXPECT_TRUE(refused(5));
  // A late copy below the cursor is still a duplicate, not a refusal.
  auto dup = b->Insert(0, pattern(0, MaxPayload));
  ASSERT_TRUE(dup.has_value());
  EXPECT_FALSE(*dup);
  EXPECT_EQ(b->Stats().Duplicates, 1u);
  EXPECT_EQ(b->Stats().BeyondWindow, 4u);
  EXPECT_EQ(ErrBeyondWindow.Message(), "buffer: beyond the receive window");
}

TEST(ReceiveBufferTest, ClosedBufferStaysReadable) {
  auto b = mustNew(2 * MaxPayload);
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->Insert(0, pattern(0, MaxPayload)).value_or(false));
  b->Close();
  b->Close();
  EXPECT_EQ(b->ReadContiguous().size(), size_t{MaxPayload});
  b->AdvanceReader(1);
  EXPECT_EQ(b->ReadCursor(), 1u);
  EXPECT_EQ(b->MissingInRange(0, 10), std::vector<uint64_t>{1});
  EXPECT_EQ(b->HighestContiguous(), 0);
  EXPECT_FALSE(b->IsComplete());
}

TEST(ReceiveBufferTest, EmptyPayloadStoresAZeroChunk) {
  auto b = mustNew(2 * MaxPayload);
  ASSERT_TRUE(b);
  auto r = b->Insert(0, {});
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);
  EXPECT_TRUE(b->IsPresent(0));
  EXPECT_EQ(b->HighestContiguous(), 0);
  auto view = b->ReadContiguous();
  ASSERT_EQ(view.size(), size_t{MaxPayload});
  EXPECT_TRUE(std::all_of(view.begin(), view.end(), [](uint8_t x) { return x == 0; }));
}

TEST(ReceiveBufferTest, ReadContiguousIsAViewThatTheReaderMoves) {
  auto b = mustNew(4 * MaxPayload);
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->ReadContiguous().empty());  // chunk 0 absent

  ASSERT_TRUE(b->Insert(1, pattern(1, MaxPayload)).value_or(false));
  EXPECT_TRUE(b->ReadContiguous().empty());  // still absent

  ASSERT_TRUE(b->Insert(0, pattern(0, MaxPayload)).value_or(false));
  const auto v1 = b->ReadContiguous();
  ASSERT_EQ(v1.size(), 2u * MaxPayload);
  // Not moved by reading: the same range again, at the same address (a view, not a copy).
  const auto v2 = b->ReadContiguous();
  EXPECT_EQ(v2.data(), v1.data());
  EXPECT_EQ(v2.size(), v1.size());

  b->AdvanceReader(1);
  const auto v3 = b->ReadContiguous();
  EXPECT_EQ(v3.data(), v1.data() + MaxPayload);
  EXPECT_EQ(v3.size(), size_t{MaxPayload});
  const auto want1 = pattern(1, MaxPayload);
  EXPECT_TRUE(std::equal(want1.begin(), want1.end(), v3.begin()));

  // The view grows as the watermark rises.
  ASSERT_TRUE(b->Insert(2, pattern(2, MaxPayload)).value_or(false));
  EXPECT_EQ(b->ReadContiguous().size(), 2u * MaxPayload);

  b->AdvanceReader(2);
  EXPECT_EQ(b->ReadCursor(), 3u);
  EXPECT_TRUE(b->ReadContiguous().empty());  // everything up to the watermark consumed
  EXPECT_EQ(b->Stats().ReadCursor, 3u);
}

TEST(ReceiveBufferTest, MissingInRange) {
  auto b = mustNew(10 * MaxPayload);
  ASSERT_TRUE(b);
  for (uint64_t k : {0, 1, 2, 4, 5, 8}) ASSERT_TRUE(b->Insert(k, pattern(k, 1)).value_or(false));
  struct Case {
    uint64_t start, end;
    std::vector<uint64_t> want;
  };
  const Case cases[] = {
      {5, 3, {}},
      {0, 3, {}},
      {0, 10, {3, 6, 7, 9}},
      {0, 10 + 100, {3, 6, 7, 9}},  // looks at chunks 0..9 only
      {4, 8, {6, 7}},
      {9, 10, {9}},
      {10, 20, {}},
      {UINT64_MAX - 1, UINT64_MAX, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(b->MissingInRange(c.start, c.end), c.want) << c.start << ".." << c.end;
  }
}

TEST(ReceiveBufferTest, IsPresentAndReadCursor) {
  auto b = mustNew(3 * MaxPayload);
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->Insert(2, pattern(2, 3)).value_or(false));
  EXPECT_FALSE(b->IsPresent(0));
  EXPECT_TRUE(b->IsPresent(2));
  EXPECT_FALSE(b->IsPresent(3));
  EXPECT_FALSE(b->IsPresent(UINT64_MAX));
  EXPECT_EQ(b->ReadCursor(), 0u);
}

TEST(ReceiveBufferTest, NewRefusesBadArguments) {
  struct Case {
    const char* name;
    uint64_t fileSize;
    int64_t chunkSize;
    const char* wantText;
  };
  const Case cases[] = {
      {"zero chunk size", 100, 0, "buffer: chunk size 0 is not positive"},
      {"negative chunk size", 100, -1376, "buffer: chunk size -1376 is not positive"},
      {"size overflows", UINT64_MAX, 1376, "buffer: file size 18446744073709551615 too large"},
      // Far beyond any user address space: the reservation itself fails.
      {"reservation fails", uint64_t{1} << 50, 4096,
       "buffer: reserve 1125899906842624 bytes: cannot allocate memory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = NewReceiveBuffer(c.fileSize, c.chunkSize);
    ASSERT_FALSE(b.has_value());
    EXPECT_EQ(b.error().Message(), c.wantText);
  }
}

uint64_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

// The largest admitted file reserves its storage without committing it: memory is spent only
// where chunks land.
TEST(ReceiveBufferTest, LargestFileCostsMemoryOnlyWhereChunksArrive) {
  const uint64_t before = residentBytes();
  auto made = NewReceiveBuffer(protocol::MaxFileSize, MaxPayload);
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer leaves the program only part of the address space, where 1 TiB in one piece
  // is not always free: the refusal is then the specified error, and the rest cannot be checked.
  if (!made) GTEST_SKIP() << made.error().Message();
#endif
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  auto& b = *made;
  const uint64_t total = b->Stats().TotalChunks;
  EXPECT_EQ(total, 799063683u);  // storage is 32 bytes larger than the file
  const uint64_t lastLen = protocol::MaxFileSize - (total - 1) * MaxPayload;
  EXPECT_EQ(lastLen, uint64_t{MaxPayload} - 32);
  ASSERT_TRUE(b->Insert(total - 1, pattern(total - 1, lastLen)).value_or(false));
  ASSERT_TRUE(b->Insert(total / 2, pattern(total / 2, MaxPayload)).value_or(false));
  EXPECT_EQ(b->HighestReceived(), total - 1);
  EXPECT_EQ(b->MissingInRange(total - 3, total + 5), (std::vector<uint64_t>{total - 3, total - 2}));
  EXPECT_LT(residentBytes() - std::min(before, residentBytes()), uint64_t{64} << 20);
}

}  // namespace
}  // namespace receiver

namespace receiver {
namespace {

// Resident memory of this process in KiB.
long residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

TEST(ReceiveBufferMemoryTest, SparseChunksFarAheadCommitLittleMemory) {
  // One chunk every 2 MiB, far above the watermark: 64 chunks of data must not commit anything
  // near the 128 MiB they are spread over.
  auto buf = NewReceiveBuffer(uint64_t{256} << 20, 1376);
  ASSERT_TRUE(buf.has_value());
  const std::vector<uint8_t> chunk(1376, 0x5A);
  const long before = residentKiB();
  ASSERT_GT(before, 0);
  for (uint64_t off = uint64_t{64} << 20; off < (uint64_t{192} << 20); off += uint64_t{2} << 20) {
    ASSERT_TRUE((*buf)->Insert(off / 1376, chunk).has_value());
  }
  const long grown = residentKiB() - before;
  EXPECT_LT(grown, 16 * 1024) << "sparse inserts committed " << grown << " KiB";
}

}  // namespace
}  // namespace receiver

namespace receiver {
namespace {

// The writer's pattern: insert in order and consume what is contiguous every megabyte. What it
// consumed must go back to the system, or a file larger than memory cannot be received.
TEST(ReceiveBufferMemoryTest, ConsumedChunksGiveTheirMemoryBack) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer's shadow of every page touched stays resident (four times the "
                  "file here), so the resident size does not show the buffer's own memory";
#endif
  constexpr uint64_t fileSize = uint64_t{192} << 20;
  auto made = NewReceiveBuffer(fileSize, MaxPayload);
  ASSERT_TRUE(made.has_value());
  auto& b = **made;
  const uint64_t total = b.Stats().TotalChunks;
  const std::vector<uint8_t> chunk(MaxPayload, 0xA5);
  const long before = residentKiB();
  long peak = 0;
  for (uint64_t k = 0; k < total; ++k) {
    ASSERT_TRUE(
        b.Insert(k, std::span(chunk).first(k + 1 == total ? 1 : MaxPayload)).value_or(false));
    if (k % 800 == 799 || k + 1 == total) {
      const auto view = b.ReadContiguous();
      ASSERT_EQ(view.front(), 0xA5);
      b.AdvanceReader(view.size() / MaxPayload);
      peak = std::max(peak, residentKiB() - before);
    }
  }
  EXPECT_LT(peak, 32 * 1024) << "peak growth " << peak << " KiB for a 192 MiB file";

  // Consumed chunks are still present: a late copy is a duplicate and reports nothing missing.
  const auto stats = b.Stats();
  EXPECT_EQ(stats.PacketsReceived, total);
  EXPECT_EQ(stats.ReadCursor, total);
  EXPECT_TRUE(b.IsComplete());
  for (uint64_t k : {uint64_t{0}, total / 2, total - 1}) {
    auto r = b.Insert(k, pattern(k, MaxPayload, 9));
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(*r) << k;
    EXPECT_TRUE(b.IsPresent(k)) << k;
  }
  EXPECT_EQ(b.Stats().Duplicates, 3u);
  EXPECT_EQ(b.Stats().PacketsReceived, total);
  EXPECT_TRUE(b.MissingInRange(0, total).empty());
  EXPECT_TRUE(b.ReadContiguous().empty());
}

// A buffer of the given number of chunks, each stored with its own pattern; null after a failure.
std::unique_ptr<ReceiveBuffer> filledWithPatterns(uint64_t chunks) {
  auto b = mustNew(chunks * MaxPayload);
  for (uint64_t k = 0; b != nullptr && k < chunks; ++k) {
    if (!b->Insert(k, pattern(k, MaxPayload)).value_or(false)) {
      ADD_FAILURE() << "insert of chunk " << k;
      return nullptr;
    }
  }
  return b;
}

// Release stops at the read cursor: chunks above it, and the one unit the cursor stands in, keep
// their bytes for the writer, also when the watermark runs far ahead of the cursor.
TEST(ReceiveBufferMemoryTest, UnconsumedChunksKeepTheirBytes) {
  constexpr uint64_t chunks = 8000;  // about 11 MB: several release units
  const auto made = filledWithPatterns(chunks);
  ASSERT_NE(made, nullptr);
  auto& b = *made;
  for (uint64_t step : {1523u, 1u, 2900u, 17u}) {
    b.AdvanceReader(step);
    const uint64_t cursor = b.ReadCursor();
    const auto view = b.ReadContiguous();
    ASSERT_EQ(view.size(), (chunks - cursor) * MaxPayload);
    for (uint64_t k = cursor; k < chunks; k += 97) {
      const auto want = pattern(k, MaxPayload);
      ASSERT_TRUE(std::equal(want.begin(), want.end(), view.begin() + (k - cursor) * MaxPayload))
          << "chunk " << k << " with the cursor at " << cursor;
    }
  }
}

// A held chunk keeps its bytes after the reader has passed it, for a rebuild that still reads
// it; releasing follows the mark as it moves up, and never reaches the chunks above it.
TEST(ReceiveBufferMemoryTest, HeldChunksKeepTheirBytesPastTheReader) {
  constexpr uint64_t chunks = 8000;  // about 11 MB: several release units
  const auto made = filledWithPatterns(chunks);
  ASSERT_NE(made, nullptr);
  auto& b = *made;
  auto holds = [&](uint64_t k) {
    const auto view = b.StoredSlots(k, 1);
    const auto want = pattern(k, MaxPayload);
    return view.size() == MaxPayload && std::equal(want.begin(), want.end(), view.begin());
  };
  EXPECT_TRUE(holds(0));
  EXPECT_EQ(b.StoredSlots(100, 3).size(), 3 * MaxPayload);

  b.HoldFrom(2000);
  b.AdvanceReader(7000);
  for (uint64_t k = 2000; k < chunks; k += 37) EXPECT_TRUE(holds(k)) << k;
  EXPECT_TRUE(b.StoredSlots(0, 1).empty()) << "below the mark, consumed storage goes";

  // Raising the mark lets the release reach, in whole units, up to the new mark or the reader.
  b.HoldFrom(6000);
  for (uint64_t k = 6000; k < chunks; k += 37) EXPECT_TRUE(holds(k)) << k;
  EXPECT_TRUE(b.StoredSlots(2000, 1).empty());
  EXPECT_TRUE(b.StoredSlots(2000, 4000).empty()) << "a range with a released slot is refused";

  // Ranges that leave the chunk count are refused whatever is held.
  EXPECT_TRUE(b.StoredSlots(chunks - 1, 2).empty());
  EXPECT_TRUE(b.StoredSlots(chunks + 1, 0).empty());
  EXPECT_TRUE(b.StoredSlots(UINT64_MAX, 2).empty());
  EXPECT_EQ(b.StoredSlots(chunks - 1, 1).size(), MaxPayload);
}

}  // namespace
}  // namespace receiver
