// The receiver's feedback channel: on a thread of its own, at a period that follows the delivery
// rate (100, 50, 25 or 10 ms), sends the sender a HEARTBEAT with the delivery and flush rates
// since the previous one, a loss figure, the end of the file's complete prefix and up to 169
// missing chunk numbers just above it.
//
// The session thread creates it, starts it, feeds it through RecordPacket / RecordLoss (lock-free)
// and stops it. The heartbeat thread reads the buffer through its lock (lock order: this
// generator, then the buffer) and the writer's byte count without any lock, so a write or sync
// that stalls on a slow disk never holds a heartbeat up; it sends on the session's socket while
// the session thread reads from it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/clock.h"
#include "platform/udp.h"
#include "protocol/payload.h"
#include "receiver/buffer.h"
#include "receiver/writer.h"

namespace receiver {

class HeartbeatGenerator {
 public:
  // Periods and rates are measured on `clock`, which must outlive the generator.
  HeartbeatGenerator(platform::UDPConn& conn, platform::UDPAddr peerAddr, uint32_t sessionID,
                     ReceiveBuffer& buf, DiskWriter& writer,
                     const platform::Clock& clock = platform::RealClock());
  HeartbeatGenerator(const HeartbeatGenerator&) = delete;
  HeartbeatGenerator& operator=(const HeartbeatGenerator&) = delete;
  // Stops the thread if it runs.
  ~HeartbeatGenerator();

  // Starts the heartbeat thread; the first heartbeat leaves one period (100 ms) later. Once only.
  void Start();

  // Ends the heartbeat thread and returns once it has ended; no heartbeat leaves after that.
  // Any number of calls from any thread; later calls return at once.
  void Stop();

  // Counts one newly stored chunk of payloadLen bytes for the next heartbeat. Lock-free.
  void RecordPacket(int64_t payloadLen) {
    bytesReceivedWindow_.fetch_add(payloadLen, std::memory_order_relaxed);
    packetsReceivedWindow_.fetch_add(1, std::memory_order_relaxed);
  }

  // Counts chunk numbers found skipped (lost) for the next heartbeat's LossRate. Lock-free.
  void RecordLoss(int64_t packets) {
    packetsLostWindow_.fetch_add(packets, std::memory_order_relaxed);
  }

 private:
  friend class HeartbeatGeneratorTest;

  // Sends a heartbeat at `next` and every period after it until Stop.
  void loop(platform::Clock::time_point next);
  // Builds and sends one heartbeat now.
  void sendHeartbeat();
  // Builds the payload of the heartbeat that sendHeartbeat would send now, advancing the windows.
  protocol::HeartbeatPayload buildPayload();
  std::chrono::nanoseconds computeInterval();

  std::mutex
      mu_;  // held by sendHeartbeat; guards lastFlushBytes_, lastBeatTime_, lastDeliveryRate_
  const platform::Clock& clock_;
  platform::UDPConn& conn_;
  const platform::UDPAddr peerAddr_;
  const uint32_t sessionID_;
  ReceiveBuffer& buf_;
  DiskWriter& writer_;
  std::atomic<int64_t> bytesReceivedWindow_{0};
  std::atomic<int64_t> packetsReceivedWindow_{0};
  std::atomic<int64_t> packetsLostWindow_{0};
  uint64_t lastFlushBytes_ = 0;
  std::chrono::steady_clock::time_point lastBeatTime_;
  double lastDeliveryRate_ = 0;
  std::chrono::nanoseconds interval_;  // heartbeat thread only

  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stopRequested_ = false;  // guarded by stopMu_
  std::once_flag stopOnce_;
  std::thread thread_;
};

std::unique_ptr<HeartbeatGenerator> NewHeartbeatGenerator(
    platform::UDPConn& conn, platform::UDPAddr peerAddr, uint32_t sessionID, ReceiveBuffer& buf,
    DiskWriter& writer, const platform::Clock& clock = platform::RealClock());

}  // namespace receiver
