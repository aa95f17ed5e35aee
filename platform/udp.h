// UDP endpoint: address resolution, a bound socket with per-read deadlines, batched reads and
// writes. One thread may send while another reads; a socket is otherwise used by one thread.
// Knows nothing of the protocol.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace platform {

// An IP address and port (IPv4 or IPv6).
struct UDPAddr {
  sockaddr_storage storage{};
  socklen_t len = 0;

  // "host:port", an IPv6 host in square brackets ("[::]:9000", "127.0.0.1:40000"); an
  // IPv4-mapped IPv6 address (an IPv4 sender seen by a dual-stack socket) prints as plain IPv4.
  // An empty address prints ":0".
  std::string String() const;
  uint16_t Port() const;
  // Same address and port; an IPv4 address equals its IPv4-mapped IPv6 form.
  bool operator==(const UDPAddr& other) const;
};

// Resolves "host:port" as Go's network "udp" does: an empty host means every local address (the
// IPv6 wildcard, which also takes IPv4 on a dual-stack host, else the IPv4 wildcard); a literal
// address, an IPv6 literal in brackets, or a host name; the port a number or a service name.
// A name resolving to both families gives its IPv4 address unless the text used brackets.
// Errors read like "address 9000: missing port in address" or "lookup x: no such host".
Result<UDPAddr> ResolveUDPAddr(std::string_view hostport);

// The read deadline passed; Is(err, ErrDeadlineExceeded) tells a timeout from other failures.
// Message: "i/o timeout".
extern const Error ErrDeadlineExceeded;

// The connection was closed (or moved from) before the operation; found with Is().
// Message: "use of closed network connection".
extern const Error ErrClosed;

using Deadline = std::chrono::steady_clock::time_point;
// No deadline: reads wait as long as it takes.
inline constexpr Deadline NoDeadline = Deadline::max();

// One datagram of a batched read: the caller supplies buf; the read fills len, from and truncated.
struct InDatagram {
  std::span<uint8_t> buf;
  size_t len = 0;
  UDPAddr from;
  // The datagram was longer than buf; len is buf's size and the rest is lost.
  bool truncated = false;
};

// Room for the datagrams of one batched read, allocated once: `messages` kernel messages of up to
// 64 KiB each. With receive offload on (UDPConn::EnableReceiveOffload) the kernel may hand over
// many datagrams of one sender as one message; the read splits them again, so that each entry is
// one datagram, in arrival order, and entries of one message share its source address.
class DatagramBatch {
 public:
  explicit DatagramBatch(size_t messages = 32);

  // Datagrams taken by the last read.
  size_t Size() const { return count_; }
  std::span<const uint8_t> Data(size_t i) const { return {segs_[i].data, segs_[i].len}; }
  const UDPAddr& From(size_t i) const { return from_[segs_[i].message]; }
  // Kernel messages the last read took (fewer than Size() when some were coalesced).
  size_t Messages() const { return messages_; }

 private:
  friend class UDPConn;
  static constexpr size_t messageBytes = 65536;
  // The kernel coalesces at most 64 datagrams into one message.
  static constexpr size_t maxSegments = 64;
  struct segment {
    const uint8_t* data;
    uint32_t len;
    uint32_t message;
  };
  struct alignas(cmsghdr) control {
    uint8_t bytes[CMSG_SPACE(sizeof(int))];
  };
  std::vector<uint8_t> storage_;
  std::vector<UDPAddr> from_;
  std::vector<control> controls_;
  std::vector<segment> segs_;
  size_t count_ = 0;
  size_t messages_ = 0;
};

// One datagram of a batched write.
struct OutDatagram {
  std::span<const uint8_t> data;
  const UDPAddr* to = nullptr;
};

class UDPConn {
 public:
  // Opens a UDP socket bound to addr (an IPv6 wildcard also accepts IPv4). The port is not
  // shared: a port that another socket holds fails with "bind: address already in use".
  static Result<UDPConn> Listen(const UDPAddr& addr);

  // A moved-from connection is closed: its operations fail with ErrClosed.
  UDPConn(UDPConn&& other) noexcept;
  UDPConn& operator=(UDPConn&& other) noexcept;
  UDPConn(const UDPConn&) = delete;
  UDPConn& operator=(const UDPConn&) = delete;
  ~UDPConn();

  // Asks the kernel for a receive (send) buffer of the given size; it may grant less.
  Result<void> SetReadBuffer(int bytes);
  Result<void> SetWriteBuffer(int bytes);

  // Every later read fails with ErrDeadlineExceeded once `deadline` has passed and no datagram is
  // queued. NoDeadline removes it.
  Result<void> SetReadDeadline(Deadline deadline);

