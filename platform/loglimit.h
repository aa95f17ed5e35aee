// A limit on one kind of log line that datagrams cause (a malformed packet, a refused chunk, a
// failed rebuild), so that a flood from the network cannot flood the log: up to a handful of lines
// per second are written, and past that, one line per second tells how many similar lines were
// left out ("[receiver] malformed packet: left out 99990 similar lines"). Conformant traffic
// never reaches the limit.
//
// For one thread: each limiter belongs to the component that writes its kind of line.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace platform {

class LogLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  // `what` names the kind of line in the tally line, tag included ("[receiver] malformed
  // packet"). Up to `perWindow` lines are written in each `window`.
  explicit LogLimiter(std::string what, int64_t perWindow = 5,
                      Clock::duration window = std::chrono::seconds(1));
  LogLimiter(const LogLimiter&) = delete;
  LogLimiter& operator=(const LogLimiter&) = delete;
  // Writes the tally of lines still left out.
  ~LogLimiter();

  // True when the caller may write its line now; false when it is to be left out (and counted).
  // Writes the tally of the window before first, once that window has ended.
  bool Allow(Clock::time_point now = Clock::now());

  // Writes the tally once the window with left-out lines has ended. Callers that wait for input
  // call it when the wait ends, so a tally does not wait for the next line of its kind.
  void Tick(Clock::time_point now = Clock::now());

  // Writes the tally of lines left out so far now, window or not: at the end of a phase, so that
  // the tally comes before the lines that close it.
  void Flush();

  // When Tick would write a pending tally; nullopt while nothing is left out.
  std::optional<Clock::time_point> TallyDue() const;

 private:
  void writeTally();

  const std::string what;
  const int64_t perWindow;
  const Clock::duration window;
  Clock::time_point windowEnd{};
  int64_t written = 0;
  int64_t leftOut = 0;
};

}  // namespace platform
