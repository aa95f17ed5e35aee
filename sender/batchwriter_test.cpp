/*
 * Sends datagrams of mixed sizes between two loopback sockets and reads them back one at a time,
 * checking size, bytes and order. The same test runs with offload on and off, as the receiver must
 * not see a difference.
 */
#include "sender/batchwriter.h"

#include <gtest/gtest.h>

#include <vector>

namespace sender {
namespace {

using namespace std::chrono_literals;

// Sizes that make several runs: more than one offloaded send holds, a size change, a short
// datagram ending a run, and single ones.
const std::vector<size_t> Sizes = [] {
  // 65 datagrams in all, one more than a batch holds. A full first batch splits into runs of 46,
  // 4, 11, 2 and 1.
  std::vector<size_t> s(50, 1400);
  s.insert(s.end(), 10, 1404);
  s.push_back(100);
  s.push_back(1400);
  s.push_back(24);
  s.push_back(1400);
  s.push_back(1400);
  return s;
}();

class BatchWriterTest : public ::testing::TestWithParam<bool> {};

TEST_P(BatchWriterTest, EveryDatagramArrivesWholeAndInOrder) {
  auto any = platform::ResolveUDPAddr("127.0.0.1:0");
  auto peer = platform::UDPConn::Listen(*any);
  auto self = platform::UDPConn::Listen(*any);
  ASSERT_TRUE(peer && self);
  (void)peer->SetReadBuffer(4 << 20);
  std::vector<std::vector<uint8_t>> data;
  for (size_t i = 0; i < Sizes.size(); ++i) {
    std::vector<uint8_t> d(Sizes[i]);
    // The start value moves by 31 per datagram, so swapped datagrams of equal size or a cut in the
    // wrong place change the bytes.
    for (size_t j = 0; j < d.size(); ++j) d[j] = static_cast<uint8_t>(i * 31 + j);
    data.push_back(std::move(d));
  }
  BatchWriter w(self->Fd(), peer->LocalAddr(), GetParam());
  size_t sent = 0;
  while (sent < data.size()) {
    std::vector<std::span<const uint8_t>> batch;
    for (size_t i = sent; i < data.size() && batch.size() < BatchWriter::MaxBatch; ++i) {
      batch.emplace_back(data[i]);
    }
    auto r = w.Send(batch);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    // Zero progress would repeat this loop forever.
    ASSERT_GT(*r, 0u);
    sent += *r;
  }
  // Room for the largest UDP payload, so a run left uncut would show as a wrong size.
  std::vector<uint8_t> buf(65536);
  for (size_t i = 0; i < data.size(); ++i) {
    (void)peer->SetReadDeadline(std::chrono::steady_clock::now() + 2s);
    auto n = peer->ReadFrom(buf, nullptr);
    ASSERT_TRUE(n.has_value()) << "datagram " << i;
    ASSERT_EQ(*n, data[i].size()) << "datagram " << i;
    EXPECT_TRUE(std::equal(data[i].begin(), data[i].end(), buf.begin())) << "datagram " << i;
  }
  (void)peer->SetReadDeadline(std::chrono::steady_clock::now() + 20ms);
  EXPECT_FALSE(peer->ReadFrom(buf, nullptr).has_value()) << "no extra datagram";
  // Without this a silent fallback to plain messages would pass the offload case.
  EXPECT_EQ(w.Offloading(), GetParam()) << "loopback takes segmentation offload";
}

INSTANTIATE_TEST_SUITE_P(Offload, BatchWriterTest, ::testing::Bool());

}  // namespace
}  // namespace sender
