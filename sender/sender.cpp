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
#include "protocol/bytes.h"
#include "protocol/fec.h"
#include "protocol/header.h"
#include "protocol/payload.h"
#include "sender/blockplan.h"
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

constexpr size_t ChunkSize = static_cast<size_t>(protocol::MaxPayload);
constexpr size_t HeaderSize = static_cast<size_t>(protocol::HeaderSize);
// A PARITY datagram carries a whole 1376-byte shard after its 4-byte prefix: 1404 bytes. With
// only 1372 shard bytes the receiver would rebuild the last 4 bytes of every lost chunk wrong.
constexpr size_t ParityPayload = static_cast<size_t>(protocol::ParityPrefixSize) + ChunkSize;
constexpr size_t MaxDatagram = HeaderSize + ParityPayload;
constexpr size_t SlotSize = 1408;  // one datagram, rounded up to 8 bytes
constexpr size_t MaxShards = 255;
constexpr size_t Batch = 64;
constexpr size_t InBatch = 16;
constexpr size_t InBufSize = 2048;
constexpr size_t MaxNameLen = ChunkSize - static_cast<size_t>(protocol::SessionReqFixedSize);
// Bounds of what may leave between two heartbeats: the upper one (less the queue the receiver is
// thought to hold) under the 16 MiB receive buffer the receiver asks for, which holds about 20 MB
// of datagrams on loopback (less behind a network card, and a receiver without the privilege to
// go beyond the system's limit gets less), so a receiver that stalls loses nothing; heartbeats that come late on a busy
// machine (50 ms apart instead of 25, as a stalled period slows the receiver's heartbeat rhythm)
// still leave room for 280 MB/s.
constexpr double MinWindow = 512e3;
constexpr double MaxWindow = 14e6;
// Data sent right behind the first SESSION_REQ, before any answer: the receiver reads it once it
// has admitted the session, so the transfer does not wait a round trip first. Lost with a lost
// request, it is repaired like any other loss.
constexpr double StartWindow = 256 * 1024;
// What may leave before any heartbeat has shown a round trip: the path's rate and delay are
// unknown yet, and a long, slow path must not be flooded for a whole round trip.
constexpr double InitialWindow = 2e6;
// While the receiver still waits for data it hears from the sender at least this often, whatever
// the rate and even when everything has gone out: it ends a session after 5 s of silence.
constexpr auto KeepAliveEvery = std::chrono::milliseconds(500);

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
      s.Confirmed, s.FileSize, platform::Quote(s.Name), s.DataSent, s.Retransmitted,
      s.ParitySent);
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

struct Sender::State {
  Config cfg;
  FileSource file;
  BlockPlan plan;
  platform::UDPConn conn;
  platform::UDPAddr to;
  std::string name;
  uint32_t sessionID = 0;
  uint64_t checksum = 0;
  Duration silence{};

  Pacer pacer;
  RateController rate;
  SendTimes sendTimes;
  RepairScheduler repair;
  double wireOverhead = 1;  // wire bytes per byte of chunk data, parity included
  bool overheadMeasured = false;

  // The block being sent: its DATA datagrams, then its PARITY datagrams, each in a slot.
  std::unique_ptr<uint8_t[]> block;
  std::array<uint32_t, MaxShards> blockLens{};
  uint64_t nextBlock = 0;
  uint64_t blockFirstChunk = 0;
  size_t blockK = 0;
  size_t blockCount = 0;
  size_t blockNext = 0;
  bool originalsDone = false;
  std::array<std::span<const uint8_t>, MaxShards> dataSpans;
  std::array<std::span<uint8_t>, MaxShards> paritySpans;

  std::unique_ptr<uint8_t[]> repairSlots;  // one batch of repaired DATA datagrams
  std::array<std::span<const uint8_t>, Batch> out;

  std::unique_ptr<uint8_t[]> inBufs;
  std::array<platform::InDatagram, InBatch> in;
  std::array<uint8_t, HeaderSize> ackClose{};

