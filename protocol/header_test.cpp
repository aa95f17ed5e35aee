/*
 * Pins the 24-byte header layout, the framing of one packet per datagram and the heartbeat period
 * table. Expected values are literal byte offsets, sizes and error texts, so a change to the wire
 * format or to a message fails here even if encoder and decoder still agree with each other.
 * Buffers for header writes are prefilled with a non-zero pattern, which makes a stray write
 * visible. The tests share no state and can run in any order.
 */
#include "protocol/header.h"

#include <gtest/gtest.h>

#include <vector>

namespace protocol {
namespace {

using platform::Is;

// Builds a datagram of 0xAB bytes with only the length field set, big-endian at offsets 21 and 22.
// A total under 23 has no room for that field and stays pure fill. The other header bytes can
// remain 0xAB because decoding validates none of them.
std::vector<uint8_t> rawWithLen(size_t total, uint16_t payloadLen) {
  std::vector<uint8_t> raw(total, 0xAB);
  if (total >= 23) {
    raw[21] = static_cast<uint8_t>(payloadLen >> 8);
    raw[22] = static_cast<uint8_t>(payloadLen);
  }
  return raw;
}

TEST(HeaderTest, RoundTripKeepsEveryFieldAndIsBigEndian) {
  // Each field holds a value that would expose a wrong width or byte order; BlockGroup, for one,
  // needs more than 32 bits.
  const Header h{.Type = PacketParity,
                 .SessionID = 0x89ABCDEF,
                 .SequenceNum = 0x0102030405060708,
                 .BlockGroup = (uint64_t{1} << 40) + 3,
                 .PayloadLen = 1376,
                 .Flags = FlagEndOfFile};
  std::vector<uint8_t> buf(30, 0xEE);
  auto n = MarshalHeader(buf, h);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 24);
  EXPECT_EQ(buf[0], 2);
  EXPECT_EQ(buf[1], 0x89);  // most significant byte of SessionID first
  EXPECT_EQ(buf[4], 0xEF);
  EXPECT_EQ(buf[5], 0x01);
  EXPECT_EQ(buf[12], 0x08);
  // 1376 is 0x0560, so the two length bytes are 0x05 and 0x60.
  EXPECT_EQ(buf[21], 1376 >> 8);
  EXPECT_EQ(buf[22], 1376 & 0xFF);
  EXPECT_EQ(buf[23], 1);
  for (size_t i = 24; i < buf.size(); ++i) EXPECT_EQ(buf[i], 0xEE) << "byte " << i << " touched";
  EXPECT_EQ(UnmarshalHeader(buf), h);
}

TEST(HeaderTest, MarshalHeaderChecksSizeBeforePayloadLen) {
  // Both arguments are bad here, a 23-byte buffer and a length of 5000, so the result shows which
  // check comes first.
  std::vector<uint8_t> small(23, 0x55);
  auto r = MarshalHeader(small, Header{.PayloadLen = 5000});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().SameAs(ErrBufferTooSmall));
  EXPECT_EQ(small, std::vector<uint8_t>(23, 0x55));

  std::vector<uint8_t> buf(24, 0x55);
  // The buffer is now exactly large enough, which leaves 1377, the first length over the limit, as
  // the only reason to fail.
  r = MarshalHeader(buf, Header{.PayloadLen = 1377});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrPayloadTooLarge));
  EXPECT_EQ(r.error().Message(), "payload exceeds maximum size: 1377 > 1376");
  EXPECT_EQ(buf, std::vector<uint8_t>(24, 0x55));
}

TEST(PacketTest, MarshalSetsPayloadLenFromPayload) {
  // The stale length 99 must be replaced by the real payload size, both in the bytes and in p
  // itself.
  Packet p{.Header = {.Type = PacketData, .PayloadLen = 99}, .Payload = {7}};
  auto raw = MarshalPacket(p);
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->size(), 25u);
  EXPECT_EQ((*raw)[21], 0);
  EXPECT_EQ((*raw)[22], 1);
  EXPECT_EQ((*raw)[24], 7);
  EXPECT_EQ(p.Header.PayloadLen, 1);
}

