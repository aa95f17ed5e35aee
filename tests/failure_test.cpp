// Whole sessions with the real programs that go wrong on the way: the closing exchange over a
// path that loses the receiver's first TRANSFER_COMPLETE packets, a receiver whose standard error
// is closed or loses its reader, and SIGTERM in the middle of a transfer. Each case checks both
// exit statuses, the files left behind and the closing lines.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/udp.h"
#include "protocol/header.h"
#include "tests/process.h"
#include "testsupport/tempdir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string timeOfDay = R"(\d{2}:\d{2}:\d{2}\.\d{6} )";

// The local port of the UDP socket that process pid holds, or 0 while it holds none: for a
// program whose log cannot be read.
int udpPortOf(pid_t pid) {
  const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
  std::vector<std::string> inodes;
  if (DIR* d = ::opendir(fdDir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      char target[64] = {};
      const std::string link = fdDir + "/" + e->d_name;
      if (::readlink(link.c_str(), target, sizeof target - 1) > 0) {
        std::smatch m;
        const std::string t = target;
        if (std::regex_match(t, m, std::regex(R"(socket:\[(\d+)\])"))) inodes.push_back(m[1]);
      }
    }
    ::closedir(d);
  }
  // Lines of "sl local_address rem_address st tx_queue:rx_queue tr:when retrnsmt uid timeout
  // inode".
  std::ifstream udp("/proc/net/udp");
  std::string line;
  while (std::getline(udp, line)) {
    std::istringstream in(line);
    std::string sl, local, remote, st, queues, timer, retr, uid, timeout, inode;
    if (!(in >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >>
          inode)) {
      continue;
    }
    if (std::find(inodes.begin(), inodes.end(), inode) == inodes.end()) continue;
    const auto colon = local.find(':');
    if (colon != std::string::npos) return std::stoi(local.substr(colon + 1), nullptr, 16);
  }
  return 0;
}

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// A relay between the sender (which talks to Addr()) and the receiver that drops the first
// `dropCompletes` TRANSFER_COMPLETE packets on their way back.
class CompleteDroppingRelay {
 public:
  CompleteDroppingRelay(const platform::UDPAddr& receiver, int dropCompletes)
      : receiver_(receiver), dropLeft_(dropCompletes) {
    auto local = platform::ResolveUDPAddr("127.0.0.1:0");
    auto f = platform::UDPConn::Listen(*local);
    auto b = platform::UDPConn::Listen(*local);
    EXPECT_TRUE(f.has_value() && b.has_value());
    front_.emplace(std::move(*f));
    back_.emplace(std::move(*b));
    forward_ = std::thread([this] { pump(true); });
    reverse_ = std::thread([this] { pump(false); });
  }
  ~CompleteDroppingRelay() {
    stop_ = true;
    forward_.join();
    reverse_.join();
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(front_->LocalAddr().Port()); }
  int Dropped() const { return dropped_; }

 private:
  void pump(bool fromSender) {
    platform::UDPConn& in = fromSender ? *front_ : *back_;
    std::vector<uint8_t> buf(65536);
    while (!stop_) {
      (void)in.SetReadDeadline(Clock::now() + 50ms);
      platform::UDPAddr from;
      auto n = in.ReadFrom(buf, &from);
      if (!n) continue;
      const std::span<const uint8_t> d(buf.data(), *n);
      if (fromSender) {
        {
          std::lock_guard lock(mu_);
          sender_ = from;
        }
        (void)back_->WriteTo(d, receiver_);
        continue;
      }
      auto pkt = protocol::UnmarshalPacketView(d);
      if (pkt && pkt->Header.Type == protocol::PacketTransferComplete && dropLeft_ > 0) {
        --dropLeft_;
        ++dropped_;
        continue;
      }
      std::optional<platform::UDPAddr> to;
      {
        std::lock_guard lock(mu_);
        to = sender_;
      }
      if (to) (void)front_->WriteTo(d, *to);
    }
  }

  const platform::UDPAddr receiver_;
  std::atomic<int> dropLeft_;
  std::atomic<int> dropped_{0};
  std::atomic<bool> stop_{false};
  std::optional<platform::UDPConn> front_, back_;
  std::mutex mu_;
  std::optional<platform::UDPAddr> sender_;
  std::thread forward_, reverse_;
};

class FailureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp.emplace("e2e_failure");
    dir = tmp->Path();
    outDir = dir + "/out";
    input = dir + "/data.bin";
  }
  void TearDown() override {
    if (HasFailure()) {
      if (receiver) std::cerr << "----- receiver stderr\n" << receiver->Stderr();
      if (sender) std::cerr << "----- sender stderr\n" << sender->Stderr();
      std::cerr << "-----\n";
    }
    sender.reset();
    receiver.reset();
    tmp.reset();
  }

  void MakeFile(uint64_t size) {
    std::mt19937_64 rng(size);
    std::string data(size, '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    std::ofstream(input, std::ios::binary) << data;
  }
  // Starts the receiver and returns its address.
  std::string StartReceiver() {
    receiver = std::make_unique<e2e::Process>(
        std::vector<std::string>{RECEIVER_BIN, "-listen", "127.0.0.1:0", "-out", outDir}, dir,
        "receiver");
    auto port = receiver->WaitForStderr(
        std::regex(R"(\[receiver\] listening on 127\.0\.0\.1:(\d+)\n)"), 10s);
    EXPECT_TRUE(port.has_value()) << "the receiver named no port";
    return "127.0.0.1:" + port.value_or("0");
  }
  void StartSender(std::vector<std::string> args) {
    args.insert(args.begin(), SENDER_BIN);
    args.push_back(input);
    sender = std::make_unique<e2e::Process>(args, dir, "sender");
  }

  std::optional<testsupport::TempDir> tmp;
  std::string dir, outDir, input;
  std::unique_ptr<e2e::Process> receiver, sender;
};

