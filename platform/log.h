// The process-wide line logger.
//
// Every line goes out as one write (prefix, message, line end), so the session thread and the
// heartbeat thread never interleave inside a line. The prefix starts as the local date and time to
// the second ("2026/12/16 22:57:01 ") and is switched once, early, to the local time of day to the
// microsecond ("22:57:01.123456 "). Tests replace the sink to read the lines. Thread-safe.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace platform {

enum class LogPrefix { DateTime, TimeOfDay };

// Receives one whole line, prefix and trailing newline included.
using LogSink = std::function<void(std::string_view line)>;

void SetLogPrefix(LogPrefix prefix);

// Opens /dev/null on each of standard input, output and error that is closed, so that no file or
// socket the program opens later takes a standard descriptor and receives its log lines. Call
// first thing in main.
void OpenStandardStreams();

// Lines that could not be written whole to standard error (a closed descriptor, a reader that
// went away): such a line is dropped and counted, and the program goes on.
uint64_t LogWriteFailures();
// Replaces the sink; an empty function restores standard error.
void SetLogSink(LogSink sink);

// Writes message as one line.
void LogLine(std::string_view message);
// Writes message as one line, then ends the process with status 1.
[[noreturn]] void FatalLine(std::string_view message);

template <typename... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  LogLine(fmt::format(f, std::forward<Args>(args)...));
}

template <typename... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> f, Args&&... args) {
  FatalLine(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace platform
