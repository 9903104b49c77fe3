/*
 * Builds a service client's configuration and runtime plugins, and sends operations through them.
 * ConfigBuilder collects settings into a cloneable layer and runtime components, and build() adds
 * service metadata and freezes a copy into a Config. Client::from_conf stacks the default, config,
 * service, no-auth, metrics and user plugins, validates them once, and keeps them in a shared
 * handle. Each send adds the operation's plugin and, when an override builder is given, its
 * plugins plus a config-override plugin, then runs the type-erased orchestrator.
 */
#include "sdk/client-kit/client.h"

#include <boost/asio/awaitable.hpp>

#include <map>
#include <span>

#include "sdk/forgel-runtime/defaults/default_plugins.h"
#include "sdk/forgel-runtime/http/connection_poisoning.h"
#include "sdk/forgel-runtime/identity/lazy_cache.h"
#include "sdk/forgel-runtime/instances/classifiers.h"
#include "sdk/forgel-runtime/orchestrator/params.h"
#include "sdk/forgel-runtime/orchestrator/shared_plugins.h"
#include "sdk/forgel-runtime/retry/retry_partition.h"
#include "sdk/forgel-runtime/retry/standard_retry_strategy.h"
#include "sdk/forgel-runtime/throughput/minimum_throughput.h"
#include "sdk/forgel-runtime/throughput/stalled_stream.h"
#include "sdk/runtime/auth_schemes.h"
#include "sdk/runtime/features.h"
#include "sdk/runtime/plugins.h"
#include "sdk/types/app_name.h"