TEST_F(FailureTest, LostTransferCompletesAreRetriedUntilOneIsAnswered) {
  MakeFile(200'000);
  const std::string to = StartReceiver();
  CompleteDroppingRelay relay(*platform::ResolveUDPAddr(to), 3);
  StartSender({"-to", relay.Addr()});
  EXPECT_EQ(sender->Wait(30s), 0);
  // The answer to the last attempt starts the linger, which is not waited for: what follows it
  // is the same after any closing exchange.
  const std::regex answered(
      timeOfDay + R"(\[receiver\] retransmitting TRANSFER_COMPLETE \(attempt 3/3\)\n)" + timeOfDay +
      R"(\[receiver\] ACK_CLOSE received, entering linger state\n)");
  EXPECT_TRUE(receiver->WaitForStderr(answered, 10s)) << receiver->Stderr();
  receiver->Signal(SIGTERM);
  EXPECT_EQ(receiver->Wait(10s), 128 + SIGTERM);
  EXPECT_EQ(relay.Dropped(), 3);
  EXPECT_TRUE(slurp(outDir + "/data.bin") == slurp(input)) << "the output differs";
  EXPECT_TRUE(std::regex_search(sender->Stderr(),
                                std::regex(R"(\[sender\] sent "data\.bin": 200000 bytes)")));
}

// The log is the receiver's report, not its job: a standard error that is closed from the start,
// or whose reader goes away after the first line, costs the lines and nothing else.
TEST_F(FailureTest, AClosedOrBrokenStandardErrorDoesNotStopTheTransfer) {
  MakeFile(3'000'000);
  const std::string bin = RECEIVER_BIN;
  for (const bool broken : {false, true}) {
    SCOPED_TRACE(broken ? "reader gone" : "closed");
    std::filesystem::remove_all(outDir);
    std::string to;
    if (broken) {
      // The reader takes the first line (the port) and exits; every later line meets a pipe with
      // no reader. pipefail: the receiver's own status, since head exits 0.
      receiver = std::make_unique<e2e::Process>(
          std::vector<std::string>{"/bin/bash", "-c",
                                   R"(set -o pipefail; "$0" "$@" 2>&1 >/dev/null | head -n 1)", bin,
                                   "-listen", "127.0.0.1:0", "-out", outDir},
          dir, "receiver");
      auto port = receiver->WaitForStdout(std::regex(R"(listening on 127\.0\.0\.1:(\d+)\n)"), 10s);
      ASSERT_TRUE(port.has_value()) << receiver->Stdout();
      to = "127.0.0.1:" + *port;
    } else {
      receiver = std::make_unique<e2e::Process>(
          std::vector<std::string>{"/bin/sh", "-c", R"(exec "$0" "$@" 2>&-)", bin, "-listen",
                                   "127.0.0.1:0", "-out", outDir},
          dir, "receiver");
      int port = 0;
      for (int i = 0; i < 400 && port == 0; ++i) {
        port = udpPortOf(receiver->Pid());
        if (port == 0) std::this_thread::sleep_for(25ms);  // bounded poll of /proc
      }
      ASSERT_NE(port, 0) << "the receiver bound no socket";
      to = "127.0.0.1:" + std::to_string(port);
    }
    StartSender({"-to", to});
    EXPECT_EQ(sender->Wait(30s), 0) << sender->Stderr();
    EXPECT_EQ(receiver->Wait(15s), 0);
    EXPECT_TRUE(slurp(outDir + "/data.bin") == slurp(input)) << "the output differs";
  }
}

TEST_F(FailureTest, SigtermMidTransferEndsBothWithTheirStatus) {
  MakeFile(20'000'000);
  const std::string to = StartReceiver();
  // Slow enough that the transfer is still running when the signals come.
  StartSender({"-to", to, "-rate", "4000000"});
  const std::string part = outDir + "/data.bin.part";
  struct stat st {};
  const auto until = Clock::now() + 10s;
  while (!(::stat(part.c_str(), &st) == 0 && st.st_size > 0) && Clock::now() < until) {
    std::this_thread::sleep_for(10ms);  // bounded poll of a file
  }
  ASSERT_GT(st.st_size, 0) << "nothing was written";
  receiver->Signal(SIGTERM);
  sender->Signal(SIGTERM);
  EXPECT_EQ(receiver->Wait(10s), 128 + SIGTERM);
  EXPECT_EQ(sender->Wait(10s), 128 + SIGTERM);
  EXPECT_NE(::stat(part.c_str(), &st), 0) << "the part file stays";
  EXPECT_NE(::stat((outDir + "/data.bin").c_str(), &st), 0);
  EXPECT_TRUE(std::regex_search(receiver->Stderr(),
                                std::regex(timeOfDay + "transfer failed: interrupted\n$")))
      << receiver->Stderr();
  EXPECT_TRUE(std::regex_search(
      sender->Stderr(),
      std::regex(timeOfDay + R"(\[sender\] interrupted after \S+: \d+ of 20000000 bytes of )"
                             R"("data\.bin" confirmed, [1-9]\d* DATA datagrams sent \(\d+ )"
                             R"(retransmitted\), \d+ parity shards sent\n$)")))
      << sender->Stderr();
}

}  // namespace
