// The session driver: one Receiver serves exactly one session on the calling thread.
//
// New binds the UDP endpoint. Run waits for a sender's SESSION_REQ, validates it, receives the
// file (storing DATA chunks, rebuilding lost ones from parity, streaming the complete prefix to
// disk while hashing it, with heartbeats on a second thread), verifies the digest and closes the
// session with the acknowledgement exchange. After admission only datagrams from the admitted
// sender's address (IP and port) are looked at: anything else is dropped unread, so a third party
// that learns the session ID cannot inject data or keep the session alive.
//
// The file is written to NAME.part beside its final name NAME and renamed onto NAME only once its
// digest has matched and it is on stable storage, so a failed session never touches an earlier
// file called NAME. A failed write or sync ends the session at once and removes NAME.part, as do
// a digest mismatch and an interrupt; after an inactivity timeout or a socket error the part
// written so far stays in NAME.part.
//
// Whatever the sender sends, a session holds at most Config::ReceiveWindow chunks above the
// writer's position and the decoder's parity limit. Once the file has verified, the sender's DATA
// and PARITY are answered with TRANSFER_COMPLETE until the linger ends, and a socket error no
// longer fails the run.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "platform/clock.h"
#include "platform/error.h"
#include "platform/interrupt.h"
#include "platform/udp.h"
#include "protocol/types.h"
#include "receiver/writer.h"

namespace receiver {

struct Config {
  std::string ListenAddr;
  std::string OutputDir;
  protocol::SessionConfig Session;
  // The session's own times below are not options; tests shorten them or run them on a
  // ManualClock (SetClock).
  // The shortest silence that ends a session, whatever Session's inactivity multiplier says.
  std::chrono::nanoseconds MinInactivityTimeout = std::chrono::seconds(5);
  // The longest a read waits before the session looks at its timeouts and flushes.
  std::chrono::nanoseconds ReadTimeout = std::chrono::milliseconds(50);
  // How often the complete prefix is written out while datagrams keep arriving.
  std::chrono::nanoseconds FlushPeriod = std::chrono::milliseconds(50);
  // Between ticks of FlushPeriod, the complete prefix is also written out (a slice of at most
  // FlushSlice of it) once this many bytes of it wait, so that the writes stay short.
  uint64_t FlushStep = uint64_t{1} << 20;
  // While datagrams keep arriving, one write takes at most this much of the complete prefix and
  // the rest follows after the next read: a run held back by a hole is written in slices once
  // the hole is repaired, rather than in one pause of tens of milliseconds in which the socket
  // fills and the sender sees a receiver falling behind.
  uint64_t FlushSlice = uint64_t{4} << 20;
  // How far ahead of the writer a chunk is stored, in chunks: 2^16, 90 MB of the file. An honest
  // sender runs ahead of a hole by what it sends while the hole's NACK and repair make their round
  // trip (at 100 MB/s on a 600 ms path, about 80 MB); chunks beyond it are dropped and sent again
  // when the heartbeats ask for them. It is also what one session's chunks can commit in memory,
  // however a sender spreads them.
  uint64_t ReceiveWindow = uint64_t{1} << 16;
  // After the file has verified, the sender's DATA or PARITY shows that it has not heard the
  // TRANSFER_COMPLETE: each is answered with another, at most one per this time (ten a second,
  // 24-byte datagrams, for at most the teardown's 7 s).
  std::chrono::nanoseconds CompleteAnswerSpacing = std::chrono::milliseconds(100);
  // How long each TRANSFER_COMPLETE waits for the sender's ACK_CLOSE before it is sent again.
  std::chrono::nanoseconds TeardownAttemptTimeout = std::chrono::seconds(1);
  // How often a wait without a deadline of its own (for a sender) looks at the interrupt.
  std::chrono::nanoseconds InterruptPoll = std::chrono::milliseconds(100);
};

// ListenAddr ":9000", OutputDir ".", the protocol's default session parameters.
Config DefaultConfig();

class Receiver {
 public:
  // Runs the whole session and closes the socket on return. No error means the file arrived,
  // verified and was acknowledged (or the acknowledgement retries ran out after verification).
  // Call at most once.
  platform::Result<void> Run();

  // Run ends with ErrInterrupted soon after `in` is raised (within about 100 ms, or once a disk
  // operation in progress returns), removing NAME.part. Set before Run; `in` must outlive it.
  void SetInterrupt(const platform::Interrupt* in) { interrupt_ = in; }

  // The disk writer's file operations, for tests that make the disk fail or stall.
  void SetWriterOps(FileOps ops) { writerOps_ = std::move(ops); }

  // The clock of every time the session measures or waits for after admission: the inactivity
  // timeout, the flush period, the heartbeats, the teardown attempts and the linger. Set before
  // Run; `c` must outlive it. The real steady clock by default.
  void SetClock(const platform::Clock& c) { clock_ = &c; }

  // The address the socket was bound to (tests bind port 0 and need the real port). Safe from any
  // thread, also while Run closes the socket.
  platform::UDPAddr LocalAddr() const { return localAddr_; }

 private:
  friend platform::Result<std::unique_ptr<Receiver>> New(const Config& cfg);
  Receiver(Config c, platform::UDPConn s)
      : cfg_(std::move(c)), conn_(std::move(s)), localAddr_(conn_.LocalAddr()) {}
  platform::Result<void> run();

  Config cfg_;
  platform::UDPConn conn_;
  const platform::UDPAddr localAddr_;
  const platform::Interrupt* interrupt_ = nullptr;
  const platform::Clock* clock_ = &platform::RealClock();
  FileOps writerOps_;
};

// Run ended because the Interrupt given to SetInterrupt was raised (SIGINT or SIGTERM).
extern const platform::Error ErrInterrupted;  // "interrupted"

// Resolves cfg.ListenAddr, binds a UDP socket to it and asks for a 16 MiB receive buffer.
// Errors: "resolve listen addr: ..." or "listen udp: ...".
platform::Result<std::unique_ptr<Receiver>> New(const Config& cfg);

}  // namespace receiver
