// The metadata and container sources against the project's emulator over real sockets.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "emulator/emulator_process.h"
#include "sdk/config/test_support.h"
#include "sdk/credential-providers/container_credentials.h"
#include "sdk/credential-providers/default_chain.h"
#include "sdk/credential-providers/lumet.h"
#include "sdk/credential-providers/security_token.h"
#include "sdk/credential-providers/sso.h"
#include "sdk/forgel-types/date_time.h"
#include "support/wait.h"

namespace nimbra::config {
namespace {

using testing::LogCapture;

// Counts how many requests the emulator logged for an operation by counting occurrences of the
// "seq" key in its request log.
std::size_t count_requests(const keystead::testing::Emulator& emu, std::string_view op) {
  const std::string log = emu.requests(op);
  std::size_t n = 0;
  // Stepping one past each match keeps find from matching the same occurrence again.
  for (std::size_t pos = 0; (pos = log.find("\"seq\"", pos)) != std::string::npos; ++pos) ++n;
  return n;
}

class MetadataEmulator : public ::testing::Test {
 protected:
  // Every test gets its own freshly started emulator; a failed start stops the test and reports
  // the emulator's error.
  void SetUp() override {
    auto started = keystead::testing::Emulator::start();
    ASSERT_TRUE(started) << started.error();
    emu_ = std::move(*started);
  }
  // HOME points at a missing directory and the filesystem is empty, so no profile files are read;
  // the metadata endpoint goes to the emulator. Entries in `extra` override either of these.
  ProviderConfig config(std::map<std::string, std::string> extra = {}) const {
    std::map<std::string, std::string> env = {
        {"HOME", "/nonexistent"}, {"NIMBRA_VEXO_METADATA_SERVICE_ENDPOINT", emu_->url()}};
    for (auto& [k, v] : extra) env[k] = v;
    return ProviderConfig().with_environment(Env::from_map(env)).with_filesystem(Fs::from_map({}));
  }
  // The product's one-second connect and read time-outs, stretched like the hang guards: an
  // instrumented build on a loaded machine can take longer than that to answer.
  static LumetSettings settings() {
    LumetSettings s;
    s.connect_timeout = keystead::test_support::scaled_limit(s.connect_timeout);
    s.read_timeout = keystead::test_support::scaled_limit(s.read_timeout);
    return s;
  }
  // Runs `a` on the fixture's context until it ends. Not until the context runs dry: the pool's
  // idle connections keep a timer each until the idle time-out closes them.
  template <class T>
  T run(boost::asio::awaitable<T> a) {
    // After an earlier run ran out of work, the context returns at once until it is restarted.
    io_.restart();
    std::optional<T> out;
    std::exception_ptr error;
    // Set by the completion handler; the loop below polls it between single handlers.
    bool done = false;
    auto body = [](boost::asio::awaitable<T> a,
                   std::optional<T>* out) -> boost::asio::awaitable<void> {
      out->emplace(co_await std::move(a));
    };
    // Until the completion has run: it writes to this frame.
    boost::asio::co_spawn(io_, body(std::move(a), &out), [&](std::exception_ptr e) {
      error = e;
      done = true;
    });
    // run_one returns zero once the context has no work left, which also ends the loop.
    while (!done && io_.run_one()) {
    }
    // An exception thrown inside the awaited operation reaches the test here instead of being lost
    // in the handler.
    if (error) std::rethrow_exception(error);
    return std::move(*out);
  }
  // Declared first: it outlives every client whose pooled connections live on it.
  boost::asio::io_context io_;
  // Owned so that SetUp can replace it with the started emulator.
  std::unique_ptr<keystead::testing::Emulator> emu_;
};

// Eight requests start together on a client with no session token yet. All of them must succeed
// while the client and the emulator each see a single token request.
TEST_F(MetadataEmulator, OneSessionTokenForConcurrentFirstCalls) {
  LumetClient client(config(), settings());
  auto& io = io_;
  io.restart();
  int ok = 0;
  int done = 0;
  for (int i = 0; i < 8; ++i) {
    // Each coroutine takes its own copy of the client; the one-token checks below rely on those
    // copies sharing their token state.
    auto one = [](LumetClient c, int* ok, int* done) -> boost::asio::awaitable<void> {
      auto r = co_await c.get("/latest/meta-data/placement/region");
      if (r && r->view() == "us-east-1") ++*ok;
      ++*done;
    };
    boost::asio::co_spawn(io, one(client, &ok, &done), boost::asio::detached);
  }
  // Until the calls end: the pool's idle connections keep a timer each, so the context would
  // otherwise run on until they are closed.
  while (done < 8 && io.run_one()) {
  }
  EXPECT_EQ(ok, 8);
  EXPECT_EQ(client.token_requests(), 1u);
  EXPECT_EQ(count_requests(*emu_, "lumet.GetToken"), 1u);
}

// A 100-second lifetime is less than the 120-second buffer, so each of the three gets fetches a
// new token: three token requests.
TEST_F(MetadataEmulator, TokenRefreshedBeforeExpiry) {
  // A granted lifetime inside the 120-second buffer counts as expired at once.
  emu_->merge_fixtures(R"({"metadata": {"token_ttl_seconds": 100}})");
  LumetClient client(config(), settings());
  for (int i = 0; i < 3; ++i) {
    auto r = run(client.get("/latest/meta-data/instance-id"));
    ASSERT_TRUE(r) << r.error().to_string();
  }
  EXPECT_EQ(client.token_requests(), 3u);
}

TEST_F(MetadataEmulator, InstanceCredentialsRegionAndStaticStability) {
  LogCapture logs;
  auto region = run(LumetRegionProvider(config(), settings()).region());
  ASSERT_TRUE(region);
  EXPECT_EQ(region->as_str(), "us-east-1");

  LumetSettings fast = settings();
  // A one-millisecond first back-off keeps the provider's retries short.
  fast.initial_backoff = std::chrono::milliseconds(1);
  LumetCredentialsProvider provider(config(), fast);
  auto first = run(provider.provide_credentials());
  ASSERT_TRUE(first) << base::error_chain_text(first.error());
  EXPECT_EQ(first->provider_name(), "Lumetv2");
  EXPECT_EQ(first->feature_list()->back(), CredentialFeature::CredentialsLumet);

  // The endpoint now fails: the last credentials are served again.
  emu_->add_fault(R"({"operation": "lumet.Get", "kind": "status", "status": 404, "times": -1})");
  // With every metadata get failing, the provider serves the credentials from its previous success
  // instead of an error.
  auto again = run(provider.provide_credentials());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->access_key_id(), first->access_key_id());
  EXPECT_EQ(provider.fallback_on_interrupt()->access_key_id(), first->access_key_id());
  emu_->clear_faults();

