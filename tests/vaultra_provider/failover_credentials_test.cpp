// The failover credentials provider: eligibility, the 5-second window, the primary time limit.
#include "vaultra_provider/failover_credentials.h"

#include <gtest/gtest.h>

#include "async/coro.h"
#include "sdk/client-kit/client_harness.h"
#include "sdk/credential-providers/security_token.h"
#include "sdk/sdk-ixu/client.h"

namespace keystead::vaultra_agent {
namespace {

using namespace std::chrono_literals;

struct Scripted final : nimbra::CredentialsProvider {
  std::string name;
  std::function<nimbra::CredentialsResult()> answer;
  mutable int calls = 0;
  base::Awaitable<nimbra::CredentialsResult> provide_credentials() const override {
    ++calls;
    co_return answer();
  }
};

nimbra::CredentialsResult creds(std::string id) {
  return nimbra::Credentials(std::move(id), "s", std::nullopt, std::nullopt, "test");
}

TEST(FailoverCredentials, PrimaryTimeout) {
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
  auto now = std::make_shared<std::chrono::steady_clock::time_point>(
      std::chrono::steady_clock::time_point{} + 1000s);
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
  EXPECT_EQ(r.error().kind(), nimbra::CredentialsError::Kind::ProviderTimedOut);
}

TEST(FailoverCredentials, SeesTheAssumeRoleErrorInsideTheProviderError) {
  // The SDK's assume-role provider boxes the failed call's error; eligibility reads through it.
  nimbra::kit::test::ClientHarness h;
  auto b = h.configure(nimbra::ixu::config_builder());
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
    auto boxed = nimbra::CredentialsError::provider_error(
        nimbra::config::box_shared_error(std::make_shared<const E>(std::move(out.error()))));
    EXPECT_EQ(should_fail_over(boxed), eligible) << code;
  }
}

}  // namespace
}  // namespace keystead::vaultra_agent
