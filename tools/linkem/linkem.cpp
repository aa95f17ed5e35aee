#include "tools/linkem/linkem.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <span>
#include <vector>

#include "platform/textfmt.h"

namespace linkem {
namespace {

using Clock = std::chrono::steady_clock;
using platform::Errorf;
using platform::Fail;
using platform::Result;

constexpr size_t Batch = 64;
// Datagrams one direction can hold at once (in the delay line, held back, queued, in a batch).
// The arena is reserved, not touched, so unused slots cost no memory.
constexpr uint32_t PoolSize = 8192;
constexpr size_t MaxHeld = 256;
// Longest a pump waits on its socket before it looks at the stop flag again.
constexpr int64_t StopCheckNs = 10'000'000;

int64_t NowNs() { return Clock::now().time_since_epoch().count(); }

// xoshiro256** seeded through splitmix64: fast, good enough, and the same on every platform.
class Rng {
 public:
  explicit Rng(uint64_t seed) {
    for (auto& w : s_) {
      seed += 0x9E3779B97F4A7C15ULL;
      uint64_t z = seed;
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
      w = z ^ (z >> 31);
    }
  }
  uint64_t Next() {
    const uint64_t result = rotl(s_[1] * 5, 7) * 9;
    const uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
  }
  // Uniform in [0, 1).
  double Uniform() { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }
  // True with probability p; draws nothing when p is 0, so settings that are off do not shift
  // the stream of the others.
  bool Chance(double p) { return p > 0 && Uniform() < p; }

 private:
  static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  std::array<uint64_t, 4> s_{};
};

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

Result<double> parseProbability(std::string_view key, std::string_view v) {
  double d = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
  if (ec != std::errc() || p != v.data() + v.size() || !(d >= 0 && d <= 1)) {
    return Fail(Errorf("{}: want a probability between 0 and 1, got \"{}\"", key, v));
  }
  return d;
}

Result<uint64_t> parseCount(std::string_view key, std::string_view v) {
  uint64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size()) {
    return Fail(Errorf("{}: want a whole number, got \"{}\"", key, v));
  }
  return n;
}

std::string formatDur(Duration d) {
  const int64_t ns = d.count();
  if (ns % 1'000'000'000 == 0) return fmt::format("{}s", ns / 1'000'000'000);
  if (ns % 1'000'000 == 0) return fmt::format("{}ms", ns / 1'000'000);
  if (ns % 1'000 == 0) return fmt::format("{}us", ns / 1'000);
  return fmt::format("{}ns", ns);
}

}  // namespace

bool Impairment::Active() const {
  return Loss > 0 || BurstEnter > 0 || Duplicate > 0 || Reorder > 0 || Delay.count() > 0 ||
         Jitter.count() > 0 || Corrupt > 0 || RateBytesPerSec > 0;
}

Result<Duration> ParseDuration(std::string_view text) {
  if (auto d = platform::ParseDuration(text)) return *d;
  // Name the first unit that is none, the likeliest slip.
  auto isNumber = [](char c) { return (c >= '0' && c <= '9') || c == '.'; };
  std::string_view s = text;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  while (!s.empty()) {
    size_t i = 0;
    while (i < s.size() && isNumber(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !isNumber(s[j])) ++j;
    const std::string_view unit = s.substr(i, j - i);
    if (i > 0 && !unit.empty() && !platform::ParseDuration(fmt::format("1{}", unit))) {
      return Fail(Errorf("invalid duration \"{}\": unknown unit \"{}\"", text, unit));
    }
    s.remove_prefix(j);
  }
  return Fail(Errorf("invalid duration \"{}\"", text));
}

Result<void> ParseImpairment(std::string_view text, Impairment* into) {
  Impairment imp = *into;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (item.empty()) continue;
    const size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      return Fail(Errorf("\"{}\": want key=value", item));
    }
    const std::string_view key = item.substr(0, eq);
    const std::string_view val = item.substr(eq + 1);
    auto prob = [&](double* field) -> Result<void> {
      auto r = parseProbability(key, val);
      if (!r) return Fail(r.error());
      *field = *r;
      return {};
    };
    auto dur = [&](Duration* field) -> Result<void> {
      auto r = ParseDuration(val);
      if (!r) return Fail(platform::Wrap(r.error(), key));
      if (r->count() < 0) return Fail(Errorf("{}: must not be negative", key));
      *field = *r;
      return {};
    };
    auto count = [&](uint64_t* field) -> Result<void> {
      auto r = parseCount(key, val);
      if (!r) return Fail(r.error());
      *field = *r;
      return {};
    };
    Result<void> r;
    if (key == "loss") r = prob(&imp.Loss);
    else if (key == "burst-enter") r = prob(&imp.BurstEnter);
    else if (key == "burst-exit") r = prob(&imp.BurstExit);
    else if (key == "burst-loss") r = prob(&imp.BurstLoss);
    else if (key == "dup") r = prob(&imp.Duplicate);
    else if (key == "reorder") r = prob(&imp.Reorder);
    else if (key == "corrupt") r = prob(&imp.Corrupt);
    else if (key == "delay") r = dur(&imp.Delay);
    else if (key == "jitter") r = dur(&imp.Jitter);
    else if (key == "reorder-hold") r = dur(&imp.ReorderMaxHold);
    else if (key == "rate") r = count(&imp.RateBytesPerSec);
    else if (key == "queue") r = count(&imp.QueueBytes);
    else if (key == "reorder-gap") {
      uint64_t g = 0;
      r = count(&g);
      if (r && (g < 1 || g > 1000)) r = Fail(Errorf("reorder-gap: want 1 to 1000, got {}", g));
      if (r) imp.ReorderGap = static_cast<int64_t>(g);
    } else {
      return Fail(Errorf("unknown setting \"{}\"", key));
    }
    if (!r) return r;
  }
  *into = imp;
  return {};
}

