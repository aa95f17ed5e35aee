#include "sender/repair.h"

#include <algorithm>

#include "protocol/types.h"

namespace sender {
namespace {

// Chunks whose send times are remembered (360 MB of file): far more than the receiver's NACK
// window (1000 chunks above its watermark). A chunk whose entry a later chunk has taken counts as
// "left long ago", which it did.
constexpr size_t ringSize = 1 << 18;
// NACKed chunks waiting; a NACK that finds the queue full is dropped and comes again.
constexpr size_t queueSize = 1 << 14;
// Most chunks sent on speculation after one heartbeat (11 MB).
constexpr uint64_t maxSpeculation = 8192;

int64_t ns(RepairScheduler::TimePoint t) { return t.time_since_epoch().count(); }

}  // namespace

RepairScheduler NewRepairScheduler(uint64_t totalChunks, std::chrono::nanoseconds holdoff) {
  RepairScheduler r;
  r.totalChunks_ = totalChunks;
  r.holdoff_ = holdoff;
  r.ring_.resize(ringSize);
  r.queue_.resize(queueSize);
  return r;
}

bool RepairScheduler::recent(uint64_t chunk, int64_t nowNs) {
  const entry& e = at(chunk);
  return e.chunk == chunk && sentWithin(e, nowNs);
}

bool RepairScheduler::sentWithin(const entry& e, int64_t nowNs) const {
  return e.lastSentNs != neverSent && nowNs - e.lastSentNs < holdoff_.count();
}

void RepairScheduler::markSent(uint64_t chunk, int64_t nowNs) {
  entry& e = at(chunk);
  if (e.chunk != chunk) e = entry{.chunk = chunk};
  e.lastSentNs = nowNs;
  e.reported = false;
}

void RepairScheduler::OnOriginalSent(uint64_t chunk, TimePoint now) {
  markSent(chunk, ns(now));
  sentEdge_ = std::max(sentEdge_, chunk + 1);
}

bool RepairScheduler::enqueue(uint64_t c) {
  entry& e = at(c);
  if (e.chunk != c) e = entry{.chunk = c};
  if (e.queued) return true;
  if (queueCount_ == queue_.size()) return false;
  queue_[(queueHead_ + queueCount_) % queue_.size()] = c;
  ++queueCount_;
  e.queued = true;
  return true;
}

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
    if (sentWithin(e, nowNs)) continue;
    if (!e.reported) {
      e.reported = true;
      ++fresh;
    }
    enqueue(c);
  }
  speculate(highestContiguous, nacks, nowNs);
  return fresh;
}

void RepairScheduler::speculate(uint64_t highestContiguous, std::span<const uint64_t> nacks,
                                int64_t nowNs) {
  if (nacks.size() < static_cast<size_t>(protocol::MaxNACKs)) {
    specWindow_ = 0;
    specEdge_ = 0;
    return;
  }
  const auto [lo, hi] = std::minmax_element(nacks.begin(), nacks.end());
  // At least a quarter of the listed stretch missing: one long lossy stretch (an overflow), not
  // scattered losses that the next lists will show at little cost.
  if (*hi - *lo + 1 > 4 * nacks.size()) {
    specWindow_ = 0;
    specEdge_ = 0;
    return;
  }
  // Only once per step of the watermark: a list that merely repeats (the repairs are still on
  // their way) tells nothing new.
  if (specWindow_ != 0 && highestContiguous <= specWatermark_) return;
  specWindow_ = specWindow_ == 0 ? nacks.size() : std::min(2 * specWindow_, maxSpeculation);
  specWatermark_ = highestContiguous;
  const uint64_t from = std::max({*hi + 1, specEdge_, ackedBelow_});
  const uint64_t to = std::min({from + specWindow_, sentEdge_, totalChunks_});
  for (uint64_t c = from; c < to; ++c) {
    if (recent(c, nowNs)) continue;
    if (!enqueue(c)) break;
  }
  specEdge_ = std::max(specEdge_, to);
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
    // An entry taken over by a later chunk lost only the duplicate guard; the chunk still goes.
    if (e.chunk == c) {
      if (!e.queued) continue;  // a second queue entry for a chunk already sent again
      e.queued = false;
    }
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
