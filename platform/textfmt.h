// Text conversions the log lines need and fmt lacks: Go-style quoted text (%q) and compact
// durations ("5s", "500ms", "7.5s", "1m40s"). Pure functions.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace platform {

// s in double quotes, with quotes, backslashes and non-printable characters escaped; valid UTF-8
// printable characters kept as they are, every invalid byte as \xNN.
std::string Quote(std::string_view s);

// The shortest form of d: "0s", "1.5µs", "500ms", "7.5s", "1m40s", "2h0m0s", negative with "-".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace platform
