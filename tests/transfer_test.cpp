// Whole transfers with the real programs: receiver, sender and, between them when a case needs a
// damaged path, the linkem relay. Each case checks both exit statuses, the output file byte for
// byte (or its absence) and the lines that say how the session ended; a failing case prints the
// standard error of every program it ran.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <xxhash.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "tests/process.h"
#include "testsupport/tempdir.h"

namespace {

using namespace std::chrono_literals;

constexpr uint64_t chunkSize = 1376;

// How a session must end, as both programs see it.
enum class Outcome {
  // The output file equals the input; the sender exits 0, and so does the receiver after its
  // linger (a case that does not wait for the linger ends the receiver there with SIGTERM).
  Delivered,
  // The digest catches damaged data: the receiver sends SESSION_REJECT and removes the file; both
  // exit 1.
  Rejected,
  // No HEARTBEAT reaches the sender, so it never learns that it was accepted: it announces for
  // its probe timeout (10 s), gives up and exits 1. The receiver has created the part file but
  // got no more than the first window of data that the sender sends behind its first request,
  // and nothing takes the output file's name. The repeated SESSION_REQs keep it alive past its
  // 5 s inactivity timeout: it must still be running when the sender gives up, and is then
  // ended with SIGTERM (the timeout itself is the receiver program's own test).
  NoAnswer,
};

struct Case {
  const char* name;
  uint64_t size;                             // bytes of the file sent
  std::vector<std::string> senderArgs = {};  // before the file
  std::vector<std::string> linkemArgs = {};  // empty: the sender talks to the receiver directly
  Outcome outcome;
  // Searched in each program's standard error: they show that the case's impairment really
  // happened and that the repair it calls for really ran.
  std::vector<std::string> receiverLog = {}, senderLog = {}, linkemLog = {};
  // Delivered: the receiver is left to wait out its 3 s linger and exit on its own. Every other
  // delivered case ends it with SIGTERM once the linger has begun: what follows the linger does
  // not depend on the path, and one case shows it.
  bool lingers = false;
};

// Names the case in gtest's messages instead of dumping its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const std::vector<Case>& allCases() {
  static const std::vector<Case> cases = {
      // First, as the longest (10 s of waiting), so that a parallel run overlaps it with the rest.
      {.name = "LostHeartbeatStream",
       .size = 3 * 1000 * 1000,  // more than the first window
       .linkemArgs = {"-rev", "loss=1", "-seed", "8"},
       .outcome = Outcome::NoAnswer,
       .linkemLog = {R"(reverse: received=[1-9]\d* forwarded=0 lost=[1-9])"}},
      {.name = "Clean",
       .size = 3 * 1000 * 1000 + 17,
       .outcome = Outcome::Delivered,
       .lingers = true},
      {.name = "CleanSingleChunk", .size = 1000, .outcome = Outcome::Delivered},
      {.name = "Loss2Percent",
       .size = 3 * 1000 * 1000 + 1,
       .linkemArgs = {"-loss", "0.02", "-seed", "2"},
       .outcome = Outcome::Delivered,
       .receiverLog = {R"(blocks_recovered=[1-9])"},
       .linkemLog = {R"(forward: received=\d+ forwarded=\d+ lost=[1-9])"}},
      // Seed 23 loses the second datagram back to the sender, so that the reverse loss shows
      // however few heartbeats a fast transfer needs (seed 10 lost only the fifth).
      {.name = "Loss10Percent",
       .size = 3 * 1000 * 1000 + 333,
       .linkemArgs = {"-loss", "0.1", "-seed", "23"},
       .outcome = Outcome::Delivered,
       .receiverLog = {R"(blocks_recovered=[1-9])"},
       .linkemLog = {R"(forward: received=\d+ forwarded=\d+ lost=[1-9])",
                     R"(reverse: received=\d+ forwarded=\d+ lost=[1-9])"}},
      // Bursts of 20 datagrams on average, longer than a block's 10 parity shards: some blocks
      // can only be mended by NACKed retransmissions.
      {.name = "BurstyLoss",
       .size = 3 * 1000 * 1000 + 5,
       .linkemArgs = {"-burst-enter", "0.005", "-burst-exit", "0.05", "-seed", "3"},
       .outcome = Outcome::Delivered,
       .senderLog = {R"(, [1-9]\d* retransmitted,)"},
       .linkemLog = {R"(forward: received=\d+ forwarded=\d+ lost=[1-9])"}},
      // A size of whole chunks: the last chunk is full-length.
      {.name = "ReorderAndDuplicate",
       .size = 2000 * chunkSize,
       .linkemArgs = {"-reorder", "0.05", "-dup", "0.05", "-seed", "4"},
       .outcome = Outcome::Delivered,
       .receiverLog = {R"(duplicates=[1-9])"},
       .linkemLog = {R"(forward: .* duplicated=[1-9]\d* corrupted=0 reordered=[1-9])"}},
      // No parity and no loss, so every corrupted chunk is stored as it arrived and nothing can
      // replace it: only the digest sees the damage.
      {.name = "CorruptedPayload",
       .size = 3 * 1000 * 1000 + 9,
       .senderArgs = {"-parity", "0"},
       .linkemArgs = {"-fwd", "corrupt=0.005", "-seed", "5"},
       .outcome = Outcome::Rejected,
       .linkemLog = {R"(forward: .* lost=0 .* corrupted=[1-9])"}},
      // Every loss is repaired by NACKs alone.
      {.name = "FecOff",
       .size = 3 * 1000 * 1000 + 77,
       .senderArgs = {"-parity", "0"},
       .linkemArgs = {"-loss", "0.02", "-seed", "6"},
       .outcome = Outcome::Delivered,
       .receiverLog = {R"(\| FEC: blocks_recovered=0 shards_recovered=0\n)"},
       .senderLog = {R"(, [1-9]\d* retransmitted, 0 parity shards sent\n)"}},
      // The sender's own drop, without a relay.
      {.name = "SenderDrop",
       .size = 3 * 1000 * 1000 + 123,
       .senderArgs = {"-drop", "0.05", "-seed", "7"},
       .outcome = Outcome::Delivered,
       .receiverLog = {R"(blocks_recovered=[1-9])"},
       .senderLog = {R"(, [1-9]\d* dropped on purpose\n)"}},
  };
  return cases;
}

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

