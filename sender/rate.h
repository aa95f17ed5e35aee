// Adaptive send rate, driven by the receiver's heartbeats.
//
// The controller estimates how many wire bytes per second the path and the receiver can take
// (the bottleneck rate) from the delivery rate each heartbeat reports, and paces around it:
// first it doubles the rate every heartbeat until the delivery rate stops growing, then it cycles
// through a short probe above the estimate, a drain below it and six heartbeats at it, so it
// finds new room and gives back queues. Loss that the link shows even while the sender is
// draining is taken as random (not caused by the rate) and corrected for; loss well above that
// floor is congestion and brings the estimate down to what was delivered.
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
  // Loss the sender causes on purpose (its drop option); never counted as congestion.
  double ExpectedLoss = 0;
};

// What one heartbeat tells, already brought to the sender's terms.
struct RateSample {
  // Wire bytes per second that reached the receiver: its delivery rate of new chunk data times
  // the sender's overhead (headers, parity).
  double DeliveredWireRate = 0;
  // Wire bytes per second the sender sent over the same period.
  double SentWireRate = 0;
  // Fraction of datagrams lost in the period: the larger of the receiver's loss figure and the
  // share of chunks newly reported missing.
  double Loss = 0;
  // The sender had nothing more to send for part of the period, so a low delivery rate says
  // nothing about the path.
  bool AppLimited = false;
};

class RateController {
 public:
  enum class Phase { Startup, ProbeBandwidth };

  friend RateController NewRateController(const RateLimits& limits);

  void OnHeartbeat(const RateSample& s);

  // The pacing rate in wire bytes per second.
  double Rate() const { return rate_; }
  Phase CurrentPhase() const { return phase_; }
  // The current bottleneck estimate (0 before the first useful heartbeat).
  double Bottleneck() const;
  // The loss the controller takes as random.
  double LossFloor() const { return lossFloor_; }

 private:
  RateController() = default;
  void addSample(double v);
  void setRate(double r);
  double gain() const;

  static constexpr size_t Window = 10;  // heartbeats the bottleneck estimate remembers
  RateLimits limits_;
  Phase phase_ = Phase::Startup;
  double rate_ = 0;
  std::array<double, Window> samples_{};
  size_t sampleCount_ = 0;
  size_t nextSample_ = 0;
  double fullBw_ = 0;
  int flatRounds_ = 0;
  int lossyRounds_ = 0;
  size_t cycleIndex_ = 0;
  double lossFloor_ = 0;
};

RateController NewRateController(const RateLimits& limits);

}  // namespace sender
