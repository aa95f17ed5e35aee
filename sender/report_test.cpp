/*
 * Checks the report's outcome words and JSON text on hand-built reports, with no session or
 * socket. A shared sample describes a delivered run; the failure tests attach an error to it and
 * look for the fields that must change, while the last test starts from an empty report. The
 * expected strings fix field order and spelling, so changing either in FormatJSON must change them
 * too.
 */
#include "sender/report.h"

#include <gtest/gtest.h>

#include <chrono>

namespace sender {
namespace {

using namespace std::chrono_literals;

// Covers both bare and wrapped errors. The table holds pointers, so the errors are named locals
// that outlive it.
TEST(ReportTest, OutcomeNamesTellEachEndingApartThroughWrapping) {
  const platform::Error other = platform::NewError("open x: no such file or directory");
  struct Case {
    const platform::Error* err;
    const char* want;
  };
  const platform::Error rejected = platform::WrapWith(ErrRejected, "receiver rejected: busy");
  const platform::Error noAnswer = platform::Wrap(ErrNoAnswer, "announce");
  const platform::Error silent = platform::WrapWith(ErrReceiverSilent, "silent for 5s");
  const Case cases[] = {{nullptr, "delivered"},     {&rejected, "rejected"},
                        {&noAnswer, "no_answer"},   {&silent, "receiver_silent"},
                        {&ErrRejected, "rejected"}, {&ErrInterrupted, "interrupted"},
                        {&other, "failed"}};
  // OutcomeName returns a string_view, so this compares text, not addresses.
  for (const auto& c : cases) EXPECT_EQ(OutcomeName(c.err), c.want) << c.want;
}

// Err stays null, which makes this a delivered run. The quotes in the names exercise JSON
// escaping, and the checksum's leading zero exercises padding to 16 digits.
RunReport sampleReport() {
  RunReport r;
  r.File = "/data/a \"b\".bin";
  r.To = "[::1]:9000";
  r.Stats.Name = "a \"b\".bin";
  r.Stats.FileSize = 3'000'000;
  r.Stats.Chunks = 2181;
  r.Stats.Checksum = 0x0123456789ABCDEF;
  r.Stats.SessionID = 0x1A2B3C4D;
  r.Stats.Elapsed = 1500ms;
  r.Stats.DataSent = 2200;
  r.Stats.Retransmitted = 19;
  r.Stats.ParitySent = 219;
  r.Stats.Dropped = 3;
  r.Stats.WireBytes = 3'400'000;
  r.Stats.Confirmed = 3'000'000;
  r.Started = std::chrono::system_clock::time_point(1'797'500'000'123ms);
  r.Finished = r.Started + 2750ms;
  r.Total = 2750ms;
  return r;
}

// Goodput is 3,000,000 bytes over the 1.5 s of Elapsed, not the 2.75 s of Total, and whole doubles
// print without a decimal point.
TEST(ReportTest, DeliveredRunAsOneJSONLine) {
  EXPECT_EQ(FormatJSON(sampleReport()),
            R"({"outcome":"delivered","exit_status":0,"reason":"receiver confirmed the file",)"
            R"("file":"/data/a \"b\".bin","name":"a \"b\".bin","to":"[::1]:9000",)"
            R"("session_id":"1A2B3C4D","checksum":"0123456789ABCDEF","file_bytes":3000000,)"
            R"("confirmed_bytes":3000000,"wire_bytes":3400000,"chunks":2181,"data_sent":2200,)"
            R"("retransmitted":19,"parity_sent":219,"dropped":3,)"
            R"("started":"2026-12-17T09:33:20.123Z","finished":"2026-12-17T09:33:22.873Z",)"
            R"("elapsed_seconds":1.5,"total_seconds":2.75,"goodput_bytes_per_second":2000000})");
}

TEST(ReportTest, FailedRunGivesTheReasonAndNoGoodput) {
  RunReport r = sampleReport();
  const platform::Error err =
      platform::WrapWith(ErrReceiverSilent, "receiver fell silent: nothing from [::1]:9000 for 5s");
  // The report borrows the error, so err must live until FormatJSON returns.
  r.Err = &err;
  r.Stats.Confirmed = 1376;
  const std::string json = FormatJSON(r);
  EXPECT_NE(json.find(R"({"outcome":"receiver_silent","exit_status":1,)"
                      R"("reason":"receiver fell silent: nothing from [::1]:9000 for 5s",)"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find(R"("confirmed_bytes":1376,)"), std::string::npos) << json;
  // Size and elapsed time are still the sample's, so Goodput() alone would give 2000000; the 0
  // comes from the error. The closing brace also pins this as the last field.
  EXPECT_NE(json.find(R"("goodput_bytes_per_second":0})"), std::string::npos) << json;
}

TEST(ReportTest, InterruptedRunGivesTheSignalsExitStatus) {
  RunReport r = sampleReport();
  r.Err = &ErrInterrupted;
  // Gives 128 + 15 = 143, where the same error with Signal 0 would give 1.
  r.Signal = 15;
  const std::string json = FormatJSON(r);
  EXPECT_NE(json.find(R"({"outcome":"interrupted","exit_status":143,"reason":"interrupted",)"),
            std::string::npos)
      << json;
}

TEST(ReportTest, RunThatNeverStartedHasEmptyIdentity) {
  RunReport r;
  r.File = "missing.bin";
  const platform::Error err = platform::NewError("open missing.bin: no such file or directory");
  r.Err = &err;
  const std::string json = FormatJSON(r);
  EXPECT_NE(json.find(R"("outcome":"failed","exit_status":1,)"), std::string::npos) << json;
  // Zero ID and checksum become empty text because the run failed, while file_bytes stays a
  // number.
  EXPECT_NE(json.find(R"("name":"","to":"","session_id":"","checksum":"","file_bytes":0,)"),
            std::string::npos)
      << json;
  // An unset time point is the epoch and still prints as a full timestamp.
  EXPECT_NE(json.find(R"("started":"1970-01-01T00:00:00.000Z")"), std::string::npos) << json;
}

}  // namespace
}  // namespace sender
