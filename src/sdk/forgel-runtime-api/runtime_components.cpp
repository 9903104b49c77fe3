/*
 * Builds, merges and checks the set of components one operation runs with, and applies runtime
 * plugins to produce them. Plugins are kept in client and operation lists sorted by order; apply
 * walks a list, pushes each plugin's config layer onto the bag and merges the plugin's builder
 * into one accumulating builder. build() then rejects a builder that lacks a required component,
 * stable-sorts the retry classifiers by priority and moves every field into a RuntimeComponents,
 * which hands the components out through accessors. Base validation runs on the builder, final
 * validation on the built components, and each stops at the first error.
 */
#include "sdk/forgel-runtime-api/runtime_components.h"

#include <algorithm>

#include "sdk/forgel-runtime-api/log.h"

namespace forgel {

namespace {

// The origin stored is this builder's name view, not a copy, so a component records the builder
// whose setter placed it.
template <class T>
void set_opt(std::optional<Tracked<T>>& field, std::optional<T> v, std::string_view origin) {
  if (v) {
    field = Tracked<T>{origin, std::move(*v)};
  } else {
    field.reset();
  }
}

// The whole Tracked is copied, so a merged component keeps the origin of the builder that first
// set it. An absent other leaves ours untouched, so merging never clears a component; only a
// setter given nullopt does.
template <class T>
void merge_opt(std::optional<Tracked<T>>& mine, const std::optional<Tracked<T>>& other) {
  if (other) mine = other;
}

// Entries are keyed by scheme id and other's win. Example: mine {a:x}, other {a:y, b:z} gives
// {a:y, b:z}. A present but empty other still makes ours present, and build() checks presence, not
// size.
template <class T>
void merge_table(RuntimeComponentsBuilder::Table<T>& mine,
                 const RuntimeComponentsBuilder::Table<T>& other) {
  if (!other) return;
  if (!mine) mine.emplace();
  for (const auto& [k, v] : *other) mine->insert_or_assign(k, v);
}

// Duplicates are kept: ours come first, then other's in their own order.
template <class T>
void append(std::vector<T>& mine, const std::vector<T>& other) {
  mine.insert(mine.end(), other.begin(), other.end());
}

BoxError missing(std::string_view text) { return box_error(std::string(text)); }

}  // namespace

RuntimeComponentsBuilder& RuntimeComponentsBuilder::set_auth_scheme_option_resolver(
    std::optional<SharedAuthSchemeOptionResolver> v) {
  set_opt(auth_scheme_option_resolver_, std::move(v), builder_name_);
  return *this;
}
RuntimeComponentsBuilder& RuntimeComponentsBuilder::set_http_client(
    std::optional<SharedHttpClient> v) {
  set_opt(http_client_, std::move(v), builder_name_);
  return *this;
}
RuntimeComponentsBuilder& RuntimeComponentsBuilder::set_endpoint_resolver(
    std::optional<SharedEndpointResolver> v) {
  set_opt(endpoint_resolver_, std::move(v), builder_name_);
  return *this;
}
RuntimeComponentsBuilder& RuntimeComponentsBuilder::set_identity_cache(
    std::optional<SharedIdentityCache> v) {
  set_opt(identity_cache_, std::move(v), builder_name_);
  return *this;
}
RuntimeComponentsBuilder& RuntimeComponentsBuilder::set_retry_strategy(
    std::optional<SharedRetryStrategy> v) {
  set_opt(retry_strategy_, std::move(v), builder_name_);
  return *this;
}
RuntimeComponentsBuilder& RuntimeComponentsBuilder::set_time_source(
    std::optional<SharedTimeSource> v) {
  set_opt(time_source_, std::move(v), builder_name_);
  return *this;
}
RuntimeComponentsBuilder& RuntimeComponentsBuilder::set_sleep_impl(
    std::optional<SharedAsyncSleep> v) {
  set_opt(sleep_impl_, std::move(v), builder_name_);
  return *this;
}

// Keyed by the scheme's own id, so pushing a second scheme with the same id replaces the first
// rather than adding to it.
RuntimeComponentsBuilder& RuntimeComponentsBuilder::push_auth_scheme(SharedAuthScheme scheme) {
  if (!auth_schemes_) auth_schemes_.emplace();
  // Read before the move below, which leaves scheme empty.
  AuthSchemeId id = scheme->scheme_id();
  auth_schemes_->insert_or_assign(std::move(id),
                                  Tracked<SharedAuthScheme>{builder_name_, std::move(scheme)});
  return *this;
}

// Keyed by the id given, not by anything read from the resolver; a repeated id replaces the
// earlier resolver.
RuntimeComponentsBuilder& RuntimeComponentsBuilder::push_identity_resolver(
    AuthSchemeId scheme_id, SharedIdentityResolver resolver) {
  if (!identity_resolvers_) identity_resolvers_.emplace();
  identity_resolvers_->insert_or_assign(
      std::move(scheme_id), Tracked<SharedIdentityResolver>{builder_name_, std::move(resolver)});
  return *this;
}

// The list setters keep every push, duplicates included, in push order.
RuntimeComponentsBuilder& RuntimeComponentsBuilder::push_interceptor(SharedInterceptor i) {
  interceptors_.push_back({builder_name_, std::move(i)});
  return *this;
}

RuntimeComponentsBuilder& RuntimeComponentsBuilder::push_retry_classifier(SharedRetryClassifier c) {
  retry_classifiers_.push_back({builder_name_, std::move(c)});
  return *this;
}

RuntimeComponentsBuilder& RuntimeComponentsBuilder::push_config_validator(SharedConfigValidator v) {
  config_validators_.push_back({builder_name_, std::move(v)});
  return *this;
}

// Each field kind follows its helper: single components replace, tables merge by key, lists
// append. Nothing in o can remove a component of ours.
RuntimeComponentsBuilder& RuntimeComponentsBuilder::merge_in(const RuntimeComponentsBuilder& o) {
  merge_opt(auth_scheme_option_resolver_, o.auth_scheme_option_resolver_);
  merge_opt(http_client_, o.http_client_);
  merge_opt(endpoint_resolver_, o.endpoint_resolver_);
  merge_table(auth_schemes_, o.auth_schemes_);
  merge_opt(identity_cache_, o.identity_cache_);
  merge_table(identity_resolvers_, o.identity_resolvers_);
  append(interceptors_, o.interceptors_);
  append(retry_classifiers_, o.retry_classifiers_);
  merge_opt(retry_strategy_, o.retry_strategy_);
  merge_opt(time_source_, o.time_source_);
  merge_opt(sleep_impl_, o.sleep_impl_);
  append(config_validators_, o.config_validators_);
  return *this;
}

// Rvalue-only: it merges into this builder and then moves it out, so the builder it is called on
// is left moved-from.
RuntimeComponentsBuilder RuntimeComponentsBuilder::merge_from(
    const RuntimeComponentsBuilder& other) && {
  merge_in(other);
  return std::move(*this);
}

// Builds a copy, so this builder stays usable; the rvalue overload moves its fields out and sorts
// its classifier list in place.
std::expected<RuntimeComponents, BoxError> RuntimeComponentsBuilder::build() const& {
  return RuntimeComponentsBuilder(*this).build();
}

// Checks run in this fixed order and the first missing component is the error. Example: a builder
// lacking both the endpoint resolver and the retry strategy reports only the endpoint resolver.
// The HTTP client, time source and sleep stay optional, and every list may be empty.
std::expected<RuntimeComponents, BoxError> RuntimeComponentsBuilder::build() && {
  if (!auth_scheme_option_resolver_) {
    return std::unexpected(
        missing("the `auth_scheme_option_resolver` runtime component is required"));
  }
  if (!endpoint_resolver_) {
    return std::unexpected(missing("the `endpoint_resolver` runtime component is required"));
  }
  if (!auth_schemes_) {
    return std::unexpected(missing("at least one `auth_schemes` runtime component is required"));
  }
  if (!identity_cache_) {
    return std::unexpected(missing("the `identity_cache` runtime component is required"));
  }
  if (!identity_resolvers_) {
    return std::unexpected(
        missing("at least one `identity_resolvers` runtime component is required"));
  }
  if (!retry_strategy_) {
    return std::unexpected(missing("the `retry_strategy` runtime component is required"));
  }
  // Ascending by priority value, and stable, so equal values keep push order. Example: classifiers
  // pushed with priorities 20, 0, 10, 0 end as 0, 0 (in push order), 10, 20.
  std::stable_sort(retry_classifiers_.begin(), retry_classifiers_.end(),
                   [](const auto& a, const auto& b) {
                     return a.value->priority().value() < b.value->priority().value();
                   });
  RuntimeComponents c;
  c.auth_scheme_option_resolver_ = std::move(*auth_scheme_option_resolver_);
  c.http_client_ = std::move(http_client_);
  c.endpoint_resolver_ = std::move(*endpoint_resolver_);
  c.auth_schemes_ = std::move(*auth_schemes_);
  c.identity_cache_ = std::move(*identity_cache_);
  c.identity_resolvers_ = std::move(*identity_resolvers_);
  c.interceptors_ = std::move(interceptors_);
  c.retry_classifiers_ = std::move(retry_classifiers_);
  // Filled after the sort, so the plain handle list returned by retry_classifiers() has the same
  // order as the tracked list.
  for (const auto& t : c.retry_classifiers_) c.classifiers_.push_back(t.value);
  c.retry_strategy_ = std::move(*retry_strategy_);
  c.time_source_ = std::move(time_source_);
  c.sleep_impl_ = std::move(sleep_impl_);
  c.config_validators_ = std::move(config_validators_);
  return c;
}

// Runs before build, on the builder itself, so validators see components that may still be
// missing. The order is: the validators in list order, then the HTTP client, then the identity
// cache. The first failing result is returned unchanged.
VoidResult RuntimeComponentsBuilder::validate_base_config(const ConfigBag& config) const {
  for (const auto& v : config_validators_) {
    if (auto r = v.value.validate_base_client_config(*this, config); !r) return r;
  }
  if (http_client_) {
    if (auto r = http_client_->value->validate_base_client_config(*this, config); !r) return r;
  }
  if (identity_cache_) {
    if (auto r = identity_cache_->value->validate_base_client_config(*this, config); !r) return r;
  }
  return {};
}

// A function-local static, created once on first call; the language makes that initialisation
// thread-safe. The default runtime_components of RuntimePlugin lends it out, so a plugin with no
// components adds nothing when merged.
const RuntimeComponentsBuilder& RuntimeComponentsBuilder::empty() {
  static const RuntimeComponentsBuilder kEmpty("empty");
  return kEmpty;
}

namespace {

template <class T>
void opt_field(DebugStruct& s, std::string_view name, const std::optional<Tracked<T>>& v) {
  s.field(name, v);
}

}  // namespace

// Fields are written in declaration order, with the builder name quoted.
void debug_fmt(DebugFormatter& f, const RuntimeComponentsBuilder& b) {
  DebugStruct s(f, "RuntimeComponentsBuilder");
  s.field("builder_name", DebugQuoted{b.builder_name_});
  s.field("auth_scheme_option_resolver", b.auth_scheme_option_resolver_);
  s.field("http_client", b.http_client_);
  s.field("endpoint_resolver", b.endpoint_resolver_);
  s.field("auth_schemes", b.auth_schemes_);
  s.field("identity_cache", b.identity_cache_);
  s.field("identity_resolvers", b.identity_resolvers_);
  s.field("interceptors", b.interceptors_);
  s.field("retry_classifiers", b.retry_classifiers_);
  s.field("retry_strategy", b.retry_strategy_);
  s.field("time_source", b.time_source_);
  s.field("sleep_impl", b.sleep_impl_);
  s.field("config_validators", b.config_validators_);
  s.finish();
}

// The builder is taken by value and its fields are copied, not moved. Required components the
// builder lacks stay default-constructed Tracked values with null handles. Classifiers are sorted
// exactly as in build(), so tests see the same order.
RuntimeComponents RuntimeComponents::for_test(RuntimeComponentsBuilder b) {
  RuntimeComponents c;
  if (b.auth_scheme_option_resolver_)
    c.auth_scheme_option_resolver_ = *b.auth_scheme_option_resolver_;
  c.http_client_ = b.http_client_;
  if (b.endpoint_resolver_) c.endpoint_resolver_ = *b.endpoint_resolver_;
  if (b.auth_schemes_) c.auth_schemes_ = *b.auth_schemes_;
  if (b.identity_cache_) c.identity_cache_ = *b.identity_cache_;
  if (b.identity_resolvers_) c.identity_resolvers_ = *b.identity_resolvers_;
  c.interceptors_ = b.interceptors_;
  c.retry_classifiers_ = b.retry_classifiers_;
  std::stable_sort(c.retry_classifiers_.begin(), c.retry_classifiers_.end(),
                   [](const auto& x, const auto& y) {
                     return x.value->priority().value() < y.value->priority().value();
                   });
  for (const auto& t : c.retry_classifiers_) c.classifiers_.push_back(t.value);
  if (b.retry_strategy_) c.retry_strategy_ = *b.retry_strategy_;
  c.time_source_ = b.time_source_;
  c.sleep_impl_ = b.sleep_impl_;
  c.config_validators_ = b.config_validators_;
  return c;
}

// Returns a copy of the shared handle, or nullopt when no client was set.
std::optional<SharedHttpClient> RuntimeComponents::http_client() const {
  if (!http_client_) return std::nullopt;
  return http_client_->value;
}

// Yields nullopt for an unknown id instead of inserting an entry.
std::optional<SharedAuthScheme> RuntimeComponents::auth_scheme(const AuthSchemeId& id) const {
  auto it = auth_schemes_.find(id);
  if (it == auth_schemes_.end()) return std::nullopt;
  return it->second.value;
}

std::optional<SharedIdentityResolver> RuntimeComponents::identity_resolver(
    const AuthSchemeId& scheme_id) const {
  auto it = identity_resolvers_.find(scheme_id);
  if (it == identity_resolvers_.end()) return std::nullopt;
  return it->second.value;
}

std::optional<SharedTimeSource> RuntimeComponents::time_source() const {
  if (!time_source_) return std::nullopt;
  return time_source_->value;
}

std::optional<SharedAsyncSleep> RuntimeComponents::sleep_impl() const {
  if (!sleep_impl_) return std::nullopt;
  return sleep_impl_->value;
}

// Validators for which is_function() is true are skipped, so only validator objects take part in
// the final check; the first-error rule matches the base check.
VoidResult RuntimeComponents::validate_final_config(const ConfigBag& config) const {
  for (const auto& v : config_validators_) {
    if (v.value.is_function()) continue;
    if (auto r = v.value.validate_final_config(*this, config); !r) return r;
  }
  if (http_client_) {
    if (auto r = http_client_->value->validate_final_config(*this, config); !r) return r;
  }
  // When every earlier check passes, the identity cache's result is the whole result.
  return identity_cache_.value->validate_final_config(*this, config);
}

void debug_fmt(DebugFormatter& f, const RuntimeComponents& c) {
  DebugStruct s(f, "RuntimeComponents");
  s.field("auth_scheme_option_resolver", c.auth_scheme_option_resolver_);
  s.field("http_client", c.http_client_);
  s.field("endpoint_resolver", c.endpoint_resolver_);
  s.field("auth_schemes", c.auth_schemes_);
  s.field("identity_cache", c.identity_cache_);
  s.field("identity_resolvers", c.identity_resolvers_);
  s.field("interceptors", c.interceptors_);
  s.field("retry_classifiers", c.retry_classifiers_);
  s.field("retry_strategy", c.retry_strategy_);
  s.field("time_source", c.time_source_);
  s.field("sleep_impl", c.sleep_impl_);
  s.field("config_validators", c.config_validators_);
  s.finish();
}

// Each of the three enumerators returns from its own case.
void debug_fmt(DebugFormatter& f, Order o) {
  switch (o) {
    case Order::Defaults:
      f.write("Defaults");
      return;
    case Order::Overrides:
      f.write("Overrides");
      return;
    case Order::NestedComponents:
      f.write("NestedComponents");
      return;
  }
}

void StaticRuntimePlugin::fmt_debug(DebugFormatter& f) const {
  DebugStruct(f, "StaticRuntimePlugin")
      .field("config", config_)
      .field("runtime_components", components_)
      .field("order", order_)
      .finish();
}

namespace {

// Inserts before the first plugin whose order is strictly greater, so equal orders keep insertion
// order. Example: for [Defaults, Overrides, NestedComponents], a new Overrides lands after the
// existing Overrides and before NestedComponents.
void insert_by_order(std::vector<SharedRuntimePlugin>& list, SharedRuntimePlugin plugin) {
  auto order = static_cast<int>(plugin->order());
  auto it = std::find_if(list.begin(), list.end(), [&](const SharedRuntimePlugin& p) {
    return static_cast<int>(p->order()) > order;
  });
  list.insert(it, std::move(plugin));
}

// A fresh builder named builder_name collects the result. Each plugin's layer is pushed onto the
// bag before its components are requested, and the plugin is handed the builder accumulated so
// far. Because later merges replace single components, plugins later in the list, and so those of
// higher order, win.
RuntimeComponentsBuilder apply(const std::vector<SharedRuntimePlugin>& plugins, ConfigBag& config,
                               std::string_view message, std::string_view builder_name) {
  log::emit(log::Level::Trace, "nimbra_forgel_runtime_api::client::runtime_plugin",
            std::string(message));
  RuntimeComponentsBuilder builder(builder_name);
  for (const auto& plugin : plugins) {
    if (auto layer = plugin->config()) config.push_shared_layer(std::move(*layer));
    // next may borrow or own its builder. It lives until the end of this iteration, which is long
    // enough, because merge_in copies handles out of it.
    BuilderRef next = plugin->runtime_components(builder);
    builder.merge_in(next.get());
  }
  return builder;
}

}  // namespace

// The template overload wraps a plugin value with make_shared and then calls this one.
RuntimePlugins& RuntimePlugins::with_client_plugin(SharedRuntimePlugin plugin) {
  insert_by_order(client_, std::move(plugin));
  return *this;
}

RuntimePlugins& RuntimePlugins::with_operation_plugin(SharedRuntimePlugin plugin) {
  insert_by_order(operation_, std::move(plugin));
  return *this;
}

// The builder name is a string literal with static storage, so the origins viewing it stay valid
// after this call.
RuntimeComponentsBuilder RuntimePlugins::apply_client_configuration(ConfigBag& config) const {
  return apply(client_, config, "applying client runtime plugins", "apply_client_configuration");
}

RuntimeComponentsBuilder RuntimePlugins::apply_operation_configuration(ConfigBag& config) const {
  return apply(operation_, config, "applying operation runtime plugins",
               "apply_operation_configuration");
}

namespace {

// The object is passed type-erased: a raw pointer plus a non-capturing lambda that casts it back
// to T and calls its fmt_debug. A null handle prints as None inside the same tuple form.
template <class T>
void handle_tuple(DebugFormatter& f, std::string_view name, const std::shared_ptr<const T>& h) {
  DebugTuple t(f, name);
  if (h) {
    t.field_erased(h.get(), [](const void* p, DebugFormatter& df) {
      static_cast<const T*>(p)->fmt_debug(df);
    });
  } else {
    t.field_raw("None");
  }
  t.finish();
}

}  // namespace

void debug_fmt(DebugFormatter& f, const SharedRuntimePlugin& h) {
  handle_tuple(f, "SharedRuntimePlugin", h);
}
void debug_fmt(DebugFormatter& f, const SharedAuthScheme& h) {
  handle_tuple(f, "SharedAuthScheme", h);
}
void debug_fmt(DebugFormatter& f, const SharedAuthSchemeOptionResolver& h) {
  handle_tuple(f, "SharedAuthSchemeOptionResolver", h);
}
void debug_fmt(DebugFormatter& f, const SharedEndpointResolver& h) {
  handle_tuple(f, "SharedEndpointResolver", h);
}
void debug_fmt(DebugFormatter& f, const SharedIdentityCache& h) {
  handle_tuple(f, "SharedIdentityCache", h);
}
void debug_fmt(DebugFormatter& f, const SharedRetryStrategy& h) {
  handle_tuple(f, "SharedRetryStrategy", h);
}
void debug_fmt(DebugFormatter& f, const SharedRetryClassifier& h) {
  handle_tuple(f, "SharedRetryClassifier", h);
}
void debug_fmt(DebugFormatter& f, const SharedTimeSource& h) {
  handle_tuple(f, "SharedTimeSource", h);
}
void debug_fmt(DebugFormatter& f, const SharedAsyncSleep& h) {
  handle_tuple(f, "SharedAsyncSleep", h);
}
void debug_fmt(DebugFormatter& f, const SharedDnsResolver& h) {
  handle_tuple(f, "SharedDnsResolver", h);
}
void debug_fmt(DebugFormatter& f, const SharedHttpConnector& h) {
  handle_tuple(f, "SharedHttpConnector", h);
}
// Unlike the other handles, the client is shown in struct form, under a field named selector.
void debug_fmt(DebugFormatter& f, const SharedHttpClient& h) {
  DebugStruct s(f, "SharedHttpClient");
  if (h) {
    s.field_erased("selector", h.get(), [](const void* p, DebugFormatter& df) {
      static_cast<const HttpClient*>(p)->fmt_debug(df);
    });
  } else {
    s.field_raw("selector", "None");
  }
  s.finish();
}

// Both lists are read through the public accessors, already in order.
void debug_fmt(DebugFormatter& f, const RuntimePlugins& p) {
  DebugStruct(f, "RuntimePlugins")
      .field("client_plugins", p.client_plugins())
      .field("operation_plugins", p.operation_plugins())
      .finish();
}

}  // namespace forgel
