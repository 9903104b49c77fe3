/*
 * Builds the ordered list of default runtime plugins for a client, plus the three config
 * validators those plugins register. default_plugins resolves the behaviour version once. It then
 * emits one StaticRuntimePlugin at Defaults order per concern, each carrying components, a frozen
 * config layer, or both. The validators later check that the stored configs are still in the bag,
 * and that a feature left on has the sleep or time source it needs.
 */
#include "sdk/forgel-runtime/defaults/default_plugins.h"

#include "sdk/forgel-http-client/client.h"
#include "sdk/forgel-runtime-api/stalled_stream.h"
#include "sdk/forgel-runtime-api/time.h"
#include "sdk/forgel-runtime/identity/lazy_cache.h"
#include "sdk/forgel-runtime/orchestrator/shared_plugins.h"
#include "sdk/forgel-runtime/retry/retry_partition.h"
#include "sdk/forgel-runtime/retry/standard_retry_strategy.h"
#include "sdk/forgel-types/retry_config.h"

namespace forgel::orchestrator {

namespace {

// Wraps optional components and an optional frozen layer into one plugin at Defaults order; any
// part that is absent is simply not set.
SharedRuntimePlugin static_plugin(std::optional<RuntimeComponentsBuilder> components,
                                  std::optional<FrozenLayer> layer) {
  StaticRuntimePlugin p;
  p.with_order(Order::Defaults);
  if (components) p.with_runtime_components(std::move(*components));
  if (layer) p.with_config(std::move(*layer));
  return std::make_shared<StaticRuntimePlugin>(std::move(p));
}

}  // namespace

VoidResult retry_config_validator(const RuntimeComponentsBuilder& components,
                                  const ConfigBag& config) {
  // A null here means the bag holds no RetryConfig at all, and this is reported as the default
  // having been removed.
  const RetryConfig* retry = config.load<RetryConfig>();
  if (retry == nullptr) {
    return std::unexpected(
        box_error("The default retry config was removed, and no other config was put in its "
                  "place."));
  }
  // Only retries that are on with no sleep fail this check; retries that are off, or any sleep
  // being present, pass.
  if (!retry->has_retry() || components.sleep_impl()) return {};
  return std::unexpected(
      box_error("An async sleep implementation is required for retry to work. Please provide a "
                "`sleep_impl` on the config, or disable timeouts."));
}

VoidResult timeout_config_validator(const RuntimeComponentsBuilder& components,
                                    const ConfigBag& config) {
  const TimeoutConfig* timeouts = config.load<TimeoutConfig>();
  if (timeouts == nullptr) {
    return std::unexpected(
        box_error("The default timeout config was removed, and no other config was put in its "
                  "place."));
  }
  // Same shape as the retry check: only time-outs in effect with no sleep present are refused.
  if (!timeouts->has_timeouts() || components.sleep_impl()) return {};
  return std::unexpected(
      box_error("An async sleep implementation is required for timeouts to work. Please provide "
                "a `sleep_impl` on the config, or disable timeouts."));
}

VoidResult stalled_stream_protection_validator(const RuntimeComponentsBuilder& components,
                                               const ConfigBag& config) {
  const auto* stalled = config.load<StalledStreamProtectionConfig>();
  if (stalled == nullptr) {
    return std::unexpected(
        box_error("The default stalled stream protection config was removed, and no other config "
                  "was put in its place."));
  }
  // Disabled protection needs nothing. Enabled protection needs both a sleep and a time source,
  // checked sleep first, so a config missing both reports only the sleep.
  if (!stalled->is_enabled()) return {};
  if (!components.sleep_impl()) {
    return std::unexpected(
        box_error("An async sleep implementation is required for stalled stream protection to "
                  "work. Please provide a `sleep_impl` on the config, or disable stalled stream "
                  "protection."));
  }
  if (!components.time_source()) {
    return std::unexpected(
        box_error("A time source is required for stalled stream protection to work.Please "
                  "provide a `time_source` on the config, or disable stalled stream protection."));
  }
  return {};
}

std::vector<SharedRuntimePlugin> default_plugins(DefaultPluginSettings settings) {
  // An unset version means v2026_01_12. latest is true for that version and every later one, and
  // it gates the HTTP client, the three retry attempts and the default time-out.
  const BehaviorVersion v = settings.behavior_version.value_or(BehaviorVersion::v2026_01_12());
  const bool latest = !v.is_before(BehaviorVersion::v2026_01_12());
  std::vector<SharedRuntimePlugin> plugins;

  // 1. HTTP client.
  if (latest) {
    DefaultHttpsClientFactory factory = settings.https_client_factory;
    if (!factory) {
      factory = [](BehaviorVersion version) -> std::optional<SharedHttpClient> {
        return http::HttpClientBuilder().build_https(version);
      };
    }
    {
      // The factory is given the fixed version v2026_01_12, not v. If it returns nothing, the
      // client is left without a default HTTP client plugin.
      if (auto client = factory(BehaviorVersion::v2026_01_12())) {
        RuntimeComponentsBuilder b("default_http_client_plugin");
        b.set_http_client(std::move(*client));
        plugins.push_back(static_plugin(std::move(b), std::nullopt));
      }
    }
  }

  // 2. Identity cache.
  {
    RuntimeComponentsBuilder b("default_identity_cache_plugin");
    b.set_identity_cache(LazyCacheBuilder().build());
    plugins.push_back(static_plugin(std::move(b), std::nullopt));
  }

  // 3. Retry configuration.
  {
    // A missing partition name aborts through invariant_failed instead of returning an error.
    if (!settings.retry_partition_name) invariant_failed("retry partition name is required");
    RetryPartition partition(*settings.retry_partition_name);
    RuntimeComponentsBuilder b("default_retry_config_plugin");
    b.set_retry_strategy(std::make_shared<StandardRetryStrategy>());
    b.push_config_validator(SharedConfigValidator::base_client_config_fn(&retry_config_validator));
    // The same partition feeds the permanent token-bucket interceptor here and is also stored in
    // the config layer below.
    b.push_interceptor(
        SharedInterceptor::permanent(std::make_shared<TokenBucketProvider>(partition)));
    RetryConfig retry = RetryConfig::standard();
    // Because && binds tighter than ?:, only a cloud SDK client on the latest behaviour gets 3
    // attempts. Every other combination gets 1 attempt, which means no retries.
    retry.max_attempts = settings.cloud_sdk_client && latest ? 3 : 1;
    Layer layer("default_retry_config");
    layer.store_put(retry);
    layer.store_put(partition);
    plugins.push_back(static_plugin(std::move(b), std::move(layer).freeze()));
  }

  // 4. Sleep.
  if (auto sleep = default_async_sleep()) {
    RuntimeComponentsBuilder b("default_sleep_impl_plugin");
    b.set_sleep_impl(std::move(*sleep));
    plugins.push_back(static_plugin(std::move(b), std::nullopt));
  }

  // 5. Time source.
  {
    RuntimeComponentsBuilder b("default_time_source_plugin");
    b.set_time_source(default_time_source());
    plugins.push_back(static_plugin(std::move(b), std::nullopt));
  }

  // 6. Time-outs.
  {
    RuntimeComponentsBuilder b("default_timeout_config_plugin");
    b.push_config_validator(
        SharedConfigValidator::base_client_config_fn(&timeout_config_validator));
    TimeoutConfig timeouts = TimeoutConfig::disabled();
    if (latest) {
      // On the latest behaviour the first setting becomes 3.1 s and the other three stay unset.
      // Older versions keep all time-outs disabled, so their validator never asks for a sleep.
      timeouts = TimeoutConfig{
          TimeoutSetting::set(std::chrono::seconds(3) + std::chrono::milliseconds(100)),
          TimeoutSetting::unset(), TimeoutSetting::unset(), TimeoutSetting::unset()};
    }
    Layer layer("default_timeout_config");
    layer.store_put(timeouts);
    plugins.push_back(static_plugin(std::move(b), std::move(layer).freeze()));
  }

  // 7. Content-length enforcement.
  plugins.push_back(std::make_shared<EnforceContentLengthRuntimePlugin>());

  // 8. Stalled-stream protection.
  {
    RuntimeComponentsBuilder b("default_stalled_stream_protection_config_plugin");
    b.push_config_validator(
        SharedConfigValidator::base_client_config_fn(&stalled_stream_protection_validator));
    // Upload protection is on only from v2024_03_28 onwards, but download protection is on for
    // every version. So these defaults are always enabled, and the validator always demands a
    // sleep and a time source.
    StalledStreamProtectionConfig stalled{!v.is_before(BehaviorVersion::v2024_03_28()), true,
                                          std::chrono::seconds(5)};
    Layer layer("default_stalled_stream_protection_config");
    layer.store_put(stalled);
    plugins.push_back(static_plugin(std::move(b), std::move(layer).freeze()));
  }
  return plugins;
}

}  // namespace forgel::orchestrator
