// The shared-config loader: turns its few chosen values, the environment and the profile files
// into the SdkConfig every client is built from. Every caller in the program does:
//
//   auto loaded = co_await ConfigLoader(forgel::BehaviorVersion::latest()).load();
//   if (!loaded) { /* an unusable retry setting: loaded.error() says which */ }
//
// Other unusable settings are logged as warnings and treated as unset.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "sdk/credential-providers/default_chain.h"
#include "sdk/credential-providers/region_chain.h"
#include "sdk/profile-files/env_config_value.h"
#include "sdk/profile-files/provider_config.h"

namespace nimbra::config {

// Loading could not produce a configuration: an unusable maximum-attempts or retry-mode setting.
// Displays as the setting's error ("... . source: ...").
class ConfigLoadError final : public forgel::Error {
 public:
  explicit ConfigLoadError(EnvConfigError e) : inner_(std::move(e)) {}
  const EnvConfigError& setting_error() const { return inner_; }
  void fmt_display(std::string& out) const override { inner_.fmt_display(out); }
  void fmt_debug(forgel::DebugFormatter& f) const override { inner_.fmt_debug(f); }
  // Returns the wrapped setting error's own source rather than the setting error itself, so a walk
  // along the source chain goes straight past it; its text already appears through fmt_display.
  const forgel::Error* source() const override { return inner_.source(); }

 private:
  EnvConfigError inner_;
};

// Every field stays optional or empty until a setter fills it, so an untouched setting can be told
// apart from one given a value; the constructor and setters only store what they are handed.
class ConfigLoader {
 public:
  // The version passed here can later be replaced through the behavior_version setter generated
  // below, which writes the same field.
  explicit ConfigLoader(std::optional<forgel::BehaviorVersion> behavior_version)
      : behavior_version_(behavior_version) {}

// Each use expands to two overloads that write the member formed by appending an underscore to the
// name. The rvalue overload moves the loader on, so calls chain on a temporary into load(); the
// lvalue overload changes a named loader in place. Each call replaces the earlier value, and
// passing std::nullopt clears it.
#define NIMBRA_LOADER_SETTER(name, type) \
  ConfigLoader&& name(type v)&& {        \
    name##_ = std::move(v);              \
    return std::move(*this);             \
  }                                      \
  ConfigLoader& name(type v)& {          \
    name##_ = std::move(v);              \
    return *this;                        \
  }
  // Every name listed here needs a matching member ending in an underscore below.
  // framework_metadata takes the whole vector, so a second call replaces the list instead of
  // adding to it.
  NIMBRA_LOADER_SETTER(env, std::optional<Env>)
  NIMBRA_LOADER_SETTER(fs, std::optional<Fs>)
  NIMBRA_LOADER_SETTER(endpoint_url, std::optional<std::string>)
  NIMBRA_LOADER_SETTER(provider_config, std::optional<ProviderConfig>)
  NIMBRA_LOADER_SETTER(profile_name_override, std::optional<std::string>)
  NIMBRA_LOADER_SETTER(profile_files_override, std::optional<EnvConfigFiles>)
  NIMBRA_LOADER_SETTER(app_name, std::optional<types::AppName>)
  NIMBRA_LOADER_SETTER(retry_config, std::optional<forgel::RetryConfig>)
  NIMBRA_LOADER_SETTER(timeout_config, std::optional<forgel::TimeoutConfig>)
  NIMBRA_LOADER_SETTER(identity_cache, std::optional<forgel::SharedIdentityCache>)
  NIMBRA_LOADER_SETTER(token_provider, std::optional<SharedTokenProvider>)
  NIMBRA_LOADER_SETTER(region, std::optional<SharedRegionProvider>)
  NIMBRA_LOADER_SETTER(sleep, std::optional<forgel::SharedAsyncSleep>)
  NIMBRA_LOADER_SETTER(http_client, std::optional<forgel::SharedHttpClient>)
  NIMBRA_LOADER_SETTER(time_source, std::optional<forgel::SharedTimeSource>)
  NIMBRA_LOADER_SETTER(use_fips, std::optional<bool>)
  NIMBRA_LOADER_SETTER(use_dual_stack, std::optional<bool>)
  NIMBRA_LOADER_SETTER(framework_metadata, std::vector<types::FrameworkMetadata>)
  NIMBRA_LOADER_SETTER(auth_scheme_preference, std::optional<types::AuthSchemePreference>)
  NIMBRA_LOADER_SETTER(nim4a_signing_region_set, std::optional<types::SigningRegionSet>)
  NIMBRA_LOADER_SETTER(request_min_compression_size_bytes, std::optional<std::uint32_t>)
  NIMBRA_LOADER_SETTER(stalled_stream_protection_config,
                       std::optional<forgel::StalledStreamProtectionConfig>)
  NIMBRA_LOADER_SETTER(protocol, std::optional<types::SharedClientProtocol>)
  NIMBRA_LOADER_SETTER(disable_request_compression, std::optional<bool>)
  NIMBRA_LOADER_SETTER(request_checksum_calculation,
                       std::optional<forgel::RequestChecksumCalculation>)
  NIMBRA_LOADER_SETTER(response_checksum_validation,
                       std::optional<forgel::ResponseChecksumValidation>)
  NIMBRA_LOADER_SETTER(account_id_endpoint_mode, std::optional<types::AccountIdEndpointMode>)
  NIMBRA_LOADER_SETTER(behavior_version, std::optional<forgel::BehaviorVersion>)
#undef NIMBRA_LOADER_SETTER
  ConfigLoader& credentials_provider(SharedCredentialsProvider p) & {
    // Unlike the generated setters, this one and the three after it have only an lvalue overload.
    // They work on a named loader, which must then be moved into load().
    credentials_ = CredentialsSetting{CredentialsSetting::Set, std::move(p)};
    return *this;
  }
  ConfigLoader& no_credentials() & {
    // Kept apart from NotSet so that a request for no credentials is not confused with leaving the
    // choice open; no provider is stored.
    credentials_ = CredentialsSetting{CredentialsSetting::ExplicitlyUnset, std::nullopt};
    return *this;
  }
  // Replaces the default chain's sources that reach cloud endpoints (tests, and callers that
  // bring their own).
  ConfigLoader& default_chain(DefaultCredentialsChain::Builder b) & {
    chain_builder_ = std::move(b);
    return *this;
  }
  ConfigLoader& metadata_region(RegionSourceFactory f) & {
    metadata_region_ = std::move(f);
    return *this;
  }

