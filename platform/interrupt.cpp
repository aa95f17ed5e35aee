#include "platform/interrupt.h"

#include <pthread.h>
#include <signal.h>

#include <thread>

namespace platform {

void Interrupt::Raise(int signo) {
  {
    std::lock_guard lock(mu_);
    int none = 0;
    signo_.compare_exchange_strong(none, signo, std::memory_order_acq_rel);
  }
  cv_.notify_all();
}

bool Interrupt::Sleep(std::chrono::nanoseconds d) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, d, [this] { return Raised(); });
}

void WatchSignals(Interrupt& in) {
  // A log reader that goes away must not end a transfer: writes to it fail instead.
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([&in, set] {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    in.Raise(sig);
    // A second signal is no longer caught: it is delivered to this thread alone (the others keep
    // it blocked) and ends the process the usual way, for a session stuck in a disk operation.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    for (;;) pause();
  }).detach();
}

}  // namespace platform
