#include "tools/linkem/linkem.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <span>

namespace linkem {
namespace {

using Clock = std::chrono::steady_clock;
using platform::Errorf;
using platform::Fail;
using platform::Result;

constexpr size_t batch = 64;
// Longest a pump waits on its socket before it looks at the stop flag again.
constexpr Pipeline::Time stopCheck = std::chrono::milliseconds(10);

// The steady clock on the pipelines' scale.
Pipeline::Time now() { return Clock::now().time_since_epoch(); }

// The wildcard address of like's family at the given port.
platform::UDPAddr wildcardOf(const platform::UDPAddr& like, uint16_t port) {
  const bool v6 = like.storage.ss_family == AF_INET6;
  return platform::ResolveUDPAddr(fmt::format("{}:{}", v6 ? "[::]" : "0.0.0.0", port)).value();
}

// True when a reply from `from` may come from `target`: same port and address, or any address
// when the target was given as a wildcard (targetAny).
bool fromTarget(const platform::UDPAddr& from, const platform::UDPAddr& target, bool targetAny) {
  return from == target || (targetAny && from.Port() == target.Port());
}

}  // namespace

// One direction: reads from every pair's `in` socket, pushes into its one pipeline with the
// pair as the tag, sends what leaves on the pair's `out` socket. Only its own thread touches it,
// except the published counters.
struct Relay::Pump {
  Pump(Direction d, const Impairment& imp, uint64_t seed, std::vector<platform::UDPConn>& from,
       std::vector<platform::UDPConn>& to)
      : dir(d), in(from), out(to), pipe(imp, seed) {
    for (const platform::UDPConn& c : in) inConns.push_back(&c);
  }

  const Direction dir;
  std::vector<platform::UDPConn>& in;   // per pair
  std::vector<platform::UDPConn>& out;  // per pair; Forward: connected to the target
  std::vector<const platform::UDPConn*> inConns;
  Pipeline pipe;

  // One batched read, over the pairs' sockets, and one batched send.
  std::array<platform::InDatagram, batch> rd{};
  std::array<uint32_t, batch> rslot{};
  struct Run {
    uint32_t pair;
    uint32_t start, count;
  };
  std::array<Run, MaxPairs> runs{};  // what each socket gave to the last read, in read order
  size_t nRuns = 0;
  size_t firstIn = 0;  // the pair read first in the next turn
  std::array<std::span<const uint8_t>, batch> sdata{};
  std::array<platform::OutDatagram, batch> sout{};

  // Reverse, per pair: the client replies go to (len 0: none yet), and where replies are taken
  // from, any host at its port when the target is a wildcard address.
  std::vector<platform::UDPAddr> dests;
  uint64_t destVersion = 0;
  std::vector<platform::UDPAddr> targets;
  std::vector<uint8_t> targetAny;

  // The loop's own counts; the pipeline keeps those of the impairments.
  DirectionStats local;
  struct Published {
    std::atomic<uint64_t> received{0}, forwarded{0}, lost{0}, queueDropped{0}, duplicated{0},
        corrupted{0}, reordered{0}, truncated{0}, unroutable{0}, sendErrors{0}, bytes{0};
  } pub;

  void publish() {
    const ImpairmentCounts& c = pipe.Counts();
    pub.received.store(local.Received, std::memory_order_relaxed);
    pub.forwarded.store(local.Forwarded, std::memory_order_relaxed);
    pub.lost.store(c.Lost, std::memory_order_relaxed);
    pub.queueDropped.store(c.QueueDropped, std::memory_order_relaxed);
    pub.duplicated.store(c.Duplicated, std::memory_order_relaxed);
    pub.corrupted.store(c.Corrupted, std::memory_order_relaxed);
    pub.reordered.store(c.Reordered, std::memory_order_relaxed);
    pub.truncated.store(local.Truncated, std::memory_order_relaxed);
    pub.unroutable.store(local.Unroutable, std::memory_order_relaxed);
    pub.sendErrors.store(local.SendErrors, std::memory_order_relaxed);
    pub.bytes.store(local.BytesForwarded, std::memory_order_relaxed);
  }

