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
#include "sdk/credential-providers/http_credential_provider.h"
#include "sdk/credential-providers/lumet.h"
#include "sdk/credential-providers/lumet_parts.h"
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
  // Always answers `not_loaded`, so a chain built from these tries every entry. The attempts check
  // below expects both "Environment" and "Profile" in the chain error.
  base::Awaitable<CredentialsResult> provide_credentials() const override {
    co_return std::unexpected(CredentialsError::not_loaded());
  }
};

// A token provider that always fails with `not_loaded` and a boxed "none here" message. The rows
// below expect a chain to print it only as `TokenProvider`.
class NoToken final : public TokenProvider {
 public:
  base::Awaitable<TokenResult> provide_token() const override {
    co_return std::unexpected(TokenError::not_loaded(base::box_error("none here")));
  }
};

// A token source that writes a record of its own after a wait.
class ChattyNoToken final : public TokenProvider {
 public:
  // Waits on the timer before writing its record, so the record is written only after the
  // coroutine has been suspended and resumed. The span test then checks that the chain's span is
  // still attached at that point.
  base::Awaitable<TokenResult> provide_token() const override {
    // No expiry is set, so the timer's default time point is already past. The wait completes at
    // once, but still resumes through the executor.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    co_await timer.async_wait(boost::asio::use_awaitable);
    // The span test keys records by message, so this text must differ from every other record the
    // test collects.
    forgel::log::emit(forgel::log::Level::Debug, "test::provider", "asked for a token");
    co_return std::unexpected(TokenError::not_loaded(base::box_error("none here")));
  }
};

// A credentials source that writes a record of its own after a wait; with `keys` it answers
// with them, else it has nothing.
class ChattyNothing final : public CredentialsProvider {
 public:
  // The span test makes one instance per use with its own message: the default, "asked by the
  // default chain", and "asked for base credentials". Only the last is given keys, so that the
  // profile can go on to assume its role.
  explicit ChattyNothing(std::string message = "asked for credentials",
                         std::optional<Credentials> keys = std::nullopt)
      : message_(std::move(message)), keys_(std::move(keys)) {}
  base::Awaitable<CredentialsResult> provide_credentials() const override {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    co_await timer.async_wait(boost::asio::use_awaitable);
    forgel::log::emit(forgel::log::Level::Debug, "test::provider", message_);
    // With keys set, the copy of `keys_` is the answer; otherwise it fails like `Nothing`.
    if (keys_) co_return *keys_;
    co_return std::unexpected(CredentialsError::not_loaded());
  }

 private:
  // The record text, which the span test uses as its map key.
  std::string message_;
  std::optional<Credentials> keys_;
};

// Security-token exchanges that write "asked to assume <role>" after a wait and grant a role.
class ChattyExchanges final : public SecurityTokenCalls {
 public:
  // Ignores the configuration. It logs the request's `role_qrn`, so "R-profile" and "R-direct"
  // give two distinct records, then grants a fixed answer.
  base::Awaitable<SecurityTokenResult> assume_role(types::SdkConfig,
                                                   AssumeRoleRequest request) const override {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    co_await timer.async_wait(boost::asio::use_awaitable);
    forgel::log::emit(forgel::log::Level::Debug, "test::provider",
                      "asked to assume " + request.role_qrn);
    IxuAnswer a;
    // Access key "AK", secret "S", token "T", with an expiry one hour after the current wall-clock
    // time.
    a.credentials = IxuAnswer::Record{
        "AK", SecretString(std::string_view("S")), SecretString(std::string_view("T")),
        forgel::DateTime::from_system_time(std::chrono::system_clock::now() +
                                           std::chrono::hours(1))};
    // The assumed-role user QRN that goes with every granted answer.
    a.assumed_role_user_qrn = "qrn:nimbra:ixu::123456789012:assumed-role/r/s";
    co_return a;
  }
  // Always fails with a `MessageError` "not here" and two empty optional parts.
  base::Awaitable<SecurityTokenResult> assume_role_with_web_identity(
      types::SdkConfig, WebIdentityRequest) const override {
    co_return std::unexpected(SecurityTokenCallError{
        std::make_shared<base::MessageError>("not here"), std::nullopt, std::nullopt});
  }
};

