// Runs an action when the enclosing scope ends, however it ends. The session driver registers its
// clean-ups this way so that they run in reverse order of registration on every return.
#pragma once

#include <utility>

namespace platform {

template <typename F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ~ScopeExit() { f_(); }

 private:
  F f_;
};

}  // namespace platform
