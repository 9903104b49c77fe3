/*
 * Tests the SSO token cache and the providers built on it. The cache tests cover how a session
 * name maps to a file path, how the JSON text is parsed and formatted, and how a saved file is
 * written to a real temporary home with owner-only permissions. A `FakeSso` stands in for the OIDC
 * and role-credential calls: it counts `create_token` calls, records each token passed to
 * `get_role_credentials`, and can be made to fail or to return chosen expirations. The provider
 * tests drive refresh, write-back, retry pauses, debug output and expiration conversion through
 * it. Endpoint lookup through `EnvServiceConfig` and the default and profile-file token chains are
 * tested against in-memory environments and files.
 */
#include <sys/stat.h>

#include <filesystem>
#include <limits>

#include <gtest/gtest.h>

#include "async/manual_clock.h"
#include "sdk/config/test_support.h"
#include "sdk/credential-providers/sso.h"
#include "sdk/forgel-types/date_time.h"
#include "sdk/token-providers/token_chain.h"

namespace nimbra::config {
namespace {

using testing::LogCapture;
using testing::run;

TEST(SsoTokenCache, PathParseAndFormat) {
  // SHA-1("abc") = a9993e36...
  EXPECT_EQ(sso_token_cache_path("abc", "/home/u"),
            "/home/u/.nimbra/sso/cache/a9993e364706816aba3e25717850c26c9cd0d89d.json");
  // The name is hashed as given, so sessions that differ only in case get different files.
  EXPECT_NE(sso_token_cache_path("ABC", "/h"), sso_token_cache_path("abc", "/h"));
  // Every case expected to parse yields the access token "a", so the loop can check that one
  // value.
  struct Case {
    std::string text;
    std::string error;  // empty: parses
  } cases[] = {
      {R"({"ACCESSTOKEN":"a","ExpiresAt":"2030-01-01T00:00:00Z","x":[{"y":1}]})", ""},
      {R"({"accessToken":"a","expiresAt":"2030-01-01t00:00:00Z"})", ""},
      {"", "expected a JSON document starting with `{`"},
      {" \t\r\n", "expected a JSON document starting with `{`"},
      {"[]", "expected a JSON document starting with `{`"},
      {"xyz", "invalid JSON in cached SSO token file"},
      {R"({"accessToken":5,"expiresAt":"2030-01-01T00:00:00Z"})",
       "missing field `accessToken` in cached SSO token file"},
      {R"({})", "missing field `accessToken` in cached SSO token file"},
      {R"({"accessToken":"a","expiresAt":"2024-05-01T10:00:00+01:00"})",
       "invalid value for the `expiresAt` field in the cached SSO token file"},
      {R"({"accessToken":"a","expiresAt":"2030-01-01T00:00:00Z"} {})",
       "found more JSON tokens after completing parsing"},
      {R"({"accessToken":"a","expiresAt":"2030-01-01T00:00:00Z"}x)",
       "found more JSON tokens after completing parsing"},
      {R"({"\u0061ccessToken":"a","expiresAt":"2030-01-01T00:00:00Z"})", ""},
      {R"({"accessToken":"first","expiresAt":"bad","accessToken":"a",)"
       R"("expiresAt":"2030-01-01T00:00:00Z"})",
       ""},
      {R"({"access_token":"a","expiresAt":"2030-01-01T00:00:00Z"})",
       "missing field `accessToken` in cached SSO token file"},
      {R"({"accessToken":"a"})", "missing field `expiresAt` in cached SSO token file"},
      {R"({"accessToken":"a","expiresAt":"2030-01-01T00:00:00Z",)"
       R"("registrationExpiresAt":"2030-01-01"})",
       "invalid value for the `registrationExpiresAt` field in the cached SSO token file"},
      {"{" + std::string(R"("x":)") + std::string(512, '[') + std::string(512, ']') +
           R"(,"accessToken":"a","expiresAt":"2030-01-01T00:00:00Z"})",
       ""},
      {"{" + std::string(R"("x":)") + std::string(513, '[') + std::string(513, ']') +
           R"(,"accessToken":"a","expiresAt":"2030-01-01T00:00:00Z"})",
       "invalid JSON in cached SSO token file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = parse_sso_token_cache(c.text);
    if (c.error.empty()) {
      // On an unexpected failure the parse error text is streamed into the assertion message.
      ASSERT_TRUE(t) << t.error().to_string();
      EXPECT_EQ(t->access_token.view(), "a");
    } else {
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().to_string(), c.error);
    }
  }
  // The constructor takes access token, client id, client secret, expiry, refresh token, region,
  // registration expiry and start URL. The expected output at 81 shows that the formatter writes
  // them in a different fixed order.
  CachedSsoToken full{SecretString(std::string_view("AT")),
                      "cid",
                      SecretString(std::string_view("CS")),
                      SystemTime{} + std::chrono::seconds(1893456000),
                      SecretString(std::string_view("RT")),
                      "r",
                      SystemTime{} + std::chrono::seconds(1893456000),
                      "https://start"};
  // 1893456000 seconds after the epoch formats as 2030-01-01T00:00:00Z, so both timestamps here
  // come out in that form.
  EXPECT_EQ(
      *format_sso_token_cache(full),
      R"({"accessToken":"AT","expiresAt":"2030-01-01T00:00:00Z","refreshToken":"RT","clientId":"cid","clientSecret":"CS","registrationExpiresAt":"2030-01-01T00:00:00Z","region":"r","startUrl":"https://start"})");
  // Each error variant prints its own shape.
  EXPECT_EQ(forgel::debug_string(parse_sso_token_cache("{}").error()),
            R"(MissingField("accessToken"))");
  EXPECT_EQ(forgel::debug_string(parse_sso_token_cache("[]").error()),
            R"(Other("expected a JSON document starting with `{`"))");
  // `NoHomeDirectory` carries no payload and prints as its bare name. It is built directly because
  // parsing cannot produce it.
  EXPECT_EQ(forgel::debug_string(SsoTokenCacheError(SsoTokenCacheError::Kind::NoHomeDirectory)),
            "NoHomeDirectory");
  // The JSON error's payload comes from the parser, so only the variant prefix is checked.
  EXPECT_TRUE(forgel::debug_string(parse_sso_token_cache("xyz").error()).starts_with("JsonError("));
  // The debug form of a token must not show the access or refresh token values.
  const std::string dbg = forgel::debug_string(full);
  EXPECT_EQ(dbg.find("AT\""), std::string::npos);
  EXPECT_EQ(dbg.find("RT"), std::string::npos);
}

// Uses the real filesystem under a directory named by the process id, so that runs in separate
// processes do not collide.
TEST(SsoTokenCache, SaveWritesAPrivateFileAndReplacesIt) {
  auto home = std::filesystem::temp_directory_path() / ("sso-home-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home / ".nimbra/sso/cache");
  auto env = Env::from_map({{"HOME", home.string()}});
  CachedSsoToken t{SecretString(std::string_view("AT")),
                   std::nullopt,
                   std::nullopt,
                   SystemTime{} + std::chrono::seconds(1893456000),
                   std::nullopt,
                   std::nullopt,
                   std::nullopt,
                   std::nullopt};
  // Optional fields left as `nullopt` still produce a file that loads back with its access token.
  ASSERT_TRUE(save_sso_token_cache(env, Fs::real(), "sess", t));
  const std::string path = sso_token_cache_path("sess", home.string());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only the owner read and write bits may be set on the saved cache file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = load_sso_token_cache(env, Fs::real(), "sess");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->access_token.view(), "AT");
  // When the home's cache directory does not exist, the save fails with a message starting "failed
  // to write `" instead of succeeding.
  auto missing_dir = save_sso_token_cache(Env::from_map({{"HOME", (home / "nope").string()}}),
                                          Fs::real(), "sess", t);
  ASSERT_FALSE(missing_dir);
  EXPECT_EQ(missing_dir.error().to_string().rfind("failed to write `", 0), 0u);
  // With no `HOME` in the environment, loading stops before any file access with the
  // home-directory error.
  EXPECT_EQ(load_sso_token_cache(Env::from_map({}), Fs::real(), "x").error().to_string(),
            "couldn't resolve a home directory");
  // Cleanup runs only when every earlier `ASSERT` passed, because a failed `ASSERT` returns from
  // the test early.
  std::filesystem::remove_all(home);
}

// The fields are `mutable` so that the `const` overrides can record calls. Tests change
// `fail_create` and `expiration_ms` between calls to steer the next answer.
class FakeSso final : public SsoCalls {
 public:
  mutable int create_calls = 0;
  mutable std::vector<std::string> role_tokens;
  bool fail_create = false;
  std::int32_t expires_in = 3600;
  // Milliseconds since the epoch. The expiration table in `ExpiredWithoutRefreshAndLegacyProfiles`
  // overwrites this before each call.
  std::int64_t expiration_ms = 1893456000123;
  base::Awaitable<std::expected<CreateTokenAnswer, std::shared_ptr<const forgel::Error>>>
  create_token(types::SdkConfig, CreateTokenRequest req) const override {
    ++create_calls;
    // A failed refresh returns an error whose message, "oidc down", appears in the warning log
    // checked later.
    if (fail_create) co_return std::unexpected(std::make_shared<base::MessageError>("oidc down"));
    co_return CreateTokenAnswer{SecretString(std::string_view("NEW")), expires_in, std::nullopt};
  }
  base::Awaitable<std::expected<RoleCredentialsAnswer, std::shared_ptr<const forgel::Error>>>
  get_role_credentials(types::SdkConfig, std::string role, SecretString token,
                       std::string account) const override {
    // Records the bearer token each role-credential call receives, so tests can tell a refreshed
    // token from a cached one.
    role_tokens.emplace_back(token.view());
    RoleCredentialsAnswer a;
    a.role_credentials =
        RoleCredentialsAnswer::Record{"SSOAK", SecretString(std::string_view("S")),
                                      SecretString(std::string_view("T")), expiration_ms};
    co_return a;
  }
};

// The cached token is still valid but only four minutes from expiry, and its registration lasts
// another 48 hours. The provider is expected to refresh it once and write the new token back.
TEST(SsoProviders, RefreshNearExpiryAndWriteBack) {
  const auto now = SystemTime{} + std::chrono::seconds(1800000000);
  forgel::SharedTimeSource ts = std::make_shared<forgel::StaticTimeSource>(now);
  auto fake = std::make_shared<FakeSso>();
  const std::string soon = *forgel::DateTime::from_system_time(now + std::chrono::minutes(4))
                                .fmt(forgel::TimestampFormat::Rfc3339);
  const std::string later = *forgel::DateTime::from_system_time(now + std::chrono::hours(48))
                                 .fmt(forgel::TimestampFormat::Rfc3339);
  // An in-memory filesystem, so the write-back can be read back at 176.
  Fs fs = Fs::from_map(
      {{sso_token_cache_path("sess", "/h"),
        R"({"accessToken":"OLD","expiresAt":")" + soon +
            R"(","clientId":"c","clientSecret":"s","refreshToken":"r","registrationExpiresAt":")" +
            later + R"("})"}});
  ProviderConfig pc = ProviderConfig()
                          .with_environment(Env::from_map({{"HOME", "/h"}}))
                          .with_filesystem(fs)
                          .with_time_source(ts);
  SsoCredentialsProvider p(
      pc, SsoProviderConfig{"123", "role", "https://start", Region("r"), "sess"}, fake);
  // `run` drives the awaitable to completion.
  auto c = run(p.provide_credentials());
  ASSERT_TRUE(c) << base::error_chain_text(c.error());
  EXPECT_EQ(c->provider_name(), "SSO");
  EXPECT_EQ(c->account_id()->inner, "123");
  EXPECT_EQ(fake->create_calls, 1);
  EXPECT_EQ(fake->role_tokens.back(), "NEW");
  auto written = fs.read_file(sso_token_cache_path("sess", "/h"));
  ASSERT_TRUE(written);
  EXPECT_NE(written->find(R"("accessToken":"NEW")"), std::string::npos);
  // The rewritten file gains `startUrl` from the provider config even though the original file had
  // none.
  EXPECT_NE(written->find(R"("startUrl":"https://start")"), std::string::npos);
  // Served from memory now.
  ASSERT_TRUE(run(p.provide_credentials()));
  // The refreshed token is held in memory, so the second call does not reach `create_token` again.
  EXPECT_EQ(fake->create_calls, 1);
}

// `ManualClock` only moves when the test advances it, which lets the 30-second retry boundary be
// checked exactly.
TEST(SsoProviders, FailedRefreshServesTheOldTokenAndPausesThirtySeconds) {
  auto clock =
      std::make_shared<async::ManualClock>(SystemTime{} + std::chrono::seconds(1800000000));
  forgel::SharedTimeSource ts = std::make_shared<forgel::ManualTimeSource>(clock);
  auto fake = std::make_shared<FakeSso>();
  fake->fail_create = true;
  // The cached token expired one minute before the clock's start, but its registration stays
  // valid, so a refresh is attempted.
  const std::string gone =
      *forgel::DateTime::from_system_time(clock->now() - std::chrono::minutes(1))
           .fmt(forgel::TimestampFormat::Rfc3339);
  Fs fs = Fs::from_map({{sso_token_cache_path("sess", "/h"),
                         R"({"accessToken":"OLD","expiresAt":")" + gone +
                             R"(","clientId":"c","clientSecret":"s","refreshToken":"r",)"
                             R"("registrationExpiresAt":"2100-01-01T00:00:00Z"})"}});
  ProviderConfig pc = ProviderConfig()
                          .with_environment(Env::from_map({{"HOME", "/h"}}))
                          .with_filesystem(fs)
                          .with_time_source(ts);
  SsoCredentialsProvider p(pc, SsoProviderConfig{"1", "r", "u", Region("r"), "sess"}, fake);
  LogCapture logs;
  // The expired token goes out when the refresh fails.
  ASSERT_TRUE(run(p.provide_credentials()));
  EXPECT_EQ(fake->role_tokens.back(), "OLD");
  // A single refresh attempt is made and logged once as a warning carrying the error text.
  EXPECT_EQ(fake->create_calls, 1);
  const auto failed = logs.with_message(
      R"(call to SSO OIDC CreateToken for SSO token refresh failed: oidc down ("oidc down"))");
  EXPECT_EQ(failed.size(), 1u) << logs.all_text();
  // 29 s later no new attempt: the expired token cannot be refreshed yet.
  clock->advance(std::chrono::seconds(29));
  auto early = run(p.provide_credentials());
  ASSERT_FALSE(early);
  EXPECT_EQ(fake->create_calls, 1);
  const auto decisions = logs.with_message("cached SSO token refresh decision");
  // One refresh decision is logged per call. The second decision shows the wait not yet over while
  // the token is expired.
  ASSERT_EQ(decisions.size(), 2u);
  EXPECT_EQ(decisions[1].field("min_time_passed"), "false");
  EXPECT_EQ(decisions[1].field("expired"), "true");
  // 30 s after the first attempt: tried again.
  clock->advance(std::chrono::seconds(1));
  ASSERT_TRUE(run(p.provide_credentials()));
  EXPECT_EQ(fake->create_calls, 2);
}

TEST(SsoProviders, DebugForms) {
  ProviderConfig pc = ProviderConfig().with_environment(Env::from_map({{"HOME", "/h"}}));
  // Without a session name, no token provider is built and `token_provider` prints as `None`.
  SsoCredentialsProvider legacy(
      pc, SsoProviderConfig{"1", "r", "https://legacy", Region("eu"), std::nullopt});
  const std::string form = forgel::debug_string(legacy);
  EXPECT_TRUE(form.starts_with("SsoCredentialsProvider { fs: ")) << form;
  EXPECT_NE(form.find(", env: "), std::string::npos) << form;
  EXPECT_NE(form.find(", sso_provider_config: SsoProviderConfig { account_id: \"1\", role_name: "
                      "\"r\", start_url: \"https://legacy\", region: Region(\"eu\"), "
                      "session_name: None }, sdk_config: "),
            std::string::npos)
      << form;
  EXPECT_NE(form.find(", token_provider: None, time_source: "), std::string::npos) << form;

  // A session name creates a token provider. Before any call, its debug form shows no recorded
  // refresh attempt, an empty token cache and a 300-second buffer time.
  SsoCredentialsProvider session(pc, SsoProviderConfig{"1", "r", "u", Region("eu"), "sess"});
  const std::string with_session = forgel::debug_string(session);
  EXPECT_NE(with_session.find(", token_provider: Some(SsoTokenProvider { inner: Inner { env: "),
            std::string::npos)
      << with_session;
  EXPECT_NE(with_session.find(", region: Region(\"eu\"), session_name: \"sess\", start_url: "
                              "\"u\", sdk_config: "),
            std::string::npos)
      << with_session;
  EXPECT_NE(with_session.find(", last_refresh_attempt: Mutex { data: None, poisoned: false, .. } "
                              "}, token_cache: ExpiringCache { buffer_time: 300s, value: RwLock { "
                              "data: OnceCell { value: None } }, _phantom: PhantomData<E> } })"),
            std::string::npos)
      << with_session;
}

// No time source is configured, so the default one is used. Both cached tokens expired in 2001.
TEST(SsoProviders, ExpiredWithoutRefreshAndLegacyProfiles) {
  auto fake = std::make_shared<FakeSso>();
  Fs fs = Fs::from_map({{sso_token_cache_path("sess", "/h"),
                         R"({"accessToken":"OLD","expiresAt":"2001-01-01T00:00:00Z"})"},
                        {sso_token_cache_path("https://legacy", "/h"),
                         R"({"accessToken":"LEG","expiresAt":"2001-01-01T00:00:00Z"})"}});
  ProviderConfig pc =
      ProviderConfig().with_environment(Env::from_map({{"HOME", "/h"}})).with_filesystem(fs);
  // The session file has no refresh token or client registration, so the expired token cannot be
  // refreshed and the whole error chain is reported.
  SsoCredentialsProvider expired(pc, SsoProviderConfig{"1", "r", "u", Region("r"), "sess"}, fake);
  auto e = run(expired.provide_credentials());
  ASSERT_FALSE(e);
  EXPECT_EQ(base::error_chain_text(e.error()),
            "an error occurred while loading credentials: an error occurred while loading an "
            "access token: the SSO token has expired and cannot be refreshed");
  // A legacy profile sends whatever token the file holds.
  SsoCredentialsProvider legacy(
      pc, SsoProviderConfig{"1", "r", "https://legacy", Region("r"), std::nullopt}, fake);
  ASSERT_TRUE(run(legacy.provide_credentials()));
  EXPECT_EQ(fake->role_tokens.back(), "LEG");

  // The answer's expiration in milliseconds: floored seconds and a non-negative rest; a value
  // the clock cannot hold is an error, also at the very lowest (no overflow on the way).
  using std::chrono::milliseconds;
  const std::string unconvertible = "expiration could not be converted into a system time: ";
  struct Row {
    std::int64_t ms;
    std::optional<SystemTime> expiry;  // none: the conversion error
  } rows[] = {
      {0, SystemTime{}},
      {-1, SystemTime{} - milliseconds(1)},
      {1700000000123, SystemTime{} + milliseconds(1700000000123)},
      {std::numeric_limits<std::int64_t>::max(), std::nullopt},
      {std::numeric_limits<std::int64_t>::min(), std::nullopt},
  };
  // Each row reuses the legacy provider. The expiry changing from row to row shows that every call
  // asks for fresh role credentials.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.ms);
    fake->expiration_ms = row.ms;
    auto c = run(legacy.provide_credentials());
    if (row.expiry) {
      ASSERT_TRUE(c) << base::error_chain_text(c.error());
      EXPECT_EQ(c->expiry(), row.expiry);
    } else {
      ASSERT_FALSE(c);
      // An expiration the clock cannot represent surfaces as an `Unhandled` credentials error
      // whose source explains the conversion failure.
      EXPECT_EQ(c.error().kind(), CredentialsError::Kind::Unhandled);
      EXPECT_TRUE(c.error().source()->to_string().starts_with(unconvertible))
          << c.error().source()->to_string();
    }
  }
}

// The profile routes the `default` profile to a `services s` section whose `sso` subsection
// supplies `endpoint_url` and `other`.
TEST(EnvServiceConfig, EndpointLookups) {
  ProfileSource src;
  src.files.push_back({ProfileFileKind::Config, "config",
                       "[profile default]\nservices = s\n[services s]\nsso =\n  endpoint_url = "
                       "http://from-profile\n  other = o\n"});
  src.profile = "default";
  const auto sections = *load_profile_sections(src);
  const auto env = Env::from_map({{"NIMBRA_ENDPOINT_URL", "http://global"},
                                  {"NIMBRA_ENDPOINT_URL_SSO", "http://specific"},
                                  {"NIMBRA_OTHER", "env-other"}});
  // Service id, profile key and base environment variable name. The service-specific variable is
  // the base name with `_SSO` appended.
  const types::ServiceSettingKey endpoint{"SSO", "endpoint_url", "NIMBRA_ENDPOINT_URL"};
  struct Row {
    Env env;
    bool ignore;
    types::ServiceSettingKey key;
    std::optional<std::string> expected;
  } rows[] = {
      {env, true, endpoint, std::nullopt},
      {env, false, endpoint, "http://specific"},
      {Env::from_map({}), false, endpoint, "http://from-profile"},
      {Env::from_map({}), true, endpoint, std::nullopt},
      {env, true, {"SSO", "other", "NIMBRA_OTHER"}, "env-other"},
      {Env::from_map({}), true, {"SSO", "other", "NIMBRA_OTHER"}, "o"},
      {Env::from_map({}), false, {"SSO", "absent", "NIMBRA_ABSENT"}, std::nullopt},
      {Env::from_map({}), false, {"Vaultra", "endpoint_url", "NIMBRA_ENDPOINT_URL"}, std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.key.env_name) + (r.ignore ? " ignoring" : ""));
    EXPECT_EQ(EnvServiceConfig(r.env, sections, r.ignore).lookup(r.key), r.expected);
  }
  EXPECT_TRUE(forgel::debug_string(EnvServiceConfig(env, sections, true))
                  .starts_with("EnvServiceConfig { env: "));
  EXPECT_TRUE(forgel::debug_string(EnvServiceConfig(env, sections, true))
                  .ends_with(", ignore_configured_endpoint_urls: true }"));
}

// The `keys` profile has only static keys, while `sso` points at session `sess`, whose cache file
// holds a token valid until 2099.
TEST(TokenChain, ProfileTokensAndChainErrors) {
  const std::string later = "2099-01-01T00:00:00Z";
  Fs fs =
      Fs::from_map({{"/h/.nimbra/config",
                     "[profile keys]\nnimbra_access_key_id = A\nnimbra_secret_access_key = S\n"
                     "[profile sso]\nsso_session = sess\nsso_account_id = 1\nsso_role_name = r\n"
                     "[sso-session sess]\nsso_region = r1\nsso_start_url = https://start\n"},
                    {sso_token_cache_path("sess", "/h"),
                     R"({"accessToken":"TOK","expiresAt":")" + later + R"("})"}});
  auto config = [&](std::string profile) {
    return ProviderConfig()
        .with_environment(Env::from_map({{"HOME", "/h"}, {"NIMBRA_PROFILE", profile}}))
        .with_filesystem(fs);
  };
  // With `NIMBRA_PROFILE=keys` the chain tries only the profile provider, which reports that no
  // sso-session is configured.
  auto chain = run(build_default_token_chain(config("keys"), Region("r")));
  auto none = run(chain->provide_token());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), TokenError::Kind::TokenNotLoaded);
  EXPECT_EQ(
      none.error().source()->to_string(),
      "no credentials found in chain. Attempted:\n  Profile: the access token provider was not "
      "enabled: no sso-session configured in profile file");
  // A second call on the same chain reports `Unhandled` instead of `TokenNotLoaded`.
  auto again = run(chain->provide_token());
  EXPECT_EQ(again.error().kind(), TokenError::Kind::Unhandled);

  // The builder form resolves the session's region and start URL from the `sso-session` section
  // and reads the session's cache file.
  auto sso_chain =
      run(DefaultTokenChain::builder().configure(config("sso")).set_region(Region("r")).build());
  auto token = run(sso_chain->provide_token());
  ASSERT_TRUE(token) << base::error_chain_text(token.error());
  EXPECT_EQ(token->token(), "TOK");

  // The builder's profile name wins over NIMBRA_PROFILE, and its files replace the default ones.
  auto named = run(ProfileFileTokenProvider::builder()
                       .configure(config("keys"))
                       .profile_name("sso")
                       .build()
                       .provide_token());
  ASSERT_TRUE(named) << base::error_chain_text(named.error());
  EXPECT_EQ(named->token(), "TOK");
  // With both default files excluded, only the supplied contents are read. Their `sso` profile
  // lacks `sso_session`, so the error is reported directly without the chain's attempt list.
  auto from_files =
      ProfileFileTokenProvider::builder()
          .configure(config("sso"))
          .profile_files(EnvConfigFilesBuilder()
                             .include_default_config_file(false)
                             .include_default_credentials_file(false)
                             .with_contents(ProfileFileKind::Config,
                                            "[profile sso]\nnimbra_access_key_id = A\n"
                                            "nimbra_secret_access_key = S\n")
                             .build())
          .build();
  auto no_session = run(from_files.provide_token());
  ASSERT_FALSE(no_session);
  EXPECT_EQ(no_session.error().kind(), TokenError::Kind::TokenNotLoaded);
  EXPECT_EQ(no_session.error().source()->to_string(), "no sso-session configured in profile file");
}

}  // namespace
}  // namespace nimbra::config