std::string FormatImpairment(const Impairment& imp) {
  std::string s;
  auto add = [&](std::string item) {
    if (!s.empty()) s.push_back(' ');
    s += item;
  };
  if (imp.Loss > 0) add(fmt::format("loss={}", imp.Loss));
  if (imp.BurstEnter > 0) {
    add(fmt::format("burst-enter={} burst-exit={} burst-loss={}", imp.BurstEnter, imp.BurstExit,
                    imp.BurstLoss));
  }
  if (imp.Duplicate > 0) add(fmt::format("dup={}", imp.Duplicate));
  if (imp.Reorder > 0) {
    add(fmt::format("reorder={} reorder-gap={} reorder-hold={}", imp.Reorder, imp.ReorderGap,
                    formatDur(imp.ReorderMaxHold)));
  }
  if (imp.Delay.count() > 0) add("delay=" + formatDur(imp.Delay));
  if (imp.Jitter.count() > 0) add("jitter=" + formatDur(imp.Jitter));
  if (imp.Corrupt > 0) add(fmt::format("corrupt={}", imp.Corrupt));
  if (imp.RateBytesPerSec > 0) add(fmt::format("rate={}", imp.RateBytesPerSec));
  if (imp.QueueBytes > 0) add(fmt::format("queue={}", imp.QueueBytes));
  return s.empty() ? "none" : s;
}

// One direction: reads from `in`, impairs, writes to `outConn`. Only its own thread touches it,
// except the published counters.
struct Relay::Pump {
  Direction dir;
  platform::UDPConn* in = nullptr;
  platform::UDPConn* outConn = nullptr;  // Forward: connected to the target
  Impairment imp;
  Rng rng;
  bool badState = false;
  bool active = false;

  std::unique_ptr<uint8_t[]> arena;
  std::vector<uint32_t> lens;      // per slot
  std::vector<uint8_t> holdFlags;  // per slot: to be held back for reordering
  std::vector<uint32_t> freeList;

  struct Timed {
    int64_t at;
    uint64_t seq;
    uint32_t slot;
  };
  std::vector<Timed> delayLine;  // min-heap on (at, seq)
  uint64_t nextSeq = 0;

  struct Held {
    uint32_t slot;
    int64_t remaining;
    int64_t deadline;
  };
  std::vector<Held> held;

  std::vector<uint32_t> ring;  // rate-cap queue, FIFO
  size_t ringHead = 0;
  size_t ringCount = 0;
  uint64_t queuedBytes = 0;
  uint64_t queueLimit = 0;
  double tokens = 0;
  double bucketDepth = 0;
  int64_t lastRefill = 0;

  std::vector<uint32_t> out;  // ready to send, in order

  std::array<platform::InDatagram, Batch> rd{};
  std::array<uint32_t, Batch> rslot{};
  std::array<std::span<const uint8_t>, Batch> sdata{};
  std::array<platform::OutDatagram, Batch> sout{};

