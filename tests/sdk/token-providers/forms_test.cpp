// The exact debug forms of the providers and chains, and the DEBUG span records the chains and
// builders open (name, target, fields), one row per form.

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>

#include <memory>
#include <string>

#include "sdk/config/test_support.h"
#include "sdk/credential-providers/container_credentials.h"
#include "sdk/credential-providers/credentials_chain.h"
#include "sdk/credential-providers/default_chain.h"
#include "sdk/credential-providers/environment_credentials.h"
#include "sdk/credential-providers/lumet.h"
#include "sdk/credential-providers/metadata_sources.h"
#include "sdk/credential-providers/profile_credentials.h"
#include "sdk/credential-providers/region_chain.h"
#include "sdk/credential-providers/security_token.h"
#include "sdk/credential-providers/sso.h"
#include "sdk/profile-files/profile_files.h"
#include "sdk/token-providers/token_chain.h"

namespace nimbra::config {
namespace {

using testing::LogCapture;
using testing::run;

// A provider with nothing to offer.
class Nothing final : public CredentialsProvider {
 public:
  base::Awaitable<CredentialsResult> provide_credentials() const override {
    co_return std::unexpected(CredentialsError::not_loaded());
  }
};

class NoToken final : public TokenProvider {
 public:
  base::Awaitable<TokenResult> provide_token() const override {
    co_return std::unexpected(TokenError::not_loaded(base::box_error("none here")));
  }
};

// A token source that writes a record of its own after a wait.
class ChattyNoToken final : public TokenProvider {
 public:
  base::Awaitable<TokenResult> provide_token() const override {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    co_await timer.async_wait(boost::asio::use_awaitable);
    forgel::log::emit(forgel::log::Level::Debug, "test::provider", "asked for a token");
    co_return std::unexpected(TokenError::not_loaded(base::box_error("none here")));
  }
};

// A credentials source that writes a record of its own after a wait.
class ChattyNothing final : public CredentialsProvider {
 public:
  base::Awaitable<CredentialsResult> provide_credentials() const override {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    co_await timer.async_wait(boost::asio::use_awaitable);
    forgel::log::emit(forgel::log::Level::Debug, "test::provider", "asked for credentials");
    co_return std::unexpected(CredentialsError::not_loaded());
  }
};

// A region source that writes a record of its own after a wait.
class ChattyNoRegion final : public RegionProvider {
 public:
  void fmt_debug(forgel::DebugFormatter& f) const override { f.write("Chatty"); }
  base::Awaitable<std::optional<Region>> region() const override {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    co_await timer.async_wait(boost::asio::use_awaitable);
    forgel::log::emit(forgel::log::Level::Debug, "test::provider", "asked for a region");
    co_return std::nullopt;
  }
};

SharedCredentialsProvider nothing() {
  return SharedCredentialsProvider(std::make_shared<Nothing>());
}

TEST(ProviderForms, ChainsAndProviders) {
  const auto env = types::Env::from_map({{"HOME", "/h"}, {"NIMBRA_PROFILE", "p"}});
  const auto config = ProviderConfig().with_environment(env).with_filesystem(
      types::Fs::from_map({{"/h/.nimbra/config", "[profile p]\nregion = r\n"}}));

  const CredentialsProviderChain chain =
      CredentialsProviderChain::starting_with("Environment", nothing())
          .followed_by("Profile", nothing());
  const DefaultCredentialsChain default_chain(
      CredentialsProviderChain::starting_with("Environment", nothing())
          .followed_by("Profile", nothing())
          .followed_by("WebIdentityToken", nothing())
          .followed_by("DockraContainer", nothing())
          .followed_by("VexoInstanceMetadata", nothing()));
  const TokenProviderChain tokens =
      TokenProviderChain::first_try("Profile", SharedTokenProvider(std::make_shared<NoToken>()));
  const DefaultTokenChain default_tokens(
      TokenProviderChain::first_try("Profile", SharedTokenProvider(std::make_shared<NoToken>())));
  auto assume = AssumeRoleProvider::Builder("qrn:nimbra:ixu::1:role/r")
                    .session_name("s")
                    .build(types::SdkConfig::builder()
                               .time_source(forgel::default_time_source())
                               .behavior_version(forgel::BehaviorVersion::latest())
                               .build());
  ASSERT_TRUE(assume.has_value()) << assume.error();

  struct Row {
    std::string got;
    std::string expected;
  };
  const Row rows[] = {
      {forgel::debug_string(chain),
       "CredentialsProviderChain { providers: [\"Environment\", \"Profile\"] }"},
      {forgel::debug_string(default_chain),
       "DefaultCredentialsChain { provider_chain: CredentialsProviderChain { providers: "
       "[\"Environment\", \"Profile\", \"WebIdentityToken\", \"DockraContainer\", "
       "\"VexoInstanceMetadata\"] } }"},
      // A token chain lists its providers' own forms.
      {forgel::debug_string(tokens), "TokenProviderChain { providers: [TokenProvider] }"},
      {forgel::debug_string(default_tokens),
       "DefaultTokenChain { provider_chain: TokenProviderChain { providers: [TokenProvider] } }"},
      {forgel::debug_string(EnvironmentVariableCredentialsProvider(env)).substr(0, 46),
       "EnvironmentVariableCredentialsProvider { env: "},
  };
  for (const auto& r : rows) EXPECT_EQ(r.got, r.expected);

  // The assume-role provider shows its prepared request as `inner`.
  const std::string role = forgel::debug_string(**assume);
  EXPECT_EQ(
      role,
      "AssumeRoleProvider { inner: Inner { fluent_builder: AssumeRoleFluentBuilder { handle: "
      "Handle, inner: "
      "AssumeRoleInputBuilder { role_qrn: Some(\"qrn:nimbra:ixu::1:role/r\"), role_session_name: "
      "Some(\"s\"), policy_qrns: None, policy: None, duration_seconds: None, tags: None, "
      "transitive_tag_keys: None, external_id: None, serial_number: None, token_code: None, "
      "source_identity: None, provided_contexts: None }, config_override: None } } }");

  // The profile token provider: its three fields, the cell empty before the first call.
  const ProfileFileTokenProvider token_provider(config);
  const std::string profile = forgel::debug_string(token_provider);
  EXPECT_TRUE(profile.starts_with("ProfileFileTokenProvider { sdk_config: ")) << profile;
  EXPECT_NE(profile.find(", provider_config: ProviderConfig { "), std::string::npos) << profile;
  EXPECT_TRUE(profile.ends_with(
      ", inner_provider: ErrorTakingOnceCell { cell: OnceCell { value: None } } }"))
      << profile;
  // This profile names no sso-session: the build fails, and once its error was handed out the
  // cell holds the "already taken" error.
  ASSERT_FALSE(run(token_provider.provide_token()).has_value());
  const std::string failed = forgel::debug_string(token_provider);
  EXPECT_NE(failed.find(", inner_provider: ErrorTakingOnceCell { cell: OnceCell { value: "
                        "Some(Err("),
            std::string::npos)
      << failed;
  EXPECT_NE(failed.find("profile file token provider initialization error already taken"),
            std::string::npos)
      << failed;

  // The profile credentials provider: its configuration and its build cell, empty until the
  // first call.
  auto profile_creds = ProfileFileCredentialsProvider::Builder().configure(config).build();
  const std::string creds_form = forgel::debug_string(*profile_creds);
  EXPECT_TRUE(creds_form.starts_with(
      "ProfileFileCredentialsProvider { config: Config { factory: NamedProviderFactory { "
      "providers: {\"dockracontainer\": DockraCredentialsProvider { "))
      << creds_form;
  EXPECT_NE(creds_form.find("}, \"environment\": EnvironmentVariableCredentialsProvider { env: "),
            std::string::npos)
      << creds_form;
  EXPECT_NE(creds_form.find(", \"vexoinstancemetadata\": LumetCredentialsProvider { "),
            std::string::npos)
      << creds_form;
  EXPECT_NE(creds_form.find("} }, provider_config: ProviderConfig { "), std::string::npos)
      << creds_form;
  EXPECT_TRUE(creds_form.ends_with(
      ", inner_provider: ErrorTakingOnceCell { cell: OnceCell { value: None } } }"))
      << creds_form;
  // Once built (this profile holds no credentials): the chain provider, without a chain.
  (void)run(profile_creds->provide_credentials());
  const std::string built = forgel::debug_string(*profile_creds);
  EXPECT_NE(built.find(", inner_provider: ErrorTakingOnceCell { cell: OnceCell { value: "
                       "Some(Ok(ChainProvider { config: Config { factory: NamedProviderFactory { "),
            std::string::npos)
      << built;
  EXPECT_TRUE(built.ends_with(" }, chain: None })) } } }")) << built;

  // Chain errors list their attempts, not a count.
  auto none = run(chain.provide_credentials());
  ASSERT_FALSE(none);
  const std::string attempts = forgel::debug_string(*none.error().source());
  EXPECT_TRUE(attempts.starts_with(
      "ProviderChainError { attempts: [ProviderAttempt { name: \"Environment\", error: "))
      << attempts;
  EXPECT_NE(attempts.find("ProviderAttempt { name: \"Profile\", error: "), std::string::npos);
  auto no_token = run(tokens.provide_token());
  ASSERT_FALSE(no_token);
  const std::string token_attempts = forgel::debug_string(*no_token.error().source());
  EXPECT_TRUE(token_attempts.starts_with(
      "ProviderChainError { attempts: [ProviderAttempt { name: \"Profile\", error: "))
      << token_attempts;
}

// The sources of the default chain and of profiles, one row per form, with the shared
// configuration fixed so that every field prints a known value.
TEST(ProviderForms, SourceForms) {
  const auto time = std::make_shared<forgel::StaticTimeSource>(
      std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));
  const auto config = ProviderConfig()
                          .with_environment(types::Env::from_map({}))
                          .with_filesystem(types::Fs::real())
                          .with_time_source(time)
                          .with_region(Region("zz-east-1"));
  const std::string pc =
      "ProviderConfig { env: Env(Fake({})), fs: Fs(Real), time_source: "
      "SharedTimeSource(StaticTimeSource { time: SystemTime { tv_sec: 1700000000, tv_nsec: 0 } "
      "}), http_client: None, retry_config: None, sleep_impl: "
      "Some(SharedAsyncSleep(RuntimeSleep)), "
      "region: "
      "Some(Region(\"zz-east-1\")), use_fips: None, use_dual_stack: None, "
      "profile_name_override: None }";
  const std::string ts =
      "SharedTimeSource(StaticTimeSource { time: SystemTime { tv_sec: 1700000000, tv_nsec: 0 } })";

