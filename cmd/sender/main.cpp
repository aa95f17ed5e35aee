// sender: sends one file to a receiver over UDP. Exit status 0 when the receiver confirmed the
// file, 1 when the transfer failed, 2 for bad usage, 128 + the signal number after SIGHUP,
// SIGINT or SIGTERM (with a summary of what was sent, marked as interrupted). With -json, one JSON
// object on standard output says how the run ended (for every status but 2).
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "platform/flags.h"
#include "platform/interrupt.h"
#include "platform/log.h"
#include "sender/blockplan.h"
#include "sender/report.h"
#include "sender/sender.h"

int main(int argc, char** argv) {
  // Before any other thread exists, so that every thread leaves the two signals to the watcher.
  // Never destroyed: the watcher may still raise it while the process exits.
  static platform::Interrupt& interrupt = *new platform::Interrupt;
  platform::WatchSignals(interrupt);

  sender::Config cfg;
  bool json = false, version = false;
  platform::FlagSet flags("sender");
  flags.DecimalIntegers();
  flags.String(&cfg.To, "to", "127.0.0.1:9000", "UDP address of the receiver");
  flags.String(&cfg.Name, "name", "", "name to announce (default: the file's base name)");
  flags.Size(&cfg.Rate, "rate", 0,
             "cap on the send rate in bytes per second, e.g. 10M or 1.5G; the rate adapts below "
             "it (0: no cap)");
  flags.Int64(&cfg.Parity, "parity", sender::AutoParity,
              "parity shards per block of 100 chunks (0 turns forward error correction off; -1 "
              "sizes them to the loss the receiver reports)");
  flags.Float64(&cfg.Drop, "drop", 0,
                "probability of dropping each outgoing DATA or PARITY datagram on purpose");
  flags.Uint64(&cfg.Seed, "seed", 1, "seed for -drop");
  flags.Bool(&cfg.Quiet, "quiet", false, "print only errors and the final summary");
  flags.Bool(&json, "json", false,
             "on exit, print how the transfer ended as one JSON object on standard output");
  flags.Bool(&version, "version", false, "print the version and exit");
  flags.ParseOrExit(argc, argv);
  if (version) {
    fmt::print("sender {}\n", UDPXFER_VERSION);
    return 0;
  }
  if (flags.Args().size() != 1) {
    fmt::print(stderr, "{}\nusage: sender [options] FILE\n{}",
               flags.Args().empty() ? "no file given" : "give exactly one file", flags.Usage());
    return 2;
  }
  cfg.File = flags.Args().front();
  cfg.LiveProgress = ::isatty(STDERR_FILENO) == 1;
  platform::SetLogPrefix(platform::LogPrefix::TimeOfDay);

  sender::RunReport report;
  report.File = cfg.File;
  report.To = cfg.To;
  report.Started = std::chrono::system_clock::now();
  const auto start = std::chrono::steady_clock::now();
  // Ends the run: the human lines on standard error, then the JSON object on standard output.
  auto finish = [&](const platform::Error* err, const char* context) {
    if (err != nullptr && platform::Is(*err, sender::ErrInterrupted)) {
      report.Signal = interrupt.Signal();
      platform::Logf("[sender] {}", sender::FormatInterrupted(report.Stats));
    } else if (err != nullptr) {
      platform::Logf("{}: {}", context, *err);
    } else {
      platform::Logf("[sender] {}", sender::FormatSummary(report.Stats));
    }
    if (json) {
      report.Err = err;
      report.Finished = std::chrono::system_clock::now();
      report.Total = std::chrono::steady_clock::now() - start;
      fmt::print("{}\n", sender::FormatJSON(report));
      std::fflush(stdout);
    }
    if (report.Signal != 0) return 128 + report.Signal;
    return err == nullptr ? 0 : 1;
  };

  auto s = sender::NewSender(cfg);
  if (!s) return finish(&s.error(), "sender");
  (*s)->SetInterrupt(&interrupt);
  auto summary = (*s)->Run();
  report.Stats = (*s)->Stats();
  if (!summary) return finish(&summary.error(), "transfer failed");
  return finish(nullptr, nullptr);
}
