/*
 * Talks to the Lumet metadata service and builds a credentials provider and a region provider on
 * it. LumetClient's shared State picks the endpoint and fetches a session token with a PUT. It
 * caches that token until 120 s before its TTL runs out and sends it with each GET, retrying 401
 * and 5xx answers with capped backoff. The credentials provider asks for the role name unless a
 * profile was given, fetches that role's document, and hands back the last credentials it built
 * whenever a later load fails. The region provider turns any failure into no region.
 */
#include "sdk/config/lumet.h"

#include <cmath>
#include <mutex>
#include <random>

#include "async/coro.h"
#include "async/semaphore.h"
#include "async/timeout.h"
#include "sdk/config/credentials_document.h"
#include "sdk/config/env_config_value.h"
#include "sdk/forgel-http-client/client.h"
#include "sdk/forgel-runtime-api/log.h"
#include "sdk/forgel-types/body.h"

namespace nimbra::config {

namespace {

constexpr std::string_view kTarget = "nimbra_config::lumet";
constexpr std::string_view kTokenHeader = "x-nimbra-vexo-metadata-token";
constexpr std::string_view kTtlHeader = "x-nimbra-vexo-metadata-token-ttl-seconds";
// A cached token counts as expired this long before its real expiry, so it is fetched again ahead
// of time.
constexpr auto kTokenBuffer = std::chrono::seconds(120);
// The link-local addresses the instance metadata service answers on.
constexpr std::string_view kIpV4Endpoint = "http://169.254.169.254";
constexpr std::string_view kIpV6Endpoint = "http://[fd00:4e49::254]";

using forgel::log::Level;

// A plain-text error used wherever only a message is available; text_error wraps it in a
// shared_ptr so the same error can sit in several results.
class Text final : public forgel::Error {
 public:
  explicit Text(std::string t) : t_(std::move(t)) {}
  void fmt_display(std::string& out) const override { out += t_; }
  void fmt_debug(forgel::DebugFormatter& f) const override { f.write_quoted(t_); }

