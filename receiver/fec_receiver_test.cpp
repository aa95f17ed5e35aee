#include "receiver/fec_receiver.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/log.h"
#include "protocol/fec.h"
#include "receiver/buffer.h"

namespace receiver {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr size_t chunk = protocol::MaxPayload;
constexpr size_t maxParityBytes = protocol::MaxPayload - protocol::ParityPrefixSize;  // 1372

// Collects the decoder's log lines without their time prefix.
class LogCapture {
 public:
  LogCapture() {
    platform::SetLogSink([this](std::string_view line) {
      const auto at = line.find("[fec-decoder]");
      std::string msg(at == std::string_view::npos ? line : line.substr(at));
      if (!msg.empty() && msg.back() == '\n') msg.pop_back();
      lines_.push_back(std::move(msg));
    });
  }
  ~LogCapture() { platform::SetLogSink({}); }
  std::vector<std::string> Take() { return std::exchange(lines_, {}); }

 private:
  std::vector<std::string> lines_;
};

// One block as a sender makes it: k data chunks zero-padded to a shard, and m parity shards.
struct Block {
  int k, m;
  std::vector<Bytes> data;    // the chunks as sent (the last one may be short)
  std::vector<Bytes> padded;  // the chunks as shards
  std::vector<Bytes> parity;

  Block(int dataShards, int parityShards, std::mt19937& rng, size_t lastLen = chunk)
      : k(dataShards), m(parityShards) {
    for (int i = 0; i < k; ++i) {
      Bytes d(i == k - 1 ? lastLen : chunk);
      for (auto& b : d) b = rng();
      data.push_back(d);
      d.resize(chunk, 0);
      padded.push_back(d);
    }
    parity.assign(m, Bytes(chunk));
    auto codec = protocol::NewRSEncoder(k, m);
    std::vector<std::span<const uint8_t>> in(padded.begin(), padded.end());
    std::vector<std::span<uint8_t>> out(parity.begin(), parity.end());
    EXPECT_TRUE(codec->Encode(in, out).has_value());
  }

  // A PARITY payload: the prefix, then the first len bytes of parity shard j.
  Bytes ParityPayload(int j, size_t len = maxParityBytes, int pk = -1, int pm = -1) const {
    const int kk = pk < 0 ? k : pk;
    const int mm = pm < 0 ? m : pm;
    Bytes p(4 + len);
    p[0] = static_cast<uint8_t>(kk >> 8);
    p[1] = static_cast<uint8_t>(kk);
    p[2] = static_cast<uint8_t>(mm >> 8);
    p[3] = static_cast<uint8_t>(mm);
    std::copy_n(parity[j].begin(), len, p.begin() + 4);
    return p;
  }
};

Bytes prefixOnly(int k, int m) {
  return {static_cast<uint8_t>(k >> 8), static_cast<uint8_t>(k), static_cast<uint8_t>(m >> 8),
          static_cast<uint8_t>(m)};
}

// What the transfer loop does with each packet: record, then ask for a rebuild.
struct Session {
  std::unique_ptr<BlockDecoder> dec = NewBlockDecoder(100, nullptr);

  std::vector<RecoveredShard> Data(uint64_t g, uint64_t seq, const Bytes& payload) {
    dec->RecordData(g, seq, payload);
    return dec->TryReconstruct(g);
  }
  std::vector<RecoveredShard> Parity(uint64_t g, int64_t j, const Bytes& payload) {
    dec->RecordParity(g, j, payload);
    return dec->TryReconstruct(g);
  }
};

void expectStats(const BlockDecoderStats& s, BlockDecoderStats want) {
  EXPECT_EQ(s.BlocksRecovered, want.BlocksRecovered);
  EXPECT_EQ(s.ShardsRecovered, want.ShardsRecovered);
  EXPECT_EQ(s.BlocksComplete, want.BlocksComplete);
  EXPECT_EQ(s.BlocksFailed, want.BlocksFailed);
  EXPECT_EQ(s.ActiveBlocks, want.ActiveBlocks);
  EXPECT_EQ(s.ParityHeld, want.ParityHeld);
  EXPECT_EQ(s.ParityRefused, want.ParityRefused);
}

TEST(BlockDecoder, RebuildsTheMissingChunkAndFreezes) {
  LogCapture log;
  std::mt19937 rng(1);
  const Block b(3, 2, rng);
  Session s;
  const uint64_t g = 7;
  EXPECT_TRUE(s.Data(g, 700, b.data[0]).empty());
  EXPECT_TRUE(s.Data(g, 702, b.data[2]).empty());
  const auto got = s.Parity(g, 0, b.ParityPayload(0));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].SeqNum, 701u);
  ASSERT_EQ(got[0].Payload.size(), chunk);
  EXPECT_EQ(got[0].ValidLen, static_cast<int64_t>(maxParityBytes));
  EXPECT_TRUE(std::equal(got[0].Payload.begin(), got[0].Payload.begin() + maxParityBytes,
                         b.data[1].begin()));
  EXPECT_EQ(log.Take(),
            std::vector<std::string>{"[fec-decoder] block 7: recovered 1/1 missing shards"});
  expectStats(s.dec->Stats(), {.BlocksRecovered = 1, .ShardsRecovered = 1, .ActiveBlocks = 1});

  // Frozen: late packets of the block change nothing and log nothing.
  EXPECT_TRUE(s.Data(g, 701, b.data[1]).empty());
  EXPECT_TRUE(s.Parity(g, 1, b.ParityPayload(1)).empty());
  EXPECT_TRUE(s.dec->TryReconstruct(g).empty());
  EXPECT_TRUE(log.Take().empty());
  expectStats(s.dec->Stats(), {.BlocksRecovered = 1, .ShardsRecovered = 1, .ActiveBlocks = 1});
}

