/*
 * Implements the single sign-on token and credential providers. SsoTokenProvider keeps a shared
 * State holding its settings, an in-memory expiring cache and the time of the last refresh
 * attempt. resolve_sso_token first checks that cache; otherwise the cache runs State::load, which
 * rereads the session's token file, decides whether a refresh through the OIDC CreateToken call is
 * due, and writes a refreshed token back. SsoCredentialsProvider gets an access token from its
 * token provider (for session profiles) or by reading the file keyed by start URL, then trades it
 * for role credentials through GetRoleCredentials and checks the reply. Both kinds of call use a
 * client config pinned to the profile's region with identity caching turned off.
 */
#include "sdk/credential-providers/sso.h"

#include "async/coro.h"
#include "sdk/credential-providers/security_token.h"
#include "sdk/credential-providers/service_calls.h"
#include "sdk/forgel-runtime-api/log.h"
#include "sdk/forgel-runtime-api/runtime_components.h"
#include "sdk/forgel-runtime/identity/expiring_cache.h"
#include "sdk/forgel-runtime/identity/lazy_cache.h"
#include "sdk/forgel-types/date_time.h"
#include "sdk/forgel-types/debug_lock.h"

namespace nimbra::config {

namespace {

// The log target of every debug line in this file.
constexpr std::string_view kSsoTarget = "nimbra_config::sso::token";
using forgel::log::Level;

void debug(std::string message, std::vector<std::pair<std::string_view, std::string>> fields = {}) {
  forgel::log::emit(Level::Debug, kSsoTarget, std::move(message), std::move(fields));
}

// Copies the base config, replacing its region with the profile's and turning off identity caching
// for the service client.
types::SdkConfig client_config_for(const types::SdkConfig& base, const Region& region) {
  auto b = base.to_builder();
  b.set_region(region);
  b.set_identity_cache(forgel::no_identity_cache());
  return std::move(b).build();
}

// The provider error becomes the boxed source of a TokenError.
TokenError token_error(SsoTokenProviderError e) {
  return TokenError::provider_error(std::make_unique<SsoTokenProviderError>(std::move(e)));
}

}  // namespace

void debug_fmt(forgel::DebugFormatter& f, const SsoProviderConfig& c) {
  forgel::DebugStruct(f, "SsoProviderConfig")
      .field("account_id", c.account_id)
      .field("role_name", c.role_name)
      .field("start_url", c.start_url)
      .field("region", c.region)
      .field("session_name", c.session_name)
      .finish();
}

void SsoTokenProviderError::fmt_display(std::string& out) const {
  switch (kind_) {
    case Kind::BadExpirationTimeFromSsoOidc:
      out += "SSO OIDC responded with a negative expiration duration";
      break;
    case Kind::FailedToLoadToken:
      out += "failed to load the cached SSO token";
      break;
    case Kind::ExpiredToken:
      out += "the SSO token has expired and cannot be refreshed";
      break;
  }
}

void SsoTokenProviderError::fmt_debug(forgel::DebugFormatter& f) const {
  switch (kind_) {
    case Kind::BadExpirationTimeFromSsoOidc:
      f.write("BadExpirationTimeFromSsoOidc");
      break;
    case Kind::FailedToLoadToken:
      // Only this kind prints a source; load() always passes a source when it builds this kind.
      forgel::DebugStruct(f, "FailedToLoadToken").field("source", *source_).finish();
      break;
    case Kind::ExpiredToken:
      f.write("ExpiredToken");
      break;
  }
}

// Shared by the provider and every loader closure, so it lives as long as the longest pending
// call.
struct SsoTokenProvider::State {
  State(Settings s, types::Env e, types::Fs f, SharedSsoCalls c)
      : settings(std::move(s)), env(std::move(e)), fs(std::move(f)), calls(std::move(c)) {}
  Settings settings;
  types::Env env;
  types::Fs fs;
  SharedSsoCalls calls;
  // Held only to copy or set a value, never across a wait.
  std::mutex mutex;
  // Set after a refresh call returns, whether the call worked or not, but not when a negative
  // lifetime or a failed save returns first; it spaces attempts at least 30 s apart.
  std::optional<SystemTime> last_refresh_attempt;
  // The in-memory copy counts as expired from the refresh window on, so a token inside the
  // window goes back to the loader (and the file) on every call until it is refreshed.
  forgel::ExpiringCache<CachedSsoToken, SsoTokenProviderError> token_cache{
      std::chrono::seconds(300)};

