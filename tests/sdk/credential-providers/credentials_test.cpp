/*
 * Tests the credential provider chain, the environment-variable credentials provider, the default
 * region chain and the credentials document parser, each against in-memory environments, in-memory
 * profile files or literal JSON text. A scripted provider returns a fixed answer and counts its
 * calls, so the chain tests can show which providers were asked and which were skipped. The
 * environment tests use the real process environment only for values that are not valid UTF-8. The
 * region and document tests each walk a table of cases and compare every result with its expected
 * outcome.
 */
#include <stdlib.h>

#include <gtest/gtest.h>

#include "sdk/config/test_support.h"
#include "sdk/credential-providers/credentials_chain.h"
#include "sdk/credential-providers/credentials_document.h"
#include "sdk/credential-providers/environment_credentials.h"
#include "sdk/credential-providers/region_chain.h"

namespace nimbra::config {
namespace {

using testing::run;

// Provider whose answer is fixed at construction, used to drive the chain without any real source.
class Scripted final : public CredentialsProvider {
 public:
  enum class Answer { Creds, NotLoaded, NotLoadedNested, TimedOut };
  // `calls` must outlive the provider, because every call to provide_credentials increments it;
  // `fallback` is what fallback_on_interrupt hands back.
  Scripted(Answer a, int* calls, std::optional<Credentials> fallback = std::nullopt)
      : answer_(a), calls_(calls), fallback_(std::move(fallback)) {}
  // Counts the call before answering, so a counter left at zero proves the chain never reached
  // this provider.
  base::Awaitable<CredentialsResult> provide_credentials() const override {
    ++*calls_;
    switch (answer_) {
      case Answer::Creds:
        co_return Credentials("AK", "SK", std::nullopt, std::nullopt, "Scripted");
      case Answer::NotLoaded:
        co_return std::unexpected(CredentialsError::not_loaded());
      case Answer::NotLoadedNested:
        // A not-loaded error whose source has its own nested cause; the chain test expects the two
        // to be joined as "outer: inner".
        co_return std::unexpected(CredentialsError::not_loaded(std::make_unique<base::MessageError>(
            "outer", std::make_shared<base::MessageError>("inner"))));
      case Answer::TimedOut:
        co_return std::unexpected(CredentialsError::provider_timed_out(std::chrono::seconds(5)));
    }
    // Reached only for an Answer value outside the four enumerators.
    co_return std::unexpected(CredentialsError::not_loaded());
  }
  std::optional<Credentials> fallback_on_interrupt() const override { return fallback_; }

 private:
  Answer answer_;
  int* calls_;
  std::optional<Credentials> fallback_;
};

// Wraps a Scripted in the shared handle that the chain builder takes.
SharedCredentialsProvider scripted(Scripted::Answer a, int* calls,
                                   std::optional<Credentials> fallback = std::nullopt) {
  return std::make_shared<Scripted>(a, calls, std::move(fallback));
}

TEST(CredentialsChain, AttemptsFailuresAndFallback) {
  int a = 0, b = 0, c = 0;
  using A = Scripted::Answer;
  // Every provider reports not-loaded, so the chain fails as a whole and its error lists each
  // provider's name and reason in the order they were added. An environment provider given an
  // empty map fails with "environment variable not set".
  auto all_pass =
      CredentialsProviderChain::starting_with("One", scripted(A::NotLoaded, &a))
          .followed_by("Two", scripted(A::NotLoadedNested, &b))
          .followed_by("Three",
                       std::make_shared<EnvironmentVariableCredentialsProvider>(Env::from_map({})));
  auto r = run(all_pass.provide_credentials());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CredentialsError::Kind::CredentialsNotLoaded);
  EXPECT_EQ(r.error().source()->to_string(),
            "no credentials found in chain. Attempted:\n"
            "  One: the credential provider was not enabled\n"
            "  Two: the credential provider was not enabled: outer: inner\n"
            "  Three: the credential provider was not enabled: environment variable not set");
  // The chain's debug form shows only the provider names, in order.
  EXPECT_EQ(forgel::debug_string(all_pass),
            "CredentialsProviderChain { providers: [\"One\", \"Two\", \"Three\"] }");

