// The companion sender: announces one file to a receiver, sends it as DATA chunks with per-block
// Reed–Solomon parity at a paced, adaptive rate, sends again what the heartbeats report missing
// (and a lost tail, which they cannot report), and answers the receiver's TRANSFER_COMPLETE.
//
// The session runs on one thread: NewSender opens the file and the socket on the caller's thread,
// and Run then hashes, announces, sends and tears down on it, reading the receiver's packets
// between send batches and waiting on the socket whenever the pacer or the protocol says so.
// Every time the session measures or waits for is read from a platform::Clock: tests run it
// in-process against a peer socket of their own, on a ManualClock (SetClock) or with short
// durations in Config, with the log lines captured through platform::SetLogSink.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/clock.h"
#include "platform/error.h"
#include "platform/interrupt.h"
#include "platform/udp.h"
#include "protocol/types.h"

namespace sender {

using Duration = std::chrono::nanoseconds;

struct Config {
  std::string To = "127.0.0.1:9000";  // the receiver
  std::string File;                   // the file to send
  std::string Name;                   // announced name; empty: the file's base name
  uint64_t Rate = 0;                  // rate cap in bytes per second; 0: no cap
  // Parity shards per block of 100 chunks; 0: no FEC; -1 (AutoParity): sized to the loss.
  int64_t Parity = -1;
  double Drop = 0;            // probability of dropping each DATA/PARITY on purpose
  uint64_t Seed = 1;          // for Drop
  bool Quiet = false;         // no progress and no informational lines
  bool LiveProgress = false;  // progress as one rewritten terminal line
  uint32_t SessionID = 0;     // 0: a random non-zero ID

  protocol::SessionConfig Session = protocol::DefaultSessionConfig();
  protocol::FECConfig FEC{};
  double InitialRate = 16e6;  // bytes per second until the heartbeats say more
  // ACK_CLOSE copies sent for the first TRANSFER_COMPLETE, this far apart; then the sender ends.
  int AckCopies = 3;
  Duration AckSpacing = std::chrono::milliseconds(5);
  // Silence from the receiver that ends the session; 0: the receiver's own inactivity timeout
  // (InactivityMultiplier × 100 ms, at least 5 s).
  Duration SilenceTimeout{0};
  // Silence that ends the session once a heartbeat has shown the whole file received: the
  // receiver is then writing and syncing the file, which a slow disk can make long, before it
  // sends TRANSFER_COMPLETE. Never shorter than SilenceTimeout.
  Duration CloseTimeout = std::chrono::minutes(1);
  // Bounds of the repair hold-off, which otherwise follows the round trip and the queue.
  Duration MinHoldoff = std::chrono::milliseconds(10);
  Duration MaxHoldoff = std::chrono::seconds(3);
  Duration ProgressInterval = std::chrono::seconds(2);  // between progress log lines
};

// What a finished session did.
struct Summary {
  std::string Name;
  uint64_t FileSize = 0;
  uint64_t Chunks = 0;
  uint64_t Checksum = 0;
  uint32_t SessionID = 0;
  Duration Elapsed{0};         // from the first SESSION_REQ to the first TRANSFER_COMPLETE
  uint64_t DataSent = 0;       // DATA datagrams, first copies and repairs (dropped ones included)
  uint64_t Retransmitted = 0;  // chunks sent again
  uint64_t ParitySent = 0;     // PARITY datagrams
  uint64_t Dropped = 0;        // datagrams dropped on purpose
  uint64_t WireBytes = 0;      // bytes of all DATA and PARITY datagrams
  // File bytes the receiver has reported holding from the start of the file on; the whole file
  // once it has confirmed it.
  uint64_t Confirmed = 0;

  // File bytes per second over Elapsed.
  double Goodput() const;
};

// One line for the log: "sent NAME: SIZE bytes in 4.2s (243.1 MB/s), ...".
std::string FormatSummary(const Summary& s);

// One line for the log about a session cut short by SIGINT or SIGTERM, from what Stats returns:
// "interrupted after 1.2s: 5000000 of 10000000 bytes of "x.bin" confirmed, ...".
std::string FormatInterrupted(const Summary& s);

// No HEARTBEAT came back while announcing.
extern const platform::Error ErrNoAnswer;  // "no answer from the receiver"
// The receiver sent SESSION_REJECT.
extern const platform::Error ErrRejected;  // "receiver rejected the session"
// The receiver fell silent for longer than its inactivity timeout.
extern const platform::Error ErrReceiverSilent;  // "receiver fell silent"
// The Interrupt given to SetInterrupt was raised.
extern const platform::Error ErrInterrupted;  // "interrupted"

// Text for a SESSION_REJECT reason byte ("hash mismatch", "unknown reason 9").
std::string RejectReasonText(uint8_t reason);

class Sender {
 public:
  ~Sender();
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // Runs the whole session: hash, announce, send, repair, teardown. Returns the summary once the
  // receiver has confirmed the file and the quiet period has passed; otherwise an error that
  // says what went wrong (ErrNoAnswer, ErrRejected, ErrReceiverSilent, a file or socket error).
  // Called once.
  platform::Result<Summary> Run();

  // Run ends with ErrInterrupted within about 100 ms of `in` being raised (after the hashing, if
  // it is in progress). Set before Run; `in` must outlive it.
  void SetInterrupt(const platform::Interrupt* in);

  // The clock of every time the session measures or waits for: the requests and their timeout,
  // the pacing, the hold-offs, the keep-alives, the silence and close timeouts, the ACK_CLOSE
  // spacing and the elapsed time. Set before Run; `c` must outlive the Sender. The real steady
  // clock by default.
  void SetClock(const platform::Clock& c);

  // What the session has done so far, also after Run failed: a failed session's Elapsed runs
  // from the first SESSION_REQ to this call (0 when none was sent). After a successful Run, the
  // summary it returned. Called on Run's thread once Run has returned.
  Summary Stats() const;

  // The socket's bound address.
  platform::UDPAddr LocalAddr() const;
  uint32_t SessionID() const;

  struct State;

 private:
  friend platform::Result<std::unique_ptr<Sender>> NewSender(const Config& cfg);
  explicit Sender(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// Checks the options, opens the file, resolves the receiver's address and binds a socket of its
// family on an ephemeral port. Fails with a message for the user ("open x: no such file or
// directory", "file is empty: ...", "-drop must be at least 0 and below 1, got 1.5").
platform::Result<std::unique_ptr<Sender>> NewSender(const Config& cfg);

}  // namespace sender