  std::mt19937_64 dropRng;

  // Counters.
  uint64_t dataSent = 0;
  uint64_t paritySent = 0;
  uint64_t dropped = 0;
  uint64_t wireBytes = 0;
  uint64_t dataBytes = 0;  // chunk bytes in DATA datagrams
  int sendFailures = 0;    // batches refused in a row
  bool windowFull = false;  // the last batch stopped at the in-flight limit
  TimePoint lastSent{};     // when the last datagram left
  uint64_t keepAlives = 0;  // chunks sent again only so that the receiver hears something

  // Heartbeat bookkeeping.
  bool accepted = false;
  TimePoint lastHeartbeat{};
  uint64_t wireAtHeartbeat = 0;
  uint64_t dataBytesAtHeartbeat = 0;
  uint64_t dataSentAtHeartbeat = 0;
  uint64_t repairsAtHeartbeat = 0;
  uint64_t lastWatermark = 0;
  double freshLosses = 0;     // chunks newly reported missing per heartbeat, smoothed
  double originalsSent = 0;   // first copies sent per heartbeat, smoothed
  double heartbeatGap = 0.1;  // seconds, smoothed
  double deliveryRate = 0;    // bytes per second of chunk data, smoothed
  uint64_t confirmedBytes = 0;

  TimePoint firstRequest{};
  TimePoint lastHeard{};
  // A heartbeat showed every chunk received: nothing is left to send, and the receiver may take
  // long to write and sync the file before it answers.
  bool fileReceived = false;
  const platform::Interrupt* interrupt = nullptr;
  bool closing = false;
  TimePoint firstComplete{};

  State(Config c, FileSource f, BlockPlan p, platform::UDPConn socket)
      : cfg(std::move(c)),
        file(std::move(f)),
        plan(p),
        conn(std::move(socket)),
        pacer(NewPacer(1, TimePoint{})),
        rate(NewRateController(RateLimits{})),
        repair(NewRepairScheduler(p.TotalChunks, cfg.MinHoldoff)) {}

  uint8_t* slot(size_t i) { return block.get() + i * SlotSize; }
  bool quiet() const { return cfg.Quiet; }

  Result<void> loadNextBlock();
  Result<size_t> sendBatch(TimePoint now);
  Result<void> receive(platform::Deadline until);
  Result<void> handle(const platform::InDatagram& d, TimePoint now);
  void onHeartbeat(const protocol::HeartbeatPayload& hb, TimePoint now);
  void writeDataHeader(uint8_t* p, uint64_t chunk, size_t len);
  int64_t autoParity(uint64_t g) const;
  double roundTripSample(const protocol::HeartbeatPayload& hb, TimePoint now) const;
  Result<void> keepAlive(TimePoint now);
  // The silence that ends the session now.
  Duration silenceLimit() const {
    return fileReceived ? std::max(silence, cfg.CloseTimeout) : silence;
  }
};

void Sender::State::writeDataHeader(uint8_t* p, uint64_t chunk, size_t len) {
  protocol::Header h;
  h.Type = protocol::PacketData;
  h.SessionID = sessionID;
  h.SequenceNum = chunk;
  h.BlockGroup = plan.BlockOf(chunk);
  h.PayloadLen = static_cast<uint16_t>(len);
  h.Flags = chunk + 1 == plan.TotalChunks ? protocol::FlagEndOfFile : 0;
  (void)protocol::MarshalHeader(std::span<uint8_t>(p, HeaderSize), h);  // cannot fail: len ≤ 1376
}

// Parity for the random loss the heartbeats show (an overflow is answered by the rate, not by
// parity), leaving the share of blocks that BlockFailureBudget allows to NACKs.
int64_t Sender::State::autoParity(uint64_t g) const {
  const double blockBytes = static_cast<double>(plan.BlockSize * MaxDatagram);
  const double blocksPerRound = rate.Rate() / blockBytes * rate.RoundLength();
  const bool lastRound = static_cast<double>(plan.TotalBlocks - g) <= blocksPerRound;
  return ParityForLoss(rate.LossFloor(),
                       BlockFailureBudget(blocksPerRound, rate.ShortPath(), lastRound),
                       static_cast<int64_t>(plan.BlockSize));
}