TEST(BlockDecoder, RebuildsSeveralChunksInOrderFromAFullBlock) {
  LogCapture log;
  std::mt19937 rng(2);
  const Block b(100, 10, rng);
  Session s;
  const uint64_t g = 3;
  const std::vector<int> lost = {5, 17, 60, 99};
  for (int i = 0; i < 100; ++i) {
    if (std::find(lost.begin(), lost.end(), i) != lost.end()) continue;
    ASSERT_TRUE(s.Data(g, 300 + i, b.data[i]).empty());
  }
  // Parity 0 is lost too: shards 1..4 do the rebuild, and only the fourth brings it.
  for (int j = 1; j <= 3; ++j) ASSERT_TRUE(s.Parity(g, j, b.ParityPayload(j)).empty());
  const auto got = s.Parity(g, 4, b.ParityPayload(4));
  ASSERT_EQ(got.size(), lost.size());
  for (size_t n = 0; n < lost.size(); ++n) {
    EXPECT_EQ(got[n].SeqNum, 300u + lost[n]);
    EXPECT_EQ(got[n].ValidLen, static_cast<int64_t>(maxParityBytes));
    EXPECT_TRUE(std::equal(got[n].Payload.begin(), got[n].Payload.begin() + maxParityBytes,
                           b.data[lost[n]].begin()))
        << "chunk " << lost[n];
  }
  EXPECT_EQ(log.Take(),
            std::vector<std::string>{"[fec-decoder] block 3: recovered 4/4 missing shards"});
}

// The last chunk of a file is short and travels short; the sender encodes it zero-padded. Lost,
// its rebuilt bytes are right up to ValidLen, which covers it; present, it is padded with zeros
// again, also in a stored copy reused from an earlier block full of other bytes.
TEST(BlockDecoder, HandlesAShortLastChunk) {
  LogCapture log;
  std::mt19937 rng(3);
  const Block b(3, 2, rng, 500);
  Session s;
  const Bytes ones(chunk, 0xFF);
  for (int i = 0; i < 3; ++i) s.Data(9, 900 + i, ones);
  s.Parity(9, 0, prefixOnly(3, 2));  // complete: its copies go back for reuse

  // Lost: chunk 102 rebuilt.
  EXPECT_TRUE(s.Data(1, 100, b.data[0]).empty());
  EXPECT_TRUE(s.Data(1, 101, b.data[1]).empty());
  auto got = s.Parity(1, 1, b.ParityPayload(1));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].SeqNum, 102u);
  EXPECT_GE(got[0].ValidLen, 500);
  EXPECT_TRUE(std::equal(b.data[2].begin(), b.data[2].end(), got[0].Payload.begin()));
  EXPECT_TRUE(std::all_of(got[0].Payload.begin() + 500, got[0].Payload.begin() + got[0].ValidLen,
                          [](uint8_t x) { return x == 0; }));

  // Present: chunk 0 of the same block shape rebuilt through the short chunk's padded copy.
  EXPECT_TRUE(s.Data(2, 201, b.data[1]).empty());
  EXPECT_TRUE(s.Data(2, 202, b.data[2]).empty());
  got = s.Parity(2, 0, b.ParityPayload(0));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].SeqNum, 200u);
  EXPECT_TRUE(std::equal(got[0].Payload.begin(), got[0].Payload.begin() + got[0].ValidLen,
                         b.data[0].begin()));
}

