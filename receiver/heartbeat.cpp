#include "receiver/heartbeat.h"

#include <algorithm>

#include "platform/log.h"
#include "protocol/header.h"

namespace receiver {

using namespace std::chrono_literals;
using Clock = platform::Clock;

namespace {

// Chunk numbers one heartbeat examines above the watermark: bounds the work per heartbeat
// whatever the file size.
constexpr uint64_t scanWindow = 1000;

// A rate in bytes per second as the wire carries it: truncated, low 32 bits.
uint32_t wireRate(double rate) {
  return static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(rate)));
}

}  // namespace

HeartbeatGenerator::HeartbeatGenerator(platform::UDPConn& socket, platform::UDPAddr peer,
                                       uint32_t session, ReceiveBuffer& buffer,
                                       DiskWriter& diskWriter, const platform::Clock& timeSource)
    : clock_(timeSource),
      conn_(socket),
      peerAddr_(peer),
      sessionID_(session),
      buf_(buffer),
      writer_(diskWriter),
      lastBeatTime_(timeSource.Now()),
      interval_(100ms) {}

HeartbeatGenerator::~HeartbeatGenerator() { Stop(); }

std::unique_ptr<HeartbeatGenerator> NewHeartbeatGenerator(platform::UDPConn& conn,
                                                          platform::UDPAddr peerAddr,
                                                          uint32_t sessionID, ReceiveBuffer& buf,
                                                          DiskWriter& writer,
                                                          const platform::Clock& clock) {
  return std::make_unique<HeartbeatGenerator>(conn, peerAddr, sessionID, buf, writer, clock);
}

void HeartbeatGenerator::Start() {
  // The first period counts from here, not from whenever the thread gets to run.
  const auto first = clock_.Now() + interval_;
  thread_ = std::thread([this, first] { loop(first); });
}

void HeartbeatGenerator::Stop() {
  // call_once holds concurrent callers until the first has joined the thread, so every call
  // returns only after the thread has ended.
  std::call_once(stopOnce_, [this] {
    {
      std::lock_guard lock(stopMu_);
      stopRequested_ = true;
    }
    stopCv_.notify_all();
    if (thread_.joinable()) thread_.join();
  });
}

void HeartbeatGenerator::loop(Clock::time_point next) {
  std::unique_lock lock(stopMu_);
  while (!clock_.WaitUntil(lock, stopCv_, next, [this] { return stopRequested_; })) {
    lock.unlock();
    sendHeartbeat();
    const auto newInterval = computeInterval();
    const auto now = clock_.Now();
    if (newInterval != interval_) {
      interval_ = newInterval;
      next = now + interval_;
    } else {
      next += interval_;
      // A slow send leaves at most one tick pending: fire once now rather than catching up.
      if (next < now) next = now;
    }
    lock.lock();
  }
}

protocol::HeartbeatPayload HeartbeatGenerator::buildPayload() {
  const auto now = clock_.Now();
  double elapsed = std::chrono::duration<double>(now - lastBeatTime_).count();
  if (elapsed <= 0) elapsed = 0.001;

  const int64_t bytesReceived = bytesReceivedWindow_.exchange(0);
  const double deliveryRate = static_cast<double>(bytesReceived) / elapsed;

  const uint64_t currentFlush = writer_.BytesWritten();
  const double flushRate = static_cast<double>(currentFlush - lastFlushBytes_) / elapsed;
  lastFlushBytes_ = currentFlush;

  const int64_t packetsReceived = packetsReceivedWindow_.exchange(0);
  const int64_t packetsLost = packetsLostWindow_.exchange(0);
  const int64_t totalPackets = packetsReceived + packetsLost;
  const auto lossBasisPoints =
      totalPackets > 0 ? static_cast<uint16_t>(packetsLost * 10000 / totalPackets) : uint16_t{0};

  const int64_t highestContig = buf_.HighestContiguous();
  const uint64_t highestReceived = buf_.HighestReceived();

  // While chunk 0 is absent the watermark reads as 0 on the wire, the same as "chunk 0 present",
  // so the scan then starts at chunk 0: a lost first chunk must be reported like any other. With
  // chunk 0 absent, a highest-received of 0 means nothing at all is stored yet.
  std::vector<uint64_t> nacks;
  const uint64_t scanStart = static_cast<uint64_t>(highestContig + 1);
  if (highestReceived > 0 && highestReceived + 1 > scanStart) {
    const uint64_t scanEnd = std::min(highestReceived + 1, scanStart + scanWindow);
    nacks = buf_.MissingInRange(scanStart, scanEnd);
    if (nacks.size() > static_cast<size_t>(protocol::MaxNACKs)) nacks.resize(protocol::MaxNACKs);
  }

  lastBeatTime_ = now;
  lastDeliveryRate_ = deliveryRate;

  protocol::HeartbeatPayload p;
  p.NetworkDeliveryRate = wireRate(deliveryRate);
  p.StorageFlushRate = wireRate(flushRate);
  p.LossRate = lossBasisPoints;
  p.HighestContiguous = highestContig >= 0 ? static_cast<uint64_t>(highestContig) : 0;
  p.NACKCount = static_cast<uint16_t>(nacks.size());
  p.NACKs = std::move(nacks);
  return p;
}

void HeartbeatGenerator::sendHeartbeat() {
  std::lock_guard lock(mu_);
  protocol::Packet pkt{.Header = {.Type = protocol::PacketHeartbeat, .SessionID = sessionID_},
                       .Payload = protocol::MarshalHeartbeat(buildPayload())};
  auto raw = protocol::MarshalPacket(pkt);
  if (!raw) {
    platform::Logf("[heartbeat] marshal error: {}", raw.error());
    return;
  }
  if (auto sent = conn_.WriteTo(*raw, peerAddr_); !sent) {
    platform::Logf("[heartbeat] send error: {}", sent.error());
  }
}

std::chrono::nanoseconds HeartbeatGenerator::computeInterval() {
  if (buf_.Stats().PacketsReceived == 0) return 100ms;
  // The rate of new chunk data of the heartbeat just sent: the period follows what the link
  // delivers now, and falls back to 100 ms when the transfer stalls.
  double rate;
  {
    std::lock_guard lock(mu_);
    rate = lastDeliveryRate_;
  }
  return protocol::HeartbeatInterval(static_cast<uint64_t>(std::max(rate, 0.0)));
}

}  // namespace receiver