Result<void> Sender::State::loadNextBlock() {
  const uint64_t g = nextBlock++;
  const size_t k = plan.DataShards(g);
  const size_t m = plan.ParityShards(g, plan.AutoSized() ? autoParity(g) : plan.Parity);
  blockFirstChunk = plan.FirstChunk(g);
  std::array<uint8_t*, MaxShards> ptrs;
  for (size_t i = 0; i < k; ++i) ptrs[i] = slot(i) + HeaderSize;
  if (auto r = file.ReadChunks(blockFirstChunk * ChunkSize, ChunkSize,
                               std::span<uint8_t* const>(ptrs.data(), k));
      !r) {
    return Fail(r.error());
  }
  for (size_t i = 0; i < k; ++i) {
    const uint64_t chunk = blockFirstChunk + i;
    const size_t len = plan.ChunkLen(chunk);
    writeDataHeader(slot(i), chunk, len);
    blockLens[i] = static_cast<uint32_t>(HeaderSize + len);
  }
  if (m > 0) {
    // The data shards are the chunks zero-padded to 1376 bytes (ReadChunks did the padding).
    for (size_t i = 0; i < k; ++i) dataSpans[i] = {slot(i) + HeaderSize, ChunkSize};
    for (size_t j = 0; j < m; ++j) {
      paritySpans[j] = {slot(k + j) + HeaderSize + protocol::ParityPrefixSize, ChunkSize};
    }
    // Codecs come from a process-wide cache: one per shape, built once.
    auto codec = protocol::NewRSEncoder(static_cast<int64_t>(k), static_cast<int64_t>(m));
    if (!codec) return Fail(platform::Wrap(codec.error(), "parity"));
    if (auto r = codec->Encode(std::span(dataSpans.data(), k), std::span(paritySpans.data(), m));
        !r) {
      return Fail(platform::Wrap(r.error(), "parity"));
    }
    for (size_t j = 0; j < m; ++j) {
      uint8_t* p = slot(k + j);
      protocol::Header h;
      h.Type = protocol::PacketParity;
      h.SessionID = sessionID;
      h.SequenceNum = j;
      h.BlockGroup = g;
      (void)protocol::MarshalHeader(std::span<uint8_t>(p, HeaderSize), h);
      // The header codec stops at 1376 payload bytes; a full shard needs 1380, so the length
      // field is written here.
      protocol::PutU16(p + 21, static_cast<uint16_t>(ParityPayload));
      protocol::PutParityPrefix(std::span<uint8_t>(p + HeaderSize, protocol::ParityPrefixSize),
                                protocol::ParityPrefix{static_cast<uint16_t>(k),
                                                       static_cast<uint16_t>(m)});
      blockLens[k + j] = static_cast<uint32_t>(MaxDatagram);
    }
  }
  blockK = k;
  blockCount = k + m;
  blockNext = 0;
  return {};
}