// A region source that writes a record of its own after a wait.
class ChattyNoRegion final : public RegionProvider {
 public:
  // "Chatty" is what the region chain prints as the provider field of its span,
  // `region_provider_chain{provider=Chatty}`.
  void fmt_debug(forgel::DebugFormatter& f) const override { f.write("Chatty"); }
  // Always yields no region, after writing its record following the wait.
  base::Awaitable<std::optional<Region>> region() const override {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    co_await timer.async_wait(boost::asio::use_awaitable);
    forgel::log::emit(forgel::log::Level::Debug, "test::provider", "asked for a region");
    co_return std::nullopt;
  }
};

// Each call makes a fresh `Nothing`, so every chain entry below owns its own provider.
SharedCredentialsProvider nothing() {
  return SharedCredentialsProvider(std::make_shared<Nothing>());
}

// The fake environment selects profile `p` under home `/h`. The fake file gives that profile only
// a region, so it holds no credentials and names no sso-session. The profile providers below rely
// on both facts.
TEST(ProviderForms, ChainsAndProviders) {
  const auto env = types::Env::from_map({{"HOME", "/h"}, {"NIMBRA_PROFILE", "p"}});
  const auto config = ProviderConfig().with_environment(env).with_filesystem(
      types::Fs::from_map({{"/h/.nimbra/config", "[profile p]\nregion = r\n"}}));

  // Two entries named "Environment" and "Profile". The form prints only the names, not the
  // providers.
  const CredentialsProviderChain chain =
      CredentialsProviderChain::starting_with("Environment", nothing())
          .followed_by("Profile", nothing());
  // The default chain's form nests the inner chain's form under `provider_chain`, with the five
  // names in the order they were added.
  const DefaultCredentialsChain default_chain(
      CredentialsProviderChain::starting_with("Environment", nothing())
          .followed_by("Profile", nothing())
          .followed_by("WebIdentityToken", nothing())
          .followed_by("DockraContainer", nothing())
          .followed_by("VexoInstanceMetadata", nothing()));
  // Token chains print each entry as a name and provider pair, unlike credentials chains.
  const TokenProviderChain tokens =
      TokenProviderChain::first_try("Profile", SharedTokenProvider(std::make_shared<NoToken>()));
  const DefaultTokenChain default_tokens(
      TokenProviderChain::first_try("Profile", SharedTokenProvider(std::make_shared<NoToken>())));
  // The builder carries the role, a session name, one policy QRN and one tag. `build` takes an
  // `SdkConfig` with a time source and the latest behavior version, and returns a value checked
  // with `has_value()`. The provider is then reached by dereferencing twice.
  auto assume = AssumeRoleProvider::Builder("qrn:nimbra:ixu::1:role/r")
                    .session_name("s")
                    .policy_qrns({"qrn:p"})
                    .tags({{"k", "v"}})
                    .build(types::SdkConfig::builder()
                               .time_source(forgel::default_time_source())
                               .behavior_version(forgel::BehaviorVersion::latest())
                               .build());
  ASSERT_TRUE(assume.has_value()) << assume.error();

  // Rows compare the whole form for equality.
  struct Row {
    std::string got;
    std::string expected;
  };
  // The environment provider's form is cut to 46 characters. That is exactly the length of
  // "EnvironmentVariableCredentialsProvider { env: ", so whatever the environment prints after it
  // is not compared.
  const Row rows[] = {
      {forgel::debug_string(chain),
       "CredentialsProviderChain { providers: [\"Environment\", \"Profile\"] }"},
      {forgel::debug_string(default_chain),
       "DefaultCredentialsChain { provider_chain: CredentialsProviderChain { providers: "
       "[\"Environment\", \"Profile\", \"WebIdentityToken\", \"DockraContainer\", "
       "\"VexoInstanceMetadata\"] } }"},
      // A token chain lists its entries: each name with its provider's own form.
      {forgel::debug_string(tokens),
       "TokenProviderChain { providers: [(\"Profile\", TokenProvider)] }"},
      {forgel::debug_string(default_tokens),
       "DefaultTokenChain { provider_chain: TokenProviderChain { providers: [(\"Profile\", "
       "TokenProvider)] } }"},
      {forgel::debug_string(EnvironmentVariableCredentialsProvider(env)).substr(0, 46),
       "EnvironmentVariableCredentialsProvider { env: "},
  };
  // Every row is checked even if an earlier one fails, because `EXPECT_EQ` does not stop the test.
  for (const auto& r : rows) EXPECT_EQ(r.got, r.expected);

  // The assume-role provider shows its prepared request as `inner`: the security-token client's
  // fluent builder, with the client's whole handle, the policy QRNs and tags as their records,
  // and the one-time code redacted even when absent.
  const std::string role = forgel::debug_string(**assume);
  // Only a prefix, one inner piece and a suffix are fixed. The client's configuration layer and
  // plugins between them print values this test does not control.
  EXPECT_TRUE(
      role.starts_with("AssumeRoleProvider { inner: Inner { fluent_builder: "
                       "AssumeRoleFluentBuilder { handle: Handle { conf: Config { config: "
                       "FrozenLayer("))
      << role;
  // The middle piece can sit anywhere; only its presence is checked.
  EXPECT_NE(role.find(" }, runtime_plugins: RuntimePlugins { "), std::string::npos) << role;
  // The suffix pins the input builder field by field. It includes the single policy QRN wrapped as
  // a descriptor, the tag as a key and value record, and `token_code` printed as the redaction
  // marker although it was never set.
  EXPECT_TRUE(role.ends_with(
      ", inner: AssumeRoleInputBuilder { role_qrn: Some(\"qrn:nimbra:ixu::1:role/r\"), "
      "role_session_name: Some(\"s\"), policy_qrns: Some([PolicyDescriptorType { qrn: "
      "Some(\"qrn:p\") }]), policy: None, duration_seconds: None, tags: Some([Tag { key: \"k\", "
      "value: \"v\" }]), transitive_tag_keys: None, external_id: None, serial_number: None, "
      "token_code: \"*** Sensitive Data Redacted ***\", source_identity: None, "
      "provided_contexts: None }, config_override: None } } }"))
      << role;

  // The profile token provider: its three fields, the cell empty before the first call.
  const ProfileFileTokenProvider token_provider(config);
  // Taken before any call, so the last field must show the empty cell.
  const std::string profile = forgel::debug_string(token_provider);
  EXPECT_TRUE(profile.starts_with("ProfileFileTokenProvider { sdk_config: ")) << profile;
  EXPECT_NE(profile.find(", provider_config: ProviderConfig { "), std::string::npos) << profile;
  EXPECT_TRUE(profile.ends_with(
      ", inner_provider: ErrorTakingOnceCell { cell: OnceCell { value: None } } }"))
      << profile;
  // This profile names no sso-session: the build fails, and once its error was handed out the
  // cell holds the "already taken" error.
  ASSERT_FALSE(run(token_provider.provide_token()).has_value());
  // The failing call above has filled the cell. The form now shows `Some(Err(` with the "already
  // taken" message rather than the original build error, because that error was already handed to
  // the caller.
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
  // The factory's named providers are keyed in lowercase. The `starts_with` fixes
  // "dockracontainer" as the first entry, while the "environment" and "vexoinstancemetadata"
  // entries are only looked for somewhere in the form.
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
  // This marks where the factory's form ends and the `provider_config` field begins.
  EXPECT_NE(creds_form.find("} }, provider_config: ProviderConfig { "), std::string::npos)
      << creds_form;
  // Before the first call the build cell is still `None`.
  EXPECT_TRUE(creds_form.ends_with(
      ", inner_provider: ErrorTakingOnceCell { cell: OnceCell { value: None } } }"))
      << creds_form;
  // Once built (this profile holds no credentials): the chain provider, without a chain.
  (void)run(profile_creds->provide_credentials());
  // The call above builds the inner provider even though it yields no credentials. The cell now
  // holds `Some(Ok(ChainProvider`.
  const std::string built = forgel::debug_string(*profile_creds);
  EXPECT_NE(built.find(", inner_provider: ErrorTakingOnceCell { cell: OnceCell { value: "
                       "Some(Ok(ChainProvider { config: Config { factory: NamedProviderFactory { "),
            std::string::npos)
      << built;
  // The suffix shows the built provider has no role chain (`chain: None`), matching a profile that
  // assumes no role.
  EXPECT_TRUE(built.ends_with(" }, chain: None })) } } }")) << built;

  // Chain errors list their attempts, not a count.
  auto none = run(chain.provide_credentials());
  // The result converts to false on failure; the assertion stops the test before `error()` is
  // read.
  ASSERT_FALSE(none);
  // The error's source is the chain error, which prints one `ProviderAttempt` per entry with its
  // name and error, in chain order.
  const std::string attempts = forgel::debug_string(*none.error().source());
  EXPECT_TRUE(attempts.starts_with(
      "ProviderChainError { attempts: [ProviderAttempt { name: \"Environment\", error: "))
      << attempts;
  EXPECT_NE(attempts.find("ProviderAttempt { name: \"Profile\", error: "), std::string::npos);
  // The token chain's failure has the same shape, with a single "Profile" attempt.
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
  // A fixed clock, so every `time_source` field prints `tv_sec: 1700000000, tv_nsec: 0`.
  const auto time = std::make_shared<forgel::StaticTimeSource>(
      std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));
  // An empty fake environment, the real filesystem, the fixed clock and a region. `sleep_impl` is
  // never set here, yet the expected form shows `Some(SharedAsyncSleep(RuntimeSleep))`. The fields
  // that are never set print `None`.
  const auto config = ProviderConfig()
                          .with_environment(types::Env::from_map({}))
                          .with_filesystem(types::Fs::real())
                          .with_time_source(time)
                          .with_region(Region("zz-east-1"));
  // The expected `ProviderConfig` form. It is reused inside the container rows, whose builder
  // holds a copy of this configuration.
  const std::string pc =
      "ProviderConfig { env: Env(Fake({})), fs: Fs(Real), time_source: "
      "SharedTimeSource(StaticTimeSource { time: SystemTime { tv_sec: 1700000000, tv_nsec: 0 } "
      "}), http_client: None, retry_config: None, sleep_impl: "
      "Some(SharedAsyncSleep(RuntimeSleep)), "
      "region: "
      "Some(Region(\"zz-east-1\")), use_fips: None, use_dual_stack: None, "
      "profile_name_override: None }";
  // The time-source form shared by the role step, web-identity and metadata expectations.
  const std::string ts =
      "SharedTimeSource(StaticTimeSource { time: SystemTime { tv_sec: 1700000000, tv_nsec: 0 } })";

  // The base reads the real environment, so its form prints `Env(Real)`. The role list is empty
  // and prints as `[]`.
  const ProviderChain chain{
      SharedCredentialsProvider(
          std::make_shared<EnvironmentVariableCredentialsProvider>(types::Env::real())),
      {}};
  // The fifth member is given `nullptr` and does not appear in the form. The printed fields are
  // `role_qrn`, `external_id`, `session_name` and `time_source`, in that order.
  const RoleStep step{"qrn:nimbra:iam::1:role/r", std::nullopt, std::string("s"), time, nullptr};
  // Not const, because `provide_credentials` below changes its cell. The form is captured first to
  // show `OnceCell { value: None }`.
  DockraCredentialsProvider container(config);
  const std::string container_before = forgel::debug_string(container);
  // No endpoint variable: the state settles on NotConfigured.
  ASSERT_FALSE(run(container.provide_credentials()).has_value());
  // Only formatted, never called, so no token file is read.
  const WebIdentityTokenCredentialsProvider web(
      config, StaticWebIdentityConfiguration{"/t", "qrn:nimbra:iam::1:role/w", "w"});

  struct Row {
    std::string got;
    std::string expected;
  };
  // The two container rows differ only in the cell: `None` before the call, `Some(NotConfigured)`
  // after it.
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
           pc + "), dns: None, connect_timeout: None, read_timeout: None } }"},
      {forgel::debug_string(container),
       "DockraCredentialsProvider { inner: OnceCell { value: Some(NotConfigured) }, env: "
       "Env(Fake({})), fs: Fs(Real), builder: Builder { provider_config: Some(" +
           pc + "), dns: None, connect_timeout: None, read_timeout: None } }"},
  };
  for (const auto& r : rows) EXPECT_EQ(r.got, r.expected);

  // The web-identity provider's source, clock and files (its client is made per call).
  const std::string web_form = forgel::debug_string(web);
  // The form is checked up to `ixu_client:` and from `policy` on. The client's own form between
  // them is not compared.
  EXPECT_TRUE(web_form.starts_with(
      "WebIdentityTokenCredentialsProvider { source: Static(StaticConfiguration { "
      "web_identity_token_file: \"/t\", role_qrn: \"qrn:nimbra:iam::1:role/w\", session_name: "
      "\"w\" }), time_source: " +
      ts + ", fs: Fs(Real), ixu_client: "))
      << web_form;
  EXPECT_TRUE(web_form.ends_with(", policy: None, policy_qrns: None }")) << web_form;

  // The metadata provider's fields after its client.
  const std::string lumet = forgel::debug_string(LumetCredentialsProvider(config));
  // The metadata client's form is skipped; only the fields after it are fixed. `profile` is `None`
  // and the lock holds no credentials yet.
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
  // Built with a default `SdkConfig`, so only the fields before it and the cache after it are
  // fixed. The cache prints a 300-second buffer and an empty cell.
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

