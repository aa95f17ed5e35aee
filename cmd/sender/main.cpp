// sender: sends one file to a receiver over UDP. Exit status 0 when the receiver confirmed the
// file, 1 when the transfer failed, 2 for bad usage, 128 + the signal number after SIGINT or
// SIGTERM (with a summary of what was sent, marked as interrupted).
#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/flags.h"
#include "platform/interrupt.h"
#include "platform/log.h"
#include "sender/sender.h"

int main(int argc, char** argv) {
  // Before any other thread exists, so that every thread leaves the two signals to the watcher.
  // Never destroyed: the watcher may still raise it while the process exits.
  static platform::Interrupt& interrupt = *new platform::Interrupt;
  platform::WatchSignals(interrupt);

  sender::Config cfg;
  platform::FlagSet flags("sender");
  flags.String(&cfg.To, "to", "127.0.0.1:9000", "UDP address of the receiver");
  flags.String(&cfg.Name, "name", "", "name to announce (default: the file's base name)");
  flags.Uint64(&cfg.Rate, "rate", 0,
               "cap on the send rate in bytes per second; the rate adapts below it (0: no cap)");
  flags.Int64(&cfg.Parity, "parity", 10,
              "parity shards per block of 100 chunks, raised while the link loses more than they "
              "cover (0 turns forward error correction off)");
  flags.Float64(&cfg.Drop, "drop", 0,
                "probability of dropping each outgoing DATA or PARITY datagram on purpose");
  flags.Uint64(&cfg.Seed, "seed", 1, "seed for -drop");
  flags.Bool(&cfg.Quiet, "quiet", false, "print only errors and the final summary");
  flags.ParseOrExit(argc, argv);
  if (flags.Args().size() != 1) {
    fmt::print(stderr, "{}\nusage: sender [options] FILE\n{}",
               flags.Args().empty() ? "no file given" : "give exactly one file", flags.Usage());
    return 2;
  }
  cfg.File = flags.Args().front();
  cfg.LiveProgress = ::isatty(STDERR_FILENO) == 1;
  platform::SetLogPrefix(platform::LogPrefix::TimeOfDay);

  auto s = sender::NewSender(cfg);
  if (!s) platform::Fatalf("sender: {}", s.error());
  (*s)->SetInterrupt(&interrupt);
  auto summary = (*s)->Run();
  if (!summary && platform::Is(summary.error(), sender::ErrInterrupted)) {
    platform::Logf("[sender] {}", sender::FormatInterrupted((*s)->Sent()));
    return 128 + interrupt.Signal();
  }
  if (!summary) platform::Fatalf("transfer failed: {}", summary.error());
  platform::Logf("[sender] {}", sender::FormatSummary(*summary));
  return 0;
}