  platform::UDPAddr dest;  // Reverse: the client replies go to (len 0: none yet)
  uint64_t destVersion = 0;
  platform::UDPAddr target;  // Reverse: replies are taken only from here
  bool targetAny = false;    // the target is a wildcard address: any host at its port

  DirectionStats local;
  struct Published {
    std::atomic<uint64_t> received{0}, forwarded{0}, lost{0}, queueDropped{0}, duplicated{0},
        corrupted{0}, reordered{0}, truncated{0}, unroutable{0}, sendErrors{0}, bytes{0};
  } pub;

  Pump(Direction d, const Impairment& i, uint64_t seed)
      : dir(d), imp(i), rng(seed), active(i.Active()) {
    arena.reset(new uint8_t[size_t{PoolSize} * MaxDatagram]);
    lens.assign(PoolSize, 0);
    holdFlags.assign(PoolSize, 0);
    freeList.reserve(PoolSize);
    for (uint32_t s = PoolSize; s-- > 0;) freeList.push_back(s);
    delayLine.reserve(PoolSize);
    held.reserve(MaxHeld);
    ring.assign(PoolSize, 0);
    out.reserve(PoolSize);
    if (imp.RateBytesPerSec > 0) {
      const double rate = static_cast<double>(imp.RateBytesPerSec);
      queueLimit = imp.QueueBytes > 0 ? imp.QueueBytes
                                      : std::max<uint64_t>(imp.RateBytesPerSec / 20, 64 * 1024);
      bucketDepth = std::max(rate * 0.005, 8192.0);
      tokens = bucketDepth;
    }
  }

  uint8_t* data(uint32_t slot) { return arena.get() + size_t{slot} * MaxDatagram; }
  void release(uint32_t slot) { freeList.push_back(slot); }

