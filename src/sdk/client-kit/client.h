#pragma once

// The client kit: what the five service clients share of configuration, construction and the
// operation pipeline. A client describes itself once (ServiceInfo: names, version, rule table)
// and each operation once (OperationInfo: names, protocol serializer and deserializer, endpoint
// parameter source, auth scheme, classifiers); the kit builds the configuration layers, the
// client plugins, the per-call plugins and the erased call.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/client-kit/endpoint_rules.h"
#include "sdk/credential-types/provider.h"
#include "sdk/forgel-runtime-api/runtime_components.h"
#include "sdk/forgel-runtime-api/stalled_stream.h"
#include "sdk/forgel-runtime/instances/operation_glue.h"
#include "sdk/forgel-types/behavior_version.h"
#include "sdk/forgel-types/config_bag.h"
#include "sdk/forgel-types/retry_config.h"
#include "sdk/types/region.h"
#include "sdk/types/sdk_config.h"

namespace nimbra::kit {

// An operation whose auth options are not the service's defaults.
struct AuthOverride {
  std::string_view operation;
  std::span<const std::string_view> schemes;
};

inline constexpr std::string_view kNim4Only[] = {"nim4"};

// What a client says about itself.
struct ServiceInfo {
  std::string_view service_name;     // "Vaultra": spans and operation metadata
  std::string_view service_id;       // "vaultra": API metadata
  std::string_view version;          // the client's version, for the user agent
  std::string_view signing_name;     // "vaultra"
  std::string_view config_key;       // service id of the endpoint-URL lookup ("Vaultra")
  std::string_view retry_partition;  // "vaultra" ("vaultra-<region>" with a region)
  std::string_view metrics_scope;    // "nimbra-sdk-vaultra"
  std::string_view config_layer;     // the frozen configuration layer's name
  const RuleSet* rules;
  // The client registers the "nim4a" (ECDSA) scheme beside "nim4", and the credentials and the
  // shared configuration's region set serve both schemes.
  bool offers_nim4a = false;
  std::string_view service_layer = "";   // the service runtime plugin's layer
  std::string_view override_layer = "";  // the per-call override plugin's layer
  // The auth options of every operation, and of the operations named here (matched exactly).
  std::span<const std::string_view> auth_defaults = kNim4Only;
  std::span<const AuthOverride> auth_overrides = {};
  // "nimbra_sdk_vaultra": the module path under which the client's own records are written.
  std::string_view crate = "";
  // Stores the client's own entries in the service layer, before the orchestration marker
  // (the certificate client's idempotency-token provider).
  void (*extend_service_layer)(forgel::Layer& layer) = nullptr;
};

class ConfigBuilder;

// A client's immutable configuration.
class Config {
 public:
  const ServiceInfo& service() const { return *service_; }
  std::optional<types::Region> region() const;
  const forgel::FrozenLayer& layer() const { return config_; }
  const forgel::RuntimeComponentsBuilder& runtime_components() const { return components_; }
  const std::vector<forgel::SharedRuntimePlugin>& runtime_plugins() const { return plugins_; }
  const std::optional<forgel::BehaviorVersion>& behavior_version() const { return behavior_; }
  ConfigBuilder to_builder() const;

  // Config { config, cloneable, runtime_components, runtime_plugins, behavior_version }
  friend void debug_fmt(forgel::DebugFormatter& f, const Config& c);

 private:
  friend class ConfigBuilder;
  Config(const ServiceInfo& s, forgel::FrozenLayer l, forgel::CloneableLayer c,
         forgel::RuntimeComponentsBuilder rc)
      : service_(&s), config_(std::move(l)), cloneable_(std::move(c)), components_(std::move(rc)) {}
  const ServiceInfo* service_;
  forgel::FrozenLayer config_;
  forgel::CloneableLayer cloneable_;
  forgel::RuntimeComponentsBuilder components_;
  std::vector<forgel::SharedRuntimePlugin> plugins_;
  std::optional<forgel::BehaviorVersion> behavior_;
};

// The mutable builder of a Config, also the form of a per-call override.
class ConfigBuilder {
 public:
  explicit ConfigBuilder(const ServiceInfo& service);
  // Fills a builder from the shared configuration.
  static ConfigBuilder from_sdk_config(const ServiceInfo& service, const types::SdkConfig& sdk);

