/*
 * Checks how token-service answers become credentials, and how the web-identity, assume-role and
 * profile providers send their requests through a SecurityTokenCalls implementation. FakeCalls
 * records every request it receives in mutable vectors, so each test reads them after a
 * provide_credentials call. Its fail field turns every later exchange into that error. Each test
 * shares one FakeCalls across several providers, so assertions rely on the order of recorded
 * entries and use back() for the latest call.
 */
#include <gtest/gtest.h>

#include "sdk/config/test_support.h"
#include "sdk/credential-providers/profile_credentials.h"
#include "sdk/credential-providers/security_token.h"
#include "sdk/forgel-types/date_time.h"

namespace nimbra::config {
namespace {

using testing::LogCapture;
using testing::run;

// Records the exchanges and answers with fixed credentials (or a failure).
class FakeCalls final : public SecurityTokenCalls {
 public:
  // One entry per assume_role call, in call order; the vectors are mutable because the overrides
  // are const.
  mutable std::vector<AssumeRoleRequest> assumed;
  mutable std::vector<std::string> web_tokens, web_sessions;
  mutable std::vector<std::optional<std::string>> web_policies;
  mutable std::vector<std::vector<std::string>> web_policy_qrns;
  // Access key id of the credentials the request would be signed with, or "none" when the config's
  // provider returns an error; nothing is pushed when the config has no provider.
  mutable std::vector<std::string> signing_keys;
  // Counts client() calls, so tests can check that a provider builds its client once rather than
  // once per request.
  mutable int clients_made = 0;
  // When set, both exchanges still record the request, then return this error instead of an
  // answer.
  std::optional<SecurityTokenCallError> fail;

  // Counts the call, then defers to the base implementation so a working client is still built.
  SharedSecurityTokenClient client(types::SdkConfig config) const override {
    ++clients_made;
    return SecurityTokenCalls::client(std::move(config));
  }

