/*
 * Checks the framing of a block without a socket: a temporary file is loaded through a plan and a
 * file source, and the datagrams taken are parsed back with the protocol's own readers. The first
 * test walks a short block's DATA and then its PARITY in order, and lets the erasure codec rebuild
 * a dropped chunk from the framed parity, so that the shard bytes are checked as well as the
 * header fields. The second holds a chunk framed on its own against the copy the block load made.
 */
#include "sender/assembler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <vector>

#include "protocol/bytes.h"
#include "protocol/fec.h"
#include "protocol/payload.h"
#include "testsupport/pattern.h"
#include "testsupport/tempdir.h"

namespace sender {
namespace {

std::vector<uint8_t> pattern(size_t n) { return testsupport::Pattern(n, 7); }

// A file of three full chunks and a 10-byte one: one short block of k = 4, with parity.
class BlockAssemblerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    content_ = pattern(3 * ChunkSize + 10);
    const std::string path = dir_.File("f.bin");
    // The stream is a temporary, flushed and closed at the end of this statement, so the file is
    // complete before it is opened for reading.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(content_.data()),
               static_cast<std::streamsize>(content_.size()));
    auto file = OpenFileSource(path);
    // A fatal failure in SetUp keeps the test body from running, so the tests can dereference
    // file_ without a check.
    ASSERT_TRUE(file) << file.error().Message();
    file_.emplace(std::move(*file));
    auto plan = NewBlockPlan(content_.size(), ChunkSize, 100, 2, 2);
    ASSERT_TRUE(plan) << plan.error().Message();
    plan_ = *plan;
  }

  testsupport::TempDir dir_{"assembler_test"};
  std::vector<uint8_t> content_;
  std::optional<FileSource> file_;
  BlockPlan plan_;
};

TEST_F(BlockAssemblerTest, ShortLastBlockFramesItsChunksThenParityThatRebuildsThem) {
  BlockAssembler a(plan_, *file_, 0xABCD1234);
  EXPECT_TRUE(a.BlockTaken());
  ASSERT_TRUE(a.LoadNext(2));
  // The share of 4 chunks is (2 × 4 + 99) / 100 = 1, which the tail minimum raises to 2.
  const size_t m = plan_.ParityShards(0, 2);
  ASSERT_GE(m, 1u);

  std::vector<std::vector<uint8_t>> data;
  for (size_t i = 0; i < 4; ++i) {
    ASSERT_FALSE(a.BlockTaken());
    const auto d = a.Take();
    ASSERT_TRUE(d.IsData);
    EXPECT_EQ(d.Chunk, i);
    const protocol::Header h = protocol::UnmarshalHeader(d.Bytes);
    EXPECT_EQ(h.Type, protocol::PacketData);
    EXPECT_EQ(h.SessionID, 0xABCD1234u);
    EXPECT_EQ(h.SequenceNum, i);
    EXPECT_EQ(h.BlockGroup, 0u);
    const size_t len = i < 3 ? ChunkSize : 10;
    EXPECT_EQ(h.PayloadLen, len);
    EXPECT_EQ(h.Flags, i == 3 ? protocol::FlagEndOfFile : 0);
    ASSERT_EQ(d.Bytes.size(), HeaderSize + len);
    const auto payload = d.Bytes.subspan(HeaderSize);
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), content_.begin() + i * ChunkSize));
    data.emplace_back(payload.begin(), payload.end());
    data.back().resize(ChunkSize);  // the shard: the chunk zero-padded
  }

  // Slot 3 is left as constructed here to the end, which is how Reconstruct is told that the short
  // chunk is lost.
  std::vector<protocol::Shard> shards(4 + m);
  for (size_t j = 0; j < m; ++j) {
    ASSERT_FALSE(a.BlockTaken());
    const auto d = a.Take();
    ASSERT_FALSE(d.IsData);
    // Parity is full-sized even though the last chunk has 10 bytes, since all shards of a block
    // have one length.
    ASSERT_EQ(d.Bytes.size(), MaxDatagram);
    const protocol::Header h = protocol::UnmarshalHeader(d.Bytes);
    EXPECT_EQ(h.Type, protocol::PacketParity);
    EXPECT_EQ(h.SequenceNum, j);
    // Read from the raw header bytes, as 4 + 1376 = 1380 is beyond the length the header codec
    // takes.
    EXPECT_EQ(protocol::GetU16(d.Bytes.data() + 21), ParityPayload);
    const auto prefix = protocol::GetParityPrefix(d.Bytes.subspan(HeaderSize));
    EXPECT_EQ(prefix.DataShards, 4);
    EXPECT_EQ(prefix.ParityShards, m);
    const auto shard = d.Bytes.subspan(HeaderSize + protocol::ParityPrefixSize);
    shards[4 + j] = protocol::Shard(std::vector<uint8_t>(shard.begin(), shard.end()));
  }
  EXPECT_TRUE(a.BlockTaken());
  EXPECT_TRUE(a.Done());

  // The short chunk lost: the first parity shard rebuilds it, padding included.
  for (size_t i = 0; i < 3; ++i) shards[i] = protocol::Shard(data[i]);
  auto codec = protocol::NewRSEncoder(4, static_cast<int64_t>(m));
  ASSERT_TRUE(codec);
  ASSERT_TRUE(codec->Reconstruct(shards));
  const auto rebuilt = shards[3].Bytes();
  EXPECT_TRUE(std::equal(rebuilt.begin(), rebuilt.end(), data[3].begin(), data[3].end()));
}

TEST_F(BlockAssemblerTest, FrameChunkFramesARepairLikeItsFirstCopy) {
  BlockAssembler a(plan_, *file_, 7);
  // Zero full parity yields no shards at all: the tail minimum is not applied to it.
  ASSERT_TRUE(a.LoadNext(0));
  std::vector<std::vector<uint8_t>> firstCopies;
  while (!a.BlockTaken()) {
    const auto d = a.Take();
    firstCopies.emplace_back(d.Bytes.begin(), d.Bytes.end());
  }
  ASSERT_EQ(firstCopies.size(), 4u);  // no parity asked for
  std::vector<uint8_t> slot(SlotSize);
  // One full chunk and the short last one, whose length and end-of-file flag differ.
  for (uint64_t c : {0, 3}) {
    auto len = a.FrameChunk(slot.data(), c);
    ASSERT_TRUE(len);
    EXPECT_EQ(std::vector<uint8_t>(slot.begin(), slot.begin() + static_cast<ptrdiff_t>(*len)),
              firstCopies[c]);
  }
}

}  // namespace
}  // namespace sender
