// The failover credentials provider: eligibility, the 5-second window, the primary time limit.
#include "vaultra_provider/failover_credentials.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <fstream>
#include <regex>

#include "async/coro.h"
#include "sdk/client-kit/client_harness.h"
#include "sdk/credential-providers/security_token.h"
#include "sdk/sdk-ixu/client.h"
#include "vaultra_provider/client_settings.h"
#include "vaultra_provider/credentials_file.h"

namespace keystead::vaultra_agent {
namespace {

using namespace std::chrono_literals;

// A provider whose answer the test swaps between steps. calls counts each request, and it is
// mutable because provide_credentials is const.
struct Scripted final : nimbra::CredentialsProvider {
  std::string name;
  std::function<nimbra::CredentialsResult()> answer;
  mutable int calls = 0;
  base::Awaitable<nimbra::CredentialsResult> provide_credentials() const override {
    ++calls;
    co_return answer();
  }
};

// Static credentials without a session token, marked only by their access key id.
nimbra::CredentialsResult creds(std::string id) {
  return nimbra::Credentials(std::move(id), "s", std::nullopt, std::nullopt, "test");
}

TEST(FailoverCredentials, PrimaryTimeout) {
  // The expectations show half the given milliseconds, capped at 5 s: 2000 gives 1 s, 9000 gives
  // 4.5 s, and 25000 gives 5 s rather than 12.5 s.
  EXPECT_EQ(primary_timeout_for(2000), 1s);
  EXPECT_EQ(primary_timeout_for(3000), 1500ms);
  EXPECT_EQ(primary_timeout_for(9000), 4500ms);
  EXPECT_EQ(primary_timeout_for(25000), 5s);
  auto t = nimbra::CredentialsError::provider_timed_out(1500ms);
  EXPECT_EQ(failover_error_text(t), "credentials provider timed out after 1.5s");
}

TEST(FailoverCredentials, WindowAndEligibility) {
  nimbra::kit::test::ClientHarness h;
  auto primary = std::make_shared<Scripted>();
  auto failover = std::make_shared<Scripted>();
  // The provider reads time through the lambda below, so moving *now moves its clock.
  auto now = std::make_shared<std::chrono::steady_clock::time_point>(
      std::chrono::steady_clock::time_point{} + 1000s);
  // 3000 ms gives a 1.5 s primary time-out, as the debug form confirms.
  FailoverCredentialsProvider p(primary, failover, "role", "zz-east-1", "zz-west-2", 3000,
                                "AssumeRole", [now] { return *now; });
  failover->answer = [] { return creds("F"); };

  primary->answer = [] { return creds("P"); };
  {
    // The load is deferred: made and dropped, it asks nobody.
    auto unused = p.provide_credentials();
  }
  EXPECT_EQ(primary->calls, 0);
  EXPECT_EQ(h.run(p.provide_credentials())->access_key_id(), "P");

  // Not eligible: returned as it is, no failover call.
  primary->answer = [] {
    return nimbra::CredentialsResult(
        std::unexpected(nimbra::CredentialsError::provider_error(std::string("denied"))));
  };
  // A plain provider error is returned as it is.
  EXPECT_FALSE(h.run(p.provide_credentials()));
  EXPECT_EQ(failover->calls, 0);

  // A primary time-out moves to the failover side and opens the window.
  primary->answer = [] {
    return nimbra::CredentialsResult(
        std::unexpected(nimbra::CredentialsError::provider_timed_out(1s)));
  };
  EXPECT_EQ(h.run(p.provide_credentials())->access_key_id(), "F");
  const int primary_calls = primary->calls;
  *now += 4900ms;
  EXPECT_EQ(h.run(p.provide_credentials())->access_key_id(), "F");
  EXPECT_EQ(primary->calls, primary_calls);  // skipped inside the window
  *now += 100ms;
  primary->answer = [] { return creds("P"); };
  EXPECT_EQ(h.run(p.provide_credentials())->access_key_id(), "P");

  // Both failing: the primary's error comes back.
  primary->answer = [] {
    return nimbra::CredentialsResult(
        std::unexpected(nimbra::CredentialsError::provider_timed_out(1s)));
  };
  failover->answer = [] {
    return nimbra::CredentialsResult(
        std::unexpected(nimbra::CredentialsError::provider_error(std::string("x"))));
  };
  auto r = h.run(p.provide_credentials());
  ASSERT_FALSE(r);
  // When the failover side also fails, the caller sees the primary's time-out, not the failover's
  // error.
  EXPECT_EQ(r.error().kind(), nimbra::CredentialsError::Kind::ProviderTimedOut);
}

TEST(FailoverCredentials, SeesTheAssumeRoleErrorInsideTheProviderError) {
  // The SDK's assume-role provider boxes the failed call's error; eligibility reads through it.
  nimbra::kit::test::ClientHarness h;
  auto b = h.configure(nimbra::ixu::config_builder());
  // With retries off, each scripted response is answered by exactly one call.
  b.set_retry_config(forgel::RetryConfig::disabled());
  auto client = nimbra::ixu::Client::from_conf(std::move(b).build());
  ASSERT_TRUE(client);
  for (auto [status, code, eligible] :
       {std::tuple{503, "ServiceUnavailable", true}, std::tuple{400, "ThrottlingException", true},
        std::tuple{403, "AccessDenied", false}}) {
    h.server.push(keystead::test::ScriptStep::respond(
        status, std::string("<ErrorResponse><Error><Type>Sender</Type><Code>") + code +
                    "</Code><Message>m</Message></Error></ErrorResponse>"));
    auto call = client->assume_role();
    call.set_role_qrn(std::string("qrn:nimbra:iam::123456789012:role/r"));
    call.set_role_session_name(std::string("vaultra-provider"));
    auto out = h.run(call.send());
    ASSERT_FALSE(out);
    using E = std::decay_t<decltype(out.error())>;
    // The failed call's error is wrapped the way the SDK's assume-role provider wraps it, inside a
    // provider error.
    auto boxed = nimbra::CredentialsError::provider_error(
        nimbra::config::box_shared_error(std::make_shared<const E>(std::move(out.error()))));
    EXPECT_EQ(should_fail_over(boxed), eligible) << code;
  }
}

// The agent's own providers and interceptor, one row per form.
TEST(AgentForms, DebugForms) {
  nimbra::kit::test::ClientHarness h;
  auto primary = std::make_shared<Scripted>();
  auto failover = std::make_shared<Scripted>();
  primary->answer = [] {
    return nimbra::CredentialsResult(
        std::unexpected(nimbra::CredentialsError::provider_timed_out(1s)));
  };
  failover->answer = [] { return creds("F"); };
  auto now = std::make_shared<std::chrono::steady_clock::time_point>(
      std::chrono::steady_clock::time_point{} + 1000s + 250ms);
  FailoverCredentialsProvider p(primary, failover, "role", "zz-east-1", "zz-west-2", 3000,
                                "AssumeRole", [now] { return *now; });
  // Taken before any call, while primary_down_at is still None.
  const std::string before = forgel::debug_string(p);
  // The primary times out, so the answer comes from the failover side and primary_down_at is set
  // to the clock's time.
  ASSERT_EQ(h.run(p.provide_credentials())->access_key_id(), "F");

  boost::asio::io_context io;
  auto file = h.run(FileBasedCredentialsProvider::create(
      io.get_executor(), ::testing::TempDir() + "/ks_forms_absent_file"));

  struct Row {
    std::string got;
    std::string expected;
  };
  // Each row pairs a produced debug form with its expected text.
  const Row rows[] = {
      {before,
       "FailoverCredentialsProvider { primary: CredentialsProvider, failover: "
       "CredentialsProvider, role_qrn: \"role\", primary_region: \"zz-east-1\", "
       "failover_region: \"zz-west-2\", primary_timeout: 1.5s, primary_down_at: Mutex { data: "
       "None, poisoned: false, .. }, operation: \"AssumeRole\" }"},
      {forgel::debug_string(p),
       "FailoverCredentialsProvider { primary: CredentialsProvider, failover: "
       "CredentialsProvider, role_qrn: \"role\", primary_region: \"zz-east-1\", "
       "failover_region: \"zz-west-2\", primary_timeout: 1.5s, primary_down_at: Mutex { data: "
       "Some(Instant { tv_sec: 1000, tv_nsec: 250000000 }), poisoned: false, .. }, operation: "
       "\"AssumeRole\" }"},
      {forgel::debug_string(agent_modifier_interceptor().interceptor()),
       "AgentModifierInterceptor"},
  };
  for (const auto& r : rows) EXPECT_EQ(r.got, r.expected);

  // The reload task's handle shows the task's number.
  const std::string form = forgel::debug_string(*file);
  EXPECT_TRUE(
      std::regex_match(form, std::regex("FileBasedCredentialsProvider \\{ cached: "
                                        "AtomicCell\\(None\\), _reload_handle: "
                                        "ReloadHandle\\(TaskHandle \\{ id: [0-9]+ \\}\\) \\}")))
      << form;
  // Loaded credentials print their own form, which keeps the secret and the token out.
  const std::string path = ::testing::TempDir() + "/ks_forms_file";
  std::ofstream(path) << "[default]\nnimbra_access_key_id = AKFORM\nnimbra_secret_access_key = "
                         "SKFORM\nnimbra_session_token = TKFORM\n";
  // The credentials are read when the provider is created, so removing the file straight away
  // still leaves them cached.
  auto loaded = h.run(FileBasedCredentialsProvider::create(io.get_executor(), path));
  std::filesystem::remove(path);
  const std::string with = forgel::debug_string(*loaded);
  EXPECT_TRUE(
      with.starts_with("FileBasedCredentialsProvider { cached: AtomicCell(Some(Credentials "
                       "{ provider_name: "))
      << with;
  EXPECT_NE(with.find("access_key_id: \"AKFORM\""), std::string::npos) << with;
  // The secret and the token must not appear anywhere in the form.
  EXPECT_EQ(with.find("SKFORM"), std::string::npos) << with;
  EXPECT_EQ(with.find("TKFORM"), std::string::npos) << with;
}

}  // namespace
}  // namespace keystead::vaultra_agent