// Fills one batch with what the pacer allows (repairs first, then the next first copies) and
// sends it. Returns how many datagrams were taken (sent or dropped on purpose).
Result<size_t> Sender::State::sendBatch(TimePoint now) {
  size_t taken = 0;
  size_t nOut = 0;
  size_t repairsUsed = 0;
  auto emit = [&](uint8_t* p, size_t len, bool isData) {
    pacer.TryTake(now, len);
    wireBytes += len;
    if (isData) {
      ++dataSent;
      dataBytes += len - HeaderSize;
    } else {
      ++paritySent;
    }
    ++taken;
    if (cfg.Drop > 0 && static_cast<double>(dropRng() >> 11) * 0x1.0p-53 < cfg.Drop) {
      ++dropped;
      return;
    }
    out[nOut++] = std::span<const uint8_t>(p, len);
  };
  // Never more in flight since the last heartbeat than the receiver can hold should it stall:
  // a silent receiver stops the sender after about two heartbeat periods' worth.
  // What is thought to wait in the path or at the receiver already counts against it.
  const double window =
      accepted ? std::clamp(rate.Rate() * std::max(2 * heartbeatGap, 0.02), MinWindow,
                            MaxWindow - std::clamp(rate.Backlog(), 0.0, MaxWindow - MinWindow))
               : StartWindow;
  // Before the path has shown a round trip, only the first window goes out.
  const bool blind = rate.MinRoundTrip() == 0;
  windowFull = false;
  while (taken < Batch && pacer.WaitFor(now, MaxDatagram).count() == 0) {
    // Repairs are not held by the windows: they are few (a heartbeat's NACKs, each once per
    // hold-off), and the watermark they let move is what shows the first round trip, which
    // ends the first window.
    if (auto c = repair.Next(now)) {
      uint8_t* p = repairSlots.get() + repairsUsed++ * SlotSize;
      const size_t len = plan.ChunkLen(*c);
      if (auto r = file.ReadAt(*c * ChunkSize, {p + HeaderSize, len}); !r) return Fail(r.error());
      writeDataHeader(p, *c, len);
      emit(p, HeaderSize + len, true);
      continue;
    }
    if (static_cast<double>(wireBytes - wireAtHeartbeat) >= window ||
        (blind && static_cast<double>(wireBytes) >= InitialWindow)) {
      windowFull = true;
      break;
    }
    if (originalsDone) break;
    if (blockNext == blockCount) {
      if (nOut > 0) break;  // the batch still points into the block buffer: send it first
      if (auto r = loadNextBlock(); !r) return Fail(r.error());
    }
    const size_t i = blockNext++;
    const bool isData = i < blockK;
    if (isData) {
      repair.OnOriginalSent(blockFirstChunk + i, now);
      sendTimes.OnOriginal(blockFirstChunk + i, now);
    }
    emit(slot(i), blockLens[i], isData);
    if (blockNext == blockCount && nextBlock == plan.TotalBlocks) originalsDone = true;
  }
  if (nOut > 0) {
    // What the kernel refuses (a full device queue) is lost like on the wire; NACKs recover it.
    auto r = conn.SendBatch(std::span(out.data(), nOut), to);
    lastSent = now;
    if (r) {
      sendFailures = 0;
    } else if (++sendFailures > 100) {
      // Only a refusal of the first datagram comes back as an error; one that lasts is fatal.
      return Fail(platform::Wrap(r.error(), "send"));
    }
  }
  return taken;
}

