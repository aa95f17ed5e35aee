// The 24-byte packet header and the framing of one packet per datagram.
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/error.h"
#include "protocol/types.h"

namespace protocol {

extern const platform::Error ErrBufferTooSmall;   // "buffer smaller than header size"
extern const platform::Error ErrPayloadTooLarge;  // "payload exceeds maximum size"
extern const platform::Error ErrPacketTooSmall;   // "raw packet smaller than header size"
extern const platform::Error ErrPayloadTooShort;  // "payload too short for expected structure"

struct Header {
  PacketType Type{};
  uint32_t SessionID = 0;
  uint64_t SequenceNum = 0;
  uint64_t BlockGroup = 0;
  uint16_t PayloadLen = 0;
  Flag Flags = 0;

  bool operator==(const Header&) const = default;
};

struct Packet {
  protocol::Header Header;
  std::vector<uint8_t> Payload;
};

// A decoded datagram whose payload still lives in the receive array: valid until that array is
// reused. The hot path uses it to avoid a copy per datagram.
struct PacketView {
  protocol::Header Header;
  std::span<const uint8_t> Payload;
};

// Writes the header into the first 24 bytes of dst; nothing beyond them is touched.
// Fails with ErrBufferTooSmall for a dst under 24 bytes, then with ErrPayloadTooLarge (wrapped,
// "payload exceeds maximum size: N > 1376") for a PayloadLen above 1376; writes nothing then.
platform::Result<int64_t> MarshalHeader(std::span<uint8_t> dst, const Header& h);

// Decodes the first 24 bytes of src, validating nothing. src must hold at least 24 bytes.
Header UnmarshalHeader(std::span<const uint8_t> src);

// Builds one datagram (header then payload) in a new array and sets p.Header.PayloadLen to the
// payload's length; a payload above 1376 bytes fails (wrapping ErrPayloadTooLarge) and changes
// nothing.
platform::Result<std::vector<uint8_t>> MarshalPacket(Packet& p);

// Decodes one datagram into a packet that owns a copy of its payload; bytes after the payload
// are ignored. Fails with ErrPacketTooSmall under 24 bytes, and with "payload length N extends
// beyond packet bounds (M bytes available)" when the datagram is shorter than its PayloadLen says.
platform::Result<Packet> UnmarshalPacket(std::span<const uint8_t> raw);

// As UnmarshalPacket, with the same checks and errors, but the payload is a view into raw.
platform::Result<PacketView> UnmarshalPacketView(std::span<const uint8_t> raw);

}  // namespace protocol