// ValidLen is the shortest received length among the parity shards the rebuild read: all present
// data, then the lowest parity indexes, as many as chunks are missing. Everything is recorded
// before the one rebuild attempt, so more parity can be present than is used.
TEST(BlockDecoder, ValidLenFollowsTheParityShardsUsed) {
  struct {
    const char* name;
    std::vector<int> lostData;
    std::vector<std::pair<int, size_t>> parity;  // (index, shard bytes sent)
    int64_t wantValidLen;
  } cases[] = {
      {"one full parity", {1}, {{0, maxParityBytes}}, 1372},
      {"short parity used", {0, 2}, {{0, maxParityBytes}, {1, 600}}, 600},
      {"short higher parity unused", {0, 2}, {{2, 90}, {0, 800}, {1, 900}}, 800},
      {"lower index preferred", {1}, {{3, 90}, {1, 700}}, 700},
      {"any index", {1}, {{3, 1000}}, 1000},
  };
  for (const auto& c : cases) {
    LogCapture log;
    std::mt19937 rng(4);
    const Block b(4, 4, rng);
    Session s;
    for (int i = 0; i < 4; ++i) {
      if (std::find(c.lostData.begin(), c.lostData.end(), i) == c.lostData.end()) {
        s.dec->RecordData(0, i, b.data[i]);
      }
    }
    for (auto [j, len] : c.parity) s.dec->RecordParity(0, j, b.ParityPayload(j, len));
    const auto got = s.dec->TryReconstruct(0);
    ASSERT_EQ(got.size(), c.lostData.size()) << c.name;
    for (size_t n = 0; n < got.size(); ++n) {
      EXPECT_EQ(got[n].ValidLen, c.wantValidLen) << c.name;
      EXPECT_TRUE(std::equal(got[n].Payload.begin(), got[n].Payload.begin() + got[n].ValidLen,
                             b.data[c.lostData[n]].begin()))
          << c.name << ": bytes before ValidLen must be right";
    }
  }
}

TEST(BlockDecoder, CompleteBlockFreezesWithoutRebuildOrLog) {
  LogCapture log;
  std::mt19937 rng(5);
  const Block b(3, 2, rng);
  Session s;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(s.Data(2, 200 + i, b.data[i]).empty());
  // No prefix yet: the block stays unset however complete its data is.
  expectStats(s.dec->Stats(), {.ActiveBlocks = 1});
  EXPECT_TRUE(s.Parity(2, 0, b.ParityPayload(0)).empty());
  expectStats(s.dec->Stats(), {.BlocksComplete = 1, .ActiveBlocks = 1});
  EXPECT_TRUE(s.Parity(2, 1, b.ParityPayload(1)).empty());
  expectStats(s.dec->Stats(), {.BlocksComplete = 1, .ActiveBlocks = 1});
  EXPECT_TRUE(log.Take().empty());
}

// Counts come from the first prefix with a non-zero data count, even on a repeated index, and
// never change after; a block with m = 0 is never decoded.
TEST(BlockDecoder, AdoptsCountsFromTheFirstUsablePrefix) {
  LogCapture log;
  std::mt19937 rng(6);
  const Block b(2, 2, rng);
  Session s;
  EXPECT_TRUE(s.Data(0, 0, b.data[0]).empty());  // data before any prefix is kept
  EXPECT_TRUE(s.Parity(0, 0, b.ParityPayload(0, maxParityBytes, 0, 5)).empty());  // k = 0: unset
  // Same index again, now announcing (2, 2): the counts are taken, the first copy kept (same
  // bytes here), and the block holds data 0 and parity 0, enough for k = 2.
  const auto got = s.Parity(0, 0, b.ParityPayload(0));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].SeqNum, 1u);
  EXPECT_TRUE(std::equal(got[0].Payload.begin(), got[0].Payload.begin() + maxParityBytes,
                         b.data[1].begin()));

  // Block 1: (3, 2) first, then (2, 2) ignored, so two shards are not yet enough.
  EXPECT_TRUE(s.Parity(1, 0, prefixOnly(3, 2)).empty());
  EXPECT_TRUE(s.Parity(1, 1, prefixOnly(2, 2)).empty());
  // Block 2: m = 0 keeps it undecodable even with all its data.
  EXPECT_TRUE(s.Parity(2, 0, prefixOnly(1, 0)).empty());
  EXPECT_TRUE(s.Data(2, 200, b.data[0]).empty());
  // Kept: block 1's two shards. Refused: the shard that came with k = 0 and block 2's, for m = 0.
  expectStats(s.dec->Stats(), {.BlocksRecovered = 1,
                               .ShardsRecovered = 1,
                               .ActiveBlocks = 3,
                               .ParityHeld = 2,
                               .ParityRefused = 2});
}