std::string hex16(uint64_t v) {
  char s[17];
  std::snprintf(s, sizeof s, "%016llX", static_cast<unsigned long long>(v));
  return s;
}

// The text of s with every regex metacharacter escaped.
std::string literal(const std::string& s) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(s, special, R"(\$&)");
}

class TransferTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    tmp.emplace("e2e_transfer");
    dir = tmp->Path();
  }

  void TearDown() override {
    if (HasFailure()) {
      const std::pair<const char*, e2e::Process*> progs[] = {
          {"receiver", receiver.get()}, {"linkem", linkem.get()}, {"sender", sender.get()}};
      for (const auto& [name, p] : progs) {
        if (p) std::cerr << "----- " << name << " stderr\n" << p->Stderr();
      }
      std::cerr << "-----\n";
    }
    sender.reset();
    linkem.reset();
    receiver.reset();
    tmp.reset();
  }

  std::unique_ptr<e2e::Process> Start(const std::string& name, std::vector<std::string> argv) {
    auto p = std::make_unique<e2e::Process>(argv, dir, name);
    EXPECT_TRUE(p->Started()) << argv[0];
    return p;
  }

  // Writes `size` bytes of seeded noise to dir/name and returns their XXH64.
  uint64_t MakeFile(const std::string& path, uint64_t size, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::string data(size, '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    std::ofstream(path, std::ios::binary) << data;
    return XXH64(data.data(), data.size(), 0);
  }

  std::optional<testsupport::TempDir> tmp;
  std::string dir;
  std::unique_ptr<e2e::Process> receiver, linkem, sender;
};

