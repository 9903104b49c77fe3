/*
 * Tests for the configuration loader, the default credentials chain and the setting parsers. Each
 * test runs against an in-memory environment and filesystem instead of the host's. isolated builds
 * that ProviderConfig, and loader wraps it in a ConfigLoader on the latest behavior version with a
 * region source that yields nothing. Tests drive the asynchronous build, load or
 * provide_credentials through run. They then check the resulting values, their recorded origins,
 * the returned error text and any captured log records.
 */
#include <gtest/gtest.h>

#include "sdk/config/config_loader.h"
#include "sdk/credential-providers/default_chain.h"
#include "sdk/profile-files/settings.h"
#include "test_support.h"

namespace nimbra::config {
namespace {

using testing::LogCapture;
using testing::run;

// Factory used as the metadata region source; the provider it returns always completes with
// std::nullopt, whatever config it is given.
SharedRegionProvider no_metadata_region(const ProviderConfig&) {
  struct None final : RegionProvider {
    base::Awaitable<std::optional<Region>> region() const override { co_return std::nullopt; }
  };
  return std::make_shared<None>();
}

// emplace does not overwrite, so a caller's own HOME or NIMBRA_VEXO_METADATA_DISABLED entry wins.
// The only mapped file is /h/.nimbra/config, holding config, which defaults to empty text.
ProviderConfig isolated(std::map<std::string, std::string> env, std::string config = "") {
  env.emplace("HOME", "/h");
  env.emplace("NIMBRA_VEXO_METADATA_DISABLED", "true");
  return ProviderConfig()
      .with_environment(Env::from_map(std::move(env)))
      .with_filesystem(Fs::from_map({{"/h/.nimbra/config", std::move(config)}}));
}

TEST(DefaultCredentialsChain, AttemptsEverySourceInOrder) {
  auto chain = run(DefaultCredentialsChain::builder()
                       .configure(isolated({}))
                       .metadata_region(no_metadata_region)
                       .build());
  // The debug string lists all five providers of the chain in the order this test fixes.
  EXPECT_EQ(forgel::debug_string(*chain),
            "DefaultCredentialsChain { provider_chain: CredentialsProviderChain { providers: "
            "[\"Environment\", \"Profile\", \"WebIdentityToken\", \"DockraContainer\", "
            "\"VexoInstanceMetadata\"] } }");
  auto r = run(chain->provide_credentials());
  ASSERT_FALSE(r);
  // With every source empty, the error's source text names each attempt on its own indented line,
  // starting with Environment.
  const std::string text = r.error().source()->to_string();
  // rfind starting at position 0 can only match at the start, so this is a prefix check.
  EXPECT_EQ(text.rfind("no credentials found in chain. Attempted:\n  Environment: ", 0), 0u)
      << text;
  // The rest are substring checks; the reasons after Profile and VexoInstanceMetadata are left
  // open, while the WebIdentityToken and DockraContainer reasons are pinned.
  for (const char* line : {"\n  Profile: ",
                           "\n  WebIdentityToken: the credential provider was not "
                           "enabled: $NIMBRA_WEB_IDENTITY_TOKEN_FILE was not set",
                           "\n  DockraContainer: the credential provider was not enabled: Dockra "
                           "provider not configured",
                           "\n  VexoInstanceMetadata: "}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
}

TEST(DefaultCredentialsChain, EnvironmentFirstAndRegionSettledOnce) {
  // Counts calls to the metadata region factory; with a region given explicitly, building the
  // chain must not call it.
  int region_asked = 0;
  auto chain = run(
      DefaultCredentialsChain::builder()
          .configure(isolated({{"NIMBRA_ACCESS_KEY_ID", "AK"}, {"NIMBRA_SECRET_ACCESS_KEY", "SK"}}))
          .set_region(Region("given"))
          .metadata_region([&](const ProviderConfig& c) {
            ++region_asked;
            return no_metadata_region(c);
          })
          .build());
  EXPECT_EQ(region_asked, 0);
  auto r = run(chain->provide_credentials());
  ASSERT_TRUE(r);
  // Both key variables are set, so the environment provider answers first under the name
  // EnvironmentVariable.
  EXPECT_EQ(r->provider_name(), "EnvironmentVariable");
}

// Returned by value, so each test can add settings to its own loader before calling load.
ConfigLoader loader(std::map<std::string, std::string> env, std::string config = "") {
  ConfigLoader l(forgel::BehaviorVersion::latest());
  l.provider_config(isolated(std::move(env), std::move(config)));
  l.metadata_region(no_metadata_region);
  return l;
}

TEST(ConfigLoader, DefaultsFromAnEmptyEnvironment) {
  auto c = run(loader({}).load());
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->region());
  // 3100 ms is the connect timeout a loader yields with nothing configured, while the read timeout
  // stays unset.
  EXPECT_EQ(c->timeout_config()->connect_timeout.value(), std::chrono::milliseconds(3100));
  EXPECT_TRUE(c->timeout_config()->read_timeout.is_unset());
  EXPECT_EQ(c->retry_config()->max_attempts, 3u);
  EXPECT_FALSE(c->retry_config()->retry_spec);
  EXPECT_TRUE(c->credentials_provider());
  EXPECT_TRUE(c->identity_cache());
  EXPECT_EQ(c->request_checksum_calculation(), forgel::RequestChecksumCalculation::WhenSupported);
  EXPECT_FALSE(c->use_fips());
  // With no endpoint setting anywhere, the origin recorded for endpoint_url is unknown.
  EXPECT_EQ(c->get_origin("endpoint_url"), types::Origin::unknown());
}

TEST(ConfigLoader, IdentityCacheFollowsTheBehaviorVersion) {
  // Only the behaviour version decides whether a loader without an identity cache gets the lazy
  // one: none for V2023_11_09 or no version at all, the lazy cache from V2024_03_28 on.
  const struct {
    std::optional<forgel::BehaviorVersion> version;
    bool cache;
  } cases[] = {{std::nullopt, false},
               {forgel::BehaviorVersion::v2023_11_09(), false},
               {forgel::BehaviorVersion::v2024_03_28(), true}};
  for (const auto& c : cases) {
    auto l = loader({});
    // Passing std::nullopt clears the version loader set, so the first case loads with no behavior
    // version at all.
    l.behavior_version(c.version);
    // load is called on an rvalue, so each case consumes its loader.
    auto loaded = run(std::move(l).load());
    ASSERT_TRUE(loaded);
    EXPECT_EQ(static_cast<bool>(loaded->identity_cache()), c.cache);
    EXPECT_EQ(loaded->behavior_version().has_value(), c.version.has_value());
  }
}

TEST(ConfigLoader, SettingsFromEnvironmentAndProfile) {
  // Captures the warnings logged for values that are rejected while loading.
  LogCapture logs;
  auto c = run(loader({{"NIMBRA_REGION", "r-env"},
                       {"NIMBRA_USE_FIPS_ENDPOINT", " true"},
                       {"NIMBRA_REQUEST_MIN_COMPRESSION_SIZE_BYTES", "+10240"},
                       {"NIMBRA_RETRY_MODE", " Adaptive "},
                       {"NIMBRA_NEW_RETRIES_2026", "True"},
                       {"NIMBRA_ENDPOINT_URL", "http://127.0.0.1:8080/"},
                       {"NIMBRA_AUTH_SCHEME_PREFERENCE", " nim4a , x.auth#nim4 "},
                       {"NIMBRA_NIM4A_SIGNING_REGION_SET", " a ,, b ,"},
                       {"NIMBRA_ACCOUNT_ID_ENDPOINT_MODE", "strict"}},
                      "[default]\nuse_dualstack_endpoint = false\nsdk-ua-app-id = my-app\n"
                      "max_attempts = 5\n")
                   .load());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->region()->as_str(), "r-env");
  // The value " true" has a leading space, so it is refused with a logged warning rather than an
  // error, and use_fips reads false.
  EXPECT_FALSE(c->use_fips());
  EXPECT_EQ(c->use_dual_stack(), std::optional<bool>(false));
  // The leading plus sign is accepted: "+10240" gives 10240.
  EXPECT_EQ(c->request_min_compression_size_bytes(), std::optional<std::uint32_t>(10240));
  // " Adaptive " is accepted despite the surrounding spaces.
  EXPECT_EQ(c->retry_config()->mode, forgel::RetryMode::Adaptive);
  // The environment sets no max attempts, so 5 comes from the profile's [default] section.
  EXPECT_EQ(c->retry_config()->max_attempts, 5u);
  ASSERT_TRUE(c->retry_config()->retry_spec);
  EXPECT_EQ(c->endpoint_url(), std::optional<std::string>("http://127.0.0.1:8080/"));
  // NIMBRA_ENDPOINT_URL is a shared environment variable, and its origin records that kind.
  EXPECT_EQ(c->get_origin("endpoint_url"),
            types::Origin::environment_variable(types::OriginKind::Shared));
  EXPECT_EQ(c->app_name()->as_str(), "my-app");
  ASSERT_EQ(c->auth_scheme_preference()->preference_list.size(), 2u);
  // Entries are trimmed, and "x.auth#nim4" is stored as the part after the hash, "nim4".
  EXPECT_EQ(c->auth_scheme_preference()->preference_list[1].as_str(), "nim4");
  // Spaces and empty entries are dropped and the rest joined with commas: " a ,, b ," becomes
  // "a,b".
  EXPECT_EQ(c->nim4a_signing_region_set()->as_str(), "a,b");
  // "strict" is refused with a warning, leaving the mode unset rather than failing the load.
  EXPECT_FALSE(c->account_id_endpoint_mode());
  auto fips = logs.with_message("invalid value for FIPS setting");
  ASSERT_EQ(fips.size(), 1u);
  // The err field begins with the raw value, then names the source and the key it came from.
  EXPECT_EQ(fips[0].field("err").rfind(
                " true is not a valid boolean. source: global environment variable key: "
                "`NIMBRA_USE_FIPS_ENDPOINT`",
                0),
            0u);
  EXPECT_EQ(logs.with_message("invalid value for `AccountIdEndpointMode`").size(), 1u);
}

// Unlike the warnings above, bad retry settings make load itself fail with exactly this text.
TEST(ConfigLoader, BadRetrySettingsAreReturnedNotFatal) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string text;
  } cases[] = {
      {{{"NIMBRA_MAX_ATTEMPTS", "0"}},
       "invalid configuration: It is invalid to set max attempts to 0. Unset it or set it to an "
       "integer greater than or equal to one.. source: global environment variable key: "
       "`NIMBRA_MAX_ATTEMPTS`"},
      {{{"NIMBRA_MAX_ATTEMPTS", "three"}, {"NIMBRA_RETRY_MODE", "legacy"}},
       "failed to parse max attempts. source: global environment variable key: "
       "`NIMBRA_MAX_ATTEMPTS`"},
      {{{"NIMBRA_RETRY_MODE", "legacy"}},
       "invalid retry configuration. source: global environment variable key: `NIMBRA_RETRY_MODE`"},
  };
  // In the second case both retry settings are bad, and only the max attempts parse failure is
  // returned.
  for (const auto& c : cases) {
    auto r = run(loader(c.env).load());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.text);
  }
}

