#include "sender/heartbeats.h"

#include <gtest/gtest.h>

#include <chrono>

namespace sender {
namespace {

using namespace std::chrono_literals;
using TimePoint = HeartbeatTracker::TimePoint;

constexpr size_t dataWire = 1400;    // a DATA datagram of a full chunk
constexpr size_t chunkLen = 1376;    // its chunk
constexpr size_t parityWire = 1404;  // a PARITY datagram

// What the receiver shows arriving is read with the parity share of what left a round trip
// before it: the share changes at once when the first window, which leaves before the loss is
// known, is followed by blocks with parity for the loss.
class HeartbeatTrackerTest : public ::testing::Test {
 protected:
  // The first window (1000 chunks, no parity) leaves at the request; the opening heartbeat comes
  // `roundTrip` + 100 ms later; then, until `second`, 500 chunks leave with a fifth as many
  // parity shards, and `lateParity` shards of the first window's blocks.
  RateSample MeasureSecond(double roundTrip, int lateParity) {
    const TimePoint request{1s};
    HeartbeatTracker t(1.0);
    t.Start(request);
    Counters sent;
    for (int i = 0; i < 1000; ++i) sent.OnData(dataWire, chunkLen);
    const TimePoint opening = request + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                            std::chrono::duration<double>(roundTrip + 0.1));
    t.Snapshot(opening, 0, sent, 0);
    for (int i = 0; i < 500; ++i) {
      sent.OnData(dataWire, chunkLen);
      if (i % 5 == 0) sent.OnParity(parityWire);
    }
    for (int i = 0; i < lateParity; ++i) sent.OnLateParity(parityWire);
    protocol::HeartbeatPayload hb;
    hb.NetworkDeliveryRate = 1'000'000;
    SendTimes times;
    return t.Measure(hb, opening + 100ms, sent, 0, 0, 0, times, false, roundTrip);
  }
};

TEST_F(HeartbeatTrackerTest, ALongPathsDeliveryIsReadWithTheShareOfARoundTripBefore) {
  // 600 ms: what arrives by the second heartbeat is the first window, all chunks.
  const RateSample s = MeasureSecond(0.6, 0);
  EXPECT_NEAR(s.DeliveredWireRate, 1e6 * dataWire / chunkLen, 1);
}

TEST_F(HeartbeatTrackerTest, AShortPathsDeliveryIsReadWithTheShareOfItsOwnPeriod) {
  // Half a millisecond: what arrives is what left in the period (all but its last half
  // millisecond and the first window's last), a fifth of it parity.
  const RateSample s = MeasureSecond(0.0005, 0);
  const double share = (500.0 * dataWire + 100.0 * parityWire) / (500.0 * chunkLen);
  EXPECT_NEAR(s.DeliveredWireRate, 1e6 * share, 1e6 * 0.005);
}

TEST_F(HeartbeatTrackerTest, LateParityIsNoPartOfTheShareNorOfTheSendingRate) {
  // The first window's parity, sent after it once the loss is known, does not travel with the
  // chunks that arrive, and nothing the receiver reports shows it arriving.
  const RateSample with = MeasureSecond(0.0005, 200);
  const RateSample without = MeasureSecond(0.0005, 0);
  EXPECT_GT(with.DeliveredWireRate, 0);
  EXPECT_DOUBLE_EQ(with.DeliveredWireRate, without.DeliveredWireRate);
  EXPECT_DOUBLE_EQ(with.SentWireRate, without.SentWireRate);
  EXPECT_NEAR(without.SentWireRate, (500.0 * dataWire + 100.0 * parityWire) / 0.1, 1);
}

TEST_F(HeartbeatTrackerTest, ARoundTripOlderThanEverySnapshotKeptReadsTheLastPeriod) {
  // Thousands of heartbeats of chunks without parity, then one period with a fifth as many
  // parity shards, and a round trip longer than the snapshots reach back: the period's share.
  HeartbeatTracker t(1.0);
  TimePoint at{1s};
  t.Start(at);
  Counters sent;
  for (int beat = 0; beat < 2000; ++beat) {
    for (int i = 0; i < 10; ++i) sent.OnData(dataWire, chunkLen);
    at += 10ms;
    t.Snapshot(at, 0, sent, 0);
  }
  for (int i = 0; i < 10; ++i) {
    sent.OnData(dataWire, chunkLen);
    sent.OnParity(parityWire);
  }
  protocol::HeartbeatPayload hb;
  hb.NetworkDeliveryRate = 1'000'000;
  SendTimes times;
  const RateSample s = t.Measure(hb, at + 10ms, sent, 0, 0, 0, times, false, 30.0);
  EXPECT_NEAR(s.DeliveredWireRate, 1e6 * (dataWire + parityWire) / chunkLen, 1);
}

}  // namespace
}  // namespace sender