  // Rvalue-qualified, so the loader is consumed: a named one is passed as
  // std::move(loader).load().
  base::Awaitable<std::expected<types::SdkConfig, ConfigLoadError>> load() &&;

 private:
  // Taking the loader by value stores it in the coroutine frame, so the awaitable keeps working
  // after the temporary the chain started from is destroyed.
  static base::Awaitable<std::expected<types::SdkConfig, ConfigLoadError>> load_owned(
      ConfigLoader self);
  // provider is engaged only in the Set state, as written by credentials_provider; the default
  // state is NotSet with no provider.
  struct CredentialsSetting {
    enum State { NotSet, ExplicitlyUnset, Set } state = NotSet;
    std::optional<SharedCredentialsProvider> provider;
  };
  std::optional<forgel::BehaviorVersion> behavior_version_;
  std::optional<Env> env_;
  std::optional<Fs> fs_;
  std::optional<std::string> endpoint_url_;
  std::optional<ProviderConfig> provider_config_;
  std::optional<std::string> profile_name_override_;
  std::optional<EnvConfigFiles> profile_files_override_;
  std::optional<types::AppName> app_name_;
  std::optional<forgel::RetryConfig> retry_config_;
  std::optional<forgel::TimeoutConfig> timeout_config_;
  std::optional<forgel::SharedIdentityCache> identity_cache_;
  std::optional<SharedTokenProvider> token_provider_;
  std::optional<SharedRegionProvider> region_;
  std::optional<forgel::SharedAsyncSleep> sleep_;
  std::optional<forgel::SharedHttpClient> http_client_;
  std::optional<forgel::SharedTimeSource> time_source_;
  std::optional<bool> use_fips_;
  std::optional<bool> use_dual_stack_;
  // A plain vector rather than an optional: empty means no framework metadata was given.
  std::vector<types::FrameworkMetadata> framework_metadata_;
  std::optional<types::AuthSchemePreference> auth_scheme_preference_;
  std::optional<types::SigningRegionSet> nim4a_signing_region_set_;
  std::optional<std::uint32_t> request_min_compression_size_bytes_;
  std::optional<forgel::StalledStreamProtectionConfig> stalled_stream_protection_config_;
  std::optional<types::SharedClientProtocol> protocol_;
  std::optional<bool> disable_request_compression_;
  std::optional<forgel::RequestChecksumCalculation> request_checksum_calculation_;
  std::optional<forgel::ResponseChecksumValidation> response_checksum_validation_;
  std::optional<types::AccountIdEndpointMode> account_id_endpoint_mode_;
  CredentialsSetting credentials_;
  // Empty unless default_chain was called.
  std::optional<DefaultCredentialsChain::Builder> chain_builder_;
  // Holds a default-constructed factory unless metadata_region was called.
  RegionSourceFactory metadata_region_;
};

}  // namespace nimbra::config
