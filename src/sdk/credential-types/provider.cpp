/*
 * Adapts credentials and token providers into identity resolvers, and wraps fixed credentials as a
 * provider. Each shared handle holds its provider in a `shared_ptr` and gets a fresh cache
 * partition when constructed. `as_identity_resolver` passes that partition on to a private
 * resolver, so every resolver made from one handle, or from its copies, reports the same
 * partition. Resolvers await their provider once per resolution and either box its error or turn
 * the result into an identity.
 */
#include "sdk/credential-types/provider.h"

#include "async/coro.h"

namespace nimbra {

namespace {

class FixedCredentials final : public CredentialsProvider {
 public:
  explicit FixedCredentials(Credentials c) : credentials_(std::move(c)) {}
  void fmt_debug(forgel::DebugFormatter& f) const override { f.value(credentials_); }
  base::Awaitable<CredentialsResult> provide_credentials() const override {
    // Returns a copy of the stored credentials, so each call yields the same value and never
    // fails.
    co_return credentials_;
  }

 private:
  Credentials credentials_;
};

// The provider seen as an identity resolver; it keeps the provider's partition.
class CredentialsResolver final : public forgel::IdentityResolver {
 public:
  CredentialsResolver(std::shared_ptr<const CredentialsProvider> p,
                      forgel::IdentityCachePartition partition)
      : provider_(std::move(p)), partition_(partition) {}
  void fmt_debug(forgel::DebugFormatter& f) const override { provider_->fmt_debug(f); }
  base::Awaitable<forgel::IdentityResult> resolve_identity(
      const forgel::RuntimeComponents&, const forgel::ConfigBag&) const override {
    // The local copy of the pointer lives in the coroutine frame, which keeps the provider alive
    // until the await ends.
    auto provider = provider_;
    CredentialsResult r = co_await provider->provide_credentials();
    // The provider's error is moved into a heap-allocated `CredentialsError`, the boxed form an
    // identity result carries.
    if (!r) co_return std::unexpected(std::make_unique<CredentialsError>(std::move(r.error())));
    co_return identity_from_credentials(std::move(*r));
  }
  // The identity cache uses this to keep resolutions from different shared handles apart.
  std::optional<forgel::IdentityCachePartition> cache_partition() const override {
    return partition_;
  }

 private:
  std::shared_ptr<const CredentialsProvider> provider_;
  forgel::IdentityCachePartition partition_;
};

class TokenResolver final : public forgel::IdentityResolver {
 public:
  TokenResolver(std::shared_ptr<const TokenProvider> p, forgel::IdentityCachePartition partition)
      : provider_(std::move(p)), partition_(partition) {}
  void fmt_debug(forgel::DebugFormatter& f) const override { provider_->fmt_debug(f); }
  base::Awaitable<forgel::IdentityResult> resolve_identity(
      const forgel::RuntimeComponents&, const forgel::ConfigBag&) const override {
    auto provider = provider_;
    TokenResult r = co_await provider->provide_token();
    if (!r) co_return std::unexpected(std::make_unique<TokenError>(std::move(r.error())));
    // The expiry is read first because `*r` is moved into the identity in the next statement.
    std::optional<SystemTime> expiry = r->expiry();
    co_return forgel::Identity(std::move(*r), expiry);
  }
  std::optional<forgel::IdentityCachePartition> cache_partition() const override {
    return partition_;
  }

 private:
  std::shared_ptr<const TokenProvider> provider_;
  forgel::IdentityCachePartition partition_;
};

}  // namespace

// Each construction draws a new partition. Two handles built from the same provider pointer
// therefore get different partitions, while copies of one handle share it.
SharedCredentialsProvider::SharedCredentialsProvider(std::shared_ptr<const CredentialsProvider> p)
    : inner_(std::move(p)), partition_(forgel::IdentityCachePartition::new_partition()) {}

base::Awaitable<CredentialsResult> SharedCredentialsProvider::provide_credentials() const {
  return inner_->provide_credentials();
}

base::Awaitable<TokenResult> SharedTokenProvider::provide_token() const {
  return inner_->provide_token();
}

// Each call creates a new provider and therefore a new partition.
SharedCredentialsProvider SharedCredentialsProvider::from_credentials(Credentials credentials) {
  return SharedCredentialsProvider(std::make_shared<FixedCredentials>(std::move(credentials)));
}

forgel::SharedIdentityResolver SharedCredentialsProvider::as_identity_resolver() const {
  return forgel::SharedIdentityResolver(std::make_shared<CredentialsResolver>(inner_, partition_));
}

void debug_fmt(forgel::DebugFormatter& f, const SharedCredentialsProvider& p) {
  // The inner provider is passed type-erased, and the lambda casts it back to reach its virtual
  // `fmt_debug`.
  forgel::DebugTuple(f, "SharedCredentialsProvider")
      .field_erased(&*p,
                    [](const void* x, forgel::DebugFormatter& df) {
                      static_cast<const CredentialsProvider*>(x)->fmt_debug(df);
                    })
      .field(p.cache_partition())
      .finish();
}

SharedTokenProvider::SharedTokenProvider(std::shared_ptr<const TokenProvider> p)
    : inner_(std::move(p)), partition_(forgel::IdentityCachePartition::new_partition()) {}

forgel::SharedIdentityResolver SharedTokenProvider::as_identity_resolver() const {
  return forgel::SharedIdentityResolver(std::make_shared<TokenResolver>(inner_, partition_));
}

}  // namespace nimbra
