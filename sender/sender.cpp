#include "sender/sender.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>

#include "platform/log.h"
#include "platform/textfmt.h"
#include "protocol/header.h"
#include "protocol/payload.h"
#include "sender/assembler.h"
#include "sender/blockplan.h"
#include "sender/heartbeats.h"
#include "sender/pacer.h"
#include "sender/progress.h"
#include "sender/rate.h"
#include "sender/repair.h"
#include "sender/source.h"

namespace sender {

const platform::Error ErrNoAnswer = platform::NewError("no answer from the receiver");
const platform::Error ErrRejected = platform::NewError("receiver rejected the session");
const platform::Error ErrReceiverSilent = platform::NewError("receiver fell silent");
const platform::Error ErrInterrupted = platform::NewError("interrupted");

namespace {

using namespace std::chrono_literals;
using platform::Fail;
using platform::Result;

constexpr size_t batch = 64;
constexpr size_t inBatch = 16;
constexpr size_t inBufSize = 2048;
constexpr size_t maxNameLen = ChunkSize - static_cast<size_t>(protocol::SessionReqFixedSize);
// What may leave before any heartbeat has shown a round trip: the path's rate and delay are
// unknown yet, and a long, slow path must not be flooded for a whole round trip. All of it may
// leave right behind the first SESSION_REQ, before any answer: the receiver reads it once it has
// admitted the session (within a millisecond, while the data comes paced), so the link is busy
// from the start instead of idle for the round trip and the receiver's first heartbeat period
// (0.7 s on a 600 ms path). Lost with a lost request, it is repaired like any other loss.
constexpr double initialWindow = 2e6;
// The receiver's first heartbeat of a session leaves one period after it accepted the request,
// the period of a receiver that has had nothing yet.
constexpr auto receiverFirstHeartbeat = protocol::HeartbeatInterval(0);
// While the receiver still waits for data it hears from the sender at least this often, whatever
// the rate and even when everything has gone out: it ends a session after 5 s of silence.
constexpr auto keepAliveEvery = std::chrono::milliseconds(500);
// Once everything has gone out, the receiver may have verified the file already: it answers the
// session's DATA with TRANSFER_COMPLETE again, ten times a second at most, until its teardown
// ends (about 7 s after it verified). On a return path that loses most datagrams, each datagram
// sent then is one more chance to hear that the file arrived before this side gives up (5 s of
// silence): at 85 % loss, 50 chances all fail about once in 3,000 transfers, 25 once in 60.
constexpr auto closingProbeEvery = std::chrono::milliseconds(100);

double seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

double Summary::Goodput() const {
  const double s = seconds(Elapsed);
  return s > 0 ? static_cast<double>(FileSize) / s : 0;
}

std::string FormatSummary(const Summary& s) {
  std::string line = fmt::format(
      "sent {}: {} bytes in {} ({}/s), {} chunks, {} retransmitted, {} parity shards sent",
      platform::Quote(s.Name), s.FileSize,
      platform::FormatDuration(std::chrono::duration_cast<std::chrono::milliseconds>(s.Elapsed)),
      FormatBytes(s.Goodput()), s.Chunks, s.Retransmitted, s.ParitySent);
  if (s.Dropped > 0) line += fmt::format(", {} dropped on purpose", s.Dropped);
  return line;
}

std::string FormatInterrupted(const Summary& s) {
  std::string line = fmt::format(
      "interrupted after {}: {} of {} bytes of {} confirmed, {} DATA datagrams sent ({} "
      "retransmitted), {} parity shards sent",
      platform::FormatDuration(std::chrono::duration_cast<std::chrono::milliseconds>(s.Elapsed)),
      s.Confirmed, s.FileSize, platform::Quote(s.Name), s.DataSent, s.Retransmitted, s.ParitySent);
  if (s.Dropped > 0) line += fmt::format(", {} dropped on purpose", s.Dropped);
  return line;
}

std::string RejectReasonText(uint8_t reason) {
  switch (reason) {
    case protocol::RejectSessionIDCollision:
      return "session ID collision";
    case protocol::RejectHashMismatch:
      return "hash mismatch (the file arrived damaged or changed while it was being sent)";
    case protocol::RejectServerBusy:
      return "server busy";
    default:
      return fmt::format("unknown reason {}", reason);
  }
}

// The session's parts, built and destroyed in this order: what a part uses is declared above it.
struct Sender::State {
  Config cfg;
  FileSource file;
  BlockPlan plan;
  platform::UDPConn conn;
  platform::UDPAddr to;
  std::string name;
  uint32_t sessionID;
  uint64_t checksum = 0;
  Duration silence{};
  const platform::Interrupt* interrupt = nullptr;
  const platform::Clock* clock = &platform::RealClock();

