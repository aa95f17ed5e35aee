// What linkem does to one direction of a path, as settings: the Impairment values, their
// "key=value,..." text form (the -fwd and -rev options) and the one-line summary the program logs.
// Pure functions, callable from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace linkem {

using Duration = std::chrono::nanoseconds;

// Corruption flips one byte at or after this offset, so the packet header stays intact and the
// packet still decodes: only the digest can catch the damage.
inline constexpr size_t CorruptOffset = 24;

// What one direction does to the datagrams that pass through it. Zero values mean "no effect".
struct Impairment {
  // Independent loss: each datagram is dropped with this probability.
  double Loss = 0;
  // Bursty loss (Gilbert–Elliott): before each datagram the link moves from the good to the bad
  // state with probability BurstEnter and back with BurstExit; in the bad state a datagram is
  // dropped with probability BurstLoss. Off while BurstEnter is 0.
  double BurstEnter = 0;
  double BurstExit = 0;
  double BurstLoss = 1;
  // Each datagram that survives is sent twice with this probability.
  double Duplicate = 0;
  // Each datagram is held back with this probability until ReorderGap later datagrams have left,
  // or at the latest for ReorderMaxHold.
  double Reorder = 0;
  int64_t ReorderGap = 3;
  Duration ReorderMaxHold = std::chrono::milliseconds(10);
  // Every datagram waits Delay plus a uniform share of Jitter before it leaves (jitter alone
  // reorders datagrams closer together than it).
  Duration Delay{0};
  Duration Jitter{0};
  // Each datagram longer than CorruptOffset has one byte after the header changed with this
  // probability.
  double Corrupt = 0;
  // Bottleneck: at most RateBytesPerSec leave (token bucket); datagrams beyond it wait in a queue
  // of QueueBytes and are dropped when it is full (0: 50 ms worth of the rate, at least 64 KiB).
  uint64_t RateBytesPerSec = 0;
  uint64_t QueueBytes = 0;
  // With a rate cap, the independent and bursty loss strike datagrams as they leave the cap
  // rather than as they arrive, so that a lost datagram has used its share of the capacity, as on
  // a lossy radio or long-haul hop behind the bottleneck. Without a rate cap it changes nothing:
  // the loss is drawn on arrival, as when it is off.
  bool LossAfterCap = false;

  // True when any setting changes the traffic.
  bool Active() const;
};

// Applies "key=value,key=value" settings on top of *into. Keys: loss, burst-enter, burst-exit,
// burst-loss, dup, reorder, reorder-gap, reorder-hold, delay, jitter, corrupt, rate, queue,
// loss-after-cap. Probabilities in [0, 1]; durations as "5ms", "1.5s"; rate and queue in bytes
// (per second); loss-after-cap true, false, 1 or 0.
// On error *into is unchanged.
platform::Result<void> ParseImpairment(std::string_view text, Impairment* into);

// One line naming the active settings ("loss=0.02 delay=5ms"), or "none".
std::string FormatImpairment(const Impairment& imp);

// Parses a duration such as "300ms", "1.5s", "2m", "250us", "0" (platform::ParseDuration's
// syntax); "invalid duration \"TEXT\"" for anything else, a value too large included.
platform::Result<Duration> ParseDuration(std::string_view text);

}  // namespace linkem
