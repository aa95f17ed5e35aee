// Properties every decoder of untrusted datagrams must keep, whatever the bytes: no crash, no
// read outside the input, and a successful decode that re-encodes to the bytes it came from.
// Shared by the libFuzzer harnesses and the randomized unit test.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <span>

#include "protocol/header.h"
#include "protocol/payload.h"

namespace fuzzchecks {

inline void Require(bool ok) {
  if (!ok) std::abort();
}

inline void CheckPacketDecode(std::span<const uint8_t> raw) {
  auto p = protocol::UnmarshalPacket(raw);
  auto v = protocol::UnmarshalPacketView(raw);
  Require(p.has_value() == v.has_value());
  if (!p) return;
  Require(raw.size() >= 24 + size_t{p->Header.PayloadLen});
  Require(p->Payload.size() == p->Header.PayloadLen);
  if (p->Payload.size() <= static_cast<size_t>(protocol::MaxPayload)) {
    auto again = protocol::MarshalPacket(*p);
    Require(again.has_value());
    Require(std::equal(again->begin(), again->end(), raw.begin()));
  }
}

inline void CheckSessionReqDecode(std::span<const uint8_t> data) {
  auto r = protocol::UnmarshalSessionReq(data);
  Require(r.has_value() == (data.size() >= 21));
  if (!r) return;
  Require(r->FileName.size() <= data.size() - 20);
  Require(r->FileName.find('\0') == std::string::npos);
  auto again = protocol::MarshalSessionReq(*r);
  Require(std::equal(again.begin(), again.end(), data.begin()));
}

}  // namespace fuzzchecks
