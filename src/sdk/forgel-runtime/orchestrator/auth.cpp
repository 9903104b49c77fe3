/*
 * Chooses an auth scheme for a request and later signs the request with it. orchestrate_auth lists
 * options from the option resolver, reorders them by any stored AuthSchemePreference, and takes
 * the first option whose scheme is registered, has an identity resolver and, on the legacy path,
 * appears in the resolved endpoint's auth config. Each rejected option is recorded in an
 * ExploredList for the final error. The identity comes from its resolver directly or through the
 * identity cache, and layers from the option and the identity are pushed onto the shared bag for
 * later steps. sign_request looks the scheme up again by id and hands the endpoint's auth config
 * for it to the scheme's signer.
 */
#include "sdk/forgel-runtime/orchestrator/auth.h"
#include "sdk/forgel-runtime/orchestrator/internal/cancel.h"

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <map>
#include <optional>
#include <string>

#include "sdk/forgel-runtime/orchestrator/auth_explore.h"
#include "sdk/forgel-runtime/orchestrator/endpoints.h"
#include "sdk/forgel-runtime/orchestrator/params.h"
#include "sdk/forgel-types/endpoint.h"

namespace forgel::orchestrator {

void debug_fmt(DebugFormatter& f, const AuthSchemePreference& p) {
  DebugStruct(f, "AuthSchemePreference").field("preference_list", p.preference_list).finish();
}

namespace {

// The endpoint's auth settings for one scheme: a document the endpoint holds, or one made from
// an entry of its typed auth-scheme list.
struct EndpointAuthConfig {
  // At most one of these is set. `borrowed` points into the Endpoint it came from, so that
  // endpoint must outlive this value. When neither is set, view() wraps a null pointer, meaning no
  // endpoint config.
  std::optional<Document> owned;
  const Document* borrowed = nullptr;
  AuthSchemeEndpointConfig view() const {
    return AuthSchemeEndpointConfig(owned ? &*owned : borrowed);
  }
};

std::expected<EndpointAuthConfig, AuthOrchestrationError> endpoint_auth_scheme_config(
    const Endpoint& endpoint, const AuthSchemeId& scheme_id) {
  // The no-auth scheme never needs endpoint config, so its lookup succeeds with an empty config
  // before the endpoint is examined.
  if (scheme_id.as_str() == "noAuth") return EndpointAuthConfig{};
  // A non-empty typed list is authoritative: the raw `authSchemes` property is then not consulted,
  // and no entry with this name means MissingEndpointConfig.
  if (!endpoint.auth_schemes().empty()) {
    for (const auto& scheme : endpoint.auth_schemes()) {
      if (scheme.name() != scheme_id.as_str()) continue;
      // The typed entry has no Document to borrow, so it is rebuilt as an owned object holding its
      // name and its properties.
      Document::Object object;
      object.emplace("name", Document(scheme.name()));
      for (const auto& [key, value] : scheme.properties()) object.emplace(key, value);
      return EndpointAuthConfig{Document(std::move(object)), nullptr};
    }
    return std::unexpected(AuthOrchestrationError::missing_endpoint_config());
  }
  const Document* schemes = endpoint.property("authSchemes");
  // An endpoint with no auth config at all places no restriction: the scheme gets an empty config
  // rather than an error.
  if (schemes == nullptr) return EndpointAuthConfig{};
  const Document::Array* list = schemes->as_array();
  if (list == nullptr) {
    return std::unexpected(AuthOrchestrationError::bad_config(
        "expected an array for `authSchemes` in endpoint config"));
  }
  for (const Document& element : *list) {
    const Document::Object* object = element.as_object();
    // Non-object entries, empty entries and entries without a string `name` are skipped rather
    // than treated as errors; only a non-array `authSchemes` counts as a bad config.
    if (object == nullptr || object->empty()) continue;
    auto name = object->find("name");
    if (name == object->end()) continue;
    const std::string* text = name->second.as_string();
    if (text != nullptr && *text == scheme_id.as_str())
      return EndpointAuthConfig{std::nullopt, &element};
  }
  return std::unexpected(AuthOrchestrationError::missing_endpoint_config());
}

}  // namespace

std::vector<AuthSchemeOption> reorder_by_preference(std::vector<AuthSchemeOption> options,
                                                    const std::vector<AuthSchemeId>& preference) {
  // With no preference, the listing order stands.
  if (preference.empty()) return options;
  std::map<AuthSchemeId, std::size_t> position;
  // A later listing overwrites an earlier position, so with preference [A, B, A] the id A ranks 2,
  // after B.
  for (std::size_t i = 0; i < preference.size(); ++i) position[preference[i]] = i;
  std::vector<AuthSchemeOption> preferred;
  std::vector<AuthSchemeOption> rest;
  for (auto& o : options) {
    (position.contains(o.scheme_id()) ? preferred : rest).push_back(std::move(o));
  }
  // Example: options [A, C, B] with preference [B, A] split into preferred [A, B] and rest [C].
  // Sorting gives [B, A], and appending the rest yields [B, A, C]. The stable sort keeps several
  // options with the same id in their listed order.
  std::stable_sort(preferred.begin(), preferred.end(),
                   [&](const AuthSchemeOption& a, const AuthSchemeOption& b) {
                     return position.at(a.scheme_id()) < position.at(b.scheme_id());
                   });
  for (auto& o : rest) preferred.push_back(std::move(o));
  return preferred;
}

base::Awaitable<std::expected<AuthStepResult, BoxError>> orchestrate_auth(
    const RuntimeComponents& components, ConfigBag& config) {
  const auto* params = config.load<AuthSchemeOptionResolverParams>();
  if (params == nullptr) invariant_failed("auth scheme option resolver params must be set");
  auto listing =
      components.auth_scheme_option_resolver()->resolve_auth_scheme_options_v2(*params, config);
  auto listed = co_await std::move(listing);
  // Cancellation is checked after every await, before its result is used.
  co_await internal::stop_if_cancelled();
  if (!listed) co_return std::unexpected(std::move(listed).error());
  std::vector<AuthSchemeOption> options = std::move(*listed);
  if (const auto* preference = config.load<AuthSchemePreference>()) {
    options = reorder_by_preference(std::move(options), preference->preference_list);
  }
  if (log::enabled(log::Level::Trace)) {
    log::write(log::Level::Trace, log::kAuth, "orchestrating auth",
               {{"auth_scheme_option_resolver_params", debug_string(*params)},
                {"auth_scheme_options", debug_string(options)}});
  }

  ExploredList explored;
  // The mere presence of the AuthSchemeAndEndpointOrchestrationV2 entry selects the combined path,
  // where no endpoint is resolved here and the result carries none.
  const bool combined = config.load<AuthSchemeAndEndpointOrchestrationV2>() != nullptr;
  for (const AuthSchemeOption& option : options) {
    const AuthSchemeId& id = option.scheme_id();
    // An absent entry and a present but empty shared pointer both count as an unregistered scheme.
    std::optional<SharedAuthScheme> scheme = components.auth_scheme(id);
    if (!scheme || !*scheme) {
      explored.push(id.as_str(), ExploreResult::NoAuthScheme);
      continue;
    }
    std::optional<SharedIdentityResolver> resolver = (*scheme)->identity_resolver(components);
    if (!resolver) {
      explored.push(id.as_str(), ExploreResult::NoIdentityResolver);
      continue;
    }
    std::shared_ptr<const Endpoint> endpoint;
    // On the legacy path, the endpoint is resolved again for every option that gets this far.
    if (!combined) {
      const auto* endpoint_params = config.load<EndpointResolverParams>();
      if (endpoint_params == nullptr) invariant_failed("endpoint resolver params must be set");
      if (log::enabled(log::Level::Debug)) {
        log::write(
            log::Level::Debug, log::kAuth,
            "using legacy auth and endpoint orchestration, resolving endpoint for auth "
            "scheme selection",
            {{"scheme_id", debug_string(id)}, {"endpoint_params", debug_string(*endpoint_params)}});
      }
      auto resolving = components.endpoint_resolver()->resolve_endpoint(*endpoint_params);
      auto resolved = co_await std::move(resolving);
      co_await internal::stop_if_cancelled();
      // An endpoint resolution failure ends auth at once, without trying the remaining options.
      if (!resolved) co_return std::unexpected(std::move(resolved).error());
      auto config_for_scheme = endpoint_auth_scheme_config(*resolved, id);
      // Only a missing entry rejects just this option; a malformed `authSchemes` fails the whole
      // step.
      if (!config_for_scheme) {
        if (config_for_scheme.error().kind() ==
            AuthOrchestrationError::Kind::MissingEndpointConfig) {
          explored.push(id.as_str(), ExploreResult::MissingEndpointConfig);
          continue;
        }
        co_return std::unexpected(
            std::make_unique<AuthOrchestrationError>(std::move(config_for_scheme).error()));
      }
      // The endpoint is moved only after config_for_scheme is no longer used, since that value may
      // borrow from *resolved.
      endpoint = std::make_shared<const Endpoint>(std::move(*resolved));
    }
    if (log::enabled(log::Level::Trace)) {
      log::write(log::Level::Trace, log::kAuth, "resolving identity",
                 {{"scheme_id", debug_string(id)}});
    }
    // The option's properties are layered before identity resolution so the resolver sees them.
    // This layer, like the identity's layer below, stays on the bag after this call returns.
    if (option.properties()) config.push_shared_layer(*option.properties());
    // This is a placeholder error; both branches below overwrite it.
    IdentityResult identity = IdentityResult(std::unexpected(BoxError()));
    // A resolver whose cache_location() is 1 is asked directly; any other value goes through the
    // components' identity cache.
    if ((*resolver)->cache_location() == 1) {
      auto resolving = (*resolver)->resolve_identity(components, config);
      identity = co_await std::move(resolving);
      co_await internal::stop_if_cancelled();
    } else {
      auto resolving =
          components.identity_cache()->resolve_cached_identity(*resolver, components, config);
      identity = co_await std::move(resolving);
      co_await internal::stop_if_cancelled();
    }
    // An identity failure is returned as is. The first option that reaches this point is final,
    // and later options are not tried.
    if (!identity) co_return std::unexpected(std::move(identity).error());
    if (log::enabled(log::Level::Trace)) {
      log::write(log::Level::Trace, log::kAuth, "resolved identity",
                 {{"identity", debug_string(*identity)}});
    }
    if (const FrozenLayer* layer = identity->property<FrozenLayer>()) {
      config.push_shared_layer(*layer);
    }
    co_return AuthStepResult{id, std::move(*identity), std::move(endpoint)};
  }
  // Reached when every option was rejected, or when the resolver offered none; the explored list
  // records why each one failed.
  co_return std::unexpected(std::make_unique<NoMatchingAuthSchemeError>(std::move(explored)));
}

VoidResult sign_request(const AuthSchemeId& scheme_id, const Identity& identity,
                        InterceptorContext& ctx, const RuntimeComponents& components,
                        const ConfigBag& config) {
  log::write(log::Level::Trace, log::kAuth, "signing request", {});
  Request* request = ctx.request_mut();
  if (request == nullptr) invariant_failed("set during serialization");
  // The endpoint is read from the bag, not from AuthStepResult, so the endpoint orchestrator must
  // have stored it before signing.
  const Endpoint* endpoint = config.load<Endpoint>();
  if (endpoint == nullptr) {
    invariant_failed("endpoint added to config bag by endpoint orchestrator");
  }
  std::optional<SharedAuthScheme> scheme = components.auth_scheme(scheme_id);
  // Unlike in orchestrate_auth, a missing scheme is an error here rather than a reason to move on.
  if (!scheme || !*scheme) return std::unexpected(box_error("should be configured"));
  const Signer& signer = (*scheme)->signer();
  // The auth config is looked up again with the same rules as during selection, and its view may
  // borrow from the Endpoint held by the bag.
  auto auth_config = endpoint_auth_scheme_config(*endpoint, scheme_id);
  if (!auth_config) {
    return std::unexpected(
        std::make_unique<AuthOrchestrationError>(std::move(auth_config).error()));
  }
  if (log::enabled(log::Level::Trace)) {
    std::string text;
    DebugFormatter f(text);
    signer.fmt_debug(f);
    log::write(log::Level::Trace, log::kAuth, "signing implementation",
               {{"signer", std::move(text)}});
  }
  return signer.sign_http_request(*request, identity, auth_config->view(), components, config);
}

}  // namespace forgel::orchestrator
