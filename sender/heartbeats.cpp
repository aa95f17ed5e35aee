#include "sender/heartbeats.h"

#include <algorithm>

namespace sender {

void HeartbeatTracker::OnDeliveryRate(double delivered) {
  deliveryRate_ = deliveryRate_ == 0 ? delivered : 0.7 * deliveryRate_ + 0.3 * delivered;
}

RateSample HeartbeatTracker::Measure(const protocol::HeartbeatPayload& hb, TimePoint now,
                                     const Counters& sent, uint64_t retransmitted,
                                     uint64_t freshLosses, double lossFloor,
                                     const SendTimes& sendTimes, bool appLimited,
                                     double roundTrip) {
  const double gap = std::max(std::chrono::duration<double>(now - last_).count(), 1e-4);
  gap_ = 0.8 * gap_ + 0.2 * std::min(gap, 1.0);
  const uint64_t wire = sent.WireBytes - wireAt_;
  const uint64_t data = sent.DataBytes - dataBytesAt_;
  // Late parity does not travel with the chunks it protects, and nothing the receiver reports
  // shows it arriving: it is in neither the share nor the sending rate (the backlog, what left
  // against what arrived, would hold it as a queue).
  const uint64_t withChunks = wire - (sent.LateParityBytes - lateParityAt_);
  // What arrives now left a round trip ago, with the parity share of that time: at the start
  // that share changes at once (the first window leaves before the loss is known, the blocks
  // after it with parity for the loss), and a delivery read with the later share looks like a
  // path faster than it is. The heartbeats' span a round trip back, or this one's while the
  // snapshots do not reach that far. Smoothed; the first measure replaces the guess outright:
  // with parity sized to the loss the guess may be far off, and a delivery read short by the
  // difference looks like a queue building.
  const auto lag = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(std::max(roundTrip, 0.0)));
  const sentBy current = sentByNow(now, sent);
  const std::optional<sentBy> from = sentAt(last_ - lag, current);
  const std::optional<sentBy> to = sentAt(now - lag, current);
  double measured = 0;
  if (from && to && to->data - from->data >= 1) {
    measured = (to->wire - from->wire) / (to->data - from->data);
  } else if (data > 0) {
    measured = static_cast<double>(withChunks) / static_cast<double>(data);
  }
  if (measured > 0) {
    wireOverhead_ = overheadMeasured_ ? 0.8 * wireOverhead_ + 0.2 * measured : measured;
    overheadMeasured_ = true;
  }
  // The share of chunks that arrive neither as sent nor rebuilt from parity: the receiver
  // counts them as delivered only when their repair arrives, so the delivery rate falls short
  // of what the path carried by that share.
  const uint64_t dataDatagrams = sent.DataSent - dataSentAt_;
  const uint64_t originals = dataDatagrams - std::min(retransmitted - repairsAt_, dataDatagrams);
  freshLosses_ = 0.9 * freshLosses_ + 0.1 * static_cast<double>(freshLosses);
  originalsSent_ = 0.9 * originalsSent_ + 0.1 * static_cast<double>(originals);
  // Only random loss: chunks lost to an overflowing queue were not carried at all.
  const double unrepaired =
      originalsSent_ > 0 ? std::clamp(freshLosses_ / originalsSent_, 0.0, lossFloor) : 0.0;
  RateSample sample;
  sample.DeliveredWireRate =
      static_cast<double>(hb.NetworkDeliveryRate) * wireOverhead_ / (1 - unrepaired);
  sample.SentWireRate = static_cast<double>(withChunks) / gap;
  sample.Interval = gap;
  sample.Loss = static_cast<double>(hb.LossRate) / 10000.0;
  sample.AppLimited = appLimited;
  sample.RoundTrip = roundTripSample(hb, now, sendTimes);
  sample.AtFrontier = hb.NACKs.empty();
  return sample;
}

double HeartbeatTracker::OpeningDelivery(const protocol::HeartbeatPayload& hb,
                                         const Counters& sent) const {
  const double overhead =
      sent.DataBytes > 0 ? static_cast<double>(sent.WireBytes) / static_cast<double>(sent.DataBytes)
                         : wireOverhead_;
  return static_cast<double>(hb.NetworkDeliveryRate) * overhead;
}

// A round-trip sample when the watermark moved: from the newest first copy in the run it passed,
// which arrived shortly before the heartbeat was built. (Not the chunk at the new watermark: it
// may have waited behind a hole for a repair, and a round trip taken from it shows a queue that
// is not there, on any link that loses at random.) 0 when it did not move.
double HeartbeatTracker::roundTripSample(const protocol::HeartbeatPayload& hb, TimePoint now,
                                         const SendTimes& sendTimes) const {
  if (hb.HighestContiguous == 0 || hb.HighestContiguous <= lastWatermark_) return 0;
  const uint64_t first = lastWatermark_ == 0 ? 0 : lastWatermark_ + 1;
  return sendTimes.SinceNewestOf(first, hb.HighestContiguous, now);
}

void HeartbeatTracker::Snapshot(TimePoint now, uint64_t watermark, const Counters& sent,
                                uint64_t retransmitted) {
  last_ = now;
  lastWatermark_ = watermark;
  wireAt_ = sent.WireBytes;
  lateParityAt_ = sent.LateParityBytes;
  history_[nextHistory_++ % history_.size()] = sentByNow(now, sent);
  dataBytesAt_ = sent.DataBytes;
  dataSentAt_ = sent.DataSent;
  repairsAt_ = retransmitted;
}

HeartbeatTracker::sentBy HeartbeatTracker::sentByNow(TimePoint now, const Counters& sent) {
  return sentBy{now, static_cast<double>(sent.WireBytes - sent.LateParityBytes),
                static_cast<double>(sent.DataBytes)};
}

std::optional<HeartbeatTracker::sentBy> HeartbeatTracker::sentAt(TimePoint t,
                                                                 const sentBy& current) const {
  const size_t kept = std::min(nextHistory_, history_.size());
  std::optional<sentBy> before;
  sentBy after = current;
  for (size_t i = 0; i < kept; ++i) {
    const sentBy& e = history_[i];
    if (e.at <= t) {
      if (!before || e.at > before->at) before = e;
    } else if (e.at < after.at) {
      after = e;
    }
  }
  if (!before) return std::nullopt;
  if (t >= after.at) return after;  // only `current` can lie at or before t
  const double share = std::chrono::duration<double>(t - before->at).count() /
                       std::chrono::duration<double>(after.at - before->at).count();
  return sentBy{t, before->wire + share * (after.wire - before->wire),
                before->data + share * (after.data - before->data)};
}

}  // namespace sender
