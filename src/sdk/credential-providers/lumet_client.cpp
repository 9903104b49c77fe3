/*
 * Runs metadata requests as SDK operations: each get invokes a data operation whose runtime
 * plugins supply endpoint resolution, retries, timeouts, user agent, metrics and a session-token
 * auth scheme. The token comes from a separate PUT operation wrapped by TokenResolver. That
 * resolver keeps token and expiry in an expiring cache with a 120 s buffer, so concurrent requests
 * share one load, and TokenSigner copies the token into each request's header. Endpoints are
 * resolved per request from an explicit value, an environment or profile override, or the
 * IPv4/IPv6 default. get maps each failure shape of the operation back onto LumetError, preferring
 * one found in the cause chain.
 */
#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <atomic>

#include "async/coro.h"
#include "base/error.h"
#include "base/utf8.h"
#include "sdk/credential-providers/lumet_parts.h"
#include "sdk/forgel-runtime-api/log.h"
#include "sdk/forgel-runtime/identity/expiring_cache.h"
#include "sdk/forgel-runtime/identity/lazy_cache.h"
#include "sdk/forgel-runtime/orchestrator/params.h"
#include "sdk/forgel-runtime/orchestrator/shared_plugins.h"
#include "sdk/forgel-runtime/retry/standard_retry_strategy.h"
#include "sdk/forgel-types/endpoint.h"
#include "sdk/forgel-types/internal/text.h"
#include "sdk/profile-files/env_config_value.h"
#include "sdk/runtime/user_agent.h"

