/*
 * Checks the payload codecs against byte sequences written out by hand as well as by round trip,
 * because a round trip alone would still pass if both directions made the same mistake. Failure
 * cases match the error constant, and several also match the full message. The PARITY tests follow
 * the receiver's path: a framed datagram goes through UnmarshalPacketView, and its payload then
 * goes to UnmarshalParity.
 */
#include "protocol/payload.h"

#include <gtest/gtest.h>

#include "protocol/header.h"

namespace protocol {
namespace {

using platform::Is;

// Assembles a request without using MarshalSessionReq, so the decoder is tested independently of
// the encoder. The name region is appended as given, with no terminator added.
std::vector<uint8_t> reqBytes(const std::vector<uint8_t>& name) {
  // The first and last bytes of every field are non-zero and different, so reversed byte order or
  // a lost top bit changes the decoded value.
  static constexpr uint8_t fixed[20] = {0x80, 0,    0, 0, 0, 0, 0, 1,  // FileSize, top bit set
                                        0xFF, 0xEE, 0, 0, 0, 0, 0, 2,  // Checksum
                                        0x80, 0,    0, 3};             // InitialRate
  std::vector<uint8_t> out(sizeof fixed + name.size());
  std::copy(std::begin(fixed), std::end(fixed), out.begin());
  std::copy(name.begin(), name.end(), out.begin() + sizeof fixed);
  return out;
}

TEST(SessionReqTest, Decoding) {
  struct Case {
    const char* name;
    std::vector<uint8_t> nameRegion;
    std::string wantName;
  };
  // The name ends at the first zero byte, so {'a', 0, 'b', 'c'} gives "a"; without a zero it runs
  // to the end of the payload. The region {0} makes a 21-byte payload, the shortest one accepted.
  // Path separators and non-ASCII bytes pass through unchanged.
  const Case cases[] = {
      {"terminated name", {'a', 0, 'b', 'c'}, "a"},
      {"unterminated name", {'x', '.', 'b', 'i', 'n'}, "x.bin"},
      {"empty name", {0}, ""},
      {"raw bytes kept", {0xFF, '/', '\\', 0}, "\xFF/\\"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = UnmarshalSessionReq(reqBytes(c.nameRegion));
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->FileSize, 0x8000000000000001u);
    EXPECT_EQ(p->Checksum, 0xFFEE000000000002u);
    EXPECT_EQ(p->InitialRate, 0x80000003u);
    EXPECT_EQ(p->FileName, c.wantName);
  }
}

TEST(SessionReqTest, TwentyBytesIsTooShort) {
  // An empty region leaves just the 20 fixed bytes, one short of the minimum.
  auto p = UnmarshalSessionReq(reqBytes({}));
  ASSERT_FALSE(p.has_value());
  EXPECT_TRUE(Is(p.error(), ErrPayloadTooShort));
  EXPECT_EQ(p.error().Message(),
            "payload too short for expected structure: need at least 21 bytes, got 20");
}

TEST(SessionReqTest, MarshalRoundTrip) {
  const SessionReqPayload p{
      .FileSize = 12345, .Checksum = ~0ull, .InitialRate = 7, .FileName = "dir/name.bin"};
  const auto raw = MarshalSessionReq(p);
  EXPECT_EQ(raw.size(), 20u + p.FileName.size());
  EXPECT_EQ(UnmarshalSessionReq(raw), p);
}

TEST(HeartbeatTest, Layout) {
  // NACKCount is 7 while the list has two entries, to show which of them reaches the wire. The
  // first three fields spell out the bytes 1 to 10, so a swapped or shifted field is easy to spot,
  // and 258 is 0x0102, which puts 1 and 2 in the last bytes of its field.
  HeartbeatPayload p{.NetworkDeliveryRate = 0x01020304,
                     .StorageFlushRate = 0x05060708,
                     .LossRate = 0x090A,
                     .HighestContiguous = 258,
                     .NACKCount = 7,
                     .NACKs = {5, 0x1122334455667788}};
  const auto raw = MarshalHeartbeat(p);
  // 20 fixed bytes plus two entries of 8.
  ASSERT_EQ(raw.size(), 36u);
  const std::vector<uint8_t> fixed(raw.begin(), raw.begin() + 20);
  EXPECT_EQ(fixed,
            (std::vector<uint8_t>{
                1, 2, 3, 4, 5, 6, 7, 8, 9, 10,
                0, 0, 0, 0, 0, 0, 1, 2, 0, 2}));  // the count is the list's length, not NACKCount
  // The first entry occupies bytes 20 to 27 with its lowest byte last; the second occupies 28 to
  // 35.
  EXPECT_EQ(raw[27], 5);
  EXPECT_EQ(raw[28], 0x11);
  EXPECT_EQ(raw[35], 0x88);

  auto back = UnmarshalHeartbeat(raw);
  ASSERT_TRUE(back.has_value());
  // The decoder fills NACKCount from the wire, so the expected value needs the real count before
  // comparing.
  p.NACKCount = 2;
  EXPECT_EQ(*back, p);
}

TEST(HeartbeatTest, SizesAtTheLimits) {
  HeartbeatPayload none;
  EXPECT_EQ(MarshalHeartbeat(none).size(), 20u);
  HeartbeatPayload full;
  // (1376 - 20) / 8 rounds down to 169 entries, which makes 20 + 1352 = 1372 payload bytes and a
  // 1396-byte datagram. One more entry would need 1380 bytes, over the limit MarshalPacket
  // enforces.
  full.NACKs.assign(MaxNACKs, 1);
  EXPECT_EQ(MaxNACKs, 169);
  Packet pkt{.Header = {.Type = PacketHeartbeat}, .Payload = MarshalHeartbeat(full)};
  EXPECT_EQ(pkt.Payload.size(), 1372u);
  EXPECT_EQ(MarshalPacket(pkt)->size(), 1396u);
}

TEST(HeartbeatTest, DecodeRejectsTruncatedPayloads) {
  HeartbeatPayload p{.NACKs = {1, 2, 3}};
  auto raw = MarshalHeartbeat(p);
  // Lengths 0 and 19 fail the check on the fixed part. With 43 of 44 bytes the fixed part is
  // readable, so the failure comes from the size that the count of 3 requires.
  for (size_t len : {size_t{0}, size_t{19}, raw.size() - 1}) {
    SCOPED_TRACE(len);
    auto r = UnmarshalHeartbeat(std::span(raw).first(len));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), ErrPayloadTooShort));
  }
}

