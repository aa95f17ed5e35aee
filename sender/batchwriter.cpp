/*
 * Lays the batch out as messages in member arrays, hands them to sendmmsg and turns the number of
 * messages accepted back into a number of datagrams. With offload on, one message carries a run of
 * datagrams and the segment size to cut it by; otherwise each datagram has its own. The arrays are
 * refilled by each call and hold pointers into the caller's buffers, which must stay valid until
 * Send returns.
 */
#include "sender/batchwriter.h"

#include <netinet/in.h>
#include <netinet/udp.h>

#include <cerrno>
#include <cstring>

#include "platform/textfmt.h"

namespace sender {
namespace {

// The kernel takes at most 64 segments in one offloaded send and at most 64 KiB of payload
// (46 datagrams of 1404 bytes).
constexpr size_t MaxSegments = 64;
constexpr size_t MaxOffloadBytes = 65000;

}  // namespace

BatchWriter::BatchWriter(int fd, const platform::UDPAddr& to, bool useOffload)
    : fd_(fd), to_(to.storage), toLen_(to.len), offload_(useOffload) {}

platform::Result<size_t> BatchWriter::sendPlain(
    std::span<const std::span<const uint8_t>> datagrams) {
  const size_t n = std::min(datagrams.size(), MaxBatch);
  for (size_t i = 0; i < n; ++i) {
    iov_[i] = iovec{const_cast<uint8_t*>(datagrams[i].data()), datagrams[i].size()};
    // Clearing the whole header also drops a control pointer left by an offloaded attempt, which
    // matters when Send falls back to this path.
    msgs_[i] = mmsghdr{};
    msgs_[i].msg_hdr.msg_name = &to_;
    msgs_[i].msg_hdr.msg_namelen = toLen_;
    msgs_[i].msg_hdr.msg_iov = &iov_[i];
    msgs_[i].msg_hdr.msg_iovlen = 1;
  }
  size_t sent = 0;
  while (sent < n) {
    const int r = ::sendmmsg(fd_, msgs_.data() + sent, static_cast<unsigned>(n - sent), 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      // A partial success is reported as a count and the error is dropped; one that persists shows
      // up on the caller's next call.
      if (sent > 0) return sent;
      return platform::Fail(platform::Errorf("sendmmsg: {}", platform::ErrnoText(errno)));
    }
    sent += static_cast<size_t>(r);
  }
  return sent;
}

platform::Result<size_t> BatchWriter::Send(std::span<const std::span<const uint8_t>> datagrams) {
  if (datagrams.size() > MaxBatch) datagrams = datagrams.first(MaxBatch);
  if (!offload_) return sendPlain(datagrams);
  // Runs: consecutive datagrams of the run's first size; a shorter one may end a run.
  size_t nMsgs = 0;
  for (size_t i = 0; i < datagrams.size();) {
    const size_t seg = datagrams[i].size();
    size_t j = i;
    size_t bytes = 0;
    // A larger datagram cannot join, since only the last segment may differ in size, and only by
    // being shorter. 64 datagrams of 1404 bytes make runs of 46 (64584 bytes) and 18.
    while (j < datagrams.size() && j - i < MaxSegments && bytes + datagrams[j].size() <= MaxOffloadBytes &&
           datagrams[j].size() <= seg) {
      // Indexed by datagram, not by run, so that a run's entries lie side by side from iov_[i].
      iov_[j] = iovec{const_cast<uint8_t*>(datagrams[j].data()), datagrams[j].size()};
      bytes += datagrams[j].size();
      ++j;
      if (datagrams[j - 1].size() < seg) break;  // a short one ends the run
    }
    mmsghdr& m = msgs_[nMsgs];
    m = mmsghdr{};
    m.msg_hdr.msg_name = &to_;
    m.msg_hdr.msg_namelen = toLen_;
    m.msg_hdr.msg_iov = &iov_[i];
    m.msg_hdr.msg_iovlen = j - i;
    // A single datagram needs no cutting and goes without ancillary data.
    if (j - i > 1) {
      control& c = controls_[nMsgs];
      m.msg_hdr.msg_control = c.bytes;
      m.msg_hdr.msg_controllen = sizeof(c.bytes);
      cmsghdr* cm = CMSG_FIRSTHDR(&m.msg_hdr);
      cm->cmsg_level = SOL_UDP;
      cm->cmsg_type = UDP_SEGMENT;
      cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      const uint16_t segSize = static_cast<uint16_t>(seg);
      std::memcpy(CMSG_DATA(cm), &segSize, sizeof(segSize));
    }
    runLen_[nMsgs] = j - i;
    ++nMsgs;
    i = j;
  }
  size_t msgsSent = 0;
  size_t sent = 0;
  while (msgsSent < nMsgs) {
    const int r = ::sendmmsg(fd_, msgs_.data() + msgsSent, static_cast<unsigned>(nMsgs - msgsSent), 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      // Only while nothing has left: the whole batch is sent again, which after a partial send
      // would duplicate datagrams.
      if (msgsSent == 0 && (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT ||
                            errno == EOPNOTSUPP)) {
        // No segmentation offload here (or not for this route): plain messages from now on.
        offload_ = false;
        return sendPlain(datagrams);
      }
      if (sent > 0) return sent;
      return platform::Fail(platform::Errorf("sendmmsg: {}", platform::ErrnoText(errno)));
    }
    // The kernel counts messages, the caller datagrams: with runs of 46 and 18, one accepted
    // message means 46 sent.
    for (int k = 0; k < r; ++k) sent += runLen_[msgsSent + static_cast<size_t>(k)];
    msgsSent += static_cast<size_t>(r);
  }
  return sent;
}

}  // namespace sender