TEST(ConfigLoader, LoaderValuesWinAndTheirSettingsAreNotRead) {
  // Every setting below is unusable in the environment; a value set on the loader is taken as
  // it is, and the unusable text is never read, so nothing is logged.
  LogCapture logs;
  auto l = loader({{"NIMBRA_DISABLE_REQUEST_COMPRESSION", "maybe"},
                   {"NIMBRA_REQUEST_MIN_COMPRESSION_SIZE_BYTES", "lots"},
                   {"NIMBRA_REQUEST_CHECKSUM_CALCULATION", "sometimes"},
                   {"NIMBRA_RESPONSE_CHECKSUM_VALIDATION", "sometimes"},
                   {"NIMBRA_ACCOUNT_ID_ENDPOINT_MODE", "strict"},
                   {"NIMBRA_AUTH_SCHEME_PREFERENCE", "a,,b"},
                   {"NIMBRA_NIM4A_SIGNING_REGION_SET", " , "}});
  l.disable_request_compression(true)
      .request_min_compression_size_bytes(7)
      .request_checksum_calculation(forgel::RequestChecksumCalculation::WhenRequired)
      .response_checksum_validation(forgel::ResponseChecksumValidation::WhenRequired)
      .account_id_endpoint_mode(types::AccountIdEndpointMode::Disabled)
      .auth_scheme_preference(types::AuthSchemePreference{{forgel::AuthSchemeId("nim4a")}})
      .nim4a_signing_region_set(types::SigningRegionSet("r1,r2"))
      .stalled_stream_protection_config(forgel::StalledStreamProtectionConfig::enabled())
      .protocol(std::make_shared<types::ClientProtocol>());
  auto c = run(std::move(l).load());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->disable_request_compression(), std::optional<bool>(true));
  EXPECT_EQ(c->request_min_compression_size_bytes(), std::optional<std::uint32_t>(7));
  EXPECT_EQ(c->request_checksum_calculation(), forgel::RequestChecksumCalculation::WhenRequired);
  EXPECT_EQ(c->response_checksum_validation(), forgel::ResponseChecksumValidation::WhenRequired);
  EXPECT_EQ(c->account_id_endpoint_mode(), types::AccountIdEndpointMode::Disabled);
  EXPECT_EQ(c->auth_scheme_preference()->preference_list.at(0).as_str(), "nim4a");
  // A value set on the loader is recorded with the shared programmatic origin.
  EXPECT_EQ(c->get_origin("auth_scheme_preference"), types::Origin::shared_programmatic());
  EXPECT_EQ(c->nim4a_signing_region_set()->as_str(), "r1,r2");
  EXPECT_TRUE(c->stalled_stream_protection_config());
  EXPECT_TRUE(c->protocol());
  // Only warnings are forbidden; records at other levels may still appear.
  for (const auto& e : logs.entries()) {
    EXPECT_NE(e.level, forgel::log::Level::Warn) << e.message;
  }
}