// The metadata client, its token resolver and the HTTP credentials provider print their
// hand-built operations in the operation's own form: names, plugins (client plugins only, in the
// order they apply) and the three types.
TEST(ProviderForms, HandBuiltOperations) {
  // Only `HOME` is set, so the metadata endpoint source prints from this configuration.
  const auto config = ProviderConfig().with_environment(types::Env::from_map({{"HOME", "/h"}}));
  const LumetClient client(config);
  const LumetCredentialsProvider lumet(config);
  // The plugin is given a 21600-second TTL. Its resolver's expected form shows a 120-second cache
  // buffer and a `get-token` operation.
  const lumet::TokenRuntimePlugin token_plugin(lumet::common_runtime_plugin(config, {}),
                                               std::chrono::seconds(21600));
  // Built against a local address and the path "/creds" but never called; only its operation's
  // form is read.
  const auto http = HttpCredentialProvider::builder().configure(config).build(
      "test", "http://127.0.0.1:1/", "/creds");
  // The shared start of the `get` operation's form, up to the opening of its client plugin list.
  const std::string data_operation =
      "Operation { service_name: \"lumet\", operation_name: \"get\", runtime_plugins: "
      "RuntimePlugins { client_plugins: [";
  // The shared close of that form: no operation plugins and the three type names.
  const std::string data_types =
      "], operation_plugins: [] }, _phantom: PhantomData<(std::string, "
      "nimbra::config::SensitiveString, nimbra::config::lumet::InnerLumetError)> }";
  // `then` pieces are searched in order after `starts`. A piece that matches only earlier in the
  // form, or out of order, fails the row.
  struct Row {
    std::string got;
    std::string starts;
    std::vector<std::string> then;  // in this order, after `starts`
    std::string ends;
  };
  // The metadata client and provider share the same operation prefix and type suffix. The client
  // row also fixes the order of its plugins, from the operation layer through to the metrics
  // plugin.
  const Row rows[] = {
      {forgel::debug_string(client),
       "Client { operation: " + data_operation,
       {"SharedRuntimePlugin(StaticRuntimePlugin { config: Some(FrozenLayer(Layer { name: "
        "\"operation\", items: [",
        "Set(Metadata { operation: \"get\", service: \"lumet\" })",
        "SharedRuntimePlugin(LumetCommonRuntimePlugin { config: FrozenLayer(Layer { name: "
        "\"LumetCommonRuntimePlugin\", items: [",
        "SharedEndpointResolver(LumetEndpointResolver { endpoint_source: Env(ProviderConfig { "
        "env: ",
        "mode_override: None })", "SharedRuntimePlugin(TokenRuntimePlugin { components: ",
        "SharedRuntimePlugin(MetricsRuntimePlugin { scope: \"nimbra_config::lumet_credentials\", "},
       data_types + " }"},
      {forgel::debug_string(lumet),
       "LumetCredentialsProvider { client: Client { operation: " + data_operation,
       {data_types + " }, env: "},
       ", profile: None, time_source: SharedTimeSource(SystemTimeSource), "
       "last_retrieved_credentials: RwLock { data: None, poisoned: false, .. } }"},
      {forgel::debug_string(*token_plugin.resolver()),
       "TokenResolver { inner: TokenResolverInner { cache: ExpiringCache { buffer_time: 120s, "
       "value: RwLock { data: OnceCell { value: None } }, _phantom: PhantomData<E> }, refresh: "
       "Operation { service_name: \"lumet\", operation_name: \"get-token\", runtime_plugins: "
       "RuntimePlugins { client_plugins: [",
       {"Set(Metadata { operation: \"get-token\", service: \"lumet\" })",
        "SharedRuntimePlugin(LumetCommonRuntimePlugin { "},
       "], operation_plugins: [] }, _phantom: PhantomData<(forgel::operation::Unit, "
       "nimbra::config::lumet::TtlToken, nimbra::config::lumet::TokenError)> } } }"},
      {forgel::debug_string(http),
       "HttpCredentialProvider { operation: Operation { service_name: "
       "\"HttpCredentialProvider\", operation_name: \"LoadCredentials\", runtime_plugins: "
       "RuntimePlugins { client_plugins: [",
       {"Set(Metadata { operation: \"LoadCredentials\", service: \"HttpCredentialProvider\" })"},
       "], operation_plugins: [] }, _phantom: PhantomData<(nimbra::config::HttpProviderAuth, "
       "nimbra::Credentials, nimbra::CredentialsError)> } }"},
  };
  // Each row must begin with `starts`, contain every `then` piece in order and end with `ends`.
  for (const auto& r : rows) {
    EXPECT_TRUE(r.got.starts_with(r.starts)) << r.got;
    // The search begins right after the prefix, so no piece can match inside it.
    std::size_t at = r.starts.size();
    for (const auto& piece : r.then) {
      // Searching from `at` and then skipping past the match means each piece must come after the
      // previous one without overlapping it. For the HTTP row, the single Metadata piece must
      // follow "client_plugins: [".
      at = r.got.find(piece, at);
      // `ASSERT_NE` ends the whole test at the first missing piece, so later rows are not checked.
      ASSERT_NE(at, std::string::npos) << piece << "\n" << r.got;
      at += piece.size();
    }
    EXPECT_TRUE(r.got.ends_with(r.ends)) << r.got;
  }
}