  // Reads one whole datagram into buf (a datagram longer than buf is cut to buf's size) and its
  // source address. A queued datagram is returned without waiting.
  Result<size_t> ReadFrom(std::span<uint8_t> buf, UDPAddr* from);

  // Reads up to msgs.size() datagrams (at most 64 per call): waits (until the deadline) for the
  // first, then takes the ones already queued without waiting. Returns how many entries were
  // filled (at least 1); each one's len is cut to its buf like ReadFrom's. Each entry is one
  // kernel message: on a socket with receive offload on, read into a DatagramBatch instead.
  Result<size_t> ReadBatch(std::span<InDatagram> msgs);

  // Like the other ReadBatch, but fills batch (as many messages as it has room for) and splits
  // coalesced messages into their datagrams. Returns the number of datagrams (at least 1).
  Result<size_t> ReadBatch(DatagramBatch& batch);

  // Asks the kernel to hand over datagrams of one flow that arrive together as one message (UDP
  // receive offload), which costs one pass through the stack per message instead of per datagram.
  // Returns whether the kernel agreed; where it did not, reads work as before.
  bool EnableReceiveOffload();

  // Sends one datagram. An IPv4 address and its IPv4-mapped form suit a socket of either family;
  // blocks only while the kernel's send queue is full.
  Result<size_t> WriteTo(std::span<const uint8_t> data, const UDPAddr& to);

  // Fixes the socket's peer: reads then take datagrams from it alone, and WriteBatchToPeer sends
  // to it without naming it, which spares the kernel a route lookup per datagram. The address
  // must have a form in the socket's family, as for WriteTo.
  Result<void> Connect(const UDPAddr& peer);

  // Sends msgs in order, in as few system calls as the kernel allows; returns how many were sent.
  // Fewer than msgs.size() means the kernel refused the next one (or its address has no form in
  // the socket's family); an error is returned only when not even the first was sent.
  Result<size_t> WriteBatch(std::span<const OutDatagram> msgs);
  // Like WriteBatch, to the peer fixed by Connect (an unconnected socket fails).
  Result<size_t> WriteBatchToPeer(std::span<const std::span<const uint8_t>> datagrams);

  // Sends datagrams in order to one address, in one system call where it can: runs of datagrams
  // of one size go out as one segmentation-offload send each (the kernel cuts them into datagrams
  // at the end of its path; receivers see ordinary datagrams). Where the kernel refuses the
  // offload, the socket sends a message per datagram from then on. Returns how many were sent;
  // fewer means the kernel refused the next one, an error only when not even the first went.
  Result<size_t> SendBatch(std::span<const std::span<const uint8_t>> datagrams, const UDPAddr& to);
  // Whether SendBatch still uses segmentation offload; turning it off is for tests and for
  // links where it is known not to work.
  bool SendOffload() const { return sendOffload_; }
  void SetSendOffload(bool on) { sendOffload_ = on; }

  UDPAddr LocalAddr() const;
  int Fd() const { return fd_; }

  // Closes the socket; a second call fails with ErrClosed and does nothing else (the descriptor
  // number may belong to someone else by then). Not to be called while another thread reads.
  Result<void> Close();

 private:
  explicit UDPConn(int fd) : fd_(fd) {}
  Result<void> setBuffer(int option, int forceOption, int bytes);
  // Waits until a datagram is queued or the read deadline passes (ErrDeadlineExceeded).
  Result<void> waitReadable();
  // One recvmmsg of up to n messages into hdrs, waiting (until the deadline) for the first.
  Result<size_t> receiveMessages(mmsghdr* hdrs, size_t n);
  // One sendmmsg of up to n messages (retried when interrupted); how many the kernel took.
  Result<size_t> sendMessages(mmsghdr* hdrs, size_t n);

  int fd_ = -1;
  Deadline deadline_ = NoDeadline;
  int family_ = AF_INET6;  // of the socket; sends map addresses into it
  bool sendOffload_ = true;
  bool receiveOffload_ = false;
};

// Connections one WaitAnyReadable call can wait on.
inline constexpr size_t MaxWaitConns = 64;

// For one thread that reads several sockets: waits until at least one of conns has a datagram
// queued (or an error that its next read reports), or until `until` passes. Returns a mask with
// bit i set for each conns[i] that is ready, 0 when the deadline passed first; does not wait when
// one is ready already. The connections' own read deadlines play no part. More than MaxWaitConns
// connections fail, as does a closed one (ErrClosed).
Result<uint64_t> WaitAnyReadable(std::span<const UDPConn* const> conns, Deadline until);

}  // namespace platform