TEST_P(TransferTest, EndsAsExpected) {
  const Case& c = GetParam();
  const std::string name = std::string(c.name) + ".bin";
  const std::string input = dir + "/" + name;
  const std::string outDir = dir + "/out";
  const std::string output = outDir + "/" + name;
  const uint64_t sum = MakeFile(input, c.size, c.size);
  const uint64_t chunks = (c.size + chunkSize - 1) / chunkSize;

  receiver = Start("receiver", {RECEIVER_BIN, "-listen", "127.0.0.1:0", "-out", outDir});
  auto rport =
      receiver->WaitForStderr(std::regex(R"(\[receiver\] listening on 127\.0\.0\.1:(\d+)\n)"), 10s);
  ASSERT_TRUE(rport.has_value()) << "the receiver named no port";
  std::string to = "127.0.0.1:" + *rport;

  if (!c.linkemArgs.empty()) {
    std::vector<std::string> args = {LINKEM_BIN, "-listen", "127.0.0.1:0", "-to", to};
    args.insert(args.end(), c.linkemArgs.begin(), c.linkemArgs.end());
    linkem = Start("linkem", args);
    auto lport =
        linkem->WaitForStderr(std::regex(R"(\[linkem\] relaying 127\.0\.0\.1:(\d+) -> )"), 10s);
    ASSERT_TRUE(lport.has_value()) << "linkem named no port";
    to = "127.0.0.1:" + *lport;
  }

  std::vector<std::string> args = {SENDER_BIN, "-to", to};
  args.insert(args.end(), c.senderArgs.begin(), c.senderArgs.end());
  args.push_back(input);
  sender = Start("sender", args);

  // Generous bounds: a few seconds each in the normal run; 10 s of probing in NoAnswer.
  const auto senderStatus = sender->Wait(40s);
  ASSERT_TRUE(senderStatus.has_value()) << "the sender did not end within 40 s";
  const std::string part = output + ".part";
  struct stat st {};
  // Where the case is not about how the receiver ends, it is ended with SIGTERM as soon as what
  // the case is about has been seen.
  bool terminated = false;
  if (c.outcome == Outcome::Delivered && !c.lingers) {
    // After the sender: up to 4 s of TRANSFER_COMPLETE attempts, then the linger.
    ASSERT_TRUE(receiver->WaitForStderr(
        std::regex(
            R"(\[receiver\] (ACK_CLOSE received, entering linger state|no ACK_CLOSE )"
            R"(after retries, proceeding with unilateral teardown \(transfer verified\))\n)"),
        10s))
        << "the receiver did not reach its linger within 10 s of the sender";
    terminated = true;
  } else if (c.outcome == Outcome::NoAnswer) {
    ASSERT_FALSE(receiver->Wait(0ms).has_value())
        << "the receiver ended before the sender gave up on it";
    ASSERT_EQ(::stat(part.c_str(), &st), 0) << "the receiver did not create " << part;
    // Only the first window, sent right behind the first request, can have arrived.
    EXPECT_LE(st.st_size, 2000 * 1000) << "more data reached the receiver than the sender may "
                                          "send before it is accepted";
    terminated = true;
  }
  if (terminated) receiver->Signal(SIGTERM);
  // After the sender: the linger, or up to 4 s of TRANSFER_COMPLETE attempts and then the linger.
  const auto receiverStatus = receiver->Wait(20s);
  ASSERT_TRUE(receiverStatus.has_value()) << "the receiver did not end within 20 s of the sender";
  if (linkem) {
    linkem->Signal(SIGTERM);
    EXPECT_EQ(linkem->Wait(10s), 0) << "linkem did not stop cleanly on SIGTERM";
  }

  const std::string rlog = receiver->Stderr();
  const std::string slog = sender->Stderr();
  const std::string llog = linkem ? linkem->Stderr() : "";
  auto has = [](const std::string& log, const std::string& re) {
    return std::regex_search(log, std::regex(re));
  };
  const std::string t = R"(\d{2}:\d{2}:\d{2}\.\d{6} )";  // time-of-day prefix

  // Whatever the outcome, the receiver admitted exactly this file: the request arrived intact.
  EXPECT_TRUE(has(rlog, t +
                            R"(\[receiver\] SESSION_REQ from 127\.0\.0\.1:\d+: )"
                            R"(sessionID=0x[0-9A-F]{8} file=")" +
                            literal(name) + "\" size=" + std::to_string(c.size) + " checksum=0x" +
                            hex16(sum) + "\n"))
      << "no SESSION_REQ line for the file as sent";

  const bool outputExists = ::stat(output.c_str(), &st) == 0;
  if (terminated) {
    EXPECT_EQ(*receiverStatus, 128 + SIGTERM);
    EXPECT_TRUE(has(rlog, t + "transfer failed: interrupted\n$"));
  }
  switch (c.outcome) {
    case Outcome::Delivered:
      EXPECT_EQ(*senderStatus, 0);
      if (c.lingers) {
        EXPECT_EQ(*receiverStatus, 0);
      }
      // Verified, synced and renamed before the closing exchange: the file stays whatever ends
      // the linger.
      ASSERT_TRUE(outputExists) << output;
      EXPECT_EQ(static_cast<uint64_t>(st.st_size), c.size);
      EXPECT_TRUE(slurp(output) == slurp(input)) << "the output file differs from the input";
      EXPECT_TRUE(has(rlog, t + R"(\[receiver\] all )" + std::to_string(chunks) +
                                R"( chunks received, finalizing\.\.\.\n)"));
      EXPECT_TRUE(has(rlog, t + R"(\[receiver\] hash verified: 0x)" + hex16(sum) + "\n"));
      // Late parity and repairs do not end TRANSFER_COMPLETE attempts, so on a clean path the
      // first one is answered; a lossy relay may still take every answer.
      if (c.linkemArgs.empty()) {
        EXPECT_TRUE(has(rlog, t + R"(\[receiver\] ACK_CLOSE received, entering linger state\n)"));
        EXPECT_FALSE(has(rlog, "TRANSFER_COMPLETE \\(attempt"));
      } else {
        EXPECT_TRUE(has(rlog, t + R"(\[receiver\] (ACK_CLOSE received, entering linger state|)"
                                  R"(no ACK_CLOSE after retries, proceeding with unilateral )"
                                  R"(teardown \(transfer verified\))\n)"));
      }
      EXPECT_TRUE(has(slog, t + R"(\[sender\] TRANSFER_COMPLETE received, ACK_CLOSE sent\n)"));
      if (c.lingers) {
        EXPECT_TRUE(has(rlog, t + R"(\[receiver\] transfer complete: )" +
                                  literal("\"" + output + "\"") + " \\(" + std::to_string(c.size) +
                                  " bytes\\)\n$"));
      }
      EXPECT_TRUE(
          has(slog, t + R"(\[sender\] sent ")" + literal(name) + "\": " + std::to_string(c.size) +
                        R"( bytes in \S+ \([0-9.]+ [kMG]?B/s\), )" + std::to_string(chunks) +
                        R"( chunks, \d+ retransmitted, \d+ parity shards sent)"
                        R"((, \d+ dropped on purpose)?\n$)"));
      break;
    case Outcome::Rejected: {
      EXPECT_EQ(*senderStatus, 1);
      EXPECT_EQ(*receiverStatus, 1);
      EXPECT_FALSE(outputExists) << "a file that failed its digest was left at " << output;
      EXPECT_NE(::stat((output + ".part").c_str(), &st), 0) << "the part file stays";
      std::smatch m;
      ASSERT_TRUE(std::regex_search(
          rlog, m,
          std::regex(t + R"(\[receiver\] HASH MISMATCH: computed=0x([0-9A-F]{16}) expected=0x)" +
                     hex16(sum) + "\n")));
      const std::string computed = m[1].str();
      EXPECT_NE(computed, hex16(sum));
      EXPECT_TRUE(has(rlog, t + "transfer failed: hash mismatch: computed 0x" + computed +
                                ", expected 0x" + hex16(sum) + "\n$"));
      EXPECT_TRUE(has(slog, t + R"(transfer failed: receiver rejected the session: hash mismatch)"
                                R"( \(the file arrived damaged or changed while it was being)"
                                R"( sent\)\n$)"));
      break;
    }
    case Outcome::NoAnswer:
      EXPECT_EQ(*senderStatus, 1);
      EXPECT_FALSE(outputExists) << "an unverified file took the name " << output;
      EXPECT_NE(::stat(part.c_str(), &st), 0) << "the part file stays after the interrupt";
      EXPECT_FALSE(has(rlog, "chunks received"));
      EXPECT_TRUE(has(slog, t + R"(transfer failed: no answer from the receiver at )" +
                                literal(to) +
                                R"( after 10s \(is it running, and is this its )"
                                R"(address\?\)\n$)"));
      break;
  }
  for (const auto& re : c.receiverLog) EXPECT_TRUE(has(rlog, re)) << "receiver log lacks " << re;
  for (const auto& re : c.senderLog) EXPECT_TRUE(has(slog, re)) << "sender log lacks " << re;
  for (const auto& re : c.linkemLog) EXPECT_TRUE(has(llog, re)) << "linkem log lacks " << re;
}