void Sender::State::onHeartbeat(const protocol::HeartbeatPayload& hb, TimePoint now) {
  const bool first = !accepted;
  accepted = true;
  // With a single chunk the watermark reads 0 whether or not it arrived; once that chunk has been
  // sent, data delivered in the period can only be it.
  if (plan.TotalChunks > 1
          ? hb.HighestContiguous + 1 >= plan.TotalChunks
          : dataSent > 0 && (hb.NetworkDeliveryRate > 0 || hb.StorageFlushRate > 0)) {
    fileReceived = true;
  }
  const uint64_t fresh = repair.OnHeartbeat(now, hb.HighestContiguous, hb.NACKs);
  if (hb.HighestContiguous > 0) {
    confirmedBytes = std::min(plan.FileSize, (hb.HighestContiguous + 1) * ChunkSize);
  }
  const double delivered = static_cast<double>(hb.NetworkDeliveryRate);
  deliveryRate = deliveryRate == 0 ? delivered : 0.7 * deliveryRate + 0.3 * delivered;
  if (!first) {
    const double gap = std::max(seconds(now - lastHeartbeat), 1e-4);
    heartbeatGap = 0.8 * heartbeatGap + 0.2 * std::min(gap, 1.0);
    const uint64_t wire = wireBytes - wireAtHeartbeat;
    const uint64_t data = dataBytes - dataBytesAtHeartbeat;
    // Smoothed: what arrives now left a round trip ago, with the parity share of that time. The
    // first measure replaces the guess outright: with parity sized to the loss the guess may be
    // far off, and a delivery read short by the difference looks like a queue building.
    if (data > 0) {
      const double measured = static_cast<double>(wire) / static_cast<double>(data);
      wireOverhead = overheadMeasured ? 0.8 * wireOverhead + 0.2 * measured : measured;
      overheadMeasured = true;
    }
    const double overhead = wireOverhead;
    // The share of chunks that arrive neither as sent nor rebuilt from parity: the receiver
    // counts them as delivered only when their repair arrives, so the delivery rate falls short
    // of what the path carried by that share.
    const uint64_t dataDatagrams = dataSent - dataSentAtHeartbeat;
    const uint64_t originals =
        dataDatagrams - std::min(repair.Retransmitted() - repairsAtHeartbeat, dataDatagrams);
    freshLosses = 0.9 * freshLosses + 0.1 * static_cast<double>(fresh);
    originalsSent = 0.9 * originalsSent + 0.1 * static_cast<double>(originals);
    // Only random loss: chunks lost to an overflowing queue were not carried at all.
    const double unrepaired =
        originalsSent > 0 ? std::clamp(freshLosses / originalsSent, 0.0, rate.LossFloor()) : 0.0;
    RateSample sample;
    sample.DeliveredWireRate = delivered * overhead / (1 - unrepaired);
    sample.SentWireRate = static_cast<double>(wire) / gap;
    sample.Interval = gap;
    sample.Loss = static_cast<double>(hb.LossRate) / 10000.0;
    sample.AppLimited = originalsDone;
    sample.RoundTrip = roundTripSample(hb, now);
    sample.AtFrontier = hb.NACKs.empty();
    rate.OnHeartbeat(sample);
    pacer.SetRate(rate.Rate(), now);
    // A NACK sent before a chunk's new copy (or its block's parity) arrived comes back up to a
    // round trip after it left: within that, the chunk is not sent again.
    // (On a short path one heartbeat period: the round trip is nothing beside it, and the
    // receiver holds everything behind a hole until its repair arrives.)
    const double holdoff =
        rate.ShortPath() ? heartbeatGap : 1.5 * rate.MinRoundTrip() + 2 * heartbeatGap;
    repair.SetHoldoff(std::clamp(Duration(static_cast<int64_t>(holdoff * 1e9)), cfg.MinHoldoff,
                                 cfg.MaxHoldoff));

    // Everything went out, nothing is reported missing and the watermark did not move: the loss
    // is at the tail, where NACKs cannot show it.
    if (originalsDone && !fileReceived && !repair.Pending() && hb.NACKs.empty() &&
        hb.HighestContiguous == lastWatermark) {
      repair.StartTailProbe();
    }
  }
  lastHeartbeat = now;
  lastWatermark = hb.HighestContiguous;
  wireAtHeartbeat = wireBytes;
  dataBytesAtHeartbeat = dataBytes;
  dataSentAtHeartbeat = dataSent;
  repairsAtHeartbeat = repair.Retransmitted();
}

// A round-trip sample when the watermark moved: from the newest first copy in the run it passed,
// which arrived shortly before the heartbeat was built. (Not the chunk at the new watermark: it
// may have waited behind a hole for a repair, and a round trip taken from it shows a queue that
// is not there, on any link that loses at random.) 0 when it did not move.
double Sender::State::roundTripSample(const protocol::HeartbeatPayload& hb, TimePoint now) const {
  if (hb.HighestContiguous == 0 || hb.HighestContiguous <= lastWatermark) return 0;
  const uint64_t first = lastWatermark == 0 ? 0 : lastWatermark + 1;
  return sendTimes.SinceNewestOf(first, hb.HighestContiguous, now);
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
      return Fail(platform::WrapWith(
          ErrRejected, fmt::format("{}: {}", ErrRejected.Message(), RejectReasonText(reason))));
    }
    default:
      return {};
  }
}