  Pacer pacer;
  RateController rate;
  SendTimes sendTimes;
  RepairScheduler repair;
  BlockAssembler assembler;
  BlockAssembler lateParity;  // the parity of blocks that left before the loss was known
  Counters counters;
  HeartbeatTracker heartbeats;

  std::unique_ptr<uint8_t[]> repairSlots;  // one batch of repaired DATA datagrams
  std::array<std::span<const uint8_t>, batch> out;
  std::unique_ptr<uint8_t[]> inBufs;
  std::array<platform::InDatagram, inBatch> in;
  std::array<uint8_t, HeaderSize> ackClose{};
  std::mt19937_64 dropRng;

  int sendFailures = 0;     // batches refused in a row
  bool windowFull = false;  // the last batch stopped at the in-flight limit
  ParityMix parityMix;
  uint64_t lateNext = 0;  // blocks [lateNext, lateEnd) left without parity, which is still to go
  uint64_t lateEnd = 0;
  TimePoint lastSent{};  // when the last datagram left
  bool accepted = false;
  // A heartbeat showed every chunk received: nothing is left to send, and the receiver may take
  // long to write and sync the file before it answers.
  bool fileReceived = false;
  TimePoint lastProbe{};  // when the last closing probe left, or the whole file was shown
  bool closing = false;
  TimePoint firstRequest{};
  TimePoint lastHeard{};
  TimePoint firstComplete{};

  State(Config c, FileSource f, BlockPlan p, platform::UDPConn socket, uint32_t id,
        const RateLimits& limits, double overheadGuess)
      : cfg(std::move(c)),
        file(std::move(f)),
        plan(p),
        conn(std::move(socket)),
        sessionID(id),
        pacer(NewPacer(1, TimePoint{})),
        rate(NewRateController(limits)),
        repair(NewRepairScheduler(p.TotalChunks, cfg.MinHoldoff)),
        assembler(plan, file, id),
        lateParity(plan, file, id),
        heartbeats(overheadGuess) {}

  bool quiet() const { return cfg.Quiet; }
  bool interrupted() const { return interrupt != nullptr && interrupt->Raised(); }
  // The silence that ends the session now.
  Duration silenceLimit() const {
    return fileReceived ? std::max(silence, cfg.CloseTimeout) : silence;
  }

  // The phases of a session, in order.
  Result<void> hash();
  Result<void> announce();
  Result<void> transfer();
  Result<void> close();

  Result<void> announceUntil(TimePoint probeAt);
  Result<void> transferUntilComplete(Progress& progress);
  TimePoint nextWake(TimePoint now, TimePoint progressDue);
  platform::Error silenceError() const;

  // Sending.
  struct Outgoing {  // one batch being filled
    size_t taken = 0;
    size_t queued = 0;  // in `out`
    size_t repairsUsed = 0;
  };
  Result<size_t> sendBatch(TimePoint now);
  double inFlightLimit() const;
  bool windowReached(double window, bool blind) const;
  Result<void> loadNextBlock();
  int64_t autoParity(uint64_t g);
  bool lateParityDue() const;
  Result<bool> loadLateParity();
  Result<void> takeRepair(uint64_t chunk, TimePoint now, Outgoing& b);
  void takeOriginal(TimePoint now, Outgoing& b);
  // What a datagram is, as the counters tell it apart.
  enum class Kind { Data, Parity, LateParity };
  void take(std::span<const uint8_t> d, Kind kind, TimePoint now, Outgoing& b);
  bool dropOnPurpose();
  Result<void> flush(const Outgoing& b, TimePoint now);
  Result<void> keepAlive(TimePoint now);
  Duration keepAliveInterval() const {
    const bool allOut = assembler.Done() && !repair.Pending() && !lateParityDue();
    return allOut ? Duration(closingProbeEvery) : Duration(keepAliveEvery);
  }
  Result<void> closingProbe(TimePoint now);