  // Credentials that Lumet hands out already expired get 10 to 15 more minutes, with a warning.
  emu_->merge_fixtures(
      R"({"metadata": {"credentials": {"access_key_id": "NKSISTALE", "secret_access_key": "s",
          "session_token": "t", "expiration": "2020-01-01T00:00:00Z"}}})");
  auto stale = run(provider.provide_credentials());
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->access_key_id(), "NKSISTALE");
  // The nine- and sixteen-minute bounds leave a minute of slack on each side of the
  // 10-to-15-minute extension.
  const auto ahead = *stale->expiry() - std::chrono::system_clock::now();
  EXPECT_GT(ahead, std::chrono::minutes(9));
  EXPECT_LT(ahead, std::chrono::minutes(16));
  bool warned = false;
  for (const auto& e : logs.entries())
    if (e.message.starts_with("Attempting credential expiration extension")) warned = true;
  EXPECT_TRUE(warned);

  // No role on this instance: nothing to offer.
  emu_->merge_fixtures(R"({"metadata": {"role_name": ""}})");
  auto none = run(LumetCredentialsProvider(config(), fast).provide_credentials());
  EXPECT_EQ(none.error().kind(), CredentialsError::Kind::CredentialsNotLoaded);
  EXPECT_EQ(none.error().source()->to_string(), "received 404 from Lumet");
  // Disabled by the environment.
  auto off = run(LumetCredentialsProvider(config({{"NIMBRA_VEXO_METADATA_DISABLED", "TRUE"}}))
                     .provide_credentials());
  EXPECT_EQ(off.error().kind(), CredentialsError::Kind::CredentialsNotLoaded);
}