// Sends the first chunk the receiver is not known to hold when nothing has left for a while: a
// low rate, a full window, lost heartbeats or a sender with everything out must not look to the
// receiver like a sender that has gone. Once a heartbeat has shown the whole file received the
// receiver no longer waits for data (it writes and syncs), and nothing more is sent.
Result<void> Sender::State::keepAlive(TimePoint now) {
  if (fileReceived || now - lastSent < KeepAliveEvery) return {};
  const uint64_t c = std::min(repair.AckedBelow(), plan.TotalChunks - 1);
  uint8_t* p = repairSlots.get();
  const size_t len = plan.ChunkLen(c);
  if (auto r = file.ReadAt(c * ChunkSize, {p + HeaderSize, len}); !r) return Fail(r.error());
  writeDataHeader(p, c, len);
  (void)conn.WriteTo(std::span<const uint8_t>(p, HeaderSize + len), to);
  lastSent = now;
  ++keepAlives;
  ++dataSent;
  wireBytes += HeaderSize + len;
  dataBytes += len;
  return {};
}

// Reads what is queued, waiting until `until` for the first datagram, and handles it all.
// Waits of at most 100 ms while an interrupt can come, so that it is seen.
Result<void> Sender::State::receive(platform::Deadline until) {
  if (interrupt != nullptr) {
    if (interrupt->Raised()) return Fail(ErrInterrupted);
    until = std::min(until, Clock::now() + std::chrono::milliseconds(100));
  }
  (void)conn.SetReadDeadline(until);
  auto n = conn.ReadBatch(in);
  if (!n) {
    if (platform::Is(n.error(), platform::ErrDeadlineExceeded)) return {};
    return Fail(platform::Wrap(n.error(), "read"));
  }
  const TimePoint now = Clock::now();
  for (size_t i = 0; i < *n; ++i) {
    if (auto r = handle(in[i], now); !r) return r;
  }
  return {};
}

Sender::Sender(std::unique_ptr<State> s) : s_(std::move(s)) {}
Sender::~Sender() = default;

platform::UDPAddr Sender::LocalAddr() const { return s_->conn.LocalAddr(); }
void Sender::SetInterrupt(const platform::Interrupt* in) { s_->interrupt = in; }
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
  if (name.size() > MaxNameLen) {
    return Fail(platform::Errorf("name too long: {} bytes, at most {}", name.size(), MaxNameLen));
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

  auto s = std::make_unique<Sender::State>(cfg, std::move(*file), *plan, std::move(*conn));
  s->to = *to;
  s->name = std::move(name);
  s->sessionID = cfg.SessionID;
  if (s->sessionID == 0) {
    std::random_device rd;
    while (s->sessionID == 0) s->sessionID = static_cast<uint32_t>(rd());
  }
  const auto& sc = cfg.Session;
  s->silence = cfg.SilenceTimeout.count() > 0
                   ? cfg.SilenceTimeout
                   : std::max<Duration>(sc.InactivityMultiplier * Duration(100ms), 5s);
  const double parityGuess = cfg.Parity == AutoParity ? 1.0 : static_cast<double>(cfg.Parity);
  s->wireOverhead = static_cast<double>(HeaderSize + ChunkSize) / ChunkSize *
                    (1.0 + parityGuess / static_cast<double>(cfg.FEC.BlockSize));
  RateLimits limits;
  limits.Initial = cfg.Rate > 0 ? std::min(cfg.InitialRate, static_cast<double>(cfg.Rate))
                                : cfg.InitialRate;
  limits.Max = static_cast<double>(cfg.Rate);
  limits.ExpectedLoss = cfg.Drop;
  s->rate = NewRateController(limits);
  s->block.reset(new uint8_t[MaxShards * SlotSize]);
  s->repairSlots.reset(new uint8_t[Batch * SlotSize]);
  s->inBufs.reset(new uint8_t[InBatch * InBufSize]);
  for (size_t i = 0; i < InBatch; ++i) s->in[i].buf = {s->inBufs.get() + i * InBufSize, InBufSize};
  s->dropRng.seed(cfg.Seed);
  protocol::Header ack;
  ack.Type = protocol::PacketACKClose;
  ack.SessionID = s->sessionID;
  (void)protocol::MarshalHeader(s->ackClose, ack);
  return std::unique_ptr<Sender>(new Sender(std::move(s)));
}

