#include "platform/loglimit.h"

#include "platform/log.h"

namespace platform {

LogLimiter::LogLimiter(std::string kind, int64_t linesPerWindow, Clock::duration windowLength)
    : what(std::move(kind)), perWindow(linesPerWindow), window(windowLength) {}

LogLimiter::~LogLimiter() {
  if (leftOut > 0) writeTally();
}

void LogLimiter::writeTally() {
  Logf("{}: left out {} similar lines", what, leftOut);
  leftOut = 0;
}

bool LogLimiter::Allow(Clock::time_point now) {
  if (now >= windowEnd) {
    if (leftOut > 0) writeTally();
    windowEnd = now + window;
    written = 0;
  }
  if (written < perWindow) {
    ++written;
    return true;
  }
  ++leftOut;
  return false;
}

void LogLimiter::Tick(Clock::time_point now) {
  if (leftOut > 0 && now >= windowEnd) {
    writeTally();
    // The tally opens a new window: lines of the kind that follow at once are counted again, so
    // a steady flood writes its handful of lines and one tally per window.
    windowEnd = now + window;
    written = 0;
  }
}

void LogLimiter::Flush() {
  if (leftOut > 0) writeTally();
}

std::optional<LogLimiter::Clock::time_point> LogLimiter::TallyDue() const {
  if (leftOut == 0) return std::nullopt;
  return windowEnd;
}

}  // namespace platform