  a = b = c = 0;
  // A time-out is not treated as "try the next provider": the chain stops and returns it, and b
  // staying at 0 shows that "C" was never asked.
  auto stops = CredentialsProviderChain::starting_with("T", scripted(A::TimedOut, &a))
                   .followed_by("C", scripted(A::Creds, &b));
  auto s = run(stops.provide_credentials());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), CredentialsError::Kind::ProviderTimedOut);
  EXPECT_EQ(b, 0);

  a = b = 0;
  // The first provider that yields credentials ends the walk, so "N" is never called.
  auto first = CredentialsProviderChain::starting_with("C", scripted(A::Creds, &a))
                   .followed_by("N", scripted(A::NotLoaded, &b));
  EXPECT_TRUE(run(first.provide_credentials()));
  EXPECT_EQ(b, 0);

  // "N" has no fallback but "F" does, so the chain's fallback_on_interrupt reaches past the first
  // provider and returns F's credentials.
  auto fb =
      CredentialsProviderChain::starting_with("N", scripted(A::NotLoaded, &a))
          .followed_by("F", scripted(A::NotLoaded, &b,
                                     Credentials("FB", "S", std::nullopt, std::nullopt, "F")));
  EXPECT_EQ(fb.fallback_on_interrupt()->access_key_id(), "FB");

  CredentialsProviderChain empty =
      CredentialsProviderChain::starting_with("x", scripted(A::NotLoaded, &a));
  // A chain error built from an empty list of attempts has its own message.
  ProviderChainError none({});
  EXPECT_EQ(none.to_string(), "no providers were configured in the chain");
}

TEST(EnvironmentCredentials, Cases) {
  // Builds a provider over an in-memory environment and loads synchronously, without a coroutine.
  auto load = [](std::map<std::string, std::string> vars) {
    return EnvironmentVariableCredentialsProvider(Env::from_map(std::move(vars))).load();
  };
  // The access key is kept with its spaces, while the blank secret is passed over for the
  // SECRET_ACCESS_KEY fallback. The session token is trimmed to "tok", and the blank account id
  // counts as absent.
  auto c = load({{"NIMBRA_ACCESS_KEY_ID", " AK "},
                 {"NIMBRA_SECRET_ACCESS_KEY", "   "},
                 {"SECRET_ACCESS_KEY", "fallback"},
                 {"NIMBRA_SESSION_TOKEN", " tok\t"},
                 {"NIMBRA_ACCOUNT_ID", "  "}});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->access_key_id(), " AK ");
  EXPECT_EQ(c->secret_access_key(), "fallback");
  EXPECT_EQ(c->session_token(), "tok");
  EXPECT_FALSE(c->account_id());
  EXPECT_EQ(c->provider_name(), "EnvironmentVariable");
  // Environment credentials carry exactly one feature marker.
  ASSERT_EQ(c->feature_list()->size(), 1u);
  EXPECT_EQ(c->feature_list()->at(0), CredentialFeature::CredentialsEnvVars);

  // With no variables at all the result is not-loaded, so a chain would move on to its next
  // provider.
  auto none = load({});
  EXPECT_EQ(none.error().kind(), CredentialsError::Kind::CredentialsNotLoaded);
  EXPECT_EQ(none.error().source()->to_string(), "environment variable not set");
  // Values that are not UTF-8 can only come from the process environment.
  struct ScopedVars {
    std::vector<std::string> names;
    // Sets each variable with overwrite on and records its name, so the destructor can remove
    // every one of them when the scope ends.
    ScopedVars(std::initializer_list<std::pair<const char*, const char*>> vars) {
      for (auto [k, v] : vars) {
        ::setenv(k, v, 1);
        names.emplace_back(k);
      }
    }
    ~ScopedVars() {
      for (auto& n : names) ::unsetenv(n.c_str());
    }
  };
  {
    // An access key that is not valid UTF-8 is an Unhandled error rather than not-loaded; the
    // message shows the byte escaped in hex.
    ScopedVars vars{{"NIMBRA_ACCESS_KEY_ID", "\xff"}};
    auto bad_akid = EnvironmentVariableCredentialsProvider(Env::real()).load();
    EXPECT_EQ(bad_akid.error().kind(), CredentialsError::Kind::Unhandled);
    EXPECT_EQ(bad_akid.error().source()->to_string(),
              "environment variable was not valid unicode: \"\\xFF\"");
  }
  {
    // The secret is invalid and its fallback name is unset first, so no usable secret exists and
    // the load is not-loaded.
    ScopedVars vars{{"NIMBRA_ACCESS_KEY_ID", "AK"},
                    {"NIMBRA_SECRET_ACCESS_KEY", "\xff"},
                    {"NIMBRA_SESSION_TOKEN", "\xff"}};
    ::unsetenv("SECRET_ACCESS_KEY");
    auto bad_secret = EnvironmentVariableCredentialsProvider(Env::real()).load();
    EXPECT_EQ(bad_secret.error().kind(), CredentialsError::Kind::CredentialsNotLoaded);
    // Once the fallback secret exists the load succeeds, and the invalid session token is dropped
    // instead of failing the load.
    ScopedVars more{{"SECRET_ACCESS_KEY", "S"}};
    auto no_token = EnvironmentVariableCredentialsProvider(Env::real()).load();
    ASSERT_TRUE(no_token);
    EXPECT_FALSE(no_token->session_token());
  }
  // Unlike the blank one above, an account id with content is trimmed and kept.
  auto account = load({{"NIMBRA_ACCESS_KEY_ID", "AK"},
                       {"NIMBRA_SECRET_ACCESS_KEY", "S"},
                       {"NIMBRA_ACCOUNT_ID", " 123 "}});
  ASSERT_TRUE(account);
  EXPECT_EQ(account->account_id()->inner, "123");
}

