// Sends a batch of datagrams to one address in as few system calls and kernel passes as possible:
// runs of datagrams of one size go out as one segmentation-offload (GSO) send each, so the kernel
// builds one large packet per run and cuts it into datagrams at the end, and all runs of a batch
// go in one sendmmsg. Where the kernel does not offer segmentation offload the writer falls back,
// once and for good, to one message per datagram. The receiving side sees ordinary datagrams.
// Used by the sender's session thread only.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/error.h"
#include "platform/udp.h"

namespace sender {

class BatchWriter {
 public:
  static constexpr size_t MaxBatch = 64;

  // Writes on socket fd (not owned) to `to`, whose family must be the socket's. With
  // useOffload false every datagram goes as a message of its own.
  BatchWriter(int fd, const platform::UDPAddr& to, bool useOffload);

  // Sends the datagrams in order (at most MaxBatch). Returns how many left; fewer than given
  // means the kernel refused the next one. An error only when not even the first went.
  platform::Result<size_t> Send(std::span<const std::span<const uint8_t>> datagrams);

  bool Offloading() const { return offload_; }

 private:
  // One run's ancillary data: the segment size.
  struct alignas(cmsghdr) control {
    uint8_t bytes[CMSG_SPACE(sizeof(uint16_t))];
  };
  platform::Result<size_t> sendPlain(std::span<const std::span<const uint8_t>> datagrams);

  int fd_;
  sockaddr_storage to_;
  socklen_t toLen_;
  bool offload_;
  std::array<iovec, MaxBatch> iov_{};
  std::array<mmsghdr, MaxBatch> msgs_{};
  std::array<control, MaxBatch> controls_{};
  std::array<size_t, MaxBatch> runLen_{};  // datagrams in each message
};

}  // namespace sender