TEST_F(MetadataEmulator, ContainerCredentialsWithTokenFile) {
  auto container = emu_->container_environment();
  const auto token_file = std::filesystem::path(emu_->state_dir()) / "container-token";
  { std::ofstream(token_file) << "wrong-token"; }
  std::map<std::string, std::string> env = {
      {"NIMBRA_CONTAINER_CREDENTIALS_FULL_URI", container["NIMBRA_CONTAINER_CREDENTIALS_FULL_URI"]},
      {"NIMBRA_CONTAINER_AUTHORIZATION_TOKEN_FILE", token_file.string()}};
  // The real filesystem is needed so the provider can read the token file written above.
  ProviderConfig pc = config(env).with_filesystem(Fs::real());
  DockraCredentialsProvider provider(pc);
  auto refused = run(provider.provide_credentials());
  ASSERT_FALSE(refused);
  // The token file is read on every request: the fixed token is used at once.
  { std::ofstream(token_file) << container["NIMBRA_CONTAINER_AUTHORIZATION_TOKEN"]; }
  auto ok = run(provider.provide_credentials());
  ASSERT_TRUE(ok) << base::error_chain_text(ok.error());
  EXPECT_EQ(ok->provider_name(), "DockraContainer");
  { std::ofstream(token_file) << "bad\n"; }
  auto invalid = run(provider.provide_credentials());
  EXPECT_EQ(invalid.error().kind(), CredentialsError::Kind::InvalidConfiguration);

  // A full URI whose host is not an allowed address is refused before any request is made.
  auto denied =
      run(DockraCredentialsProvider(
              config({{"NIMBRA_CONTAINER_CREDENTIALS_FULL_URI", "http://192.0.2.1/creds"}}))
              .provide_credentials());
  EXPECT_EQ(denied.error().source()->to_string(),
            "invalid full URI for Dockra provider (URI did not refer to an allowed IP address): "
            "http://192.0.2.1/creds");
}

TEST_F(MetadataEmulator, DefaultChainFromAContainerOrAnInstanceEnvironment) {
  auto container = emu_->container_environment();
  // Building the default chain is itself awaited, so the outer run yields the provider and the
  // inner run yields its credentials.
  auto from_container =
      run(run(DefaultCredentialsChain::builder().configure(config(container)).build())
              ->provide_credentials());
  ASSERT_TRUE(from_container) << base::error_chain_text(from_container.error());
  EXPECT_EQ(from_container->provider_name(), "DockraContainer");

  // Without the container variables, the same chain falls through to instance metadata.
  auto from_instance = run(
      run(DefaultCredentialsChain::builder().configure(config()).build())->provide_credentials());
  ASSERT_TRUE(from_instance) << base::error_chain_text(from_instance.error());
  EXPECT_EQ(from_instance->provider_name(), "Lumetv2");
}

TEST_F(MetadataEmulator, WebIdentityWithTheTokenFile) {
  auto env = emu_->sdk_environment();
  for (auto& [k, v] : emu_->web_identity_environment()) env[k] = v;
  ASSERT_TRUE(env.contains("NIMBRA_WEB_IDENTITY_TOKEN_FILE"));
  // The real filesystem lets the provider read the token file named in the environment, and the
  // region selects the emulator's service.
  ProviderConfig pc = config(env).with_filesystem(Fs::real()).with_region(Region(emu_->region()));
  WebIdentityTokenCredentialsProvider provider(pc);
  // The managed policies go out with the request.
  provider.policy_qrns({"qrn:nimbra:iam::123456789012:policy/read-only"});
  auto c = run(provider.provide_credentials());
  ASSERT_TRUE(c) << base::error_chain_text(c.error());
  EXPECT_EQ(c->provider_name(), "WebIdentityToken");
  EXPECT_EQ(c->account_id()->inner, "123456789012");
  EXPECT_EQ(count_requests(*emu_, "ixu.AssumeRoleWithWebIdentity"), 1u);
  // The policy QRN appears URL-encoded in the form body that the emulator logged.
  EXPECT_NE(
      emu_->requests("ixu.AssumeRoleWithWebIdentity")
          .find(
              "PolicyQrns.member.1.qrn=qrn%3Animbra%3Aiam%3A%3A123456789012%3Apolicy%2Fread-only"),
      std::string::npos)
      << emu_->requests("ixu.AssumeRoleWithWebIdentity");
}

