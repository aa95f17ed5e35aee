// Text conversions the log lines need and fmt lacks: Go-style quoted text (%q), compact
// durations ("5s", "500ms", "7.5s", "1m40s") both ways and system error texts. Pure functions,
// callable from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// s in double quotes, with quotes, backslashes and non-printable characters escaped; valid UTF-8
// printable characters kept as they are, every invalid byte as \xNN.
std::string Quote(std::string_view s);

// The shortest form of d: "0s", "1.5µs", "500ms", "7.5s", "1m40s", "2h0m0s", negative with "-".
std::string FormatDuration(std::chrono::nanoseconds d);

// Go's duration syntax: an optional sign, then one or more decimal numbers each with a unit
// ("300ms", "1.5h", "2h45m"), or a bare "0". Units: ns, us (µs, μs), ms, s, m, h. nullopt for
// anything else and for a value beyond what nanoseconds in 64 bits hold.
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view s);

// The system's message for an errno value in the form Go-style tools print it: the C library's
// text with its first letter in lower case unless the text starts with an acronym
// ("address already in use", "permission denied"). For "context: cause" error messages.
std::string ErrnoText(int errnum);

}  // namespace platform
