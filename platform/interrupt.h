// A request from outside to stop (SIGINT, SIGTERM, or SIGHUP when the terminal goes away), and the
// waits that end early on it.
//
// WatchSignals, called by a program's entry before it starts any other thread, blocks SIGINT,
// SIGTERM and SIGHUP in every thread and starts one thread that waits for them: the first raises
// the Interrupt, which the session polls between steps and which cuts its waits short; a second one
// ends the process at once, as if it had never been caught. Tests raise an Interrupt by hand.
// Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace platform {

class Interrupt {
 public:
  // Records signo (the first one only) and wakes every Sleep.
  void Raise(int signo);

  // The signal that raised it; 0 while none has.
  int Signal() const { return signo_.load(std::memory_order_acquire); }
  bool Raised() const { return Signal() != 0; }

  // Waits for `d`, or less when the interrupt is raised; true when it was.
  bool Sleep(std::chrono::nanoseconds d) const;

 private:
  std::atomic<int> signo_{0};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
};

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread (and so in every thread it starts later)
// and starts a detached thread that raises `in` on the first of them and lets the next one take
// its default effect. SIGPIPE is ignored from then on: a write to a closed pipe fails instead. `in`
// must outlive the process's use of it (a static in the entry).
void WatchSignals(Interrupt& in);

}  // namespace platform