TEST(RegionChain, Precedence) {
  // Starts from an empty environment and filesystem with only the given config profile text, so
  // each case sees nothing but its own inputs.
  auto sections = [](std::string config) {
    return ProviderConfig()
        .with_environment(Env::from_map({}))
        .with_filesystem(Fs::from_map({}))
        .with_profile_files(
            EnvConfigFilesBuilder().with_contents(ProfileFileKind::Config, config).build(),
            std::nullopt);
  };
  // NIMBRA_REGION wins over NIMBRA_DEFAULT_REGION, and both win over the profile. An empty
  // NIMBRA_REGION is still returned as the empty region. A profile's own region wins over its
  // source_profile's. Without one, the source profile's region is used. Cycles, a missing source
  // profile and unparseable text yield no region.
  struct Case {
    std::map<std::string, std::string> env;
    std::string config;
    std::optional<std::string> region;
  } cases[] = {
      {{{"NIMBRA_REGION", "env1"}, {"NIMBRA_DEFAULT_REGION", "env2"}},
       "[default]\nregion=p",
       "env1"},
      {{{"NIMBRA_DEFAULT_REGION", "env2"}}, "[default]\nregion=p", "env2"},
      {{{"NIMBRA_REGION", ""}}, "[default]\nregion=p", ""},
      {{}, "[default]\nregion=p\nsource_profile=b\n[profile b]\nregion=q", "p"},
      {{}, "[default]\nsource_profile=b\n[profile b]\nregion=q", "q"},
      {{}, "[default]\nsource_profile=b\n[profile b]\nsource_profile=default", std::nullopt},
      {{}, "[default]\nsource_profile=default", std::nullopt},
      {{}, "[default]\nsource_profile=missing", std::nullopt},
      {{}, "not a profile file", std::nullopt},
  };
  // Counts how often the metadata fallback is consulted across all cases.
  int metadata_asked = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    // The case's environment replaces the empty one set by sections.
    ProviderConfig config = sections(c.config).with_environment(Env::from_map(c.env));
    auto chain = DefaultRegionChain::builder()
                     .configure(config)
                     .metadata_source([&](const ProviderConfig&) -> SharedRegionProvider {
                       struct Counting final : RegionProvider {
                         int* n;
                         explicit Counting(int* n) : n(n) {}
                         base::Awaitable<std::optional<Region>> region() const override {
                           ++*n;
                           co_return std::nullopt;
                         }
                       };
                       return std::make_shared<Counting>(&metadata_asked);
                     })
                     .build();
    auto r = run(chain.region());
    if (c.region) {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->as_str(), *c.region);
    } else {
      EXPECT_FALSE(r);
    }
  }
  // Exactly the four cases with no expected region reach metadata, each once; the seven that find
  // a region in the environment or profile never do.
  EXPECT_EQ(metadata_asked, 4);

  // A profile named on the builder is read instead of the configuration's selected one, and a
  // later configure keeps it.
  auto named = DefaultRegionChain::builder()
                   .profile_name("b")
                   .configure(sections("[default]\nregion=p\n[profile b]\nregion=q"))
                   .metadata_source([](const ProviderConfig&) -> SharedRegionProvider {
                     // Would supply a region if reached; the expected "q" shows that profile b's
                     // region comes first.
                     return fixed_region(Region("from-metadata"));
                   })
                   .build();
  auto r = run(named.region());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->as_str(), "q");
}

