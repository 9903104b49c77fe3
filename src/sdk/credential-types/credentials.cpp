/*
 * Implements the credentials, bearer token and provider error types. Credentials and Token each
 * hold a shared, immutable Record; copying Credentials shares that record but clones each
 * type-erased property, so a property set on a copy does not reach the original.
 * CredentialsBuilder gathers fields and checks the required ones in build. CredentialsError and
 * TokenError print their debug form through the shared provider_error_debug and variant_debug
 * helpers. identity_from_credentials moves the credentials into an Identity that also carries the
 * expiry, the account id and a feature-tracking layer.
 */
#include "sdk/credential-types/credentials.h"

#include <array>

#include "sdk/forgel-runtime-api/time.h"
#include "sdk/forgel-types/date_time.h"

namespace nimbra {

using forgel::DebugFormatter;
using forgel::DebugStruct;
using forgel::DebugTuple;

void debug_fmt(DebugFormatter& f, const AccountId& a) {
  DebugStruct(f, "AccountId").field("inner", a.inner).finish();
}

namespace {
// Indexed by the enum's underlying value, so the entries must follow CredentialFeature's
// declaration order, one per enumerator; to_string depends on this.
constexpr std::array<std::string_view, 23> kFeatureNames = {
    "ResolvedAccountId",
    "CredentialsCode",
    "CredentialsEnvVars",
    "CredentialsEnvVarsIxuWebIdToken",
    "CredentialsIxuAssumeRole",
    "CredentialsIxuAssumeRoleSaml",
    "CredentialsIxuAssumeRoleWebId",
    "CredentialsIxuFederationToken",
    "CredentialsIxuSessionToken",
    "CredentialsProfile",
    "CredentialsProfileSourceProfile",
    "CredentialsProfileNamedProvider",
    "CredentialsProfileIxuWebIdToken",
    "CredentialsProfileSso",
    "CredentialsSso",
    "CredentialsProfileProcess",
    "CredentialsProcess",
    "CredentialsHttp",
    "CredentialsLumet",
    "BearerServiceEnvVars",
    "DravoExpressBucket",
    "CredentialsProfileLogin",
    "CredentialsLogin",
};

}  // namespace

std::string_view to_string(CredentialFeature f) {
  return kFeatureNames[static_cast<std::size_t>(f)];
}

void debug_fmt(DebugFormatter& f, CredentialFeature c) { f.write(to_string(c)); }

// The record is filled completely before record_ is set, and properties_ starts empty.
// provider_name is kept as a view, so its text must outlive every copy of these credentials.
Credentials::Credentials(std::string access_key_id, std::string secret_access_key,
                         std::optional<std::string> session_token,
                         std::optional<SystemTime> expires_after, std::string_view provider_name) {
  auto r = std::make_shared<Record>();
  r->access_key_id = SecretString(std::move(access_key_id));
  r->secret_access_key = SecretString(std::move(secret_access_key));
  if (session_token) r->session_token.emplace(std::move(*session_token));
  r->expires_after = expires_after;
  r->provider_name = provider_name;
  record_ = std::move(r);
}

CredentialsBuilder Credentials::builder() { return {}; }

// The record is shared while each property is cloned. A box that cannot clone ends the process,
// because set_property only accepts copy-constructible values boxed with new_with_clone.
Credentials::Credentials(const Credentials& other) : record_(other.record_) {
  for (const auto& [id, box] : other.properties_) {
    auto copy = box.try_clone();
    if (!copy) {
      forgel::invariant_failed("values are guaranteed to implement `Clone` via `set_property`");
    }
    properties_.emplace_back(id, std::move(*copy));
  }
}

// A full copy is built before anything is assigned, so an exception from a clone leaves *this
// unchanged; self-assignment is skipped.
Credentials& Credentials::operator=(const Credentials& other) {
  if (this != &other) *this = Credentials(other);
  return *this;
}

// Keeps one entry per TypeId: a repeated type replaces its box in place and keeps its position,
// while a new type is appended at the end.
void Credentials::put_property(forgel::TypeId id, forgel::TypeErasedBox box) {
  for (auto& [k, v] : properties_) {
    if (k == id) {
      v = std::move(box);
      return;
    }
  }
  properties_.emplace_back(id, std::move(box));
}

// When no list exists, set_property appends an empty one, so the entry just added is
// properties_.back().
std::vector<CredentialFeature>& Credentials::feature_list_mut() {
  using List = std::vector<CredentialFeature>;
  for (auto& [id, box] : properties_) {
    if (id == forgel::TypeId::of<List>()) return *box.downcast_mut<List>();
  }
  set_property(List{});
  return *properties_.back().second.downcast_mut<List>();
}

const std::vector<CredentialFeature>* Credentials::feature_list() const {
  return get_property<std::vector<CredentialFeature>>();
}

// The session token is never printed; properties appear as property_0, property_1 and so on, in
// insertion order.
void debug_fmt(DebugFormatter& f, const Credentials& c) {
  DebugStruct s(f, "Credentials");
  s.field("provider_name", c.provider_name());
  s.field("access_key_id", c.access_key_id());
  s.field("secret_access_key", forgel::DebugQuoted{forgel::kRedacted});
  if (auto e = c.expiry()) {
    bool written = false;
    // An expiry at or after the epoch is printed as RFC 3339 in whole seconds, with the fraction
    // truncated by duration_cast. A time before the epoch, or a formatting failure, falls back to
    // SystemTimeDebug.
    if (e->time_since_epoch().count() >= 0) {
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(e->time_since_epoch()).count();
      if (auto text = forgel::DateTime::from_secs(secs).fmt(forgel::TimestampFormat::Rfc3339)) {
        s.field("expires_after", *text);
        written = true;
      }
    }
    if (!written) s.field("expires_after", forgel::SystemTimeDebug{*e});
  } else {
    s.field("expires_after", forgel::DebugQuoted{"never"});
  }
  if (const auto& a = c.account_id()) s.field("account_id", a->inner);
  std::size_t n = 0;
  for (const auto& [id, box] : c.properties()) {
    s.field("property_" + std::to_string(n++), box);
  }
  s.finish();
}

CredentialsBuilder& CredentialsBuilder::session_token(std::optional<std::string> v) {
  // Resetting first destroys the old SecretString before the new one is stored; passing nullopt
  // clears the token.
  session_token_.reset();  // wipes the previous token
  if (v) session_token_.emplace(std::move(*v));
  return *this;
}

// A missing access key id, secret access key or provider name ends the process. The provider name
// is stored as a view, so its text must outlive every copy of the result.
Credentials CredentialsBuilder::build() {
  if (!access_key_id_) forgel::invariant_failed("required field `access_key_id` missing");
  if (!secret_access_key_) forgel::invariant_failed("required field `secret_access_key` missing");
  if (!provider_name_) forgel::invariant_failed("required field `provider_name` missing");
  auto r = std::make_shared<Credentials::Record>();
  r->access_key_id = std::move(*access_key_id_);
  r->secret_access_key = std::move(*secret_access_key_);
  if (session_token_) r->session_token.emplace(std::move(*session_token_));
  r->account_id = std::move(account_id_);
  r->expires_after = expires_after_;
  r->provider_name = *provider_name_;
  return Credentials(std::move(r));
}

// Like Credentials, copies share one record, but Token has no property list.
Token::Token(std::string value, std::optional<SystemTime> expiry) {
  auto r = std::make_shared<Record>();
  r->value = SecretString(std::move(value));
  r->expiry = expiry;
  record_ = std::move(r);
}

void debug_fmt(DebugFormatter& f, const Token& t) {
  DebugStruct s(f, "Token");
  s.field("value", forgel::DebugQuoted{forgel::kRedacted});
  std::optional<forgel::SystemTimeDebug> expiry;
  if (auto e = t.expiry()) expiry = forgel::SystemTimeDebug{*e};
  s.field("expiry", expiry);
  s.finish();
}

namespace {

// `Name(Name { field: value })`. Only the credentials' not-loaded variant holds its source as an
// optional value (printed `Some(…)`/`None`); every other variant's source is the error itself.
void variant_debug(DebugFormatter& f, std::string_view name, std::string_view field,
                   const forgel::BoxError& source, std::optional<Duration> timeout,
                   bool optional_source) {
  // Inner carries all the arguments through the void pointer that field_erased passes to the
  // non-capturing callback.
  struct Inner {
    std::string_view name;
    std::string_view field;
    const forgel::BoxError& source;
    std::optional<Duration> timeout;
    bool optional_source;
  };
  const Inner inner{name, field, source, timeout, optional_source};
  DebugTuple(f, name)
      .field_erased(
          &inner,
          [](const void* p, DebugFormatter& f) {
            const auto& in = *static_cast<const Inner*>(p);
            DebugStruct s(f, in.name);
            // The checks run in order. A timeout prints the duration and ignores the source, a
            // null source prints None, a not-loaded source is wrapped as Some(...), and any other
            // source prints directly. For example, a not-loaded error with a source prints
            // CredentialsNotLoaded(CredentialsNotLoaded { source: Some(...) }).
            if (in.timeout) {
              s.field(in.field, *in.timeout);
            } else if (!in.source) {
              s.field_raw(in.field, "None");
            } else if (in.optional_source) {
              s.field_erased(in.field, in.source.get(), [](const void* p, DebugFormatter& f) {
                DebugTuple(f, "Some").field(*static_cast<const forgel::Error*>(p)).finish();
              });
            } else {
              s.field(in.field, *in.source);
            }
            s.finish();
          })
      .finish();
}

// Credentials and token errors share one variant layout; only the first variant's name differs.
template <class K>
void provider_error_debug(DebugFormatter& f, K kind, std::string_view not_loaded_name,
                          const forgel::BoxError& source, Duration timeout) {
  // The default branch keeps not_loaded_name, which covers CredentialsNotLoaded and
  // TokenNotLoaded. K must supply the four shared enumerator names.
  std::string_view name = not_loaded_name;
  switch (kind) {
    case K::ProviderTimedOut:
      variant_debug(f, "ProviderTimedOut", "timeout_duration", source, timeout, false);
      return;
    case K::InvalidConfiguration:
      name = "InvalidConfiguration";
      break;
    case K::ProviderError:
      name = "ProviderError";
      break;
    case K::Unhandled:
      name = "Unhandled";
      break;
    default:
      break;
  }
  // The comparison is against the literal "CredentialsNotLoaded", so a TokenNotLoaded source is
  // printed without the Some wrapper.
  variant_debug(f, name, "source", source, std::nullopt, name == "CredentialsNotLoaded");
}

}  // namespace

CredentialsError CredentialsError::not_loaded(forgel::BoxError source) {
  return CredentialsError(Kind::CredentialsNotLoaded, std::move(source));
}
CredentialsError CredentialsError::not_loaded(std::string message) {
  return not_loaded(forgel::box_error(std::move(message)));
}
CredentialsError CredentialsError::provider_timed_out(Duration timeout) {
  // A timeout error carries no source; the stored duration drives both the display and the debug
  // output.
  return CredentialsError(Kind::ProviderTimedOut, nullptr, timeout);
}
CredentialsError CredentialsError::invalid_configuration(forgel::BoxError source) {
  return CredentialsError(Kind::InvalidConfiguration, std::move(source));
}
CredentialsError CredentialsError::provider_error(forgel::BoxError source) {
  return CredentialsError(Kind::ProviderError, std::move(source));
}
CredentialsError CredentialsError::provider_error(std::string message) {
  return provider_error(forgel::box_error(std::move(message)));
}
CredentialsError CredentialsError::unhandled(forgel::BoxError source) {
  return CredentialsError(Kind::Unhandled, std::move(source));
}

// The display text never includes the source; detail is reached through source(). The timeout is
// truncated to whole seconds, so 2.9 seconds displays as "2 seconds".
void CredentialsError::fmt_display(std::string& out) const {
  switch (kind_) {
    case Kind::CredentialsNotLoaded:
      out += "the credential provider was not enabled";
      return;
    case Kind::ProviderTimedOut:
      out += "credentials provider timed out after " +
             std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout_).count()) +
             " seconds";
      return;
    case Kind::InvalidConfiguration:
      out += "the credentials provider was not properly configured";
      return;
    case Kind::ProviderError:
      out += "an error occurred while loading credentials";
      return;
    case Kind::Unhandled:
      out += "unexpected credentials error";
      return;
  }
}