namespace nimbra::kit {

using forgel::CloneableLayer;
using forgel::RuntimeComponentsBuilder;
using forgel::SharedRuntimePlugin;

// ---- Configuration ------------------------------------------------------------------------

namespace {

// A frozen copy of a builder's layer under the name that debug output shows for it.
forgel::FrozenLayer freeze_as(const CloneableLayer& layer, std::string_view name) {
  // Each entry is cloned, so the builder's layer stays usable after freezing; an entry that cannot
  // be cloned goes to invariant_failed instead of being skipped.
  forgel::Layer named = forgel::Layer::with_static_name(name);
  for (const auto& [key, box] : layer.layer().items()) {
    auto copy = box.try_clone();
    if (!copy) forgel::invariant_failed("only cloneable types can be inserted");
    named.put_box(key, std::move(*copy));
  }
  return std::move(named).freeze();
}

}  // namespace

// The builder keeps a pointer to the service description, so the ServiceInfo must outlive the
// builder and every Config built from it.
ConfigBuilder::ConfigBuilder(const ServiceInfo& service)
    : service_(&service), layer_(std::string()), components_("service config") {}

ConfigBuilder ConfigBuilder::from_sdk_config(const ServiceInfo& service,
                                             const types::SdkConfig& sdk) {
  ConfigBuilder b(service);
  // Only a present provider is passed on: set_credentials_provider registers it as the nim4
  // resolver, and also as the nim4a resolver when the service offers that scheme.
  if (sdk.credentials_provider()) b.set_credentials_provider(*sdk.credentials_provider());
  b.set_region(sdk.region());
  b.set_use_fips(sdk.use_fips());
  b.set_use_dual_stack(sdk.use_dual_stack());
  // An endpoint URL given in code wins; otherwise the service-specific environment and profile
  // sources (through the loader), else the shared value.
  std::optional<std::string> endpoint;
  // For example, an endpoint set in code has Programmatic origin and is taken as is. Otherwise the
  // service's own setting, under its config key or NIMBRA_ENDPOINT_URL, is looked up, and only
  // when that finds nothing does the shared endpoint_url apply.
  const types::Origin origin = sdk.get_origin("endpoint_url");
  if (origin.inner() == types::Origin::Inner::Programmatic) {
    endpoint = sdk.endpoint_url();
  } else if (sdk.service_config()) {
    endpoint = sdk.service_config()->lookup(
        types::ServiceSettingKey{service.config_key, "endpoint_url", "NIMBRA_ENDPOINT_URL"});
  }
  if (!endpoint) endpoint = sdk.endpoint_url();
  b.set_endpoint_url(std::move(endpoint));
  if (sdk.retry_config()) b.set_retry_config(*sdk.retry_config());
  // No timeouts are stored in the layer yet, so set_timeout_config has nothing to merge and stores
  // the SDK's timeouts as given, when they are present.
  b.set_timeout_config(sdk.timeout_config());
  // These go straight into the components without the builder's setters; an absent one leaves its
  // slot empty, and build() later fills a missing time source with the default.
  if (sdk.sleep_impl()) b.components_.set_sleep_impl(*sdk.sleep_impl());
  if (sdk.http_client()) b.components_.set_http_client(*sdk.http_client());
  if (sdk.time_source()) b.components_.set_time_source(*sdk.time_source());
  // The behavior version is copied even when unset; Client::from_conf refuses a config without
  // one.
  b.behavior_ = sdk.behavior_version();
  b.layer_.store_or_unset(sdk.auth_scheme_preference());
  // The region set is stored only for services that offer nim4a.
  if (service.offers_nim4a) b.set_nim4a_signing_region_set(sdk.nim4a_signing_region_set());
  if (sdk.stalled_stream_protection_config()) {
    b.layer_.store_put(*sdk.stalled_stream_protection_config());
  }
  if (sdk.identity_cache()) b.components_.set_identity_cache(*sdk.identity_cache());
  b.layer_.store_or_unset(sdk.app_name());
  // Each framework metadata entry is appended in turn, so all of them are kept.
  for (const auto& m : sdk.framework_metadata()) b.layer_.store_append(m);
  return b;
}

ConfigBuilder& ConfigBuilder::set_region(std::optional<types::Region> region) {
  layer_.store_or_unset(std::move(region));
  return *this;
}

ConfigBuilder& ConfigBuilder::set_use_fips(std::optional<bool> v) {
  // A present flag is wrapped in its own type, so the layer keeps it apart from the dual-stack
  // flag, which is also a bool.
  layer_.store_or_unset(v ? std::optional<types::UseFips>(types::UseFips{*v}) : std::nullopt);
  return *this;
}

ConfigBuilder& ConfigBuilder::set_use_dual_stack(std::optional<bool> v) {
  layer_.store_or_unset(v ? std::optional<types::UseDualStack>(types::UseDualStack{*v})
                          : std::nullopt);
  return *this;
}

ConfigBuilder& ConfigBuilder::set_endpoint_url(std::optional<std::string> url) {
  layer_.store_or_unset(url ? std::optional<types::EndpointUrl>(types::EndpointUrl{std::move(*url)})
                            : std::nullopt);
  return *this;
}

ConfigBuilder& ConfigBuilder::set_use_global_endpoint(bool v) {
  // Unlike the optional setters, this always stores a value, false included.
  layer_.store_put(UseGlobalEndpoint{v});
  return *this;
}

ConfigBuilder& ConfigBuilder::set_credentials_provider(
    std::optional<SharedCredentialsProvider> provider) {
  // An absent provider leaves the resolvers already registered in place.
  if (!provider) return *this;
  if (service_->offers_nim4a) {
    // For a service offering nim4a, the same provider backs both schemes.
    components_.push_identity_resolver("nim4a", provider->as_identity_resolver());
  }
  components_.push_identity_resolver("nim4", provider->as_identity_resolver());
  return *this;
}

ConfigBuilder& ConfigBuilder::set_nim4a_signing_region_set(
    std::optional<types::SigningRegionSet> set) {
  layer_.store_or_unset(std::move(set));
  return *this;
}

ConfigBuilder& ConfigBuilder::set_auth_scheme_preference(
    std::optional<types::AuthSchemePreference> p) {
  layer_.store_or_unset(std::move(p));
  return *this;
}

ConfigBuilder& ConfigBuilder::set_identity_resolver(forgel::AuthSchemeId scheme,
                                                    forgel::SharedIdentityResolver resolver) {
  components_.push_identity_resolver(std::move(scheme), std::move(resolver));
  return *this;
}

ConfigBuilder& ConfigBuilder::push_auth_scheme(forgel::SharedAuthScheme scheme) {
  components_.push_auth_scheme(std::move(scheme));
  return *this;
}

ConfigBuilder& ConfigBuilder::set_timeout_config(std::optional<forgel::TimeoutConfig> timeouts) {
  if (!timeouts) return *this;
  // Fields left unset in the new timeouts are taken from the stored ones, so successive calls
  // merge: a value stored for one timeout survives a later call that sets only another.
  if (const auto* stored = layer_.load<forgel::TimeoutConfig>()) {
    timeouts->take_unset_values(*stored);
  }
  layer_.store_put(std::move(*timeouts));
  return *this;
}

ConfigBuilder& ConfigBuilder::set_retry_config(std::optional<forgel::RetryConfig> retry) {
  // An absent retry config keeps the stored one; unlike set_region, this setter and the two below
  // never clear a value.
  if (retry) layer_.store_put(std::move(*retry));
  return *this;
}

ConfigBuilder& ConfigBuilder::set_retry_partition(std::optional<std::string> name) {
  if (name) layer_.store_put(forgel::RetryPartition(std::move(*name)));
  return *this;
}

ConfigBuilder& ConfigBuilder::set_stalled_stream_protection(
    std::optional<forgel::StalledStreamProtectionConfig> config) {
  if (config) layer_.store_put(std::move(*config));
  return *this;
}

ConfigBuilder& ConfigBuilder::set_http_client(std::optional<forgel::SharedHttpClient> client) {
  components_.set_http_client(std::move(client));
  return *this;
}

ConfigBuilder& ConfigBuilder::set_sleep_impl(std::optional<forgel::SharedAsyncSleep> sleep) {
  components_.set_sleep_impl(std::move(sleep));
  return *this;
}

ConfigBuilder& ConfigBuilder::set_time_source(std::optional<forgel::SharedTimeSource> ts) {
  components_.set_time_source(std::move(ts));
  return *this;
}

ConfigBuilder& ConfigBuilder::set_identity_cache(std::optional<forgel::SharedIdentityCache> c) {
  components_.set_identity_cache(std::move(c));
  return *this;
}

ConfigBuilder& ConfigBuilder::set_endpoint_resolver(
    std::optional<forgel::SharedEndpointResolver> resolver) {
  components_.set_endpoint_resolver(std::move(resolver));
  return *this;
}

ConfigBuilder& ConfigBuilder::set_behavior_version(std::optional<forgel::BehaviorVersion> v) {
  behavior_ = v;
  return *this;
}

ConfigBuilder& ConfigBuilder::push_interceptor(forgel::SharedInterceptor interceptor) {
  components_.push_interceptor(std::move(interceptor));
  return *this;
}

ConfigBuilder& ConfigBuilder::push_runtime_plugin(SharedRuntimePlugin plugin) {
  // Plugins are kept in the order pushed; Client::from_conf adds them after all of its built-in
  // client plugins.
  plugins_.push_back(std::move(plugin));
  return *this;
}

Config ConfigBuilder::build() && {
  // A missing time source gets the default here, so every built Config carries one.
  if (!components_.time_source()) components_.set_time_source(forgel::default_time_source());
  // Service identity and signing name come from the ServiceInfo on every build, whatever the
  // builder held.
  layer_.store_put(
      types::ApiMetadata{std::string(service_->service_id), std::string(service_->version)});
  layer_.store_put(types::SigningName(std::string(service_->signing_name)));
  // The signing region mirrors the region, and with no region no signing region is stored; a
  // region of r1, for example, stores r1 as the signing region.
  if (const auto* region = layer_.load<types::Region>()) {
    layer_.store_put(types::SigningRegion(region->as_str()));
  }
  // Plugins read the frozen copy. The unfrozen layer moves into the Config as well, so to_builder
  // can hand it back out for editing.
  forgel::FrozenLayer frozen = freeze_as(layer_, service_->config_layer);
  Config c(*service_, std::move(frozen), std::move(layer_), std::move(components_));
  c.plugins_ = std::move(plugins_);
  c.behavior_ = behavior_;
  return c;
}

std::optional<types::Region> Config::region() const {
  if (const auto* r = config_.load<types::Region>()) return *r;
  return std::nullopt;
}

// The builder gets the cloneable layer rather than the frozen one, so it can be edited and built
// again; entries that build() stored come along with it.
ConfigBuilder Config::to_builder() const {
  ConfigBuilder b(*service_);
  b.layer_ = cloneable_;
  b.components_ = components_;
  b.plugins_ = plugins_;
  b.behavior_ = behavior_;
  return b;
}

void debug_fmt(forgel::DebugFormatter& f, const Config& c) {
  forgel::DebugStruct(f, "Config")
      .field("config", c.config_)
      .field("cloneable", c.cloneable_)
      .field("runtime_components", c.components_)
      .field("runtime_plugins", c.plugins_)
      .field("behavior_version", c.behavior_)
      .finish();
}

void debug_fmt(forgel::DebugFormatter& f, const ConfigBuilder& b) {
  forgel::DebugStruct(f, "Builder")
      .field("config", b.layer_)
      .field("runtime_components", b.components_)
      .field("runtime_plugins", b.plugins_)
      .field("behavior_version", b.behavior_)
      .finish();
}

void Client::fmt_handle(forgel::DebugFormatter& f) const {
  forgel::DebugStruct(f, "Handle")
      .field("conf", handle_->conf)
      .field("runtime_plugins", handle_->plugins)
      .finish();
}

// The handle is printed through a callback over a void pointer, which is cast back to Client to
// reach fmt_handle.
void debug_fmt(forgel::DebugFormatter& f, const Client& c) {
  forgel::DebugStruct(f, "Client")
      .field_erased("handle", &c,
                    [](const void* p, forgel::DebugFormatter& f) {
                      static_cast<const Client*>(p)->fmt_handle(f);
                    })
      .finish();
}

// ---- Plugins ------------------------------------------------------------------------------

void debug_fmt(forgel::DebugFormatter& f, const AuthParams& p) {
  forgel::DebugStruct(f, "Params").field("operation_name", p.operation_name).finish();
}

namespace {

// Turns each scheme id into an option, keeping the given order.
std::vector<forgel::AuthSchemeOption> options_of(std::span<const std::string_view> ids) {
  std::vector<forgel::AuthSchemeOption> out;
  out.reserve(ids.size());
  for (std::string_view id : ids) out.emplace_back(forgel::AuthSchemeId(id));
  return out;
}

// The auth options of an operation: its own list when the service names it, else the service's
// defaults. Lists are copied out, never lent.
class DefaultAuthSchemeResolver {
 public:
  explicit DefaultAuthSchemeResolver(const ServiceInfo& service)
      : service_defaults_(options_of(service.auth_defaults)) {
    for (const auto& o : service.auth_overrides) {
      operation_overrides_.emplace(std::string(o.operation), options_of(o.schemes));
    }
  }
  // Returns a copy. An operation with an override entry gets exactly that list, even an empty one;
  // any other operation gets the service defaults.
  std::vector<forgel::AuthSchemeOption> resolve(const AuthParams& params) const {
    auto found = operation_overrides_.find(params.operation_name);
    return found != operation_overrides_.end() ? found->second : service_defaults_;
  }
  friend void debug_fmt(forgel::DebugFormatter& f, const DefaultAuthSchemeResolver& r) {
    forgel::DebugStruct(f, "DefaultAuthSchemeResolver")
        .field("service_defaults", r.service_defaults_)
        .field("operation_overrides", r.operation_overrides_)
        .finish();
  }

