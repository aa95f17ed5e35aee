// Whole sessions with the real programs that go wrong on the way: the closing exchange over a
// path that loses the receiver's first TRANSFER_COMPLETE packets, and SIGTERM in the middle of a
// transfer. Each case checks both exit statuses, the files left behind and the closing lines.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/udp.h"
#include "protocol/header.h"
#include "tests/process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string timeOfDay = R"(\d{2}:\d{2}:\d{2}\.\d{6} )";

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
    char tmpl[] = "/tmp/e2e_failure.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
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
    std::system(("rm -rf " + dir).c_str());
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
