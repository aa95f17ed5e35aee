// Big-endian field access for the wire formats. Callers check lengths first.
#pragma once

#include <cstdint>

namespace protocol {

inline void PutU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void PutU32(uint8_t* p, uint32_t v) {
  // Filled from the last byte back, with v shifted down a byte each step, so 0x01020304 is stored
  // as 01 02 03 04.
  for (int i = 3; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}
inline void PutU64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}
inline uint16_t GetU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t GetU32(const uint8_t* p) {
  // The bytes are widened before shifting: a promoted p[0] of 0x80 shifted by 24 would not fit a
  // 32-bit int.
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
inline uint64_t GetU64(const uint8_t* p) { return uint64_t{GetU32(p)} << 32 | GetU32(p + 4); }

}  // namespace protocol