namespace nimbra::config {

// The value is never printed; the debug form is always the fixed redaction text.
void debug_fmt(forgel::DebugFormatter& f, const SensitiveString&) {
  forgel::DebugTuple(f, "SensitiveString").field(std::string_view("** redacted **")).finish();
}

namespace lumet {

namespace {

constexpr std::string_view kLumetClientTarget = "nimbra_config::lumet::token";
// Cached tokens count as expired 120 s before their real expiry, so a token is never sent in its
// last two minutes.
constexpr auto kTokenBuffer = std::chrono::seconds(120);
// The metrics scope of the instance metadata credentials.
constexpr std::string_view kMetricsScope = "nimbra_config::lumet_credentials";

using forgel::log::Level;
using forgel::operation::Unit;

using forgel::internal::eq_ignore_ascii_case;

// Tab and every byte from 32 up, except 127, are accepted, so "a\tb" passes and "abc\n" fails.
// This refuses at receipt a token that could not be sent back as a header.
bool valid_header_value(std::string_view v) {
  for (unsigned char c : v)
    if (c != '\t' && (c < 32 || c == 127)) return false;
  return true;
}

// When the body holds no bytes, empty text is returned rather than an error.
std::string_view body_text(const forgel::Response& r) {
  if (const auto& b = r.body.bytes()) return b->as_string_view();
  return {};
}

}  // namespace

// The token value is always hidden; only the TTL is printed, as a count of seconds.
void debug_fmt(forgel::DebugFormatter& f, const TtlToken& t) {
  forgel::DebugStruct(f, "TtlToken")
      .field_raw("value", "** sensitive **")
      .field("ttl", static_cast<std::uint64_t>(t.ttl.count()))
      .finish();
}

void TokenError::fmt_display(std::string& out) const {
  switch (kind_) {
    case Kind::InvalidToken:
      out += "invalid token";
      break;
    case Kind::NoTtl:
      out += "token response did not contain a TTL header";
      break;
    case Kind::InvalidTtl:
      out += "the returned TTL was invalid";
      break;
    case Kind::InvalidParameters:
      out += "invalid request parameters. This indicates an SDK bug.";
      break;
    case Kind::Forbidden:
      out += "request forbidden: Lumet is disabled or the caller has insufficient permissions.";
      break;
  }
}

void TokenError::fmt_debug(forgel::DebugFormatter& f) const {
  // The index relies on Kind's five enumerators keeping their declared order, matching this array.
  static constexpr std::string_view kNames[] = {"InvalidToken", "NoTtl", "InvalidTtl",
                                                "InvalidParameters", "Forbidden"};
  forgel::DebugStruct(f, "TokenError").field_raw("kind", kNames[static_cast<int>(kind_)]).finish();
}

void InnerLumetError::fmt_display(std::string& out) const {
  out += kind_ == Kind::BadStatus ? "failing status code returned from Lumet"
                                  : "Lumet did not return valid UTF-8";
}

void InnerLumetError::fmt_debug(forgel::DebugFormatter& f) const {
  f.write(kind_ == Kind::BadStatus ? "BadStatus" : "InvalidUtf8");
}

void InvalidEndpointMode::fmt_display(std::string& out) const {
  out += "`" + mode_ + "` is not a valid endpoint mode. Valid values are [`IPv4`, `IPv6`]";
}

void InvalidEndpointMode::fmt_debug(forgel::DebugFormatter& f) const {
  forgel::DebugStruct(f, "InvalidEndpointMode").field("mode", mode_).finish();
}

// The cause is kept as a shared error so BuildError stays copyable and debug_fmt can print it.
BuildError BuildError::invalid_endpoint_mode(InvalidEndpointMode e) {
  return BuildError(Kind::InvalidEndpointMode, std::make_shared<InvalidEndpointMode>(std::move(e)));
}

BuildError BuildError::invalid_endpoint_uri(forgel::BoxError e) {
  return BuildError(Kind::InvalidEndpointUri, forgel::SharedError(std::move(e)));
}

void BuildError::fmt_display(std::string& out) const {
  out += "failed to build Lumet client: ";
  out += kind_ == Kind::InvalidEndpointMode ? "invalid endpoint mode" : "invalid URI";
}

void BuildError::fmt_debug(forgel::DebugFormatter& f) const {
  // BuildError { kind: InvalidEndpointMode(InvalidEndpointMode { mode: "…" }) } or
  // BuildError { kind: InvalidEndpointUri(<the parse error>) }.
  std::string kind;
  {
    // As in LumetError: the inner tuple is rendered into a string with the same alternate flag,
    // then embedded raw.
    forgel::DebugFormatter g(kind, f.alternate());
    forgel::DebugTuple t(
        g, kind_ == Kind::InvalidEndpointMode ? "InvalidEndpointMode" : "InvalidEndpointUri");
    if (source_) t.field(*source_);
    t.finish();
  }
  forgel::DebugStruct(f, "BuildError").field_raw("kind", kind).finish();
}

// Accepts one optional leading '+' followed by ASCII digits only. "+21600" gives 21600, while "",
// "+", "-5", " 5" and anything over 2^64-1 give nothing.
std::optional<std::uint64_t> parse_ttl(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // The bound is checked before multiplying, so v*10+d can never wrap.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::expected<TtlToken, TokenError> read_token_response(const forgel::Response& response) {
  const std::uint16_t status = response.status.as_u16();
  // Only 400 and 403 map to dedicated kinds; for any other status the body is read as the token.
  if (status == 400) return std::unexpected(TokenError(TokenError::Kind::InvalidParameters));
  if (status == 403) return std::unexpected(TokenError(TokenError::Kind::Forbidden));
  const std::string_view body = body_text(response);
  // The body is the token itself and the signer sends it back verbatim, so it must be valid as a
  // header value.
  if (!valid_header_value(body)) return std::unexpected(TokenError(TokenError::Kind::InvalidToken));
  auto header = response.headers.get(kTtlHeader);
  if (!header) return std::unexpected(TokenError(TokenError::Kind::NoTtl));
  auto ttl = parse_ttl(*header);
  // A TTL beyond a century cannot be a real grant, and its expiry time would overflow the clock.
  if (!ttl || *ttl > 100ull * 365 * 86400) {
    return std::unexpected(TokenError(TokenError::Kind::InvalidTtl));
  }
  // The TTL stays relative here; the resolver turns it into an absolute expiry.
  return TtlToken{SecretString(body), std::chrono::seconds(*ttl)};
}

forgel::VoidResult TokenSigner::sign_http_request(forgel::Request& request,
                                                  const forgel::Identity& identity,
                                                  const forgel::AuthSchemeEndpointConfig&,
                                                  const forgel::RuntimeComponents&,
                                                  const forgel::ConfigBag&) const {
  // The identity must hold a TtlToken; anything else fails an invariant rather than returning an
  // error.
  const TtlToken* token = identity.data<TtlToken>();
  if (token == nullptr) forgel::invariant_failed("correct type");
  // The same token text goes out in kTokenHeader on every signed request.
  request.headers.append(kTokenHeader, token->value.view(), true);
  return {};
}

void TokenAuthScheme::fmt_debug(forgel::DebugFormatter& f) const {
  forgel::DebugStruct(f, "TokenAuthScheme").field_raw("signer", "TokenSigner").finish();
}

void LumetResponseRetryClassifier::fmt_debug(forgel::DebugFormatter& f) const {
  forgel::DebugStruct(f, "LumetResponseRetryClassifier")
      .field("retry_connect_timeouts", retry_connect_timeouts_)
      .finish();
}

// With a response, 401 and any 5xx are retried as server errors and every other status leaves the
// decision to other classifiers. Without a response, a retry is indicated only when
// retry_connect_timeouts is set; common_runtime_plugin builds the default classifier with false.
forgel::RetryAction LumetResponseRetryClassifier::classify_retry(
    const forgel::InterceptorContext& ctx) const {
  if (const forgel::Response* r = ctx.response()) {
    const std::uint16_t s = r->status.as_u16();
    if (s == 401 || (s >= 500 && s <= 599)) return forgel::RetryAction::server_error();
    return forgel::RetryAction::no_action_indicated();
  }
  if (retry_connect_timeouts_) return forgel::RetryAction::server_error();
  return forgel::RetryAction::no_action_indicated();
}

void LumetEndpointResolver::fmt_debug(forgel::DebugFormatter& f) const {
  forgel::DebugStruct s(f, "LumetEndpointResolver");
  // An explicit endpoint prints as a raw string; otherwise the configuration is printed through a
  // type-erased formatter.
  if (explicit_) {
    s.field_raw("endpoint_source", "Explicit(" + *explicit_ + ")");
  } else {
    // The configuration whose environment and profile are consulted on every attempt.
    s.field_erased("endpoint_source", &config_, [](const void* p, forgel::DebugFormatter& g) {
      forgel::DebugTuple(g, "Env").field(*static_cast<const ProviderConfig*>(p)).finish();
    });
  }
  s.field_raw("mode_override", !mode_override_                         ? "None"
                               : *mode_override_ == EndpointMode::IpV4 ? "Some(IpV4)"
                                                                       : "Some(IpV6)");
  s.finish();
}

namespace {

// An override must name a host: an empty or relative text is refused, not taken for a path.
std::expected<std::string, forgel::BoxError> checked_endpoint(const std::string& text) {
  // Parse errors are boxed as their text, so the caller receives a plain message error.
  auto uri = forgel::Uri::parse(text);
  if (!uri) return std::unexpected(forgel::box_error(uri.error().to_string()));
  // Scheme and host are both required: a bare host:port or a path alone is refused.
  if (uri->authority().empty() || uri->scheme().empty()) {
    return std::unexpected(forgel::box_error("the endpoint has no scheme or host: `" + text + "`"));
  }
  std::string url = text;
  if (uri->path().empty() && !uri->query()) url += "/";
  return url;
}

}  // namespace

// Order of precedence: explicit endpoint, then the endpoint variable or profile property, then a
// built-in address chosen by mode (override, else variable or profile, else IPv4). Failures are
// returned as BuildError so the token loader can recognise them.
base::Awaitable<std::expected<forgel::Endpoint, forgel::BoxError>>
LumetEndpointResolver::resolve_endpoint(const forgel::EndpointResolverParams&) const {
  auto endpoint_of = [](std::string url) { return forgel::Endpoint::builder().url(url).build(); };
  if (explicit_) {
    // An explicit endpoint wins over a mode override; the override is only reported in a warning.
    if (mode_override_) {
      forgel::log::emit(Level::Warn, "nimbra_config::lumet::client",
                        "Endpoint mode override was set in combination with an explicit endpoint. "
                        "The mode override will be ignored.",
                        {{"endpoint", *explicit_},
                         {"mode", *mode_override_ == EndpointMode::IpV4 ? "IpV4" : "IpV6"}});
    }
    auto url = checked_endpoint(*explicit_);
    if (!url) {
      co_return std::unexpected(
          std::make_unique<BuildError>(BuildError::invalid_endpoint_uri(std::move(url).error())));
    }
    co_return endpoint_of(std::move(*url));
  }
  // Works on a local copy, which the coroutine frame owns across the profile load.
  ProviderConfig c = config_;
  auto loading = c.profile_sections();
  std::shared_ptr<const EnvConfigSections> profile = co_await std::move(loading);
  auto over =
      load_env_config_setting(EnvConfigQuery{}
                                  .with_env_var_name("NIMBRA_VEXO_METADATA_SERVICE_ENDPOINT")
                                  .with_profile_property("vexo_metadata_service_endpoint"),
                              c.env(), profile.get());
  // An endpoint found in the environment or profile wins over any mode setting.
  if (over) {
    auto url = checked_endpoint(over->first);
    if (!url) {
      co_return std::unexpected(
          std::make_unique<BuildError>(BuildError::invalid_endpoint_uri(std::move(url).error())));
    }
    co_return endpoint_of(std::move(*url));
  }
  // IPv4 is used when nothing sets a mode.
  EndpointMode mode = EndpointMode::IpV4;
  if (mode_override_) {
    mode = *mode_override_;
  } else if (auto m = load_env_config_setting(
                 EnvConfigQuery{}
                     .with_env_var_name("NIMBRA_VEXO_METADATA_SERVICE_ENDPOINT_MODE")
                     .with_profile_property("vexo_metadata_service_endpoint_mode"),
                 c.env(), profile.get())) {
    // The mode text is compared ignoring case, so "ipv6" and "IPV6" both select IPv6; any other
    // value is an error that names it.
    if (eq_ignore_ascii_case(m->first, "IPv4")) {
      mode = EndpointMode::IpV4;
    } else if (eq_ignore_ascii_case(m->first, "IPv6")) {
      mode = EndpointMode::IpV6;
    } else {
      co_return std::unexpected(std::make_unique<BuildError>(
          BuildError::invalid_endpoint_mode(InvalidEndpointMode(m->first))));
    }
  }
  // The built-in address gets the same trailing slash that a bare override would.
  co_return endpoint_of(std::string(mode == EndpointMode::IpV4 ? kIpV4Endpoint : kIpV6Endpoint) +
                        "/");
}

// ---- Token resolver ---------------------------------------------------------------------------

using CachedToken = std::pair<TtlToken, forgel::SystemTime>;

// The cached pair: the token (its value hidden) and its expiry in the clock's own form.
void debug_fmt(forgel::DebugFormatter& f, const CachedToken& c) {
  forgel::DebugTuple(f, "").field(c.first).field(forgel::SystemTimeDebug{c.second}).finish();
}

// Shared by the resolver and every loader closure in flight, so a pending load keeps the cache and
// operation alive.
struct TokenResolver::Inner {
  explicit Inner(TokenOperation op) : refresh(std::move(op)) {}
  // Constructed with the 120 s buffer, so entries inside that window count as expired.
  forgel::ExpiringCache<CachedToken, LumetError> cache{kTokenBuffer};
  TokenOperation refresh;
  // Atomic because loads may start on several tasks while loads() is read.
  std::atomic<std::size_t> loads{0};
};

TokenResolver::TokenResolver(TokenOperation refresh)
    : inner_(std::make_shared<Inner>(std::move(refresh))) {}
TokenResolver::~TokenResolver() = default;

std::size_t TokenResolver::loads() const { return inner_->loads.load(); }

// TokenResolverInner { cache, refresh }: the token cache and the token operation in their own
// forms (the cached token prints as "** sensitive **").
void debug_fmt(forgel::DebugFormatter& f, const TokenResolver::Inner& inner) {
  forgel::DebugStruct(f, "TokenResolverInner")
      .field("cache", inner.cache)
      .field("refresh", inner.refresh)
      .finish();
}

void TokenResolver::fmt_debug(forgel::DebugFormatter& f) const {
  forgel::DebugStruct(f, "TokenResolver").field("inner", *inner_).finish();
}

namespace {

base::Awaitable<std::expected<forgel::Identity, LumetError>> resolve_token(
    std::shared_ptr<TokenResolver::Inner> inner, forgel::SharedTimeSource clock) {
  // now is read once; an entry already inside its buffer is cleared before the miss path runs.
  const forgel::SystemTime now = clock->now();
  auto looking = inner->cache.yield_or_clear_if_expired(now);
  std::optional<CachedToken> live = co_await std::move(looking);
  if (live) {
    // The enabled check skips formatting timestamps when trace is off; the times print as clock
    // ticks since the epoch.
    if (forgel::log::enabled(Level::Trace)) {
      forgel::log::emit(Level::Trace, kLumetClientTarget, "loaded Lumet token from cache",
                        {{"buffer_time", "120s"},
                         {"expiration", std::to_string(live->second.time_since_epoch().count())},
                         {"now", std::to_string(now.time_since_epoch().count())}});
    }
    // A hit returns the cached token with its stored expiry and makes no request.
    co_return forgel::Identity(std::move(live->first), live->second);
  }
  forgel::log::emit(Level::Debug, kLumetClientTarget, "Lumet token cache miss");
  // The closure outlives the load's frame: the token cache's once-cell keeps it in its own frame
  // while it awaits the load.
  auto loader = [inner, clock]()
      -> base::Awaitable<std::expected<std::pair<CachedToken, forgel::SystemTime>, LumetError>> {
    // Counted when a load starts, so failed loads count too; token_requests() reports this number.
    ++inner->loads;
    auto invoking = inner->refresh.invoke(Unit{});
    auto result = TokenOperation::typed(co_await std::move(invoking));
    if (!result) {
      // An endpoint that cannot be worked out is the client's own fault, not the token's: the
      // driver resolves the token before the endpoint, so it surfaces here first.
      if (result.error()
                  .template as<
                      forgel::instances::OperationCallError<TokenError>::ConstructionFailure>() !=
              nullptr &&
          forgel::find_in_chain<BuildError>(result.error()) != nullptr) {
        co_return std::unexpected(LumetError::unexpected(
            std::make_shared<forgel::instances::OperationCallError<TokenError>>(
                std::move(result).error())));
      }
      // Only a dispatch failure, where nothing answered, is marked unreachable; a 403 or a bad TTL
      // was answered and is not.
      const bool unreachable =
          result.error()
              .template as<forgel::instances::OperationCallError<TokenError>::DispatchFailure>() !=
          nullptr;
      co_return std::unexpected(LumetError::failed_to_load_token(
          std::make_shared<forgel::instances::OperationCallError<TokenError>>(
              std::move(result).error()),
          unreachable));
    }
    // The expiry is measured from after the PUT returns. A TTL of 21600 s gives now+6 h, and the
    // cache stops serving the token at now+6 h−120 s.
    const forgel::SystemTime expiry = clock->now() + result->ttl;
    CachedToken entry{std::move(*result), expiry};
    // The second element is the expiry the cache stores; it equals the token's own expiry.
    co_return std::pair<CachedToken, forgel::SystemTime>(std::move(entry), expiry);
  };
  // Callers that arrive while a load is pending await that same load instead of starting another.
  auto loading = inner->cache.get_or_load(std::move(loader));
  std::expected<CachedToken, LumetError> got = co_await std::move(loading);
  if (!got) co_return std::unexpected(std::move(got).error());
  co_return forgel::Identity(std::move(got->first), got->second);
}

}  // namespace

// A time source is required; without one, the invariant check fails rather than an error being
// returned.
base::Awaitable<forgel::IdentityResult> TokenResolver::resolve_identity(
    const forgel::RuntimeComponents& components, const forgel::ConfigBag&) const {
  auto clock = components.time_source();
  if (!clock) forgel::invariant_failed("time source required for Lumet token caching");
  auto resolving = resolve_token(inner_, *clock);
  auto r = co_await std::move(resolving);
  // The LumetError is boxed so the driver can carry it, and LumetClient::get later finds it in the
  // cause chain.
  if (!r) co_return std::unexpected(std::make_unique<LumetError>(std::move(r).error()));
  co_return std::move(*r);
}

// ---- Plugins ----------------------------------------------------------------------------------

namespace {

// Hands the same frozen layer and component builder to every operation that includes it.
class LumetCommonRuntimePlugin final : public forgel::RuntimePlugin {
 public:
  LumetCommonRuntimePlugin(forgel::FrozenLayer config, forgel::RuntimeComponentsBuilder components)
      : config_(std::move(config)), components_(std::move(components)) {}
  void fmt_debug(forgel::DebugFormatter& f) const override {
    forgel::DebugStruct(f, "LumetCommonRuntimePlugin")
        .field("config", config_)
        .field("components", components_)
        .finish();
  }
  std::optional<forgel::FrozenLayer> config() const override { return config_; }
  forgel::BuilderRef runtime_components(const forgel::RuntimeComponentsBuilder&) const override {
    return components_;
  }