  const ProviderChain chain{
      SharedCredentialsProvider(
          std::make_shared<EnvironmentVariableCredentialsProvider>(types::Env::real())),
      {}};
  const RoleStep step{"qrn:nimbra:iam::1:role/r", std::nullopt, std::string("s"), time, nullptr};
  DockraCredentialsProvider container(config);
  const std::string container_before = forgel::debug_string(container);
  // No endpoint variable: the state settles on NotConfigured.
  ASSERT_FALSE(run(container.provide_credentials()).has_value());
  const WebIdentityTokenCredentialsProvider web(
      config, StaticWebIdentityConfiguration{"/t", "qrn:nimbra:iam::1:role/w", "w"});

  struct Row {
    std::string got;
    std::string expected;
  };
  const Row rows[] = {
      {forgel::debug_string(config), pc},
      {forgel::debug_string(chain),
       "ProviderChain { base: EnvironmentVariableCredentialsProvider { env: Env(Real) }, chain: "
       "[] }"},
      {forgel::debug_string(step),
       "AssumeRoleProvider { role_qrn: \"qrn:nimbra:iam::1:role/r\", external_id: None, "
       "session_name: Some(\"s\"), time_source: " +
           ts + " }"},
      {container_before,
       "DockraCredentialsProvider { inner: OnceCell { value: None }, env: Env(Fake({})), fs: "
       "Fs(Real), builder: Builder { provider_config: Some(" +
           pc + "), dns: None, connect_timeout: Some(2s), read_timeout: Some(5s) } }"},
      {forgel::debug_string(container),
       "DockraCredentialsProvider { inner: OnceCell { value: Some(NotConfigured) }, env: "
       "Env(Fake({})), fs: Fs(Real), builder: Builder { provider_config: Some(" +
           pc + "), dns: None, connect_timeout: Some(2s), read_timeout: Some(5s) } }"},
  };
  for (const auto& r : rows) EXPECT_EQ(r.got, r.expected);