TEST(ConfigLoader, RegionFromProfileAndIgnoredEndpoints) {
  // Ignoring configured endpoints drops the environment URL. The region reaches the default
  // profile through source_profile b.
  auto c = run(loader({{"NIMBRA_IGNORE_CONFIGURED_ENDPOINT_URLS", "true"},
                       {"NIMBRA_ENDPOINT_URL", "http://x"}},
                      "[default]\nsource_profile = b\n[profile b]\nregion = from-b\n")
                   .load());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->region()->as_str(), "from-b");
  EXPECT_FALSE(c->endpoint_url());
  // The per-service lookup for the endpoint key also finds nothing once endpoints are ignored.
  EXPECT_EQ(c->service_config()->lookup({"Vaultra", "endpoint_url", "NIMBRA_ENDPOINT_URL"}),
            std::nullopt);
}

TEST(SettingParsers, Table) {
  EXPECT_EQ(parse_bool_setting("TRUE"), true);
  // "TRUE" passes as a boolean, but the digit 1 is refused.
  EXPECT_FALSE(parse_bool_setting("1"));
  // 4294967295 is the largest u32; one more is refused as overflow.
  EXPECT_EQ(parse_u32_setting("4294967295"), 4294967295u);
  EXPECT_FALSE(parse_u32_setting("4294967296"));
  EXPECT_FALSE(parse_u32_setting(""));
  EXPECT_FALSE(parse_u32_setting("-1"));
  // A leading minus is refused even when the value is zero, and the error repeats the input.
  EXPECT_EQ(parse_u32_setting("-0").error().to_string(), "-0 is not a valid u32");
  // Zero passes the unsigned parser and is refused by the non-zero one, however written.
  EXPECT_EQ(parse_u32_setting("0"), 0u);
  for (const char* zero : {"0", "0000", "+0"}) {
    EXPECT_EQ(parse_nonzero_u32_setting(zero).error().kind(), NonZeroU32Error::Kind::Zero) << zero;
  }
  // A plus sign is accepted before a non-zero value.
  EXPECT_EQ(parse_nonzero_u32_setting("+42"), 42u);
  // The error kind tells empty text apart from overflow and zero.
  EXPECT_EQ(parse_nonzero_u32_setting("").error().kind(), NonZeroU32Error::Kind::Empty);
  EXPECT_EQ(parse_nonzero_u32_setting("4294967296").error().kind(),
            NonZeroU32Error::Kind::PosOverflow);
  EXPECT_FALSE(validate_endpoint_url_setting("plain words"));
  EXPECT_EQ(validate_endpoint_url_setting("https://h/p/"), "https://h/p/");
  // Absolute URLs, returned as written; a host that cannot be one, or a port that is not a
  // number up to 65535, is refused with the text.
  for (const char* ok : {"http://h:8080/", "http://h:/", "http://[::1]:80/x", "HTTP://H"}) {
    EXPECT_EQ(validate_endpoint_url_setting(ok), std::string(ok));
  }
  for (const char* bad : {"http://h:99999/", "http://h:x/", "http://[::1/", "http://[nope]/",
                          "http://:80/", "http://"}) {
    // Each refusal reads as the input followed by " is not a valid URL".
    EXPECT_EQ(validate_endpoint_url_setting(bad).error().to_string(),
              std::string(bad) + " is not a valid URL");
  }
  // An empty name between commas fails, and the error quotes the whole input in backticks.
  EXPECT_EQ(parse_auth_scheme_preference("a,,b").error().to_string(),
            "Empty name found in `a,,b`.");
  // A set made only of spaces and commas is refused rather than read as empty.
  EXPECT_EQ(parse_nim4a_signing_region_set(" , ,").error().to_string(), "Empty value in ` , ,`.");
}

}  // namespace
}  // namespace nimbra::config
