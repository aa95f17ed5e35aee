// The receiver program: receives one file over UDP, verifies it and exits.
// Exit status: 0 when the file arrived and verified (or help was asked for), 1 after a fatal
// line, 2 for a command line that cannot be parsed, 128 + the signal number after SIGINT, SIGTERM
// or SIGHUP (with the fatal line "transfer failed: interrupted"). A standard error that is closed
// or whose reader has gone costs the log lines, never the transfer.
#include "platform/flags.h"
#include "platform/fs.h"
#include "platform/interrupt.h"
#include "platform/log.h"
#include "receiver/receiver.h"

int main(int argc, char** argv) {
  platform::OpenStandardStreams();
  // Before any other thread exists, so that every thread leaves the signals to the watcher.
  // Never destroyed: the watcher may still raise it while the process exits.
  static platform::Interrupt& interrupt = *new platform::Interrupt;
  platform::WatchSignals(interrupt);

  auto cfg = receiver::DefaultConfig();
  platform::FlagSet flags(argc > 0 ? argv[0] : "receiver");
  flags.String(&cfg.ListenAddr, "listen", cfg.ListenAddr, "UDP address to listen on (e.g., :9000)");
  flags.String(&cfg.OutputDir, "out", cfg.OutputDir, "directory to write received files");
  flags.ParseOrExit(argc, argv);

  if (auto made = platform::MkdirAll(cfg.OutputDir, 0755); !made) {
    platform::Fatalf("create output dir: {}", made.error());
  }
  platform::SetLogPrefix(platform::LogPrefix::TimeOfDay);

  auto rcv = receiver::New(cfg);
  if (!rcv) platform::Fatalf("init receiver: {}", rcv.error());
  (*rcv)->SetInterrupt(&interrupt);
  if (auto done = (*rcv)->Run(); !done) {
    if (platform::Is(done.error(), receiver::ErrInterrupted)) {
      platform::Logf("transfer failed: {}", done.error());
      return 128 + interrupt.Signal();
    }
    platform::Fatalf("transfer failed: {}", done.error());
  }
  return 0;
}