  // Reads the file, decides, refreshes when due and writes back; runs as the cache's one loader.
  base::Awaitable<std::expected<std::pair<CachedSsoToken, SystemTime>, SsoTokenProviderError>> load(
      forgel::SharedTimeSource time) {
    using K = SsoTokenProviderError::Kind;
    debug("expiring cache asked for an updated SSO token");
    // Each load rereads the session's file, so a token written there by someone else is used.
    auto loaded = load_sso_token_cache(env, fs, settings.session_name);
    if (!loaded) {
      co_return std::unexpected(SsoTokenProviderError(
          K::FailedToLoadToken, std::make_shared<SsoTokenCacheError>(std::move(loaded.error()))));
    }
    debug("loaded cached SSO token");
    const SystemTime now = time->now();
    const bool expired = loaded->expires_at <= now;
    // Example: with expires_at = now + 200 s, expired is false and expires_soon is true (200 − 300
    // ≤ 0), so a refresh happens if the token is refreshable.
    const bool expires_soon = loaded->expires_at - std::chrono::seconds(300) <= now;
    bool min_time_passed = true;
    {
      std::lock_guard lock(mutex);
      if (last_refresh_attempt) {
        // A clock that went back counts as enough time having passed.
        min_time_passed = now < *last_refresh_attempt ||
                          std::chrono::duration_cast<std::chrono::seconds>(
                              now - *last_refresh_attempt) >= std::chrono::seconds(30);
      }
    }
    // A missing registration expiry counts as expired, which rules out a refresh.
    const bool registration_expired =
        !loaded->registration_expires_at || *loaded->registration_expires_at <= now;
    // Needs all three secrets, at least 30 s since the last attempt, and a registration that is
    // still valid.
    const bool refreshable = loaded->client_id && loaded->client_secret && loaded->refresh_token &&
                             min_time_passed && !registration_expired;
    const bool will_refresh = expires_soon && refreshable;
    auto b = [](bool v) { return std::string(v ? "true" : "false"); };
    debug("cached SSO token refresh decision", {{"expired", b(expired)},
                                                {"expires_soon", b(expires_soon)},
                                                {"min_time_passed", b(min_time_passed)},
                                                {"registration_expired", b(registration_expired)},
                                                {"refreshable", b(refreshable)},
                                                {"will_refresh", b(will_refresh)}});
    // An expired token that can still be refreshed goes on to the refresh; if that refresh yields
    // nothing, the expired token read from the file is returned.
    if (expired && !refreshable) {
      debug("cached SSO token is expired and cannot be refreshed");
      co_return std::unexpected(SsoTokenProviderError(K::ExpiredToken));
    }
    // A token not yet in the window, or in it but not refreshable (for example within 30 s of the
    // last attempt), is served as read.
    if (!will_refresh) {
      const SystemTime expiry = loaded->expires_at;
      co_return std::pair{std::move(*loaded), expiry};
    }
    debug("attempting to refresh SSO token");
    CreateTokenRequest request{*loaded->client_id, *loaded->client_secret, *loaded->refresh_token};
    // calls is copied under the lock because resolve_sso_token may assign it; the call then runs
    // without the lock, so the mutex is never held across the await.
    SharedSsoCalls c;
    {
      std::lock_guard lock(mutex);
      c = calls;
    }
    auto calling = c->create_token(client_config_for(settings.sdk_config, settings.region),
                                   std::move(request));
    auto answer = co_await std::move(calling);
    std::optional<CachedSsoToken> fresh;
    if (!answer) {
      debug("call to SSO OIDC CreateToken for SSO token refresh failed: " +
            base::error_context_display(*answer.error()));
    } else if (!answer->access_token) {
      debug("SSO OIDC CreateToken responded without an access token");
    } else {
      // A negative lifetime fails the whole load without recording the attempt or touching the
      // file.
      if (answer->expires_in < 0)
        co_return std::unexpected(SsoTokenProviderError(K::BadExpirationTimeFromSsoOidc));
      // Keeps the client id, secret and registration expiry; takes the new refresh token if one
      // came back, else the old; region and start URL come from the settings. Example: expires_in
      // = 3600 gives expires_at = now + 1 h.
      CachedSsoToken next{*answer->access_token,
                          loaded->client_id,
                          loaded->client_secret,
                          now + std::chrono::seconds(answer->expires_in),
                          answer->refresh_token ? answer->refresh_token : loaded->refresh_token,
                          settings.region.as_str(),
                          loaded->registration_expires_at,
                          settings.start_url};
      // A failed save is reported as FailedToLoadToken with the save error as its source, and the
      // refreshed token is not returned.
      auto saved = save_sso_token_cache(env, fs, settings.session_name, next);
      if (!saved) {
        co_return std::unexpected(SsoTokenProviderError(
            K::FailedToLoadToken, std::make_shared<SsoTokenCacheError>(std::move(saved.error()))));
      }
      debug("saved refreshed SSO token");
      fresh = std::move(next);
    }
    {
      std::lock_guard lock(mutex);
      last_refresh_attempt = now;
    }
    // A failed or tokenless refresh falls back to the token read from the file.
    CachedSsoToken out = fresh ? std::move(*fresh) : std::move(*loaded);
    const SystemTime expiry = out.expires_at;
    co_return std::pair{std::move(out), expiry};
  }
};

SsoTokenProvider::SsoTokenProvider(Settings settings, types::Env env, types::Fs fs,
                                   SharedSsoCalls calls)
    : state_(std::make_shared<State>(std::move(settings), std::move(env), std::move(fs),
                                     std::move(calls))) {}

std::shared_ptr<SsoTokenProvider> SsoTokenProvider::Builder::build(types::Env env,
                                                                   types::Fs fs) const {
  if (!region_) forgel::invariant_failed("region is required");
  if (!session_name_) forgel::invariant_failed("session_name is required");
  if (!start_url_) forgel::invariant_failed("start_url is required");
  if (!sdk_config_) forgel::invariant_failed("sdk_config is required");
  return std::make_shared<SsoTokenProvider>(
      Settings{*sdk_config_, *region_, *session_name_, *start_url_}, std::move(env), std::move(fs),
      calls_);
}

base::Awaitable<std::expected<CachedSsoToken, TokenError>> SsoTokenProvider::resolve_sso_token(
    forgel::SharedTimeSource time) const {
  // The frame and the loader each hold their own copy of the shared state, so State stays alive
  // until the load finishes even if the provider is released.
  std::shared_ptr<State> s = state_;
  {
    std::lock_guard lock(s->mutex);
    // Calls are chosen on first use; a provider built without calls then uses the SDK clients from
    // here on.
    if (!s->calls) s->calls = client_sso_calls();
  }
  // A cached copy still outside the refresh window is returned without running load; otherwise the
  // cache loads through State::load.
  auto peeking = s->token_cache.yield_or_clear_if_expired(time->now());
  std::optional<CachedSsoToken> live = co_await std::move(peeking);
  if (live) {
    debug("using cached SSO token");
    co_return std::move(*live);
  }
  auto loader = [s, time]() { return s->load(time); };
  auto loading = s->token_cache.get_or_load(std::move(loader));
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(token_error(std::move(loaded.error())));
  co_return std::move(*loaded);
}

base::Awaitable<TokenResult> SsoTokenProvider::provide_token() const {
  // resolve_sso_token needs a time source both for the cache check and for the refresh decision,
  // so without one the process ends.
  if (!state_->settings.sdk_config.time_source()) {
    std::fputs("a time source required by SsoTokenProvider\n", stderr);
    std::abort();
  }
  forgel::SharedTimeSource time = *state_->settings.sdk_config.time_source();
  auto resolving = resolve_sso_token(time);
  auto r = co_await std::move(resolving);
  if (!r) co_return std::unexpected(std::move(r.error()));
  // Only the access token and its expiry leave; the rest of the cached record stays inside.
  co_return Token(std::string(r->access_token.view()), r->expires_at);
}

void SsoTokenProvider::fmt_debug(forgel::DebugFormatter& f) const {
  const State& s = *state_;
  forgel::DebugStruct(f, "SsoTokenProvider")
      .field("inner", forgel::DebugWith{[&](forgel::DebugFormatter& g) {
               forgel::DebugStruct(g, "Inner")
                   .field("env", s.env)
                   .field("fs", s.fs)
                   .field("region", s.settings.region)
                   .field("session_name", s.settings.session_name)
                   .field("start_url", s.settings.start_url)
                   .field("sdk_config", s.settings.sdk_config)
                   .field("last_refresh_attempt",
                          // Read only once the lock is held (it is only tried: a print never
                          // waits).
                          forgel::DebugLocked{
                              state_->mutex, forgel::DebugWith{[&](forgel::DebugFormatter& h) {
                                std::optional<forgel::SystemTimeDebug> last;
                                if (s.last_refresh_attempt) {
                                  last = forgel::SystemTimeDebug{*s.last_refresh_attempt};
                                }
                                h.value(last);
                              }}})
                   .finish();
             }})
      .field("token_cache", s.token_cache)
      .finish();
}

// Calls fall back to the provider configuration's; a token provider exists only when the profile
// names a session, and it shares those calls.
SsoCredentialsProvider::SsoCredentialsProvider(const ProviderConfig& config, SsoProviderConfig sso,
                                               SharedSsoCalls calls)
    : env_(config.env()),
      fs_(config.fs()),
      time_source_(config.time_source()),
      sdk_config_(config.client_sdk_config()),
      sso_(std::move(sso)),
      calls_(calls ? std::move(calls) : config.sso_calls()) {
  // Without a session name, provide_credentials reads the file keyed by start URL and never
  // refreshes.
  if (sso_.session_name) {
    token_provider_ = SsoTokenProvider::builder()
                          .sdk_config(config.client_sdk_config())
                          .start_url(sso_.start_url)
                          .session_name(*sso_.session_name)
                          .region(sso_.region)
                          .calls(calls_)
                          .build(env_, fs_);
  }
}

base::Awaitable<CredentialsResult> SsoCredentialsProvider::provide_credentials() const {
  // When neither the constructor nor the configuration supplied calls, this request uses the SDK
  // clients.
  SharedSsoCalls calls = calls_ ? calls_ : client_sso_calls();
  std::shared_ptr<SsoTokenProvider> tokens = token_provider_;
  SecretString access_token;
  if (tokens) {
    // Errors from the token provider become the source of a TokenError, and its refresh rules
    // apply here too.
    auto resolving = tokens->resolve_sso_token(time_source_);
    auto t = co_await std::move(resolving);
    if (!t)
      co_return std::unexpected(
          CredentialsError::provider_error(std::make_unique<TokenError>(std::move(t.error()))));
    access_token = t->access_token;
  } else {
    // The token file is looked up by start URL instead of by session name.
    auto t = load_sso_token_cache(env_, fs_, sso_.start_url);
    if (!t) {
      co_return std::unexpected(CredentialsError::provider_error(
          std::make_unique<SsoTokenCacheError>(std::move(t.error()))));
    }
    access_token = t->access_token;
  }
  // Asks, in the profile's region, for the credentials of the profile's account and role.
  auto asking =
      calls->get_role_credentials(client_config_for(sdk_config_, sso_.region), sso_.role_name,
                                  std::move(access_token), sso_.account_id);
  auto answer = co_await std::move(asking);
  if (!answer)
    co_return std::unexpected(CredentialsError::provider_error(box_shared_error(answer.error())));
  auto unhandled = [](std::string m) {
    return std::unexpected(CredentialsError::unhandled(base::box_error(std::move(m))));
  };
  // Each missing required part gives an unhandled error that names it; a missing session token is
  // allowed.
  if (!answer->role_credentials) co_return unhandled("SSO did not return credentials");
  auto& r = *answer->role_credentials;
  if (!r.access_key_id) co_return unhandled("no access key id in response");
  if (!r.secret_access_key) co_return unhandled("no secret key in response");
  // Floored seconds and the non-negative rest, without multiplying back: at the lowest values
  // (which the answer may hold) seconds × 1000 leaves the 64-bit range.
  auto expiry = forgel::DateTime::from_millis(r.expiration_ms).try_into_system_time();
  // An expiration outside SystemTime's range gives an unhandled error carrying the conversion
  // message.
  if (!expiry)
    co_return unhandled("expiration could not be converted into a system time: " +
                        expiry.error().to_string());
  std::optional<std::string> token;
  if (r.session_token) token = std::string(r.session_token->view());
  // The account id comes from the profile, not from the reply.
  Credentials c = Credentials::builder()
                      .access_key_id(*r.access_key_id)
                      .secret_access_key(std::string(r.secret_access_key->view()))
                      .account_id(AccountId{sso_.account_id})
                      .expires_after(*expiry)
                      .provider_name("SSO")
                      .session_token(std::move(token))
                      .build();
  // Records SSO as the source in the credentials' feature list.
  c.feature_list_mut().push_back(CredentialFeature::CredentialsSso);
  co_return c;
}

void SsoCredentialsProvider::fmt_debug(forgel::DebugFormatter& f) const {
  forgel::DebugStruct s(f, "SsoCredentialsProvider");
  s.field("fs", fs_)
      .field("env", env_)
      .field("sso_provider_config", sso_)
      .field("sdk_config", sdk_config_);
  // The optional token provider is printed as Some(...) or None.
  if (token_provider_) {
    s.field_raw("token_provider", "Some(" + forgel::debug_string(*token_provider_) + ")");
  } else {
    s.field_raw("token_provider", "None");
  }
  s.field("time_source", time_source_).finish();
}

}  // namespace nimbra::config