TEST(ParityPrefixTest, RoundTrip) {
  // The two spare bytes must keep 0xCC, which shows that the write stops after the 4-byte prefix.
  std::vector<uint8_t> buf(6, 0xCC);
  PutParityPrefix(buf, {.DataShards = 0x0164, .ParityShards = 10});
  EXPECT_EQ(buf, (std::vector<uint8_t>{0x01, 0x64, 0, 10, 0xCC, 0xCC}));
  const auto got = GetParityPrefix(buf);
  EXPECT_EQ(got.DataShards, 0x0164);
  EXPECT_EQ(got.ParityShards, 10);
}

// The one framing of PARITY, for both programs: the length field counts the prefix and the shard,
// and a shard of MaxPayload bytes is allowed although the header codec stops there.
TEST(ParityFramingTest, MarshalLaysOutHeaderAndPrefix) {
  // Only two bytes follow the framing although a 1376-byte shard is announced: MarshalParity does
  // not touch the shard's place or require dst to hold it.
  std::vector<uint8_t> buf(HeaderSize + ParityPrefixSize + 2, 0xEE);
  // Type and PayloadLen are deliberately wrong for PARITY, since MarshalParity must replace both.
  const Header h{.Type = PacketData,
                 .SessionID = 0x01020304,
                 .SequenceNum = 7,
                 .BlockGroup = 9,
                 .PayloadLen = 3,
                 .Flags = 0};
  auto n = MarshalParity(buf, h, {.DataShards = 100, .ParityShards = 0x0102}, MaxPayload);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, HeaderSize + ParityPrefixSize);
  // clang-format off
  const std::vector<uint8_t> want = {
      static_cast<uint8_t>(PacketParity), 1, 2, 3, 4,  // type, session
      0, 0, 0, 0, 0, 0, 0, 7,                           // sequence: the parity index
      0, 0, 0, 0, 0, 0, 0, 9,                           // block group
      0x05, 0x64,                                       // payload length 4 + 1376 = 1380
      0,                                                // flags
      0, 100, 0x01, 0x02,                               // the prefix
      0xEE, 0xEE};                                      // the shard's place, untouched
  // clang-format on
  EXPECT_EQ(buf, want);
  // What the receiver reads back: the header, then prefix and shard from the payload.
  std::vector<uint8_t> datagram(buf.begin(), buf.begin() + HeaderSize + ParityPrefixSize);
  // Fills in a full-size shard, for a datagram of 24 + 4 + 1376 = 1404 bytes. The view decoder
  // accepts it because it compares the length field with the bytes present, not with MaxPayload.
  datagram.resize(HeaderSize + MaxParityPayload, 0x5A);
  auto view = UnmarshalPacketView(datagram);
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->Header.Type, PacketParity);
  auto parity = UnmarshalParity(view->Payload);
  ASSERT_TRUE(parity.has_value());
  EXPECT_EQ(parity->Prefix.DataShards, 100);
  EXPECT_EQ(parity->Prefix.ParityShards, 0x0102);
  EXPECT_EQ(parity->Shard.size(), static_cast<size_t>(MaxPayload));
  EXPECT_EQ(parity->Shard.front(), 0x5A);
}

TEST(ParityFramingTest, RefusesWhatCannotBeFramedOrRead) {
  std::vector<uint8_t> buf(HeaderSize + ParityPrefixSize);
  // The buffer holds exactly the 28 framing bytes, so the size check passes and the shard length
  // is what gets refused.
  auto tooLong = MarshalParity(buf, {}, {}, MaxPayload + 1);
  ASSERT_FALSE(tooLong.has_value());
  EXPECT_TRUE(Is(tooLong.error(), ErrPayloadTooLarge));
  EXPECT_EQ(tooLong.error().Message(), "payload exceeds maximum size: shard of 1377 bytes > 1376");
  // At 27 bytes even an empty shard cannot be framed.
  auto small = MarshalParity(std::span(buf).first(HeaderSize + ParityPrefixSize - 1), {}, {}, 0);
  ASSERT_FALSE(small.has_value());
  EXPECT_TRUE(Is(small.error(), ErrBufferTooSmall));

  const std::vector<uint8_t> three = {0, 1, 0};
  auto r = UnmarshalParity(three);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrPayloadTooShort));
  EXPECT_EQ(r.error().Message(),
            "payload too short for expected structure: need at least 4 bytes, got 3");
  // The prefix alone is a valid payload: 2 data shards, 1 parity shard and no shard bytes.
  const std::vector<uint8_t> four = {0, 2, 0, 1};
  auto bare = UnmarshalParity(four);
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->Prefix.DataShards, 2);
  EXPECT_TRUE(bare->Shard.empty());
}

}  // namespace
}  // namespace protocol