// Runs chains, the profile provider, a direct assume-role provider and the metadata region
// provider under a capturing sink. It then checks which spans were open when each record was
// written.
TEST(ProviderForms, ProviderRecordsCarryTheChainSpan) {
  // Pairs of a record's message and its span prefix. The prefix joins nested spans with ":", outer
  // first, and ends with ": ", or is empty when no span is open.
  std::vector<std::pair<std::string, std::string>> seen;  // message, spans
  // The sink captures `seen` by reference at Debug level. `set_sink` returns the previous sink,
  // which is put back further down.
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
  (void)run(DefaultCredentialsChain(
                CredentialsProviderChain::starting_with(
                    "Profile", SharedCredentialsProvider(
                                   std::make_shared<ChattyNothing>("asked by the default chain"))))
                .provide_credentials());
  // A profile whose base is a named source and which assumes one role; its file is read first.
  auto exchanges = std::make_shared<ChattyExchanges>();
  // The default config and credentials files are left out, so only the in-memory profile is read.
  // It takes its base from the named source "Chatty" and assumes "R-profile" through the chatty
  // exchanges.
  const auto config =
      ProviderConfig()
          .with_environment(types::Env::from_map({{"HOME", "/h"}}))
          .with_security_token_calls(exchanges)
          .with_profile_files(
              EnvConfigFilesBuilder()
                  .include_default_config_file(false)
                  .include_default_credentials_file(false)
                  .with_contents(ProfileFileKind::Config,
                                 "[default]\ncredential_source = Chatty\nrole_qrn = R-profile\n"
                                 "role_session_name = s\n")
                  .build(),
              std::nullopt);
  (void)run(config.load_profile());
  // Base keys for the "Chatty" source, so the profile gets past its base and reaches the role
  // step.
  const auto base_keys = Credentials::builder()
                             .access_key_id("BASE")
                             .secret_access_key("S")
                             .provider_name("test")
                             .build();
  // Registering "Chatty" as a custom provider is what lets `credential_source = Chatty` resolve.
  // It writes "asked for base credentials" inside the `load_base_credentials` span.
  auto profile = ProfileFileCredentialsProvider::Builder()
                     .configure(config)
                     .with_custom_provider("Chatty", std::make_shared<ChattyNothing>(
                                                         "asked for base credentials", base_keys))
                     .build();
  (void)run(profile->provide_credentials());
  // Uses the same exchanges, so "asked to assume R-direct" is written inside the `assume_role`
  // span. No profile span is open for it.
  auto assume = AssumeRoleProvider::Builder("R-direct")
                    .session_name("s")
                    .calls(exchanges)
                    .build(types::SdkConfig::builder()
                               .time_source(forgel::default_time_source())
                               .behavior_version(forgel::BehaviorVersion::latest())
                               .build());
  ASSERT_TRUE(assume.has_value()) << assume.error();
  (void)run((*assume)->provide_credentials());
  (void)run(LumetRegionProvider(ProviderConfig().with_environment(types::Env::from_map(
                                    {{"NIMBRA_VEXO_METADATA_DISABLED", "true"}})))
                .region());
  // The sink is restored before any `ASSERT`, which returns early. Otherwise the sink holding a
  // reference to `seen` would stay installed after the test ends.
  forgel::log::set_sink(std::move(previous));
  // Built from a range, the map keeps the first record for a repeated message. "provider in chain
  // did not provide credentials" therefore comes from the plain chain, run before the default
  // chain.
  std::map<std::string, std::string> spans(seen.begin(), seen.end());
  // Each row: a record and the spans it carries (empty: written outside any span).
  const std::pair<std::string, std::string> rows[] = {
      {"asked for a token", "token_provider_chain{provider=Profile}: "},
      {"provider in chain did not provide an access token", ""},
      {"asked for credentials", "credentials_provider_chain{provider=Profile}: "},
      {"provider in chain did not provide credentials", ""},
      {"asked for a region", "region_provider_chain{provider=Chatty}: "},
      {"asked by the default chain",
       "default_credentials_chain:credentials_provider_chain{provider=Profile}: "},
      {"config file loaded",
       "load_config_file{file=FileContents { kind: Config, contents: \"** redacted **\" }}: "},
      {"asked for base credentials", "load_base_credentials: "},
      {"asked to assume R-profile",
       "load_assume_role{provider=AssumeRoleProvider { role_qrn: \"R-profile\", external_id: "
       "None, session_name: Some(\"s\"), time_source: "
       "SharedTimeSource(SystemTimeSource) }}: "},
      {"loaded assume role credentials", ""},
      {"retrieving assumed credentials", "assume_role: "},
      {"asked to assume R-direct", "assume_role: "},
      {"not using Lumet to load region, Lumet is disabled", "lumet_load_region: "},
  };
  // The `ASSERT` stops at the first missing message, before the map's `operator[]` could insert an
  // empty entry for it.
  for (const auto& [message, carried] : rows) {
    ASSERT_TRUE(spans.contains(message)) << message;
    EXPECT_EQ(spans[message], carried) << message;
  }
}