void CredentialsError::fmt_debug(DebugFormatter& f) const {
  provider_error_debug(f, kind_, "CredentialsNotLoaded", source_, timeout_);
}

// Unlike CredentialsError, TokenError has no plain-text overloads, and not_loaded has no default
// argument, so callers must pass a source.
TokenError TokenError::not_loaded(forgel::BoxError source) {
  return TokenError(Kind::TokenNotLoaded, std::move(source));
}
TokenError TokenError::provider_timed_out(Duration timeout) {
  return TokenError(Kind::ProviderTimedOut, nullptr, timeout);
}
TokenError TokenError::invalid_configuration(forgel::BoxError source) {
  return TokenError(Kind::InvalidConfiguration, std::move(source));
}
TokenError TokenError::provider_error(forgel::BoxError source) {
  return TokenError(Kind::ProviderError, std::move(source));
}
TokenError TokenError::unhandled(forgel::BoxError source) {
  return TokenError(Kind::Unhandled, std::move(source));
}

void TokenError::fmt_display(std::string& out) const {
  switch (kind_) {
    case Kind::TokenNotLoaded:
      out += "the access token provider was not enabled";
      return;
    case Kind::ProviderTimedOut:
      out += "access token provider timed out after " +
             std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout_).count()) +
             " seconds";
      return;
    case Kind::InvalidConfiguration:
      out += "the access token provider was not properly configured";
      return;
    case Kind::ProviderError:
      out += "an error occurred while loading an access token";
      return;
    case Kind::Unhandled:
      out += "unexpected access token providererror";
      return;
  }
}

