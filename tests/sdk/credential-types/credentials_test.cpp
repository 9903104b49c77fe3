/*
 * Tests the credential value types. Credentials and Token must keep secrets out of every debug
 * form, expiries print in two shapes, and a copy shares its key storage but not its feature list.
 * Conversion to an identity carries the expiry, account id and features. The file also covers
 * SecretString wiping and equality, the texts of CredentialsError and TokenError, and resolving an
 * identity through SharedCredentialsProvider on a boost::asio io_context.
 */
#include "sdk/credential-types/credentials.h"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "async/coro.h"
#include "sdk/credential-types/provider.h"
#include "sdk/forgel-runtime-api/runtime_components.h"

namespace nimbra {
namespace {

using namespace std::chrono_literals;

// Used both as the secret key and as the start of the session token, so one search finds a leak of
// either.
constexpr std::string_view kCanary = "CANARY-7f3a-secret";

// The expiry defaults to none, which prints as never.
Credentials sample(std::optional<SystemTime> expiry = std::nullopt) {
  std::string token(kCanary);
  token += "-token";
  return Credentials::builder()
      .access_key_id("AKIDEXAMPLE")
      .secret_access_key(std::string(kCanary))
      .session_token(std::move(token))
      .expires_after(expiry)
      .provider_name("Test")
      .build();
}

TEST(Credentials, DebugFormNeverShowsSecrets) {
  Credentials c = sample();
  std::string text = forgel::debug_string(c);
  EXPECT_EQ(text,
            "Credentials { provider_name: \"Test\", access_key_id: \"AKIDEXAMPLE\", "
            "secret_access_key: \"** redacted **\", expires_after: \"never\" }");
  // The alternate form is only searched for the canary, not matched in full.
  std::string alt = forgel::debug_string(c, true);
  EXPECT_EQ(alt.find(kCanary), std::string::npos);
  Token t(std::string(kCanary), std::nullopt);
  EXPECT_EQ(forgel::debug_string(t), "Token { value: \"** redacted **\", expiry: None }");
  forgel::Identity id = identity_from_credentials(c);
  EXPECT_EQ(forgel::debug_string(id).find(kCanary), std::string::npos);
}

TEST(Credentials, ExpiryPrintsAsWholeSecondDateTime) {
  // 1700000000.9 s after the epoch prints as 2023-11-14T22:13:20Z: the fraction is dropped, not
  // rounded up.
  auto expiry = SystemTime{} + std::chrono::nanoseconds(1700000000'900000000LL);
  std::string text = forgel::debug_string(sample(expiry));
  EXPECT_NE(text.find("expires_after: \"2023-11-14T22:13:20Z\""), std::string::npos) << text;
  // Before 1970 the raw time prints, its nanoseconds counted up from the second below.
  auto before = SystemTime{} - std::chrono::milliseconds(1500);
  text = forgel::debug_string(sample(before));
  EXPECT_NE(text.find("expires_after: SystemTime { tv_sec: -2, tv_nsec: 500000000 }"),
            std::string::npos)
      << text;
  text = forgel::debug_string(identity_from_credentials(sample(before)));
  EXPECT_NE(text.find("expiration: Some(SystemTime { tv_sec: -2, tv_nsec: 500000000 })"),
            std::string::npos)
      << text;
}

TEST(Credentials, CopiesShareTheRecordAndCopyProperties) {
  Credentials c = sample();
  c.feature_list_mut().push_back(CredentialFeature::CredentialsCode);
  // The copy gets its own feature list, so adding to d leaves c with one entry.
  Credentials d = c;
  d.feature_list_mut().push_back(CredentialFeature::CredentialsEnvVars);
  EXPECT_EQ(c.feature_list()->size(), 1u);
  EXPECT_EQ(d.feature_list()->size(), 2u);
  // Same data pointer: the copy shares the secret's storage.
  EXPECT_EQ(c.secret_access_key().data(), d.secret_access_key().data());
}

TEST(Credentials, IdentityCarriesExpiryAccountAndFeatures) {
  using L = std::vector<CredentialFeature>;
  // Reads features from the identity's frozen layer. load returns the latest stored first, so
  // iterating in reverse restores insertion order; with no such layer it returns nullopt.
  auto features_of = [](const forgel::Identity& id) -> std::optional<L> {
    const auto* layer = id.property<forgel::FrozenLayer>();
    if (!layer) return std::nullopt;
    EXPECT_EQ(layer->layer().name(), "IdentityResolutionFeatureIdTracking");
    forgel::ConfigBag bag;
    bag.push_shared_layer(*layer);
    L out;
    auto items = bag.load<CredentialFeature>();
    for (auto it = items.rbegin(); it != items.rend(); ++it) out.push_back(**it);
    return out;
  };
  {
    forgel::Identity id = identity_from_credentials(sample(SystemTime{} + 10s));
    EXPECT_EQ(id.expiration(), SystemTime{} + 10s);
    // With no account id and no features, no properties are attached.
    EXPECT_TRUE(id.properties().empty());
    EXPECT_NE(id.data<Credentials>(), nullptr);
  }
  {
    Credentials c = Credentials::builder()
                        .access_key_id("a")
                        .secret_access_key("s")
                        .account_id(AccountId{"123456789012"})
                        .provider_name("P")
                        .build();
    forgel::Identity id = identity_from_credentials(c);
    ASSERT_NE(id.property<AccountId>(), nullptr);
    EXPECT_EQ(id.property<AccountId>()->inner, "123456789012");
    // An account id alone still adds the ResolvedAccountId feature.
    EXPECT_EQ(features_of(id), L{CredentialFeature::ResolvedAccountId});
  }
  {
    Credentials c = Credentials::builder()
                        .access_key_id("a")
                        .secret_access_key("s")
                        .account_id(AccountId{"1"})
                        .provider_name("P")
                        .build();
    c.feature_list_mut().push_back(CredentialFeature::CredentialsProfile);
    c.feature_list_mut().push_back(CredentialFeature::CredentialsIxuAssumeRole);
    // Features from the credentials come first in their order, and ResolvedAccountId is appended
    // last.
    EXPECT_EQ(features_of(identity_from_credentials(c)),
              (L{CredentialFeature::CredentialsProfile, CredentialFeature::CredentialsIxuAssumeRole,
                 CredentialFeature::ResolvedAccountId}));
  }
}

TEST(SecretString, WipesTheSourceItWasMadeFrom) {
  std::string short_text = "tiny-secret";  // held in the string's own buffer
  const char* buffer = short_text.data();
  // Moving into SecretString must zero all 11 bytes of the inline buffer, which buffer still
  // points at after the move.
  SecretString s(std::move(short_text));
  EXPECT_EQ(s.view(), "tiny-secret");
  for (std::size_t i = 0; i < 11; ++i) EXPECT_EQ(buffer[i], '\0');
}

TEST(SecretString, EqualityComparesEveryByteAndTheLength) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  // Each pair is compared both ways, covering unequal lengths and a difference after an embedded
  // zero byte that a C-string compare would stop before.
  const Case cases[] = {
      {"", "", true},
      {"s3cr3t-token-value", "s3cr3t-token-value", true},
      {"s3cr3t-token-value", "s3cr3t-token-valuf", false},  // last byte
      {"s3cr3t-token-value", "t3cr3t-token-value", false},  // first byte
      {"s3cr3t", "s3cr3t-token-value", false},              // prefix
      {"", "x", false},
      {std::string_view("a\0b", 3), std::string_view("a\0c", 3), false},  // past a zero byte
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SecretString(c.a) == SecretString(c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(SecretString(c.b) == SecretString(c.a), c.equal) << c.b << " / " << c.a;
  }
}

TEST(CredentialsError, DisplayTextsAndSources) {
  // 5900 ms reports as 5 seconds: whole seconds, truncated.
  EXPECT_EQ(CredentialsError::provider_timed_out(5900ms).to_string(),
            "credentials provider timed out after 5 seconds");
  EXPECT_EQ(CredentialsError::provider_timed_out(5900ms).source(), nullptr);
  auto e = CredentialsError::provider_error("file missing");
  // error_chain_text joins the display text and its source with ": ".
  EXPECT_EQ(forgel::error_chain_text(e),
            "an error occurred while loading credentials: file missing");
  EXPECT_EQ(CredentialsError::not_loaded().to_string(), "the credential provider was not enabled");
  EXPECT_EQ(CredentialsError::not_loaded().source(), nullptr);
  EXPECT_EQ(forgel::debug_string(CredentialsError::provider_timed_out(5s)),
            "ProviderTimedOut(ProviderTimedOut { timeout_duration: 5s })");
  EXPECT_EQ(TokenError::unhandled(forgel::box_error("x")).to_string(),
            "unexpected access token providererror");
  EXPECT_EQ(TokenError::provider_timed_out(3s).to_string(),
            "access token provider timed out after 3 seconds");
}

TEST(ProviderErrors, DebugFormsNameTheirVariant) {
  EXPECT_EQ(forgel::debug_string(CredentialsError::not_loaded()),
            "CredentialsNotLoaded(CredentialsNotLoaded { source: None })");
  EXPECT_EQ(forgel::debug_string(TokenError::not_loaded(nullptr)),
            "TokenNotLoaded(TokenNotLoaded { source: None })");
  EXPECT_EQ(forgel::debug_string(TokenError::provider_timed_out(3s)),
            "ProviderTimedOut(ProviderTimedOut { timeout_duration: 3s })");
  EXPECT_EQ(forgel::debug_string(CredentialsError::invalid_configuration(nullptr)),
            "InvalidConfiguration(InvalidConfiguration { source: None })");
  EXPECT_EQ(forgel::debug_string(TokenError::provider_error(nullptr)),
            "ProviderError(ProviderError { source: None })");
  EXPECT_EQ(forgel::debug_string(CredentialsError::unhandled(nullptr)),
            "Unhandled(Unhandled { source: None })");
}

TEST(SharedCredentialsProvider, ResolvesIdentitiesUnderItsOwnPartition) {
  auto provider = SharedCredentialsProvider::from_credentials(sample());
  auto other = SharedCredentialsProvider::from_credentials(sample());
  // The resolver keeps the provider's cache partition. Each from_credentials call gets a new
  // partition, and copies keep the original's.
  auto resolver = provider.as_identity_resolver();
  EXPECT_EQ(resolver.cache_partition(), provider.cache_partition());
  EXPECT_NE(provider.cache_partition(), other.cache_partition());
  SharedCredentialsProvider clone = provider;
  EXPECT_EQ(clone.cache_partition(), provider.cache_partition());

  // The resolver is awaited inside a coroutine spawned on a local io_context, and io.run returns
  // once that coroutine finishes.
  boost::asio::io_context io;
  std::optional<forgel::IdentityResult> got;
  auto components = forgel::RuntimeComponents::for_test(forgel::RuntimeComponentsBuilder("t"));
  forgel::ConfigBag bag;
  boost::asio::co_spawn(
      io,
      [&]() -> base::Awaitable<void> {
        got = co_await resolver->resolve_identity(components, bag);
      },
      boost::asio::detached);
  io.run();
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->data<Credentials>()->access_key_id(), "AKIDEXAMPLE");
}

}  // namespace
}  // namespace nimbra
