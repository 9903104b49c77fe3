// The validated set of components one operation runs with, its builder, and the runtime plugins
// that contribute configuration layers and partial component sets.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "sdk/forgel-runtime-api/components.h"
#include "sdk/forgel-runtime-api/identity.h"
#include "sdk/forgel-runtime-api/interceptor.h"
#include "sdk/forgel-runtime-api/retry.h"
#include "sdk/forgel-runtime-api/time.h"
#include "sdk/forgel-types/config_bag.h"
#include "sdk/forgel-types/debug.h"
#include "sdk/forgel-types/error.h"

namespace forgel {

// A component with the name of the builder that set it (for diagnostics only).
template <class T>
struct Tracked {
  std::string_view origin;
  T value;
};

template <class T>
void debug_fmt(DebugFormatter& f, const Tracked<T>& t) {
  DebugStruct(f, "Tracked")
      .field("_origin", DebugQuoted{t.origin})
      .field("value", t.value)
      .finish();
}

class RuntimeComponents;

class RuntimeComponentsBuilder {
 public:
  template <class T>
  using Opt = std::optional<Tracked<T>>;
  template <class T>
  using Table = std::optional<std::map<AuthSchemeId, Tracked<T>>>;

  explicit RuntimeComponentsBuilder(std::string_view builder_name) : builder_name_(builder_name) {}

  std::string_view builder_name() const { return builder_name_; }

  // Setters: a present handle replaces the component (with this builder as origin), an absent
  // one clears it.
  RuntimeComponentsBuilder& set_auth_scheme_option_resolver(
      std::optional<SharedAuthSchemeOptionResolver> v);
  RuntimeComponentsBuilder& set_http_client(std::optional<SharedHttpClient> v);
  RuntimeComponentsBuilder& set_endpoint_resolver(std::optional<SharedEndpointResolver> v);
  RuntimeComponentsBuilder& set_identity_cache(std::optional<SharedIdentityCache> v);
  RuntimeComponentsBuilder& set_retry_strategy(std::optional<SharedRetryStrategy> v);
  RuntimeComponentsBuilder& set_time_source(std::optional<SharedTimeSource> v);
  RuntimeComponentsBuilder& set_sleep_impl(std::optional<SharedAsyncSleep> v);

  // Adders.
  RuntimeComponentsBuilder& push_auth_scheme(SharedAuthScheme scheme);
  RuntimeComponentsBuilder& push_identity_resolver(AuthSchemeId scheme_id,
                                                   SharedIdentityResolver resolver);
  RuntimeComponentsBuilder& push_interceptor(SharedInterceptor interceptor);
  RuntimeComponentsBuilder& push_retry_classifier(SharedRetryClassifier classifier);
  RuntimeComponentsBuilder& push_config_validator(SharedConfigValidator validator);

  // Readers.
  const Opt<SharedAuthSchemeOptionResolver>& auth_scheme_option_resolver() const {
    return auth_scheme_option_resolver_;
  }
  const Opt<SharedHttpClient>& http_client() const { return http_client_; }
  const Opt<SharedEndpointResolver>& endpoint_resolver() const { return endpoint_resolver_; }
  const Table<SharedAuthScheme>& auth_schemes() const { return auth_schemes_; }
  const Opt<SharedIdentityCache>& identity_cache() const { return identity_cache_; }
  const Table<SharedIdentityResolver>& identity_resolvers() const { return identity_resolvers_; }
  const std::vector<Tracked<SharedInterceptor>>& interceptors() const { return interceptors_; }
  const std::vector<Tracked<SharedRetryClassifier>>& retry_classifiers() const {
    return retry_classifiers_;
  }
  const Opt<SharedRetryStrategy>& retry_strategy() const { return retry_strategy_; }
  const Opt<SharedTimeSource>& time_source() const { return time_source_; }
  const Opt<SharedAsyncSleep>& sleep_impl() const { return sleep_impl_; }
  const std::vector<Tracked<SharedConfigValidator>>& config_validators() const {
    return config_validators_;
  }

  // Single components of `other` replace ours, tables are merged (other's entries win), lists
  // are appended; the builder name stays ours.
  RuntimeComponentsBuilder merge_from(const RuntimeComponentsBuilder& other) &&;
  RuntimeComponentsBuilder& merge_in(const RuntimeComponentsBuilder& other);

  // Checks the required components (the first missing one is the error) and sorts the retry
  // classifiers by priority (stable).
  std::expected<RuntimeComponents, BoxError> build() const&;
  std::expected<RuntimeComponents, BoxError> build() &&;

  // Every config validator's base check in list order, then the HTTP client's and the identity
  // cache's; the first error.
  VoidResult validate_base_config(const ConfigBag& config) const;