  void publish() {
    pub.received.store(local.Received, std::memory_order_relaxed);
    pub.forwarded.store(local.Forwarded, std::memory_order_relaxed);
    pub.lost.store(local.Lost, std::memory_order_relaxed);
    pub.queueDropped.store(local.QueueDropped, std::memory_order_relaxed);
    pub.duplicated.store(local.Duplicated, std::memory_order_relaxed);
    pub.corrupted.store(local.Corrupted, std::memory_order_relaxed);
    pub.reordered.store(local.Reordered, std::memory_order_relaxed);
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

  // --- the stages a datagram goes through, in order ---

  // Arrival: loss, corruption, duplication and the reorder decision, in a fixed order of draws.
  void arrive(uint32_t slot, int64_t now) {
    if (!active) {
      out.push_back(slot);
      return;
    }
    if (imp.BurstEnter > 0) {
      if (badState) {
        if (rng.Chance(imp.BurstExit)) badState = false;
      } else if (rng.Chance(imp.BurstEnter)) {
        badState = true;
      }
    }
    const bool lostIndependent = rng.Chance(imp.Loss);
    const bool lostBurst = badState && rng.Chance(imp.BurstLoss);
    if (lostIndependent || lostBurst) {
      ++local.Lost;
      release(slot);
      return;
    }
    const uint32_t len = lens[slot];
    if (rng.Chance(imp.Corrupt) && len > CorruptOffset) {
      const uint64_t r = rng.Next();
      const size_t pos = CorruptOffset + (r % (len - CorruptOffset));
      data(slot)[pos] ^= static_cast<uint8_t>(1 + ((r >> 32) % 255));  // never a no-op
      ++local.Corrupted;
    }
    holdFlags[slot] = rng.Chance(imp.Reorder) ? 1 : 0;
    uint32_t dup = UINT32_MAX;
    if (rng.Chance(imp.Duplicate) && !freeList.empty()) {
      dup = freeList.back();
      freeList.pop_back();
      std::memcpy(data(dup), data(slot), len);
      lens[dup] = len;
      holdFlags[dup] = 0;
      ++local.Duplicated;
    }
    delay(slot, now);
    if (dup != UINT32_MAX) delay(dup, now);
  }

  void delay(uint32_t slot, int64_t now) {
    if (imp.Delay.count() == 0 && imp.Jitter.count() == 0) {
      afterDelay(slot, now);
      return;
    }
    int64_t at = now + imp.Delay.count();
    if (imp.Jitter.count() > 0) {
      at += static_cast<int64_t>(rng.Uniform() * static_cast<double>(imp.Jitter.count()));
    }
    delayLine.push_back(Timed{at, nextSeq++, slot});
    std::push_heap(delayLine.begin(), delayLine.end(), later);
  }

  static bool later(const Timed& a, const Timed& b) {
    return a.at != b.at ? a.at > b.at : a.seq > b.seq;
  }

  void afterDelay(uint32_t slot, int64_t now) {
    if (holdFlags[slot] && held.size() < MaxHeld) {
      held.push_back(Held{slot, imp.ReorderGap, now + imp.ReorderMaxHold.count()});
      ++local.Reordered;
      return;
    }
    toRate(slot, now);
    // One more datagram has overtaken every held one.
    for (size_t i = 0; i < held.size();) {
      if (--held[i].remaining <= 0) {
        toRate(held[i].slot, now);
        held.erase(held.begin() + static_cast<ptrdiff_t>(i));
      } else {
        ++i;
      }
    }
  }

  void toRate(uint32_t slot, int64_t now) {
    (void)now;
    if (imp.RateBytesPerSec == 0) {
      out.push_back(slot);
      return;
    }
    if (queuedBytes + lens[slot] > queueLimit) {
      ++local.QueueDropped;
      release(slot);
      return;
    }
    ring[(ringHead + ringCount) % ring.size()] = slot;
    ++ringCount;
    queuedBytes += lens[slot];
  }

  // Moves everything that is due to `out`; returns the time of the next thing that will be due
  // (INT64_MAX when nothing waits).
  int64_t due(int64_t now) {
    int64_t next = INT64_MAX;
    while (!delayLine.empty() && delayLine.front().at <= now) {
      std::pop_heap(delayLine.begin(), delayLine.end(), later);
      const uint32_t slot = delayLine.back().slot;
      delayLine.pop_back();
      afterDelay(slot, now);
    }
    if (!delayLine.empty()) next = delayLine.front().at;
    for (size_t i = 0; i < held.size();) {
      if (held[i].deadline <= now) {
        toRate(held[i].slot, now);
        held.erase(held.begin() + static_cast<ptrdiff_t>(i));
      } else {
        next = std::min(next, held[i].deadline);
        ++i;
      }
    }
    if (imp.RateBytesPerSec > 0) {
      const double rate = static_cast<double>(imp.RateBytesPerSec);
      tokens = std::min(bucketDepth, tokens + rate * static_cast<double>(now - lastRefill) * 1e-9);
      lastRefill = now;
      while (ringCount > 0) {
        const uint32_t slot = ring[ringHead];
        if (tokens < lens[slot]) {
          const double wait = (lens[slot] - tokens) / rate * 1e9;
          next = std::min(next, now + static_cast<int64_t>(wait) + 1);
          break;
        }
        tokens -= lens[slot];
        queuedBytes -= lens[slot];
        ringHead = (ringHead + 1) % ring.size();
        --ringCount;
        out.push_back(slot);
      }
    }
    return next;
  }
};

Result<std::unique_ptr<Relay>> NewRelay(const Config& cfg) {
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

  r->fwd_ = std::make_unique<Relay::Pump>(Direction::Forward, cfg.Forward, cfg.Seed);
  r->fwd_->in = &*r->listen_;
  r->fwd_->outConn = &*r->target_;
  r->rev_ = std::make_unique<Relay::Pump>(Direction::Reverse, cfg.Reverse,
                                   cfg.Seed ^ 0xA5A5A5A5DEADBEEFULL);
  r->rev_->in = &*r->target_;
  r->rev_->outConn = &*r->listen_;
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
  lastActivityNs_.store(NowNs());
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
  const int64_t idleNs = cfg_.IdleTimeout.count();
  p.lastRefill = NowNs();
  auto sendOut = [&] {
    if (p.out.empty()) return;
    if (p.dir == Direction::Reverse) {
      const uint64_t v = clientVersion_.load(std::memory_order_acquire);
      if (v != p.destVersion) {
        std::lock_guard lock(clientMu_);
        p.dest = client_;
        p.destVersion = clientVersion_.load(std::memory_order_relaxed);
      }
      if (p.dest.len == 0) {
        p.local.Unroutable += p.out.size();
        for (uint32_t s : p.out) p.release(s);
        p.out.clear();
        return;
      }
    }
    size_t done = 0;
    while (done < p.out.size()) {
      const size_t n = std::min(Batch, p.out.size() - done);
      platform::Result<size_t> sent = size_t{0};
      if (p.dir == Direction::Forward) {  // the forward socket is connected
        for (size_t i = 0; i < n; ++i) {
          const uint32_t slot = p.out[done + i];
          p.sdata[i] = {p.data(slot), p.lens[slot]};
        }
        sent = p.outConn->WriteBatchToPeer(std::span(p.sdata.data(), n));
      } else {
        for (size_t i = 0; i < n; ++i) {
          const uint32_t slot = p.out[done + i];
          p.sout[i] = platform::OutDatagram{{p.data(slot), p.lens[slot]}, &p.dest};
        }
        sent = p.outConn->WriteBatch(std::span(p.sout.data(), n));
      }
      size_t k = 0;
      if (!sent || *sent == 0) {
        ++p.local.SendErrors;  // skip the datagram the kernel refused
        k = 1;
      } else {
        k = *sent;
        p.local.Forwarded += k;
        for (size_t i = 0; i < k; ++i) p.local.BytesForwarded += p.lens[p.out[done + i]];
      }
      for (size_t i = 0; i < k; ++i) p.release(p.out[done + i]);
      done += k;
    }
    p.out.clear();
  };

  while (!stopping_.load(std::memory_order_relaxed)) {
    int64_t now = NowNs();
    const int64_t next = p.active ? p.due(now) : INT64_MAX;
    sendOut();

    // Take whatever is queued, else wait for a datagram until the next release time, the idle
    // limit or the next look at the stop flag, whichever comes first.
    int64_t wakeAt = std::min(next, now + StopCheckNs);
    if (idleNs > 0) wakeAt = std::min(wakeAt, lastActivityNs_.load(std::memory_order_relaxed) + idleNs);
    const platform::Deadline deadline{std::chrono::nanoseconds(wakeAt)};
    const size_t want = std::min(Batch, p.freeList.size());
    size_t got = 0;
    if (want > 0) {
      for (size_t i = 0; i < want; ++i) {
        const uint32_t slot = p.freeList.back();
        p.freeList.pop_back();
        p.rslot[i] = slot;
        p.rd[i].buf = std::span(p.data(slot), MaxDatagram);
      }
      (void)p.in->SetReadDeadline(deadline);
      // A timeout or an error (such as the target's port being closed) reads as nothing.
      got = p.in->ReadBatch(std::span(p.rd.data(), want)).value_or(0);
      for (size_t i = want; i-- > got;) p.freeList.push_back(p.rslot[i]);
    } else {
      // Every slot is taken: nothing can be read before something leaves.
      std::unique_lock lock(stopMu_);
      stopCv_.wait_until(lock, deadline, [this] { return stopping_.load(); });
    }
    if (got > 0) {
      now = NowNs();
      lastActivityNs_.store(now, std::memory_order_relaxed);
      // What fell due while this pump waited leaves ahead of what just arrived.
      if (p.active) p.due(now);
      for (size_t i = 0; i < got; ++i) {
        const uint32_t slot = p.rslot[i];
        const platform::InDatagram& d = p.rd[i];
        ++p.local.Received;
        if (d.truncated) {
          ++p.local.Truncated;
          p.release(slot);
          continue;
        }
        if (p.dir == Direction::Forward) {
          // Only this thread writes client_, so reading it without the lock is safe here.
          if (p.destVersion == 0 || !(d.from == client_)) {
            std::lock_guard lock(clientMu_);
            client_ = d.from;
            p.destVersion = clientVersion_.fetch_add(1, std::memory_order_release) + 1;
          }
        } else if (!fromTarget(d.from, p.target, p.targetAny)) {
          ++p.local.Unroutable;
          p.release(slot);
          continue;
        }
        p.lens[slot] = static_cast<uint32_t>(d.len);
        p.arrive(slot, now);
      }
      if (p.active) p.due(now);
      sendOut();
      p.publish();
      continue;  // more may be queued
    }
    p.publish();
    if (idleNs > 0 && NowNs() >= lastActivityNs_.load(std::memory_order_relaxed) + idleNs) {
      requestStop(true);
      break;
    }
  }
  // Datagrams still in the delay line, held back or queued are dropped with the relay.
  p.publish();
  threadDone();
}

}  // namespace linkem
