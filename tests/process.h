// Runs a program for an end-to-end test: standard output and standard error go to files that the
// test can read while the program runs; every wait is bounded and a program still running at the
// end is killed.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace e2e {

class Process {
 public:
  // Starts argv[0] with the given arguments; output files are made in dir under `name`.
  Process(std::vector<std::string> argv, const std::string& dir, const std::string& name)
      : outPath_(dir + "/" + name + ".stdout"), errPath_(dir + "/" + name + ".stderr") {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
  }

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }

  // The exit status once the program has ended within `wait`; nullopt if it is still running
  // (or was ended by a signal, reported as 128 + signal).
  std::optional<int> Wait(std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (!status_) {
      int st = 0;
      const pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // bounded poll of the child
    }
    return status_;
  }

  // The most memory the running program has had resident so far (VmHWM), in KiB; nullopt once it
  // has ended. (Its rusage would not do: after posix_spawn it counts the parent's peak as well.)
  std::optional<long> PeakResidentKiB() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (!status_ && std::getline(status, line)) {
      if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return std::nullopt;
  }

  void Signal(int sig) {
    if (pid_ > 0 && !status_) ::kill(pid_, sig);
  }

  // Waits until standard output matches re, as WaitForStderr does for standard error.
  std::optional<std::string> WaitForStdout(const std::regex& re, std::chrono::milliseconds wait) {
    return waitFor(outPath_, re, wait);
  }

  std::string Stdout() const { return Slurp(outPath_); }
  std::string Stderr() const { return Slurp(errPath_); }

  // Waits until standard error matches re (searched, not anchored) and returns the match's first
  // group; nullopt after `wait` or when the program ends without it.
  std::optional<std::string> WaitForStderr(const std::regex& re, std::chrono::milliseconds wait) {
    return waitFor(errPath_, re, wait);
  }

 private:
  std::optional<std::string> waitFor(const std::string& path, const std::regex& re,
                                     std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      std::smatch m;
      const std::string err = Slurp(path);
      if (std::regex_search(err, m, re)) return m.size() > 1 ? m[1].str() : m[0].str();
      if (std::chrono::steady_clock::now() >= deadline || Wait(std::chrono::milliseconds(0))) {
        return std::nullopt;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // bounded poll of a file
    }
  }

  static std::string Slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
  }

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string outPath_, errPath_;
};

}  // namespace e2e