Result<Summary> Sender::Run() {
  State& s = *s_;
  const bool quiet = s.quiet();

  // The digest goes into the announcement, so the whole file is read once first.
  if (!quiet) {
    platform::Logf("[sender] hashing {} ({} bytes)", platform::Quote(s.file.Path()),
                   s.file.Size());
  }
  const TimePoint hashStart = Clock::now();
  Progress hashing(s.plan.FileSize, s.cfg.LiveProgress, quiet, s.cfg.ProgressInterval, hashStart,
                   "hashing ");
  // An interrupt stops the hashing at once: a large file takes minutes to read.
  auto sum = s.file.Hash([&](uint64_t done) {
    const TimePoint now = Clock::now();
    const double secs = std::max(seconds(now - hashStart), 1e-3);
    hashing.Update(now, done, static_cast<double>(done) / secs);
    return s.interrupt == nullptr || !s.interrupt->Raised();
  });
  hashing.Finish();
  if (s.interrupt != nullptr && s.interrupt->Raised()) return Fail(ErrInterrupted);
  if (!sum) return Fail(sum.error());
  s.checksum = *sum;

  // Announce until the first heartbeat of the session.
  protocol::Packet req;
  req.Header.Type = protocol::PacketSessionReq;
  req.Header.SessionID = s.sessionID;
  req.Payload = protocol::MarshalSessionReq(protocol::SessionReqPayload{
      .FileSize = s.plan.FileSize,
      .Checksum = s.checksum,
      .InitialRate = static_cast<uint32_t>(std::min(s.rate.Rate(), 4294967295.0)),
      .FileName = s.name});
  auto reqRaw = protocol::MarshalPacket(req);
  if (!reqRaw) return Fail(reqRaw.error());
  if (!quiet) {
    platform::Logf("[sender] announcing {} ({} bytes, XXH64 {:016X}) to {} as session {:08X}",
                   platform::Quote(s.name), s.plan.FileSize, s.checksum, s.to.String(),
                   s.sessionID);
  }
  s.firstRequest = Clock::now();
  s.pacer = NewPacer(s.rate.Rate(), s.firstRequest);
  const TimePoint giveUp = s.firstRequest + s.cfg.Session.SenderProbeTimeout;
  while (!s.accepted) {
    const TimePoint now = Clock::now();
    if (now >= giveUp) {
      return Fail(platform::WrapWith(
          ErrNoAnswer,
          fmt::format("{} at {} after {} (is it running, and is this its address?)",
                      ErrNoAnswer.Message(), s.to.String(),
                      platform::FormatDuration(s.cfg.Session.SenderProbeTimeout))));
    }
    if (auto w = s.conn.WriteTo(*reqRaw, s.to); !w) {
      return Fail(platform::Wrap(w.error(), "send"));
    }
    const TimePoint probeAt = std::min(now + s.cfg.Session.SenderProbeInterval, giveUp);
    while (!s.accepted && Clock::now() < probeAt) {
      TimePoint wake = probeAt;
      if (!s.windowFull && !s.originalsDone) {
        const TimePoint t = Clock::now();
        auto sent = s.sendBatch(t);
        if (!sent) return Fail(sent.error());
        if (*sent > 0) wake = t;  // only a look at what is queued, then more
        else if (!s.windowFull) wake = std::min(probeAt, t + s.pacer.WaitFor(t, MaxDatagram));
      }
      if (auto r = s.receive(wake); !r) return Fail(r.error());
    }
  }
  if (!quiet) {
    const std::string fec =
        s.plan.AutoSized() ? "parity sized to the loss"
        : s.plan.Parity > 0 ? fmt::format("{} parity shards per block", s.plan.Parity)
                            : "no FEC";
    platform::Logf("[sender] session {:08X} accepted: {} chunks in {} blocks, {}", s.sessionID,
                   s.plan.TotalChunks, s.plan.TotalBlocks, fec);
  }

  // Transfer: send what the pacer allows, read the receiver in between, wait when there is
  // nothing to do yet.
  TimePoint now = Clock::now();
  s.pacer = NewPacer(s.rate.Rate(), now);
  s.lastSent = now;
  Progress progress(s.plan.FileSize, s.cfg.LiveProgress, quiet, s.cfg.ProgressInterval, now);
  TimePoint lastLook{};
  while (!s.closing) {
    now = Clock::now();
    // Between waits, look for the receiver's packets about once a millisecond: heartbeats come
    // every 10 ms or more, and a look per batch would cost a system call per batch.
    if (now - lastLook >= std::chrono::milliseconds(1)) {
      lastLook = now;
      if (auto r = s.receive(now); !r) {  // no wait: only what is queued
        progress.Finish();
        return Fail(r.error());
      }
      if (s.closing) break;
    }
    if (now - s.lastHeard > s.silenceLimit()) {
      progress.Finish();
      return Fail(platform::WrapWith(
          ErrReceiverSilent,
          fmt::format("{}: nothing from {} for {} (the receiver may have failed or refused the "
                      "file, or the network may be at fault)",
                      ErrReceiverSilent.Message(), s.to.String(),
                      platform::FormatDuration(s.silenceLimit()))));
    }
    progress.Update(now, s.confirmedBytes, s.deliveryRate);
    // Once the whole file is in, more data would only be dropped: wait for the closing exchange.
    auto sent = s.fileReceived ? Result<size_t>(0) : s.sendBatch(now);
    if (!sent) {
      progress.Finish();
      return Fail(sent.error());
    }
    if (*sent > 0) continue;
    if (auto r = s.keepAlive(now); !r) {
      progress.Finish();
      return Fail(r.error());
    }
    TimePoint wake = std::min(s.lastHeard + s.silenceLimit(), progress.NextDue());
    if (!s.fileReceived) wake = std::min(wake, s.lastSent + KeepAliveEvery);
    if ((!s.originalsDone || s.repair.Pending()) && !s.windowFull && !s.fileReceived) {
      wake = std::min(wake, now + s.pacer.WaitFor(now, MaxDatagram));
    }
    if (auto r = s.receive(wake); !r) {
      progress.Finish();
      return Fail(r.error());
    }
    lastLook = Clock::now();
  }
  progress.Finish();
  if (!quiet) platform::Logf("[sender] TRANSFER_COMPLETE received, ACK_CLOSE sent");

  // Teardown: the first ACK_CLOSE answered the first TRANSFER_COMPLETE. A few more copies, a
  // few milliseconds apart, cover the loss of one; the receiver's own retries and its unilateral
  // teardown cover the rare loss of all (its file is verified either way), so nothing is gained
  // by waiting longer.
  for (int copy = 1; copy < s.cfg.AckCopies; ++copy) {
    const TimePoint at = Clock::now() + s.cfg.AckSpacing;
    while (Clock::now() < at) {
      if (auto r = s.receive(at); !r) return Fail(r.error());
    }
    (void)s.conn.WriteTo(s.ackClose, s.to);
  }

  return Stats();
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
    out.Elapsed = Clock::now() - s.firstRequest;
  }
  out.DataSent = s.dataSent;
  out.Retransmitted = s.repair.Retransmitted() + s.keepAlives;
  out.ParitySent = s.paritySent;
  out.Dropped = s.dropped;
  out.WireBytes = s.wireBytes;
  out.Confirmed = s.closing ? s.plan.FileSize : s.confirmedBytes;
  return out;
}

}  // namespace sender
