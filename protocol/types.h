// The wire protocol's vocabulary: packet types, flags, reject reasons, size limits, and the
// protocol-wide parameters (session timing, FEC block size, heartbeat period table).
// Pure values; both programs use them from any thread.
#pragma once

#include <chrono>
#include <cstdint>

namespace protocol {

using Duration = std::chrono::nanoseconds;

inline constexpr int64_t HeaderSize = 24;
// Largest datagram a well-formed peer sends (header plus the largest payload).
inline constexpr int64_t MTUHardCap = 1400;
// Largest payload; also the size of one file chunk and of one FEC shard.
inline constexpr int64_t MaxPayload = 1376;
inline constexpr int64_t SessionReqFixedSize = 20;
inline constexpr int64_t HeartbeatFixedSize = 20;
// Bytes in front of the shard in a PARITY payload: data-shard count and parity-shard count.
inline constexpr int64_t ParityPrefixSize = 4;
// Most NACK entries one HEARTBEAT carries: (MaxPayload - HeartbeatFixedSize) / 8.
inline constexpr int64_t MaxNACKs = (MaxPayload - HeartbeatFixedSize) / 8;
// Largest file a session may announce: 1 TiB.
inline constexpr uint64_t MaxFileSize = uint64_t{1} << 40;

enum class PacketType : uint8_t {
  PacketSessionReq = 0,
  PacketData = 1,
  PacketParity = 2,
  PacketHeartbeat = 3,
  PacketSessionReject = 4,
  PacketTransferComplete = 5,
  PacketACKClose = 6,
};
using enum PacketType;

using Flag = uint8_t;
inline constexpr Flag FlagEndOfFile = 1;
inline constexpr Flag FlagCalibrationBurst = 2;

using RejectReason = uint8_t;
inline constexpr RejectReason RejectSessionIDCollision = 1;
inline constexpr RejectReason RejectHashMismatch = 2;
inline constexpr RejectReason RejectServerBusy = 3;

struct SessionConfig {
  int64_t InactivityMultiplier;
  Duration SenderProbeInterval;
  Duration SenderProbeTimeout;
  Duration LingerDuration;
  int64_t ReceiverTeardownRetries;
  Duration StaleIDReservation;
};

constexpr SessionConfig DefaultSessionConfig() {
  using namespace std::chrono_literals;
  return SessionConfig{
      .InactivityMultiplier = 5,
      .SenderProbeInterval = 500ms,
      .SenderProbeTimeout = 10s,
      .LingerDuration = 3s,
      .ReceiverTeardownRetries = 3,
      .StaleIDReservation = 10s,
  };
}

struct FECConfig {
  int64_t BlockSize = 100;
  // Share of parity the sender starts with, as a fraction of the block (0.1 = 10 parity shards
  // per 100 data chunks). The receiver never reads it.
  double InitialParityPct = 0.10;
  // Fewest parity shards the sender adds to a short last block. The receiver never reads it.
  int64_t TailMinParity = 2;
};

// Heartbeat period for a delivery rate in bytes per second.
constexpr Duration HeartbeatInterval(uint64_t sendRateBytesPerSec) {
  using namespace std::chrono_literals;
  if (sendRateBytesPerSec < 10'000'000) return 100ms;
  if (sendRateBytesPerSec < 100'000'000) return 50ms;
  if (sendRateBytesPerSec < 1'000'000'000) return 25ms;
  return 10ms;
}

}  // namespace protocol
