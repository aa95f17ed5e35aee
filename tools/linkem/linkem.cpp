#include "tools/linkem/linkem.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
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

// One direction: reads from `in`, pushes into its pipeline, sends what leaves on `out`. Only its
// own thread touches it, except the published counters.
struct Relay::Pump {
  Pump(Direction d, const Impairment& imp, uint64_t seed, platform::UDPConn& from,
       platform::UDPConn& to)
      : dir(d), in(from), out(to), pipe(imp, seed) {}

  const Direction dir;
  platform::UDPConn& in;
  platform::UDPConn& out;  // Forward: connected to the target
  Pipeline pipe;

  // One batched read and one batched send.
  std::array<platform::InDatagram, batch> rd{};
  std::array<uint32_t, batch> rslot{};
  std::array<std::span<const uint8_t>, batch> sdata{};
  std::array<platform::OutDatagram, batch> sout{};

  platform::UDPAddr dest;  // Reverse: the client replies go to (len 0: none yet)
  uint64_t destVersion = 0;
  platform::UDPAddr target;  // Reverse: replies are taken only from here
  bool targetAny = false;    // the target is a wildcard address: any host at its port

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

// Settings a Pipeline cannot take, and a target without a port.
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
  if (cfg.Target.len == 0 || cfg.Target.Port() == 0) {
    return Fail(Errorf("the target address needs a port"));
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<Relay>> NewRelay(const Config& cfg) {
  if (auto ok = checkConfig(cfg); !ok) return Fail(ok.error());
  std::unique_ptr<Relay> r(new Relay(cfg));
  auto listen = platform::UDPConn::Listen(cfg.Listen);
  if (!listen) return Fail(platform::Wrap(listen.error(), "listen"));
  auto target = platform::UDPConn::Listen(wildcardOf(cfg.Target, 0));
  if (!target) return Fail(platform::Wrap(target.error(), "target socket"));
  for (auto* c : {&*listen, &*target}) {
    // The kernel may grant less; the relay works with what it gets.
    (void)c->SetReadBuffer(cfg.SocketBuffer);
    (void)c->SetWriteBuffer(cfg.SocketBuffer);
  }
  // A connected socket spares the kernel a route lookup per datagram on the busy forward path,
  // and takes replies from the target alone.
  if (auto c = target->Connect(cfg.Target); !c) {
    return Fail(platform::Wrap(c.error(), "connect to target"));
  }
  r->listen_.emplace(std::move(*listen));
  r->target_.emplace(std::move(*target));
  r->listenAddr_ = r->listen_->LocalAddr();

  r->fwd_ = std::make_unique<Relay::Pump>(Direction::Forward, cfg.Forward, cfg.Seed, *r->listen_,
                                          *r->target_);
  r->rev_ = std::make_unique<Relay::Pump>(
      Direction::Reverse, cfg.Reverse, cfg.Seed ^ 0xA5A5A5A5DEADBEEFULL, *r->target_, *r->listen_);
  r->rev_->target = cfg.Target;
  r->rev_->targetAny = cfg.Target == wildcardOf(cfg.Target, cfg.Target.Port());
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

// Takes whatever is queued, else waits for a datagram until `until`; returns how many were read
// into the pump's batch.
size_t Relay::receive(Pump& p, platform::Deadline until) {
  const size_t want = std::min(batch, p.pipe.Free());
  if (want == 0) {
    // Every slot is taken: nothing can be read before something leaves.
    std::unique_lock lock(stopMu_);
    stopCv_.wait_until(lock, until, [this] { return stopping_.load(); });
    return 0;
  }
  for (size_t i = 0; i < want; ++i) {
    p.rslot[i] = p.pipe.Acquire();
    p.rd[i].buf = p.pipe.Buffer(p.rslot[i]);
  }
  (void)p.in.SetReadDeadline(until);
  // A timeout or an error (such as the target's port being closed) reads as nothing.
  const size_t got = p.in.ReadBatch(std::span(p.rd.data(), want)).value_or(0);
  for (size_t i = want; i-- > got;) p.pipe.Unacquire(p.rslot[i]);
  return got;
}

// Pushes the datagrams just read into the pipeline and sends what is due.
void Relay::takeIn(Pump& p, size_t got) {
  const Pipeline::Time t = now();
  lastActivityNs_.store(t.count(), std::memory_order_relaxed);
  // What fell due while this pump waited leaves ahead of what just arrived.
  p.pipe.Advance(t);
  for (size_t i = 0; i < got; ++i) {
    const uint32_t slot = p.rslot[i];
    const platform::InDatagram& d = p.rd[i];
    ++p.local.Received;
    if (!admit(p, d)) {
      p.pipe.Unacquire(slot);
      continue;
    }
    p.pipe.Push(slot, d.len, t);
  }
  p.pipe.Advance(t);
  sendReady(p);
  p.publish();
}

// False (and counted) for a datagram that is not relayed: one too long, or a reply that does
// not come from the target. A datagram from a client makes it the one replies go to.
bool Relay::admit(Pump& p, const platform::InDatagram& d) {
  if (d.truncated) {
    ++p.local.Truncated;
    return false;
  }
  if (p.dir == Direction::Forward) {
    // Only this thread writes client_, so reading it without the lock is safe here.
    if (p.destVersion == 0 || !(d.from == client_)) {
      std::lock_guard lock(clientMu_);
      client_ = d.from;
      p.destVersion = clientVersion_.fetch_add(1, std::memory_order_release) + 1;
    }
    return true;
  }
  if (!fromTarget(d.from, p.target, p.targetAny)) {
    ++p.local.Unroutable;
    return false;
  }
  return true;
}

// Sends the pipeline's ready datagrams in batches; a datagram the kernel refuses is counted and
// skipped.
void Relay::sendReady(Pump& p) {
  const std::span<const uint32_t> ready = p.pipe.Ready();
  if (ready.empty()) return;
  if (!haveDestination(p)) {
    p.local.Unroutable += ready.size();
    p.pipe.ClearReady();
    return;
  }
  size_t done = 0;
  while (done < ready.size()) {
    const size_t n = std::min(batch, ready.size() - done);
    platform::Result<size_t> sent = size_t{0};
    if (p.dir == Direction::Forward) {  // the forward socket is connected
      for (size_t i = 0; i < n; ++i) p.sdata[i] = p.pipe.Data(ready[done + i]);
      sent = p.out.WriteBatchToPeer(std::span(p.sdata.data(), n));
    } else {
      for (size_t i = 0; i < n; ++i) {
        p.sout[i] = platform::OutDatagram{p.pipe.Data(ready[done + i]), &p.dest};
      }
      sent = p.out.WriteBatch(std::span(p.sout.data(), n));
    }
    if (!sent || *sent == 0) {
      ++p.local.SendErrors;
      ++done;
      continue;
    }
    p.local.Forwarded += *sent;
    for (size_t i = 0; i < *sent; ++i) {
      p.local.BytesForwarded += p.pipe.Data(ready[done + i]).size();
    }
    done += *sent;
  }
  p.pipe.ClearReady();
}

// Forward: always (the socket is connected). Reverse: picks up the latest client address; false
// while no client has been seen.
bool Relay::haveDestination(Pump& p) {
  if (p.dir == Direction::Forward) return true;
  const uint64_t v = clientVersion_.load(std::memory_order_acquire);
  if (v != p.destVersion) {
    std::lock_guard lock(clientMu_);
    p.dest = client_;
    p.destVersion = clientVersion_.load(std::memory_order_relaxed);
  }
  return p.dest.len != 0;
}

bool Relay::idleExpired() const {
  return cfg_.IdleTimeout.count() > 0 &&
         now() >=
             Pipeline::Time(lastActivityNs_.load(std::memory_order_relaxed)) + cfg_.IdleTimeout;
}

}  // namespace linkem