TEST(BlockDecoder, FirstCopyOfAnIndexWins) {
  LogCapture log;
  std::mt19937 rng(7);
  const Block b(2, 1, rng);
  Session s;
  const Bytes junk(chunk, 0xEE);
  s.Data(0, 0, b.data[0]);
  s.Data(0, 0, junk);
  s.dec->RecordParity(0, 0, b.ParityPayload(0));
  s.dec->RecordParity(0, 0, Bytes(4 + maxParityBytes, 0x11));
  const auto got = s.dec->TryReconstruct(0);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(std::equal(got[0].Payload.begin(), got[0].Payload.begin() + maxParityBytes,
                         b.data[1].begin()));
}

// Counts that make no code keep no parity: nothing could ever read it, so no attempt is made
// and the block waits for its data.
TEST(BlockDecoder, OversizedCountsKeepNoParity) {
  LogCapture log;
  Session s;
  const Bytes d(chunk, 1);
  for (int i = 0; i < 199; ++i) ASSERT_TRUE(s.Data(5, 500 + i, d).empty());
  EXPECT_TRUE(s.Parity(5, 0, prefixOnly(200, 100)).empty());
  EXPECT_TRUE(s.Parity(5, 1, prefixOnly(200, 100)).empty());
  EXPECT_TRUE(s.Parity(5, 1, prefixOnly(200, 100)).empty());
  expectStats(s.dec->Stats(), {.ActiveBlocks = 1, .ParityRefused = 3});
  EXPECT_TRUE(s.Data(5, 699, d).empty());
  expectStats(s.dec->Stats(), {.BlocksComplete = 1, .ActiveBlocks = 1, .ParityRefused = 3});
  EXPECT_TRUE(log.Take().empty());
}

// Indexes outside 0..k-1 and 0..m-1 are stored and counted but never placed.
TEST(BlockDecoder, KeysOutsideTheBlockCountButAreNeverPlaced) {
  std::mt19937 rng(8);
  const Bytes d(chunk, 3);

  {  // Counted towards completeness: the block is taken as complete with index 2 absent.
    LogCapture log;
    const Block b(3, 2, rng);
    Session s;
    s.Data(2, 200, b.data[0]);
    s.Data(2, 201, b.data[1]);
    s.Data(2, 150, d);  // index -50
    EXPECT_TRUE(s.Parity(2, 0, b.ParityPayload(0)).empty());
    expectStats(s.dec->Stats(), {.BlocksComplete = 1, .ActiveBlocks = 1});
    EXPECT_TRUE(log.Take().empty());
  }
  {  // Enough shards by count, too few placed: fails wrapped, and again on the next packet.
    // A parity index at or above m is not even kept.
    LogCapture log;
    Session s;
    s.Data(4, 405, d);  // index 5, outside k = 3
    s.Data(4, 406, d);  // index 6
    EXPECT_TRUE(s.Parity(4, 7, prefixOnly(3, 1)).empty());
    expectStats(s.dec->Stats(), {.ActiveBlocks = 1, .ParityRefused = 1});
    EXPECT_TRUE(log.Take().empty());
    EXPECT_TRUE(s.Parity(4, 0, prefixOnly(3, 1)).empty());
    EXPECT_TRUE(s.Parity(4, 0, prefixOnly(3, 1)).empty());  // a repeat still retries
    const std::string line =
        "[fec-decoder] block 4 reconstruction failed: fec: not enough shards to reconstruct: "
        "have 1 shards, need 3";
    EXPECT_EQ(log.Take(), std::vector<std::string>(2, line));
    expectStats(s.dec->Stats(),
                {.BlocksFailed = 2, .ActiveBlocks = 1, .ParityHeld = 1, .ParityRefused = 1});
  }
  {  // A parity index beyond m counts for nothing: no attempt, however many arrive.
    LogCapture log;
    Session s;
    s.Data(6, 605, d);
    EXPECT_TRUE(s.Parity(6, 3, prefixOnly(2, 1)).empty());
    EXPECT_TRUE(s.Parity(6, 4, prefixOnly(2, 1)).empty());
    EXPECT_TRUE(log.Take().empty());
    expectStats(s.dec->Stats(), {.ActiveBlocks = 1, .ParityRefused = 2});
  }
  {  // A rebuild that succeeds: the second count is k - dataPresent, here negative.
    LogCapture log;
    const Block b(2, 2, rng);
    Session s;
    s.Data(0, 0, b.data[0]);
    s.Data(0, 9, d);
    s.Data(0, 10, d);
    const auto got = s.Parity(0, 0, b.ParityPayload(0));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].SeqNum, 1u);
    EXPECT_EQ(log.Take(),
              std::vector<std::string>{"[fec-decoder] block 0: recovered 1/-1 missing shards"});
  }
  {  // Every in-range chunk present but the count is off: an empty rebuild that still counts.
    LogCapture log;
    const Block b(2, 1, rng);
    Session s;
    s.Data(0, 0, b.data[0]);
    s.Data(0, 1, b.data[1]);
    s.Data(0, 77, d);
    EXPECT_TRUE(s.Parity(0, 0, b.ParityPayload(0)).empty());
    EXPECT_EQ(log.Take(),
              std::vector<std::string>{"[fec-decoder] block 0: recovered 0/-1 missing shards"});
    expectStats(s.dec->Stats(), {.BlocksRecovered = 1, .ActiveBlocks = 1});
  }
}