// A file larger than the memory the receiver may use: what the writer has put on disk must not
// stay in the receiver's memory, or a file larger than the machine's memory could never arrive.
// The bound holds the receive window (what the sender has in flight) and the program itself, with
// room to spare (about 22 MiB are used); the file is twice as large, so a receiver that kept even
// half of what it has written would pass the bound.
TEST_F(TransferTest, FileLargerThanTheReceiversMemoryBound) {
  constexpr uint64_t size = (uint64_t{96} << 20) + 1001;
  constexpr long boundKiB = 48 * 1024;
  const std::string input = dir + "/large.bin";
  const std::string output = dir + "/out/large.bin";
  uint64_t sum = 0;
  {
    std::mt19937_64 rng(size);
    std::vector<uint64_t> words((size + 7) / 8);
    for (auto& w : words) w = rng();
    std::ofstream(input, std::ios::binary)
        .write(reinterpret_cast<const char*>(words.data()), static_cast<std::streamsize>(size));
    sum = XXH64(words.data(), size, 0);
  }

  receiver = Start("receiver", {RECEIVER_BIN, "-listen", "127.0.0.1:0", "-out", dir + "/out"});
  auto rport =
      receiver->WaitForStderr(std::regex(R"(\[receiver\] listening on 127\.0\.0\.1:(\d+)\n)"), 10s);
  ASSERT_TRUE(rport.has_value()) << "the receiver named no port";
  sender = Start("sender", {SENDER_BIN, "-quiet", "-to", "127.0.0.1:" + *rport, input});
  // Read while the receiver lingers after the digest, when no more memory is taken.
  ASSERT_TRUE(receiver->WaitForStderr(std::regex(R"(\[receiver\] hash verified: )"), 60s));
  const auto peak = receiver->PeakResidentKiB();
  ASSERT_EQ(sender->Wait(60s), 0);
  // The file is complete on disk before the digest is logged; the linger is not waited for.
  receiver->Signal(SIGTERM);
  ASSERT_EQ(receiver->Wait(20s), 128 + SIGTERM);
  ASSERT_TRUE(peak.has_value()) << "the receiver ended before its memory was read";
  EXPECT_LT(*peak, boundKiB) << "the receiver's peak resident size was " << *peak / 1024
                             << " MiB for a " << size / (1 << 20) << " MiB file";
  // Compared by digest: reading the file twice into memory is what this test is against.
  std::ifstream in(output, std::ios::binary);
  ASSERT_TRUE(in) << output;
  XXH64_state_t* st = XXH64_createState();
  XXH64_reset(st, 0);
  std::vector<char> block(1 << 20);
  uint64_t got = 0;
  while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0) {
    XXH64_update(st, block.data(), static_cast<size_t>(in.gcount()));
    got += static_cast<uint64_t>(in.gcount());
  }
  EXPECT_EQ(got, size);
  EXPECT_EQ(XXH64_digest(st), sum) << "the output file differs from the input";
  XXH64_freeState(st);
}

INSTANTIATE_TEST_SUITE_P(Cases, TransferTest, ::testing::ValuesIn(allCases()),
                         [](const ::testing::TestParamInfo<Case>& c) {
                           return std::string(c.param.name);
                         });

}  // namespace
