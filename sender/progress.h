// Progress on standard error: on a terminal one line rewritten in place a few times a second,
// otherwise a log line every few seconds. For the transfer, percent and ETA follow what the
// receiver has confirmed (its contiguous watermark) and the speed its delivery rate; the same
// lines show the hashing before it. Used by the sender's session thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace sender {

class Progress {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::nanoseconds;

  // live: rewrite one terminal line; quiet: print nothing at all. `what` starts each report
  // ("hashing " or empty).
  Progress(uint64_t fileSize, bool live, bool quiet, Duration interval, TimePoint start,
           std::string what = "");

  // Prints a report when one is due at `now`.
  void Update(TimePoint now, uint64_t confirmedBytes, double bytesPerSec);
  // When the next report is due (far in the future when quiet).
  TimePoint NextDue() const { return next_; }
  // Ends the live line so the next log line starts on a fresh one.
  void Finish();

 private:
  uint64_t size_;
  std::string what_;
  bool live_;
  bool quiet_;
  Duration interval_;
  TimePoint next_;
  bool drawn_ = false;
};

// "512 B", "1.4 kB", "243.1 MB", "1.07 GB": decimal units, at most four significant digits.
std::string FormatBytes(double bytes);

// One progress report: "45.2% of 1.07 GB, 243.1 MB/s, ETA 3s" (no ETA while the rate is 0).
std::string FormatProgress(uint64_t confirmed, uint64_t total, double bytesPerSec);

}  // namespace sender
