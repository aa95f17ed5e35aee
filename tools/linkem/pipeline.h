// One direction of the link emulator with no sockets, no clock and no threads: datagrams are
// pushed in with the time they arrived and taken out at the times the impairments let them
// leave. The relay drives it from a socket and the steady clock; tests drive it from a script in
// simulated time, and both see the same datagrams leave in the same order at the same times.
//
// The stages a datagram meets, in order: independent and bursty loss, corruption, the reorder
// decision and duplication (drawn in that fixed order from the seeded stream, so a run repeats
// datagram for datagram); the delay line (delay plus jitter); holding back for reordering; the
// rate cap with its drop-tail queue. With LossAfterCap and a rate cap, the loss moves behind the
// cap: it is drawn for each datagram (a duplicate included) as it leaves the cap, from a second
// stream of the same seed, so that the k-th datagram to leave meets the k-th loss draw however
// its departures interleave with arrivals, and the arrival stages draw as they would without it.
//
// Each datagram carries a tag, the caller's mark that comes out with it (the relay's pair
// index); a duplicate carries its original's. The stages ignore it: tagged datagrams share every
// stage, as flows share one bottleneck.
//
// Storage is a fixed pool of slots of MaxDatagram bytes, reserved up front but touched only when
// used. A caller may read straight into free slots (Acquire, Buffer, then Push of the slot) or
// hand over a copy (Push of the bytes). Ready datagrams keep their slots until ClearReady.
//
// Not thread-safe: one thread owns a pipeline.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "tools/linkem/impairment.h"

namespace linkem {

// Largest datagram relayed whole; a longer one is dropped and counted as truncated.
inline constexpr size_t MaxDatagram = 2048;

// What the impairments did to the datagrams pushed so far.
struct ImpairmentCounts {
  uint64_t Lost = 0;          // dropped by independent or bursty loss
  uint64_t QueueDropped = 0;  // dropped by a full rate-cap queue
  uint64_t Duplicated = 0;
  uint64_t Corrupted = 0;
  uint64_t Reordered = 0;  // datagrams held back
};

class Pipeline {
 public:
  // A time on any fixed scale (the relay uses the steady clock's); it never goes back.
  using Time = std::chrono::nanoseconds;
  static constexpr Time Never = Time::max();
  // Datagrams one pipeline holds at once: in the delay line, held back, queued, ready or
  // acquired.
  static constexpr uint32_t Slots = 8192;

  // The settings are taken as they are (NewRelay checks them); the seed starts the random stream.
  Pipeline(const Impairment& imp, uint64_t seed);
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // Slots free to read into.
  size_t Free() const { return freeList_.size(); }
  // Takes a free slot (Free() > 0) whose Buffer a datagram is to be read into.
  uint32_t Acquire();
  // Gives back an acquired slot that got no datagram worth pushing.
  void Unacquire(uint32_t slot) { freeList_.push_back(slot); }
  // The MaxDatagram bytes of a slot.
  std::span<uint8_t> Buffer(uint32_t slot) { return {data(slot), MaxDatagram}; }

  // A datagram of len bytes (at most MaxDatagram) was read into an acquired slot; it arrived at
  // `at`, no earlier than the last Advance, and carries `tag`. Nothing already due is moved by a
  // push: call Advance before a push so that it leaves ahead of the new datagram, and after it to
  // take the new one.
  void Push(uint32_t slot, size_t len, Time at, uint32_t tag = 0);
  // The same with a copy of `datagram`; false, with nothing counted, when it is longer than
  // MaxDatagram or no slot is free.
  bool Push(std::span<const uint8_t> datagram, Time at, uint32_t tag = 0);

  // Moves every datagram due at `now` to the ready list, in the order they leave, and returns
  // when the next one falls due (Never when nothing waits).
  Time Advance(Time now);

  // The slots of the ready datagrams, oldest first, and the bytes of one of them.
  std::span<const uint32_t> Ready() const { return ready_; }
  std::span<const uint8_t> Data(uint32_t slot) const { return {data(slot), lens_[slot]}; }
  // The tag a ready datagram was pushed with.
  uint32_t Tag(uint32_t slot) const { return tags_[slot]; }
  // Frees the ready datagrams' slots (they were sent, or given up).
  void ClearReady();

  const ImpairmentCounts& Counts() const { return counts_; }

 private:
  class Rng {
   public:
    explicit Rng(uint64_t seed);
    uint64_t Next();
    // Uniform in [0, 1).
    double Uniform() { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }
    // True with probability p; draws nothing when p is 0, so settings that are off do not shift
    // the stream of the others.
    bool Chance(double p) { return p > 0 && Uniform() < p; }

   private:
    uint64_t s_[4] = {};
  };

  // In the delay line until `at`; seq keeps equal times in arrival order.
  struct Timed {
    int64_t at;
    uint64_t seq;
    uint32_t slot;
  };
  // Held back until `remaining` more datagrams have left this stage, or until `deadline`.
  struct Held {
    uint32_t slot;
    int64_t remaining;
    int64_t deadline;
  };

  uint8_t* data(uint32_t slot) const { return arena_.get() + size_t{slot} * MaxDatagram; }
  uint32_t takeSlot();
  // The stages, in the order a datagram meets them.
  bool drawLoss(Rng& rng);
  void corrupt(uint32_t slot);
  uint32_t duplicate(uint32_t slot);
  void delay(uint32_t slot, int64_t now);
  void afterDelay(uint32_t slot, int64_t now);
  void releaseOvertaken();
  void toRate(uint32_t slot);
  // The steps of Advance; each lowers *next to the time its stage next has something due.
  void takeDelayed(int64_t now, int64_t* next);
  void takeHeldTooLong(int64_t now, int64_t* next);
  void drainRateQueue(int64_t now, int64_t* next);

  const Impairment imp_;
  const bool active_;
  const bool lossAfterCap_;  // the loss is drawn behind the rate cap
  Rng rng_;
  Rng capLossRng_;         // draws the loss behind the rate cap
  bool badState_ = false;  // bursty loss: in the bad state

  std::unique_ptr<uint8_t[]> arena_;
  std::vector<uint32_t> lens_;      // per slot
  std::vector<uint32_t> tags_;      // per slot
  std::vector<uint8_t> holdFlags_;  // per slot: to be held back for reordering
  std::vector<uint32_t> freeList_;

  std::vector<Timed> delayLine_;  // min-heap on (at, seq)
  uint64_t nextSeq_ = 0;
  std::vector<Held> held_;

  // The rate cap: a token bucket in front of a FIFO ring of queued slots.
  std::vector<uint32_t> ring_;
  size_t ringHead_ = 0;
  size_t ringCount_ = 0;
  uint64_t queuedBytes_ = 0;
  uint64_t queueLimit_ = 0;
  double tokens_ = 0;
  double bucketDepth_ = 0;
  int64_t lastRefill_ = -1;  // none yet: the bucket starts full

  std::vector<uint32_t> ready_;
  ImpairmentCounts counts_;
};

}  // namespace linkem
