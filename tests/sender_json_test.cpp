// The sender's -json summary read by a program, as a script would: the real sender against the
// real receiver (a delivered file), against a hand-driven peer that rejects it, and with a file
// that cannot be opened. Each checks that standard output holds exactly one JSON object and that
// its fields match what happened; also the -version answers of sender and linkem.
#include <gtest/gtest.h>
#include <xxhash.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/udp.h"
#include "protocol/header.h"
#include "protocol/payload.h"
#include "tests/process.h"
#include "testsupport/tempdir.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr uint64_t chunkSize = 1376;

std::string hex(uint64_t v, int digits) {
  char s[17];
  std::snprintf(s, sizeof s, "%0*llX", digits, static_cast<unsigned long long>(v));
  return s;
}

class SenderJSONTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp.emplace("e2e_json");
    dir = tmp->Path();
  }
  void TearDown() override {
    if (HasFailure()) {
      if (receiver) std::cerr << "----- receiver stderr\n" << receiver->Stderr();
      if (sender) std::cerr << "----- sender stderr\n" << sender->Stderr();
    }
    sender.reset();
    receiver.reset();
    tmp.reset();
  }

  uint64_t MakeFile(const std::string& path, uint64_t size) {
    std::mt19937_64 rng(size);
    std::string data(size, '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    std::ofstream(path, std::ios::binary) << data;
    return XXH64(data.data(), data.size(), 0);
  }

  // Runs the sender with -json to its end and returns its exit status and the parsed object,
  // after checking that standard output held that one object on one line and nothing else.
  std::pair<int, json> RunSender(std::vector<std::string> args) {
    args.insert(args.begin(), {SENDER_BIN, "-json", "-quiet"});
    sender = std::make_unique<e2e::Process>(args, dir, "sender");
    EXPECT_TRUE(sender->Started());
    const auto status = sender->Wait(30s);
    EXPECT_TRUE(status.has_value()) << "the sender did not end within 30 s";
    const std::string out = sender->Stdout();
    EXPECT_FALSE(out.empty());
    EXPECT_EQ(out.find('\n'), out.size() - 1) << "not one line: " << out;
    json j = json::parse(out, nullptr, /*allow_exceptions=*/false);
    EXPECT_TRUE(j.is_object()) << "not a JSON object: " << out;
    return {status.value_or(-1), j};
  }

  std::optional<testsupport::TempDir> tmp;
  std::string dir;
  std::unique_ptr<e2e::Process> receiver, sender;
};

TEST_F(SenderJSONTest, DeliveredFileMatchesTheTransfer) {
  const uint64_t size = 200 * chunkSize + 123;
  const std::string input = dir + "/in put.bin";
  const uint64_t sum = MakeFile(input, size);
  receiver = std::make_unique<e2e::Process>(
      std::vector<std::string>{RECEIVER_BIN, "-listen", "127.0.0.1:0", "-out", dir + "/out"}, dir,
      "receiver");
  auto port =
      receiver->WaitForStderr(std::regex(R"(\[receiver\] listening on 127\.0\.0\.1:(\d+)\n)"), 10s);
  ASSERT_TRUE(port.has_value()) << "the receiver named no port";
  const std::string to = "127.0.0.1:" + *port;

  // Some datagrams dropped on purpose, so the counts of repair are not all zero.
  auto [status, j] = RunSender({"-to", to, "-drop", "0.05", "-seed", "3", input});
  ASSERT_EQ(status, 0);
  // The receiver verified the file and took the sender's answer; its linger is not waited for.
  ASSERT_TRUE(receiver->WaitForStderr(
      std::regex(R"(\[receiver\] ACK_CLOSE received, entering linger state\n)"), 10s));
  const auto sid = receiver->WaitForStderr(std::regex(R"(sessionID=0x([0-9A-F]{8}) )"), 0ms);
  ASSERT_TRUE(sid.has_value());

  EXPECT_EQ(j.value("outcome", ""), "delivered");
  EXPECT_EQ(j.value("exit_status", -1), 0);
  EXPECT_EQ(j.value("reason", ""), "receiver confirmed the file");
  EXPECT_EQ(j.value("file", ""), input);
  EXPECT_EQ(j.value("name", ""), "in put.bin");
  EXPECT_EQ(j.value("to", ""), to);
  EXPECT_EQ(j.value("session_id", ""), *sid);
  EXPECT_EQ(j.value("checksum", ""), hex(sum, 16));
  EXPECT_EQ(j.value("file_bytes", uint64_t{0}), size);
  EXPECT_EQ(j.value("confirmed_bytes", uint64_t{0}), size);
  EXPECT_EQ(j.value("chunks", uint64_t{0}), 201u);
  const uint64_t dataSent = j.value("data_sent", uint64_t{0});
  const uint64_t retransmitted = j.value("retransmitted", uint64_t{0});
  const uint64_t parity = j.value("parity_sent", uint64_t{0});
  const uint64_t dropped = j.value("dropped", uint64_t{0});
  EXPECT_EQ(dataSent, 201 + retransmitted);
  EXPECT_GE(parity, 20u);  // for the drop: about 14 per full block of 100 chunks, some for the tail
  EXPECT_GT(dropped, 0u);
  EXPECT_GT(j.value("wire_bytes", uint64_t{0}), size);

  // The human summary on standard error tells the same story.
  const std::string summary = sender->Stderr();
  EXPECT_NE(summary.find(std::to_string(size) + " bytes in "), std::string::npos) << summary;
  EXPECT_NE(summary.find(", " + std::to_string(retransmitted) + " retransmitted, " +
                         std::to_string(parity) + " parity shards sent, " +
                         std::to_string(dropped) + " dropped on purpose"),
            std::string::npos)
      << summary;

  const double elapsed = j.value("elapsed_seconds", -1.0);
  const double total = j.value("total_seconds", -1.0);
  EXPECT_GT(elapsed, 0);
  EXPECT_LE(elapsed, total);
  EXPECT_LT(total, 30);
  EXPECT_NEAR(j.value("goodput_bytes_per_second", 0.0), static_cast<double>(size) / elapsed, 1.0);
  const std::regex utc(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)");
  EXPECT_TRUE(std::regex_match(j.value("started", ""), utc)) << j.value("started", "");
  EXPECT_TRUE(std::regex_match(j.value("finished", ""), utc)) << j.value("finished", "");
  EXPECT_LE(j.value("started", ""), j.value("finished", ""));
}

