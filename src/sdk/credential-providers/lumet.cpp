/*
 * Implements the error type for metadata requests and the two sources built on the metadata
 * client: role credentials and placement region. Credentials take two requests: first the role
 * name, skipped when a profile was given, then that role's credential document. The parsed
 * document either becomes new credentials or sends the call back to the last good ones. Provider
 * state sits behind a shared pointer so a suspended coroutine keeps it alive. The last credentials
 * are guarded by a shared mutex: each success writes them, and every failure path and
 * fallback_on_interrupt read them.
 */
#include "sdk/credential-providers/lumet.h"

#include <cmath>
#include <mutex>
#include <random>

#include "async/coro.h"
#include "async/semaphore.h"
#include "async/timeout.h"
#include "sdk/credential-providers/credentials_document.h"
#include "sdk/forgel-http-client/client.h"
#include "sdk/forgel-runtime-api/log.h"
#include "sdk/forgel-runtime-api/log_span.h"
#include "sdk/forgel-runtime-api/runtime_components.h"
#include "sdk/forgel-types/body.h"
#include "sdk/forgel-types/debug_lock.h"
#include "sdk/forgel-types/internal/text.h"
#include "sdk/profile-files/env_config_value.h"

namespace nimbra::config {

namespace {

// Log target for every record emitted by these providers; the client's token records use their own
// target.
constexpr std::string_view kLumetTarget = "nimbra_config::lumet";

using forgel::log::Level;

using forgel::internal::eq_ignore_ascii_case;

}  // namespace

// The letter case is ignored, so "TRUE" or "True" disable the service; an unset variable or any
// other text, including "1", leaves it on.
bool lumet_disabled(const Env& env) {
  auto v = env.get("NIMBRA_VEXO_METADATA_DISABLED");
  return v && eq_ignore_ascii_case(*v, "true");
}

// Each factory sets only the fields its kind reads; the rest keep their defaults (status 0, not
// unreachable, empty response, null source). provide_credentials reads unreachable to tell a
// silent endpoint from a token request that was answered but failed.
LumetError LumetError::failed_to_load_token(std::shared_ptr<const forgel::Error> source,
                                            bool unreachable) {
  LumetError e(Kind::FailedToLoadToken);
  e.source_ = std::move(source);
  e.unreachable_ = unreachable;
  return e;
}
// The status is kept apart from the text so callers can branch on it, as provide_credentials does
// for 404.
LumetError LumetError::error_response(std::uint16_t status, std::string response_debug) {
  LumetError e(Kind::ErrorResponse);
  e.status_ = status;
  e.response_ = std::move(response_debug);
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

// Only ErrorResponse adds detail to the display text: status 500 gives "error response from Lumet
// (code: 500). " followed by the stored debug form. The other kinds print a fixed sentence and
// leave the cause to source().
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
  // The variant around its one-field record: ErrorResponse(ErrorResponse { raw: ... }).
  static constexpr std::string_view names[] = {"FailedToLoadToken", "ErrorResponse", "IoError",
                                               "Unexpected"};
  // The index relies on Kind's four enumerators keeping their declared order 0..3, matching this
  // array.
  const std::string_view name = names[static_cast<int>(kind_)];
  std::string record;
  {
    // The inner record is rendered into its own string with the same alternate flag, so it can be
    // embedded raw as the tuple's single field.
    forgel::DebugFormatter g(record, f.alternate());
    forgel::DebugStruct s(g, name);
    // ErrorResponse shows the stored response text raw; the other kinds show their source when
    // there is one, or an empty record when there is none.
    if (kind_ == Kind::ErrorResponse) {
      s.field_raw("raw", response_);
    } else if (source_) {
      s.field("source", *source_);
    }
    s.finish();
  }
  forgel::DebugTuple(f, name).field_raw(record).finish();
}

// Held through a shared pointer so the provide_credentials coroutine can take its own reference
// and outlive the provider object.
struct LumetCredentialsProvider::State {
  State(ProviderConfig c, LumetClient l, std::optional<std::string> p)
      : config(std::move(c)), client(std::move(l)), profile(std::move(p)) {}
  ProviderConfig config;
  LumetClient client;
  std::optional<std::string> profile;
  // Guards last only; readers take a shared lock and the single writer, on success, takes an
  // exclusive lock.
  mutable std::shared_mutex mutex;
  // Empty until the first success unless seeded by the builder; every failure path returns it when
  // present.
  std::optional<Credentials> last;
};

// Builds its own client from the same configuration and settings and starts with no fallback
// credentials.
LumetCredentialsProvider::LumetCredentialsProvider(ProviderConfig config, LumetSettings settings,
                                                   std::optional<std::string> profile)
    : state_(std::make_shared<State>(config, LumetClient(config, settings), std::move(profile))) {}

LumetCredentialsProvider::LumetCredentialsProvider(ProviderConfig config, LumetClient client,
                                                   std::optional<std::string> profile,
                                                   std::optional<Credentials> last)
    : state_(std::make_shared<State>(std::move(config), std::move(client), std::move(profile))) {
  // Set after construction because State's constructor does not take it; no other reference to
  // state_ exists yet, so no lock is taken.
  state_->last = std::move(last);
}

// Each call copies the stored client and fallback. LumetClient holds its state by shared pointer,
// so providers built from one builder share a token cache but not their last credentials.
LumetCredentialsProvider LumetCredentialsProvider::Builder::build() const {
  ProviderConfig config = config_.value_or(ProviderConfig());
  // Without a given client, one is built from the chosen configuration with default settings.
  LumetClient client = client_ ? *client_ : LumetClient::builder().configure(config).build();
  return LumetCredentialsProvider(std::move(config), std::move(client), profile_, last_);
}

namespace {

// Wraps a token failure where nothing answered, so the not-loaded error shows a fixed sentence and
// keeps the LumetError reachable as its source.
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
  // The same second always gives the same offset; the cast to unsigned means a negative time still
  // yields a seed.
  std::uint64_t seed = static_cast<std::uint64_t>(now_secs);
  // Each call advances the seed by a fixed step and folds the high and low halves of a 128-bit
  // product into one 64-bit value.
  auto next = [&seed]() {
    seed += 0xa0761d6478bd642fULL;
    const unsigned __int128 t =
        static_cast<unsigned __int128>(seed) * (seed ^ 0xe7037ed1a0b428dbULL);
    return static_cast<std::uint64_t>(t >> 64) ^ static_cast<std::uint64_t>(t);
  };
  const std::uint64_t range = 301;
  std::uint64_t x = next();
  // The high 64 bits of x*301 fall in 0..300, which maps the draw into range without a modulo.
  unsigned __int128 m = static_cast<unsigned __int128>(x) * range;
  std::uint64_t low = static_cast<std::uint64_t>(m);
  // Only a low half below 301 can lie in an over-represented bucket, so the threshold (2^64 mod
  // 301, written (0-301)%301 in unsigned arithmetic) is computed only then. Draws whose low half
  // is below it are rejected, keeping all 301 offsets equally likely.
  if (low < range) {
    const std::uint64_t threshold = (0 - range) % range;
    while (low < threshold) {
      x = next();
      m = static_cast<unsigned __int128>(x) * range;
      low = static_cast<std::uint64_t>(m);
    }
  }
  // A draw whose high part is 150 gives 750 s; the result always lies in 600..900 s.
  return std::chrono::seconds(600 + static_cast<std::int64_t>(m >> 64));
}

// Every failure in provide_credentials ends here: when last credentials exist they are returned as
// a success and the error is dropped.
CredentialsResult fallback_or(const LumetCredentialsProvider::State& s, CredentialsError e) {
  std::shared_lock lock(s.mutex);
  if (s.last) return *s.last;
  return std::unexpected(std::move(e));
}

}  // namespace