  // A region is stored; none stores an explicit unset that hides older layers.
  ConfigBuilder& set_region(std::optional<types::Region> region);
  ConfigBuilder& set_use_fips(std::optional<bool> v);
  ConfigBuilder& set_use_dual_stack(std::optional<bool> v);
  ConfigBuilder& set_endpoint_url(std::optional<std::string> url);
  ConfigBuilder& set_use_global_endpoint(bool v);
  // The provider serves "nim4" (and "nim4a" first, for a client that offers it).
  ConfigBuilder& set_credentials_provider(std::optional<SharedCredentialsProvider> provider);
  // The region set "nim4a" signs for; none stores an explicit unset.
  ConfigBuilder& set_nim4a_signing_region_set(std::optional<types::SigningRegionSet> set);
  // The order in which the call prefers auth schemes ("nim4a" before "nim4", say).
  ConfigBuilder& set_auth_scheme_preference(std::optional<types::AuthSchemePreference> p);
  // Registers a resolver for a scheme (a bearer-token provider, a test identity).
  ConfigBuilder& set_identity_resolver(forgel::AuthSchemeId scheme,
                                       forgel::SharedIdentityResolver resolver);
  ConfigBuilder& push_auth_scheme(forgel::SharedAuthScheme scheme);
  // Each time-out the incoming configuration leaves unset keeps the stored one.
  ConfigBuilder& set_timeout_config(std::optional<forgel::TimeoutConfig> timeouts);
  ConfigBuilder& set_retry_config(std::optional<forgel::RetryConfig> retry);
  ConfigBuilder& set_retry_partition(std::optional<std::string> name);
  ConfigBuilder& set_stalled_stream_protection(
      std::optional<forgel::StalledStreamProtectionConfig> config);
  ConfigBuilder& set_http_client(std::optional<forgel::SharedHttpClient> client);
  ConfigBuilder& set_sleep_impl(std::optional<forgel::SharedAsyncSleep> sleep);
  ConfigBuilder& set_time_source(std::optional<forgel::SharedTimeSource> time_source);
  ConfigBuilder& set_identity_cache(std::optional<forgel::SharedIdentityCache> cache);
  ConfigBuilder& set_endpoint_resolver(std::optional<forgel::SharedEndpointResolver> resolver);
  ConfigBuilder& set_behavior_version(std::optional<forgel::BehaviorVersion> v);
  ConfigBuilder& push_interceptor(forgel::SharedInterceptor interceptor);
  ConfigBuilder& push_runtime_plugin(forgel::SharedRuntimePlugin plugin);

  const forgel::CloneableLayer& layer() const { return layer_; }
  const forgel::RuntimeComponentsBuilder& runtime_components() const { return components_; }
  const std::vector<forgel::SharedRuntimePlugin>& runtime_plugins() const { return plugins_; }

  Config build() &&;

  // Builder { config, runtime_components, runtime_plugins, behavior_version }
  friend void debug_fmt(forgel::DebugFormatter& f, const ConfigBuilder& b);

 private:
  friend class Config;
  friend forgel::SharedRuntimePlugin config_override_plugin(ConfigBuilder override_config);
  const ServiceInfo* service_;
  forgel::CloneableLayer layer_;
  forgel::RuntimeComponentsBuilder components_;
  std::vector<forgel::SharedRuntimePlugin> plugins_;
  std::optional<forgel::BehaviorVersion> behavior_;
};

// The per-call plugin made from an override builder: its layer (signing region following its
// region) and components (a fresh identity cache when it brings credentials of its own).
forgel::SharedRuntimePlugin config_override_plugin(ConfigBuilder override_config);

// An operation's description, from which the kit builds the operation's runtime plugin.
struct OperationInfo {
  std::string_view name;   // "GetSecretValue"
  std::string input_type;  // "GetSecretValueInput"
  bool sensitive_output = false;
  forgel::SharedRequestSerializer serializer;
  forgel::SharedResponseDeserializer deserializer;
  ParamsSource params;
  forgel::TypeId input_type_id;
  // The operation's own classifiers (error-code, modelled-as-retryable, transient).
  std::vector<forgel::SharedRetryClassifier> classifiers;
};

forgel::SharedRuntimePlugin operation_plugin(const ServiceInfo& service, const OperationInfo& op);

// The auth parameters an operation's plugin stores for the service's auth option resolver.
struct AuthParams {
  std::string operation_name;
};
void debug_fmt(forgel::DebugFormatter& f, const AuthParams& p);

// The service's own client plugin: the auth option resolver over the service's table, the
// endpoint resolver over its rules, and the client-level interceptors, classifier and schemes in
// their fixed order.
forgel::SharedRuntimePlugin service_runtime_plugin(const ServiceInfo& service,
                                                   SharedPartitionResolver partitions);

// A built client: its configuration and client plugins, shared by every call and clone.
class Client {
 public:
  // Fails when the configuration cannot work (no behaviour version, a failed validation, a
  // custom partitions file that cannot be read).
  static std::expected<Client, forgel::BoxError> from_conf(Config config);

  const Config& config() const { return handle_->conf; }
  const forgel::RuntimePlugins& runtime_plugins() const { return handle_->plugins; }

  // The plugins of one call: the client's, the operation's, and an override's.
  forgel::RuntimePlugins call_plugins(const OperationInfo& op,
                                      std::optional<ConfigBuilder> override_config) const;

