/*
 * Converts packets to and from bytes, as a fixed header followed by the payload. MarshalPacket
 * checks the size and sets the length before MarshalHeader writes the fields; in the other
 * direction UnmarshalPacketView checks the bounds and UnmarshalPacket copies its result. Failures
 * come back as Result errors.
 */
#include "protocol/header.h"

#include <algorithm>

#include "protocol/bytes.h"

namespace protocol {

using platform::Fail;
using platform::Result;

const platform::Error ErrBufferTooSmall = platform::NewError("buffer smaller than header size");
const platform::Error ErrPayloadTooLarge = platform::NewError("payload exceeds maximum size");
const platform::Error ErrPacketTooSmall = platform::NewError("raw packet smaller than header size");
const platform::Error ErrPayloadTooShort =
    platform::NewError("payload too short for expected structure");

namespace {

platform::Error tooLarge(uint64_t len) {
  return platform::WithDetails(ErrPayloadTooLarge, "{} > {}", len, MaxPayload);
}

}  // namespace

Result<int64_t> MarshalHeader(std::span<uint8_t> dst, const Header& h) {
  if (static_cast<int64_t>(dst.size()) < HeaderSize) return Fail(ErrBufferTooSmall);
  // Both checks come before the first write, so dst is unchanged on failure.
  if (h.PayloadLen > MaxPayload) return Fail(tooLarge(h.PayloadLen));
  uint8_t* p = dst.data();
  // Type is at byte 0, session at 1 to 4, sequence at 5 to 12, block group at 13 to 20, length at
  // 21 and 22, flags at 23. UnmarshalHeader must use the same offsets.
  p[0] = static_cast<uint8_t>(h.Type);
  PutU32(p + 1, h.SessionID);
  PutU64(p + 5, h.SequenceNum);
  PutU64(p + 13, h.BlockGroup);
  PutU16(p + 21, h.PayloadLen);
  p[23] = h.Flags;
  return HeaderSize;
}

// Does no length check: src must hold bytes 0 to 23.
Header UnmarshalHeader(std::span<const uint8_t> src) {
  const uint8_t* p = src.data();
  return Header{
      .Type = static_cast<PacketType>(p[0]),
      .SessionID = GetU32(p + 1),
      .SequenceNum = GetU64(p + 5),
      .BlockGroup = GetU64(p + 13),
      .PayloadLen = GetU16(p + 21),
      .Flags = p[23],
  };
}

Result<std::vector<uint8_t>> MarshalPacket(Packet& p) {
  // Checked before narrowing, since the cast would turn a size of 65537 into 1.
  if (static_cast<int64_t>(p.Payload.size()) > MaxPayload) return Fail(tooLarge(p.Payload.size()));
  // Overwrites whatever length the caller's packet held.
  p.Header.PayloadLen = static_cast<uint16_t>(p.Payload.size());
  std::vector<uint8_t> out(HeaderSize + p.Payload.size());
  if (auto r = MarshalHeader(out, p.Header); !r) return Fail(r.error());
  std::copy(p.Payload.begin(), p.Payload.end(), out.begin() + HeaderSize);
  return out;
}

Result<PacketView> UnmarshalPacketView(std::span<const uint8_t> raw) {
  if (static_cast<int64_t>(raw.size()) < HeaderSize) return Fail(ErrPacketTooSmall);
  const Header h = UnmarshalHeader(raw);
  // Cannot wrap, because shorter input was rejected above.
  const size_t available = raw.size() - HeaderSize;
  if (available < h.PayloadLen) {
    return Fail(
        platform::Errorf("payload length {} extends beyond packet bounds ({} bytes available)",
                         h.PayloadLen, available));
  }
  // The payload points into raw and is valid only as long as those bytes are; anything after
  // PayloadLen bytes is left out.
  return PacketView{h, raw.subspan(HeaderSize, h.PayloadLen)};
}

Result<Packet> UnmarshalPacket(std::span<const uint8_t> raw) {
  auto view = UnmarshalPacketView(raw);
  if (!view) return Fail(view.error());
  return Packet{view->Header, std::vector<uint8_t>(view->Payload.begin(), view->Payload.end())};
}

}  // namespace protocol