 private:
  std::vector<forgel::AuthSchemeOption> service_defaults_;
  std::map<std::string, std::vector<forgel::AuthSchemeOption>> operation_overrides_;
};

// Takes the client's auth parameters out of the orchestrator's before asking the resolver.
class DowncastParams final : public forgel::AuthSchemeOptionResolver {
 public:
  explicit DowncastParams(const ServiceInfo& service) : inner_(service) {}
  void fmt_debug(forgel::DebugFormatter& f) const override {
    forgel::DebugTuple(f, "DowncastParams").field(inner_).finish();
  }
  base::Awaitable<std::expected<std::vector<forgel::AuthSchemeOption>, forgel::BoxError>>
  resolve_auth_scheme_options_v2(const forgel::AuthSchemeOptionResolverParams& params,
                                 const forgel::ConfigBag&) const override {
    // The orchestrator's params are type-erased; params of any other type give an error rather
    // than the service defaults.
    const AuthParams* p = params.get<AuthParams>();
    if (p == nullptr) {
      co_return std::unexpected(forgel::box_error("params of expected type was not present"));
    }
    co_return inner_.resolve(*p);
  }

 private:
  DefaultAuthSchemeResolver inner_;
};

// Records an endpoint URL override in the call's feature list.
class EndpointOverrideFeatureTrackerInterceptor final : public forgel::Interceptor {
 public:
  std::string_view name() const override { return "EndpointOverrideFeatureTrackerInterceptor"; }
  std::uint32_t implemented_hooks() const override {
    return forgel::hook_bit(forgel::Hook::ReadBeforeExecution);
  }
  forgel::HookResult read_before_execution(const forgel::InterceptorContext&,
                                           forgel::ConfigBag& config) override {
    // Only presence counts: any endpoint URL in the config bag, whether from the client or an
    // override, marks the call.
    if (config.load<types::EndpointUrl>() != nullptr) {
      config.interceptor_state().store_append(runtime::SdkFeature::EndpointOverride);
    }
    return {};
  }
};

// The service's own plugin: the combined auth-and-endpoint marker in the service's layer, the
// auth option resolver, the endpoint resolver over the rules, then connection poisoning, the
// status classifier, the retry-mode tracker, the standard interceptors, the signing schemes and
// the endpoint-override and observability trackers.
class ServiceRuntimePlugin final : public forgel::RuntimePlugin {
 public:
  ServiceRuntimePlugin(const ServiceInfo& service, SharedPartitionResolver partitions)
      : components_("ServiceRuntimePlugin") {
    // The hook can add service-specific entries before the orchestration marker is stored.
    forgel::Layer layer = forgel::Layer::with_static_name(service.service_layer);
    if (service.extend_service_layer != nullptr) service.extend_service_layer(layer);
    layer.store_put(forgel::orchestrator::AuthSchemeAndEndpointOrchestrationV2{});
    config_ = std::move(layer).freeze();
    components_.set_auth_scheme_option_resolver(std::make_shared<DowncastParams>(service));
    components_.set_endpoint_resolver(
        std::make_shared<RulesEndpointResolver>(*service.rules, std::move(partitions)));
    components_.push_interceptor(forgel::SharedInterceptor::permanent(
        std::make_shared<forgel::ConnectionPoisoningInterceptor>()));
    components_.push_retry_classifier(std::make_shared<forgel::HttpStatusCodeClassifier>());
    components_.push_interceptor(forgel::SharedInterceptor::permanent(
        std::make_shared<runtime::RetryModeFeatureTrackerInterceptor>()));
    runtime::push_standard_interceptors(components_);
    components_.push_auth_scheme(std::make_shared<const runtime::Nim4AuthScheme>());
    // nim4 is always offered, and nim4a only when the service offers it. set_credentials_provider
    // registers a nim4a resolver under the same condition.
    if (service.offers_nim4a) {
      components_.push_auth_scheme(std::make_shared<const runtime::Nim4aAuthScheme>());
    }
    components_.push_interceptor(forgel::SharedInterceptor::permanent(
        std::make_shared<EndpointOverrideFeatureTrackerInterceptor>()));
    components_.push_interceptor(forgel::SharedInterceptor::permanent(
        std::make_shared<forgel::instances::ObservabilityFeatureTrackerInterceptor>()));
  }
  void fmt_debug(forgel::DebugFormatter& f) const override {
    forgel::DebugStruct(f, "ServiceRuntimePlugin")
        .field("config", config_)
        .field("runtime_components", components_)
        .finish();
  }
  forgel::Order order() const override { return forgel::Order::Defaults; }
  std::optional<forgel::FrozenLayer> config() const override { return config_; }
  forgel::BuilderRef runtime_components(const RuntimeComponentsBuilder&) const override {
    return components_;
  }

