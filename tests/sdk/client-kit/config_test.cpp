// Client configuration: what a builder takes from the shared configuration, the time-out merge,
// what build stores, and the per-call override plugin.

#include <gtest/gtest.h>

#include "sdk/client-kit/client.h"
#include "sdk/credential-types/credentials.h"

namespace nimbra::kit {
namespace {

constexpr ConditionRow kConditions[] = {{Condition::EndpointSet}};
constexpr ResultRow kResults[] = {{ResultRow::Kind::Error, "No endpoint rule matched"},
                                  {ResultRow::Kind::EndpointText}};
constexpr NodeRow kNodes[] = {{-1, 1, -1}, {0, result_ref(1), -1}};
constexpr RuleSet kRules{kConditions, kResults, kNodes};
constexpr ServiceInfo kService{
    "Test", "test", "1.0.0", "test", "Test", "test", "nimbra-sdk-test", "test::Config", &kRules};

// A loader that knows a service-specific endpoint URL.
class Loader final : public types::ServiceConfigSource {
 public:
  std::optional<std::string> lookup(const types::ServiceSettingKey& key) const override {
    if (key.service_id == "Test" && key.env_name == "NIMBRA_ENDPOINT_URL") {
      return std::string("http://service-specific");
    }
    return std::nullopt;
  }
};

std::optional<std::string> endpoint_of(const ConfigBuilder& b) {
  const auto* v = b.layer().load<types::EndpointUrl>();
  return v ? std::optional<std::string>(v->url) : std::nullopt;
}

TEST(ClientConfig, EndpointUrlPrecedence) {
  // Given in code: wins over the service-specific source.
  auto code = types::SdkConfig::builder();
  code.set_endpoint_url("http://from-code");
  code.insert_origin("endpoint_url", types::Origin::shared_programmatic());
  code.set_service_config(std::make_shared<Loader>());
  EXPECT_EQ(endpoint_of(ConfigBuilder::from_sdk_config(kService, code.build())),
            "http://from-code");
  // From the environment: the loader's service-specific value wins.
  auto env = types::SdkConfig::builder();
  env.set_endpoint_url("http://from-env");
  env.insert_origin("endpoint_url", types::Origin::environment_variable(types::OriginKind::Shared));
  env.set_service_config(std::make_shared<Loader>());
  EXPECT_EQ(endpoint_of(ConfigBuilder::from_sdk_config(kService, env.build())),
            "http://service-specific");
  // Nothing anywhere: explicitly unset.
  auto none = ConfigBuilder::from_sdk_config(kService, types::SdkConfig::builder().build());
  EXPECT_EQ(endpoint_of(none), std::nullopt);
  EXPECT_NE(none.layer().get_value<types::EndpointUrl>(), nullptr);
}

TEST(ClientConfig, RegionAndBuild) {
  auto shared = types::SdkConfig::builder().build();
  Config no_region = ConfigBuilder::from_sdk_config(kService, shared).build();
  EXPECT_FALSE(no_region.region().has_value());
  EXPECT_EQ(no_region.layer().load<types::SigningRegion>(), nullptr);

  ConfigBuilder b(kService);
  b.set_region(types::Region("eu-west-1"));
  Config c = std::move(b).build();
  EXPECT_EQ(c.layer().load<types::SigningRegion>()->as_str(), "eu-west-1");
  EXPECT_EQ(c.layer().load<types::ApiMetadata>()->service_id, "test");
  // Back to a builder, another region, built again: only region and signing region differ.
  ConfigBuilder again = c.to_builder();
  again.set_region(types::Region("zz-east-1"));
  Config d = std::move(again).build();
  EXPECT_EQ(d.region()->as_str(), "zz-east-1");
  EXPECT_EQ(d.layer().load<types::SigningRegion>()->as_str(), "zz-east-1");
  EXPECT_EQ(c.region()->as_str(), "eu-west-1");
}

TEST(ClientConfig, TimeoutsMergePerField) {
  using forgel::TimeoutSetting;
  using std::chrono::seconds;
  ConfigBuilder b(kService);
  forgel::TimeoutConfig first;
  first.connect_timeout = TimeoutSetting::set(seconds(1));
  first.operation_timeout = TimeoutSetting::set(seconds(30));
  b.set_timeout_config(first);
  forgel::TimeoutConfig second;
  second.read_timeout = TimeoutSetting::set(seconds(5));
  second.connect_timeout = TimeoutSetting::disabled();
  b.set_timeout_config(second);
  b.set_timeout_config(std::nullopt);
  const auto* t = b.layer().load<forgel::TimeoutConfig>();
  EXPECT_EQ(t->connect_timeout, TimeoutSetting::disabled());
  EXPECT_EQ(t->read_timeout, TimeoutSetting::set(seconds(5)));
  EXPECT_EQ(t->operation_timeout, TimeoutSetting::set(seconds(30)));
  EXPECT_EQ(t->operation_attempt_timeout, TimeoutSetting::unset());
}

TEST(ClientConfig, OverridePluginFollowsRegionAndIsolatesCredentials) {
  ConfigBuilder o(kService);
  o.set_region(types::Region("ap-south-1"));
  o.set_credentials_provider(SharedCredentialsProvider::from_credentials(
      Credentials("AK", "SK", std::nullopt, std::nullopt, "test")));
  auto plugin = config_override_plugin(std::move(o));
  EXPECT_EQ(plugin->order(), forgel::Order::Overrides);
  EXPECT_EQ(plugin->config()->load<types::SigningRegion>()->as_str(), "ap-south-1");
  forgel::RuntimeComponentsBuilder empty("x");
  EXPECT_TRUE(plugin->runtime_components(empty).get().identity_cache().has_value());

  ConfigBuilder plain(kService);
  auto no_creds = config_override_plugin(std::move(plain));
  EXPECT_FALSE(no_creds->runtime_components(empty).get().identity_cache().has_value());
}

}  // namespace
}  // namespace nimbra::kit