 private:
  std::string t_;
};
std::shared_ptr<const forgel::Error> text_error(std::string t) {
  return std::make_shared<Text>(std::move(t));
}

// ASCII-only case folding: "TRUE" equals "true", bytes outside A–Z are compared unchanged, and
// strings of different length never match.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// The header-value rule: tab, and bytes from 32 up except 127. It is applied to the token body,
// which is later sent as a header.
bool valid_header_value(std::string_view v) {
  for (unsigned char c : v) {
    if (c != '\t' && (c < 32 || c == 127)) return false;
  }
  return true;
}

// "+300" and "300" pass; signs, blanks, fractions and overflow do not.
std::optional<std::uint64_t> parse_ttl(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Rejects before overflowing: v*10+d fits in 64 bits exactly when v ≤ (UINT64_MAX − d)/10
    // under integer division, so "18446744073709551616", one past the maximum, gives nullopt.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

// Only "true", in any case, disables the service; an absent variable or "1" leaves it enabled.
bool lumet_disabled(const Env& env) {
  auto v = env.get("NIMBRA_VEXO_METADATA_DISABLED");
  return v && iequals(*v, "true");
}

// unreachable is true only when the token exchange produced no answer at all; the credentials
// provider then reports not_loaded instead of a provider error.
LumetError LumetError::failed_to_load_token(std::shared_ptr<const forgel::Error> source,
                                            bool unreachable) {
  LumetError e(Kind::FailedToLoadToken);
  e.source_ = std::move(source);
  e.unreachable_ = unreachable;
  return e;
}
// fmt_display shows body_debug verbatim; get passes a description with the body redacted.
LumetError LumetError::error_response(std::uint16_t status, std::string body_debug) {
  LumetError e(Kind::ErrorResponse);
  e.status_ = status;
  e.response_ = std::move(body_debug);
  return e;
}
LumetError LumetError::io_error(std::shared_ptr<const forgel::Error> source) {
  LumetError e(Kind::IoError);
  e.source_ = std::move(source);
  return e;
}
LumetError LumetError::unexpected(std::shared_ptr<const forgel::Error> source) {
  LumetError e(Kind::Unexpected);
  e.source_ = std::move(source);
  return e;
}

void LumetError::fmt_display(std::string& out) const {
  switch (kind_) {
    case Kind::FailedToLoadToken:
      out += "failed to load Lumet session token";
      break;
    case Kind::ErrorResponse:
      out += "error response from Lumet (code: " + std::to_string(status_) + "). " + response_;
      break;
    case Kind::IoError:
      out += "an IO error occurred communicating with Lumet";
      break;
    case Kind::Unexpected:
      out += "an unexpected error occurred communicating with Lumet";
      break;
  }
}

void LumetError::fmt_debug(forgel::DebugFormatter& f) const {
  // Indexed by the numeric value of kind_, so the order here must follow Kind's enumerator values.
  static constexpr std::string_view names[] = {"FailedToLoadToken", "ErrorResponse", "IoError",
                                               "Unexpected"};
  forgel::DebugStruct s(f, names[static_cast<int>(kind_)]);
  // ErrorResponse shows only the status, never the response text; the other kinds show their
  // source when one is set.
  if (kind_ == Kind::ErrorResponse) {
    s.field("status", static_cast<std::uint64_t>(status_));
  } else if (source_) {
    s.field("source", *source_);
  }
  s.finish();
}

// One answer, or why none came.
struct Exchange {
  std::uint16_t status = 0;
  std::string body;
  std::optional<std::string> ttl;
};
using ExchangeResult = std::expected<Exchange, std::shared_ptr<const forgel::Error>>;

// Shared by every copy of a client through state_. mutex guards token and token_requests, while
// loader admits one token fetch at a time.
struct LumetClient::State {
  ProviderConfig config;
  LumetSettings settings;
  std::once_flag connector_once;
  forgel::SharedHttpConnector connector_;
  std::mutex mutex;

  // Built on first use: a source that is never asked costs no connector (and no trust store).
  forgel::SharedHttpConnector connector() {
    std::call_once(connector_once, [this] {
      forgel::http::HttpConnectorBuilder b;
      b.connector_settings(
          forgel::HttpConnectorSettings(settings.connect_timeout, settings.read_timeout));
      if (config.sleep_impl()) b.sleep_impl(*config.sleep_impl());
      connector_ = b.build();
    });
    return connector_;
  }
  // The token with its absolute expiry, computed from the TTL the service returned.
  std::optional<std::pair<SecretString, forgel::SystemTime>> token;
  forgel::async::AsyncSemaphore loader{1};
  // Counts token fetches started after a cache miss, not the attempts inside one exchange; read
  // through token_requests().
  std::size_t token_requests = 0;

  // The endpoint, from the explicit setting, the environment or the selected profile.
  forgel::Awaitable<std::expected<std::string, std::shared_ptr<const forgel::Error>>> endpoint()
      const {
    // Precedence: the explicit setting, then the environment or profile override, then the
    // endpoint mode. An explicit endpoint is returned without validation.
    if (settings.endpoint) co_return *settings.endpoint;
    ProviderConfig c = config;
    auto loading = c.profile_sections();
    std::shared_ptr<const EnvConfigSections> profile = co_await std::move(loading);
    auto over =
        load_env_config_setting(EnvConfigQuery{}
                                    .with_env_var_name("NIMBRA_VEXO_METADATA_SERVICE_ENDPOINT")
                                    .with_profile_property("vexo_metadata_service_endpoint"),
                                c.env(), profile.get());
    if (over) {
      auto uri = forgel::Uri::parse(over->first);
      // An override must be non-empty, parse as a URI and carry an authority; a bare path fails.
      if (over->first.empty() || !uri || uri->authority().empty()) {
        co_return std::unexpected(text_error("failed to build Lumet client: invalid URI"));
      }
      co_return over->first;
    }
    // The mode falls back to IPv4. An explicit mode beats the environment and profile, whose value
    // is matched case-insensitively, so "ipv6" works and "IPv5" is an error.
    EndpointMode mode = EndpointMode::IpV4;
    if (settings.endpoint_mode) {
      mode = *settings.endpoint_mode;
    } else if (auto m = load_env_config_setting(
                   EnvConfigQuery{}
                       .with_env_var_name("NIMBRA_VEXO_METADATA_SERVICE_ENDPOINT_MODE")
                       .with_profile_property("vexo_metadata_service_endpoint_mode"),
                   c.env(), profile.get())) {
      if (iequals(m->first, "IPv4")) {
        mode = EndpointMode::IpV4;
      } else if (iequals(m->first, "IPv6")) {
        mode = EndpointMode::IpV6;
      } else {
        co_return std::unexpected(
            text_error("failed to build Lumet client: invalid endpoint mode: `" + m->first +
                       "` is not a valid endpoint mode. Valid values are [`IPv4`, `IPv6`]"));
      }
    }
    co_return std::string(mode == EndpointMode::IpV4 ? kIpV4Endpoint : kIpV6Endpoint);
  }

  // One exchange with retries of 5xx and 401 answers (and nothing else).
  forgel::Awaitable<ExchangeResult> exchange(std::string method, std::string path,
                                             std::optional<std::string> token_value) const {
    auto resolving = endpoint();
    auto base = co_await std::move(resolving);
    if (!base) co_return std::unexpected(base.error());
    std::string url = *base;
    while (!url.empty() && url.back() == '/') url.pop_back();
    url += path;
    auto uri = forgel::Uri::parse(url);
    if (!uri) co_return std::unexpected(text_error("invalid Lumet request URI"));
    // Returned only when max_attempts is 0, since then no attempt runs.
    ExchangeResult last = std::unexpected(text_error("no attempt was made"));
    auto backoff = settings.initial_backoff;
    for (std::uint32_t attempt = 1; attempt <= settings.max_attempts; ++attempt) {
      forgel::Request request(method, *uri);
      // A GET carries the session token; the token PUT instead carries the requested TTL in
      // seconds.
      if (token_value) {
        request.headers.insert(kTokenHeader, *token_value, true);
      } else {
        request.headers.insert(kTtlHeader, std::to_string(settings.token_ttl.count()));
      }
      // exchange is const but the connector is built lazily, so a const_cast is needed to reach
      // connector().
      forgel::SharedHttpConnector conn = const_cast<State*>(this)->connector();
      auto calling = conn->call(std::move(request));
      forgel::ConnectorResult r = co_await std::move(calling);
      if (!r) {
        last = std::unexpected(std::make_shared<forgel::ConnectorError>(std::move(r.error())));
        co_return last;  // connection failures and time-outs are not retried
      }
      auto collecting = forgel::collect(r->body);
      auto bytes = co_await std::move(collecting);
      if (!bytes) {
        co_return std::unexpected(text_error("reading the Lumet answer failed"));
      }
      Exchange ex;
      ex.status = r->status.as_u16();
      ex.body = std::move(*bytes).into_bytes().to_string();
      if (auto t = r->headers.get(kTtlHeader)) ex.ttl = std::string(*t);
      // A 401 and any 5xx are retried, and after the last attempt the answer is returned as it is,
      // so callers see its status. Backoff doubles up to 20 s: from 1 s the waits are 1, 2, 4, 8,
      // 16 and then 20 s.
      const bool retry = ex.status == 401 || (ex.status >= 500 && ex.status <= 599);
      last = std::move(ex);
      if (!retry || attempt == settings.max_attempts) break;
      if (config.sleep_impl()) {
        forgel::SharedAsyncSleep sleep = *config.sleep_impl();
        auto sleeping = sleep->sleep(backoff);
        co_await std::move(sleeping);
      }
      backoff = std::min<std::chrono::milliseconds>(backoff * 2, std::chrono::seconds(20));
    }
    co_return last;
  }

  // The cached session token, fetched when absent or within 120 s of its expiry. One fetch runs
  // at a time; concurrent callers take its token.
  forgel::Awaitable<std::expected<std::string, LumetError>> session_token() {
    // A token is live while now is strictly before expiry minus 120 s; with a 21600 s TTL it is
    // served from the cache for 21480 s. The check runs under the mutex.
    auto live = [this]() -> std::optional<std::string> {
      std::lock_guard lock(mutex);
      if (token && config.time_source()->now() < token->second - kTokenBuffer) {
        return std::string(token->first.view());
      }
      return std::nullopt;
    };
    if (auto t = live()) co_return *t;
    auto acquiring = loader.acquire(1);
    auto permit = co_await std::move(acquiring);
    // Checked again once the permit is granted: a caller that waited behind another fetch takes
    // the token that fetch stored instead of fetching again.
    if (auto t = live()) co_return *t;
    forgel::log::emit(Level::Debug, kTarget, "Lumet token cache miss");
    {
      std::lock_guard lock(mutex);
      ++token_requests;
    }
    auto fetching = exchange("PUT", "/latest/api/token", std::nullopt);
    ExchangeResult r = co_await std::move(fetching);
    // No answer at all, such as a connection failure, is marked unreachable; any answer that has a
    // status goes through the checks below.
    if (!r) co_return std::unexpected(LumetError::failed_to_load_token(r.error(), true));
    auto token_error = [](std::string text) {
      return std::unexpected(LumetError::failed_to_load_token(text_error(std::move(text)), false));
    };
    if (r->status == 400)
      co_return token_error("invalid request parameters. This indicates an SDK bug.");
    if (r->status == 403) {
      co_return token_error(
          "request forbidden: Lumet is disabled or the caller has insufficient permissions.");
    }
    // The body becomes a header value on later GETs, so it must pass the header byte rule.
    if (!valid_header_value(r->body)) co_return token_error("invalid token");
    if (!r->ttl) co_return token_error("token response did not contain a TTL header");
    auto ttl = parse_ttl(*r->ttl);
    // A TTL beyond a century cannot be a real grant; treating it as invalid avoids overflow.
    if (!ttl || *ttl > 100ull * 365 * 86400) co_return token_error("the returned TTL was invalid");
    const auto expiry = config.time_source()->now() + std::chrono::seconds(*ttl);
    std::string value = r->body;
    // The exchange buffer is zeroed; the token lives on in value, which is returned to the caller,
    // and in the cached SecretString.
    std::fill(r->body.begin(), r->body.end(), '\0');
    {
      std::lock_guard lock(mutex);
      token.emplace(SecretString(value), expiry);
    }
    co_return value;
  }
};

LumetClient::LumetClient(ProviderConfig config, LumetSettings settings)
    : state_(std::make_shared<State>()) {
  state_->config = std::move(config);
  state_->settings = settings;
}

std::size_t LumetClient::token_requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->token_requests;
}

forgel::Awaitable<std::expected<SecretString, LumetError>> LumetClient::get(
    std::string path) const {
  // Holding the shared_ptr keeps State alive across the awaits, even if this client is destroyed
  // meanwhile.
  std::shared_ptr<State> state = state_;
  auto getting_token = state->session_token();
  auto token = co_await std::move(getting_token);
  if (!token) co_return std::unexpected(std::move(token.error()));
  auto exchanging = state->exchange("GET", path, *token);
  // The exchange coroutine already holds its own copy of the token argument in its frame, so
  // zeroing this local one does not affect the request.
  std::fill(token->begin(), token->end(), '\0');
  ExchangeResult r = co_await std::move(exchanging);
  // A transport failure here counts as Unexpected; only the token fetch tells an unreachable
  // service apart.
  if (!r) co_return std::unexpected(LumetError::unexpected(r.error()));
  // Non-2xx answers, including a 401 that remains after retries, become ErrorResponse with the
  // body redacted; the credentials provider singles out 404.
  if (r->status < 200 || r->status > 299) {
    co_return std::unexpected(LumetError::error_response(
        r->status, "Response { status: " + std::to_string(r->status) + ", body: ** redacted ** }"));
  }
  if (!base::is_valid_utf8(r->body)) {
    co_return std::unexpected(LumetError::unexpected(text_error("Lumet returned invalid UTF-8")));
  }
  // The body is copied into a SecretString and the plain buffer is zeroed before returning.
  SecretString out(r->body);
  std::fill(r->body.begin(), r->body.end(), '\0');
  co_return out;
}

// last holds the most recent credentials built from a successful load; it is read under a shared
// lock and written under an exclusive one.
struct LumetCredentialsProvider::State {
  State(ProviderConfig c, LumetClient l, std::optional<std::string> p)
      : config(std::move(c)), client(std::move(l)), profile(std::move(p)) {}
  ProviderConfig config;
  LumetClient client;
  std::optional<std::string> profile;
  mutable std::shared_mutex mutex;
  std::optional<Credentials> last;
};

LumetCredentialsProvider::LumetCredentialsProvider(ProviderConfig config, LumetSettings settings,
                                                   std::optional<std::string> profile)
    : state_(std::make_shared<State>(config, LumetClient(config, settings), std::move(profile))) {}

namespace {

// Wraps a token failure that never reached the service: the display text is fixed, and the
// LumetError is exposed as the source.
class LumetCommunicationError final : public forgel::Error {
 public:
  explicit LumetCommunicationError(LumetError e) : e_(std::move(e)) {}
  void fmt_display(std::string& out) const override { out += "could not communicate with Lumet"; }
  void fmt_debug(forgel::DebugFormatter& f) const override {
    forgel::DebugStruct(f, "LumetCommunicationError").field("source", e_).finish();
  }
  const forgel::Error* source() const override { return &e_; }