 private:
  std::optional<forgel::FrozenLayer> config_;
  RuntimeComponentsBuilder components_;
};

// Whether the service's auth table lets the operation be signed (an override naming only
// "noAuth" does not).
bool is_signed(const ServiceInfo& service, std::string_view operation) {
  // Only the first override naming the operation counts. For example, Ping: [noAuth] makes Ping
  // unsigned, and Put: [noAuth, nim4] keeps Put signed. An empty override list also makes the
  // operation unsigned, while an operation with no override is signed.
  for (const AuthOverride& o : service.auth_overrides) {
    if (o.operation != operation) continue;
    for (std::string_view scheme : o.schemes) {
      if (scheme != "noAuth") return true;
    }
    return false;
  }
  return true;
}

class OperationPlugin final : public forgel::RuntimePlugin {
 public:
  OperationPlugin(const ServiceInfo& service, const OperationInfo& op)
      : name_(op.name), components_(op.name) {
    forgel::Layer layer{std::string(op.name)};
    layer.store_put(op.serializer);
    layer.store_put(op.deserializer);
    // The operation name is the only auth parameter; DowncastParams reads it back to choose
    // between the override list and the defaults.
    layer.store_put(forgel::AuthSchemeOptionResolverParams(AuthParams{std::string(op.name)}));
    if (op.sensitive_output) layer.store_put(forgel::orchestrator::SensitiveOutput{});
    layer.store_put(
        forgel::orchestrator::Metadata{std::string(op.name), std::string(service.service_name)});
    // Region, region set and name come from the endpoint and the client; the options are the
    // header-signing defaults. An operation that is never signed stores none.
    if (is_signed(service, op.name)) layer.store_put(runtime::Nim4OperationSigningConfig{});
    // The frozen layer is built once per plugin, so every call using this plugin sees the same
    // operation entries.
    config_ = std::move(layer).freeze();
    components_.push_interceptor(forgel::SharedInterceptor::permanent(
        std::make_shared<forgel::StalledStreamProtectionInterceptor>(
            forgel::minimum_throughput_bodies())));
    // The interceptor is named after the operation, so an operation Ping gives
    // PingEndpointParamsInterceptor. It also gets the input type's name and id and the operation's
    // params.
    components_.push_interceptor(
        forgel::SharedInterceptor::permanent(std::make_shared<EndpointParamsInterceptor>(
            std::string(op.name) + "EndpointParamsInterceptor", std::string(op.input_type),
            op.input_type_id, op.params)));
    // Operation classifiers are added in the order the operation lists them.
    for (const auto& c : op.classifiers) components_.push_retry_classifier(c);
  }
  // Debug output shows only the operation name.
  void fmt_debug(forgel::DebugFormatter& f) const override { f.write(name_); }
  std::optional<forgel::FrozenLayer> config() const override { return config_; }
  forgel::BuilderRef runtime_components(const RuntimeComponentsBuilder&) const override {
    return components_;
  }

