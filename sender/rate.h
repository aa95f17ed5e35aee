// Adaptive send rate, driven by the receiver's heartbeats.
//
// Each heartbeat gives the rate at which the receiver stored new data and a loss figure. From
// them the controller keeps
//   - the smoothed delivery rate, corrected for the loss the link shows even when the sender has
//     just backed off below what arrived (random loss, never less than the loss the sender causes
//     on purpose): the basis of the rate;
//   - an estimate of the receiver's queue: what went out beyond what the receiver took in
//     (stored or lost), summed over the heartbeats so that the noise of single ones cancels out.
// The rate doubles every heartbeat in start-up, then grows by a tenth per heartbeat while no
// queue stands and nothing beyond the random share is lost. Loss well above the random share
// brings the rate just under what arrived; a queue of more than a few megabytes on two heartbeats
// in a row, or of twice that on one (a receiver that falls behind, long before its buffer
// overflows), brings it just under the average delivery rate. Either way it then holds for two
// heartbeats. A queue that one heartbeat shows and the next drains is a receiver that took its
// datagrams in a burst, and is left alone.
//
// Called on the sender's session thread only; not thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace sender {

struct RateLimits {
  double Initial = 16e6;  // bytes per second before the first heartbeat
  double Min = 64e3;
  double Max = 0;  // 0: no cap
  // Loss the sender causes on purpose (its drop option); never counted as overload.
  double ExpectedLoss = 0;
};

// What one heartbeat tells, already brought to the sender's terms.
struct RateSample {
  // Wire bytes per second that reached the receiver: its delivery rate of new chunk data times
  // the sender's overhead (headers, parity).
  double DeliveredWireRate = 0;
  // Wire bytes per second the sender sent over the same period.
  double SentWireRate = 0;
  // Fraction of datagrams lost in the period, from the receiver's loss figure (chunk numbers
  // skipped over by arriving chunks). NACK counts are no measure of it: a long hole comes back
  // 169 chunks per heartbeat long after it was made.
  double Loss = 0;
  // Seconds the period lasted.
  double Interval = 0;
  // The sender had nothing more to send (only repairs), so a low delivery rate says nothing.
  bool AppLimited = false;
  // Much of what went out were repairs, which the receiver may already hold (a duplicate is not
  // counted as delivered) and which skip no chunk numbers (no loss shows): the heartbeat cannot
  // tell overload from duplicates, so the rate holds unless the loss figure says otherwise.
  bool Repairing = false;
};

class RateController {
 public:
  enum class Phase { Startup, Steady };

  friend RateController NewRateController(const RateLimits& limits);

  void OnHeartbeat(const RateSample& s);

  // The pacing rate in wire bytes per second.
  double Rate() const { return rate_; }
  Phase CurrentPhase() const { return phase_; }
  // Smoothed delivery, corrected for random loss (0 before the first useful heartbeat).
  double Delivered() const { return delivered_; }
  // The estimated bytes waiting at the receiver.
  double Queue() const { return queue_; }
  // The loss the controller takes as random.
  double LossFloor() const;
  // Smoothed loss of recent heartbeats, whatever its cause: what forward error correction has to
  // cover.
  double SmoothedLoss() const { return smoothedLoss_; }

 private:
  RateController() = default;
  void setRate(double r);

  RateLimits limits_;
  Phase phase_ = Phase::Startup;
  double rate_ = 0;
  double delivered_ = 0;  // smoothed delivery net of random loss
  double queue_ = 0;
  double floor_ = 0;  // learned random loss
  bool floorKnown_ = false;
  std::array<double, 20> recentLoss_{};  // the last heartbeats' loss figures
  size_t recentCount_ = 0;
  size_t nextRecent_ = 0;
  double smoothedLoss_ = 0;
  bool lossSeen_ = false;
  int lossyStartupRounds_ = 0;
  int startupQueueRounds_ = 0;
  int queueRounds_ = 0;
  int holdRounds_ = 0;
};

RateController NewRateController(const RateLimits& limits);

}  // namespace sender
