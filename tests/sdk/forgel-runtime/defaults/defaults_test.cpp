/*
 * Checks the default plugin list for each behaviour version, the validators that refuse
 * configurations lacking a sleep or time source they need, and the standard retry strategy's
 * attempt count, backoff and token quota on a test client. `builder_names` and `bag_of` read each
 * plugin's components and config layers the way client construction would. `StandardClient` wires
 * the default plugins, the HTTP status classifier and a fixed-jitter strategy into a TestClient on
 * a manual clock. Quota is read from token_bucket_partitions() by partition name, so tests using
 * different names do not see each other's spending.
 */
#include <gtest/gtest.h>

#include "../orchestrator/driver_test_support.h"
#include "sdk/forgel-runtime-api/stalled_stream.h"
#include "sdk/forgel-runtime/defaults/default_plugins.h"
#include "sdk/forgel-runtime/retry/retry_partition.h"
#include "sdk/forgel-runtime/retry/standard_retry_strategy.h"

namespace forgel::orchestrator::testing {
namespace {

// Passing the empty builder means a plugin returning its own builder shows that builder's name,
// while one that returns its input would show the empty one's.
std::vector<std::string> builder_names(const std::vector<SharedRuntimePlugin>& plugins) {
  std::vector<std::string> out;
  for (const auto& p : plugins) {
    out.emplace_back(p->runtime_components(RuntimeComponentsBuilder::empty()).get().builder_name());
  }
  return out;
}

// The bag a client construction would apply the plugins to.
ConfigBag bag_of(const std::vector<SharedRuntimePlugin>& plugins) {
  ConfigBag bag;
  for (const auto& p : plugins) {
    // Plugins without a layer are skipped; layers are pushed in plugin order, so a later plugin's
    // value wins on load.
    if (auto layer = p->config()) bag.push_shared_layer(*layer);
  }
  return bag;
}

// With no version (latest) there are eight plugins, 3 retry attempts and a 3.1s connect timeout;
// index 6, EnforceContentLength, orders as Overrides and index 0 as Defaults. Version 2025-08-07
// drops to seven plugins with 1 attempt, disabled timeouts and upload stall protection on;
// 2023-11-09 turns upload protection off, keeps download on and uses a 5s grace period.
TEST(DefaultPlugins, ListAndValuesByBehaviourVersion) {
  // The factory hands back an in-process connector, so no test here opens a network connection.
  DefaultHttpsClientFactory in_process = [](BehaviorVersion) -> std::optional<SharedHttpClient> {
    return std::make_shared<SingleConnectorClient>(std::make_shared<InProcessConnector>());
  };
  auto latest = default_plugins({"test-partition", true, std::nullopt, in_process});
  EXPECT_EQ(builder_names(latest),
            (std::vector<std::string>{"default_http_client_plugin", "default_identity_cache_plugin",
                                      "default_retry_config_plugin", "default_sleep_impl_plugin",
                                      "default_time_source_plugin", "default_timeout_config_plugin",
                                      "EnforceContentLength",
                                      "default_stalled_stream_protection_config_plugin"}));
  ConfigBag bag = bag_of(latest);
  EXPECT_EQ(bag.load<RetryConfig>()->max_attempts, 3u);
  EXPECT_EQ(debug_string(*bag.load<TimeoutConfig>()),
            "TimeoutConfig { connect_timeout: Set(3.1s), read_timeout: Unset, operation_timeout: "
            "Unset, operation_attempt_timeout: Unset }");
  EXPECT_EQ(latest[6]->order(), Order::Overrides);
  EXPECT_EQ(latest[0]->order(), Order::Defaults);

  // With the second field false, retries drop to one attempt even at this recent version.
  auto hand_built = default_plugins({"lumet", false, BehaviorVersion::v2026_01_12(), in_process});
  EXPECT_EQ(bag_of(hand_built).load<RetryConfig>()->max_attempts, 1u);

  auto older =
      default_plugins({"test-partition", true, BehaviorVersion::v2025_08_07(), in_process});
  EXPECT_EQ(older.size(), 7u);
  ConfigBag old_bag = bag_of(older);
  EXPECT_EQ(old_bag.load<RetryConfig>()->max_attempts, 1u);
  EXPECT_EQ(*old_bag.load<TimeoutConfig>(), TimeoutConfig::disabled());
  EXPECT_TRUE(old_bag.load<StalledStreamProtectionConfig>()->upload_enabled);

  auto oldest =
      default_plugins({"test-partition", true, BehaviorVersion::v2023_11_09(), in_process});
  auto* stalled = bag_of(oldest).load<StalledStreamProtectionConfig>();
  EXPECT_FALSE(stalled->upload_enabled);
  EXPECT_TRUE(stalled->download_enabled);
  EXPECT_EQ(stalled->grace_period, std::chrono::seconds(5));
}

// With no factory the first plugin still carries an HTTP client, whose connector metadata prints
// as "http#forgel-http-client-1.x".
TEST(DefaultPlugins, WithoutAFactoryTheHttpClientIsThePooledHttpsClient) {
  auto plugins = default_plugins({"test-partition", true, std::nullopt});
  const auto& http = plugins[0]->runtime_components(RuntimeComponentsBuilder::empty()).get();
  ASSERT_TRUE(http.http_client().has_value());
  auto metadata = http.http_client()->value->connector_metadata();
  ASSERT_TRUE(metadata.has_value());
  EXPECT_EQ(to_string(*metadata), "http#forgel-http-client-1.x");
}

// Retries with 2 attempts need a sleep, while disabled retries do not, and a later layer that
// unsets the retry config is refused even with a sleep. Timeouts all unset or disabled pass
// without a sleep but one set timeout fails. Enabled stalled stream protection needs first a sleep
// and then a time source.
TEST(DefaultPlugins, ValidatorsRefuseConfigurationsThatCannotWork) {
  RuntimeComponentsBuilder no_sleep("client");
  RuntimeComponentsBuilder with_sleep("client");
  with_sleep.set_sleep_impl(std::make_shared<RuntimeSleep>());

  // Wraps one value in a single-layer bag.
  auto bag_with = [](auto value) {
    ConfigBag bag;
    Layer l("l");
    l.store_put(value);
    bag.push_layer(std::move(l));
    return bag;
  };
  RetryConfig two = RetryConfig::standard();
  two.max_attempts = 2;
  auto r = retry_config_validator(no_sleep, bag_with(two));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error()->to_string(),
            "An async sleep implementation is required for retry to work. Please provide a "
            "`sleep_impl` on the config, or disable timeouts.");
  EXPECT_TRUE(retry_config_validator(no_sleep, bag_with(RetryConfig::disabled())).has_value());
  EXPECT_TRUE(retry_config_validator(with_sleep, bag_with(two)).has_value());

