/*
 * Renders a finished run as one line of JSON. FormatJSON takes the counts from the session's
 * Summary and lets the error pointer steer the outcome, exit status, reason and goodput together,
 * null meaning delivered. OutcomeName turns that error into a word, and the local helpers render
 * times and durations.
 */
#include "sender/report.h"

#include <fmt/format.h>

#include <ctime>

#include "platform/json.h"

namespace sender {
namespace {

std::string utcTime(std::chrono::system_clock::time_point t) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // Division truncates toward zero, so a time before 1970 with a fraction needs one second less:
  // -1 ms gives secs -1 and frac 999.
  const std::time_t secs = static_cast<std::time_t>(ms / 1000 - (ms % 1000 < 0 ? 1 : 0));
  const long long frac = ((ms % 1000) + 1000) % 1000;
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

double seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

std::string_view OutcomeName(const platform::Error* err) {
  if (err == nullptr) return "delivered";
  // Is looks through wrapping, so a more detailed message keeps the same word.
  if (platform::Is(*err, ErrRejected)) return "rejected";
  if (platform::Is(*err, ErrNoAnswer)) return "no_answer";
  if (platform::Is(*err, ErrReceiverSilent)) return "receiver_silent";
  if (platform::Is(*err, ErrInterrupted)) return "interrupted";
  return "failed";
}

std::string FormatJSON(const RunReport& r) {
  const Summary& s = r.Stats;
  const bool delivered = r.Err == nullptr;
  platform::JSONObject o;
  // Delivery outranks a signal in exit_status. A checksum of 0 prints as sixteen zeros once
  // delivered, since a digest may be 0. Goodput() divides the whole file size, so it would
  // overstate a failed run.
  o.Add("outcome", OutcomeName(r.Err))
      .Add("exit_status", delivered       ? 0
                          : r.Signal != 0 ? 128 + r.Signal
                                          : 1)
      .Add("reason", delivered ? std::string_view("receiver confirmed the file")
                               : std::string_view(r.Err->Message()))
      .Add("file", r.File)
      .Add("name", s.Name)
      .Add("to", r.To)
      .Add("session_id", s.SessionID != 0 ? fmt::format("{:08X}", s.SessionID) : "")
      .Add("checksum", s.Checksum != 0 || delivered ? fmt::format("{:016X}", s.Checksum) : "")
      .Add("file_bytes", s.FileSize)
      .Add("confirmed_bytes", s.Confirmed)
      .Add("wire_bytes", s.WireBytes)
      .Add("chunks", s.Chunks)
      .Add("data_sent", s.DataSent)
      .Add("retransmitted", s.Retransmitted)
      .Add("parity_sent", s.ParitySent)
      .Add("dropped", s.Dropped)
      .Add("started", utcTime(r.Started))
      .Add("finished", utcTime(r.Finished))
      .Add("elapsed_seconds", seconds(s.Elapsed))
      .Add("total_seconds", seconds(r.Total))
      .Add("goodput_bytes_per_second", delivered ? s.Goodput() : 0.0);
  return o.String();
}

}  // namespace sender
