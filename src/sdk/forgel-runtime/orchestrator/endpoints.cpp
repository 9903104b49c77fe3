/*
 * Merges a resolved endpoint into the outgoing request and drives the endpoint step of an
 * operation. orchestrate_endpoint reads the resolver parameters from the interceptor state, adds
 * the identity, then finalizes and resolves them. It then calls apply_endpoint to rewrite the
 * request URI, with any endpoint prefix from the config, and the request headers. Finally,
 * store_endpoint copies the endpoint into the interceptor state, where signing reads it.
 */
#include "sdk/forgel-runtime/orchestrator/endpoints.h"
#include "sdk/forgel-runtime/orchestrator/internal/cancel.h"

#include <boost/asio/awaitable.hpp>

#include <string>

#include "sdk/forgel-runtime/orchestrator/log.h"
#include "sdk/forgel-runtime/orchestrator/params.h"
#include "sdk/forgel-types/endpoint.h"

namespace forgel::orchestrator {

namespace {

// The endpoint URL with the host prefix in front of its authority.
std::expected<std::string, BoxError> prefixed_url(const std::string& url,
                                                  const std::string& prefix) {
  auto parsed = Uri::parse(url);
  if (!parsed) return std::unexpected(std::make_unique<HttpError>(std::move(parsed).error()));
  std::string scheme(parsed->scheme());
  std::string authority(parsed->authority());
  std::string path_and_query;
  if (!scheme.empty() || authority.empty()) {
    path_and_query = parsed->path_and_query();
  }
  return scheme + "://" + prefix + authority + path_and_query;
}

}  // namespace

VoidResult apply_endpoint(const Endpoint& endpoint, InterceptorContext& ctx,
                          const ConfigBag& config) {
  const EndpointPrefix* prefix = config.load<EndpointPrefix>();
  if (log::enabled(log::Level::Debug)) {
    std::optional<EndpointPrefix> p =
        prefix ? std::optional<EndpointPrefix>(*prefix) : std::nullopt;
    log::write(log::Level::Debug, log::kEndpoints, "will apply endpoint " + debug_string(endpoint),
               {{"endpoint_prefix", debug_string(p)}});
  }
  Request* request = ctx.request_mut();
  // Serialization must have set the request before an endpoint is applied; a null request is an
  // invariant failure, not an error value.
  if (request == nullptr) invariant_failed("set during serialization");

  std::string url = endpoint.url();
  if (prefix != nullptr) {
    auto with_prefix = prefixed_url(url, prefix->prefix);
    if (!with_prefix) return std::unexpected(std::move(with_prefix).error());
    url = std::move(*with_prefix);
  }
  if (auto applied = request->uri.apply_endpoint(url); !applied) {
    return std::unexpected(std::make_unique<ResolveEndpointError>(
        ResolveEndpointError("failed to apply endpoint `" + url + "` to request `" +
                             debug_string(*request) + "`")
            .attach_source(std::make_unique<HttpError>(std::move(applied).error()))));
  }
  for (const auto& [name, values] : endpoint.headers()) {
    // Each endpoint header replaces any header of the same name already on the request, then every
    // one of its values is appended. A header listed with no values is only removed, and its name
    // is never checked.
    request->headers.remove(name);
    for (const auto& value : values) {
      auto checked_name = header_name(name);
      if (!checked_name) {
        return std::unexpected(std::make_unique<ResolveEndpointError>(
            ResolveEndpointError("invalid header name")
                .attach_source(std::make_unique<HttpError>(std::move(checked_name).error()))));
      }
      auto checked_value = header_value(value);
      if (!checked_value) {
        return std::unexpected(std::make_unique<ResolveEndpointError>(
            ResolveEndpointError("invalid header value")
                .attach_source(std::make_unique<HttpError>(std::move(checked_value).error()))));
      }
      request->headers.append(*checked_name, *checked_value);
    }
  }
  return {};
}

void store_endpoint(ConfigBag& config, const Endpoint& endpoint) {
  config.interceptor_state().store_put(Endpoint(endpoint));
}

base::Awaitable<VoidResult> orchestrate_endpoint(const Identity& identity, InterceptorContext& ctx,
                                                 const RuntimeComponents& components,
                                                 ConfigBag& config) {
  log::write(log::Level::Trace, log::kEndpoints, "orchestrating endpoint resolution", {});
  EndpointResolverParams* params = config.get_mut_from_interceptor_state<EndpointResolverParams>();
  if (params == nullptr) {
    invariant_failed("endpoint resolver params must be set in the interceptor state");
  }
  params->set_property(identity);
  if (auto r = components.endpoint_resolver()->finalize_params(*params); !r) {
    co_return std::unexpected(std::move(r).error());
  }
  if (log::enabled(log::Level::Debug)) {
    log::write(log::Level::Debug, log::kEndpoints, "resolving endpoint",
               {{"endpoint_params", debug_string(*params)}});
  }
  auto resolving = components.endpoint_resolver()->resolve_endpoint(*params);
  auto endpoint = co_await std::move(resolving);
  // This runs after the resolver's await and before its result is used. If the operation was
  // cancelled meanwhile, it throws operation_aborted, discarding even a successful endpoint.
  co_await internal::stop_if_cancelled();
  if (!endpoint) co_return std::unexpected(std::move(endpoint).error());
  if (auto r = apply_endpoint(*endpoint, ctx, config); !r)
    co_return std::unexpected(std::move(r).error());
  // The endpoint is stored only after a successful apply, so a failed apply leaves no endpoint in
  // the interceptor state.
  store_endpoint(config, *endpoint);
  co_return VoidResult{};
}

}  // namespace forgel::orchestrator