TEST(BlockDecoder, RecordsAndStatsForUnknownAndShortPackets) {
  LogCapture log;
  Session s;
  expectStats(s.dec->Stats(), {});
  EXPECT_TRUE(s.dec->TryReconstruct(42).empty());
  expectStats(s.dec->Stats(), {});  // asking creates no record
  EXPECT_TRUE(s.Parity(42, 0, Bytes{0, 1, 0}).empty());
  expectStats(s.dec->Stats(), {.ActiveBlocks = 1});
  // The 3-byte payload set nothing: one data chunk with (1, 1) is then complete on its own.
  s.Data(42, 4200, Bytes(10, 9));
  EXPECT_TRUE(s.Parity(42, 1, prefixOnly(1, 1)).empty());  // index 1 is beyond m = 1: refused
  expectStats(s.dec->Stats(), {.BlocksComplete = 1, .ActiveBlocks = 1, .ParityRefused = 1});
  // Block numbers far apart, including the largest, each make one record.
  s.Data(UINT64_MAX, 5, Bytes(1));
  s.Parity(0, 0, Bytes{});
  expectStats(s.dec->Stats(), {.BlocksComplete = 1, .ActiveBlocks = 3, .ParityRefused = 1});
  EXPECT_TRUE(log.Take().empty());
}

}  // namespace
}  // namespace receiver