TEST(CredentialsDocument, Cases) {
  // Shared Expiration member appended to the cases that need a valid one.
  const std::string exp = "\"Expiration\":\"2030-01-01T00:00:00Z\"";
  struct Case {
    std::string text;
    // Outcome holds "issued:<akid>:<account>", "refused:<code>:<msg>" or the error text. The cases
    // show these rules: member names match regardless of case, and SessionToken and ExpiresAt are
    // accepted as alternate names. Lowercase "success" with no keys is refused, with "no message".
    // Escapes are decoded in names and values. A null Token counts as missing. Only `Z` timestamps
    // with a `T` separator pass. Trailing whitespace is allowed, but a second document is not. A
    // repeated member keeps its last value, and nesting 600 deep is rejected while 100 deep is
    // accepted.
    std::string outcome;  // "issued:<akid>:<account>", "refused:<code>:<msg>" or the error text
  } cases[] = {
      {"{\"Code\":\"Success\",\"AccessKeyId\":\"A\",\"SecretAccessKey\":\"S\",\"Token\":\"T\"," +
           exp + ",\"Other\":[1,{\"x\":2}]}",
       "issued:A:"},
      {"{\"accesskeyid\":\"A\",\"SECRETACCESSKEY\":\"S\",\"SessionToken\":\"T\",\"ExpiresAt\":"
       "\"2030-01-01T00:00:00Z\",\"AccountId\":\"123\"}",
       "issued:A:123"},
      {"{\"code\":\"success\"}", "refused:success:no message"},
      {"{\"Code\":\"Denied\",\"Message\":\"m\",\"AccessKeyId\":\"A\"}", "refused:Denied:m"},
      {"{\"Code\":\"\\u0053uccess\",\"\\u0041ccessKeyId\":\"A\",\"SecretAccessKey\":\"S\","
       "\"Token\":\"T\"," +
           exp + "}",
       "issued:A:"},
      {"{}", "Expected field `AccessKeyId` in response but it was missing"},
      {"{\"AccessKeyId\":\"A\",\"SecretAccessKey\":\"S\",\"Token\":null," + exp + "}",
       "Expected field `Token` in response but it was missing"},
      {"{\"AccessKeyId\":\"A\",\"SecretAccessKey\":\"S\",\"Token\":\"T\",\"Expiration\":"
       "\"2030-01-01T00:00:00+01:00\"}",
       "Invalid field in response: `Expiration`. invalid date-time: Forgel does not support "
       "timezone offsets in RFC-3339 date times"},
      {"{\"AccessKeyId\":\"A\",\"SecretAccessKey\":\"S\",\"Token\":\"T\",\"Expiration\":"
       "\"2030-01-01 00:00:00Z\"}",
       "Invalid field in response: `Expiration`. invalid date-time: RFC-3339 only allows `T` as a "
       "separator for date-time values"},
      {"[]", "invalid JSON in response: expected a JSON document starting with `{`"},
      {"  \n", "invalid JSON in response: expected a JSON document starting with `{`"},
      {"{} {}", "found more JSON tokens after completing parsing"},
      {"{\"AccessKeyId\":\"A\",\"AccessKeyId\":\"B\",\"SecretAccessKey\":\"S\",\"Token\":\"T\"," +
           exp + "}\n\n",
       "issued:B:"},
      {"{\"x\":" + std::string(600, '[') + std::string(600, ']') + "}", "json-error"},
      {"{\"x\":" + std::string(100, '[') + std::string(100, ']') +
           ",\"AccessKeyId\":\"A\",\"SecretAccessKey\":\"S\",\"Token\":\"T\"," + exp + "}",
       "issued:A:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    auto d = parse_credentials_document(c.text);
    std::string got;
    if (!d) {
      // The deep-nesting case is matched on its error kind alone, since its text is not fixed by
      // the table.
      got =
          d.error().kind() == CredentialsDocumentError::Kind::JsonError && c.outcome == "json-error"
              ? "json-error"
              : d.error().to_string();
    } else if (auto* i = std::get_if<IssuedCredentials>(&*d)) {
      // An absent account id becomes the empty string, which is why issued outcomes can end in
      // ":".
      got = "issued:" + i->access_key_id + ":" + i->account_id.value_or("");
    } else {
      auto& r = std::get<RefusedCredentials>(*d);
      got = "refused:" + r.code + ":" + r.message;
    }
    EXPECT_EQ(got, c.outcome);
  }
}

}  // namespace
}  // namespace nimbra::config
