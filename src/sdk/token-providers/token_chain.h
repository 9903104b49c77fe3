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
  // The provider over a configuration, a set of profile files and a profile name, each optional:
  // the default configuration, its files and its selected profile. Given files or a name, the
  // provider reads the files on its own instead of sharing the configuration's parsed profiles.
  class Builder {
   public:
    Builder& configure(const ProviderConfig& config) {
      config_ = config;
      return *this;
    }
    Builder& profile_files(EnvConfigFiles files) {
      files_ = std::move(files);
      return *this;
    }
    Builder& profile_name(std::string name) {
      profile_name_ = std::move(name);
      return *this;
    }
    // Reads no file.
    ProfileFileTokenProvider build() const;

   private:
    std::optional<ProviderConfig> config_;
    std::optional<EnvConfigFiles> files_;
    std::optional<std::string> profile_name_;
  };
  static Builder builder() { return Builder(); }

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
  // A configuration (else the default one) and a region (else the one the default region chain
  // of that configuration finds when the chain is built).
  class Builder {
   public:
    Builder& configure(const ProviderConfig& config) {
      config_ = config;
      return *this;
    }
    Builder& set_region(std::optional<Region> region) {
      region_ = std::move(region);
      return *this;
    }
    // Reads no profile file and asks for no token; only the region lookup may wait.
    base::Awaitable<std::shared_ptr<DefaultTokenChain>> build() const;

   private:
    std::optional<ProviderConfig> config_;
    std::optional<Region> region_;
  };
  static Builder builder() { return Builder(); }

  explicit DefaultTokenChain(TokenProviderChain chain) : provider_chain_(std::move(chain)) {}
  base::Awaitable<TokenResult> provide_token() const override;
  // DefaultTokenChain { provider_chain: TokenProviderChain { providers: [("Profile", ...)] } }
  void fmt_debug(forgel::DebugFormatter& f) const override;

 private:
  TokenProviderChain provider_chain_;
};

// The "Profile" token provider over a configuration that carries the settled region.
base::Awaitable<std::shared_ptr<DefaultTokenChain>> build_default_token_chain(
    ProviderConfig config, std::optional<Region> region, RegionSourceFactory metadata_region = {});

}  // namespace nimbra::config