  // Receiving.
  Result<void> receive(TimePoint until);
  Result<void> handle(const platform::InDatagram& d, TimePoint now);
  void onHeartbeat(const protocol::HeartbeatPayload& hb, TimePoint now);
  bool showsWholeFile(const protocol::HeartbeatPayload& hb) const;
  void setHoldoff();
  void probeTailIfStuck(const protocol::HeartbeatPayload& hb);
};

// Parity for the random loss the heartbeats show (an overflow is answered by the rate, not by
// parity), leaving the share of blocks that BlockFailureBudget allows to NACKs. A block that
// leaves before any heartbeat has shown the loss (the first window) goes without: its parity
// follows once the loss is known. (Sized for no loss, such blocks failed on a lossy link, and
// their repairs, ten blocks at a time behind the watermark, held it back for seconds on a long
// path while every block after them waited to be written.)
int64_t Sender::State::autoParity(uint64_t g) {
  if (!rate.LossKnown()) {
    lateEnd = g + 1;
    return 0;
  }
  const double blockBytes = static_cast<double>(plan.BlockSize * MaxDatagram);
  const double blocksPerRound = rate.Rate() / blockBytes * rate.RoundLength();
  const bool lastRound = static_cast<double>(plan.TotalBlocks - g) <= blocksPerRound;
  // (A file shorter than a round has only its own blocks in the last one.)
  const double blocks = std::min(blocksPerRound, static_cast<double>(plan.TotalBlocks));
  return parityMix.Next(rate.LossFloor(), BlockFailureBudget(blocks, rate.ShortPath(), lastRound),
                        rate.ShortPath(), static_cast<int64_t>(plan.BlockSize));
}

Result<void> Sender::State::loadNextBlock() {
  return assembler.LoadNext(plan.AutoSized() ? autoParity(assembler.NextBlock()) : plan.Parity);
}

// Fills one batch with what the pacer allows (repairs first, then the next first copies) and
// sends it. Returns how many datagrams were taken (sent or dropped on purpose).
Result<size_t> Sender::State::sendBatch(TimePoint now) {
  Outgoing b;
  const double window = inFlightLimit();
  // Before the path has shown a round trip, only the first window goes out.
  const bool blind = rate.MinRoundTrip() == 0;
  windowFull = false;
  while (b.taken < batch && pacer.WaitFor(now, MaxDatagram).count() == 0) {
    // Repairs are not held by the windows: they are few (a heartbeat's NACKs, each once per
    // hold-off), and the watermark they let move is what shows the first round trip, which
    // ends the first window.
    if (auto c = repair.Next(now)) {
      if (auto r = takeRepair(*c, now, b); !r) return Fail(r.error());
      continue;
    }
    if (windowReached(window, blind)) {
      windowFull = true;
      break;
    }
    if (lateParityDue()) {
      if (lateParity.BlockTaken()) {
        if (b.queued > 0) break;  // the batch may still point into its buffer: send it first
        auto loaded = loadLateParity();
        if (!loaded) return Fail(loaded.error());
        if (!*loaded) continue;
      }
      take(lateParity.Take().Bytes, Kind::LateParity, now, b);
      continue;
    }
    if (assembler.Done()) break;
    if (assembler.BlockTaken()) {
      if (b.queued > 0) break;  // the batch still points into the block buffer: send it first
      if (auto r = loadNextBlock(); !r) return Fail(r.error());
    }
    takeOriginal(now, b);
  }
  if (auto r = flush(b, now); !r) return Fail(r.error());
  return b.taken;
}

// On a short path a hole is repaired within a heartbeat or two by its NACK, and the first
// window's parity would only add to what the receiver has to take in.
bool Sender::State::lateParityDue() const {
  return rate.LossKnown() && !rate.ShortPath() && (!lateParity.BlockTaken() || lateNext < lateEnd);
}

// Loads the parity of the next block that went out without it, skipping the blocks the receiver
// already holds whole. False when none is left.
Result<bool> Sender::State::loadLateParity() {
  while (lateNext < lateEnd) {
    const uint64_t g = lateNext++;
    if (plan.FirstChunk(g) + plan.DataShards(g) <= repair.AckedBelow()) continue;
    if (auto r = lateParity.LoadParityOf(g, autoParity(g)); !r) return Fail(r.error());
    if (!lateParity.BlockTaken()) return true;
  }
  return false;
}

double Sender::State::inFlightLimit() const {
  if (!accepted) return initialWindow;
  return HeartbeatWindow(rate.Rate(), heartbeats.Gap(), rate.Backlog(), rate.LossFloor());
}

bool Sender::State::windowReached(double window, bool blind) const {
  return static_cast<double>(heartbeats.WireSince(counters)) >= window ||
         (blind && static_cast<double>(counters.WireBytes) >= initialWindow);
}

Result<void> Sender::State::takeRepair(uint64_t chunk, TimePoint now, Outgoing& b) {
  uint8_t* p = repairSlots.get() + b.repairsUsed++ * SlotSize;
  auto len = assembler.FrameChunk(p, chunk);
  if (!len) return Fail(len.error());
  take(std::span<const uint8_t>(p, *len), Kind::Data, now, b);
  return {};
}

void Sender::State::takeOriginal(TimePoint now, Outgoing& b) {
  const BlockAssembler::Datagram d = assembler.Take();
  if (d.IsData) {
    repair.OnOriginalSent(d.Chunk, now);
    sendTimes.OnOriginal(d.Chunk, now);
  }
  take(d.Bytes, d.IsData ? Kind::Data : Kind::Parity, now, b);
}

// Counts a datagram as sent and queues it in the batch, unless it is dropped on purpose.
void Sender::State::take(std::span<const uint8_t> d, Kind kind, TimePoint now, Outgoing& b) {
  pacer.TryTake(now, d.size());
  switch (kind) {
    case Kind::Data:
      counters.OnData(d.size(), d.size() - HeaderSize);
      break;
    case Kind::Parity:
      counters.OnParity(d.size());
      break;
    case Kind::LateParity:
      counters.OnLateParity(d.size());
      break;
  }
  ++b.taken;
  if (dropOnPurpose()) {
    ++counters.Dropped;
    return;
  }
  out[b.queued++] = d;
}

bool Sender::State::dropOnPurpose() {
  return cfg.Drop > 0 && static_cast<double>(dropRng() >> 11) * 0x1.0p-53 < cfg.Drop;
}

Result<void> Sender::State::flush(const Outgoing& b, TimePoint now) {
  if (b.queued == 0) return {};
  // What the kernel refuses (a full device queue) is lost like on the wire; NACKs recover it.
  auto r = conn.SendBatch(std::span(out.data(), b.queued), to);
  lastSent = now;
  if (r) {
    sendFailures = 0;
  } else if (++sendFailures > 100) {
    // Only a refusal of the first datagram comes back as an error; one that lasts is fatal.
    return Fail(platform::Wrap(r.error(), "send"));
  }
  return {};
}

void Sender::State::onHeartbeat(const protocol::HeartbeatPayload& hb, TimePoint now) {
  const bool first = !accepted;
  accepted = true;
  if (!fileReceived && showsWholeFile(hb)) {
    fileReceived = true;
    lastProbe = now;
  }
  const uint64_t fresh = repair.OnHeartbeat(now, hb.HighestContiguous, hb.NACKs);
  if (hb.HighestContiguous > 0) {
    counters.Confirmed = std::min(plan.FileSize, (hb.HighestContiguous + 1) * ChunkSize);
  }
  heartbeats.OnDeliveryRate(static_cast<double>(hb.NetworkDeliveryRate));
  if (first) {
    const double opening = seconds(now - firstRequest - receiverFirstHeartbeat);
    rate.OnOpening(opening, heartbeats.OpeningDelivery(hb, counters),
                   static_cast<double>(hb.LossRate) / 10000.0);
  } else {
    rate.OnHeartbeat(heartbeats.Measure(hb, now, counters, repair.Retransmitted(), fresh,
                                        rate.LossFloor(), sendTimes, assembler.Done(),
                                        rate.MinRoundTrip()));
  }
  // From the opening on: the next heartbeat comes a period later, long before a chunk sent again
  // now can have arrived on a long path, and must find the hold-off at the round trip already.
  setHoldoff();
  if (!first) probeTailIfStuck(hb);
  pacer.SetRate(rate.Rate(), now);
  heartbeats.Snapshot(now, hb.HighestContiguous, counters, repair.Retransmitted());
}

// With a single chunk the watermark reads 0 whether or not it arrived; once that chunk has been
// sent, data delivered in the period can only be it.
bool Sender::State::showsWholeFile(const protocol::HeartbeatPayload& hb) const {
  return plan.TotalChunks > 1
             ? hb.HighestContiguous + 1 >= plan.TotalChunks
             : counters.DataSent > 0 && (hb.NetworkDeliveryRate > 0 || hb.StorageFlushRate > 0);
}

void Sender::State::setHoldoff() {
  // Clamped in seconds first: the bounds keep the conversion in range.
  const double holdoff =
      std::clamp(rate.RepairHoldoff(), seconds(cfg.MinHoldoff), seconds(cfg.MaxHoldoff));
  repair.SetHoldoff(Duration(static_cast<int64_t>(holdoff * 1e9)));
}

// Everything went out, nothing is reported missing and the watermark did not move: the loss
// is at the tail, where NACKs cannot show it.
void Sender::State::probeTailIfStuck(const protocol::HeartbeatPayload& hb) {
  if (assembler.Done() && !fileReceived && !repair.Pending() && hb.NACKs.empty() &&
      hb.HighestContiguous == heartbeats.LastWatermark()) {
    repair.StartTailProbe();
  }
}

Result<void> Sender::State::handle(const platform::InDatagram& d, TimePoint now) {
  if (!(d.from == to)) return {};  // only the receiver speaks in this session
  auto pkt = protocol::UnmarshalPacketView(d.buf.first(d.len));
  if (!pkt || pkt->Header.SessionID != sessionID) return {};
  lastHeard = now;
  switch (pkt->Header.Type) {
    case protocol::PacketHeartbeat: {
      if (closing) return {};
      auto hb = protocol::UnmarshalHeartbeat(pkt->Payload);
      if (hb) onHeartbeat(*hb, now);
      return {};
    }
    case protocol::PacketTransferComplete: {
      (void)conn.WriteTo(ackClose, to);
      // A small file can arrive whole with the first window, before any heartbeat.
      accepted = true;
      if (!closing) {
        closing = true;
        firstComplete = now;
      }
      return {};
    }
    case protocol::PacketSessionReject: {
      const uint8_t reason = pkt->Payload.empty() ? 0 : pkt->Payload[0];
      return Fail(platform::WithDetails(ErrRejected, "{}", RejectReasonText(reason)));
    }
    default:
      return {};
  }
}

// Sends the first chunk the receiver is not known to hold when nothing has left for a while: a
// low rate, a full window, lost heartbeats or a sender with everything out must not look to the
// receiver like a sender that has gone. Once everything has gone out this happens every
// closingProbeEvery. Once a heartbeat has shown the whole file received the receiver no longer
// waits for data (it writes and syncs): the closing probe takes over.
Result<void> Sender::State::keepAlive(TimePoint now) {
  if (fileReceived || now - lastSent < keepAliveInterval()) return {};
  const uint64_t c = std::min(repair.AckedBelow(), plan.TotalChunks - 1);
  uint8_t* p = repairSlots.get();
  auto len = assembler.FrameChunk(p, c);
  if (!len) return Fail(len.error());
  (void)conn.WriteTo(std::span<const uint8_t>(p, *len), to);
  lastSent = now;
  ++counters.KeepAlives;
  counters.OnData(*len, *len - HeaderSize);
  return {};
}

// Sends the last chunk again while the file is shown received and TRANSFER_COMPLETE has not come:
// not data the receiver needs, only a question it answers once it has verified the file.
Result<void> Sender::State::closingProbe(TimePoint now) {
  if (!fileReceived || closing || now - lastProbe < closingProbeEvery) return {};
  uint8_t* p = repairSlots.get();
  auto len = assembler.FrameChunk(p, plan.TotalChunks - 1);
  if (!len) return Fail(len.error());
  (void)conn.WriteTo(std::span<const uint8_t>(p, *len), to);
  lastProbe = now;
  ++counters.ClosingProbes;
  return {};
}

// Reads what is queued, waiting until `until` for the first datagram, and handles it all.
// Waits of at most 100 ms while an interrupt can come, so that it is seen.
Result<void> Sender::State::receive(TimePoint until) {
  if (interrupt != nullptr) {
    if (interrupt->Raised()) return Fail(ErrInterrupted);
    until = std::min(until, clock->Now() + std::chrono::milliseconds(100));
  }
  // On a clock that is not the steady one the read ends early, and the caller looks again.
  (void)conn.SetReadDeadline(clock->ReadDeadline(until));
  auto n = conn.ReadBatch(in);
  if (!n) {
    if (platform::Is(n.error(), platform::ErrDeadlineExceeded)) return {};
    return Fail(platform::Wrap(n.error(), "read"));
  }
  const TimePoint now = clock->Now();
  for (size_t i = 0; i < *n; ++i) {
    if (auto r = handle(in[i], now); !r) return r;
  }
  return {};
}

Sender::Sender(std::unique_ptr<State> s) : s_(std::move(s)) {}
Sender::~Sender() = default;

platform::UDPAddr Sender::LocalAddr() const { return s_->conn.LocalAddr(); }
void Sender::SetInterrupt(const platform::Interrupt* in) { s_->interrupt = in; }
void Sender::SetClock(const platform::Clock& c) { s_->clock = &c; }
uint32_t Sender::SessionID() const { return s_->sessionID; }

Result<std::unique_ptr<Sender>> NewSender(const Config& cfg) {
  if (!(cfg.Drop >= 0 && cfg.Drop < 1)) {
    return Fail(platform::Errorf("-drop must be at least 0 and below 1, got {}", cfg.Drop));
  }
  auto file = OpenFileSource(cfg.File);
  if (!file) return Fail(file.error());
  auto plan = NewBlockPlan(file->Size(), ChunkSize, static_cast<uint64_t>(cfg.FEC.BlockSize),
                           cfg.Parity, cfg.FEC.TailMinParity);
  if (!plan) return Fail(plan.error());
  std::string name = cfg.Name;
  if (name.empty()) name = std::filesystem::path(cfg.File).filename().string();
  if (name.empty()) return Fail(platform::Errorf("no name to announce for {}", cfg.File));
  if (name.size() > maxNameLen) {
    return Fail(platform::Errorf("name too long: {} bytes, at most {}", name.size(), maxNameLen));
  }
  if (name.find('\0') != std::string::npos) return Fail(platform::Errorf("name holds a zero byte"));

  auto to = platform::ResolveUDPAddr(cfg.To);
  if (!to) return Fail(to.error());
  if (to->Port() == 0) return Fail(platform::Errorf("receiver address {} has no port", cfg.To));
  auto local = platform::ResolveUDPAddr(to->storage.ss_family == AF_INET6 ? "[::]:0" : "0.0.0.0:0");
  if (!local) return Fail(local.error());
  auto conn = platform::UDPConn::Listen(*local);
  if (!conn) return Fail(conn.error());
  (void)conn->SetWriteBuffer(4 << 20);
  (void)conn->SetReadBuffer(1 << 20);

  uint32_t sessionID = cfg.SessionID;
  if (sessionID == 0) {
    std::random_device rd;
    while (sessionID == 0) sessionID = static_cast<uint32_t>(rd());
  }
  const double parityGuess = cfg.Parity == AutoParity ? 1.0 : static_cast<double>(cfg.Parity);
  const double overheadGuess = static_cast<double>(HeaderSize + ChunkSize) / ChunkSize *
                               (1.0 + parityGuess / static_cast<double>(cfg.FEC.BlockSize));
  RateLimits limits;
  limits.Initial =
      cfg.Rate > 0 ? std::min(cfg.InitialRate, static_cast<double>(cfg.Rate)) : cfg.InitialRate;
  limits.Max = static_cast<double>(cfg.Rate);
  limits.ExpectedLoss = cfg.Drop;

  auto s = std::make_unique<Sender::State>(cfg, std::move(*file), *plan, std::move(*conn),
                                           sessionID, limits, overheadGuess);
  s->to = *to;
  s->name = std::move(name);
  const auto& sc = cfg.Session;
  s->silence = cfg.SilenceTimeout.count() > 0
                   ? cfg.SilenceTimeout
                   : std::max<Duration>(sc.InactivityMultiplier * Duration(100ms), 5s);
  s->repairSlots.reset(new uint8_t[batch * SlotSize]);
  s->inBufs.reset(new uint8_t[inBatch * inBufSize]);
  for (size_t i = 0; i < inBatch; ++i) s->in[i].buf = {s->inBufs.get() + i * inBufSize, inBufSize};
  s->dropRng.seed(cfg.Seed);
  protocol::Header ack;
  ack.Type = protocol::PacketACKClose;
  ack.SessionID = s->sessionID;
  (void)protocol::MarshalHeader(s->ackClose, ack);
  return std::unique_ptr<Sender>(new Sender(std::move(s)));
}

Result<Summary> Sender::Run() {
  State& s = *s_;
  if (auto r = s.hash(); !r) return Fail(r.error());
  if (auto r = s.announce(); !r) return Fail(r.error());
  if (auto r = s.transfer(); !r) return Fail(r.error());
  if (auto r = s.close(); !r) return Fail(r.error());
  return Stats();
}

// The digest goes into the announcement, so the whole file is read once first. An interrupt
// stops the hashing at once: a large file takes minutes to read.
Result<void> Sender::State::hash() {
  if (!quiet()) {
    platform::Logf("[sender] hashing {} ({} bytes)", platform::Quote(file.Path()), file.Size());
  }
  const TimePoint start = clock->Now();
  Progress hashing(plan.FileSize, cfg.LiveProgress, quiet(), cfg.ProgressInterval, start,
                   "hashing ");
  auto sum = file.Hash([&](uint64_t done) {
    const TimePoint now = clock->Now();
    const double secs = std::max(seconds(now - start), 1e-3);
    hashing.Update(now, done, static_cast<double>(done) / secs);
    return !interrupted();
  });
  hashing.Finish();
  if (interrupted()) return Fail(ErrInterrupted);
  if (!sum) return Fail(sum.error());
  checksum = *sum;
  return {};
}

// Sends SESSION_REQ every probe interval until the first heartbeat of the session, with the
// first window of data behind it.
Result<void> Sender::State::announce() {
  protocol::Packet req;
  req.Header.Type = protocol::PacketSessionReq;
  req.Header.SessionID = sessionID;
  req.Payload = protocol::MarshalSessionReq(protocol::SessionReqPayload{
      .FileSize = plan.FileSize,
      .Checksum = checksum,
      .InitialRate = static_cast<uint32_t>(std::min(rate.Rate(), 4294967295.0)),
      .FileName = name});
  auto reqRaw = protocol::MarshalPacket(req);
  if (!reqRaw) return Fail(reqRaw.error());
  if (!quiet()) {
    platform::Logf("[sender] announcing {} ({} bytes, XXH64 {:016X}) to {} as session {:08X}",
                   platform::Quote(name), plan.FileSize, checksum, to.String(), sessionID);
  }
  firstRequest = clock->Now();
  heartbeats.Start(firstRequest);
  pacer = NewPacer(rate.Rate(), firstRequest);
  const TimePoint giveUp = firstRequest + cfg.Session.SenderProbeTimeout;
  while (!accepted) {
    const TimePoint now = clock->Now();
    if (now >= giveUp) {
      return Fail(platform::WrapWith(
          ErrNoAnswer, fmt::format("{} at {} after {} (is it running, and is this its address?)",
                                   ErrNoAnswer.Message(), to.String(),
                                   platform::FormatDuration(cfg.Session.SenderProbeTimeout))));
    }
    if (auto w = conn.WriteTo(*reqRaw, to); !w) return Fail(platform::Wrap(w.error(), "send"));
    if (auto r = announceUntil(std::min(now + cfg.Session.SenderProbeInterval, giveUp)); !r) {
      return r;
    }
  }
  if (!quiet()) {
    const std::string fec = plan.AutoSized() ? "parity sized to the loss"
                            : plan.Parity > 0
                                ? fmt::format("{} parity shards per block", plan.Parity)
                                : "no FEC";
    platform::Logf("[sender] session {:08X} accepted: {} chunks in {} blocks, {}", sessionID,
                   plan.TotalChunks, plan.TotalBlocks, fec);
  }
  return {};
}

// Until the next request is due: the first window as the pacer allows, and the receiver's answer.
Result<void> Sender::State::announceUntil(TimePoint probeAt) {
  while (!accepted && clock->Now() < probeAt) {
    TimePoint wake = probeAt;
    if (!windowFull && !assembler.Done()) {
      const TimePoint t = clock->Now();
      auto sent = sendBatch(t);
      if (!sent) return Fail(sent.error());
      if (*sent > 0)
        wake = t;  // only a look at what is queued, then more
      else if (!windowFull)
        wake = std::min(probeAt, t + pacer.WaitFor(t, MaxDatagram));
    }
    if (auto r = receive(wake); !r) return r;
  }
  return {};
}

// Sends what the pacer allows, reads the receiver in between and waits when there is nothing
// to do yet, until the first TRANSFER_COMPLETE.
Result<void> Sender::State::transfer() {
  const TimePoint now = clock->Now();
  pacer = NewPacer(rate.Rate(), now);
  lastSent = now;
  Progress progress(plan.FileSize, cfg.LiveProgress, quiet(), cfg.ProgressInterval, now);
  auto r = transferUntilComplete(progress);
  progress.Finish();
  if (!r) return r;
  if (!quiet()) platform::Logf("[sender] TRANSFER_COMPLETE received, ACK_CLOSE sent");
  return {};
}

Result<void> Sender::State::transferUntilComplete(Progress& progress) {
  TimePoint lastLook{};
  while (!closing) {
    const TimePoint now = clock->Now();
    // Between waits, look for the receiver's packets about once a millisecond: heartbeats come
    // every 10 ms or more, and a look per batch would cost a system call per batch.
    if (now - lastLook >= std::chrono::milliseconds(1)) {
      lastLook = now;
      if (auto r = receive(now); !r) return r;  // no wait: only what is queued
      if (closing) break;
    }
    if (now - lastHeard > silenceLimit()) return Fail(silenceError());
    progress.Update(now, counters.Confirmed, heartbeats.DeliveryRate());
    // Once the whole file is in, more data would only be dropped: wait for the closing exchange.
    auto sent = fileReceived ? Result<size_t>(0) : sendBatch(now);
    if (!sent) return Fail(sent.error());
    if (*sent > 0) continue;
    if (auto r = keepAlive(now); !r) return r;
    if (auto r = closingProbe(now); !r) return r;
    if (auto r = receive(nextWake(now, progress.NextDue())); !r) return r;
    lastLook = clock->Now();
  }
  return {};
}

// When the transfer has something to do next: a silence to end, a progress line, a keep-alive,
// the pacer's next datagram.
TimePoint Sender::State::nextWake(TimePoint now, TimePoint progressDue) {
  TimePoint wake = std::min(lastHeard + silenceLimit(), progressDue);
  wake =
      std::min(wake, fileReceived ? lastProbe + closingProbeEvery : lastSent + keepAliveInterval());
  if ((!assembler.Done() || repair.Pending() || lateParityDue()) && !windowFull && !fileReceived) {
    wake = std::min(wake, now + pacer.WaitFor(now, MaxDatagram));
  }
  return wake;
}

platform::Error Sender::State::silenceError() const {
  return platform::WithDetails(ErrReceiverSilent,
                               "nothing from {} for {} (the receiver may have failed or refused "
                               "the file, or the network may be at fault)",
                               to.String(), platform::FormatDuration(silenceLimit()));
}

// The first ACK_CLOSE answered the first TRANSFER_COMPLETE. A few more copies, a few
// milliseconds apart, cover the loss of one; the receiver's own retries and its unilateral
// teardown cover the rare loss of all (its file is verified either way), so nothing is gained
// by waiting longer.
Result<void> Sender::State::close() {
  for (int copy = 1; copy < cfg.AckCopies; ++copy) {
    const TimePoint at = clock->Now() + cfg.AckSpacing;
    while (clock->Now() < at) {
      if (auto r = receive(at); !r) return r;
    }
    (void)conn.WriteTo(ackClose, to);
  }
  return {};
}

Summary Sender::Stats() const {
  const State& s = *s_;
  Summary out;
  out.Name = s.name;
  out.FileSize = s.plan.FileSize;
  out.Chunks = s.plan.TotalChunks;
  out.Checksum = s.checksum;
  out.SessionID = s.sessionID;
  if (s.closing) {
    out.Elapsed = s.firstComplete - s.firstRequest;
  } else if (s.firstRequest != TimePoint{}) {
    out.Elapsed = s.clock->Now() - s.firstRequest;
  }
  out.DataSent = s.counters.DataSent;
  out.Retransmitted = s.repair.Retransmitted() + s.counters.KeepAlives;
  out.ParitySent = s.counters.ParitySent;
  out.Dropped = s.counters.Dropped;
  out.WireBytes = s.counters.WireBytes;
  out.Confirmed = s.closing ? s.plan.FileSize : s.counters.Confirmed;
  return out;
}

}  // namespace sender
