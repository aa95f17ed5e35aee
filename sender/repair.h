// Which chunks the sender sends again, and when.
//
// Heartbeats list chunks the receiver misses (NACKs). Each is queued for one retransmission
// unless the chunk left less than a hold-off ago (about a round trip, queue included), so a NACK
// that was built before the last copy arrived does not make the sender repeat itself. NACKs cannot
// show a lost tail: the receiver lists only gaps below the highest chunk it holds. For that the
// scheduler keeps a tail probe: the chunk at the watermark and every chunk after the highest one
// the heartbeats have shown, sent after the NACKed chunks.
//
// A heartbeat lists at most 169 chunks, the first ones missing after the watermark, so a hole of
// thousands of chunks (a receiver that stalled and overflowed) would come back 169 at a time.
// While the lists stay full and dense (a quarter or more of the listed stretch missing) and the
// watermark keeps moving, the scheduler also sends the chunks after the listed ones, twice as
// many each time, on the bet that the hole goes on.
//
// The last send time of recent chunks lives in a fixed ring indexed by chunk number, so memory
// stays constant whatever the file size and nothing is allocated per datagram. Used by the
// sender's session thread only; not thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace sender {

class RepairScheduler {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::nanoseconds;

  friend RepairScheduler NewRepairScheduler(uint64_t totalChunks, Duration holdoff);

  // The original DATA of `chunk` left at `now`. Chunks go out in order.
  void OnOriginalSent(uint64_t chunk, TimePoint now);

  // Takes one heartbeat's watermark and NACK list. Returns how many of the NACKed chunks are
  // newly missing (not reported since they last left), the sender's own loss measure.
  uint64_t OnHeartbeat(TimePoint now, uint64_t highestContiguous, std::span<const uint64_t> nacks);

  // Queues the tail probe: the chunk at the watermark, then every chunk after the highest chunk
  // the heartbeats have shown. Replaces a probe still in progress.
  void StartTailProbe();

  // The next chunk to send again at `now`, marked as sent; nothing when none is due.
  std::optional<uint64_t> Next(TimePoint now);

  // True while NACKed chunks or a tail probe wait.
  bool Pending() const { return queueCount_ > 0 || probeNext_ < probeEnd_ || probeHead_; }

  void SetHoldoff(Duration d) { holdoff_ = d; }
  Duration Holdoff() const { return holdoff_; }
  uint64_t Retransmitted() const { return retransmitted_; }
  // Every chunk below this one has reached the receiver.
  uint64_t AckedBelow() const { return ackedBelow_; }
  // The highest chunk number any heartbeat has named (watermark or NACK).
  uint64_t HighestShown() const { return highestShown_; }

 private:
  RepairScheduler() = default;
  static constexpr int64_t neverSent = INT64_MIN;
  struct entry {
    uint64_t chunk = UINT64_MAX;
    int64_t lastSentNs = neverSent;
    bool queued = false;
    bool reported = false;
  };
  entry& at(uint64_t chunk) { return ring_[chunk & (ring_.size() - 1)]; }
  // True when `chunk` left less than the hold-off before `now`.
  bool recent(uint64_t chunk, int64_t nowNs);
  bool sentWithin(const entry& e, int64_t nowNs) const;
  void markSent(uint64_t chunk, int64_t nowNs);
  // Queues `chunk` unless it waits already; false when the queue is full.
  bool enqueue(uint64_t chunk);
  void speculate(uint64_t highestContiguous, std::span<const uint64_t> nacks, int64_t nowNs);

  uint64_t totalChunks_ = 0;
  Duration holdoff_{};
  std::vector<entry> ring_;
  std::vector<uint64_t> queue_;  // FIFO ring of NACKed chunks
  size_t queueHead_ = 0;
  size_t queueCount_ = 0;
  bool probeHead_ = false;  // the watermark chunk of the tail probe is still to go
  uint64_t probeHeadChunk_ = 0;
  uint64_t probeNext_ = 0;
  uint64_t probeEnd_ = 0;
  uint64_t ackedBelow_ = 0;
  uint64_t highestContiguous_ = 0;
  uint64_t highestShown_ = 0;
  uint64_t retransmitted_ = 0;
  uint64_t sentEdge_ = 0;       // one past the highest chunk sent so far
  uint64_t specWindow_ = 0;     // chunks sent on speculation at the last full, dense list
  uint64_t specEdge_ = 0;       // one past the last chunk queued on speculation
  uint64_t specWatermark_ = 0;  // the watermark when that happened
};

RepairScheduler NewRepairScheduler(uint64_t totalChunks, std::chrono::nanoseconds holdoff);

}  // namespace sender
