/*
 * Tests for the credential process provider: parsing the helper's JSON output and expiration
 * times, redacting the command when printed, and running real shell commands, one of which hangs.
 * The hanging-child test has the shell write its pid to a temp file. It then polls that file and
 * the process table, with five-second deadlines, to confirm the child is gone. LogCapture checks
 * that secret output, stderr text and command arguments never reach a log record.
 */
#include <signal.h>

#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "sdk/config/test_support.h"
#include "sdk/credential-providers/credential_process.h"

namespace nimbra::config {
namespace {

using testing::LogCapture;
using testing::run;

TEST(CredentialProcessOutput, Cases) {
  struct Case {
    std::string out;
    std::string expect;  // "ok:<token or ->:<account or ->" or the error text
  } cases[] = {
      {R"({"Version":1,"AccessKeyId":"A","SecretAccessKey":"S"})", "ok:-:P"},
      {R"({"Version":1.0,"AccessKeyId":"A","SecretAccessKey":"S","Token":"T","AccountId":"9"})",
       "ok:-:9"},
      {R"({"Version":1,"AccessKeyId":"A","SecretAccessKey":"S","SessionToken":"T"})", "ok:T:P"},
      {R"({"Version":2,"AccessKeyId":"A","SecretAccessKey":"S"})",
       "Invalid field in response: `version`. unknown version number: 2"},
      {R"({"Version":1.5,"AccessKeyId":"A","SecretAccessKey":"S"})",
       "Invalid field in response: `Version`. cannot convert floating point number 1.5 into an "
       "integer"},
      {R"({"Version":"1","AccessKeyId":"A","SecretAccessKey":"S"})",
       "Expected field `Version` in response but it was missing"},
      {R"({"Version":1,"SecretAccessKey":"S"})",
       "Expected field `AccessKeyId` in response but it was missing"},
      {R"({"Version":1,"AccessKeyId":"A","SecretAccessKey":"S","Expiration":"soon"})",
       "Invalid field in response: `Expiration`. "},
      {"", "invalid JSON in response: expected a JSON document starting with `{`"},
  };
  // Version may be written 1 or 1.0, but 1.5 fails conversion, and the string "1" counts as
  // missing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    // P is the fallback account: cases whose output has no AccountId report P.
    auto r = parse_credential_process_output(c.out, AccountId{"P"});
    if (c.expect.starts_with("ok:")) {
      ASSERT_TRUE(r) << r.error().to_string();
      // The second case shows that a Token key is not taken as the session token, while
      // SessionToken in the third case is.
      std::string got = "ok:" + std::string(r->session_token().value_or("-")) + ":" +
                        (r->account_id() ? r->account_id()->inner : "-");
      EXPECT_EQ(got, c.expect);
      EXPECT_EQ(r->provider_name(), "CredentialProcess");
    } else {
      ASSERT_FALSE(r);
      // Only a prefix is compared, so the detail after "Invalid field in response: `Expiration`. "
      // is left open.
      EXPECT_EQ(r.error().to_string().substr(0, c.expect.size()), c.expect);
    }
  }
}

TEST(CredentialProcessOutput, ExpirationOffsetsAndSeparators) {
  auto z = parse_process_expiration("2030-01-01T12:00:00Z");
  auto plus2 = parse_process_expiration("2030-01-01T12:00:00+02:00");
  auto blank = parse_process_expiration("2030-01-01 12:00:00z");
  ASSERT_TRUE(z && plus2 && blank);
  // Offsets are applied: 12:00 at +02:00 is 10:00 UTC, two hours before the Z time. A space
  // separator and a lowercase z read the same as the Z form.
  EXPECT_EQ(*z - *plus2, std::chrono::hours(2));
  EXPECT_EQ(*z, *blank);
}

TEST(SensitiveCommand, PrintsFirstWordOnly) {
  EXPECT_EQ(SensitiveCommand("helper --secret s3cr3t").to_string(),
            "helper ** arguments redacted **");
  EXPECT_EQ(SensitiveCommand("helper\targ").to_string(), "helper ** arguments redacted **");
  // A UTF-8 non-breaking space also ends the first word.
  EXPECT_EQ(SensitiveCommand("helper\xC2\xA0"
                             "arg")
                .to_string(),
            "helper ** arguments redacted **");
  EXPECT_EQ(SensitiveCommand("helper").to_string(), "helper");
  // A leading space makes the first word empty, so only the marker follows that space.
  EXPECT_EQ(SensitiveCommand(" x").to_string(), " ** arguments redacted **");
  EXPECT_EQ(forgel::debug_string(SensitiveCommand("a b")), "\"a ** arguments redacted **\"");
  CredentialProcessProvider p("helper --token CANARY", std::nullopt);
  // The provider's debug form must not contain the command's arguments.
  EXPECT_EQ(forgel::debug_string(p).find("CANARY"), std::string::npos);
}

// Runs the command once, through a provider with no fallback account, on a fresh io_context.
CredentialsResult run_process(std::string command, CredentialProcessSettings settings = {}) {
  CredentialProcessProvider p(std::move(command), std::nullopt, settings);
  return run(p.provide_credentials());
}

TEST(CredentialProcessProvider, RunsTheCommandThroughTheShell) {
  LogCapture logs;
  auto ok = run_process(
      R"(printf '%s' '{"Version": 1, "AccessKeyId": "AK", "SecretAccessKey": "CANARY-SK", "Expiration": "2030-01-01T00:00:00Z"}')");
  ASSERT_TRUE(ok) << ok.error().source()->to_string();
  EXPECT_EQ(ok->access_key_id(), "AK");
  EXPECT_TRUE(ok->expiry());
  EXPECT_EQ(ok->feature_list()->back(), CredentialFeature::CredentialsProcess);
  // A non-zero exit gives a ProviderError whose text carries the exit code and the captured
  // stderr.
  auto failed = run_process("echo oops >&2; exit 3");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), CredentialsError::Kind::ProviderError);
  EXPECT_EQ(failed.error().source()->to_string(),
            "Error retrieving credentials: external process exited with code exit code: 3. "
            "Stderr: oops\n");
  // true exits 0 with no output, which then fails JSON parsing.
  auto empty = run_process("true");
  EXPECT_EQ(empty.error().source()->to_string(),
            "Error retrieving credentials from external process, could not parse response: "
            "invalid JSON in response: expected a JSON document starting with `{`");
  // The byte \377 is not valid UTF-8, so stderr cannot be decoded for the message.
  auto bad_stderr = run_process("printf '\\377' >&2; exit 1");
  EXPECT_NE(bad_stderr.error().source()->to_string().find("could not decode stderr as UTF-8"),
            std::string::npos);
  // Neither the secret output nor the arguments reach a log record.
  EXPECT_EQ(logs.all_text().find("CANARY"), std::string::npos);
  EXPECT_EQ(logs.all_text().find("oops"), std::string::npos);
  // The command field keeps only the first word, printf.
  EXPECT_EQ(logs.with_message("loading credentials from external process")[0].field("command"),
            "printf ** arguments redacted **");
}