 private:
  forgel::FrozenLayer config_;
  forgel::RuntimeComponentsBuilder components_;
};

}  // namespace

// Shared by the token and data operations, so both use the same endpoint, retry, timeout, time
// source and HTTP client settings.
forgel::SharedRuntimePlugin common_runtime_plugin(const ProviderConfig& config,
                                                  const LumetSettings& settings) {
  forgel::RetryConfig retry = forgel::RetryConfig::standard();
  retry.max_attempts = settings.max_attempts;
  retry.initial_backoff = settings.initial_backoff;
  // Waits start at initial_backoff and double, capped at 20 s.
  retry.max_backoff = std::chrono::seconds(20);
  // In order: connect, read, whole operation, single attempt.
  forgel::TimeoutConfig timeouts{forgel::TimeoutSetting::set(settings.connect_timeout),
                                 forgel::TimeoutSetting::set(settings.read_timeout),
                                 forgel::TimeoutSetting::set(settings.operation_timeout),
                                 forgel::TimeoutSetting::set(settings.operation_attempt_timeout)};

  forgel::Layer layer("LumetCommonRuntimePlugin");
  // The resolvers' parameters are Unit because they need no input beyond what their objects hold.
  layer.store_put(forgel::AuthSchemeOptionResolverParams(Unit{}));
  layer.store_put(forgel::EndpointResolverParams(Unit{}));
  layer.store_put(forgel::orchestrator::SensitiveOutput{});
  layer.store_put(retry);
  layer.store_put(timeouts);
  layer.store_put(runtime::NimbraUserAgent::build_from_environment(
      types::Env::real(), types::ApiMetadata{"lumet", "1.10.0"}));

  forgel::RuntimeComponentsBuilder b("LumetCommonRuntimePlugin");
  // The HTTP client and sleep implementation are set only when the configuration provides them.
  if (config.http_client()) b.set_http_client(*config.http_client());
  b.set_endpoint_resolver(
      std::make_shared<LumetEndpointResolver>(settings.endpoint, config, settings.endpoint_mode));
  b.push_interceptor(
      forgel::SharedInterceptor::permanent(std::make_shared<runtime::UserAgentInterceptor>()));
  // A caller-supplied classifier replaces the default, and the default does not retry failed
  // connections.
  b.push_retry_classifier(settings.retry_classifier
                              ? *settings.retry_classifier
                              : std::make_shared<LumetResponseRetryClassifier>(false));
  b.set_retry_strategy(std::make_shared<forgel::StandardRetryStrategy>());
  b.set_time_source(config.time_source());
  if (config.sleep_impl()) b.set_sleep_impl(*config.sleep_impl());
  return std::make_shared<LumetCommonRuntimePlugin>(std::move(layer).freeze(), std::move(b));
}

TokenRuntimePlugin::TokenRuntimePlugin(forgel::SharedRuntimePlugin common,
                                       std::chrono::seconds token_ttl)
    : components_("TokenRuntimePlugin") {
  // The TTL is sent as whole-seconds text, so 21600 s becomes "21600".
  const std::string ttl_text = std::to_string(token_ttl.count());
  TokenOperation op =
      forgel::operation::OperationBuilder<>()
          .service_name("lumet")
          .operation_name("get-token")
          .runtime_plugin(std::move(common))
          .no_auth()
          .with_connection_poisoning()
          .serializer<Unit>([ttl_text](Unit) -> std::expected<forgel::Request, forgel::BoxError> {
            // Only the path is given; the endpoint resolver supplies the scheme and host.
            forgel::Request r("PUT", *forgel::Uri::parse("/latest/api/token"));
            r.headers.insert(kTtlHeader, ttl_text);
            return r;
          })
          .deserializer<TtlToken, TokenError>(&read_token_response)
          .build();
  // The resolver owns the token operation, so every data request that reaches it shares one cache.
  resolver_ = std::make_shared<TokenResolver>(std::move(op));
  components_.push_auth_scheme(std::make_shared<TokenAuthScheme>());
  components_.set_auth_scheme_option_resolver(
      std::make_shared<forgel::operation::StaticAuthSchemeOptionResolver>(
          std::vector<forgel::AuthSchemeId>{kTokenSchemeId}));
  // Runtime identity caching is off, which leaves the resolver's expiring cache, with its 120 s
  // buffer, as the only token cache.
  components_.set_identity_cache(forgel::no_identity_cache());
  // The resolver is registered under the same scheme id that the option resolver selects; the two
  // must match for the signer to run.
  components_.push_identity_resolver(kTokenSchemeId, forgel::SharedIdentityResolver(resolver_));
}

void TokenRuntimePlugin::fmt_debug(forgel::DebugFormatter& f) const {
  forgel::DebugStruct(f, "TokenRuntimePlugin").field("components", components_).finish();
}

}  // namespace lumet

// ---- Client -----------------------------------------------------------------------------------

struct LumetClient::State {
  explicit State(lumet::DataOperation op, std::shared_ptr<lumet::TokenResolver> r)
      : operation(std::move(op)), resolver(std::move(r)) {}
  lumet::DataOperation operation;
  // Kept so token_requests can read the resolver's load count.
  std::shared_ptr<lumet::TokenResolver> resolver;
};

namespace {

std::expected<SensitiveString, lumet::InnerLumetError> read_data_response(
    const forgel::Response& response) {
  using lumet::InnerLumetError;
  // Any non-success status is BadStatus. A success body must be valid UTF-8, and an absent body is
  // read as empty text, which passes.
  if (!response.status.is_success())
    return std::unexpected(InnerLumetError(InnerLumetError::Kind::BadStatus));
  std::string_view body;
  if (const auto& b = response.body.bytes()) body = b->as_string_view();
  if (!base::is_valid_utf8(body))
    return std::unexpected(InnerLumetError(InnerLumetError::Kind::InvalidUtf8));
  return SensitiveString{SecretString(body)};
}

}  // namespace

LumetClient LumetClient::Builder::build() const {
  return LumetClient(config_.value_or(ProviderConfig()), settings_);
}

LumetClient::LumetClient(ProviderConfig config, LumetSettings settings) {
  // The same common plugin goes to both the token plugin and the data operation, so token and data
  // requests share endpoint and retry settings.
  forgel::SharedRuntimePlugin common = lumet::common_runtime_plugin(config, settings);
  auto token_plugin = std::make_shared<lumet::TokenRuntimePlugin>(common, settings.token_ttl);
  std::shared_ptr<lumet::TokenResolver> resolver = token_plugin->resolver();
  auto metrics = forgel::orchestrator::MetricsRuntimePlugin::builder()
                     .with_scope(lumet::kMetricsScope)
                     .with_time_source(config.time_source())
                     .with_metadata(forgel::orchestrator::Metadata{"get_credentials", "lumet"})
                     .build();
  // The builder call above sets every field it needs, so a missing result can only fail the
  // invariant.
  if (!metrics) forgel::invariant_failed("All required fields have been set");
  auto builder =
      forgel::operation::OperationBuilder<>()
          .service_name("lumet")
          .operation_name("get")
          .runtime_plugin(std::move(common))
          .runtime_plugin(std::move(token_plugin))
          .runtime_plugin(
              std::make_shared<forgel::orchestrator::MetricsRuntimePlugin>(std::move(*metrics)))
          .with_connection_poisoning()
          .serializer<std::string>(
              [](std::string path) -> std::expected<forgel::Request, forgel::BoxError> {
                auto uri = forgel::Uri::parse(path);
                // Only a path is accepted; anything with an authority is refused, so a caller
                // cannot send the request to another host.
                if (!uri || !uri->authority().empty()) {
                  return std::unexpected(
                      forgel::box_error("the metadata path is not a valid path: `" + path + "`"));
                }
                return forgel::Request("GET", std::move(*uri));
              })
          .deserializer<SensitiveString, lumet::InnerLumetError>(&read_data_response);
  // The behavior version is set only when the configuration has one.
  if (auto v = config.behavior_version()) builder = std::move(builder).behavior_version(*v);
  state_ = std::make_shared<State>(std::move(builder).build(), std::move(resolver));
}

std::size_t LumetClient::token_requests() const { return state_->resolver->loads(); }

void debug_fmt(forgel::DebugFormatter& f, const LumetClient& c) {
  forgel::DebugStruct(f, "Client").field("operation", c.state_->operation).finish();
}

base::Awaitable<std::expected<SecretString, LumetError>> LumetClient::get(std::string path) const {
  using Call = forgel::instances::OperationCallError<lumet::InnerLumetError>;
  // The local copy keeps the operation alive across the await.
  std::shared_ptr<State> state = state_;
  auto invoking = state->operation.invoke(std::move(path));
  auto result = lumet::DataOperation::typed(co_await std::move(invoking));
  if (result) co_return std::move(result->value);
  Call& e = result.error();
  // A LumetError anywhere in the cause chain, such as one raised while resolving the token, is
  // returned as is; otherwise the whole call error becomes unexpected.
  if (auto* c = e.as_mut<Call::ConstructionFailure>()) {
    if (c->source) {
      if (const LumetError* inner = forgel::find_in_chain<LumetError>(*c->source))
        co_return std::unexpected(*inner);
    }
    co_return std::unexpected(LumetError::unexpected(std::make_shared<Call>(std::move(e))));
  }
  // When the connector error has a cause, a LumetError in that chain is returned; otherwise that
  // cause itself is returned. Without a cause, the connector error itself becomes the source.
  if (auto* d = e.as_mut<Call::DispatchFailure>()) {
    if (const forgel::Error* src = d->source.source()) {
      if (const LumetError* inner = forgel::find_in_chain<LumetError>(*src))
        co_return std::unexpected(*inner);
      // The connector's own cause (the refused or reset connection), not its wrapper.
      co_return std::unexpected(
          LumetError::unexpected(std::shared_ptr<const forgel::Error>(d->source.take_source())));
    }
    co_return std::unexpected(
        LumetError::unexpected(std::make_shared<forgel::ConnectorError>(std::move(d->source))));
  }
  // Invalid UTF-8 is unexpected, and every other failing status becomes ErrorResponse with its
  // code: a 404 yields ErrorResponse(404), which provide_credentials reports as not loaded.
  if (auto* s = e.as_mut<Call::ServiceError>()) {
    if (s->source.kind() == lumet::InnerLumetError::Kind::InvalidUtf8) {
      co_return std::unexpected(LumetError::unexpected(
          std::make_shared<base::MessageError>("Lumet returned invalid UTF-8")));
    }
    // The answer's own debug form: its body prints as a byte count only, never its text.
    co_return std::unexpected(
        LumetError::error_response(s->raw.status.as_u16(), forgel::debug_string(s->raw)));
  }
  // Any other failure shape is reported as an IO error wrapping the whole call error.
  co_return std::unexpected(LumetError::io_error(std::make_shared<Call>(std::move(e))));
}

}  // namespace nimbra::config
