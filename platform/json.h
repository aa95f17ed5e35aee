// Writing JSON for scripts that read a program's results: a quoted string and a flat object
// built field by field. Pure values, usable from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// s as a JSON string, quotes included. Quotes, backslashes and control characters are escaped;
// valid UTF-8 is kept as it is and every byte that is not part of valid UTF-8 becomes U+FFFD, so
// the result is always valid JSON in valid UTF-8.
std::string JSONQuote(std::string_view s);

// One JSON object on one line, fields in the order added: {"a":1,"b":"x"}. Keys are written as
// given, so each must be unique.
class JSONObject {
 public:
  JSONObject& Add(std::string_view key, std::string_view value);
  JSONObject& Add(std::string_view key, const char* value) {
    return Add(key, std::string_view(value));
  }
  JSONObject& Add(std::string_view key, uint64_t value);
  JSONObject& Add(std::string_view key, int64_t value);
  JSONObject& Add(std::string_view key, int value) { return Add(key, int64_t{value}); }
  // A finite value in its shortest form that reads back the same; NaN and infinities, which JSON
  // cannot hold, become null.
  JSONObject& Add(std::string_view key, double value);
  JSONObject& Add(std::string_view key, bool value);

  // The object, "{}" when nothing was added.
  std::string String() const { return "{" + body_ + "}"; }

 private:
  std::string& field(std::string_view key);
  std::string body_;
};

}  // namespace platform