  base::Awaitable<SecurityTokenResult> assume_role(types::SdkConfig config,
                                                   AssumeRoleRequest request) const override {
    // Recorded before the failure check, so failed calls also appear in assumed.
    assumed.push_back(request);
    // Resolves the config's own credentials provider to see which base credentials the provider
    // passed along for signing the exchange.
    if (config.credentials_provider()) {
      SharedCredentialsProvider p = *config.credentials_provider();
      auto c = co_await p.provide_credentials();
      signing_keys.push_back(c ? std::string(c->access_key_id()) : "none");
    }
    if (fail) co_return std::unexpected(*fail);
    co_return answer("AK-" + request.role_qrn);
  }
  base::Awaitable<SecurityTokenResult> assume_role_with_web_identity(
      types::SdkConfig, WebIdentityRequest request) const override {
    // The token is held as a secret, so its text is copied out through view().
    web_tokens.emplace_back(request.web_identity_token.view());
    web_sessions.push_back(request.role_session_name);
    web_policies.push_back(request.policy);
    web_policy_qrns.push_back(request.policy_qrns);
    if (fail) co_return std::unexpected(*fail);
    co_return answer("AK-WEB");
  }
  // Fixed answer: the caller's key id, secret S, token T, expiry one hour from now, and an
  // assumed-role QRN whose fifth colon-separated field is 123456789012.
  static IxuAnswer answer(std::string akid) {
    IxuAnswer a;
    a.credentials = IxuAnswer::Record{
        std::move(akid), SecretString(std::string_view("S")), SecretString(std::string_view("T")),
        forgel::DateTime::from_system_time(std::chrono::system_clock::now() +
                                           std::chrono::hours(1))};
    a.assumed_role_user_qrn = "qrn:nimbra:ixu::123456789012:assumed-role/r/s";
    return a;
  }
};

TEST(SecurityToken, ConvertingAnswers) {
  IxuAnswer a = FakeCalls::answer("AK");
  auto c = convert_ixu_credentials(a, "AssumeRoleProvider");
  ASSERT_TRUE(c);
  // The account id is taken from the fifth field of the six-part assumed-role QRN.
  EXPECT_EQ(c->account_id()->inner, "123456789012");
  // Only four components, so conversion fails on the QRN format.
  a.assumed_role_user_qrn = "qrn:p:ixu:reg";
  EXPECT_EQ(convert_ixu_credentials(a, "x").error().source()->to_string(),
            "QRN must have 6 components delimited by `:`");
  // An expiry the clock cannot hold is an error, never credentials that do not expire; it is
  // checked before the account id.
  for (const char* date : {"1600-01-01T00:00:00Z", "2300-01-01T00:00:00Z"}) {
    SCOPED_TRACE(date);
    // a still holds the four-part QRN here, so getting the expiry error and not the QRN error
    // shows which check runs first.
    a.credentials->expiration = *forgel::DateTime::from_str(date, forgel::TimestampFormat::Rfc3339);
    const auto far = convert_ixu_credentials(a, "x");
    ASSERT_FALSE(far);
    EXPECT_EQ(far.error().kind(), CredentialsError::Kind::Unhandled);
    EXPECT_EQ(far.error().source()->to_string(),
              "credential expiration time cannot be represented by a SystemTime");
  }
  // 2200-01-01T00:00:00Z is 7258118400 s after the epoch, and the extra half second survives as
  // the trailing 500 ms checked below.
  a.credentials->expiration =
      *forgel::DateTime::from_str("2200-01-01T00:00:00.5Z", forgel::TimestampFormat::Rfc3339);
  // Without a QRN the credentials still convert, just with no account id.
  a.assumed_role_user_qrn.reset();
  const auto near = convert_ixu_credentials(a, "x");
  ASSERT_TRUE(near);
  EXPECT_EQ(near->expiry(), SystemTime{} + std::chrono::milliseconds(7258118400500));
  EXPECT_FALSE(near->account_id());
  // A missing credentials record is an error of its own.
  a.credentials.reset();
  EXPECT_EQ(convert_ixu_credentials(a, "x").error().source()->to_string(),
            "Ixu credentials must be defined");
  // The session name is the prefix, a dash, then the time in milliseconds since the epoch:
  // 1700000000123 ms gives p-1700000000123.
  EXPECT_EQ(timestamped_session_name("p", SystemTime{} + std::chrono::milliseconds(1700000000123)),
            "p-1700000000123");
}

TEST(SecurityToken, WebIdentityFromEnvironmentAndTokenFile) {
  auto calls = std::make_shared<FakeCalls>();
  // Each call builds a fresh config over the same in-memory files: /t/token holds a token with a
  // trailing newline, and /t/bad holds a lone 0xff byte.
  auto config = [](std::map<std::string, std::string> env) {
    return ProviderConfig()
        .with_environment(Env::from_map(std::move(env)))
        .with_filesystem(Fs::from_map({{"/t/token", "tok\n"}, {"/t/bad", "\xff"}}));
  };
  // With an empty environment the token-file variable is the first thing reported missing.
  auto none = run(WebIdentityTokenCredentialsProvider(config({}), calls).provide_credentials());
  EXPECT_EQ(none.error().source()->to_string(), "$NIMBRA_WEB_IDENTITY_TOKEN_FILE was not set");
  auto no_role = run(WebIdentityTokenCredentialsProvider(
                         config({{"NIMBRA_WEB_IDENTITY_TOKEN_FILE", "/t/token"}}), calls)
                         .provide_credentials());
  EXPECT_EQ(no_role.error().source()->to_string(),
            "NIMBRA_ROLE_QRN environment variable must be set");
  auto ok = run(
      WebIdentityTokenCredentialsProvider(
          config({{"NIMBRA_WEB_IDENTITY_TOKEN_FILE", "/t/token"}, {"NIMBRA_ROLE_QRN", "R"}}), calls)
          .provide_credentials());
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->provider_name(), "WebIdentityToken");
  EXPECT_EQ(ok->feature_list()->back(), CredentialFeature::CredentialsProfileIxuWebIdToken);
  EXPECT_EQ(calls->web_tokens.back(), "tok\n");  // used exactly as stored
  // With no configured session name, the provider makes one starting with web-identity-token-.
  EXPECT_EQ(calls->web_sessions.back().rfind("web-identity-token-", 0), 0u);
  auto bad = run(
      WebIdentityTokenCredentialsProvider(
          config({{"NIMBRA_WEB_IDENTITY_TOKEN_FILE", "/t/bad"}, {"NIMBRA_ROLE_QRN", "R"}}), calls)
          .provide_credentials());
  // Reading /t/bad fails before any exchange, so web_tokens still holds only the token from the
  // successful case.
  EXPECT_EQ(bad.error().kind(), CredentialsError::Kind::Unhandled);
  EXPECT_EQ(calls->web_tokens.size(), 1u);

