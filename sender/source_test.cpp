/*
 * Writes files of known content into a temporary directory and checks what FileSource makes of
 * them: hashes against a one-shot XXH64, reads against the bytes written, and errors against their
 * kind or text. The fixture supplies the directory and the file writer, and each test opens its
 * own source. Sizes are chosen around 1376-byte chunks and the 1 MiB buffer in Hash, so some files
 * fit in one read and others need several.
 */
#include "sender/source.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <xxhash.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "testsupport/pattern.h"
#include "testsupport/tempdir.h"

namespace sender {
namespace {

class FileSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_.emplace("source_test");
    dir_ = tmp_->Path();
  }

  // The temporary stream is destroyed at the end of its statement, which flushes and closes the
  // file before a test opens it. Using a name again replaces the old content.
  std::string Write(const std::string& name, const std::vector<uint8_t>& content) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(content.data()),
               static_cast<std::streamsize>(content.size()));
    return path;
  }

  static std::vector<uint8_t> Pattern(size_t n) { return testsupport::Pattern(n, 12345); }

  std::optional<testsupport::TempDir> tmp_;
  std::string dir_;
};

TEST_F(FileSourceTest, HashIsXXH64OfTheWholeFile) {
  // The last size is 3145745 bytes, so Hash has to fill its 1 MiB buffer several times and ends on
  // a partial one.
  for (size_t n : {size_t{1}, size_t{1376}, size_t{3 << 20} + 17}) {
    const auto content = Pattern(n);
    auto src = OpenFileSource(Write("f", content));
    ASSERT_TRUE(src.has_value());
    EXPECT_EQ(src->Size(), n);
    uint64_t lastReport = 0;
    auto h = src->Hash([&](uint64_t done) {
      lastReport = done;
      return true;
    });
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(*h, XXH64(content.data(), content.size(), 0)) << n;
    EXPECT_LE(lastReport, n);
  }
}

// A caller that says stop (an interrupt) ends the hashing at the next report, not at the end.
TEST_F(FileSourceTest, HashStopsWhenAsked) {
  const auto content = Pattern(size_t{12} << 20);
  auto src = OpenFileSource(Write("f", content));
  ASSERT_TRUE(src.has_value());
  uint64_t lastReport = 0;
  auto h = src->Hash([&](uint64_t done) {
    lastReport = done;
    // True for the report at 0, false for the one due at 4 MiB, which leaves about 8 MiB unread.
    return done < (uint64_t{4} << 20);
  });
  ASSERT_FALSE(h.has_value());
  EXPECT_TRUE(platform::Is(h.error(), ErrHashStopped));
  EXPECT_LT(lastReport, content.size()) << "the whole file was read first";
}

TEST_F(FileSourceTest, ReadChunksPadsTheLastChunkWithZeros) {
  // 300 chunks and a bit: more buffers than one preadv call takes.
  constexpr size_t chunk = 1376;
  const auto content = Pattern(300 * chunk + 100);
  auto src = OpenFileSource(Write("f", content));
  ASSERT_TRUE(src.has_value());
  // The first pair covers the whole file, the second starts at byte 344000, and the third gets the
  // last 100 bytes and 1276 zeros.
  for (const auto& [first, count] : {std::pair<size_t, size_t>{0, 301}, {250, 51}, {300, 1}}) {
    // Filled with 0xAA so that padding left unwritten shows up as a mismatch.
    std::vector<std::vector<uint8_t>> bufs(count, std::vector<uint8_t>(chunk, 0xAA));
    std::vector<uint8_t*> ptrs;
    for (auto& b : bufs) ptrs.push_back(b.data());
    ASSERT_TRUE(src->ReadChunks(first * chunk, chunk, ptrs).has_value());
    for (size_t i = 0; i < count; ++i) {
      for (size_t j = 0; j < chunk; ++j) {
        const size_t pos = (first + i) * chunk + j;
        const uint8_t want = pos < content.size() ? content[pos] : 0;
        ASSERT_EQ(bufs[i][j], want) << "chunk " << first + i << " byte " << j;
      }
    }
  }
}

TEST_F(FileSourceTest, ReadAtReadsExactBytes) {
  const auto content = Pattern(5000);
  auto src = OpenFileSource(Write("f", content));
  ASSERT_TRUE(src.has_value());
  std::vector<uint8_t> buf(5000 - 2 * 1376);  // the short last chunk of three
  ASSERT_TRUE(src->ReadAt(2 * 1376, buf).has_value());
  EXPECT_TRUE(std::equal(buf.begin(), buf.end(), content.begin() + 2 * 1376));
  // 2249 bytes from 2752 on would end at 5001, one past the file: 2248 can be read, then pread
  // returns 0.
  std::vector<uint8_t> tooMuch(buf.size() + 1);
  EXPECT_FALSE(src->ReadAt(2 * 1376, tooMuch).has_value());
}

TEST_F(FileSourceTest, AFileThatShrinksIsReported) {
  const auto content = Pattern(10 * 1376);
  const std::string path = Write("f", content);
  auto src = OpenFileSource(path);
  ASSERT_TRUE(src.has_value());
  // Cuts the very file that src holds open; src still has the old size of 13760.
  ASSERT_EQ(::truncate(path.c_str(), 3 * 1376), 0);
  std::vector<uint8_t> buf(1376);
  uint8_t* ptrs[5];
  std::vector<std::vector<uint8_t>> bufs(5, std::vector<uint8_t>(1376));
  for (int i = 0; i < 5; ++i) ptrs[i] = bufs[i].data();
  // Asks for bytes 1376 up to 8256, but the file now ends at 4128: once those 2752 bytes are read,
  // the next call returns 0.
  auto r = src->ReadChunks(1376, 1376, ptrs);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(platform::Is(r.error(), ErrFileChanged));
  auto r2 = src->ReadAt(5 * 1376, buf);
  ASSERT_FALSE(r2.has_value());
  EXPECT_TRUE(platform::Is(r2.error(), ErrFileChanged));
  EXPECT_FALSE(src->Hash().has_value());
}

TEST_F(FileSourceTest, OpenErrorsNameThePath) {
  auto missing = OpenFileSource(dir_ + "/nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "open \"" + dir_ + "/nope\": no such file or directory");
  // A directory opens without an error and is turned down by the type check, hence the different
  // wording.
  auto directory = OpenFileSource(dir_);
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().Message(), dir_ + " is not a regular file");
}

}  // namespace
}  // namespace sender
