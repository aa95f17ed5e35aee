/*
 * Converts the SESSION_REQ, HEARTBEAT and PARITY payloads between structs and bytes at fixed
 * offsets. The Unmarshal functions check the length before they read a field and report short
 * input through one helper, so those errors all wrap ErrPayloadTooShort. The SESSION_REQ and
 * HEARTBEAT encoders size a new array first and then fill it, while MarshalParity frames a
 * datagram in the caller's buffer on top of the header codec.
 */
#include "protocol/payload.h"

#include <algorithm>

#include "protocol/bytes.h"
#include "protocol/header.h"

namespace protocol {

using platform::Fail;
using platform::Result;

namespace {

// The details are passed as an argument, not as the format string, so braces in them would not be
// interpreted.
platform::Error tooShort(std::string details) {
  return platform::WithDetails(ErrPayloadTooShort, "{}", details);
}

}  // namespace

Result<SessionReqPayload> UnmarshalSessionReq(std::span<const uint8_t> data) {
  // The extra byte stands for the name region: a lone zero byte is enough and decodes to an empty
  // name.
  constexpr size_t minLen = SessionReqFixedSize + 1;
  if (data.size() < minLen) {
    return Fail(tooShort(fmt::format("need at least {} bytes, got {}", minLen, data.size())));
  }
  SessionReqPayload p;
  p.FileSize = GetU64(data.data());
  p.Checksum = GetU64(data.data() + 8);
  p.InitialRate = GetU32(data.data() + 16);
  const auto name = data.subspan(SessionReqFixedSize);
  const auto end = std::find(name.begin(), name.end(), uint8_t{0});
  p.FileName.assign(name.begin(), end);
  return p;
}

std::vector<uint8_t> MarshalSessionReq(const SessionReqPayload& p) {
  std::vector<uint8_t> out(SessionReqFixedSize + p.FileName.size());
  PutU64(out.data(), p.FileSize);
  PutU64(out.data() + 8, p.Checksum);
  PutU32(out.data() + 16, p.InitialRate);
  std::copy(p.FileName.begin(), p.FileName.end(), out.begin() + SessionReqFixedSize);
  return out;
}

std::vector<uint8_t> MarshalHeartbeat(const HeartbeatPayload& p) {
  std::vector<uint8_t> out(HeartbeatFixedSize + 8 * p.NACKs.size());
  uint8_t* d = out.data();
  PutU32(d, p.NetworkDeliveryRate);
  PutU32(d + 4, p.StorageFlushRate);
  PutU16(d + 8, p.LossRate);
  PutU64(d + 10, p.HighestContiguous);
  // The count is taken from the list and p.NACKCount is not read, so the two may differ on input.
  PutU16(d + 18, static_cast<uint16_t>(p.NACKs.size()));
  for (size_t i = 0; i < p.NACKs.size(); ++i) PutU64(d + HeartbeatFixedSize + 8 * i, p.NACKs[i]);
  return out;
}

Result<HeartbeatPayload> UnmarshalHeartbeat(std::span<const uint8_t> data) {
  if (data.size() < static_cast<size_t>(HeartbeatFixedSize)) {
    return Fail(
        tooShort(fmt::format("need at least {} bytes, got {}", HeartbeatFixedSize, data.size())));
  }
  HeartbeatPayload p;
  const uint8_t* d = data.data();
  p.NetworkDeliveryRate = GetU32(d);
  p.StorageFlushRate = GetU32(d + 4);
  p.LossRate = GetU16(d + 8);
  p.HighestContiguous = GetU64(d + 10);
  p.NACKCount = GetU16(d + 18);
  // The count comes off the wire, so the bytes it implies are checked before the resize; the
  // allocation is then bounded by what arrived. Three NACKs need 20 + 24 = 44 bytes. Bytes beyond
  // that are ignored.
  const size_t need = HeartbeatFixedSize + 8 * size_t{p.NACKCount};
  if (data.size() < need) {
    return Fail(tooShort(
        fmt::format("need {} bytes for {} NACKs, got {}", need, p.NACKCount, data.size())));
  }
  p.NACKs.resize(p.NACKCount);
  for (size_t i = 0; i < p.NACKCount; ++i) p.NACKs[i] = GetU64(d + HeartbeatFixedSize + 8 * i);
  return p;
}

void PutParityPrefix(std::span<uint8_t> dst, ParityPrefix prefix) {
  PutU16(dst.data(), prefix.DataShards);
  PutU16(dst.data() + 2, prefix.ParityShards);
}

ParityPrefix GetParityPrefix(std::span<const uint8_t> payload) {
  return ParityPrefix{GetU16(payload.data()), GetU16(payload.data() + 2)};
}

// Both checks precede the first write, so a failure leaves dst untouched. dst is checked only for
// the 28 framing bytes; room for the shard is the caller's responsibility. h is a copy, so the
// caller's header does not change.
Result<int64_t> MarshalParity(std::span<uint8_t> dst, Header h, ParityPrefix prefix,
                              size_t shardLen) {
  constexpr int64_t framed = HeaderSize + ParityPrefixSize;
  if (static_cast<int64_t>(dst.size()) < framed) return Fail(ErrBufferTooSmall);
  if (shardLen > static_cast<size_t>(MaxPayload)) {
    return Fail(
        platform::WithDetails(ErrPayloadTooLarge, "shard of {} bytes > {}", shardLen, MaxPayload));
  }
  h.Type = PacketParity;
  // The header codec holds other payloads to MaxPayload; this one carries the prefix on top.
  h.PayloadLen = 0;
  (void)MarshalHeader(dst, h);
  // Must follow MarshalHeader, which has just written a zero length at offset 21. A full shard
  // gives 4 + 1376 = 1380, a value MarshalHeader would refuse.
  PutU16(dst.data() + 21, static_cast<uint16_t>(ParityPrefixSize + shardLen));
  PutParityPrefix(dst.subspan(HeaderSize), prefix);
  return framed;
}

Result<ParityView> UnmarshalParity(std::span<const uint8_t> payload) {
  if (payload.size() < static_cast<size_t>(ParityPrefixSize)) {
    return Fail(
        tooShort(fmt::format("need at least {} bytes, got {}", ParityPrefixSize, payload.size())));
  }
  // A payload of exactly 4 bytes is accepted and yields an empty shard.
  return ParityView{GetParityPrefix(payload), payload.subspan(ParityPrefixSize)};
}

}  // namespace protocol
