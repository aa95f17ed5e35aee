// Error values shared by every component.
//
// An Error carries a message and an optional cause. Fixed errors (sentinels such as
// ErrTooFewShards) are made once with NewError and compared by identity with Is(), which also
// looks through every layer of wrapping, so a caller can ask "was this, at bottom, a deadline
// expiry?" however much context was added on the way up. Results are std::expected<T, Error>.
// Errors are immutable and cheap to copy; any thread may use them.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace platform {

class Error {
 public:
  // The message, with the messages of wrapped causes already in place.
  const std::string& Message() const { return node_->message; }

  // The wrapped cause, or nullptr when this error wraps nothing.
  const Error* Cause() const { return node_->cause ? &*node_->cause : nullptr; }

  // True when both name the same error value (the same sentinel, or copies of one error).
  bool SameAs(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Error> cause;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}

  std::shared_ptr<const Node> node_;

  friend Error NewError(std::string message);
  friend Error WrapWith(const Error& cause, std::string message);
};

// A new error value with its own identity; sentinels are made this way.
inline Error NewError(std::string message) {
  return Error(std::make_shared<const Error::Node>(Error::Node{std::move(message), nullptr}));
}

// An error whose message is given whole and whose cause is `cause`, for the "%w: details" shapes.
inline Error WrapWith(const Error& cause, std::string message) {
  return Error(std::make_shared<const Error::Node>(
      Error::Node{std::move(message), std::make_shared<const Error>(cause)}));
}

// The "%w: details" shape: the sentinel's message, a colon and the details, wrapping the sentinel
// so that Is still finds it.
template <typename... Args>
Error WithDetails(const Error& sentinel, fmt::format_string<Args...> f, Args&&... args) {
  return WrapWith(sentinel, fmt::format("{}: {}", sentinel.Message(),
                                        fmt::format(f, std::forward<Args>(args)...)));
}

// The common "context: cause" shape.
inline Error Wrap(const Error& cause, std::string_view context) {
  return WrapWith(cause, fmt::format("{}: {}", context, cause.Message()));
}

// True when err is target or wraps it at any depth.
inline bool Is(const Error& err, const Error& target) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->SameAs(target)) return true;
  }
  return false;
}

template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return NewError(fmt::format(f, std::forward<Args>(args)...));
}

// Result of an operation that yields a T or fails with an Error: a std::expected<T, Error> that
// the compiler will not let a caller drop. A result ignored on purpose is discarded in so many
// words, `(void)conn.SetReadDeadline(d);`, with the reason beside it where it is not plain.
template <typename T = void>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(const std::expected<T, Error>& e) : std::expected<T, Error>(e) {}
  Result(std::expected<T, Error>&& e) : std::expected<T, Error>(std::move(e)) {}
};

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace platform

template <>
struct fmt::formatter<platform::Error> : fmt::formatter<std::string_view> {
  auto format(const platform::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