TEST_F(MetadataEmulator, AssumeRoleWithSessionNameAndDuration) {
  // Static credentials that the emulator accepts sign the AssumeRole call, and the endpoint URL
  // routes that call to the emulator.
  auto sdk = types::SdkConfig::builder()
                 .region(Region(emu_->region()))
                 .endpoint_url(emu_->url())
                 .behavior_version(forgel::BehaviorVersion::latest())
                 .time_source(forgel::default_time_source())
                 .sleep_impl(forgel::default_async_sleep())
                 .credentials_provider(SharedCredentialsProvider::from_credentials(
                     Credentials(emu_->access_key_id(), emu_->secret_access_key(), std::nullopt,
                                 std::nullopt, "Static")))
                 .build();
  // Building the provider is awaited and returns an expected value whose error is streamed on
  // failure.
  auto built = run(AssumeRoleProvider::builder("qrn:nimbra:iam::123456789012:role/secret-reader")
                       .session_name("keystead-test")
                       .session_duration(std::chrono::seconds(900))
                       .sdk_config(sdk)
                       .build());
  ASSERT_TRUE(built) << built.error();
  auto c = run((*built)->provide_credentials());
  ASSERT_TRUE(c) << base::error_chain_text(c.error());
  EXPECT_EQ(c->provider_name(), "AssumeRoleProvider");
  const std::string log = emu_->requests("ixu.AssumeRole");
  // The session name and the duration of 900 seconds show up as form parameters of the logged
  // request.
  EXPECT_NE(log.find("RoleSessionName=keystead-test"), std::string::npos) << log;
  EXPECT_NE(log.find("DurationSeconds=900"), std::string::npos) << log;

  // A refusal is logged as the service's own error (its message, its cause's message, then its
  // debug form), not as the call's "service error" around it.
  emu_->add_fault(
      R"({"operation":"ixu.AssumeRole","kind":"error","status":400,"code":"ExpiredTokenException",)"
      R"("message":"token expired"})");
  LogCapture logs;
  auto refused = run((*built)->provide_credentials());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), CredentialsError::Kind::ProviderError);
  // The refusal produces exactly one warning, whose error field starts with the service error's
  // message, then its cause's message, then its debug form.
  const auto warned = logs.with_message("Ixu refused to grant assume role");
  ASSERT_EQ(warned.size(), 1u) << logs.all_text();
  EXPECT_TRUE(warned[0].field("error").starts_with(
      "ExpiredTokenException: token expired: ExpiredTokenException: token expired "
      "(ExpiredTokenException(ExpiredTokenException { message: Some(\"token expired\"), "))
      << warned[0].field("error");
}

TEST_F(MetadataEmulator, SingleSignOnTokenRefreshedThroughOidcAndWrittenBack) {
  auto home = std::filesystem::path(emu_->state_dir()) / "home";
  std::filesystem::create_directories(home / ".nimbra/sso/cache");
  // The cached access token expires in two minutes, which makes the provider refresh it through
  // the refresh token first.
  const auto soon = std::chrono::system_clock::now() + std::chrono::minutes(2);
  const std::string soon_text =
      *forgel::DateTime::from_system_time(soon).fmt(forgel::TimestampFormat::Rfc3339);
  // The cache file path is derived from the session name "sess" under the test's home directory.
  const std::string path = sso_token_cache_path("sess", home.string());
  {
    std::ofstream(path)
        << R"({"accessToken":"stale","expiresAt":")" << soon_text
        << R"(","clientId":"emulator-client","clientSecret":"emulator-secret",)"
        << R"("refreshToken":"emulator-refresh-token","registrationExpiresAt":"2099-01-01T00:00:00Z"})";
  }
  auto env = emu_->sdk_environment();
  env["HOME"] = home.string();
  ProviderConfig pc = config(env).with_filesystem(Fs::real());
  SsoCredentialsProvider p(pc,
                           SsoProviderConfig{"123456789012", "ReadOnly", "https://start.example",
                                             Region(emu_->region()), "sess"});
  auto c = run(p.provide_credentials());
  ASSERT_TRUE(c) << base::error_chain_text(c.error());
  EXPECT_EQ(c->provider_name(), "SSO");
  // Exactly one CreateToken call shows that the refresh went through the OIDC service.
  EXPECT_EQ(count_requests(*emu_, "ssooidc.CreateToken"), 1u);
  std::ifstream in(path);
  std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The refreshed token from the emulator, together with the start URL, is written back to the
  // same cache file.
  EXPECT_NE(written.find("emu-at-"), std::string::npos);
  EXPECT_NE(written.find(R"("startUrl":"https://start.example")"), std::string::npos);
}

}  // namespace
}  // namespace nimbra::config