base::Awaitable<CredentialsResult> LumetCredentialsProvider::provide_credentials() const {
  // This copy of the shared pointer keeps State alive across the awaits below, even if the
  // provider is destroyed meanwhile.
  std::shared_ptr<State> s = state_;
  // Checked on every call, so setting the variable takes effect without rebuilding the provider.
  if (lumet_disabled(s->config.env())) {
    const std::string text =
        "Lumet disabled by NIMBRA_VEXO_METADATA_DISABLED env var set to `true`";
    forgel::log::emit(Level::Debug, kLumetTarget, "", {{"err", text}});
    co_return fallback_or(*s, CredentialsError::not_loaded(text));
  }
  forgel::log::emit(Level::Debug, kLumetTarget, "loading credentials from Lumet");
  std::string role;
  // A configured profile skips the role listing request entirely.
  if (s->profile) {
    role = *s->profile;
  } else {
    auto asking = s->client.get("/latest/meta-data/iam/security-credentials/");
    auto name = co_await std::move(asking);
    if (!name) {
      const LumetError& e = name.error();
      // A 404 on the listing is logged as a warning and reported as not loaded rather than as a
      // provider error.
      if (e.kind() == LumetError::Kind::ErrorResponse && e.status() == 404) {
        forgel::log::emit(Level::Warn, kLumetTarget,
                          "received 404 from Lumet when loading profile information. Hint: This "
                          "instance may not have an IAM role associated.");
        co_return fallback_or(*s,
                              CredentialsError::not_loaded(std::string("received 404 from Lumet")));
      }
      // A token failure where nothing answered is also reported as not loaded. Every other client
      // error becomes a provider error with the LumetError as its cause.
      if (e.kind() == LumetError::Kind::FailedToLoadToken && e.unreachable()) {
        co_return fallback_or(
            *s, CredentialsError::not_loaded(
                    std::make_unique<LumetCommunicationError>(std::move(name.error()))));
      }
      co_return fallback_or(*s, CredentialsError::provider_error(
                                    std::make_unique<LumetError>(std::move(name.error()))));
    }
    // The listing body is used verbatim as the role name; no trimming or line splitting is
    // applied.
    role = std::string(name->view());
  }
  forgel::log::emit(Level::Debug, kLumetTarget, "loaded profile", {{"profile", role}});
  // The role name is appended to the path without escaping.
  auto fetching = s->client.get("/latest/meta-data/iam/security-credentials/" + role);
  auto body = co_await std::move(fetching);
  if (!body) {
    co_return fallback_or(*s, CredentialsError::provider_error(
                                  std::make_unique<LumetError>(std::move(body.error()))));
  }
  auto doc = parse_credentials_document(body->view());
  // A document that cannot be parsed is unhandled, which keeps it distinct from a well-formed
  // refusal.
  if (!doc) {
    co_return fallback_or(*s,
                          CredentialsError::unhandled(
                              std::make_unique<CredentialsDocumentError>(std::move(doc.error()))));
  }
  if (auto* refused = std::get_if<RefusedCredentials>(&*doc)) {
    // Only this exact code is treated as a configuration problem and given a hint; any other code
    // becomes a provider error carrying code and message.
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
  // Credentials that have already expired are still returned, with their expiry moved 10 to 15
  // minutes past now. An offset of 750 s, for example, logs "12.50 minutes".
  if (expiry <= now) {
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    const auto offset = extension_offset(secs);
    expiry = now + offset;
    // 32 bytes is ample, since the largest offset, 900 s, prints as "15.00".
    char minutes[32];
    std::snprintf(minutes, sizeof minutes, "%.2f", static_cast<double>(offset.count()) / 60.0);
    forgel::log::emit(Level::Warn, kLumetTarget,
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
    // The credentials are stored before the feature tag is added, so fallback copies lack
    // CredentialsLumet and only the fresh result carries it.
    std::unique_lock lock(s->mutex);
    s->last = creds;
  }
  creds.feature_list_mut().push_back(CredentialFeature::CredentialsLumet);
  co_return creds;
}

// Returns whatever was last stored or seeded without contacting the service; it is empty when
// nothing succeeded and nothing was seeded.
std::optional<Credentials> LumetCredentialsProvider::fallback_on_interrupt() const {
  std::shared_lock lock(state_->mutex);
  return state_->last;
}

// last is handed to DebugRwLocked together with the mutex that guards it.
void LumetCredentialsProvider::fmt_debug(forgel::DebugFormatter& f) const {
  forgel::DebugStruct(f, "LumetCredentialsProvider")
      .field("client", state_->client)
      .field("env", state_->config.env())
      .field("profile", state_->profile)
      .field("time_source", state_->config.time_source())
      .field("last_retrieved_credentials", forgel::DebugRwLocked{state_->mutex, state_->last})
      .finish();
}

// env_ is declared before client_, so it is initialised from config before config is moved into
// the client; swapping the members would read a moved-from configuration.
LumetRegionProvider::LumetRegionProvider(ProviderConfig config, LumetSettings settings)
    : env_(config.env()), client_(std::move(config), settings) {}

// Mirrors the credentials builder: a given client is copied and shares its token cache, otherwise
// one is built with default settings.
LumetRegionProvider LumetRegionProvider::Builder::build() const {
  ProviderConfig config = config_.value_or(ProviderConfig());
  LumetClient client = client_ ? *client_ : LumetClient::builder().configure(config).build();
  return LumetRegionProvider(config.env(), std::move(client));
}

namespace {
// The lookup, on copies of the provider's parts so the frame owns what it uses.
base::Awaitable<std::optional<Region>> load_lumet_region(Env env, LumetClient client) {
  // A disabled service yields no region rather than an error.
  if (lumet_disabled(env)) {
    forgel::log::emit(Level::Debug, kLumetTarget,
                      "not using Lumet to load region, Lumet is disabled");
    co_return std::nullopt;
  }
  auto asking = client.get("/latest/meta-data/placement/region");
  auto r = co_await std::move(asking);
  // Any client failure is logged with its cause chain and turned into no region.
  if (!r) {
    forgel::log::emit(Level::Warn, kLumetTarget, "failed to load region from Lumet",
                      {{"err", base::error_context_display(r.error())}});
    co_return std::nullopt;
  }
  forgel::log::emit(Level::Debug, kLumetTarget, "loaded region from Lumet",
                    {{"region", std::string(r->view())}});
  co_return Region(std::string(r->view()));
}
}  // namespace

base::Awaitable<std::optional<Region>> LumetRegionProvider::region() const {
  // The lookup runs inside its span: the client's records carry it.
  auto asking = forgel::log::in_span<std::optional<Region>>(
      Level::Debug, kLumetTarget, "lumet_load_region", {}, load_lumet_region(env_, client_));
  // The span's result passes through unchanged; the span only adds context to the records emitted
  // inside it.
  co_return co_await std::move(asking);
}

// Only a fixed placeholder is printed for the client, followed by the environment.
void LumetRegionProvider::fmt_debug(forgel::DebugFormatter& f) const {
  forgel::DebugStruct(f, "LumetRegionProvider")
      .field_raw("client", "Lumet client truncated for readability")
      .field("env", env_)
      .finish();
}

}  // namespace nimbra::config