  // The web-identity provider's source, clock and files (its client is made per call).
  const std::string web_form = forgel::debug_string(web);
  EXPECT_TRUE(web_form.starts_with(
      "WebIdentityTokenCredentialsProvider { source: Static(StaticConfiguration { "
      "web_identity_token_file: \"/t\", role_qrn: \"qrn:nimbra:iam::1:role/w\", session_name: "
      "\"w\" }), time_source: " +
      ts + ", fs: Fs(Real), ixu_client: "))
      << web_form;
  EXPECT_TRUE(web_form.ends_with(", policy: None, policy_qrns: None }")) << web_form;

  // The metadata provider's fields after its client.
  const std::string lumet = forgel::debug_string(LumetCredentialsProvider(config));
  EXPECT_TRUE(lumet.starts_with("LumetCredentialsProvider { client: ")) << lumet;
  EXPECT_TRUE(lumet.ends_with(", env: Env(Fake({})), profile: None, time_source: " + ts +
                              ", last_retrieved_credentials: RwLock { data: None, poisoned: "
                              "false, .. } }"))
      << lumet;

  // The single sign-on token provider: its settings, then its token cache.
  const SsoTokenProvider sso(
      SsoTokenProvider::Settings{types::SdkConfig::builder().build(), Region("zz-west-2"), "corp",
                                 "https://start"},
      types::Env::from_map({}), types::Fs::real());
  const std::string sso_form = forgel::debug_string(sso);
  EXPECT_TRUE(
      sso_form.starts_with("SsoTokenProvider { inner: Inner { env: Env(Fake({})), fs: "
                           "Fs(Real), region: Region(\"zz-west-2\"), session_name: "
                           "\"corp\", start_url: \"https://start\", sdk_config: SdkConfig { "))
      << sso_form;
  EXPECT_TRUE(sso_form.ends_with(
      ", last_refresh_attempt: Mutex { data: None, poisoned: false, .. } }, token_cache: "
      "ExpiringCache { buffer_time: 300s, value: RwLock { data: OnceCell { value: None } }, "
      "_phantom: PhantomData<E> } }"))
      << sso_form;
}

TEST(ProviderForms, ProviderRecordsCarryTheChainSpan) {
  std::vector<std::pair<std::string, std::string>> seen;  // message, spans
  auto previous = forgel::log::set_sink(
      [&](const forgel::log::Record& r) {
        seen.emplace_back(r.message, forgel::log::span_prefix(r.spans));
      },
      forgel::log::Level::Debug);
  (void)run(TokenProviderChain::first_try("Profile",
                                          SharedTokenProvider(std::make_shared<ChattyNoToken>()))
                .provide_token());
  (void)run(CredentialsProviderChain::starting_with(
                "Profile", SharedCredentialsProvider(std::make_shared<ChattyNothing>()))
                .provide_credentials());
  (void)run(RegionChain::starting_with(std::make_shared<ChattyNoRegion>()).region());
  forgel::log::set_sink(std::move(previous));
  std::map<std::string, std::string> spans(seen.begin(), seen.end());
  // Each row: a record and the spans it carries (empty: written outside any span).
  const std::pair<std::string, std::string> rows[] = {
      {"asked for a token", "token_provider_chain{provider=Profile}: "},
      {"provider in chain did not provide an access token", ""},
      {"asked for credentials", "credentials_provider_chain{provider=Profile}: "},
      {"provider in chain did not provide credentials", ""},
      {"asked for a region", "region_provider_chain{provider=Chatty}: "},
  };
  for (const auto& [message, carried] : rows) {
    ASSERT_TRUE(spans.contains(message)) << message;
    EXPECT_EQ(spans[message], carried) << message;
  }
}

TEST(ProviderForms, SpanRecords) {
  struct Row {
    std::string_view message;
    std::string_view target;
    std::string_view field;  // empty: a span without fields
    std::string_view value;
  };
  const Row rows[] = {
      {"credentials_provider_chain", "nimbra_config::meta::credentials::chain", "provider",
       "Environment"},
      {"default_credentials_chain", "nimbra_config::default_provider::credentials", "", ""},
      {"token_provider_chain", "nimbra_config::meta::token::chain", "provider", "Profile"},
      {"build_profile_token_provider", "nimbra_config::profile::token", "", ""},
      {"load_config_file", "nimbra_runtime::env_config::source", "file",
       "FileContents { kind: Config, contents: \"** redacted **\" }"},
      {"build_profile_file_credentials_provider", "nimbra_config::profile::credentials", "", ""},
      {"load_base_credentials", "nimbra_config::profile::credentials", "", ""},
  };
  LogCapture log;
  const DefaultCredentialsChain default_chain(
      CredentialsProviderChain::starting_with("Environment", nothing()));
  (void)run(default_chain.provide_credentials());
  (void)run(DefaultTokenChain(TokenProviderChain::first_try(
                                  "Profile", SharedTokenProvider(std::make_shared<NoToken>())))
                .provide_token());
  const auto config =
      ProviderConfig()
          .with_environment(types::Env::from_map({{"HOME", "/h"}}))
          .with_profile_files(EnvConfigFilesBuilder()
                                  .include_default_config_file(false)
                                  .include_default_credentials_file(false)
                                  .with_contents(ProfileFileKind::Config, "[default]\nregion = r\n")
                                  .build(),
                              std::nullopt);
  (void)run(ProfileFileTokenProvider(config).provide_token());
  const auto keys =
      ProviderConfig()
          .with_environment(types::Env::from_map({{"HOME", "/h"}}))
          .with_profile_files(EnvConfigFilesBuilder()
                                  .include_default_config_file(false)
                                  .include_default_credentials_file(false)
                                  .with_contents(ProfileFileKind::Config,
                                                 "[default]\nnimbra_access_key_id = A\n"
                                                 "nimbra_secret_access_key = S\n")
                                  .build(),
                              std::nullopt);
  ASSERT_TRUE(run(
      ProfileFileCredentialsProvider::Builder().configure(keys).build()->provide_credentials()));
  for (const auto& r : rows) {
    bool found = false;
    for (const auto& e : log.with_message(r.message)) {
      found = true;
      EXPECT_EQ(e.level, forgel::log::Level::Debug) << r.message;
      EXPECT_EQ(e.target, r.target) << r.message;
      if (r.field.empty()) {
        EXPECT_TRUE(e.fields.empty()) << r.message;
      } else {
        EXPECT_EQ(e.field(r.field), r.value) << r.message;
      }
    }
    EXPECT_TRUE(found) << r.message << "\n" << log.all_text();
  }
}

}  // namespace
}  // namespace nimbra::config
