// Credentials from the shared profile files. On its first request the provider resolves the
// selected profile into a base source plus role steps, once; every request then asks the base
// and assumes each role in turn. A build error is handed out once, then every later request gets
// "profile file credentials provider initialization error already taken".
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sdk/credential-providers/credential_process.h"
#include "sdk/credential-providers/metadata_sources.h"
#include "sdk/credential-providers/profile_chain.h"
#include "sdk/profile-files/provider_config.h"

namespace nimbra::config {

// The sources a profile may name or need, replaceable in tests.
struct ProfileSourceFactories {
  std::function<SharedCredentialsProvider(const ProviderConfig&, StaticWebIdentityConfiguration)>
      web_identity;
  std::function<SharedCredentialsProvider(const ProviderConfig&, SsoProviderConfig)> sso;
  std::function<base::Awaitable<CredentialsResult>(Credentials, types::SdkConfig, RoleStep)>
      assume_role;
  CredentialProcessSettings process;
};
// The factories of the metadata sources (make_web_identity_provider and the others).
ProfileSourceFactories default_profile_source_factories();

// A base provider plus the role steps, in the order they run.
struct ProviderChain {
  SharedCredentialsProvider base;
  std::vector<RoleStep> chain;
};
// ProviderChain { base, chain }: the base provider's own form and the role steps.
void debug_fmt(forgel::DebugFormatter& f, const ProviderChain& c);

class ProfileFileCredentialsProvider final : public CredentialsProvider {
 public:
  class Builder {
   public:
    Builder& configure(const ProviderConfig& config) {
      config_ = config;
      return *this;
    }
    Builder& profile_name(std::string name) {
      profile_name_ = std::move(name);
      return *this;
    }
    Builder& profile_files(EnvConfigFiles files) {
      files_ = std::move(files);
      return *this;
    }
    // An extra named source for `credential_source`; wins over a default of the same name.
    Builder& with_custom_provider(std::string name, SharedCredentialsProvider p) {
      custom_.emplace(std::move(name), std::move(p));
      return *this;
    }
    Builder& factories(ProfileSourceFactories f) {
      factories_ = std::move(f);
      return *this;
    }
    // Reads no file and contacts no service.
    std::shared_ptr<ProfileFileCredentialsProvider> build() const;

   private:
    std::optional<ProviderConfig> config_;
    std::optional<std::string> profile_name_;
    std::optional<EnvConfigFiles> files_;
    std::map<std::string, SharedCredentialsProvider> custom_;
    std::optional<ProfileSourceFactories> factories_;
  };
  static Builder builder() { return Builder(); }

  base::Awaitable<CredentialsResult> provide_credentials() const override;
  void fmt_debug(forgel::DebugFormatter& f) const override;

  struct Shared;  // configuration, named sources and the build cell

  explicit ProfileFileCredentialsProvider(std::shared_ptr<Shared> shared)
      : shared_(std::move(shared)) {}

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace nimbra::config