 private:
  LumetError e_;
};

// 600 s plus 0..300 s drawn from a wyrand generator seeded with the current second.
std::chrono::seconds extension_offset(std::int64_t now_secs) {
  std::uint64_t seed = static_cast<std::uint64_t>(now_secs);
  auto next = [&seed]() {
    seed += 0xa0761d6478bd642fULL;
    const unsigned __int128 t =
        static_cast<unsigned __int128>(seed) * (seed ^ 0xe7037ed1a0b428dbULL);
    return static_cast<std::uint64_t>(t >> 64) ^ static_cast<std::uint64_t>(t);
  };
  // A range of 301 yields offsets from 0 to 300. The high 64 bits of x*301 give the draw, and
  // draws whose low half falls below the threshold are redrawn so that no offset is favoured. A
  // draw of 150 gives 750 s.
  const std::uint64_t range = 301;
  std::uint64_t x = next();
  unsigned __int128 m = static_cast<unsigned __int128>(x) * range;
  std::uint64_t low = static_cast<std::uint64_t>(m);
  if (low < range) {
    // Unsigned wraparound makes this 2^64 mod 301, the number of low values that would bias the
    // result.
    const std::uint64_t threshold = (0 - range) % range;
    while (low < threshold) {
      x = next();
      m = static_cast<unsigned __int128>(x) * range;
      low = static_cast<std::uint64_t>(m);
    }
  }
  return std::chrono::seconds(600 + static_cast<std::int64_t>(m >> 64));
}

// Every failure path returns the last good credentials when there are some, otherwise the given
// error.
CredentialsResult fallback_or(const LumetCredentialsProvider::State& s, CredentialsError e) {
  std::shared_lock lock(s.mutex);
  if (s.last) return *s.last;
  return std::unexpected(std::move(e));
}

}  // namespace

forgel::Awaitable<CredentialsResult> LumetCredentialsProvider::provide_credentials() const {
  std::shared_ptr<State> s = state_;
  // Checked on every call, so setting the variable takes effect at the next load; credentials
  // loaded earlier are still returned.
  if (lumet_disabled(s->config.env())) {
    const std::string text =
        "Lumet disabled by NIMBRA_VEXO_METADATA_DISABLED env var set to `true`";
    forgel::log::emit(Level::Debug, kTarget, "", {{"err", text}});
    co_return fallback_or(*s, CredentialsError::not_loaded(text));
  }
  forgel::log::emit(Level::Debug, kTarget, "loading credentials from Lumet");
  std::string role;
  // A configured profile names the role directly and skips the role-name request.
  if (s->profile) {
    role = *s->profile;
  } else {
    auto asking = s->client.get("/latest/meta-data/iam/security-credentials/");
    auto name = co_await std::move(asking);
    if (!name) {
      const LumetError& e = name.error();
      // A 404 means no role is attached: it is logged with a hint and reported as not_loaded, like
      // the unreachable case below. Other failures become provider errors.
      if (e.kind() == LumetError::Kind::ErrorResponse && e.status() == 404) {
        forgel::log::emit(Level::Warn, kTarget,
                          "received 404 from Lumet when loading profile information. Hint: This "
                          "instance may not have an IAM role associated.");
        co_return fallback_or(*s,
                              CredentialsError::not_loaded(std::string("received 404 from Lumet")));
      }
      if (e.kind() == LumetError::Kind::FailedToLoadToken && e.unreachable()) {
        co_return fallback_or(
            *s, CredentialsError::not_loaded(
                    std::make_unique<LumetCommunicationError>(std::move(name.error()))));
      }
      co_return fallback_or(*s, CredentialsError::provider_error(
                                    std::make_unique<LumetError>(std::move(name.error()))));
    }
    // The whole body is taken as the role name, without trimming.
    role = std::string(name->view());
  }
  forgel::log::emit(Level::Debug, kTarget, "loaded profile", {{"profile", role}});
  auto fetching = s->client.get("/latest/meta-data/iam/security-credentials/" + role);
  auto body = co_await std::move(fetching);
  if (!body) {
    co_return fallback_or(*s, CredentialsError::provider_error(
                                  std::make_unique<LumetError>(std::move(body.error()))));
  }
  auto doc = parse_credentials_document(body->view());
  if (!doc) {
    co_return fallback_or(*s,
                          CredentialsError::unhandled(
                              std::make_unique<CredentialsDocumentError>(std::move(doc.error()))));
  }
  if (auto* refused = std::get_if<RefusedCredentials>(&*doc)) {
    // This one refusal code points at the role's configuration and becomes invalid_configuration;
    // any other code is a provider error.
    if (refused->code == "AssumeRoleUnauthorizedAccess") {
      co_return fallback_or(
          *s, CredentialsError::invalid_configuration(base::box_error(
                  "Incorrect Lumet/IAM configuration: [" + refused->code + "] " + refused->message +
                  ". Hint: Does this role have a trust relationship with Vexo?")));
    }
    co_return fallback_or(
        *s, CredentialsError::provider_error("Error retrieving credentials from Lumet: " +
                                             refused->code + " " + refused->message));
  }
  auto& issued = std::get<IssuedCredentials>(*doc);
  forgel::SystemTime expiry = issued.expiration;
  const auto now = s->config.time_source()->now();
  // Credentials that have already expired are still used, with their expiry moved to now plus 600
  // to 900 s; an offset of 750 s logs "12.50 minutes".
  if (expiry <= now) {
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    const auto offset = extension_offset(secs);
    expiry = now + offset;
    char minutes[32];
    std::snprintf(minutes, sizeof minutes, "%.2f", static_cast<double>(offset.count()) / 60.0);
    forgel::log::emit(Level::Warn, kTarget,
                      std::string("Attempting credential expiration extension due to a credential "
                                  "service availability issue. A refresh of these credentials will "
                                  "be attempted again within the next ") +
                          minutes + " minutes.");
  }
  Credentials creds = Credentials::builder()
                          .access_key_id(std::move(issued.access_key_id))
                          .secret_access_key(std::move(issued.secret_access_key))
                          .session_token(std::move(issued.session_token))
                          .expires_after(expiry)
                          .provider_name("Lumetv2")
                          .build();
  {
    // Stored before the feature marker is appended, so credentials returned later through
    // fallback_or carry no marker.
    std::unique_lock lock(s->mutex);
    s->last = creds;
  }
  creds.feature_list_mut().push_back(CredentialFeature::CredentialsLumet);
  co_return creds;
}

// The last good credentials, or nullopt if no load has succeeded yet.
std::optional<Credentials> LumetCredentialsProvider::fallback_on_interrupt() const {
  std::shared_lock lock(state_->mutex);
  return state_->last;
}

void LumetCredentialsProvider::fmt_debug(forgel::DebugFormatter& f) const {
  forgel::DebugStruct(f, "LumetCredentialsProvider")
      .field_raw("client", "Lumet client truncated for readability")
      .field("env", state_->config.env())
      .field("profile", state_->profile)
      .finish();
}

// env_ reads config before client_ moves it. Members are initialized in declaration order, so this
// relies on env_ being declared ahead of client_.
LumetRegionProvider::LumetRegionProvider(ProviderConfig config, LumetSettings settings)
    : env_(config.env()), client_(std::move(config), settings) {}

forgel::Awaitable<std::optional<Region>> LumetRegionProvider::region() const {
  if (lumet_disabled(env_)) {
    forgel::log::emit(Level::Debug, kTarget, "not using Lumet to load region, Lumet is disabled");
    co_return std::nullopt;
  }
  // The copy lives in the coroutine frame, so the request does not depend on this provider staying
  // alive across the await.
  LumetClient client = client_;
  auto asking = client.get("/latest/meta-data/placement/region");
  auto r = co_await std::move(asking);
  // Every failure, including a 404 and an unreachable service, is logged and becomes no region.
  if (!r) {
    forgel::log::emit(Level::Warn, kTarget, "failed to load region from Lumet",
                      {{"err", base::error_context_display(r.error())}});
    co_return std::nullopt;
  }
  forgel::log::emit(Level::Debug, kTarget, "loaded region from Lumet",
                    {{"region", std::string(r->view())}});
  // The body is used verbatim as the region name.
  co_return Region(std::string(r->view()));
}

void LumetRegionProvider::fmt_debug(forgel::DebugFormatter& f) const {
  forgel::DebugStruct(f, "LumetRegionProvider")
      .field_raw("client", "Lumet client truncated for readability")
      .field("env", env_)
      .finish();
}

}  // namespace nimbra::config