// Checks each span record's level, target and single field, with no field for the spans marked
// empty.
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
  // Captures every record written by the calls below; the checks read it afterwards.
  LogCapture log;
  // One run opens `default_credentials_chain` and, inside it, `credentials_provider_chain` with
  // provider "Environment".
  const DefaultCredentialsChain default_chain(
      CredentialsProviderChain::starting_with("Environment", nothing()));
  (void)run(default_chain.provide_credentials());
  (void)run(DefaultTokenChain(TokenProviderChain::first_try(
                                  "Profile", SharedTokenProvider(std::make_shared<NoToken>())))
                .provide_token());
  // A profile with only a region. The token provider's call opens `build_profile_token_provider`
  // and `load_config_file` and fails, and that result is ignored.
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
  // A profile with static keys, so the credentials provider succeeds. Its build and base load open
  // the last two spans in the rows.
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
  // Unlike the other calls, success is required here, so the base-credentials span is reached with
  // keys in hand.
  ASSERT_TRUE(run(
      ProfileFileCredentialsProvider::Builder().configure(keys).build()->provide_credentials()));
  // Every captured record with the row's message is checked, not just the first. A span opened in
  // several runs, such as `load_config_file`, must match each time.
  for (const auto& r : rows) {
    bool found = false;
    for (const auto& e : log.with_message(r.message)) {
      found = true;
      EXPECT_EQ(e.level, forgel::log::Level::Debug) << r.message;
      EXPECT_EQ(e.target, r.target) << r.message;
      // An empty `field` means the record must carry no fields at all.
      if (r.field.empty()) {
        EXPECT_TRUE(e.fields.empty()) << r.message;
      } else {
        EXPECT_EQ(e.field(r.field), r.value) << r.message;
      }
    }
    // `found` fails the row when no record had the message and prints all captured text to help
    // locate it.
    EXPECT_TRUE(found) << r.message << "\n" << log.all_text();
  }
}

}  // namespace
}  // namespace nimbra::config
