// A scripted UDP peer for tests: a socket on 127.0.0.1 at a free port that sends what the test
// says and takes datagrams in with a bounded wait, so a test can speak either side of an exchange
// by hand. A failed send fails the test. For one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/udp.h"

namespace testsupport {

class UDPPeer {
 public:
  // Binds 127.0.0.1:0; asks for a kernel receive buffer of receiveBuffer bytes when not 0.
  explicit UDPPeer(int receiveBuffer = 0);

  // The bound address, with its real port.
  const platform::UDPAddr& Addr() const { return addr_; }

  // Sends one datagram to `to`, whole.
  void SendTo(std::span<const uint8_t> datagram, const platform::UDPAddr& to);

  // The next datagram, or nullopt when none came within `wait`. `from`, when given, is set to
  // its source.
  std::optional<std::vector<uint8_t>> Recv(std::chrono::nanoseconds wait,
                                           platform::UDPAddr* from = nullptr);

  platform::UDPConn& Conn() { return conn_; }

 private:
  platform::UDPConn conn_;
  platform::UDPAddr addr_;
};

}  // namespace testsupport
