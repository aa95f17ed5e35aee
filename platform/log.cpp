/*
 * Puts a local-time prefix before the message and a newline after it, then hands the finished line
 * to the sink or, when none is set, to standard error. sinkMu covers both the sink and the
 * writing, while the prefix kind and the failure count are atomics read without it.
 */
#include "platform/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace platform {
namespace {

std::atomic<LogPrefix> prefixKind{LogPrefix::DateTime};
std::mutex sinkMu;
LogSink sink;  // guarded by sinkMu
std::atomic<uint64_t> failedWrites{0};

std::string linePrefix() {
  // One clock reading serves both the seconds and the microseconds, so they cannot disagree at a
  // second boundary.
  const auto now = std::chrono::system_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&secs, &tm);
  if (prefixKind.load(std::memory_order_relaxed) == LogPrefix::DateTime) {
    return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  }
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() %
      1'000'000;
  return fmt::format("{:02}:{:02}:{:02}.{:06} ", tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
}

void writeAll(std::string_view line) {
  while (!line.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Nowhere left to report a failing log, and no reason to end what the log describes.
      failedWrites.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    // write may take only part of the line; the loop then sends the rest.
    line.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void OpenStandardStreams() {
  // Ascending order makes open return fd: with 0 and 2 closed, 0 is filled first, so the later
  // open gives 2.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int null = ::open("/dev/null", O_RDWR);
    // open takes the lowest free descriptor, which is fd; anything else is not ours to keep.
    if (null >= 0 && null != fd) ::close(null);
  }
}

uint64_t LogWriteFailures() { return failedWrites.load(std::memory_order_relaxed); }

void SetLogPrefix(LogPrefix prefix) { prefixKind.store(prefix, std::memory_order_relaxed); }

void SetLogSink(LogSink s) {
  std::lock_guard lock(sinkMu);
  sink = std::move(s);
}

void LogLine(std::string_view message) {
  std::string line = linePrefix();
  line.append(message);
  line.push_back('\n');
  // Held during the sink call too, so a sink must not call LogLine or SetLogSink, which lock the
  // same mutex.
  std::lock_guard lock(sinkMu);
  if (sink) {
    sink(line);
  } else {
    writeAll(line);
  }
}

void FatalLine(std::string_view message) {
  LogLine(message);
  std::exit(1);
}

}  // namespace platform