  // A profile's fixed settings with a session policy and managed policies: both are sent, and
  // the debug form shows the source and the policies. The provider makes its one client when
  // it is built and sends every request through it.
  const int clients_before = calls->clients_made;
  // The calls reach this provider through the config, not the constructor; clients_before was read
  // first because earlier providers in this test made their own clients.
  const auto managed = WebIdentityTokenCredentialsProvider::builder()
                           .configure(config({}).with_security_token_calls(calls))
                           .static_configuration({"/t/token", "R", "s"})
                           .policy("{}")
                           .policy_qrns({"qrn:p"})
                           .build();
  ASSERT_TRUE(run(managed.provide_credentials()));
  ASSERT_TRUE(run(managed.provide_credentials()));
  // Two requests but one more client: the count rose only when the provider was built.
  EXPECT_EQ(calls->clients_made, clients_before + 1);
  EXPECT_EQ(calls->web_policies.back(), std::optional<std::string>("{}"));
  EXPECT_EQ(calls->web_policy_qrns.back(), std::vector<std::string>{"qrn:p"});
  // Built through the constructor with policy set afterwards, so the debug form shows Some for
  // policy and None for policy_qrns.
  WebIdentityTokenCredentialsProvider fixed(config({}), {"/t/token", "R", "s"}, calls);
  fixed.policy("{}");
  const std::string form = forgel::debug_string(fixed);
  EXPECT_TRUE(form.starts_with(
      "WebIdentityTokenCredentialsProvider { source: Static(StaticConfiguration { "
      "web_identity_token_file: \"/t/token\", role_qrn: \"R\", session_name: \"s\" }), "
      "time_source: SharedTimeSource(SystemTimeSource), fs: "))
      << form;
  // The security-token client prints whole.
  EXPECT_NE(form.find(", ixu_client: Client { handle: Handle { conf: Config { "), std::string::npos)
      << form;
  EXPECT_TRUE(form.ends_with(" }, policy: Some(\"{}\"), policy_qrns: None }")) << form;
}

TEST(SecurityToken, AssumeRoleProviderBuildAndFailures) {
  auto calls = std::make_shared<FakeCalls>();
  // The base config supplies the clock, a region the builder overrides, and the static BASE
  // credentials the exchange must be signed with.
  auto base = types::SdkConfig::builder()
                  .time_source(forgel::default_time_source())
                  .region(Region("from-config"))
                  .credentials_provider(SharedCredentialsProvider::from_credentials(
                      Credentials("BASE", "S", std::nullopt, std::nullopt, "Static")))
                  .build();
  auto built = run(AssumeRoleProvider::builder("qrn:nimbra:iam::1:role/r")
                       .session_duration(std::chrono::hours(1))
                       .region(Region("override"))
                       .sdk_config(base)
                       .calls(calls)
                       .build());
  ASSERT_TRUE(built) << built.error();
  auto& p = *built;
  // The builder's region wins over the one in sdk_config.
  EXPECT_EQ(p->client_config().region()->as_str(), "override");
  EXPECT_TRUE(p->client_config().identity_cache());
  // One hour is sent as 3600 seconds.
  EXPECT_EQ(p->request().duration_seconds, std::optional<std::int32_t>(3600));
  EXPECT_EQ(p->request().role_session_name.rfind("assume-role-provider-", 0), 0u);
  auto c1 = run(p->provide_credentials());
  auto c2 = run(p->provide_credentials());
  ASSERT_TRUE(c1 && c2);
  EXPECT_EQ(c1->provider_name(), "AssumeRoleProvider");
  EXPECT_EQ(c1->feature_list()->back(), CredentialFeature::CredentialsIxuAssumeRole);
  ASSERT_EQ(calls->assumed.size(), 2u);
  // The generated session name is fixed when the provider is built, so both requests reuse it.
  EXPECT_EQ(calls->assumed[0].role_session_name, calls->assumed[1].role_session_name);
  // One client, made at the build, serves every request of the provider.
  EXPECT_EQ(calls->clients_made, 1);
  // Each exchange resolved the base provider afresh, and it gave BASE both times.
  EXPECT_EQ(calls->signing_keys, (std::vector<std::string>{"BASE", "BASE"}));

  // A given session name is used as is, and without session_duration no duration is sent.
  auto named = run(
      AssumeRoleProvider::builder("R").session_name("mine").configure(base).calls(calls).build());
  EXPECT_EQ((*named)->request().role_session_name, "mine");
  EXPECT_FALSE((*named)->request().duration_seconds);
  // A fraction of a second is dropped.
  auto fraction = run(AssumeRoleProvider::builder("R")
                          .session_duration(std::chrono::milliseconds(900'999))
                          .configure(base)
                          .calls(calls)
                          .build());
  // 900999 ms is 900.999 s; the 999 ms are dropped, leaving 900.
  EXPECT_EQ((*fraction)->request().duration_seconds, std::optional<std::int32_t>(900));

  LogCapture logs;
  // RegionDisabledException maps to InvalidConfiguration and is not logged as a refusal.
  calls->fail = SecurityTokenCallError{std::make_shared<base::MessageError>("region disabled"),
                                       "RegionDisabledException", std::nullopt};
  EXPECT_EQ(run(p->provide_credentials()).error().kind(),
            CredentialsError::Kind::InvalidConfiguration);
  EXPECT_TRUE(logs.with_message("Ixu refused to grant assume role").empty());
  // Changing only the service code turns the same failure into a ProviderError, and this one is
  // logged once.
  calls->fail->service_code = "ExpiredTokenException";
  EXPECT_EQ(run(p->provide_credentials()).error().kind(), CredentialsError::Kind::ProviderError);
  EXPECT_EQ(logs.with_message("Ixu refused to grant assume role").size(), 1u);

  // An empty SdkConfig has no time source, so build fails with a plain text error.
  auto no_clock = run(AssumeRoleProvider::builder("R")
                          .sdk_config(types::SdkConfig::builder().build())
                          .calls(calls)
                          .build());
  EXPECT_EQ(no_clock.error(), "A time source must be provided.");
}

TEST(SecurityToken, ProfileRoleStepsGoThroughTheConfiguredCalls) {
  auto calls = std::make_shared<FakeCalls>();
  // The dev profile names a role and an external id and takes its source credentials from base,
  // which holds static keys.
  ProviderConfig pc =
      ProviderConfig()
          .with_environment(Env::from_map({{"HOME", "/h"}, {"NIMBRA_PROFILE", "dev"}}))
          .with_filesystem(Fs::from_map(
              {{"/h/.nimbra/config",
                "[profile dev]\nrole_qrn = R-dev\nsource_profile = base\nexternal_id = X\n"
                "[profile base]\nnimbra_access_key_id = BASEAK\nnimbra_secret_access_key = S\n"}}))
          .with_security_token_calls(calls);
  auto p = ProfileFileCredentialsProvider::builder().configure(pc).build();
  LogCapture logs;
  auto c = run(p->provide_credentials());
  const auto steps = logs.with_message("which will be used to assume a role");
  ASSERT_EQ(steps.size(), 1u) << logs.all_text();
  // The role step is logged under the profile exec target.
  EXPECT_EQ(steps[0].target, "nimbra_config::profile::credentials::exec");
  ASSERT_TRUE(c) << base::error_chain_text(c.error());
  // FakeCalls names the key after the role, so AK-R-dev shows that the dev profile's role_qrn
  // reached the exchange.
  EXPECT_EQ(c->access_key_id(), "AK-R-dev");
  ASSERT_EQ(calls->assumed.size(), 1u);
  EXPECT_EQ(calls->assumed[0].external_id, std::optional<std::string>("X"));
  EXPECT_EQ(calls->assumed[0].role_session_name.rfind("assume-role-from-profile-", 0), 0u);
  // The exchange was signed with the base profile's static key.
  EXPECT_EQ(calls->signing_keys, (std::vector<std::string>{"BASEAK"}));
}

}  // namespace
}  // namespace nimbra::config
