/*
 * Builds JSON text by appending to strings. JSONQuote walks its input once, escaping or replacing
 * single bytes and copying whole the UTF-8 sequences that utf8Length accepts. JSONObject passes
 * keys and text values through it and collects the fields in body_ without the braces, which
 * String adds.
 */
#include "platform/json.h"

#include <fmt/format.h>

#include <cmath>

namespace platform {
namespace {

// The length of the valid UTF-8 sequence at the start of s (shortest form, no surrogates, at
// most U+10FFFF), or 0 when s does not start with one.
size_t utf8Length(std::string_view s) {
  // Read as unsigned because a signed char would turn 0x80 and above negative and break the range
  // tests. s must not be empty: b(0) is read without a length check.
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  // C0 and C1 could only encode values below 0x80, which have a one-byte form, so two-byte leads
  // start at C2.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(1) >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

}  // namespace

std::string JSONQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        ++i;
        continue;
      case '\\':
        out += "\\\\";
        ++i;
        continue;
      case '\b':
        out += "\\b";
        ++i;
        continue;
      case '\f':
        out += "\\f";
        ++i;
        continue;
      case '\n':
        out += "\\n";
        ++i;
        continue;
      case '\r':
        out += "\\r";
        ++i;
        continue;
      case '\t':
        out += "\\t";
        ++i;
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{:04x}", c);
      ++i;
      continue;
    }
    const size_t n = utf8Length(s.substr(i));
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  out += '"';
  return out;
}

std::string& JSONObject::field(std::string_view key) {
  // An empty body_ means this is the first field, so no comma leads. The caller must append the
  // value to the returned string.
  if (!body_.empty()) body_ += ',';
  body_ += JSONQuote(key);
  body_ += ':';
  return body_;
}

JSONObject& JSONObject::Add(std::string_view key, std::string_view value) {
  field(key) += JSONQuote(value);
  return *this;
}

JSONObject& JSONObject::Add(std::string_view key, uint64_t value) {
  field(key) += fmt::format("{}", value);
  return *this;
}

JSONObject& JSONObject::Add(std::string_view key, int64_t value) {
  field(key) += fmt::format("{}", value);
  return *this;
}

JSONObject& JSONObject::Add(std::string_view key, double value) {
  // fmt's shortest round-trip form is valid JSON for every finite value ("1e+21", "0.5", "3").
  field(key) += std::isfinite(value) ? fmt::format("{}", value) : "null";
  return *this;
}

JSONObject& JSONObject::Add(std::string_view key, bool value) {
  field(key) += value ? "true" : "false";
  return *this;
}

}  // namespace platform
