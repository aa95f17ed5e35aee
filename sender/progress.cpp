/*
 * Turns byte counts into short report lines and writes them to the terminal or the log. Update
 * does nothing until the due time, then sets the next one and formats the line. In live mode it
 * also remembers that a line is on screen, which Finish needs to know before erasing it.
 */
#include "sender/progress.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "platform/log.h"
#include "platform/textfmt.h"

namespace sender {
namespace {

constexpr std::chrono::milliseconds liveInterval{250};

}  // namespace

std::string FormatBytes(double bytes) {
  static constexpr const char* units[] = {"B", "kB", "MB", "GB", "TB"};
  size_t u = 0;
  // Stops at the last unit, so larger values just grow: 5e15 prints as 5000.0 TB.
  while (bytes >= 1000 && u + 1 < std::size(units)) {
    bytes /= 1000;
    ++u;
  }
  if (u == 0) return fmt::format("{:.0f} B", bytes);
  return fmt::format("{:.{}f} {}", bytes, bytes >= 100 ? 1 : 2, units[u]);
}

std::string FormatProgress(uint64_t confirmed, uint64_t total, double bytesPerSec) {
  // An empty total counts as complete, which avoids dividing zero by zero.
  const double pct =
      total == 0 ? 100.0 : 100.0 * static_cast<double>(confirmed) / static_cast<double>(total);
  std::string s = fmt::format("{:.1f}% of {}, {}/s", pct, FormatBytes(static_cast<double>(total)),
                              FormatBytes(bytesPerSec));
  // Requiring confirmed < total also keeps the unsigned subtraction below from wrapping.
  if (bytesPerSec > 0 && confirmed < total) {
    const double secs = std::ceil(static_cast<double>(total - confirmed) / bytesPerSec);
    s += ", ETA " + platform::FormatDuration(std::chrono::seconds(static_cast<int64_t>(secs)));
  }
  return s;
}

// next_ is computed from interval_, so interval_ must stay declared before it in the class. Live
// mode ignores the interval passed in.
Progress::Progress(uint64_t fileSize, bool live, bool quiet, Duration interval, TimePoint start,
                   std::string what)
    : size_(fileSize),
      what_(std::move(what)),
      live_(live),
      quiet_(quiet),
      interval_(live ? Duration(liveInterval) : interval),
      next_(quiet ? TimePoint::max() : start + interval_) {}

void Progress::Update(TimePoint now, uint64_t confirmedBytes, double bytesPerSec) {
  if (quiet_ || now < next_) return;
  // Counting from now rather than from the missed due time means a late call prints one report,
  // not a run of them.
  next_ = now + interval_;
  const std::string line = "[sender] " + what_ + FormatProgress(confirmedBytes, size_, bytesPerSec);
  if (live_) {
    // A terminal line, rewritten in place: not a log line.
    const std::string out = "\r" + line + "\x1b[K";
    (void)!::write(STDERR_FILENO, out.data(), out.size());
    drawn_ = true;
  } else {
    platform::LogLine(line);
  }
}

void Progress::Finish() {
  // Without a drawn line nothing is written, so log output gets no escape codes and a second call
  // has no effect.
  if (drawn_) {
    static constexpr char clear[] = "\r\x1b[K";
    (void)!::write(STDERR_FILENO, clear, sizeof(clear) - 1);
    drawn_ = false;
  }
}

}  // namespace sender