TEST_F(SenderJSONTest, RejectionNamesTheReason) {
  const std::string input = dir + "/a.bin";
  const uint64_t sum = MakeFile(input, 5000);
  auto listen = platform::ResolveUDPAddr("127.0.0.1:0");
  ASSERT_TRUE(listen.has_value());
  auto peer = platform::UDPConn::Listen(*listen);
  ASSERT_TRUE(peer.has_value());
  const std::string to = peer->LocalAddr().String();

  // The peer answers the first SESSION_REQ with SESSION_REJECT "server busy".
  std::thread answer([&] {
    (void)peer->SetReadDeadline(std::chrono::steady_clock::now() + 10s);
    std::vector<uint8_t> buf(2048);
    platform::UDPAddr from;
    auto n = peer->ReadFrom(buf, &from);
    if (!n) return;
    auto req = protocol::UnmarshalPacket(std::span<const uint8_t>(buf.data(), *n));
    if (!req || req->Header.Type != protocol::PacketSessionReq) return;
    protocol::Packet rej;
    rej.Header.Type = protocol::PacketSessionReject;
    rej.Header.SessionID = req->Header.SessionID;
    rej.Payload = {protocol::RejectServerBusy};
    auto raw = protocol::MarshalPacket(rej);
    if (raw) (void)peer->WriteTo(*raw, from);
  });
  auto [status, j] = RunSender({"-to", to, input});
  answer.join();
  EXPECT_EQ(status, 1);
  EXPECT_EQ(j.value("outcome", ""), "rejected");
  EXPECT_EQ(j.value("exit_status", -1), 1);
  EXPECT_EQ(j.value("reason", ""), "receiver rejected the session: server busy");
  EXPECT_EQ(j.value("file_bytes", uint64_t{0}), 5000u);
  EXPECT_EQ(j.value("confirmed_bytes", uint64_t{1}), 0u);
  // The four chunks of the file went out right behind the request, before its answer.
  EXPECT_EQ(j.value("data_sent", uint64_t{0}), 4u);
  EXPECT_EQ(j.value("goodput_bytes_per_second", -1.0), 0.0);
  EXPECT_EQ(j.value("checksum", ""), hex(sum, 16));
  EXPECT_EQ(j.value("session_id", "").size(), 8u);
}

TEST_F(SenderJSONTest, FileThatCannotBeOpenedIsAFailure) {
  auto [status, j] = RunSender({"-to", "127.0.0.1:9", dir + "/missing.bin"});
  EXPECT_EQ(status, 1);
  EXPECT_EQ(j.value("outcome", ""), "failed");
  EXPECT_EQ(j.value("reason", ""), "open \"" + dir + "/missing.bin\": no such file or directory");
  EXPECT_EQ(j.value("name", "x"), "");
  EXPECT_EQ(j.value("file_bytes", uint64_t{1}), 0u);
}

TEST_F(SenderJSONTest, BadUsageWritesNothingOnStandardOutput) {
  sender =
      std::make_unique<e2e::Process>(std::vector<std::string>{SENDER_BIN, "-json"}, dir, "sender");
  EXPECT_EQ(sender->Wait(10s), 2);
  EXPECT_EQ(sender->Stdout(), "");
}

TEST_F(SenderJSONTest, VersionComesFromTheBuild) {
  for (const char* bin : {SENDER_BIN, LINKEM_BIN}) {
    e2e::Process p({bin, "-version"}, dir, "version");
    ASSERT_EQ(p.Wait(10s), 0) << bin;
    const std::string name = std::string(bin).substr(std::string(bin).rfind('/') + 1);
    EXPECT_EQ(p.Stdout(), name + " " + UDPXFER_VERSION + "\n");
  }
}

}  // namespace