void TokenError::fmt_debug(DebugFormatter& f) const {
  provider_error_debug(f, kind_, "TokenNotLoaded", source_, timeout_);
}

forgel::Identity identity_from_credentials(Credentials credentials) {
  // Expiry, account id and features are read out first, because the credentials are moved into the
  // identity data further down.
  std::optional<SystemTime> expiration = credentials.expiry();
  std::optional<AccountId> account = credentials.account_id();
  std::optional<std::vector<CredentialFeature>> features;
  if (const auto* list = credentials.feature_list()) features = *list;
  forgel::IdentityBuilder builder;
  builder.expiration(expiration);
  if (account) builder.property(*account);
  // The layer is built only when there are features or an account id. With features
  // [CredentialsProfile] and an account id, it stores CredentialsProfile followed by
  // ResolvedAccountId.
  if (features || account) {
    forgel::Layer layer("IdentityResolutionFeatureIdTracking");
    if (features) {
      for (CredentialFeature f : *features) layer.store_append(f);
    }
    if (account) layer.store_append(CredentialFeature::ResolvedAccountId);
    builder.property(std::move(layer).freeze());
  }
  builder.data(std::move(credentials));
  auto identity = std::move(builder).build();
  // The builder has its expiration and data set above, so a failed build ends the process instead
  // of returning an error.
  if (!identity) forgel::invariant_failed("set required fields");
  return std::move(*identity);
}

}  // namespace nimbra
