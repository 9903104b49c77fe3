/*
 * Implements the out-of-line parts of the hand-built operation: the static resolvers' debug output
 * and resolution, and the OperationParts setters that pair each component with the config-bag
 * entry the orchestrator later loads for it. Each setter writes into the shared `config` layer and
 * `components` builder. `build` then moves both into one StaticRuntimePlugin, placed after the
 * default plugins and before the added ones.
 */
#include "sdk/forgel-runtime/operation/operation_builder.h"

#include <boost/asio/awaitable.hpp>

#include "sdk/forgel-runtime/defaults/default_plugins.h"
#include "sdk/forgel-runtime/http/connection_poisoning.h"
#include "sdk/forgel-runtime/identity/lazy_cache.h"
#include "sdk/forgel-runtime/orchestrator/params.h"
#include "sdk/forgel-runtime/orchestrator/shared_plugins.h"
#include "sdk/forgel-runtime/retry/standard_retry_strategy.h"
#include "sdk/forgel-types/endpoint.h"

namespace forgel::operation {

void debug_fmt(DebugFormatter& f, Unit) { f.write("()"); }

void StaticUriEndpointResolver::fmt_debug(DebugFormatter& f) const {
  DebugStruct(f, "StaticUriEndpointResolver").field("endpoint", endpoint_).finish();
}

// The resolver params are ignored, and each call builds a fresh Endpoint from the stored URL, so
// every request resolves to the same address.
base::Awaitable<std::expected<Endpoint, BoxError>> StaticUriEndpointResolver::resolve_endpoint(
    const EndpointResolverParams&) const {
  co_return Endpoint::builder().url(endpoint_).build();
}

void StaticAuthSchemeOptionResolver::fmt_debug(DebugFormatter& f) const {
  DebugStruct(f, "StaticAuthSchemeOptionResolver").field("auth_scheme_options", ids_).finish();
}

base::Awaitable<std::expected<std::vector<AuthSchemeOption>, BoxError>>
StaticAuthSchemeOptionResolver::resolve_auth_scheme_options_v2(
    const AuthSchemeOptionResolverParams&, const ConfigBag&) const {
  // Each id becomes an option with no properties, in the stored order, so the orchestrator tries
  // them in that order unless an AuthSchemePreference reorders them.
  std::vector<AuthSchemeOption> options;
  options.reserve(ids_.size());
  for (const auto& id : ids_) options.emplace_back(id);
  co_return options;
}

void OperationParts::http_client(SharedHttpClient client) {
  components.set_http_client(std::move(client));
}

void OperationParts::endpoint_url(std::string_view url) {
  // The unit params are stored because the legacy auth path fails an invariant when
  // EndpointResolverParams is absent from the bag; the static resolver ignores them anyway.
  config.store_put(EndpointResolverParams(Unit{}));
  components.set_endpoint_resolver(std::make_shared<StaticUriEndpointResolver>(std::string(url)));
}

void OperationParts::no_retry() {
  components.set_retry_strategy(std::make_shared<NeverRetryStrategy>());
}

void OperationParts::standard_retry(const RetryConfig& retry) {
  // The strategy is made without arguments, and the RetryConfig goes into the operation layer,
  // where it can be loaded from the config bag.
  config.store_put(retry);
  components.set_retry_strategy(std::make_shared<StandardRetryStrategy>());
}

void OperationParts::no_auth() {
  // orchestrate_auth fails an invariant without AuthSchemeOptionResolverParams, so no-auth stores
  // the unit params next to a resolver that offers only the no-auth id.
  config.store_put(AuthSchemeOptionResolverParams(Unit{}));
  components.set_auth_scheme_option_resolver(
      std::make_shared<StaticAuthSchemeOptionResolver>(std::vector<AuthSchemeId>{kNoAuthSchemeId}));
  // The scheme must also be registered, because orchestrate_auth records an offered id with no
  // registered scheme as NoAuthScheme and moves on to the next option.
  components.push_auth_scheme(std::make_shared<orchestrator::NoAuthScheme>());
  components.set_identity_cache(no_identity_cache());
  // A fresh handle, so a fresh identity-cache partition.
  components.push_identity_resolver(
      kNoAuthSchemeId,
      SharedIdentityResolver(std::make_shared<const orchestrator::NoAuthIdentityResolver>()));
}

void OperationParts::with_connection_poisoning() {
  components.push_interceptor(
      SharedInterceptor::with_disable_check(std::make_shared<ConnectionPoisoningInterceptor>()));
}

RuntimePlugins OperationParts::build(std::string& service, std::string& operation) && {
  if (!service_name) invariant_failed("service_name required");
  if (!operation_name) invariant_failed("operation_name required");
  service = *service_name;
  operation = *operation_name;
  // Metadata is stored before the layer is frozen below, so the frozen config carries the
  // operation and service names.
  config.store_put(orchestrator::Metadata{operation, service});

  RuntimePlugins plugins;
  orchestrator::DefaultPluginSettings settings;
  // The service name doubles as the retry partition name.
  settings.retry_partition_name = service;
  settings.cloud_sdk_client = false;
  settings.behavior_version = behavior_version;
  for (auto& p : orchestrator::default_plugins(std::move(settings)))
    plugins.with_client_plugin(std::move(p));

  // The collected layer and components travel as a single plugin. `config` and `components` are
  // moved from, which is why build can be called only on an rvalue.
  StaticRuntimePlugin own;
  own.with_config(std::move(config).freeze());
  own.with_runtime_components(std::move(components));
  plugins.with_client_plugin(std::move(own));
  for (auto& p : runtime_plugins) plugins.with_client_plugin(std::move(p));
  return plugins;
}

}  // namespace forgel::operation
