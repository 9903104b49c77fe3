// The SDK's standard credentials chain when no provider is named: environment variables, the
// shared profile files, a web-identity token, the container endpoint, then the instance metadata
// service. Building settles a region first (the given one, else the default region chain).
//
//   auto chain = co_await DefaultCredentialsChain::builder().build();  // process env and files
//   SharedCredentialsProvider provider(chain);
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "sdk/credential-providers/credentials_chain.h"
#include "sdk/credential-providers/profile_credentials.h"
#include "sdk/credential-providers/region_chain.h"

namespace nimbra::config {

using CredentialsSourceFactory = std::function<SharedCredentialsProvider(const ProviderConfig&)>;

class DefaultCredentialsChain final : public CredentialsProvider {
 public:
  class Builder {
   public:
    Builder& configure(const ProviderConfig& config) {
      config_ = config;
      return *this;
    }
    // With a region, `build` asks no region source; with none, the default region chain.
    Builder& set_region(std::optional<Region> region) {
      region_ = std::move(region);
      return *this;
    }
    // Replacements for the sources that reach cloud endpoints (tests).
    Builder& web_identity(CredentialsSourceFactory f) {
      web_identity_ = std::move(f);
      return *this;
    }
    Builder& container(CredentialsSourceFactory f) {
      container_ = std::move(f);
      return *this;
    }
    Builder& instance_metadata(CredentialsSourceFactory f) {
      instance_metadata_ = std::move(f);
      return *this;
    }
    Builder& metadata_region(RegionSourceFactory f) {
      metadata_region_ = std::move(f);
      return *this;
    }
    Builder& profile_factories(ProfileSourceFactories f) {
      profile_factories_ = std::move(f);
      return *this;
    }
    // Never fails.
    base::Awaitable<std::shared_ptr<DefaultCredentialsChain>> build() const;

   private:
    std::optional<ProviderConfig> config_;
    std::optional<Region> region_;
    CredentialsSourceFactory web_identity_, container_, instance_metadata_;
    RegionSourceFactory metadata_region_;
    std::optional<ProfileSourceFactories> profile_factories_;
  };
  static Builder builder() { return Builder(); }

  explicit DefaultCredentialsChain(CredentialsProviderChain chain) : chain_(std::move(chain)) {}
  base::Awaitable<CredentialsResult> provide_credentials() const override;
  std::optional<Credentials> fallback_on_interrupt() const override {
    return chain_.fallback_on_interrupt();
  }
  void fmt_debug(forgel::DebugFormatter& f) const override;

 private:
  CredentialsProviderChain chain_;
};

}  // namespace nimbra::config
