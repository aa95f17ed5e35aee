// The receiver program as scripts see it: exit statuses, the exact lines on standard error and
// nothing on standard output.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <regex>

#include "platform/udp.h"
#include "protocol/header.h"
#include "protocol/payload.h"
#include "tests/process.h"
#include "testsupport/tempdir.h"

namespace {

using namespace std::chrono_literals;

// Compared as a whole string, so spaces, tabs and line ends count. The first line holds
// RECEIVER_BIN, the path that Run passes as argv[0].
const std::string usage = std::string("Usage of ") + RECEIVER_BIN +
                          ":\n"
                          "  -listen string\n"
                          "    \tUDP address to listen on (e.g., :9000) (default \":9000\")\n"
                          "  -out string\n"
                          "    \tdirectory to write received files (default \".\")\n";

// Matches a stamp such as "12:34:56.000123 ", trailing space included.
const std::string timeOfDay = R"(\d{2}:\d{2}:\d{2}\.\d{6} )";

// Runs the receiver as a child process whose output files lie in dir. Tests keep the process in a
// local variable, so it is destroyed, and killed if still running, before the fixture's tmp goes.
class ReceiverCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp.emplace("receiver_cli");
    dir = tmp->Path();
  }

  // The counter gives each run its own output files (receiver0.stderr, receiver1.stderr): Process
  // truncates the files it opens, so a shared name would lose the earlier log.
  std::unique_ptr<e2e::Process> Run(std::vector<std::string> args) {
    args.insert(args.begin(), RECEIVER_BIN);
    auto p = std::make_unique<e2e::Process>(args, dir, "receiver" + std::to_string(runs++));
    EXPECT_TRUE(p->Started());
    return p;
  }
  // Starts a receiver on a free loopback port and returns it with the port it logged.
  std::pair<std::unique_ptr<e2e::Process>, uint16_t> Listening(std::vector<std::string> args) {
    // Goes in front of the caller's arguments because parsing ends at the first plain one: behind
    // "stop", as one test passes it, -listen would be ignored.
    args.insert(args.begin(), {"-listen", "127.0.0.1:0"});
    auto p = Run(args);
    // Port 0 lets the kernel pick a free port, so the log line is the only place to learn the
    // number.
    auto port =
        p->WaitForStderr(std::regex(R"(\[receiver\] listening on 127\.0\.0\.1:(\d+)\n)"), 10s);
    EXPECT_TRUE(port.has_value()) << p->Stderr();
    // Port 0 stands for "no port logged"; callers check for it before they send anything.
    return {std::move(p), port ? static_cast<uint16_t>(std::stoi(*port)) : uint16_t{0}};
  }
  // Returns void because the ASSERT macros need that. A failed one leaves only this function, and
  // the test goes on. Replies to the request are not read.
  static void SendReq(uint16_t port, uint64_t size, std::string name) {
    auto conn = platform::UDPConn::Listen(*platform::ResolveUDPAddr("127.0.0.1:0"));
    ASSERT_TRUE(conn.has_value());
    // Checksum 1 is not computed from any content. It serves where no file data follows, and the
    // log shows it as sixteen hex digits.
    auto payload = protocol::MarshalSessionReq(
        {.FileSize = size, .Checksum = 1, .InitialRate = 0, .FileName = std::move(name)});
    payload.push_back(0);
    protocol::Packet p{.Header = {.Type = protocol::PacketSessionReq, .SessionID = 0xAB},
                       .Payload = payload};
    auto to = platform::ResolveUDPAddr("127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(conn->WriteTo(*protocol::MarshalPacket(p), *to).has_value());
  }

  std::optional<testsupport::TempDir> tmp;
  std::string dir;
  int runs = 0;
};

TEST_F(ReceiverCliTest, HelpPrintsUsageAndSucceeds) {
  // All three spellings have to end with status 0 and put the usage on standard error, leaving
  // standard output empty.
  for (const char* flag : {"-h", "-help", "--help"}) {
    SCOPED_TRACE(flag);
    auto p = Run({flag});
    EXPECT_EQ(p->Wait(10s), 0);
    EXPECT_EQ(p->Stderr(), usage);
    EXPECT_EQ(p->Stdout(), "");
  }
}

TEST_F(ReceiverCliTest, BadCommandLinesExitWithStatus2) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // In order: an unknown flag, a flag without its value, three dashes, and an empty name before
  // the equals sign.
  const Case cases[] = {
      {{"-port", "9"}, "flag provided but not defined: -port"},
      {{"-listen"}, "flag needs an argument: -listen"},
      {{"---out", "x"}, "bad flag syntax: ---out"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto p = Run(c.args);
    EXPECT_EQ(p->Wait(10s), 2);
    EXPECT_EQ(p->Stderr(), c.message + "\n" + usage);
    EXPECT_EQ(p->Stdout(), "");
  }
}

TEST_F(ReceiverCliTest, OutputDirThatIsAFileIsFatalBeforeTheSocket) {
  const std::string file = dir + "/plain";
  std::ofstream(file) << "x";
  auto p = Run({"-out", file, "-listen", "127.0.0.1:0"});
  EXPECT_EQ(p->Wait(10s), 1);
  // regex_match covers the whole log, so a "listening on" line before the error would fail the
  // test. This message carries a date and whole seconds, unlike timeOfDay.
  EXPECT_TRUE(std::regex_match(
      p->Stderr(), std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} create output dir: mkdir ")" +
                              file + R"(": not a directory\n)")))
      << p->Stderr();
}

