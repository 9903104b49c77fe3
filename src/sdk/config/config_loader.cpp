/*
 * Turns a ConfigLoader's explicit choices plus environment variables and profile files into one
 * SdkConfig. load moves the loader into load_owned, which builds a provider configuration, awaits
 * the profile sections, then fills each setting in a fixed order: a value set on the loader wins,
 * otherwise the environment or profile is read through validate_env_config_value. Region,
 * credential chain and token chain are awaited in turn because later steps use earlier results,
 * the region feeding both chains. An invalid setting is usually logged as a warning and treated as
 * unset; only a bad max-attempts or retry-mode value fails the load.
 */
#include "sdk/config/config_loader.h"

#include "async/coro.h"
#include "sdk/forgel-runtime-api/log.h"
#include "sdk/forgel-runtime/identity/lazy_cache.h"
#include "sdk/profile-files/settings.h"
#include "sdk/token-providers/token_chain.h"

namespace nimbra::config {

namespace {

using forgel::log::Level;

// Queries the named environment variable and profile property, leaving an empty name out of the
// query, and converts the value with validate. A failing value is logged at Warn under
// "nimbra_config::default_provider::" plus module, with the error, and counts as unset, so one bad
// value never stops the load.
template <class T, class Validate>
std::optional<T> setting(const Env& env, const EnvConfigSections* sections, std::string_view var,
                         std::string_view property, std::string_view module,
                         std::string_view warning, Validate validate) {
  EnvConfigQuery q;
  if (!var.empty()) q.env_var_name = std::string(var);
  if (!property.empty()) q.profile_property = std::string(property);
  auto v = validate_env_config_value(q, env, sections, validate);
  if (!v) {
    const std::string target = "nimbra_config::default_provider::" + std::string(module);
    forgel::log::emit(Level::Warn, target, std::string(warning),
                      {{"err", base::error_context_display(v.error())}});
    return std::nullopt;
  }
  // Set neither in the environment nor in the profile.
  if (!*v) return std::nullopt;
  return T(std::move(**v));
}

}  // namespace

base::Awaitable<std::expected<types::SdkConfig, ConfigLoadError>> ConfigLoader::load() && {
  // The loader moves into the coroutine's frame now: the coroutine starts later, when the
  // temporary it was called on is gone.
  return load_owned(std::move(*this));
}

// Every field of self read below, including after each suspension, comes from this copy owned by
// the coroutine frame.
base::Awaitable<std::expected<types::SdkConfig, ConfigLoadError>> ConfigLoader::load_owned(
    ConfigLoader self) {
  // 1-3: clock, sleep, provider configuration.
  forgel::SharedTimeSource time_source = self.time_source_.value_or(forgel::default_time_source());
  std::optional<forgel::SharedAsyncSleep> sleep =
      self.sleep_ ? self.sleep_ : forgel::default_async_sleep();
  ProviderConfig config;
  // A provider configuration given whole is used as it is, so the loader's file system,
  // environment, HTTP client and behaviour version are not applied to it; the profile-file
  // overrides below apply in either case.
  if (self.provider_config_) {
    config = *self.provider_config_;
  } else {
    config = ProviderConfig::new_for_loader(time_source, sleep)
                 .with_filesystem(self.fs_.value_or(Fs::real()))
                 .with_environment(self.env_.value_or(Env::real()));
    if (self.http_client_) config = config.with_http_client(self.http_client_);
    config = config.with_behavior_version(self.behavior_version_);
  }
  config = config.with_profile_files(self.profile_files_override_, self.profile_name_override_);
  // The environment and the profile sections come from the finished provider configuration, so a
  // supplied configuration's environment is the one that every later setting reads.
  const Env env = config.env();
  auto loading = config.profile_sections();
  // profile may be null; the setting lookups receive it as it is, and the service configuration
  // falls back to empty sections.
  std::shared_ptr<const EnvConfigSections> sections = co_await std::move(loading);
  const EnvConfigSections* profile = sections.get();

  // 4-6: FIPS and dual-stack.
  std::optional<bool> use_fips =
      self.use_fips_
          ? self.use_fips_
          : setting<bool>(env, profile, "NIMBRA_USE_FIPS_ENDPOINT", "use_fips_endpoint", "use_fips",
                          "invalid value for FIPS setting", parse_bool_setting);
  std::optional<bool> use_dual_stack =
      self.use_dual_stack_
          ? self.use_dual_stack_
          : setting<bool>(env, profile, "NIMBRA_USE_DUALSTACK_ENDPOINT", "use_dualstack_endpoint",
                          "use_dual_stack", "invalid value for dual-stack setting",
                          parse_bool_setting);
  // Stored before the region and credential chains are configured from config, so both chains see
  // the FIPS and dual-stack choices.
  config = config.with_use_fips(use_fips).with_use_dual_stack(use_dual_stack);

  // 7-8: region.
  std::optional<Region> region;
  // A region provider on the loader replaces the default chain; its answer may still be none.
  if (self.region_) {
    SharedRegionProvider p = *self.region_;
    auto asking = p->region();
    region = co_await std::move(asking);
  } else {
    auto b = DefaultRegionChain::builder();
    b.configure(config);
    if (self.metadata_region_) b.metadata_source(self.metadata_region_);
    auto chain = std::make_shared<DefaultRegionChain>(b.build());
    auto asking = chain->region();
    region = co_await std::move(asking);
  }
  // The resolved region, possibly none, goes into config before the credential chain is configured
  // from it.
  config = config.with_region(region);

  // 9-11: app name and compression.
  std::optional<types::AppName> app_name = self.app_name_;
  // First NIMBRA_SDK_UA_APP_ID or sdk_ua_app_id is tried; only when both are unset is the
  // hyphenated sdk-ua-app-id property read. An invalid first value is logged and ends the search,
  // leaving the app name unset.
  if (!app_name) {
    auto first = validate_env_config_value(
        EnvConfigQuery{}
            .with_env_var_name("NIMBRA_SDK_UA_APP_ID")
            .with_profile_property("sdk_ua_app_id"),
        env, profile, [](std::string_view t) { return types::AppName::create(std::string(t)); });
    if (!first) {
      forgel::log::emit(Level::Warn, "nimbra_config::default_provider::app_name",
                        "invalid value for App Name setting",
                        {{"err", base::error_context_display(first.error())}});
    } else if (*first) {
      app_name = std::move(**first);
    } else {
      app_name = setting<types::AppName>(
          env, profile, "", "sdk-ua-app-id", "app_name", "invalid value for App Name setting",
          [](std::string_view t) { return types::AppName::create(std::string(t)); });
    }
  }
  std::optional<bool> disable_compression =
      self.disable_request_compression_
          ? self.disable_request_compression_
          : setting<bool>(env, profile, "NIMBRA_DISABLE_REQUEST_COMPRESSION",
                          "disable_request_compression", "disable_request_compression",
                          "invalid value for `disable request compression` setting",
                          parse_bool_setting);
  // Same precedence as the other settings, read as an unsigned 32-bit count of bytes.
  std::optional<std::uint32_t> min_compression =
      self.request_min_compression_size_bytes_
          ? self.request_min_compression_size_bytes_
          : setting<std::uint32_t>(
                env, profile, "NIMBRA_REQUEST_MIN_COMPRESSION_SIZE_BYTES",
                "request_min_compression_size_bytes", "request_min_compression_size_bytes",
                "invalid value for `request minimum compression size bytes` setting",
                parse_u32_setting);

  // 12: time-outs.
  forgel::TimeoutConfig timeouts = self.timeout_config_.value_or(forgel::TimeoutConfig{});
  // Only the connect time-out gets a default, 3 s plus 100 ms = 3.1 s; take_unset_values fills it
  // only where the loader's time-out configuration left it unset.
  forgel::TimeoutConfig base_timeouts;
  base_timeouts.connect_timeout =
      forgel::TimeoutSetting::set(std::chrono::seconds(3) + std::chrono::milliseconds(100));
  timeouts.take_unset_values(base_timeouts);

  // 13: credentials.
  std::optional<SharedCredentialsProvider> credentials;
  // Set uses the given provider, NotSet builds the default chain, and any other state leaves the
  // credentials provider empty.
  if (self.credentials_.state == CredentialsSetting::Set) {
    credentials = self.credentials_.provider;
  } else if (self.credentials_.state == CredentialsSetting::NotSet) {
    DefaultCredentialsChain::Builder b =
        self.chain_builder_.value_or(DefaultCredentialsChain::builder());
    b.configure(config);
    b.set_region(region);
    if (self.metadata_region_) b.metadata_region(self.metadata_region_);
    auto building = b.build();
    std::shared_ptr<DefaultCredentialsChain> chain = co_await std::move(building);
    credentials = SharedCredentialsProvider(std::move(chain));
  }

  // 15-16: the per-service settings.
  bool ignore_endpoint_urls = false;
  // The ignore flag is read only without a loader endpoint URL; a missing or invalid value means
  // false.
  if (!self.endpoint_url_) {
    ignore_endpoint_urls =
        setting<bool>(env, profile, "NIMBRA_IGNORE_CONFIGURED_ENDPOINT_URLS",
                      "ignore_configured_endpoint_urls", "ignore_configured_endpoint_urls",
                      "invalid value for 'ignore configured endpoint URLs' setting",
                      parse_bool_setting)
            .value_or(false);
  }
  // Per-service settings are looked up later through this object, which gets empty sections when
  // no profile was loaded.
  auto service_config = std::make_shared<EnvServiceConfig>(
      env, profile ? *profile : EnvConfigSections(), ignore_endpoint_urls);

  auto builder = types::SdkConfig::builder();
  builder.set_region(region);
  builder.set_timeout_config(timeouts);
  builder.set_time_source(time_source);
  builder.set_service_config(service_config);

  // 18: retry.
  if (self.retry_config_) {
    // A loader retry configuration is used whole, and none of the retry variables are read.
    builder.set_retry_config(self.retry_config_);
    builder.insert_origin("retry_config", types::Origin::shared_programmatic());
  } else {
    auto attempts = validate_env_config_value(EnvConfigQuery{}
                                                  .with_env_var_name("NIMBRA_MAX_ATTEMPTS")
                                                  .with_profile_property("max_attempts"),
                                              env, profile, parse_max_attempts);
    // Unlike the other settings, a bad max-attempts value fails the whole load instead of being
    // logged.
    if (!attempts) co_return std::unexpected(ConfigLoadError(std::move(attempts.error())));
    auto mode = validate_env_config_value(
        EnvConfigQuery{}.with_env_var_name("NIMBRA_RETRY_MODE").with_profile_property("retry_mode"),
        env, profile, parse_retry_mode);
    if (!mode) co_return std::unexpected(ConfigLoadError(std::move(mode.error())));
    forgel::RetryConfig retry;
    // Unset values default to Standard mode and 3 attempts.
    retry.mode = mode->value_or(forgel::RetryMode::Standard);
    retry.max_attempts = attempts->value_or(3);
    // The newer retry spec is turned on only for a four-character value that parses as true, such
    // as "true"; a value like "1" is rejected by its length before parsing. It uses spec V2_1 with
    // a 50 ms first back-off for non-throttling retries.
    auto new_retries = env.get("NIMBRA_NEW_RETRIES_2026");
    if (new_retries && new_retries->size() == 4 &&
        parse_bool_setting(*new_retries).value_or(false)) {
      forgel::RetrySpec newer;
      newer.version = forgel::RetrySpecVersion::V2_1;
      newer.non_throttling_initial_backoff = std::chrono::milliseconds(50);
      retry.retry_spec = newer;
    }
    builder.set_retry_config(retry);
  }

  // 19: endpoint URL.
  if (self.endpoint_url_) {
    builder.set_endpoint_url(self.endpoint_url_);
    builder.insert_origin("endpoint_url", types::Origin::shared_programmatic());
  } else if (ignore_endpoint_urls) {
    // No endpoint_url origin is recorded in this branch.
    forgel::log::emit(Level::Trace, "nimbra_config::loader",
                      "`ignore_configured_endpoint_urls` is set, any endpoint URLs configured in "
                      "the environment will be ignored. NOTE: Endpoint URLs set programmatically "
                      "WILL still be respected");
  } else {
    // The URL comes back with its source: a service id in the source makes the origin
    // service-scoped, and a profile source rather than an environment variable picks profile_file
    // over environment_variable.
    auto url = validate_env_config_value_with_source(EnvConfigQuery{}
                                                         .with_env_var_name("NIMBRA_ENDPOINT_URL")
                                                         .with_profile_property("endpoint_url"),
                                                     env, profile, validate_endpoint_url_setting);
    // The origin stays unknown when the value is invalid or unset, and is recorded either way.
    types::Origin origin = types::Origin::unknown();
    if (!url) {
      forgel::log::emit(Level::Warn, "nimbra_config::default_provider::endpoint_url",
                        "invalid value for endpoint URL setting",
                        {{"err", base::error_context_display(url.error())}});
    } else if (*url) {
      const auto kind =
          (*url)->second.service_id ? types::OriginKind::Service : types::OriginKind::Shared;
      origin = (*url)->second.is_profile() ? types::Origin::profile_file(kind)
                                           : types::Origin::environment_variable(kind);
      builder.set_endpoint_url(std::move((*url)->first));
    }
    builder.insert_origin("endpoint_url", origin);
  }

  // 20: token provider.
  if (self.token_provider_) {
    builder.set_token_provider(self.token_provider_);
    builder.insert_origin("token_provider", types::Origin::shared_programmatic());
  } else {
    // The default token chain gets the same provider configuration, region and metadata region as
    // the credential chain.
    auto building = build_default_token_chain(config, region, self.metadata_region_);
    std::shared_ptr<DefaultTokenChain> tokens = co_await std::move(building);
    builder.set_token_provider(SharedTokenProvider(std::move(tokens)));
  }

  // 21-22.
  builder.set_behavior_version(self.behavior_version_);
  builder.set_http_client(self.http_client_);
  builder.set_protocol(self.protocol_);
  builder.set_app_name(app_name);
  builder.set_framework_metadata(self.framework_metadata_);
  // A loader identity cache wins; otherwise a lazy cache is added only when a behaviour version is
  // set and is at least v2024_03_28, so with no version or an older one no cache is set.
  if (self.identity_cache_) {
    builder.set_identity_cache(self.identity_cache_);
  } else if (self.behavior_version_ &&
             *self.behavior_version_ >= forgel::BehaviorVersion::v2024_03_28()) {
    builder.set_identity_cache(forgel::LazyCacheBuilder().build());
  }

  // 23-27: a value the loader holds wins and its setting is not read.
  builder.set_request_checksum_calculation(
      self.request_checksum_calculation_
          ? self.request_checksum_calculation_
          : setting<forgel::RequestChecksumCalculation>(
                env, profile, "NIMBRA_REQUEST_CHECKSUM_CALCULATION", "request_checksum_calculation",
                "checksums", "invalid value for request_checksum_calculation setting",
                [](std::string_view t) { return forgel::request_checksum_calculation_from_str(t); })
                .value_or(forgel::RequestChecksumCalculation::WhenSupported));
  // Both checksum settings default to WhenSupported when unset or invalid, and both warn under the
  // "checksums" module.
  builder.set_response_checksum_validation(
      self.response_checksum_validation_
          ? self.response_checksum_validation_
          : setting<forgel::ResponseChecksumValidation>(
                env, profile, "NIMBRA_RESPONSE_CHECKSUM_VALIDATION", "response_checksum_validation",
                "checksums", "invalid value for response_checksum_validation setting",
                [](std::string_view t) { return forgel::response_checksum_validation_from_str(t); })
                .value_or(forgel::ResponseChecksumValidation::WhenSupported));
  // No default here: unset or invalid leaves the account-id endpoint mode empty.
  builder.set_account_id_endpoint_mode(
      self.account_id_endpoint_mode_
          ? self.account_id_endpoint_mode_
          : setting<types::AccountIdEndpointMode>(
                env, profile, "NIMBRA_ACCOUNT_ID_ENDPOINT_MODE", "account_id_endpoint_mode",
                "account_id_endpoint_mode", "invalid value for `AccountIdEndpointMode`",
                [](std::string_view t) { return types::account_id_endpoint_mode_from_str(t); }));
  // A loader value here also records a programmatic origin; a value read from the environment or
  // profile records none.
  if (self.auth_scheme_preference_) {
    builder.set_auth_scheme_preference(self.auth_scheme_preference_);
    builder.insert_origin("auth_scheme_preference", types::Origin::shared_programmatic());
  } else {
    builder.set_auth_scheme_preference(setting<types::AuthSchemePreference>(
        env, profile, "NIMBRA_AUTH_SCHEME_PREFERENCE", "auth_scheme_preference",
        "auth_scheme_preference", "invalid value for `AuthSchemePreference`",
        parse_auth_scheme_preference));
  }
  // No default: unset or invalid leaves the signing region set empty.
  builder.set_nim4a_signing_region_set(
      self.nim4a_signing_region_set_
          ? self.nim4a_signing_region_set_
          : setting<types::SigningRegionSet>(env, profile, "NIMBRA_NIM4A_SIGNING_REGION_SET",
                                             "nim4a_signing_region_set", "nim4a_signing_region_set",
                                             "invalid value for nim4a signing region set",
                                             parse_nim4a_signing_region_set));

  // 28.
  builder.set_credentials_provider(credentials);
  // The sleep may be empty if the loader had none and no default exists.
  builder.set_sleep_impl(sleep);
  builder.set_use_fips(use_fips);
  builder.set_use_dual_stack(use_dual_stack);
  builder.set_disable_request_compression(disable_compression);
  builder.set_request_min_compression_size_bytes(min_compression);
  // Taken only from the loader; no environment or profile setting is read for it.
  builder.set_stalled_stream_protection_config(self.stalled_stream_protection_config_);
  co_return std::move(builder).build();
}

}  // namespace nimbra::config
