// Bearer tokens for the selected profile (its sso-session's cached token) and the token chain
// the config loader installs when it was given no token provider.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sdk/credential-providers/region_chain.h"
#include "sdk/credential-providers/sso.h"
#include "sdk/profile-files/provider_config.h"

namespace nimbra::config {

class ProfileFileTokenProvider final : public TokenProvider {
 public:
  explicit ProfileFileTokenProvider(ProviderConfig config, SharedSsoCalls calls = nullptr);
  base::Awaitable<TokenResult> provide_token() const override;
  // ProfileFileTokenProvider { sdk_config, provider_config, inner_provider }
  void fmt_debug(forgel::DebugFormatter& f) const override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// "no providers were configured in the chain" / "no credentials found in chain. Attempted:..."
class TokenProviderChainError final : public forgel::Error {
 public:
  explicit TokenProviderChainError(std::vector<std::pair<std::string, TokenError>> attempts)
      : attempts_(std::move(attempts)) {}
  void fmt_display(std::string& out) const override;
  void fmt_debug(forgel::DebugFormatter& f) const override;

 private:
  std::vector<std::pair<std::string, TokenError>> attempts_;
};

class TokenProviderChain final : public TokenProvider {
 public:
  static TokenProviderChain first_try(std::string name, SharedTokenProvider p);
  TokenProviderChain&& or_else(std::string name, SharedTokenProvider p) &&;
  base::Awaitable<TokenResult> provide_token() const override;
  void fmt_debug(forgel::DebugFormatter& f) const override;

 private:
  std::vector<std::pair<std::string, SharedTokenProvider>> providers_;
};

// The default token source: the chain of the one "Profile" provider.
class DefaultTokenChain final : public TokenProvider {
 public:
  explicit DefaultTokenChain(TokenProviderChain chain) : provider_chain_(std::move(chain)) {}
  base::Awaitable<TokenResult> provide_token() const override;
  // DefaultTokenChain { provider_chain: TokenProviderChain { providers: ["Profile"] } }
  void fmt_debug(forgel::DebugFormatter& f) const override;

 private:
  TokenProviderChain provider_chain_;
};

// The "Profile" token provider over a configuration that carries the settled region.
base::Awaitable<std::shared_ptr<DefaultTokenChain>> build_default_token_chain(
    ProviderConfig config, std::optional<Region> region, RegionSourceFactory metadata_region = {});

}  // namespace nimbra::config
