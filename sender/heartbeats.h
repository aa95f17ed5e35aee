// What the sender counts and what it remembers between two heartbeats. The counters are what a
// Summary reports; the tracker keeps the snapshot taken at the last heartbeat (what had left,
// the watermark) and the figures smoothed over heartbeats (their spacing, the delivery rate, the
// wire overhead, fresh losses against first copies), and turns a heartbeat into the RateSample
// the rate controller decides on. Kept apart from the session so that the session's heartbeat
// step reads as what it decides, not as bookkeeping. Session thread only.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "protocol/payload.h"
#include "sender/rate.h"

namespace sender {

struct Counters {
  uint64_t DataSent = 0;    // DATA datagrams, first copies, repairs and keep-alives
  uint64_t ParitySent = 0;  // PARITY datagrams
  uint64_t Dropped = 0;     // datagrams dropped on purpose
  uint64_t WireBytes = 0;   // bytes of all DATA and PARITY datagrams
  // Of them, the parity sent after its block, once the loss was known: it does not travel with
  // the chunks it protects, so it is no part of the overhead that what arrives is read with.
  uint64_t LateParityBytes = 0;
  uint64_t DataBytes = 0;   // chunk bytes in DATA datagrams
  uint64_t KeepAlives = 0;  // chunks sent again only so that the receiver hears something
  // Chunks sent after the whole file was shown received, asking for TRANSFER_COMPLETE; not data
  // and not counted in DataSent.
  uint64_t ClosingProbes = 0;
  uint64_t Confirmed = 0;  // file bytes the receiver has shown holding from the start on

  void OnData(size_t wireLen, size_t chunkLen) {
    ++DataSent;
    WireBytes += wireLen;
    DataBytes += chunkLen;
  }
  void OnParity(size_t wireLen) {
    ++ParitySent;
    WireBytes += wireLen;
  }
  void OnLateParity(size_t wireLen) {
    OnParity(wireLen);
    LateParityBytes += wireLen;
  }
};

class HeartbeatTracker {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // `overheadGuess`: wire bytes per byte of chunk data until a heartbeat has measured it.
  explicit HeartbeatTracker(double overheadGuess) : wireOverhead_(overheadGuess) {}

  // Every heartbeat, the first included: the receiver's delivery rate of chunk data.
  void OnDeliveryRate(double delivered);

  // Every heartbeat after the first, before Snapshot: updates the smoothed figures with what left
  // since the last heartbeat and returns the sample for the rate controller. `freshLosses`:
  // chunks the heartbeat newly reported missing; `retransmitted`: chunks sent again so far;
  // `lossFloor`: the random loss the controller assumes; `appLimited`: every first copy is out;
  // `roundTrip`: the path's, in seconds (0 while unknown).
  RateSample Measure(const protocol::HeartbeatPayload& hb, TimePoint now, const Counters& sent,
                     uint64_t retransmitted, uint64_t freshLosses, double lossFloor,
                     const SendTimes& sendTimes, bool appLimited, double roundTrip);

  // The first heartbeat's delivery rate in wire bytes, with the overhead of everything sent so
  // far (the guess while no chunk data has left).
  double OpeningDelivery(const protocol::HeartbeatPayload& hb, const Counters& sent) const;

  // When the first request leaves, before anything else: what leaves from then on is measured
  // from it.
  void Start(TimePoint now) { history_[nextHistory_++ % history_.size()] = sentBy{now, 0, 0}; }

  // Every heartbeat, last: what has left and the watermark become the base of the next.
  void Snapshot(TimePoint now, uint64_t watermark, const Counters& sent, uint64_t retransmitted);

  // Seconds between heartbeats, smoothed.
  double Gap() const { return gap_; }
  // Bytes per second of chunk data reaching the receiver, smoothed.
  double DeliveryRate() const { return deliveryRate_; }
  // The watermark of the last heartbeat.
  uint64_t LastWatermark() const { return lastWatermark_; }
  // Wire bytes sent since the last heartbeat.
  uint64_t WireSince(const Counters& sent) const { return sent.WireBytes - wireAt_; }

 private:
  double roundTripSample(const protocol::HeartbeatPayload& hb, TimePoint now,
                         const SendTimes& sendTimes) const;
  // What had left by a time: wire bytes sent with the chunks (late parity not counted) and chunk
  // bytes.
  struct sentBy {
    TimePoint at{};
    double wire = 0;
    double data = 0;
  };
  // What had left by `t`, between the snapshots around it (or the last one and `current`) as if
  // sent evenly; unknown when `t` is older than every snapshot kept.
  std::optional<sentBy> sentAt(TimePoint t, const sentBy& current) const;
  static sentBy sentByNow(TimePoint now, const Counters& sent);

  double wireOverhead_;  // wire bytes per byte of chunk data, parity included
  bool overheadMeasured_ = false;
  TimePoint last_{};
  uint64_t wireAt_ = 0;
  uint64_t lateParityAt_ = 0;
  // The snapshots, oldest overwritten first: a few seconds of heartbeats at 10 ms.
  std::array<sentBy, 512> history_{};
  size_t nextHistory_ = 0;  // snapshots taken so far
  uint64_t dataBytesAt_ = 0;
  uint64_t dataSentAt_ = 0;
  uint64_t repairsAt_ = 0;
  uint64_t lastWatermark_ = 0;
  double freshLosses_ = 0;    // chunks newly reported missing per heartbeat, smoothed
  double originalsSent_ = 0;  // first copies sent per heartbeat, smoothed
  double gap_ = 0.1;          // seconds, smoothed
  double deliveryRate_ = 0;   // bytes per second of chunk data, smoothed
};

}  // namespace sender
