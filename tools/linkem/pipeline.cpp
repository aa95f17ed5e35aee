/*
 * Moves slot numbers, not bytes, from stage to stage: a slot in use is with the caller or waits in
 * one of the delay line, the held list, the rate ring or the ready list. Push makes the arrival
 * draws and, with no delay set, carries the datagram on to the held list or the ring. Advance then
 * makes the timed moves in stage order. The caller sends what is ready and calls ClearReady, which
 * returns those slots to the pool.
 */
#include "tools/linkem/pipeline.h"

#include <algorithm>
#include <cstring>

namespace linkem {
namespace {

// At most this many datagrams are held back at once; the rest go on in order.
constexpr size_t maxHeld = 256;

// The standard heap keeps its greatest element in front, so ordering by "later" puts the earliest
// there; on equal times the lower sequence number goes first.
bool later(int64_t aAt, uint64_t aSeq, int64_t bAt, uint64_t bSeq) {
  return aAt != bAt ? aAt > bAt : aSeq > bSeq;
}

// k must be from 1 to 63, since a shift by 64 is undefined.
uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

}  // namespace

// xoshiro256** seeded through splitmix64: fast, good enough, and the same on every platform.
Pipeline::Rng::Rng(uint64_t seed) {
  for (auto& w : s_) {
    seed += 0x9E3779B97F4A7C15ULL;
    uint64_t z = seed;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    w = z ^ (z >> 31);
  }
}

uint64_t Pipeline::Rng::Next() {
  const uint64_t result = rotl(s_[1] * 5, 7) * 9;
  const uint64_t t = s_[1] << 17;
  s_[2] ^= s_[0];
  s_[3] ^= s_[1];
  s_[1] ^= s_[2];
  s_[0] ^= s_[3];
  s_[2] ^= t;
  s_[3] = rotl(s_[3], 45);
  return result;
}

// LossAfterCap counts only together with a rate cap: without one drainRateQueue returns early, and
// the loss would be drawn nowhere.
Pipeline::Pipeline(const Impairment& imp, uint64_t seed)
    : imp_(imp),
      active_(imp.Active()),
      lossAfterCap_(imp.LossAfterCap && imp.RateBytesPerSec > 0),
      rng_(seed),
      // Any fixed constant will do, as long as the second stream is not the first one again.
      capLossRng_(seed ^ 0x6C6F73732D636170ULL) {
  // Plain new leaves the 16 MiB uninitialised, where make_unique would write zeros to it all.
  arena_.reset(new uint8_t[size_t{Slots} * MaxDatagram]);
  lens_.assign(Slots, 0);
  tags_.assign(Slots, 0);
  holdFlags_.assign(Slots, 0);
  freeList_.reserve(Slots);
  for (uint32_t s = Slots; s-- > 0;) freeList_.push_back(s);
  delayLine_.reserve(Slots);
  held_.reserve(maxHeld);
  // One place per slot, so the ring cannot overflow even with empty datagrams, which add nothing
  // to queuedBytes_.
  ring_.assign(Slots, 0);
  ready_.reserve(Slots);
  if (imp_.RateBytesPerSec > 0) {
    const double rate = static_cast<double>(imp_.RateBytesPerSec);
    queueLimit_ = imp_.QueueBytes > 0 ? imp_.QueueBytes
                                      : std::max<uint64_t>(imp_.RateBytesPerSec / 20, 64 * 1024);
    // 5 ms worth of tokens, but at least 8192: at 100,000 bytes per second, 500 becomes 8192. A
    // depth below a datagram's length would block the queue for good.
    bucketDepth_ = std::max(rate * 0.005, 8192.0);
    tokens_ = bucketDepth_;
  }
}

uint32_t Pipeline::Acquire() { return takeSlot(); }

// The free list must not be empty; Push of a copy and duplicate check this first, and Acquire
// leaves it to its caller.
uint32_t Pipeline::takeSlot() {
  const uint32_t slot = freeList_.back();
  freeList_.pop_back();
  return slot;
}

bool Pipeline::Push(std::span<const uint8_t> datagram, Time at, uint32_t tag) {
  if (datagram.size() > MaxDatagram || freeList_.empty()) return false;
  const uint32_t slot = takeSlot();
  std::memcpy(data(slot), datagram.data(), datagram.size());
  Push(slot, datagram.size(), at, tag);
  return true;
}

void Pipeline::Push(uint32_t slot, size_t len, Time at, uint32_t tag) {
  lens_[slot] = static_cast<uint32_t>(len);
  tags_[slot] = tag;
  if (!active_) {
    ready_.push_back(slot);
    return;
  }
  const int64_t now = at.count();
  if (!lossAfterCap_ && drawLoss(rng_)) {
    ++counts_.Lost;
    freeList_.push_back(slot);
    return;
  }
  corrupt(slot);
  // Drawn on arrival though used only after the delay line, so the draws follow arrival order, not
  // release order.
  holdFlags_[slot] = rng_.Chance(imp_.Reorder) ? 1 : 0;
  const uint32_t dup = duplicate(slot);
  delay(slot, now);
  if (dup != UINT32_MAX) delay(dup, now);
}

// Bursty loss moves its state first, then independent and bursty loss draw in that order.
bool Pipeline::drawLoss(Rng& rng) {
  if (imp_.BurstEnter > 0) {
    if (badState_) {
      if (rng.Chance(imp_.BurstExit)) badState_ = false;
    } else if (rng.Chance(imp_.BurstEnter)) {
      badState_ = true;
    }
  }
  // Both draws are made before they are combined; a short-circuit would let one loss setting shift
  // the other's draws.
  const bool lostIndependent = rng.Chance(imp_.Loss);
  const bool lostBurst = badState_ && rng.Chance(imp_.BurstLoss);
  return lostIndependent || lostBurst;
}

void Pipeline::corrupt(uint32_t slot) {
  const uint32_t len = lens_[slot];
  if (rng_.Chance(imp_.Corrupt) && len > CorruptOffset) {
    const uint64_t r = rng_.Next();
    const size_t pos = CorruptOffset + (r % (len - CorruptOffset));
    data(slot)[pos] ^= static_cast<uint8_t>(1 + ((r >> 32) % 255));  // never a no-op
    ++counts_.Corrupted;
  }
}

// The copy's slot, or UINT32_MAX when the datagram is not duplicated (or no slot is free).
uint32_t Pipeline::duplicate(uint32_t slot) {
  if (!rng_.Chance(imp_.Duplicate) || freeList_.empty()) return UINT32_MAX;
  const uint32_t dup = takeSlot();
  std::memcpy(data(dup), data(slot), lens_[slot]);
  lens_[dup] = lens_[slot];
  tags_[dup] = tags_[slot];
  // The copy is not held back, so it passes a held original and counts as one of those overtaking
  // it.
  holdFlags_[dup] = 0;
  ++counts_.Duplicated;
  return dup;
}

void Pipeline::delay(uint32_t slot, int64_t now) {
  if (imp_.Delay.count() == 0 && imp_.Jitter.count() == 0) {
    afterDelay(slot, now);
    return;
  }
  int64_t at = now + imp_.Delay.count();
  if (imp_.Jitter.count() > 0) {
    at += static_cast<int64_t>(rng_.Uniform() * static_cast<double>(imp_.Jitter.count()));
  }
  delayLine_.push_back(Timed{at, nextSeq_++, slot});
  std::push_heap(delayLine_.begin(), delayLine_.end(),
                 [](const Timed& a, const Timed& b) { return later(a.at, a.seq, b.at, b.seq); });
}

// With maxHeld already held, a flagged datagram goes on uncounted. One that is held does not count
// as overtaking the others.
void Pipeline::afterDelay(uint32_t slot, int64_t now) {
  if (holdFlags_[slot] && held_.size() < maxHeld) {
    held_.push_back(Held{slot, imp_.ReorderGap, now + imp_.ReorderMaxHold.count()});
    ++counts_.Reordered;
    return;
  }
  // The overtaker goes first, so with a gap of 3 a held datagram 0 leaves right behind 3: 1, 2, 3,
  // 0.
  toRate(slot);
  releaseOvertaken();
}

// One more datagram has overtaken every held one; those overtaken often enough go on.
void Pipeline::releaseOvertaken() {
  for (size_t i = 0; i < held_.size();) {
    if (--held_[i].remaining <= 0) {
      toRate(held_[i].slot);
      held_.erase(held_.begin() + static_cast<ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
}

void Pipeline::toRate(uint32_t slot) {
  if (imp_.RateBytesPerSec == 0) {
    ready_.push_back(slot);
    return;
  }
  // Even with tokens to spare a datagram must fit the queue, as tokens are spent only in Advance.
  // With a limit of 10,000, ten of 1000 bytes fit and the eleventh is dropped.
  if (queuedBytes_ + lens_[slot] > queueLimit_) {
    ++counts_.QueueDropped;
    freeList_.push_back(slot);
    return;
  }
  ring_[(ringHead_ + ringCount_) % ring_.size()] = slot;
  ++ringCount_;
  queuedBytes_ += lens_[slot];
}

// The order matters: each step can feed the next, so a datagram due in several stages leaves in
// one call.
Pipeline::Time Pipeline::Advance(Time now) {
  if (!active_) return Never;
  int64_t next = INT64_MAX;
  takeDelayed(now.count(), &next);
  takeHeldTooLong(now.count(), &next);
  drainRateQueue(now.count(), &next);
  return next == INT64_MAX ? Never : Time(next);
}

void Pipeline::takeDelayed(int64_t now, int64_t* next) {
  auto laterEntry = [](const Timed& a, const Timed& b) { return later(a.at, a.seq, b.at, b.seq); };
  while (!delayLine_.empty() && delayLine_.front().at <= now) {
    std::pop_heap(delayLine_.begin(), delayLine_.end(), laterEntry);
    const uint32_t slot = delayLine_.back().slot;
    delayLine_.pop_back();
    afterDelay(slot, now);
  }
  if (!delayLine_.empty()) *next = std::min(*next, delayLine_.front().at);
}

void Pipeline::takeHeldTooLong(int64_t now, int64_t* next) {
  for (size_t i = 0; i < held_.size();) {
    if (held_[i].deadline <= now) {
      toRate(held_[i].slot);
      held_.erase(held_.begin() + static_cast<ptrdiff_t>(i));
    } else {
      *next = std::min(*next, held_[i].deadline);
      ++i;
    }
  }
}

void Pipeline::drainRateQueue(int64_t now, int64_t* next) {
  if (imp_.RateBytesPerSec == 0) return;
  const double rate = static_cast<double>(imp_.RateBytesPerSec);
  if (lastRefill_ >= 0) {
    tokens_ =
        std::min(bucketDepth_, tokens_ + rate * static_cast<double>(now - lastRefill_) * 1e-9);
  }
  lastRefill_ = now;
  while (ringCount_ > 0) {
    const uint32_t slot = ring_[ringHead_];
    if (tokens_ < lens_[slot]) {
      // With 192 tokens, 1000 bytes at 100,000 bytes per second wait 808 / 100,000 s, or 8.08 ms.
      // The extra nanosecond makes up for the cast rounding down, which could name a time just
      // short of enough tokens.
      const double wait = (lens_[slot] - tokens_) / rate * 1e9;
      *next = std::min(*next, now + static_cast<int64_t>(wait) + 1);
      break;
    }
    tokens_ -= lens_[slot];
    queuedBytes_ -= lens_[slot];
    ringHead_ = (ringHead_ + 1) % ring_.size();
    --ringCount_;
    // Lost here, the datagram has spent its tokens: the ones behind it wait as if it had gone.
    if (lossAfterCap_ && drawLoss(capLossRng_)) {
      ++counts_.Lost;
      freeList_.push_back(slot);
      continue;
    }
    ready_.push_back(slot);
  }
}

// Ready datagrams pile up over several Advance calls until this runs; afterwards their slots may
// be reused, so views from Data must not be kept.
void Pipeline::ClearReady() {
  for (uint32_t s : ready_) freeList_.push_back(s);
  ready_.clear();
}

}  // namespace linkem