  DirectionStats snapshot() const {
    DirectionStats s;
    s.Received = pub.received.load(std::memory_order_relaxed);
    s.Forwarded = pub.forwarded.load(std::memory_order_relaxed);
    s.Lost = pub.lost.load(std::memory_order_relaxed);
    s.QueueDropped = pub.queueDropped.load(std::memory_order_relaxed);
    s.Duplicated = pub.duplicated.load(std::memory_order_relaxed);
    s.Corrupted = pub.corrupted.load(std::memory_order_relaxed);
    s.Reordered = pub.reordered.load(std::memory_order_relaxed);
    s.Truncated = pub.truncated.load(std::memory_order_relaxed);
    s.Unroutable = pub.unroutable.load(std::memory_order_relaxed);
    s.SendErrors = pub.sendErrors.load(std::memory_order_relaxed);
    s.BytesForwarded = pub.bytes.load(std::memory_order_relaxed);
    return s;
  }
};

namespace {

// Pair 0 from the configuration's first addresses, the others after it.
std::vector<Pair> pairsOf(const Config& cfg) {
  std::vector<Pair> pairs{Pair{cfg.Listen, cfg.Target}};
  pairs.insert(pairs.end(), cfg.MorePairs.begin(), cfg.MorePairs.end());
  return pairs;
}

// Settings a Pipeline cannot take, a target without a port, and too many pairs.
Result<void> checkConfig(const Config& cfg) {
  for (const auto* imp : {&cfg.Forward, &cfg.Reverse}) {
    for (double p : {imp->Loss, imp->BurstEnter, imp->BurstExit, imp->BurstLoss, imp->Duplicate,
                     imp->Reorder, imp->Corrupt}) {
      if (!(p >= 0 && p <= 1)) return Fail(Errorf("probability {} outside [0, 1]", p));
    }
    if (imp->Delay.count() < 0 || imp->Jitter.count() < 0 || imp->ReorderGap < 1) {
      return Fail(Errorf("negative delay, jitter or reorder gap"));
    }
  }
  for (const Pair& pair : pairsOf(cfg)) {
    if (pair.Target.len == 0 || pair.Target.Port() == 0) {
      return Fail(Errorf("the target address needs a port"));
    }
  }
  if (cfg.MorePairs.size() + 1 > MaxPairs) {
    return Fail(Errorf("{} client/target pairs, at most {}", cfg.MorePairs.size() + 1, MaxPairs));
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<Relay>> NewRelay(const Config& cfg) {
  if (auto ok = checkConfig(cfg); !ok) return Fail(ok.error());
  std::unique_ptr<Relay> r(new Relay(cfg));
  const std::vector<Pair> pairs = pairsOf(cfg);
  for (const Pair& pair : pairs) {
    auto listen = platform::UDPConn::Listen(pair.Listen);
    if (!listen) return Fail(platform::Wrap(listen.error(), "listen"));
    auto target = platform::UDPConn::Listen(wildcardOf(pair.Target, 0));
    if (!target) return Fail(platform::Wrap(target.error(), "target socket"));
    for (auto* c : {&*listen, &*target}) {
      // The kernel may grant less; the relay works with what it gets.
      (void)c->SetReadBuffer(cfg.SocketBuffer);
      (void)c->SetWriteBuffer(cfg.SocketBuffer);
      // The pumps wait for all their sockets at once, then read each without waiting.
      (void)c->SetReadDeadline(platform::Deadline::min());
    }
    // A connected socket spares the kernel a route lookup per datagram on the busy forward path,
    // and takes replies from the target alone.
    if (auto c = target->Connect(pair.Target); !c) {
      return Fail(platform::Wrap(c.error(), "connect to target"));
    }
    r->listenAddrs_.push_back(listen->LocalAddr());
    r->listens_.push_back(std::move(*listen));
    r->targets_.push_back(std::move(*target));
  }
  r->clients_.resize(pairs.size());

  r->fwd_ = std::make_unique<Relay::Pump>(Direction::Forward, cfg.Forward, cfg.Seed, r->listens_,
                                          r->targets_);
  r->rev_ = std::make_unique<Relay::Pump>(
      Direction::Reverse, cfg.Reverse, cfg.Seed ^ 0xA5A5A5A5DEADBEEFULL, r->targets_, r->listens_);
  r->rev_->dests.resize(pairs.size());
  for (const Pair& pair : pairs) {
    r->rev_->targets.push_back(pair.Target);
    r->rev_->targetAny.push_back(pair.Target == wildcardOf(pair.Target, pair.Target.Port()));
  }
  return r;
}

Relay::Relay(const Config& cfg) : cfg_(cfg) {}

Relay::~Relay() { Stop(); }

void Relay::Start() {
  {
    std::lock_guard lock(doneMu_);
    if (started_) return;
    started_ = true;
    running_ = 2;
  }
  lastActivityNs_.store(now().count());
  fwdThread_ = std::thread([this] { run(*fwd_); });
  revThread_ = std::thread([this] { run(*rev_); });
}

void Relay::requestStop(bool idle) {
  if (stopping_.exchange(true)) return;
  if (idle) stoppedIdle_.store(true);
  std::lock_guard lock(stopMu_);
  stopCv_.notify_all();
}

void Relay::Stop() {
  requestStop(false);
  std::call_once(joinOnce_, [this] {
    if (fwdThread_.joinable()) fwdThread_.join();
    if (revThread_.joinable()) revThread_.join();
  });
}

bool Relay::Wait(Duration timeout) {
  std::unique_lock lock(doneMu_);
  return doneCv_.wait_for(lock, timeout, [this] { return started_ && running_ == 0; });
}

void Relay::threadDone() {
  std::lock_guard lock(doneMu_);
  if (--running_ == 0) doneCv_.notify_all();
}

DirectionStats Relay::Stats(Direction dir) const {
  return (dir == Direction::Forward ? fwd_ : rev_)->snapshot();
}

void Relay::run(Pump& p) {
  while (!stopping_.load(std::memory_order_relaxed)) {
    const Pipeline::Time t = now();
    const Pipeline::Time next = p.pipe.Advance(t);
    sendReady(p);
    if (const size_t got = receive(p, wakeAt(next, t)); got > 0) {
      takeIn(p, got);
      continue;  // more may be queued
    }
    p.publish();
    if (idleExpired()) {
      requestStop(true);
      break;
    }
  }
  // Datagrams still in the delay line, held back or queued are dropped with the relay.
  p.publish();
  threadDone();
}

// The next release time, the idle limit or the next look at the stop flag, whichever comes
// first.
platform::Deadline Relay::wakeAt(Pipeline::Time next, Pipeline::Time t) const {
  Pipeline::Time wake = std::min(next, t + stopCheck);
  if (cfg_.IdleTimeout.count() > 0) {
    wake = std::min(
        wake, Pipeline::Time(lastActivityNs_.load(std::memory_order_relaxed)) + cfg_.IdleTimeout);
  }
  return platform::Deadline(wake);
}

// Takes whatever is queued, else waits for a datagram on any of the pump's sockets until
// `until`; returns how many were read into the pump's batch.
size_t Relay::receive(Pump& p, platform::Deadline until) {
  const size_t want = std::min(batch, p.pipe.Free());
  if (want == 0) {
    // Every slot is taken: nothing can be read before something leaves.
    std::unique_lock lock(stopMu_);
    stopCv_.wait_until(lock, until, [this] { return stopping_.load(); });
    return 0;
  }
  const uint64_t all = ~uint64_t{0} >> (64 - p.in.size());  // 1 to MaxPairs pairs
  if (const size_t got = readQueued(p, want, all); got > 0) return got;
  const uint64_t ready = platform::WaitAnyReadable(p.inConns, until).value_or(0);
  return ready == 0 ? 0 : readQueued(p, want, ready);
}

// Reads without waiting what is queued on the sockets of the pairs in `ready` (a mask), sharing
// the `want` free slots out so that no pair's backlog crowds out another's: each socket, starting
// one further each turn, may take an equal part of what the ones before it left. Records each
// socket's run of the batch in p.runs.
size_t Relay::readQueued(Pump& p, size_t want, uint64_t ready) {
  const size_t pairs = p.in.size();
  size_t left = static_cast<size_t>(std::popcount(ready));
  size_t got = 0;
  p.nRuns = 0;
  for (size_t k = 0; k < pairs && left > 0 && got < want; ++k) {
    const size_t pair = (p.firstIn + k) % pairs;
    if ((ready >> pair & 1) == 0) continue;
    const size_t share = (want - got + left - 1) / left;
    --left;
    for (size_t i = got; i < got + share; ++i) {
      p.rslot[i] = p.pipe.Acquire();
      p.rd[i].buf = p.pipe.Buffer(p.rslot[i]);
    }
    // Nothing queued, or an error (such as the target's port being closed), reads as nothing.
    const size_t n = p.in[pair].ReadBatch(std::span(p.rd.data() + got, share)).value_or(0);
    for (size_t i = got + share; i-- > got + n;) p.pipe.Unacquire(p.rslot[i]);
    if (n > 0) {
      p.runs[p.nRuns++] = Pump::Run{static_cast<uint32_t>(pair), static_cast<uint32_t>(got),
                                    static_cast<uint32_t>(n)};
    }
    got += n;
  }
  p.firstIn = (p.firstIn + 1) % pairs;
  return got;
}

// Pushes the datagrams just read into the pipeline and sends what is due. The pairs' datagrams
// go in taking turns, as datagrams that reached a router together over several links would,
// rather than one pair's whole read ahead of the next pair's.
void Relay::takeIn(Pump& p, size_t got) {
  const Pipeline::Time t = now();
  lastActivityNs_.store(t.count(), std::memory_order_relaxed);
  // What fell due while this pump waited leaves ahead of what just arrived.
  p.pipe.Advance(t);
  size_t pushed = 0;
  for (uint32_t round = 0; pushed < got; ++round) {
    for (size_t r = 0; r < p.nRuns; ++r) {
      const Pump::Run& run = p.runs[r];
      if (round >= run.count) continue;
      const size_t i = run.start + round;
      ++pushed;
      const uint32_t slot = p.rslot[i];
      const platform::InDatagram& d = p.rd[i];
      ++p.local.Received;
      if (!admit(p, d, run.pair)) {
        p.pipe.Unacquire(slot);
        continue;
      }
      p.pipe.Push(slot, d.len, t, run.pair);
    }
  }
  p.pipe.Advance(t);
  sendReady(p);
  p.publish();
}

// False (and counted) for a datagram that is not relayed: one too long, or a reply that does
// not come from the pair's target. A datagram from a client makes it the one the pair's replies
// go to.
bool Relay::admit(Pump& p, const platform::InDatagram& d, uint32_t pair) {
  if (d.truncated) {
    ++p.local.Truncated;
    return false;
  }
  if (p.dir == Direction::Forward) {
    // Only this thread writes clients_, so reading it without the lock is safe here.
    platform::UDPAddr& client = clients_[pair];
    if (client.len == 0 || !(d.from == client)) {
      std::lock_guard lock(clientMu_);
      client = d.from;
      clientVersion_.fetch_add(1, std::memory_order_release);
    }
    return true;
  }
  if (!fromTarget(d.from, p.targets[pair], p.targetAny[pair] != 0)) {
    ++p.local.Unroutable;
    return false;
  }
  return true;
}

// Sends the pipeline's ready datagrams, each out of its own pair's socket: a run of datagrams of
// one pair goes in as few system calls as the kernel allows.
void Relay::sendReady(Pump& p) {
  const std::span<const uint32_t> ready = p.pipe.Ready();
  if (ready.empty()) return;
  refreshDestinations(p);
  for (size_t done = 0; done < ready.size();) {
    const uint32_t pair = p.pipe.Tag(ready[done]);
    size_t end = done + 1;
    while (end < ready.size() && end - done < batch && p.pipe.Tag(ready[end]) == pair) ++end;
    sendRun(p, pair, ready.subspan(done, end - done));
    done = end;
  }
  p.pipe.ClearReady();
}

// Sends up to a batch of one pair's datagrams; a datagram the kernel refuses is counted and
// skipped, and a reply for a pair that has seen no client yet is unroutable.
void Relay::sendRun(Pump& p, uint32_t pair, std::span<const uint32_t> slots) {
  if (p.dir == Direction::Reverse && p.dests[pair].len == 0) {
    p.local.Unroutable += slots.size();
    return;
  }
  size_t done = 0;
  while (done < slots.size()) {
    const size_t n = slots.size() - done;
    platform::Result<size_t> sent = size_t{0};
    if (p.dir == Direction::Forward) {  // the forward sockets are connected
      for (size_t i = 0; i < n; ++i) p.sdata[i] = p.pipe.Data(slots[done + i]);
      sent = p.out[pair].WriteBatchToPeer(std::span(p.sdata.data(), n));
    } else {
      for (size_t i = 0; i < n; ++i) {
        p.sout[i] = platform::OutDatagram{p.pipe.Data(slots[done + i]), &p.dests[pair]};
      }
      sent = p.out[pair].WriteBatch(std::span(p.sout.data(), n));
    }
    if (!sent || *sent == 0) {
      ++p.local.SendErrors;
      ++done;
      continue;
    }
    p.local.Forwarded += *sent;
    for (size_t i = 0; i < *sent; ++i) {
      p.local.BytesForwarded += p.pipe.Data(slots[done + i]).size();
    }
    done += *sent;
  }
}

// Reverse: picks up the pairs' latest client addresses. The forward sockets are connected and
// need none.
void Relay::refreshDestinations(Pump& p) {
  if (p.dir == Direction::Forward) return;
  const uint64_t v = clientVersion_.load(std::memory_order_acquire);
  if (v != p.destVersion) {
    std::lock_guard lock(clientMu_);
    p.dests = clients_;
    p.destVersion = clientVersion_.load(std::memory_order_relaxed);
  }
}

bool Relay::idleExpired() const {
  return cfg_.IdleTimeout.count() > 0 &&
         now() >=
             Pipeline::Time(lastActivityNs_.load(std::memory_order_relaxed)) + cfg_.IdleTimeout;
}

}  // namespace linkem
