// Payload layouts that follow the header: SESSION_REQ, HEARTBEAT and the PARITY prefix.
// The receiver decodes SESSION_REQ and encodes HEARTBEAT; the companion sender does the
// opposite, so both directions live here. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/error.h"
#include "protocol/header.h"
#include "protocol/types.h"

namespace protocol {

struct SessionReqPayload {
  uint64_t FileSize = 0;
  uint64_t Checksum = 0;  // XXH64, seed 0, of the whole file
  uint32_t InitialRate = 0;
  std::string FileName;  // raw bytes, no character-set check

  bool operator==(const SessionReqPayload&) const = default;
};

struct HeartbeatPayload {
  uint32_t NetworkDeliveryRate = 0;  // bytes/s of new chunk data since the previous heartbeat
  uint32_t StorageFlushRate = 0;     // bytes/s written to the file since the previous heartbeat
  // Chunks found skipped, per 10,000 packets of the period: a chunk arriving above the highest
  // chunk received so far counts the numbers it jumps over as lost (each number once).
  uint16_t LossRate = 0;
  uint64_t HighestContiguous = 0;  // last chunk of the complete prefix; 0 while chunk 0 is absent
  uint16_t NACKCount = 0;
  std::vector<uint64_t> NACKs;  // missing chunk numbers, ascending

  bool operator==(const HeartbeatPayload&) const = default;
};

// The 4 bytes in front of every parity shard.
struct ParityPrefix {
  uint16_t DataShards = 0;
  uint16_t ParityShards = 0;
};

// Decodes a SESSION_REQ payload. The name runs from offset 20 to the first zero byte (or the end).
// Under 21 bytes fails wrapping ErrPayloadTooShort: "...: need at least 21 bytes, got N".
platform::Result<SessionReqPayload> UnmarshalSessionReq(std::span<const uint8_t> data);

// Encodes a SESSION_REQ payload: the fixed fields, the name, no terminator.
std::vector<uint8_t> MarshalSessionReq(const SessionReqPayload& p);

// Encodes a HEARTBEAT payload: 20 + 8 × NACKs.size() bytes. The count written is NACKs.size().
std::vector<uint8_t> MarshalHeartbeat(const HeartbeatPayload& p);

// Decodes a HEARTBEAT payload; fails (wrapping ErrPayloadTooShort) when it is shorter than its
// fixed part or than its NACK count needs.
platform::Result<HeartbeatPayload> UnmarshalHeartbeat(std::span<const uint8_t> data);

// Writes the prefix into the first 4 bytes of dst (which must hold them).
void PutParityPrefix(std::span<uint8_t> dst, ParityPrefix prefix);

// Reads the prefix from the first 4 bytes of a PARITY payload (which must hold them).
ParityPrefix GetParityPrefix(std::span<const uint8_t> payload);

// The longest PARITY payload: the prefix and a whole shard. It is longer than MaxPayload, which
// bounds every other payload, so a PARITY datagram is framed by MarshalParity, not MarshalHeader.
inline constexpr int64_t MaxParityPayload = ParityPrefixSize + MaxPayload;

// Writes a PARITY datagram's header and prefix into the first HeaderSize + ParityPrefixSize bytes
// of dst, for a shard of shardLen bytes that the caller writes right behind them (the encoder
// fills it in place). h's type and payload length are set here. Fails with ErrBufferTooSmall for
// a shorter dst and wrapping ErrPayloadTooLarge for a shard longer than MaxPayload. Returns the
// bytes written.
platform::Result<int64_t> MarshalParity(std::span<uint8_t> dst, Header h, ParityPrefix prefix,
                                        size_t shardLen);

// A PARITY payload taken apart: the prefix and the shard bytes after it (a view into the payload).
struct ParityView {
  ParityPrefix Prefix;
  std::span<const uint8_t> Shard;
};
// Fails wrapping ErrPayloadTooShort ("...: need at least 4 bytes, got N") when the payload cannot
// hold the prefix.
platform::Result<ParityView> UnmarshalParity(std::span<const uint8_t> payload);

}  // namespace protocol