  // The one empty builder named "empty" that plugins without components lend out.
  static const RuntimeComponentsBuilder& empty();

 private:
  friend class RuntimeComponents;
  friend void debug_fmt(DebugFormatter& f, const RuntimeComponentsBuilder& b);
  std::string_view builder_name_;
  Opt<SharedAuthSchemeOptionResolver> auth_scheme_option_resolver_;
  Opt<SharedHttpClient> http_client_;
  Opt<SharedEndpointResolver> endpoint_resolver_;
  Table<SharedAuthScheme> auth_schemes_;
  Opt<SharedIdentityCache> identity_cache_;
  Table<SharedIdentityResolver> identity_resolvers_;
  std::vector<Tracked<SharedInterceptor>> interceptors_;
  std::vector<Tracked<SharedRetryClassifier>> retry_classifiers_;
  Opt<SharedRetryStrategy> retry_strategy_;
  Opt<SharedTimeSource> time_source_;
  Opt<SharedAsyncSleep> sleep_impl_;
  std::vector<Tracked<SharedConfigValidator>> config_validators_;
};

void debug_fmt(DebugFormatter& f, const RuntimeComponentsBuilder& b);

class RuntimeComponents final : public IdentityResolverLookup {
 public:
  const SharedAuthSchemeOptionResolver& auth_scheme_option_resolver() const {
    return auth_scheme_option_resolver_.value;
  }
  std::optional<SharedHttpClient> http_client() const;
  const SharedEndpointResolver& endpoint_resolver() const { return endpoint_resolver_.value; }
  std::optional<SharedAuthScheme> auth_scheme(const AuthSchemeId& id) const;
  const SharedIdentityCache& identity_cache() const { return identity_cache_.value; }
  std::optional<SharedIdentityResolver> identity_resolver(
      const AuthSchemeId& scheme_id) const override;
  const std::vector<Tracked<SharedInterceptor>>& interceptors() const { return interceptors_; }
  // In priority order.
  const std::vector<SharedRetryClassifier>& retry_classifiers() const { return classifiers_; }
  const SharedRetryStrategy& retry_strategy() const { return retry_strategy_.value; }
  std::optional<SharedTimeSource> time_source() const;
  std::optional<SharedAsyncSleep> sleep_impl() const;
  // The same components without copying their shared handles (whose reference counts every
  // thread would write): for hot paths that only use them during the call. Null when unset.
  const TimeSource* time_source_ptr() const {
    return time_source_ ? time_source_->value.get() : nullptr;
  }
  const AsyncSleep* sleep_impl_ptr() const {
    return sleep_impl_ ? sleep_impl_->value.get() : nullptr;
  }
  const std::vector<Tracked<SharedConfigValidator>>& config_validators() const {
    return config_validators_;
  }

  // Every validator object's final check in list order, then the HTTP client's and the identity
  // cache's; the first error.
  VoidResult validate_final_config(const ConfigBag& config) const;

  // Components without the required-component checks: for tests of parts that read only a few
  // components (time source, sleep); the missing required ones are empty handles.
  static RuntimeComponents for_test(RuntimeComponentsBuilder builder);

 private:
  friend class RuntimeComponentsBuilder;
  friend void debug_fmt(DebugFormatter& f, const RuntimeComponents& c);
  RuntimeComponents() = default;
  Tracked<SharedAuthSchemeOptionResolver> auth_scheme_option_resolver_;
  std::optional<Tracked<SharedHttpClient>> http_client_;
  Tracked<SharedEndpointResolver> endpoint_resolver_;
  std::map<AuthSchemeId, Tracked<SharedAuthScheme>> auth_schemes_;
  Tracked<SharedIdentityCache> identity_cache_;
  std::map<AuthSchemeId, Tracked<SharedIdentityResolver>> identity_resolvers_;
  std::vector<Tracked<SharedInterceptor>> interceptors_;
  std::vector<Tracked<SharedRetryClassifier>> retry_classifiers_;
  std::vector<SharedRetryClassifier> classifiers_;
  Tracked<SharedRetryStrategy> retry_strategy_;
  std::optional<Tracked<SharedTimeSource>> time_source_;
  std::optional<Tracked<SharedAsyncSleep>> sleep_impl_;
  std::vector<Tracked<SharedConfigValidator>> config_validators_;
};

void debug_fmt(DebugFormatter& f, const RuntimeComponents& c);

enum class Order : std::uint8_t { Defaults = 0, Overrides = 1, NestedComponents = 2 };
void debug_fmt(DebugFormatter& f, Order o);

// What a plugin's runtime_components gives: a builder it lends, or a newly made one.
class BuilderRef {
 public:
  BuilderRef(const RuntimeComponentsBuilder& borrowed) : v_(&borrowed) {}  // NOLINT
  BuilderRef(RuntimeComponentsBuilder&& owned) : v_(std::move(owned)) {}   // NOLINT
  const RuntimeComponentsBuilder& get() const {
    return v_.index() == 0 ? *std::get<0>(v_) : std::get<1>(v_);
  }
  bool is_owned() const { return v_.index() == 1; }