  // The erased call of one operation.
  // Takes references: await at once; do not spawn.
  base::Awaitable<std::expected<forgel::TypeErasedBox, forgel::instances::SdkError>> send(
      const OperationInfo& op, forgel::TypeErasedBox input,
      std::optional<ConfigBuilder> override_config) const;

  // Client { handle: Handle { conf, runtime_plugins } }
  friend void debug_fmt(forgel::DebugFormatter& f, const Client& c);
  // Handle { conf, runtime_plugins }: the part a fluent builder prints as its `handle`.
  void fmt_handle(forgel::DebugFormatter& f) const;

 private:
  struct Handle {
    Config conf;
    forgel::RuntimePlugins plugins;
  };
  explicit Client(std::shared_ptr<const Handle> h) : handle_(std::move(h)) {}
  std::shared_ptr<const Handle> handle_;
};

template <class In, class Out, class Err>
class OperationCustomization;

// What every operation's fluent builder shares: the client, the input being built, the call's
// override and the send. A client derives one builder per operation, adding the input's setters.
template <class In, class Out, class Err>
class FluentBuilder {
 public:
  using Outcome = std::expected<Out, forgel::instances::OperationCallError<Err>>;

  // This call only: settings layered over the client's configuration.
  void set_config_override(ConfigBuilder override_config) {
    override_ = std::move(override_config);
  }
  In& input() { return input_; }
  // Sends the operation with the input built so far. Defined in internal/typed_send.h; each
  // client instantiates it for its operations.
  base::Awaitable<Outcome> send();
  // This call with interceptors, plugins and an override of its own (replacing one set here).
  OperationCustomization<In, Out, Err> customize() && {
    return OperationCustomization<In, Out, Err>(std::move(*this));
  }

 protected:
  // `name { handle, inner, config_override }`, the input printed by `fmt_inner`.
  template <class InnerFmt>
  void fmt_fluent(forgel::DebugFormatter& f, std::string_view name, InnerFmt fmt_inner) const {
    forgel::DebugStruct(f, name)
        .field_erased("handle", &client_,
                      [](const void* p, forgel::DebugFormatter& f) {
                        static_cast<const Client*>(p)->fmt_handle(f);
                      })
        .field_erased("inner", &input_,
                      [](const void* p, forgel::DebugFormatter& f) {
                        InnerFmt{}(f, *static_cast<const In*>(p));
                      })
        .field("config_override", override_)
        .finish();
  }

  friend class OperationCustomization<In, Out, Err>;
  FluentBuilder(const Client& client, const OperationInfo& op) : client_(client), op_(&op) {}
  Client client_;
  const OperationInfo* op_;
  In input_;
  std::optional<ConfigBuilder> override_;
};

// One call customized: interceptors and runtime plugins for it alone, and its own override. On
// send they all go into the override (an empty one when none was set), which the call then
// layers over the client's configuration.
template <class In, class Out, class Err>
class OperationCustomization {
 public:
  explicit OperationCustomization(FluentBuilder<In, Out, Err> builder)
      : builder_(std::move(builder)) {}
  OperationCustomization& config_override(ConfigBuilder override_config) {
    override_ = std::move(override_config);
    return *this;
  }
  OperationCustomization& interceptor(forgel::SharedInterceptor interceptor) {
    interceptors_.push_back(std::move(interceptor));
    return *this;
  }
  OperationCustomization& runtime_plugin(forgel::SharedRuntimePlugin plugin) {
    plugins_.push_back(std::move(plugin));
    return *this;
  }
  base::Awaitable<typename FluentBuilder<In, Out, Err>::Outcome> send() {
    ConfigBuilder o =
        override_ ? std::move(*override_) : ConfigBuilder(builder_.client_.config().service());
    for (auto& i : interceptors_) o.push_interceptor(std::move(i));
    for (auto& p : plugins_) o.push_runtime_plugin(std::move(p));
    builder_.set_config_override(std::move(o));
    return builder_.send();
  }

 private:
  std::vector<forgel::SharedInterceptor> interceptors_;
  std::vector<forgel::SharedRuntimePlugin> plugins_;
  FluentBuilder<In, Out, Err> builder_;
  std::optional<ConfigBuilder> override_;
};

// What every service client shares: construction from a configuration, the configuration and
// the kit client. `Self` gives a private constructor from a kit Client and befriends this class.
template <class Self>
class ServiceClient {
 public:
  static std::expected<Self, forgel::BoxError> from_conf(Config config) {
    auto inner = Client::from_conf(std::move(config));
    if (!inner) return std::unexpected(std::move(inner).error());
    return Self(std::move(*inner));
  }
  const Config& config() const { return inner_.config(); }
  const Client& inner() const { return inner_; }

 protected:
  explicit ServiceClient(Client inner) : inner_(std::move(inner)) {}
  Client inner_;
};

}  // namespace nimbra::kit
