/*
 * Wraps one blocking loopback socket: the constructor binds it and records its address, SendTo
 * checks that each datagram left whole, and Recv sets a fresh deadline before each read.
 */
#include "testsupport/udppeer.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace testsupport {
namespace {

platform::UDPConn listenOnLoopback() {
  auto c = platform::UDPConn::Listen(*platform::ResolveUDPAddr("127.0.0.1:0"));
  if (!c) {
    // Nothing a test could do without its socket.
    ADD_FAILURE() << "test peer: " << c.error().Message();
    std::abort();
  }
  return std::move(*c);
}

}  // namespace

// conn_ is declared before addr_, so the socket is already bound when its address is read.
UDPPeer::UDPPeer(int receiveBuffer) : conn_(listenOnLoopback()), addr_(conn_.LocalAddr()) {
  if (receiveBuffer > 0) {
    EXPECT_TRUE(conn_.SetReadBuffer(receiveBuffer).has_value());
  }
}

void UDPPeer::SendTo(std::span<const uint8_t> datagram, const platform::UDPAddr& to) {
  auto n = conn_.WriteTo(datagram, to);
  ASSERT_TRUE(n.has_value()) << "test peer: " << n.error().Message();
  ASSERT_EQ(*n, datagram.size()) << "test peer: short send";
}

std::optional<std::vector<uint8_t>> UDPPeer::Recv(std::chrono::nanoseconds wait,
                                                  platform::UDPAddr* from) {
  // A deadline that cannot be set gives nullopt too, just like a timeout.
  if (!conn_.SetReadDeadline(std::chrono::steady_clock::now() + wait)) return std::nullopt;
  // Larger than any UDP payload over IPv4, so nothing is cut off.
  std::vector<uint8_t> buf(65536);
  platform::UDPAddr src;
  auto n = conn_.ReadFrom(buf, &src);
  if (!n) return std::nullopt;
  buf.resize(*n);
  if (from != nullptr) *from = src;
  return buf;
}

}  // namespace testsupport
