// linkem: relays UDP between a client and a target, or between several client/target pairs
// sharing one impaired link, impairing the traffic on the way. Runs until SIGINT or SIGTERM, or
// until no datagram has passed for the idle timeout.
#include <fmt/format.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "platform/flags.h"
#include "platform/log.h"
#include "platform/textfmt.h"
#include "platform/udp.h"
#include "tools/linkem/linkem.h"

namespace {

using namespace std::chrono_literals;

// The command line as given.
struct Options {
  std::string listen, to, fwdSpec, revSpec;
  uint64_t seed = 1;
  std::chrono::nanoseconds idle{}, statsEvery{};
  linkem::Impairment both;  // before -fwd and -rev
  int64_t reorderGap = 3;
  bool version = false;
};

// Defines the options on flags, in the order the usage text lists them.
void defineFlags(platform::FlagSet& flags, Options* o) {
  linkem::Impairment& both = o->both;
  flags.String(&o->listen, "listen", "127.0.0.1:9001",
               "UDP address the client sends to; a comma-separated list for several pairs");
  flags.String(&o->to, "to", "127.0.0.1:9000",
               "UDP address of the target; as many as -listen, pair by pair");
  flags.Uint64(&o->seed, "seed", 1, "seed of the random impairments (the same seed repeats a run)");
  flags.Duration(&o->idle, "idle", 60s, "stop after this long without a datagram (0: never)");
  flags.Duration(&o->statsEvery, "stats", 0s,
                 "log the counters at this interval (0: only at the end)");
  flags.Float64(&both.Loss, "loss", 0, "probability of dropping a datagram");
  flags.Float64(&both.BurstEnter, "burst-enter", 0,
                "bursty loss: probability of entering the bad state per datagram");
  flags.Float64(&both.BurstExit, "burst-exit", 0.25,
                "bursty loss: probability of leaving the bad state per datagram");
  flags.Float64(&both.BurstLoss, "burst-loss", 1, "bursty loss: loss probability in the bad state");
  flags.Float64(&both.Duplicate, "dup", 0, "probability of sending a datagram twice");
  flags.Float64(&both.Reorder, "reorder", 0, "probability of holding a datagram back");
  flags.Int64(&o->reorderGap, "reorder-gap", 3, "later datagrams that overtake a held one");
  flags.Duration(&both.ReorderMaxHold, "reorder-hold", 10ms, "longest a datagram is held back");
  flags.Duration(&both.Delay, "delay", 0s, "fixed delay of every datagram");
  flags.Duration(&both.Jitter, "jitter", 0s, "extra random delay, uniform from 0 to this");
  flags.Float64(&both.Corrupt, "corrupt", 0,
                "probability of changing one byte after the 24-byte header");
  flags.Uint64(&both.RateBytesPerSec, "rate", 0, "rate cap in bytes per second (0: none)");
  flags.Uint64(&both.QueueBytes, "queue", 0,
               "bytes queued at the rate cap before drops (0: 50 ms worth, at least 64 KiB)");
  flags.Bool(&both.LossAfterCap, "loss-after-cap", false,
             "drop datagrams for -loss and bursty loss as they leave the rate cap, so that lost "
             "ones have used the link");
  flags.String(&o->fwdSpec, "fwd", "",
               "settings for client-to-target only, as key=value,... with the names above");
  flags.String(&o->revSpec, "rev", "", "settings for target-to-client only, as for -fwd");
  flags.Bool(&o->version, "version", false, "print the version and exit");
}

// The addresses of a comma-separated list; a fatal line for one that does not resolve.
std::vector<platform::UDPAddr> resolveList(std::string_view option, std::string_view list) {
  std::vector<platform::UDPAddr> addrs;
  // An empty item of a list would fail with a message that hides the stray comma; a lone address
  // keeps the resolver's message.
  const bool isList = list.find(',') != std::string_view::npos;
  for (;;) {
    const size_t comma = list.find(',');
    const std::string_view item = list.substr(0, comma);
    if (item.empty() && isList) platform::Fatalf("{}: an empty address in the list", option);
    auto addr = platform::ResolveUDPAddr(item);
    if (!addr) platform::Fatalf("{}: {}", option, addr.error());
    addrs.push_back(*addr);
    if (comma == std::string_view::npos) return addrs;
    list.remove_prefix(comma + 1);
  }
}

// The relay's configuration from the options; a fatal line for a bad setting or address.
linkem::Config buildConfig(Options o) {
  o.both.ReorderGap = o.reorderGap;
  linkem::Config cfg;
  cfg.Seed = o.seed;
  cfg.IdleTimeout = o.idle;
  cfg.Forward = o.both;
  cfg.Reverse = o.both;
  if (auto r = linkem::ParseImpairment(o.fwdSpec, &cfg.Forward); !r) {
    platform::Fatalf("-fwd: {}", r.error());
  }
  if (auto r = linkem::ParseImpairment(o.revSpec, &cfg.Reverse); !r) {
    platform::Fatalf("-rev: {}", r.error());
  }
  const auto listens = resolveList("-listen", o.listen);
  const auto targets = resolveList("-to", o.to);
  if (listens.size() != targets.size()) {
    platform::Fatalf("-listen has {} addresses and -to {}: give one target per listen address",
                     listens.size(), targets.size());
  }
  cfg.Listen = listens[0];
  cfg.Target = targets[0];
  for (size_t i = 1; i < listens.size(); ++i) {
    cfg.MorePairs.push_back(linkem::Pair{listens[i], targets[i]});
  }
  return cfg;
}

// Blocks SIGINT and SIGTERM before any other thread exists, so that the pump threads inherit the
// mask and the signals are taken by serve alone; returns the set.
sigset_t blockStopSignals() {
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  return sigs;
}

void logStats(const char* name, const linkem::DirectionStats& s) {
  platform::Logf(
      "[linkem] {}: received={} forwarded={} lost={} queue-dropped={} duplicated={} "
      "corrupted={} reordered={} truncated={} unroutable={} send-errors={}",
      name, s.Received, s.Forwarded, s.Lost, s.QueueDropped, s.Duplicated, s.Corrupted, s.Reordered,
      s.Truncated, s.Unroutable, s.SendErrors);
}

void logBothStats(const linkem::Relay& relay) {
  logStats("forward", relay.Stats(linkem::Direction::Forward));
  logStats("reverse", relay.Stats(linkem::Direction::Reverse));
}

// Runs the relay until a stop signal or its idle timeout, logging the counters every statsEvery
// (0: never), then stops it.
void serve(linkem::Relay& relay, const sigset_t& sigs, std::chrono::nanoseconds statsEvery) {
  relay.Start();
  auto nextStats = std::chrono::steady_clock::now() + statsEvery;
  const timespec tick{0, 100'000'000};
  while (!relay.Wait(0s)) {
    const int sig = sigtimedwait(&sigs, nullptr, &tick);
    if (sig == SIGINT || sig == SIGTERM) {
      platform::Logf("[linkem] stopping on signal {}", sig);
      break;
    }
    if (statsEvery.count() > 0 && std::chrono::steady_clock::now() >= nextStats) {
      nextStats += statsEvery;
      logBothStats(relay);
    }
  }
  relay.Stop();
}

}  // namespace