namespace receiver {
namespace {

TEST(DecoderScope, KeepsFromTheDecoderWhatCannotHelpARebuild) {
  // A file of 250 chunks: blocks 0, 1 and 2 (the last one holds 50 chunks); blocks 0 and 1 are
  // complete below the watermark once it reaches chunk 199.
  const DecoderScope fresh{.blockSize = 100, .totalChunks = 250};
  const DecoderScope later{
      .blockSize = 100, .totalChunks = 250, .floor = DecoderScope::FloorFor(199, 100)};
  EXPECT_EQ(later.floor, 2u);
  EXPECT_EQ(DecoderScope::FloorFor(-1, 100), 0u);
  EXPECT_EQ(DecoderScope::FloorFor(198, 100), 1u);

  struct DataCase {
    const char* name;
    const DecoderScope& scope;
    uint64_t block, seq;
    bool want;
  };
  const DataCase data[] = {
      {"own block", fresh, 1, 150, true},
      {"first and last chunk of a block", fresh, 2, 200, true},
      {"last chunk of the file", fresh, 2, 249, true},
      {"block number of another chunk", fresh, 0, 150, false},
      {"block number far off", fresh, UINT64_MAX, 150, false},
      {"block below the floor", later, 1, 150, false},
      {"block at the floor", later, 2, 201, true},
  };
  for (const auto& c : data) {
    EXPECT_EQ(c.scope.TakesData(c.block, c.seq), c.want) << c.name;
  }

  const size_t fullParity = protocol::ParityPrefixSize + protocol::MaxPayload;
  struct ParityCase {
    const char* name;
    const DecoderScope& scope;
    uint64_t block;
    int64_t idx;
    size_t len;
    bool want;
  };
  // A window of 150 chunks from a cursor at 40 ends at chunk 190: block 1 starts inside it, block
  // 2 beyond.
  const DecoderScope windowed{
      .blockSize = 100, .totalChunks = 250, .ceiling = DecoderScope::CeilingFor(40, 150, 100)};
  EXPECT_EQ(windowed.ceiling, 2u);
  EXPECT_EQ(DecoderScope::CeilingFor(0, 200, 100), 2u);
  EXPECT_EQ(DecoderScope::CeilingFor(0, 201, 100), 3u);
  EXPECT_EQ(DecoderScope::CeilingFor(UINT64_MAX - 5, 10, 100), UINT64_MAX / 100 + 1);
  const ParityCase parity[] = {
      {"ordinary shard", fresh, 0, 0, fullParity, true},
      {"shard of the last block", fresh, 2, 9, fullParity, true},
      {"short payload still reaches the decoder", fresh, 1, 3, 2, true},
      {"highest usable index", fresh, 1, 253, fullParity, true},
      {"index no code can use", fresh, 1, 254, fullParity, false},
      {"index far off", fresh, 1, 65535, fullParity, false},
      {"negative index", fresh, 1, -1, fullParity, false},
      {"block beyond the file", fresh, 3, 0, fullParity, false},
      {"block number far off", fresh, UINT64_MAX, 0, fullParity, false},
      {"payload longer than a shard", fresh, 1, 0, fullParity + 1, false},
      {"block below the floor", later, 1, 0, fullParity, false},
      {"block at the floor", later, 2, 0, fullParity, true},
      {"block starting inside the window", windowed, 1, 0, fullParity, true},
      {"block starting beyond the window", windowed, 2, 0, fullParity, false},
  };
  for (const auto& c : parity) {
    EXPECT_EQ(c.scope.TakesParity(c.block, c.idx, c.len), c.want) << c.name;
  }
}

// However many blocks a sender opens with parity that never completes them, the decoder holds no
// more shards than its limit; a block that is done gives its shards back to the next ones.
TEST(BlockDecoder, HoldsNoMoreParityThanItsLimit) {
  LogCapture log;
  std::mt19937 rng(12);
  const Block b(3, 2, rng);
  auto dec = NewBlockDecoder(100, nullptr, 3);
  for (uint64_t g = 1; g <= 5; ++g) {
    dec->RecordParity(g, 0, b.ParityPayload(0));
    EXPECT_TRUE(dec->TryReconstruct(g).empty());
  }
  expectStats(dec->Stats(), {.ActiveBlocks = 5, .ParityHeld = 3, .ParityRefused = 2});
  // Block 1 has its parity shard: two chunks rebuild it, and its shard goes.
  dec->RecordData(1, 100, b.data[0]);
  dec->RecordData(1, 101, b.data[1]);
  ASSERT_EQ(dec->TryReconstruct(1).size(), 1u);
  expectStats(dec->Stats(), {.BlocksRecovered = 1,
                             .ShardsRecovered = 1,
                             .ActiveBlocks = 5,
                             .ParityHeld = 2,
                             .ParityRefused = 2});
  // Room for one more: block 4's shard is kept now, and block 5's still is not.
  dec->RecordParity(4, 0, b.ParityPayload(0));
  dec->RecordParity(5, 1, b.ParityPayload(1));
  expectStats(dec->Stats(), {.BlocksRecovered = 1,
                             .ShardsRecovered = 1,
                             .ActiveBlocks = 5,
                             .ParityHeld = 3,
                             .ParityRefused = 3});
  EXPECT_EQ(log.Take(),
            std::vector<std::string>{"[fec-decoder] block 1: recovered 1/1 missing shards"});
}

// A rebuild per block is a line per block: past a handful a second, they are tallied.
TEST(BlockDecoder, RecoveredLinesAreLimited) {
  LogCapture log;
  std::mt19937 rng(13);
  const Block b(2, 1, rng);
  {
    Session s;
    for (uint64_t g = 0; g < 20; ++g) {
      s.Data(g, g * 100, b.data[0]);
      ASSERT_EQ(s.Parity(g, 0, b.ParityPayload(0)).size(), 1u);
    }
    expectStats(s.dec->Stats(), {.BlocksRecovered = 20, .ShardsRecovered = 20, .ActiveBlocks = 20});
    s.dec->FlushLogTallies();
  }
  const auto lines = log.Take();
  ASSERT_EQ(lines.size(), 6u);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(lines[i], fmt::format("[fec-decoder] block {}: recovered 1/1 missing shards", i));
  }
  EXPECT_EQ(lines[5], "[fec-decoder] recovered: left out 15 similar lines");
}

TEST(BlockDecoder, CleanupBeforeDropsTheRecordsOfDoneBlocks) {
  LogCapture log;
  std::mt19937 rng(11);
  const Block b(3, 2, rng);
  Session s;
  // Block 0 is rebuilt and frozen; block 1 waits for a shard; block 4 holds one chunk.
  s.Data(0, 0, b.data[0]);
  s.Data(0, 1, b.data[1]);
  ASSERT_EQ(s.Parity(0, 0, b.ParityPayload(0)).size(), 1u);
  s.Data(1, 100, b.data[0]);
  EXPECT_TRUE(s.Parity(1, 0, b.ParityPayload(0)).empty());
  s.Data(4, 400, b.data[0]);
  expectStats(s.dec->Stats(),
              {.BlocksRecovered = 1, .ShardsRecovered = 1, .ActiveBlocks = 3, .ParityHeld = 1});

  s.dec->CleanupBefore(2);
  // The dropped records still count as seen, their parity is given back, and nothing is rebuilt
  // or counted from them any more.
  expectStats(s.dec->Stats(), {.BlocksRecovered = 1, .ShardsRecovered = 1, .ActiveBlocks = 3});
  EXPECT_TRUE(s.dec->TryReconstruct(1).empty());
  EXPECT_TRUE(s.dec->TryReconstruct(0).empty());
  // A block above the cleanup point is untouched: it still rebuilds from what it stored.
  s.Data(4, 401, b.data[1]);
  const auto got = s.Parity(4, 1, Block(3, 2, rng).ParityPayload(1, maxParityBytes, 3, 2));
  EXPECT_EQ(got.size(), 1u);
  expectStats(s.dec->Stats(), {.BlocksRecovered = 2, .ShardsRecovered = 2, .ActiveBlocks = 3});
  // Cleaning up again, or below what is gone, changes nothing.
  s.dec->CleanupBefore(2);
  s.dec->CleanupBefore(1);
  expectStats(s.dec->Stats(), {.BlocksRecovered = 2, .ShardsRecovered = 2, .ActiveBlocks = 3});
  s.dec->CleanupBefore(UINT64_MAX);
  expectStats(s.dec->Stats(), {.BlocksRecovered = 2, .ShardsRecovered = 2, .ActiveBlocks = 3});
  EXPECT_TRUE(s.dec->TryReconstruct(4).empty());
  EXPECT_EQ(log.Take().size(), 2u);  // the two rebuilds
}

// The session offers chunks that the buffer holds instead of copies: whatever order and loss the
// packets come in, every rebuild, log line and counter must be what stored copies give.
TEST(BlockDecoder, ChunksOfferedInTheBufferRebuildAsStoredCopiesDo) {
  struct Case {
    const char* name;
    unsigned seed;
    uint64_t chunks;  // the file's chunk count; the last chunk is short
    double dataLoss, parityLoss, repeat;
  };
  const Case cases[] = {
      {"in order, no loss", 1, 250, 0, 0, 0},
      {"5 % loss", 2, 420, 0.05, 0.05, 0},
      {"heavy loss, some blocks stay short", 3, 733, 0.07, 0.3, 0},
      {"loss and repeated packets", 4, 299, 0.08, 0.1, 0.2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(c.seed);
    const uint64_t lastLen = 700;
    const uint64_t fileSize = (c.chunks - 1) * chunk + lastLen;
    struct Packet {
      bool parity;
      uint64_t group;
      int64_t index;  // chunk number, or parity index
      Bytes payload;
    };
    std::vector<Packet> packets;
    for (uint64_t g = 0; g * 100 < c.chunks; ++g) {
      const int k = static_cast<int>(std::min<uint64_t>(100, c.chunks - g * 100));
      const int m = k == 100 ? 10 : 5;
      const Block b(k, m, rng, g * 100 + k == c.chunks ? lastLen : chunk);
      for (int i = 0; i < k; ++i) {
        packets.push_back({false, g, static_cast<int64_t>(g * 100 + i), b.data[i]});
      }
      for (int j = 0; j < m; ++j) packets.push_back({true, g, j, b.ParityPayload(j)});
    }
    // Reordered within a few blocks, some lost, some sent twice.
    std::uniform_real_distribution<double> u(0, 1);
    for (size_t i = 0; i + 1 < packets.size(); ++i) {
      std::swap(packets[i], packets[std::min(packets.size() - 1, i + rng() % 300)]);
    }
    std::vector<Packet> sent;
    for (auto& p : packets) {
      if (u(rng) < (p.parity ? c.parityLoss : c.dataLoss)) continue;
      sent.push_back(p);
      if (u(rng) < c.repeat) sent.push_back(p);
    }

    LogCapture copiesLog;
    Session copies;
    std::vector<std::vector<RecoveredShard>> fromCopies;
    for (const auto& p : sent) {
      fromCopies.push_back(p.parity
                               ? copies.Parity(p.group, p.index, p.payload)
                               : copies.Data(p.group, static_cast<uint64_t>(p.index), p.payload));
    }
    const auto copiesLines = copiesLog.Take();

    LogCapture offeredLog;
    auto buf = NewReceiveBuffer(fileSize, protocol::MaxPayload);
    ASSERT_TRUE(buf.has_value());
    (*buf)->HoldFrom(0);
    auto dec = NewBlockDecoder(100, buf->get());
    size_t n = 0;
    for (const auto& p : sent) {
      std::vector<RecoveredShard> got;
      if (p.parity) {
        got = dec->OfferParity(p.group, p.index, p.payload);
      } else {
        ASSERT_TRUE((*buf)->Insert(static_cast<uint64_t>(p.index), p.payload).has_value());
        got = dec->OfferStoredData(p.group, static_cast<uint64_t>(p.index));
      }
      const auto& want = fromCopies[n++];
      ASSERT_EQ(got.size(), want.size()) << "packet " << n;
      for (size_t r = 0; r < got.size(); ++r) {
        EXPECT_EQ(got[r].SeqNum, want[r].SeqNum);
        EXPECT_EQ(got[r].ValidLen, want[r].ValidLen);
        EXPECT_EQ(got[r].Payload, want[r].Payload) << "chunk " << got[r].SeqNum;
        // As the session does: the rebuilt chunk goes into the buffer.
        const auto len = std::min<uint64_t>(chunk, fileSize - got[r].SeqNum * chunk);
        if (static_cast<int64_t>(len) <= got[r].ValidLen) {
          ASSERT_TRUE((*buf)->Insert(got[r].SeqNum, std::span(got[r].Payload).first(len)));
        }
      }
    }
    EXPECT_EQ(offeredLog.Take(), copiesLines);
    const auto a = dec->Stats(), b = copies.dec->Stats();
    expectStats(a, b);
    EXPECT_GT(b.BlocksRecovered + b.BlocksComplete, 0);
  }
}

// A block that straddles the watermark is read in the buffer after the writer has consumed its
// first chunks; the buffer must not give their storage back before the block is done.
TEST(BlockDecoder, RebuildReadsChunksTheWriterHasPassed) {
  LogCapture log;
  constexpr uint64_t chunks = 8000;
  auto made = NewReceiveBuffer(chunks * chunk, protocol::MaxPayload);
  ASSERT_TRUE(made.has_value());
  ReceiveBuffer& buf = **made;
  buf.HoldFrom(0);
  // Storage is given back in 2 MiB units aligned in the address space: pick the block in which
  // such a boundary falls among its first 99 chunks.
  const auto base = reinterpret_cast<uintptr_t>(buf.StoredSlots(0, 1).data());
  const uintptr_t unit = uintptr_t{2} << 20;
  uint64_t g = 0;
  for (uintptr_t edge = (base / unit + 2) * unit;; edge += unit) {
    const uint64_t c = (edge - base) / chunk;
    if (c % 100 < 98) {
      g = c / 100;
      break;
    }
  }
  ASSERT_LT(g * 100 + 100, chunks);
  std::mt19937 rng(12);
  const Block b(100, 10, rng);
  const Bytes filler(chunk, 0x5A);
  for (uint64_t k = 0; k < g * 100; ++k) ASSERT_TRUE(buf.Insert(k, filler).value_or(false));
  auto dec = NewBlockDecoder(100, &buf);
  for (int i = 0; i < 99; ++i) {  // the block's last chunk is lost
    ASSERT_TRUE(buf.Insert(g * 100 + i, b.data[i]).value_or(false));
    ASSERT_TRUE(dec->OfferStoredData(g, g * 100 + i).empty());
  }
  // The writer consumes everything up to the watermark, as the session's flush does, and the
  // session raises the mark to the block's first chunk.
  buf.AdvanceReader(buf.ReadContiguous().size() / chunk);
  buf.HoldFrom(g * 100);
  ASSERT_TRUE(buf.StoredSlots(0, 1).empty()) << "consumed storage below the block was released";

  const auto got = dec->OfferParity(g, 0, b.ParityPayload(0));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].SeqNum, g * 100 + 99);
  EXPECT_TRUE(std::equal(got[0].Payload.begin(), got[0].Payload.begin() + maxParityBytes,
                         b.data[99].begin()));
  EXPECT_EQ(log.Take().size(), 1u);
}

}  // namespace
}  // namespace receiver