// Signal 0 sends nothing and only checks for the process; ESRCH means no such process, whereas any
// other failure leaves it counted as present.
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// The shell writes the file on its own schedule, so this polls every 5 ms for up to 5 s and
// returns 0 if no positive pid appears.
pid_t read_pid(const std::filesystem::path& file) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(file);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return 0;
}

// Polls the process table every 5 ms for up to 5 s and reports whether the pid disappeared.
bool wait_gone(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    if (process_gone(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

TEST(CredentialProcessProvider, AHangingChildIsStoppedAndReaped) {
  auto dir = std::filesystem::temp_directory_path() / ("cp-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto pid_file = dir / "pid";
  CredentialProcessSettings settings;
  // A short limit and grace period cut the 30-second sleep off quickly; the error then names the
  // 200 ms limit.
  settings.time_limit = std::chrono::milliseconds(200);
  settings.grace_period = std::chrono::milliseconds(200);
  // exec makes sleep take over the shell's pid, so the pid written by echo $$ is the very process
  // that must be stopped.
  auto r = run_process("echo $$ > " + pid_file.string() + "; exec sleep 30", settings);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().source()->to_string().find("did not finish within 200 ms"),
            std::string::npos);
  const pid_t pid = read_pid(pid_file);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(process_gone(pid));  // reaped before the request returned

  // An abandoned request: the runtime drops the waiting request; the child is stopped anyway.
  std::filesystem::remove(pid_file);
  {
    CredentialProcessProvider p("echo $$ > " + pid_file.string() + "; exec sleep 30", std::nullopt);
    boost::asio::io_context io;
    testing::spawn_detached(io, p.provide_credentials());
    // Runs just long enough for the child to start, then stops the context while the request is
    // still waiting.
    io.run_for(std::chrono::milliseconds(50));
    const pid_t child = read_pid(pid_file);
    ASSERT_GT(child, 0);
    io.stop();
    // io_context's destructor destroys the request's frame.
  }
  // Polls rather than checking once, so the stop may land shortly after the block ends.
  const pid_t child = read_pid(pid_file);
  EXPECT_TRUE(wait_gone(child));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace nimbra::config