int main(int argc, char** argv) {
  Options opts;
  platform::FlagSet flags("linkem");
  defineFlags(flags, &opts);
  flags.ParseOrExit(argc, argv);
  if (opts.version) {
    fmt::print("linkem {}\n", UDPXFER_VERSION);
    return 0;
  }
  platform::SetLogPrefix(platform::LogPrefix::TimeOfDay);
  if (!flags.Args().empty()) {
    fmt::print(stderr, "unexpected argument {}\n{}", platform::Quote(flags.Args().front()),
               flags.Usage());
    return 2;
  }
  const linkem::Config cfg = buildConfig(opts);
  const sigset_t sigs = blockStopSignals();

  auto relay = linkem::NewRelay(cfg);
  if (!relay) platform::Fatalf("linkem: {}", relay.error());
  platform::Logf("[linkem] relaying {} -> {}", (*relay)->ListenAddr().String(),
                 cfg.Target.String());
  for (size_t i = 0; i < cfg.MorePairs.size(); ++i) {
    platform::Logf("[linkem] relaying {} -> {}", (*relay)->ListenAddr(i + 1).String(),
                   cfg.MorePairs[i].Target.String());
  }
  platform::Logf("[linkem] forward: {}", linkem::FormatImpairment(cfg.Forward));
  platform::Logf("[linkem] reverse: {}", linkem::FormatImpairment(cfg.Reverse));
  serve(**relay, sigs, opts.statsEvery);
  if ((*relay)->StoppedIdle()) {
    platform::Logf("[linkem] idle for {}, stopping", platform::FormatDuration(opts.idle));
  }
  logBothStats(**relay);
  return 0;
}
