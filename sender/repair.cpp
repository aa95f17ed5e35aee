#include "sender/repair.h"

#include <algorithm>

namespace sender {
namespace {

// Chunks whose send times are remembered: far more than the receiver's NACK window (1000 chunks
// above its watermark), so an older chunk counts as "left long ago", which it did.
constexpr size_t RingSize = 1 << 16;
// NACKed chunks waiting; a NACK that finds the queue full is dropped and comes again.
constexpr size_t QueueSize = 1 << 14;

int64_t ns(RepairScheduler::TimePoint t) { return t.time_since_epoch().count(); }

// A chunk whose entry was made by a NACK, not by a send (its earlier send was forgotten when the
// ring moved on), left long ago; the plain subtraction would overflow for it.
bool sentWithin(int64_t lastSentNs, int64_t nowNs, std::chrono::nanoseconds holdoff) {
  return lastSentNs != INT64_MIN && nowNs - lastSentNs < holdoff.count();
}

}  // namespace

RepairScheduler NewRepairScheduler(uint64_t totalChunks, std::chrono::nanoseconds holdoff) {
  RepairScheduler r;
  r.totalChunks_ = totalChunks;
  r.holdoff_ = holdoff;
  r.ring_.resize(RingSize);
  r.queue_.resize(QueueSize);
  return r;
}

bool RepairScheduler::recent(uint64_t chunk, int64_t nowNs) {
  const entry& e = at(chunk);
  return e.chunk == chunk && sentWithin(e.lastSentNs, nowNs, holdoff_);
}

void RepairScheduler::markSent(uint64_t chunk, int64_t nowNs) {
  entry& e = at(chunk);
  if (e.chunk != chunk) e = entry{.chunk = chunk};
  e.lastSentNs = nowNs;
  e.reported = false;
}

void RepairScheduler::OnOriginalSent(uint64_t chunk, TimePoint now) { markSent(chunk, ns(now)); }

uint64_t RepairScheduler::OnHeartbeat(TimePoint now, uint64_t highestContiguous,
                                      std::span<const uint64_t> nacks) {
  const int64_t nowNs = ns(now);
  highestContiguous_ = highestContiguous;
  // A watermark of 0 may also mean "chunk 0 is missing", so it proves nothing.
  if (highestContiguous > 0) ackedBelow_ = std::max(ackedBelow_, highestContiguous + 1);
  highestShown_ = std::max(highestShown_, highestContiguous);
  uint64_t fresh = 0;
  for (uint64_t c : nacks) {
    if (c >= totalChunks_ || c < ackedBelow_) continue;  // not ours, or stale
    highestShown_ = std::max(highestShown_, c);
    entry& e = at(c);
    if (e.chunk != c) e = entry{.chunk = c};
    // A NACK for a chunk that left within the hold-off was most likely built before that copy
    // arrived: neither a new loss nor a reason to send again yet.
    if (sentWithin(e.lastSentNs, nowNs, holdoff_)) continue;
    if (!e.reported) {
      e.reported = true;
      ++fresh;
    }
    if (e.queued) continue;
    if (queueCount_ == queue_.size()) continue;
    queue_[(queueHead_ + queueCount_) % queue_.size()] = c;
    ++queueCount_;
    e.queued = true;
  }
  return fresh;
}

void RepairScheduler::StartTailProbe() {
  probeHeadChunk_ = highestContiguous_ == 0 ? 0 : highestContiguous_ + 1;
  probeHead_ = probeHeadChunk_ < totalChunks_;
  probeNext_ = std::max(highestShown_ + 1, probeHeadChunk_ + 1);
  probeEnd_ = totalChunks_;
}

std::optional<uint64_t> RepairScheduler::Next(TimePoint now) {
  const int64_t nowNs = ns(now);
  while (queueCount_ > 0) {
    const uint64_t c = queue_[queueHead_];
    queueHead_ = (queueHead_ + 1) % queue_.size();
    --queueCount_;
    entry& e = at(c);
    if (e.chunk != c || !e.queued) continue;  // evicted from the ring meanwhile
    e.queued = false;
    if (c < ackedBelow_) continue;  // arrived after all
    markSent(c, nowNs);
    ++retransmitted_;
    return c;
  }
  if (probeHead_) {
    probeHead_ = false;
    if (probeHeadChunk_ >= ackedBelow_ && !recent(probeHeadChunk_, nowNs)) {
      markSent(probeHeadChunk_, nowNs);
      ++retransmitted_;
      return probeHeadChunk_;
    }
  }
  while (probeNext_ < probeEnd_) {
    const uint64_t c = probeNext_++;
    if (c < ackedBelow_ || recent(c, nowNs)) continue;
    markSent(c, nowNs);
    ++retransmitted_;
    return c;
  }
  return std::nullopt;
}

}  // namespace sender