  // A later layer that unsets the retry configuration removes it.
  ConfigBag unset = bag_with(two);
  Layer newer("newer");
  // The unset in a newer layer hides the older layer's RetryConfig from loads.
  newer.unset<RetryConfig>();
  unset.push_layer(std::move(newer));
  EXPECT_EQ(retry_config_validator(with_sleep, unset).error()->to_string(),
            "The default retry config was removed, and no other config was put in its place.");

  TimeoutConfig unset_all{};
  EXPECT_TRUE(timeout_config_validator(no_sleep, bag_with(unset_all)).has_value());
  EXPECT_TRUE(timeout_config_validator(no_sleep, bag_with(TimeoutConfig::disabled())).has_value());
  TimeoutConfig one_set{};
  one_set.read_timeout = TimeoutSetting::set(std::chrono::seconds(1));
  EXPECT_FALSE(timeout_config_validator(no_sleep, bag_with(one_set)).has_value());

  EXPECT_TRUE(stalled_stream_protection_validator(
                  no_sleep, bag_with(StalledStreamProtectionConfig::disabled()))
                  .has_value());
  auto stalled = stalled_stream_protection_validator(
      no_sleep, bag_with(StalledStreamProtectionConfig::enabled()));
  ASSERT_FALSE(stalled.has_value());
  EXPECT_TRUE(stalled.error()->to_string().starts_with(
      "An async sleep implementation is required for stalled stream protection"));
  auto no_time = stalled_stream_protection_validator(
      with_sleep, bag_with(StalledStreamProtectionConfig::enabled()));
  EXPECT_EQ(no_time.error()->to_string(),
            "A time source is required for stalled stream protection to work.Please provide a "
            "`time_source` on the config, or disable stalled stream protection.");
}

// A client on the default plugins with the standard retry strategy (jitter fixed at 1), the HTTP
// status classifier and the in-process connector, on a manual clock.
struct StandardClient {
  explicit StandardClient(std::string partition) : partition_(partition) {
    // A jitter source fixed at 1.0 makes the backoffs exactly 1s and then 2s.
    client.strategy = std::make_shared<StandardRetryStrategy>([] { return 1.0; });
    for (auto& p : default_plugins({partition, true, std::nullopt})) {
      client.extra_client_plugins.push_back(p);
    }
    RuntimeComponentsBuilder classifiers("classifiers");
    classifiers.push_retry_classifier(std::make_shared<HttpStatusCodeClassifier>());
    // Pushed after the defaults, this plugin adds the status-code classifier the retry strategy
    // needs to see 5xx answers as retryable.
    client.extra_client_plugins.push_back(std::make_shared<StaticRuntimePlugin>(
        StaticRuntimePlugin().with_runtime_components(std::move(classifiers))));
    RetryConfig retry = RetryConfig::standard();
    retry.max_attempts = 3;
    client.retry_config = retry;
  }
  // get_or_init makes a fresh TokenBucket for an unseen name, so a new partition reads as a full
  // bucket.
  std::size_t quota() {
    return token_bucket_partitions()
        .get_or_init(RetryPartition(partition_), [] { return TokenBucket(); })
        .available_permits();
  }
  TestClient client;
  std::string partition_;
};

// Every answer is 503, so max_attempts 3 gives three requests with sleeps of 1s then 2s between
// them, and the call fails with a ServiceError.
TEST(StandardRetries, AlwaysUnavailableGivesThreeAttemptsWithDoublingBackoff) {
  RecordingLog log;
  StandardClient c("always-503");
  c.client.connector->fallback = {503, "busy"};
  auto out = c.client.call_output();
  ASSERT_FALSE(out.has_value());
  ASSERT_NE(out.error().as<SdkError::ServiceError>(), nullptr);
  EXPECT_EQ(c.client.connector->bodies.size(), 3u);
  EXPECT_EQ(c.client.clock->requested_sleeps(),
            (std::vector<async::ManualClock::duration>{std::chrono::seconds(1),
                                                       std::chrono::seconds(2)}));
  EXPECT_EQ(log.count("delaying for 1s"), 1u);
  EXPECT_EQ(log.count("delaying for 2s"), 1u);
  // Two retries of a transient error cost 10 tokens each of the partition's 500.
  EXPECT_EQ(c.quota(), 480u);
}

TEST(StandardRetries, QuotaAfterAMixedRun) {
  StandardClient c("mixed-run");
  // 503 then 200: the retry's tokens come back with the success.
  c.client.connector->answers = {{503}, {200, "a"}};
  ASSERT_TRUE(c.client.call_output().has_value());
  EXPECT_EQ(c.quota(), 500u);
  // Three 503s: two transient retries of 10 taken and kept.
  c.client.connector->answers = {{503}, {503}, {503}};
  ASSERT_FALSE(c.client.call_output().has_value());
  EXPECT_EQ(c.quota(), 480u);
  // 500 then 200: one more retry, returned on success.
  c.client.connector->answers = {{500}, {200, "b"}};
  ASSERT_TRUE(c.client.call_output().has_value());
  EXPECT_EQ(c.quota(), 480u);
  // A client error is not retried and costs nothing.
  c.client.connector->answers = {{400}};
  ASSERT_FALSE(c.client.call_output().has_value());
  EXPECT_EQ(c.quota(), 480u);
  // Attempts add up as 2 + 3 + 2 + 1 = 8 requests across the four calls.
  EXPECT_EQ(c.client.connector->bodies.size(), 8u);
}

}  // namespace
}  // namespace forgel::orchestrator::testing