TEST_F(ReceiverCliTest, BusyPortIsFatal) {
  // Has to live until the receiver has exited, since it is what keeps the port taken.
  auto holder = platform::UDPConn::Listen(*platform::ResolveUDPAddr("127.0.0.1:0"));
  ASSERT_TRUE(holder.has_value());
  const std::string addr = holder->LocalAddr().String();
  auto p = Run({"-listen", addr, "-out", dir});
  EXPECT_EQ(p->Wait(10s), 1);
  EXPECT_TRUE(std::regex_match(
      p->Stderr(),
      std::regex(timeOfDay + "init receiver: listen udp: bind: address already in use\n")))
      << p->Stderr();
}

TEST_F(ReceiverCliTest, UnresolvableAddressIsFatal) {
  // The address has no port, which is what makes it fail to resolve.
  auto p = Run({"-listen", "127.0.0.1", "-out", dir});
  EXPECT_EQ(p->Wait(10s), 1);
  EXPECT_TRUE(std::regex_match(p->Stderr(),
                               std::regex(timeOfDay + "init receiver: resolve listen addr: .*\n")))
      << p->Stderr();
}

TEST_F(ReceiverCliTest, InvalidRequestEndsTheRunAndOptionsStopAtTheFirstArgument) {
  // None of a, b and c exists yet, so the receiver has to create the whole chain.
  const std::string out = dir + "/a/b/c";
  const std::string ignored = dir + "/ignored";
  // Parsing stops at "stop": the second -out is never seen.
  auto [p, port] = Listening({"-out", out, "stop", "-out", ignored});
  ASSERT_NE(port, 0);
  struct stat st {};
  // Can be checked at once: Listening has already seen the port line, and the directory is
  // expected to exist by then.
  EXPECT_EQ(::stat(out.c_str(), &st), 0) << "missing parents of -out were not created";
  EXPECT_NE(::stat(ignored.c_str(), &st), 0);
  // A size of 0 is the invalid part; the empty name shows up in the log as file="".
  SendReq(port, 0, "");
  EXPECT_EQ(p->Wait(10s), 1);
  const std::string err = p->Stderr();
  EXPECT_TRUE(std::regex_search(
      err, std::regex(timeOfDay + R"(\[receiver\] SESSION_REQ from 127\.0\.0\.1:\d+: )"
                                  R"(sessionID=0x000000AB file="" size=0 )"
                                  R"(checksum=0x0000000000000001\n)")))
      << err;
  // The limit in the message, 1099511627776, is 2^40 bytes.
  EXPECT_TRUE(std::regex_search(
      err, std::regex(timeOfDay + "transfer failed: invalid file size in SESSION_REQ: 0 bytes "
                                  R"(\(max 1099511627776\)\n$)")))
      << err;
  EXPECT_EQ(p->Stdout(), "");
}

TEST_F(ReceiverCliTest, SilentSenderEndsTheRunAfterFiveSeconds) {
  auto [p, port] = Listening({"-out", dir});
  ASSERT_NE(port, 0);
  SendReq(port, 5000, "quiet.bin");
  // The request announces 5000 bytes and nothing follows. Waiting up to 15 seconds leaves room
  // beyond the 5 second timeout.
  EXPECT_EQ(p->Wait(15s), 1);
  const std::string err = p->Stderr();
  EXPECT_TRUE(std::regex_search(
      err, std::regex(timeOfDay + "transfer failed: inactivity timeout: no packets for 5s\n$")))
      << err;
  struct stat st {};
  // A timeout keeps the partial file, whereas the signal test below expects it to be removed.
  EXPECT_EQ(::stat((dir + "/quiet.bin.part").c_str(), &st), 0) << "the partial file stays";
  EXPECT_NE(::stat((dir + "/quiet.bin").c_str(), &st), 0) << "an unverified file took the name";
}

TEST_F(ReceiverCliTest, SignalsEndTheRunWithTheirStatus) {
  struct Case {
    int sig;
    bool inSession;
  };
  // The expected statuses are 143 for SIGTERM, 130 for SIGINT and 129 for SIGHUP. Only SIGTERM
  // comes while the receiver is still waiting for a request.
  for (const Case c : {Case{SIGTERM, false}, Case{SIGINT, true}, Case{SIGHUP, true}}) {
    SCOPED_TRACE(c.sig);
    auto [p, port] = Listening({"-out", dir});
    ASSERT_NE(port, 0);
    if (c.inSession) {
      SendReq(port, 5000, "cut.bin");
      // Without this wait the signal could arrive before the session exists, and the check that
      // the part file is removed would prove nothing.
      ASSERT_TRUE(p->WaitForStderr(std::regex(R"(heartbeat generator started\n)"), 10s));
      struct stat st {};
      ASSERT_EQ(::stat((dir + "/cut.bin.part").c_str(), &st), 0);
    }
    p->Signal(c.sig);
    EXPECT_EQ(p->Wait(10s), 128 + c.sig);
    const std::string err = p->Stderr();
    // The status alone does not tell a handled signal from a fatal one, as Process::Wait also
    // returns 128 + signal for a killed child. This line shows that the receiver ended the run
    // itself.
    EXPECT_TRUE(std::regex_search(err, std::regex(timeOfDay + "transfer failed: interrupted\n$")))
        << err;
    struct stat st {};
    // The part file has to be gone. In the first case it was never created, so the check holds
    // there anyway.
    EXPECT_NE(::stat((dir + "/cut.bin.part").c_str(), &st), 0) << "the part file stays";
    EXPECT_EQ(p->Stdout(), "");
  }
}

}  // namespace
