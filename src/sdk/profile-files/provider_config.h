// The bundle every credentials, region and token provider receives: environment and filesystem
// shims, clock, sleep, HTTP client, retry settings, region, FIPS and dual-stack switches, which
// profile files to read and which profile to select, and the one shared parsed copy of the
// profile files (loaded on first demand, once per cell; clones share the cell).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/asio_fwd.h"
#include "sdk/profile-files/profile_files.h"
#include "sdk/types/sdk_config.h"

namespace nimbra::config {

using types::Region;

// The stored outcome of loading the profile files.
using ProfileLoadOutcome = std::expected<EnvConfigSections, EnvConfigLoadError>;
using SharedProfileLoadOutcome = std::shared_ptr<const ProfileLoadOutcome>;

class ParsedProfileCell;
// The service exchanges of the providers built over this configuration (security-token, single
// sign-on portal and OIDC); see the credential providers. Unset, the providers use the SDK's
// clients.
class SecurityTokenCalls;
class SsoCalls;

class ProviderConfig {
 public:
  // Process environment and filesystem, system clock, default sleep, default files, fresh cell.
  ProviderConfig();
  static ProviderConfig new_for_loader(forgel::SharedTimeSource time_source,
                                       std::optional<forgel::SharedAsyncSleep> sleep);

  // These three give the result a fresh cell (a changed input forces a reload).
  ProviderConfig with_filesystem(Fs fs) const;
  ProviderConfig with_environment(Env env) const;
  // With neither argument the cell (and any stored outcome) is kept.
  ProviderConfig with_profile_files(std::optional<EnvConfigFiles> files,
                                    std::optional<std::string> profile_name) const;
  // These keep the cell.
  ProviderConfig with_region(std::optional<Region> region) const;
  ProviderConfig with_http_client(std::optional<forgel::SharedHttpClient> client) const;
  ProviderConfig with_time_source(forgel::SharedTimeSource ts) const;
  ProviderConfig with_sleep(std::optional<forgel::SharedAsyncSleep> sleep) const;
  ProviderConfig with_use_fips(std::optional<bool> v) const;
  ProviderConfig with_use_dual_stack(std::optional<bool> v) const;
  ProviderConfig with_retry_config(std::optional<forgel::RetryConfig> v) const;
  ProviderConfig with_behavior_version(std::optional<forgel::BehaviorVersion> v) const;
  ProviderConfig with_security_token_calls(std::shared_ptr<const SecurityTokenCalls> calls) const;
  ProviderConfig with_sso_calls(std::shared_ptr<const SsoCalls> calls) const;

  const Env& env() const { return env_; }
  const Fs& fs() const { return fs_; }
  const forgel::SharedTimeSource& time_source() const { return time_source_; }
  const std::optional<forgel::SharedAsyncSleep>& sleep_impl() const { return sleep_impl_; }
  const std::optional<forgel::SharedHttpClient>& http_client() const { return http_client_; }
  const std::optional<forgel::RetryConfig>& retry_config() const { return retry_config_; }
  const std::optional<Region>& region() const { return region_; }
  std::optional<bool> use_fips() const { return use_fips_; }
  std::optional<bool> use_dual_stack() const { return use_dual_stack_; }
  const std::optional<std::string>& profile_name_override() const { return profile_name_; }
  const EnvConfigFiles& profile_files() const { return files_; }
  std::optional<forgel::BehaviorVersion> behavior_version() const { return behavior_version_; }
  // Null when unset.
  const std::shared_ptr<const SecurityTokenCalls>& security_token_calls() const {
    return security_token_calls_;
  }
  const std::shared_ptr<const SsoCalls>& sso_calls() const { return sso_calls_; }

  // The stored outcome, loading it first when the cell is empty (one loader at a time; an
  // abandoned loader hands over to the next caller). A failure is logged once ("failed to parse
  // profile") and stored like a success.
  base::Awaitable<SharedProfileLoadOutcome> load_profile() const;
  // The sections, or null when the stored outcome is an error.
  base::Awaitable<std::shared_ptr<const EnvConfigSections>> profile_sections() const;
  // The stored outcome when the cell is filled; never starts a load.
  SharedProfileLoadOutcome try_loaded_profile() const;

  // The configuration of a provider's own service clients: retry (standard when absent),
  // region, clock, FIPS and dual-stack (false when absent), the per-service settings loader over
  // the already parsed sections (default sections otherwise; no load is started), the latest
  // behaviour version, HTTP client and sleep.
  types::SdkConfig client_sdk_config() const;

  friend void debug_fmt(forgel::DebugFormatter& f, const ProviderConfig& c);

 private:
  Env env_ = Env::real();
  Fs fs_ = Fs::real();
  forgel::SharedTimeSource time_source_;
  std::optional<forgel::SharedHttpClient> http_client_;
  std::optional<forgel::RetryConfig> retry_config_;
  std::optional<forgel::SharedAsyncSleep> sleep_impl_;
  std::optional<Region> region_;
  std::optional<bool> use_fips_;
  std::optional<bool> use_dual_stack_;
  std::optional<std::string> profile_name_;
  std::shared_ptr<ParsedProfileCell> cell_;
  EnvConfigFiles files_;
  std::optional<forgel::BehaviorVersion> behavior_version_;
  std::shared_ptr<const SecurityTokenCalls> security_token_calls_;
  std::shared_ptr<const SsoCalls> sso_calls_;
};

// Per-service settings (such as a client's endpoint URL) looked up in the environment and the
// parsed profile files. Never fails.
class EnvServiceConfig final : public types::ServiceConfigSource {
 public:
  EnvServiceConfig(Env env, EnvConfigSections sections, bool ignore_configured_endpoint_urls)
      : env_(std::move(env)),
        sections_(std::move(sections)),
        ignore_configured_endpoint_urls_(ignore_configured_endpoint_urls) {}
  std::optional<std::string> lookup(const types::ServiceSettingKey& key) const override;
  void fmt_debug(forgel::DebugFormatter& f) const override;
  const EnvConfigSections& env_config_sections() const { return sections_; }

 private:
  Env env_;
  EnvConfigSections sections_;
  bool ignore_configured_endpoint_urls_;
};

}  // namespace nimbra::config
