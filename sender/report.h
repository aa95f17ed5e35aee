// The sender's result for scripts: how a run ended and what it did, as one JSON object that
// `sender -json` prints on standard output when it exits. Built by the program's entry after Run
// (or after NewSender failed); pure formatting, any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "sender/sender.h"

namespace sender {

struct RunReport {
  const platform::Error* Err = nullptr;  // why the run failed; nullptr: the file was delivered
  std::string File;                      // the path given on the command line
  std::string To;                        // the receiver's address as given
  Summary Stats;                         // what the session did (zero when it never started)
  std::chrono::system_clock::time_point Started, Finished;  // the run, as wall-clock times
  Duration Total{0};  // the whole run, hashing and teardown included
  int Signal = 0;     // the signal (SIGINT, SIGTERM) that interrupted the run; 0: none
};

// The outcome word for scripts: "delivered" (err is nullptr), "rejected", "no_answer",
// "receiver_silent", "interrupted" (SIGINT or SIGTERM), or "failed" for every other error (file,
// socket, bad setting).
std::string_view OutcomeName(const platform::Error* err);

// The report as one line of JSON, fields in this order:
//   outcome, exit_status (0 delivered, 128 + the signal when interrupted, 1 otherwise), reason (the
//   error's message, or "receiver confirmed the file"), file, name, to, session_id and checksum
//   (upper-case hex text, as in the log; "" before they are known), file_bytes, confirmed_bytes,
//   wire_bytes, chunks, data_sent, retransmitted, parity_sent, dropped, started and finished (UTC,
//   RFC 3339 to the millisecond), elapsed_seconds (first SESSION_REQ to the receiver's
//   confirmation, or to the failure), total_seconds, goodput_bytes_per_second (file bytes over
//   elapsed_seconds; 0 unless delivered).
std::string FormatJSON(const RunReport& r);

}  // namespace sender