 private:
  std::string_view name_;
  std::optional<forgel::FrozenLayer> config_;
  RuntimeComponentsBuilder components_;
};

class ConfigOverridePlugin final : public forgel::RuntimePlugin {
 public:
  ConfigOverridePlugin(forgel::FrozenLayer layer, RuntimeComponentsBuilder components)
      : config_(std::move(layer)), components_(std::move(components)) {}
  void fmt_debug(forgel::DebugFormatter& f) const override {
    forgel::DebugStruct(f, "ConfigOverrideRuntimePlugin")
        .field("config", config_)
        .field("components", components_)
        .finish();
  }
  std::optional<forgel::FrozenLayer> config() const override { return config_; }
  forgel::BuilderRef runtime_components(const RuntimeComponentsBuilder&) const override {
    return components_;
  }

 private:
  std::optional<forgel::FrozenLayer> config_;
  RuntimeComponentsBuilder components_;
};

}  // namespace

SharedRuntimePlugin config_override_plugin(ConfigBuilder o) {
  // Like build(), an override copies its region into the signing region, so overriding the region
  // also overrides the signing region; no service metadata is added here.
  if (const auto* region = o.layer_.load<types::Region>()) {
    o.layer_.store_put(types::SigningRegion(region->as_str()));
  }
  const auto& resolvers = o.components_.identity_resolvers();
  // For example, an override with credentials but no cache gets a fresh lazy cache with one
  // partition; with no resolvers, or with a cache of its own, nothing is added.
  if (resolvers && !resolvers->empty() && !o.components_.identity_cache()) {
    // Identities of overriding credentials never come from the client's cache.
    o.components_.set_identity_cache(forgel::LazyCacheBuilder().max_partitions(1).build());
  }
  // The layer is frozen under the service's override name. The override's own plugins are not
  // carried here; call_plugins takes them separately.
  return std::make_shared<ConfigOverridePlugin>(freeze_as(o.layer_, o.service_->override_layer),
                                                std::move(o.components_));
}

SharedRuntimePlugin operation_plugin(const ServiceInfo& service, const OperationInfo& op) {
  return std::make_shared<OperationPlugin>(service, op);
}

SharedRuntimePlugin service_runtime_plugin(const ServiceInfo& service,
                                           SharedPartitionResolver partitions) {
  return std::make_shared<ServiceRuntimePlugin>(service, std::move(partitions));
}

// ---- The client ---------------------------------------------------------------------------

std::expected<Client, forgel::BoxError> Client::from_conf(Config config) {
  const ServiceInfo& service = config.service();
  // Partition data is loaded for each client built, and a failed load becomes a boxed error
  // carrying its text.
  auto partitions = load_partitions(service.crate);
  if (!partitions) return std::unexpected(forgel::box_error(partitions.error().text()));
  if (!config.behavior_version()) {
    return std::unexpected(forgel::box_error(
        "Invalid client configuration: A behavior major version must be set when sending a "
        "request or constructing a client. You must set it during client construction or by "
        "enabling the `behavior-version-latest` build option."));
  }
  // For example, a retry partition svc with region r1 gives svc-r1, and without a region just svc,
  // so clients of different regions get different partition names.
  std::string partition_name(service.retry_partition);
  if (auto region = config.region()) partition_name += "-" + region->as_str();

  forgel::RuntimePlugins plugins;
  forgel::orchestrator::DefaultPluginSettings defaults;
  defaults.retry_partition_name = std::move(partition_name);
  defaults.cloud_sdk_client = true;
  defaults.behavior_version = config.behavior_version();
  // Plugin order is: the defaults first, then the config's layer and components, the service
  // plugin, no-auth, metrics, and last the user's plugins.
  for (auto& p : forgel::orchestrator::default_plugins(std::move(defaults))) {
    plugins.with_client_plugin(std::move(p));
  }
  plugins.with_client_plugin(forgel::StaticRuntimePlugin()
                                 .with_config(config.layer())
                                 .with_runtime_components(config.runtime_components()));
  plugins.with_client_plugin(service_runtime_plugin(service, *partitions));
  plugins.with_client_plugin(forgel::orchestrator::NoAuthRuntimePlugin());
  // Metrics use the config's time source, which build() fills in; the default applies otherwise.
  auto metrics = forgel::orchestrator::MetricsRuntimePlugin::builder()
                     .with_scope(service.metrics_scope)
                     .with_time_source(config.runtime_components().time_source()
                                           ? config.runtime_components().time_source()->value
                                           : forgel::default_time_source())
                     .build();
  if (!metrics) return std::unexpected(std::move(metrics).error());
  plugins.with_client_plugin(std::move(*metrics));
  for (const auto& p : config.runtime_plugins()) plugins.with_client_plugin(p);

  forgel::ConfigBag bag;
  // The client plugins are applied here only to validate the base config. The bag and the built
  // components are then dropped, and the plugins are kept in the handle for each call.
  RuntimeComponentsBuilder built = plugins.apply_client_configuration(bag);
  if (auto v = built.validate_base_config(bag); !v) {
    return std::unexpected(
        forgel::box_error("Invalid client configuration: " + v.error()->to_string()));
  }
  // The handle is shared and const, so copies of a Client share one configuration and plugin set.
  return Client(std::make_shared<const Handle>(Handle{std::move(config), std::move(plugins)}));
}

forgel::RuntimePlugins Client::call_plugins(const OperationInfo& op,
                                            std::optional<ConfigBuilder> override_config) const {
  // Without an override, only the client and operation plugins run.
  std::vector<SharedRuntimePlugin> extra;
  if (override_config) {
    // The override's own plugins come first, then the plugin that carries its settings.
    extra = override_config->runtime_plugins();
    extra.push_back(config_override_plugin(std::move(*override_config)));
  }
  return forgel::instances::operation_runtime_plugins(
      handle_->plugins, operation_plugin(handle_->conf.service(), op), extra);
}

base::Awaitable<std::expected<forgel::TypeErasedBox, forgel::instances::SdkError>> Client::send(
    const OperationInfo& op, forgel::TypeErasedBox input,
    std::optional<ConfigBuilder> override_config) const {
  // Input and output stay type-erased; the service and operation names go to the orchestrator
  // alongside the per-call plugins.
  return forgel::instances::send_erased(handle_->conf.service().service_name, op.name,
                                        std::move(input),
                                        call_plugins(op, std::move(override_config)));
}

}  // namespace nimbra::kit
