#include "receiver/receiver.h"

#include <sys/stat.h>

#include <array>
#include <memory>
#include <optional>
#include <vector>

#include "platform/fs.h"
#include "platform/log.h"
#include "platform/loglimit.h"
#include "platform/scope.h"
#include "platform/textfmt.h"
#include "platform/ticker.h"
#include "protocol/header.h"
#include "protocol/payload.h"
#include "receiver/buffer.h"
#include "receiver/fec_receiver.h"
#include "receiver/heartbeat.h"
#include "receiver/outpath.h"
#include "receiver/writer.h"

namespace receiver {

const platform::Error ErrInterrupted = platform::NewError("interrupted");

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using platform::Fail;
using platform::Logf;
using platform::Result;
using platform::ScopeExit;
using protocol::PacketView;

namespace {

constexpr int64_t chunkSize = protocol::MaxPayload;
// Every datagram is read whole: a full parity shard after its 4-byte prefix is longer than the
// protocol's nominal datagram cap, and a cut datagram would rebuild wrong bytes.
constexpr size_t readArraySize = 65536;
// Kernel messages taken per read call while they are queued; with receive offload each may hold
// many datagrams.
constexpr size_t readBatch = 32;
constexpr int socketReceiveBuffer = 16 << 20;

struct Admission {
  platform::UDPAddr senderAddr;
  uint32_t sessionID = 0;
  protocol::SessionReqPayload reqPayload;
};

// Everything one admitted session needs while it runs; the parts are created by Run in order.
struct Session {
  const Config& cfg;
  const platform::Clock& clock;
  platform::UDPConn& conn;
  platform::DatagramBatch& batch;
  const platform::Interrupt* interrupt;
  Admission adm;
  std::string outputPath;
  // Where the file is written until it has verified; renamed onto outputPath then.
  std::string partPath;
  bool renamed = false;  // the verified part file has taken the final name
  uint64_t totalChunks = 0;
  // The session's parts, made by run in this order, each from those before it: members are
  // destroyed in reverse order, which is the teardown order (flushes stop, the heartbeat thread
  // is joined before the writer's file is closed, and the buffer goes last).
  std::unique_ptr<ReceiveBuffer> recvBuf{};
  std::unique_ptr<DiskWriter> writer{};
  std::unique_ptr<HeartbeatGenerator> hbGen{};
  std::unique_ptr<BlockDecoder> blockDecoder{};
  std::optional<platform::PollTicker> flushTicker{};
  // What the decoder is offered; its floor follows the watermark at every flush.
  DecoderScope decoderScope;
  // Chunks newly stored in the buffer, counted here so that the loop's test for a complete file
  // takes no lock per datagram: the buffer is complete exactly when every chunk was stored once.
  uint64_t chunksStored = 0;
  bool allStored() const { return chunksStored == totalChunks; }
  // Highest chunk number that arrived as DATA; a jump above it counts the skipped numbers as
  // lost for the heartbeats' loss figure.
  int64_t highestDataSeq = -1;
  // Datagrams that the last batched read took in behind the one that completed the file: the
  // teardown sees them first, as if it had read them itself.
  size_t pendingNext = 0;
  // When the sender was last heard from, for the inactivity timeout.
  Clock::time_point lastPacketTime{};
  platform::LogLimiter insertErrorLog{"[receiver] insert error"};
  platform::LogLimiter beyondWindowLog{"[receiver] chunk beyond the receive window"};
  // The verified session's TRANSFER_COMPLETE, and when it last left in answer to the sender.
  std::vector<uint8_t> completeRaw{};
  std::optional<Clock::time_point> lastAnswer{};
  bool socketFailed = false;  // a read in teardown failed other than by timing out