TEST(PacketTest, MarshalSizes) {
  Packet empty{.Header = {.Type = PacketTransferComplete}, .Payload = {}};
  EXPECT_EQ(MarshalPacket(empty)->size(), 24u);

  // The largest payload fills a datagram to 24 + 1376 = 1400 bytes, which is MTUHardCap.
  Packet full{.Header = {.Type = PacketData}, .Payload = std::vector<uint8_t>(1376, 1)};
  EXPECT_EQ(MarshalPacket(full)->size(), 1400u);

  // The 3 is a marker: it survives only if the size check runs before PayloadLen is assigned.
  Packet over{.Header = {.Type = PacketData, .PayloadLen = 3},
              .Payload = std::vector<uint8_t>(1377, 1)};
  auto r = MarshalPacket(over);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrPayloadTooLarge));
  EXPECT_EQ(r.error().Message(), "payload exceeds maximum size: 1377 > 1376");
  EXPECT_EQ(over.Header.PayloadLen, 3) << "a refused packet must not be changed";
}

TEST(PacketTest, UnmarshalFraming) {
  struct Case {
    const char* name;
    size_t total;
    uint16_t payloadLen;
    const char* wantErr;  // nullptr: decodes
    size_t wantPayload;
  };
  // Decoding is bounded by the datagram, not by MaxPayload. With 30 bytes, 6 follow the header, so
  // a length of 10 fails; with 40 bytes and a length of 4, the last 12 are ignored. The 1380 case
  // matters because a PARITY payload may be 4 bytes longer than MaxPayload.
  const Case cases[] = {
      {"header only", 24, 0, nullptr, 0},
      {"one byte short of a header", 23, 0, "raw packet smaller than header size", 0},
      {"empty datagram", 0, 0, "raw packet smaller than header size", 0},
      {"payload beyond the datagram", 30, 10,
       "payload length 10 extends beyond packet bounds (6 bytes available)", 0},
      {"trailing bytes ignored", 40, 4, nullptr, 4},
      {"payload above the maximum still decodes", 24 + 1380, 1380, nullptr, 1380},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto raw = rawWithLen(c.total, c.payloadLen);
    auto p = UnmarshalPacket(raw);
    auto v = UnmarshalPacketView(raw);
    if (c.wantErr) {
      ASSERT_FALSE(p.has_value());
      ASSERT_FALSE(v.has_value());
      EXPECT_EQ(p.error().Message(), c.wantErr);
      EXPECT_EQ(v.error().Message(), c.wantErr);
      if (c.total < 24) {
        EXPECT_TRUE(p.error().SameAs(ErrPacketTooSmall));
      }
    } else {
      ASSERT_TRUE(p.has_value());
      ASSERT_TRUE(v.has_value());
      EXPECT_EQ(p->Payload.size(), c.wantPayload);
      EXPECT_EQ(v->Payload.size(), c.wantPayload);
      EXPECT_EQ(p->Header, v->Header);
      EXPECT_EQ(v->Payload.data(), raw.data() + 24) << "the view must point into the datagram";
    }
  }
}

TEST(PacketTest, UnmarshalCopiesPayload) {
  Packet p{.Header = {.Type = PacketData, .SessionID = 9, .SequenceNum = 3}, .Payload = {1, 2, 3}};
  auto raw = *MarshalPacket(p);
  auto got = UnmarshalPacket(raw);
  ASSERT_TRUE(got.has_value());
  raw[24] = 99;  // reusing the receive array must not change the decoded packet
  EXPECT_EQ(got->Payload, (std::vector<uint8_t>{1, 2, 3}));
  // MarshalPacket has already set p.Header.PayloadLen to 3, so the whole headers can be compared.
  EXPECT_EQ(got->Header, p.Header);
}

// Every threshold is tested on both sides, since the upper bound of each band is exclusive:
// 9,999,999 still gives 100 ms, while 10,000,000 gives 50 ms.
TEST(HeartbeatIntervalTest, Boundaries) {
  using namespace std::chrono_literals;
  EXPECT_EQ(HeartbeatInterval(0), 100ms);
  EXPECT_EQ(HeartbeatInterval(9'999'999), 100ms);
  EXPECT_EQ(HeartbeatInterval(10'000'000), 50ms);
  EXPECT_EQ(HeartbeatInterval(99'999'999), 50ms);
  EXPECT_EQ(HeartbeatInterval(100'000'000), 25ms);
  EXPECT_EQ(HeartbeatInterval(999'999'999), 25ms);
  EXPECT_EQ(HeartbeatInterval(1'000'000'000), 10ms);
  EXPECT_EQ(HeartbeatInterval(UINT64_MAX), 10ms);
}

}  // namespace
}  // namespace protocol