 private:
  std::variant<const RuntimeComponentsBuilder*, RuntimeComponentsBuilder> v_;
};

class RuntimePlugin {
 public:
  virtual ~RuntimePlugin() = default;
  virtual void fmt_debug(DebugFormatter& f) const { f.write("RuntimePlugin"); }
  virtual Order order() const { return Order::Overrides; }
  virtual std::optional<FrozenLayer> config() const { return std::nullopt; }
  virtual BuilderRef runtime_components(const RuntimeComponentsBuilder& current) const {
    return RuntimeComponentsBuilder::empty();
  }
};

using SharedRuntimePlugin = std::shared_ptr<const RuntimePlugin>;

// A plugin made of fixed parts.
class StaticRuntimePlugin final : public RuntimePlugin {
 public:
  StaticRuntimePlugin() = default;
  StaticRuntimePlugin& with_config(FrozenLayer layer) {
    config_ = std::move(layer);
    return *this;
  }
  StaticRuntimePlugin& with_runtime_components(RuntimeComponentsBuilder b) {
    components_ = std::move(b);
    return *this;
  }
  StaticRuntimePlugin& with_order(Order o) {
    order_ = o;
    return *this;
  }

  void fmt_debug(DebugFormatter& f) const override;
  Order order() const override { return order_.value_or(Order::Overrides); }
  std::optional<FrozenLayer> config() const override { return config_; }
  BuilderRef runtime_components(const RuntimeComponentsBuilder&) const override {
    if (components_) return *components_;
    return RuntimeComponentsBuilder::empty();
  }

 private:
  std::optional<FrozenLayer> config_;
  std::optional<RuntimeComponentsBuilder> components_;
  std::optional<Order> order_;
};

// The client plugins and the operation plugins of one operation, each list sorted by order
// (stable: equal orders keep the order of addition).
class RuntimePlugins {
 public:
  RuntimePlugins() = default;
  RuntimePlugins& with_client_plugin(SharedRuntimePlugin plugin);
  RuntimePlugins& with_operation_plugin(SharedRuntimePlugin plugin);
  template <class P>
  requires std::is_base_of_v<RuntimePlugin, P> RuntimePlugins& with_client_plugin(P plugin) {
    return with_client_plugin(SharedRuntimePlugin(std::make_shared<P>(std::move(plugin))));
  }
  template <class P>
  requires std::is_base_of_v<RuntimePlugin, P> RuntimePlugins& with_operation_plugin(P plugin) {
    return with_operation_plugin(SharedRuntimePlugin(std::make_shared<P>(std::move(plugin))));
  }

  const std::vector<SharedRuntimePlugin>& client_plugins() const { return client_; }
  const std::vector<SharedRuntimePlugin>& operation_plugins() const { return operation_; }

  // Pushes each plugin's layer onto the bag and merges its components, in list order.
  RuntimeComponentsBuilder apply_client_configuration(ConfigBag& config) const;
  RuntimeComponentsBuilder apply_operation_configuration(ConfigBag& config) const;

 private:
  std::vector<SharedRuntimePlugin> client_;
  std::vector<SharedRuntimePlugin> operation_;
};

void debug_fmt(DebugFormatter& f, const RuntimePlugins& p);

// Debug forms of the plain handles: the tuple form named after the handle around the object.
void debug_fmt(DebugFormatter& f, const SharedRuntimePlugin& h);
void debug_fmt(DebugFormatter& f, const SharedAuthScheme& h);
void debug_fmt(DebugFormatter& f, const SharedAuthSchemeOptionResolver& h);
void debug_fmt(DebugFormatter& f, const SharedEndpointResolver& h);
void debug_fmt(DebugFormatter& f, const SharedIdentityCache& h);
void debug_fmt(DebugFormatter& f, const SharedRetryStrategy& h);
void debug_fmt(DebugFormatter& f, const SharedRetryClassifier& h);
void debug_fmt(DebugFormatter& f, const SharedTimeSource& h);
void debug_fmt(DebugFormatter& f, const SharedAsyncSleep& h);
void debug_fmt(DebugFormatter& f, const SharedDnsResolver& h);
void debug_fmt(DebugFormatter& f, const SharedHttpClient& h);
void debug_fmt(DebugFormatter& f, const SharedHttpConnector& h);

}  // namespace forgel