  bool interrupted() const { return interrupt != nullptr && interrupt->Raised(); }
  // False when the buffer refused the chunk.
  bool onData(const PacketView& p);
  void onParity(const PacketView& p);
  void storeRecovered(std::vector<RecoveredShard> shards);
  Result<void> flushPoll(Clock::time_point now);
  // Flushes when at least cfg.FlushStep bytes of the complete prefix wait to be written.
  Result<void> flushStep();
  // Flushes the writer, at most `maxBytes` of it; a failed write ends the session.
  Result<void> flush(uint64_t maxBytes = UINT64_MAX);
  Result<void> transferLoop(Clock::duration inactivityTimeout);
  // Checks the inactivity timeout after a read that brought nothing from the sender, and
  // flushes while the session is alive.
  Result<void> onSilence(Clock::time_point now, Clock::duration inactivityTimeout);
  // Closes and removes the part file: after a storage failure (to give the space back), a digest
  // mismatch or an interrupt.
  void discard();
  // Ends the session on a failed write or sync.
  Result<void> storageFailed(const platform::Error& err);
  Result<void> complete();
  // Reads until `until`: with endOnAckClose, until the session's ACK_CLOSE from the sender (true)
  // or the time runs out (false); without, always until the time runs out. The sender's DATA and
  // PARITY of the session are answered with TRANSFER_COMPLETE (see answerLate); everything else
  // is passed over.
  Result<bool> teardownRead(Clock::time_point until, bool endOnAckClose);
  // Answers a datagram from the sender in teardown: true when it is the session's ACK_CLOSE.
  bool answerLate(std::span<const uint8_t> raw);
  Result<void> verified(uint64_t computedHash);
  Result<void> mismatch(uint64_t computedHash);
};

// Reads one datagram at a time: a sender sends nothing else before its request, and a request is
// never coalesced with other datagrams.
Result<Admission> admit(platform::UDPConn& conn, std::span<uint8_t> rawBuf,
                        const platform::Interrupt* interrupt, Clock::duration interruptPoll) {
  // Anyone may send these, as fast as they like.
  platform::LogLimiter malformedLog("[receiver] malformed packet");
  platform::LogLimiter malformedReqLog("[receiver] malformed SESSION_REQ");
  for (;;) {
    if (interrupt != nullptr && interrupt->Raised()) return Fail(ErrInterrupted);
    // The wait for a sender has no end of its own; it is cut only to look at the interrupt and
    // to write a pending tally of left-out lines.
    platform::Deadline deadline = platform::NoDeadline;
    if (interrupt != nullptr) deadline = Clock::now() + interruptPoll;
    for (const auto* l : {&malformedLog, &malformedReqLog}) {
      if (auto due = l->TallyDue()) deadline = std::min(deadline, *due);
    }
    (void)conn.SetReadDeadline(deadline);
    platform::UDPAddr from;
    auto n = conn.ReadFrom(rawBuf, &from);
    const auto now = Clock::now();
    malformedLog.Tick(now);
    malformedReqLog.Tick(now);
    if (!n) {
      if (platform::Is(n.error(), platform::ErrDeadlineExceeded)) continue;
      return Fail(platform::Wrap(n.error(), "read"));
    }
    auto pkt = protocol::UnmarshalPacketView(rawBuf.first(*n));
    if (!pkt) {
      if (malformedLog.Allow(now)) {
        Logf("[receiver] malformed packet from {}: {}", from.String(), pkt.error());
      }
      continue;
    }
    if (pkt->Header.Type != protocol::PacketSessionReq) continue;
    auto req = protocol::UnmarshalSessionReq(pkt->Payload);
    if (!req) {
      if (malformedReqLog.Allow(now)) Logf("[receiver] malformed SESSION_REQ: {}", req.error());
      continue;
    }
    return Admission{from, pkt->Header.SessionID, std::move(*req)};
  }
}

bool Session::onData(const PacketView& p) {
  const uint64_t seq = p.Header.SequenceNum;
  auto isNew = recvBuf->Insert(seq, p.Payload);
  if (!isNew) {
    if (platform::Is(isNew.error(), ErrBeyondWindow)) {
      if (beyondWindowLog.Allow()) {
        const auto st = recvBuf->Stats();
        Logf(
            "[receiver] chunk {} dropped: beyond the receive window of {} chunks from {} ({} so "
            "far)",
            seq, cfg.ReceiveWindow, st.ReadCursor, st.BeyondWindow);
      }
    } else if (insertErrorLog.Allow()) {
      Logf("[receiver] insert error seq={}: {}", seq, isNew.error());
    }
    return false;
  }
  if (*isNew) {
    ++chunksStored;
    hbGen->RecordPacket(static_cast<int64_t>(p.Payload.size()));
    // seq < totalChunks here, so it fits.
    const auto s = static_cast<int64_t>(seq);
    if (s > highestDataSeq) {
      if (s > highestDataSeq + 1) hbGen->RecordLoss(s - highestDataSeq - 1);
      highestDataSeq = s;
    }
  }
  // The chunk is in the buffer now (new or an earlier copy), where the decoder reads it.
  if (decoderScope.TakesData(p.Header.BlockGroup, seq)) {
    storeRecovered(blockDecoder->OfferStoredData(p.Header.BlockGroup, seq));
  }
  return true;
}

void Session::onParity(const PacketView& p) {
  const auto parityIdx = static_cast<int64_t>(p.Header.SequenceNum);
  if (!decoderScope.TakesParity(p.Header.BlockGroup, parityIdx, p.Payload.size())) return;
  storeRecovered(blockDecoder->OfferParity(p.Header.BlockGroup, parityIdx, p.Payload));
}

void Session::storeRecovered(std::vector<RecoveredShard> shards) {
  const uint64_t lastSeq = totalChunks - 1;
  for (const auto& shard : shards) {
    int64_t payloadSize = chunkSize;
    if (shard.SeqNum == lastSeq) {
      const auto remainder = static_cast<int64_t>(adm.reqPayload.FileSize % chunkSize);
      if (remainder > 0) payloadSize = remainder;
    }
    // Bytes beyond what the parity shards actually carried were rebuilt from zero padding and
    // are wrong; such a chunk is left to the NACK path instead of corrupting the file.
    if (payloadSize > shard.ValidLen) continue;
    auto isNew = recvBuf->Insert(shard.SeqNum, std::span(shard.Payload).first(payloadSize));
    if (isNew && *isNew) {
      ++chunksStored;
      hbGen->RecordPacket(payloadSize);
    }
  }
}

Result<void> Session::flushPoll(Clock::time_point now) {
  if (flushTicker->TakeTick(now)) return flush(cfg.FlushSlice);
  return {};
}

// The ticker alone would write a whole period's run at once: tens of megabytes at full speed,
// during which this thread does not read the socket and the datagrams pile up in its buffer. In
// steps the pauses stay short, and the digest reads each run while the write has just brought it
// into the processor's cache.
Result<void> Session::flushStep() {
  const auto st = recvBuf->Stats();
  const auto waiting = st.HighestContiguous + 1 - static_cast<int64_t>(st.ReadCursor);
  if (waiting > 0 && static_cast<uint64_t>(waiting * chunkSize) >= cfg.FlushStep) {
    return flush(cfg.FlushSlice);
  }
  return {};
}

// Blocks below the watermark are complete: their decoder records go with it (the buffer keeps
// their chunks until the write has passed them).
Result<void> Session::flush(uint64_t maxBytes) {
  const auto start = clock.Now();
  auto n = writer->Flush(maxBytes);
  if (!n) return storageFailed(n.error());
  // A write that stalled kept this thread from listening; the sender is not to be blamed for
  // that time, and whatever it sent meanwhile waits in the socket.
  const auto end = clock.Now();
  const auto took = end - start;
  if (took > cfg.ReadTimeout) lastPacketTime = std::min(lastPacketTime + took, end);
  const uint64_t floor =
      DecoderScope::FloorFor(recvBuf->HighestContiguous(), decoderScope.blockSize);
  if (floor > decoderScope.floor) {
    decoderScope.floor = floor;
    blockDecoder->CleanupBefore(floor);
    // Blocks the decoder may still rebuild read their chunks in the buffer.
    recvBuf->HoldFrom(floor * decoderScope.blockSize);
  }
  decoderScope.ceiling =
      DecoderScope::CeilingFor(recvBuf->ReadCursor(), cfg.ReceiveWindow, decoderScope.blockSize);
  return {};
}

Result<void> Session::onSilence(Clock::time_point now, Clock::duration inactivityTimeout) {
  if (now - lastPacketTime > inactivityTimeout) {
    hbGen->Stop();
    return Fail(platform::Errorf("inactivity timeout: no packets for {}",
                                 platform::FormatDuration(inactivityTimeout)));
  }
  return flush();
}

void Session::discard() {
  (void)writer->Close();
  // Once renamed, the name no longer belongs to this session (another may have made it since).
  if (renamed) return;
  // A part file left behind keeps its space and looks like a transfer to resume: whoever reads
  // the log must learn of it. One already gone is what the removal was for.
  if (auto r = platform::RemoveFile(partPath); !r) {
    if (struct stat st{}; ::lstat(partPath.c_str(), &st) == 0) Logf("[receiver] {}", r.error());
  }
}

Result<void> Session::storageFailed(const platform::Error& err) {
  discard();
  return Fail(platform::Wrap(err, "finalize"));
}

Result<void> Session::transferLoop(Clock::duration inactivityTimeout) {
  lastPacketTime = clock.Now();
  while (!allStored()) {
    if (interrupted()) return Fail(ErrInterrupted);
    (void)conn.SetReadDeadline(clock.ReadDeadline(clock.Now() + cfg.ReadTimeout));
    auto n = conn.ReadBatch(batch);
    const auto now = clock.Now();
    if (!n) {
      if (!platform::Is(n.error(), platform::ErrDeadlineExceeded)) {
        return Fail(platform::Wrap(n.error(), "read"));
      }
      insertErrorLog.Tick(now);
      beyondWindowLog.Tick(now);
      if (auto alive = onSilence(now, inactivityTimeout); !alive) return alive;
      continue;
    }
    insertErrorLog.Tick(now);
    beyondWindowLog.Tick(now);
    bool fromSender = false;
    pendingNext = *n;
    for (size_t i = 0; i < *n; ++i) {
      if (allStored()) {
        pendingNext = i;
        break;
      }
      // Only the admitted sender is listened to: anything else is dropped unread and is no sign
      // of life, so to the session a batch of strangers' datagrams is a read that timed out.
      // Datagrams the kernel coalesced share one source, so such a batch goes as a whole.
      if (!(batch.From(i) == adm.senderAddr)) continue;
      fromSender = true;
      lastPacketTime = now;
      auto pkt = protocol::UnmarshalPacketView(batch.Data(i));
      if (!pkt || pkt->Header.SessionID != adm.sessionID) continue;
      switch (pkt->Header.Type) {
        case protocol::PacketData:
          if (!onData(*pkt)) continue;  // refused chunks skip the flush poll
          break;
        case protocol::PacketParity:
          onParity(*pkt);
          break;
        default:
          continue;
      }
      if (auto ok = flushPoll(now); !ok) return ok;
    }
    if (!fromSender) {
      if (auto alive = onSilence(now, inactivityTimeout); !alive) return alive;
    } else if (auto ok = flushStep(); !ok) {
      return ok;
    }
  }
  return {};
}

Result<void> Session::complete() {
  insertErrorLog.Flush();
  beyondWindowLog.Flush();
  blockDecoder->FlushLogTallies();
  Logf("[receiver] all {} chunks received, finalizing...", recvBuf->Stats().TotalChunks);
  // The heartbeats go on through the final write, sync and rename, which a slow disk can make
  // long: they show the sender the whole file received, so it waits for the closing exchange.
  // They stop before TRANSFER_COMPLETE or SESSION_REJECT leaves.
  auto computedHash = writer->Finalize();
  if (!computedHash) {
    if (platform::Is(computedHash.error(), ErrFileIncomplete)) {
      return Fail(platform::Wrap(computedHash.error(), "finalize"));
    }
    return storageFailed(computedHash.error());
  }
  const auto stats = recvBuf->Stats();
  const auto fecStats = blockDecoder->Stats();
  Logf(
      "[receiver] transfer stats: received={} duplicates={} | FEC: blocks_recovered={} "
      "shards_recovered={}",
      stats.PacketsReceived, stats.Duplicates, fecStats.BlocksRecovered, fecStats.ShardsRecovered);
  return *computedHash == adm.reqPayload.Checksum ? verified(*computedHash)
                                                  : mismatch(*computedHash);
}

// A sender that missed every TRANSFER_COMPLETE (the return path can lose them all) still sends;
// answering it, at most once per CompleteAnswerSpacing, tells it its file arrived.
bool Session::answerLate(std::span<const uint8_t> raw) {
  auto pkt = protocol::UnmarshalPacketView(raw);
  if (!pkt || pkt->Header.SessionID != adm.sessionID) return false;
  if (pkt->Header.Type == protocol::PacketACKClose) return true;
  if (pkt->Header.Type != protocol::PacketData && pkt->Header.Type != protocol::PacketParity) {
    return false;
  }
  const auto now = clock.Now();
  if (completeRaw.empty() || (lastAnswer && now - *lastAnswer < cfg.CompleteAnswerSpacing)) {
    return false;
  }
  (void)conn.WriteTo(completeRaw, adm.senderAddr);
  lastAnswer = now;
  return false;
}

Result<bool> Session::teardownRead(Clock::time_point until, bool endOnAckClose) {
  for (;;) {
    // Datagrams that came in with the last chunk are looked at first, as if read now. Anything
    // of another session and anything from elsewhere is passed over.
    while (pendingNext < batch.Size()) {
      const size_t i = pendingNext++;
      if (batch.From(i) == adm.senderAddr && answerLate(batch.Data(i)) && endOnAckClose) {
        return true;
      }
    }
    if (interrupted()) return Fail(ErrInterrupted);
    const auto now = clock.Now();
    if (now >= until) return false;
    // The file is delivered already: a socket that can no longer be read only means no answer
    // will be heard, and the teardown goes on by the clock.
    if (socketFailed) {
      if (clock.SleepUntil(until, interrupt)) return Fail(ErrInterrupted);
      return false;
    }
    (void)conn.SetReadDeadline(clock.ReadDeadline(
        interrupt != nullptr ? std::min(until, now + cfg.InterruptPoll) : until));
    pendingNext = 0;
    auto n = conn.ReadBatch(batch);
    if (!n) {
      // Nothing is left pending to hand out again.
      pendingNext = batch.Size();
      if (!platform::Is(n.error(), platform::ErrDeadlineExceeded)) socketFailed = true;
    }
  }
}

Result<void> Session::verified(uint64_t computedHash) {
  // Only a verified file on stable storage takes the final name.
  if (auto r = platform::RenameFile(partPath, outputPath); !r) {
    return Fail(platform::Wrap(r.error(), "finalize"));
  }
  renamed = true;
  if (auto r = platform::SyncDir(platform::DirName(outputPath)); !r) {
    return Fail(platform::Wrap(r.error(), "finalize"));
  }
  hbGen->Stop();
  Logf("[receiver] hash verified: 0x{:016X}", computedHash);
  protocol::Packet completePkt{
      .Header = {.Type = protocol::PacketTransferComplete, .SessionID = adm.sessionID},
      .Payload = {}};
  completeRaw = protocol::MarshalPacket(completePkt).value();
  const int64_t retries = cfg.Session.ReceiverTeardownRetries;
  bool acked = false;
  for (int64_t attempt = 0; attempt <= retries && !acked; ++attempt) {
    if (attempt > 0) {
      Logf("[receiver] retransmitting TRANSFER_COMPLETE (attempt {}/{})", attempt, retries);
    }
    // The attempt's time starts before the send, so that whoever sees the datagram sees its
    // wait already under way.
    const auto until = clock.Now() + cfg.TeardownAttemptTimeout;
    (void)conn.WriteTo(completeRaw, adm.senderAddr);
    lastAnswer = clock.Now();
    auto got = teardownRead(until, true);
    if (!got) return Fail(got.error());  // interrupted
    if (*got) {
      Logf("[receiver] ACK_CLOSE received, entering linger state");
      acked = true;
    }
  }
  if (!acked) {
    Logf(
        "[receiver] no ACK_CLOSE after retries, proceeding with unilateral teardown "
        "(transfer verified)");
  }
  if (auto r = teardownRead(clock.Now() + cfg.Session.LingerDuration, false); !r) {
    return Fail(r.error());  // interrupted
  }
  Logf("[receiver] transfer complete: {} ({} bytes)", platform::Quote(outputPath),
       adm.reqPayload.FileSize);
  return {};
}

Result<void> Session::mismatch(uint64_t computedHash) {
  const uint64_t expected = adm.reqPayload.Checksum;
  hbGen->Stop();
  Logf("[receiver] HASH MISMATCH: computed=0x{:016X} expected=0x{:016X}", computedHash, expected);
  protocol::Packet rejectPkt{
      .Header = {.Type = protocol::PacketSessionReject, .SessionID = adm.sessionID},
      .Payload = {protocol::RejectHashMismatch}};
  (void)conn.WriteTo(protocol::MarshalPacket(rejectPkt).value(), adm.senderAddr);
  discard();
  return Fail(platform::Errorf("hash mismatch: computed 0x{:016X}, expected 0x{:016X}",
                               computedHash, expected));
}

}  // namespace

Config DefaultConfig() {
  return Config{
      .ListenAddr = ":9000", .OutputDir = ".", .Session = protocol::DefaultSessionConfig()};
}

Result<std::unique_ptr<Receiver>> New(const Config& cfg) {
  auto addr = platform::ResolveUDPAddr(cfg.ListenAddr);
  if (!addr) return Fail(platform::Wrap(addr.error(), "resolve listen addr"));
  auto conn = platform::UDPConn::Listen(*addr);
  if (!conn) return Fail(platform::Wrap(conn.error(), "listen udp"));
  (void)conn->SetReadBuffer(socketReceiveBuffer);
  // Where the kernel refuses, every datagram is read on its own, as the protocol has it anyway.
  (void)conn->EnableReceiveOffload();
  return std::unique_ptr<Receiver>(new Receiver(cfg, std::move(*conn)));
}

Result<void> Receiver::Run() {
  // Running out of memory or threads ends the session like any other failure, with the
  // clean-ups run and a fatal line, rather than an abort.
  try {
    return run();
  } catch (const std::bad_alloc&) {
    return Fail(platform::Errorf("out of memory"));
  } catch (const std::exception& e) {
    return Fail(platform::Errorf("{}", e.what()));
  }
}

Result<void> Receiver::run() {
  // The session's parts go with it (see Session); the socket is closed after them on every
  // return.
  ScopeExit closeSocket([this] { (void)conn_.Close(); });
  Logf("[receiver] listening on {}", conn_.LocalAddr().String());
  platform::DatagramBatch batch(readBatch);
  std::vector<uint8_t> requestArray(readArraySize);

  auto adm = admit(conn_, requestArray, interrupt_, cfg_.InterruptPoll);
  if (!adm) return Fail(adm.error());
  const auto& req = adm->reqPayload;
  Logf("[receiver] SESSION_REQ from {}: sessionID=0x{:08X} file={} size={} checksum=0x{:016X}",
       adm->senderAddr.String(), adm->sessionID, platform::Quote(req.FileName), req.FileSize,
       req.Checksum);
  if (req.FileSize == 0 || req.FileSize > protocol::MaxFileSize) {
    return Fail(platform::Errorf("invalid file size in SESSION_REQ: {} bytes (max {})",
                                 req.FileSize, protocol::MaxFileSize));
  }
  if (req.FileName.empty()) return Fail(platform::Errorf("empty filename in SESSION_REQ"));

  Session s{.cfg = cfg_,
            .clock = *clock_,
            .conn = conn_,
            .batch = batch,
            .interrupt = interrupt_,
            .adm = std::move(*adm),
            .outputPath = {},
            .partPath = {},
            .decoderScope = {}};

  auto recvBuf = NewReceiveBuffer(s.adm.reqPayload.FileSize, chunkSize);
  if (!recvBuf) return Fail(platform::Wrap(recvBuf.error(), "allocate receive buffer"));
  s.recvBuf = std::move(*recvBuf);
  s.totalChunks = s.recvBuf->Stats().TotalChunks;
  s.recvBuf->SetWindow(cfg_.ReceiveWindow);

  s.outputPath = OutputPath(cfg_.OutputDir, s.adm.reqPayload.FileName);
  s.partPath = PartPath(s.outputPath);
  if (auto ok = CheckOutputPath(s.outputPath); !ok) {
    return Fail(platform::Wrap(ok.error(), "create disk writer"));
  }
  // An older part file is replaced, never truncated in place: that would also empty every other
  // hard link to it. Only a file or a link there goes; anything else is left for the open to
  // refuse.
  if (struct stat st{};
      ::lstat(s.partPath.c_str(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) {
    (void)platform::RemoveFile(s.partPath);
  }
  auto writer =
      NewDiskWriter(*s.recvBuf, s.partPath, s.adm.reqPayload.FileSize, chunkSize, writerOps_);
  if (!writer) return Fail(platform::Wrap(writer.error(), "create disk writer"));
  s.writer = std::move(*writer);
  Logf("[receiver] allocated buffer: {} chunks of {} bytes, writing to {}", s.totalChunks,
       chunkSize, platform::Quote(s.outputPath));

  s.hbGen = NewHeartbeatGenerator(conn_, s.adm.senderAddr, s.adm.sessionID, *s.recvBuf, *s.writer,
                                  *clock_);
  s.hbGen->Start();
  Logf("[receiver] heartbeat generator started");

  const protocol::FECConfig fecCfg;
  s.blockDecoder = NewBlockDecoder(fecCfg.BlockSize, s.recvBuf.get());
  s.decoderScope =
      DecoderScope{.blockSize = static_cast<uint64_t>(fecCfg.BlockSize),
                   .totalChunks = s.totalChunks,
                   .ceiling = DecoderScope::CeilingFor(0, cfg_.ReceiveWindow,
                                                       static_cast<uint64_t>(fecCfg.BlockSize))};
  // The decoder reads chunks in the buffer until their block lies below the floor: nothing is
  // released before the first flush has raised it.
  s.recvBuf->HoldFrom(0);
  Logf("[receiver] FEC decoder enabled: block_size={}", fecCfg.BlockSize);

  s.flushTicker.emplace(cfg_.FlushPeriod, clock_->Now());

  const Clock::duration inactivityTimeout = std::max<Clock::duration>(
      cfg_.Session.InactivityMultiplier * 100ms, cfg_.MinInactivityTimeout);
  auto r = s.transferLoop(inactivityTimeout);
  if (r) r = s.complete();
  if (!r && platform::Is(r.error(), ErrInterrupted)) s.discard();
  return r;
}

}  // namespace receiver
