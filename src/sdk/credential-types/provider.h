// Credentials and token providers, and their shared handles. A shared credentials provider is
// also an identity resolver whose cache partition is its own.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <type_traits>

#include "base/asio_fwd.h"
#include "sdk/credential-types/credentials.h"
#include "sdk/forgel-runtime-api/identity.h"

namespace nimbra {

using CredentialsResult = std::expected<Credentials, CredentialsError>;
using TokenResult = std::expected<Token, TokenError>;

class CredentialsProvider {
 public:
  virtual ~CredentialsProvider() = default;
  virtual void fmt_debug(forgel::DebugFormatter& f) const { f.write("CredentialsProvider"); }
  virtual base::Awaitable<CredentialsResult> provide_credentials() const = 0;
  // Credentials to use when a resolution was cut off by a time-out.
  virtual std::optional<Credentials> fallback_on_interrupt() const { return std::nullopt; }
};

class SharedCredentialsProvider {
 public:
  SharedCredentialsProvider(std::shared_ptr<const CredentialsProvider> p);  // NOLINT
  template <class T>
  requires std::is_base_of_v<CredentialsProvider, T> SharedCredentialsProvider(
      std::shared_ptr<T> p)  // NOLINT
      : SharedCredentialsProvider(std::shared_ptr<const CredentialsProvider>(std::move(p))) {}
  // Fixed credentials put where a provider is expected: each call yields a copy of them.
  static SharedCredentialsProvider from_credentials(Credentials credentials);

  const CredentialsProvider& operator*() const { return *inner_; }
  const CredentialsProvider* operator->() const { return inner_.get(); }
  base::Awaitable<CredentialsResult> provide_credentials() const;
  forgel::IdentityCachePartition cache_partition() const { return partition_; }
  // The provider as an identity resolver: it asks for credentials once per resolution and
  // yields identity_from_credentials of them, or the credentials error (boxed).
  forgel::SharedIdentityResolver as_identity_resolver() const;

 private:
  std::shared_ptr<const CredentialsProvider> inner_;
  forgel::IdentityCachePartition partition_;
};

void debug_fmt(forgel::DebugFormatter& f, const SharedCredentialsProvider& p);

class TokenProvider {
 public:
  virtual ~TokenProvider() = default;
  virtual void fmt_debug(forgel::DebugFormatter& f) const { f.write("TokenProvider"); }
  virtual base::Awaitable<TokenResult> provide_token() const = 0;
};

class SharedTokenProvider {
 public:
  SharedTokenProvider(std::shared_ptr<const TokenProvider> p);  // NOLINT
  template <class T>
  requires std::is_base_of_v<TokenProvider, T> SharedTokenProvider(std::shared_ptr<T> p)  // NOLINT
      : SharedTokenProvider(std::shared_ptr<const TokenProvider>(std::move(p))) {}

  const TokenProvider& operator*() const { return *inner_; }
  const TokenProvider* operator->() const { return inner_.get(); }
  base::Awaitable<TokenResult> provide_token() const;
  forgel::IdentityCachePartition cache_partition() const { return partition_; }
  // The provider as an identity resolver whose identity data is the Token.
  forgel::SharedIdentityResolver as_identity_resolver() const;

 private:
  std::shared_ptr<const TokenProvider> inner_;
  forgel::IdentityCachePartition partition_;
};

void debug_fmt(forgel::DebugFormatter& f, const SharedTokenProvider& p);

}  // namespace nimbra
