/*
 * Implements two request signers: Nim4 over a single region and Nim4a over a region set. The file
 * also holds the debug and display forms of their options, config and errors. Each signer loads
 * the operation's stored Nim4OperationSigningConfig from the config bag. The endpoint's
 * auth-scheme properties may override the signing name, region or region set and two signing
 * options, and values in the bag are the fallback. The options then become nim4 signing settings,
 * and sign_and_apply builds the signable request, signs it and rewrites the request. Failures come
 * back boxed in the returned result.
 */
#include "sdk/runtime/auth_schemes.h"

#include "sdk/credential-types/credentials.h"
#include "sdk/forgel-runtime-api/log.h"
#include "sdk/forgel-runtime-api/time.h"
#include "sdk/nim4/sign.h"

namespace nimbra::runtime {

using forgel::DebugFormatter;
using forgel::DebugStruct;

// Any value other than HttpRequestHeaders prints as HttpRequestQueryParams.
void debug_fmt(DebugFormatter& f, HttpSignatureType t) {
  f.write(t == HttpSignatureType::HttpRequestHeaders ? "HttpRequestHeaders"
                                                     : "HttpRequestQueryParams");
}

void debug_fmt(DebugFormatter& f, const SigningOptions& o) {
  DebugStruct(f, "SigningOptions")
      .field("double_uri_encode", o.double_uri_encode)
      .field("content_sha256_header", o.content_sha256_header)
      .field("normalize_uri_path", o.normalize_uri_path)
      .field("omit_session_token", o.omit_session_token)
      .field("payload_override", o.payload_override)
      .field("signature_type", o.signature_type)
      .field("signing_optional", o.signing_optional)
      .field("expires_in", o.expires_in)
      .finish();
}

void debug_fmt(DebugFormatter& f, const Nim4OperationSigningConfig& c) {
  DebugStruct(f, "Nim4OperationSigningConfig")
      .field("region", c.region)
      .field("region_set", c.region_set)
      .field("name", c.name)
      .field("signing_options", c.signing_options)
      .finish();
}

// The identity's debug form is kept as text, so the error can be displayed later without holding
// the identity.
Nim4SigningError Nim4SigningError::wrong_identity_type(const forgel::Identity& identity) {
  Nim4SigningError e(Kind::WrongIdentityType);
  e.detail_ = forgel::debug_string(identity);
  return e;
}

void Nim4SigningError::fmt_display(std::string& out) const {
  switch (kind_) {
    case Kind::MissingOperationSigningConfig:
      out += "missing operation signing config";
      return;
    case Kind::MissingSigningRegion:
      out += "missing signing region";
      return;
    case Kind::MissingSigningRegionSet:
      out += "missing signing region set";
      return;
    case Kind::MissingSigningName:
      out += "missing signing name";
      return;
    case Kind::WrongIdentityType:
      out += "wrong identity type for Nim4/nim4a. Expected NIMBRA credentials but got `";
      out += detail_;
      out += '`';
      return;
    case Kind::BadTypeInEndpointAuthSchemeConfig:
      out += "unexpected type for `";
      out += detail_;
      out += "` in endpoint auth scheme config";
      return;
  }
}

void Nim4SigningError::fmt_debug(DebugFormatter& f) const {
  // Indexed by the enum's value, so the order must match Kind's declaration.
  static constexpr std::string_view kNames[] = {"MissingOperationSigningConfig",
                                                "MissingSigningRegion",
                                                "MissingSigningRegionSet",
                                                "MissingSigningName",
                                                "WrongIdentityType",
                                                "BadTypeInEndpointAuthSchemeConfig"};
  f.write(kNames[static_cast<int>(kind_)]);
  // Only the two kinds that carry detail print it: the identity's debug text goes in unquoted, and
  // a field name goes in quoted.
  if (kind_ == Kind::WrongIdentityType) {
    f.write("(");
    f.write(detail_);
    f.write(")");
  } else if (kind_ == Kind::BadTypeInEndpointAuthSchemeConfig) {
    f.write("(");
    f.write_quoted(detail_);
    f.write(")");
  }
}

namespace {

constexpr std::string_view kNim4Target = "nimbra_runtime::auth::nim4";
constexpr std::string_view kNim4aTarget = "nimbra_runtime::auth::nim4a";

// Wraps the error in the generic boxed error type that the sign methods return.
forgel::BoxError boxed(Nim4SigningError e) {
  return std::make_unique<Nim4SigningError>(std::move(e));
}

// A request header view for the signable request.
std::vector<nim4::SignableRequest::HeaderPair> header_pairs(const forgel::Request& request) {
  // One pair per header, in the order the header map iterates; reserving first avoids regrowth.
  std::vector<nim4::SignableRequest::HeaderPair> out;
  out.reserve(request.headers.size());
  for (const auto& [n, v] : request.headers.iter()) out.emplace_back(n, v);
  return out;
}

nim4::SignableBody signable_body(const Nim4OperationSigningConfig& config,
                                 const forgel::Request& request) {
  // Precedence: an explicit payload override first, then the bytes of a body held in memory, and
  // otherwise the unsigned-payload marker when the body gives no bytes.
  if (config.signing_options.payload_override) return *config.signing_options.payload_override;
  if (const auto& bytes = request.body.bytes()) return nim4::SignableBody::bytes(bytes->span());
  return nim4::SignableBody::unsigned_payload();
}

void expiry_warning(std::string_view target, const nim4::SigningSettings& settings,
                    const Credentials& creds, forgel::SystemTime now) {
  // Silent unless both a presign duration and a credentials expiry exist. Example: credentials
  // expiring 10 minutes from now with expires_in of 15 minutes trigger the warning, while an
  // expires_in of 5 minutes does not.
  if (!settings.expires_in || !creds.expiry()) return;
  if (now + std::chrono::duration_cast<forgel::SystemTime::duration>(*settings.expires_in) >
      *creds.expiry()) {
    forgel::log::emit(forgel::log::Level::Warn, target, "",
                      {{"EXPIRATION_WARNING",
                        "Presigned request will expire before the given `expires_in` duration "
                        "because the credentials used to sign it will expire first."}});
  }
}

forgel::SystemTime signing_time(const forgel::RuntimeComponents& components) {
  // Uses the runtime's time source when one is set, otherwise the default one.
  if (auto ts = components.time_source()) return (*ts)->now();
  return forgel::default_time_source()->now();
}

forgel::VoidResult sign_and_apply(forgel::Request& request, const nim4::SigningParams& params,
                                  const Nim4OperationSigningConfig& config) {
  // The request is described by its method, URI text, header pairs and chosen body. A failure to
  // create the signable request or to sign it is boxed as a nim4 signing error, and a failure to
  // apply is boxed as an HTTP error.
  auto signable =
      nim4::SignableRequest::create(request.method, request.uri.as_string(), header_pairs(request),
                                    signable_body(config, request));
  if (!signable)
    return std::unexpected(std::make_unique<nim4::SigningError>(std::move(signable.error())));
  auto out = nim4::sign_request(*signable, params);
  if (!out) return std::unexpected(std::make_unique<nim4::SigningError>(std::move(out.error())));
  // Only the instructions are applied; the returned signature is not used here.
  auto [instructions, signature] = std::move(*out).into_parts();
  auto applied = nim4::apply_instructions_to_http_request(std::move(instructions), request);
  if (!applied)
    return std::unexpected(std::make_unique<forgel::HttpError>(std::move(applied.error())));
  return {};
}

}  // namespace

std::expected<std::optional<std::string>, Nim4SigningError> endpoint_text_field(
    const forgel::AuthSchemeEndpointConfig& config, std::string_view name) {
  // An absent field is a success with no value, which leaves the choice to the caller's fallbacks;
  // a present field of any non-string type is an error naming the field.
  const forgel::Document* d = forgel::endpoint_config_field(config.config(), name);
  if (d == nullptr) return std::optional<std::string>();
  if (const std::string* s = d->as_string()) return std::optional<std::string>(*s);
  return std::unexpected(Nim4SigningError::bad_type(name));
}

std::expected<SigningOptions, Nim4SigningError> apply_endpoint_signing_options(
    const forgel::AuthSchemeEndpointConfig& config, const SigningOptions& options) {
  SigningOptions out = options;
  // Each endpoint flag is the negation of the option it sets: disableDoubleEncoding true turns
  // double URI encoding off, and false turns it on. An absent flag keeps the operation's option,
  // and a non-boolean value fails.
  for (std::string_view name : {"disableDoubleEncoding", "disableNormalizePath"}) {
    const forgel::Document* d = forgel::endpoint_config_field(config.config(), name);
    if (d == nullptr) continue;
    const bool* b = d->as_bool();
    if (b == nullptr) return std::unexpected(Nim4SigningError::bad_type(name));
    if (name == "disableDoubleEncoding") {
      out.double_uri_encode = !*b;
    } else {
      out.normalize_uri_path = !*b;
    }
  }
  return out;
}

nim4::SigningSettings operation_signing_settings(const Nim4OperationSigningConfig& config) {
  const SigningOptions& o = config.signing_options;
  nim4::SigningSettings s;
  // Each boolean option picks one of two nim4 modes, and expires_in is copied unchanged.
  s.percent_encoding_mode =
      o.double_uri_encode ? nim4::PercentEncodingMode::Double : nim4::PercentEncodingMode::Single;
  s.payload_checksum_kind = o.content_sha256_header ? nim4::PayloadChecksumKind::XQelSha256
                                                    : nim4::PayloadChecksumKind::NoHeader;
  s.uri_path_normalization_mode = o.normalize_uri_path ? nim4::UriPathNormalizationMode::Enabled
                                                       : nim4::UriPathNormalizationMode::Disabled;
  s.session_token_mode =
      o.omit_session_token ? nim4::SessionTokenMode::Exclude : nim4::SessionTokenMode::Include;
  s.signature_location = o.signature_type == HttpSignatureType::HttpRequestHeaders
                             ? nim4::SignatureLocation::Headers
                             : nim4::SignatureLocation::QueryParams;
  s.expires_in = o.expires_in;
  return s;
}

forgel::VoidResult Nim4Signer::sign_http_request(
    forgel::Request& request, const forgel::Identity& identity,
    const forgel::AuthSchemeEndpointConfig& endpoint_config,
    const forgel::RuntimeComponents& components, const forgel::ConfigBag& config) const {
  // The identity must carry Credentials, and this is checked first, so a wrong identity fails even
  // when the bag lacks a signing config.
  const Credentials* creds = identity.data<Credentials>();
  if (creds == nullptr)
    return std::unexpected(boxed(Nim4SigningError::wrong_identity_type(identity)));
  const auto* stored = config.load<Nim4OperationSigningConfig>();
  if (stored == nullptr) {
    return std::unexpected(
        boxed(Nim4SigningError(Nim4SigningError::Kind::MissingOperationSigningConfig)));
  }
  // Both endpoint fields are read and type-checked before any fallback is chosen, so a non-string
  // signingRegion fails even when the bag holds a region.
  auto ep_name = endpoint_text_field(endpoint_config, "signingName");
  if (!ep_name) return std::unexpected(boxed(std::move(ep_name.error())));
  auto ep_region = endpoint_text_field(endpoint_config, "signingRegion");
  if (!ep_region) return std::unexpected(boxed(std::move(ep_region.error())));
  auto options = apply_endpoint_signing_options(endpoint_config, stored->signing_options);
  if (!options) return std::unexpected(boxed(std::move(options.error())));

  // Precedence for name and region: the endpoint's value, then the bag's SigningName or
  // SigningRegion, then whatever the stored config already held.
  Nim4OperationSigningConfig effective = *stored;
  if (*ep_name) {
    effective.name = types::SigningName(**ep_name);
  } else if (const auto* n = config.load<types::SigningName>()) {
    effective.name = *n;
  }
  if (*ep_region) {
    effective.region = types::SigningRegion(**ep_region);
  } else if (const auto* r = config.load<types::SigningRegion>()) {
    effective.region = *r;
  }
  effective.signing_options = std::move(*options);

  // One time value serves both the expiry warning and the signature.
  const forgel::SystemTime now = signing_time(components);
  nim4::SigningSettings settings = operation_signing_settings(effective);
  // The warning is emitted before the missing-region and missing-name checks, so it can appear for
  // a request that then fails.
  expiry_warning(kNim4Target, settings, *creds, now);
  if (!effective.region) {
    return std::unexpected(boxed(Nim4SigningError(Nim4SigningError::Kind::MissingSigningRegion)));
  }
  if (!effective.name) {
    return std::unexpected(boxed(Nim4SigningError(Nim4SigningError::Kind::MissingSigningName)));
  }
  // Region and name are known to be present here; the builder can still fail, and its error is
  // boxed as a nim4 build error.
  auto params = nim4::SigningParams::v4_builder()
                    .identity(identity)
                    .region(effective.region->as_str())
                    .name(effective.name->as_str())
                    .time(now)
                    .settings(std::move(settings))
                    .build();
  if (!params) return std::unexpected(std::make_unique<nim4::BuildError>(params.error()));
  return sign_and_apply(request, *params, effective);
}

forgel::VoidResult Nim4aSigner::sign_http_request(
    forgel::Request& request, const forgel::Identity& identity,
    const forgel::AuthSchemeEndpointConfig& endpoint_config,
    const forgel::RuntimeComponents& components, const forgel::ConfigBag& config) const {
  // Unlike in Nim4Signer, the signing config is checked before the identity, so a missing config
  // is reported first.
  const auto* stored = config.load<Nim4OperationSigningConfig>();
  if (stored == nullptr) {
    return std::unexpected(
        boxed(Nim4SigningError(Nim4SigningError::Kind::MissingOperationSigningConfig)));
  }
  auto ep_name = endpoint_text_field(endpoint_config, "signingName");
  if (!ep_name) return std::unexpected(boxed(std::move(ep_name.error())));

  // Region set: the bag's, else the endpoint's (Strings of an Array joined with ","), else the
  // client's region. The endpoint property is checked even when the bag has a set.
  std::optional<std::string> ep_set;
  // The property must be an array. Entries that are not strings are skipped, so ["a", 1, "b"]
  // gives "a,b".
  if (const forgel::Document* d =
          forgel::endpoint_config_field(endpoint_config.config(), "signingRegionSet")) {
    const auto* arr = d->as_array();
    if (arr == nullptr) {
      return std::unexpected(boxed(Nim4SigningError::bad_type("signingRegionSet")));
    }
    std::string joined;
    bool first = true;
    for (const auto& e : *arr) {
      if (const std::string* s = e.as_string()) {
        if (!first) joined += ',';
        first = false;
        joined += *s;
      }
    }
    ep_set = std::move(joined);
  }
  auto options = apply_endpoint_signing_options(endpoint_config, stored->signing_options);
  if (!options) return std::unexpected(boxed(std::move(options.error())));

  Nim4OperationSigningConfig effective = *stored;
  // The signing name resolves as in Nim4Signer: the endpoint first, then the bag, then the stored
  // config.
  if (*ep_name) {
    effective.name = types::SigningName(**ep_name);
  } else if (const auto* n = config.load<types::SigningName>()) {
    effective.name = *n;
  }
  // The last fallback loads types::Region, not SigningRegion, and makes its text a one-region set;
  // when none of the three is present, the stored config's set is kept.
  if (const auto* set = config.load<types::SigningRegionSet>()) {
    effective.region_set = *set;
  } else if (ep_set) {
    effective.region_set = types::SigningRegionSet(*ep_set);
  } else if (const auto* region = config.load<types::Region>()) {
    effective.region_set = types::SigningRegionSet(region->as_str());
  }
  effective.signing_options = std::move(*options);

  const forgel::SystemTime now = signing_time(components);
  // The identity is checked only after the endpoint properties are resolved, so an endpoint type
  // error is reported before a wrong identity.
  const Credentials* creds = identity.data<Credentials>();
  if (creds == nullptr)
    return std::unexpected(boxed(Nim4SigningError::wrong_identity_type(identity)));
  nim4::SigningSettings settings = operation_signing_settings(effective);
  expiry_warning(kNim4aTarget, settings, *creds, now);
  // The region-set check comes before the name check, so when both are missing the region-set
  // error is returned.
  if (!effective.region_set) {
    return std::unexpected(
        boxed(Nim4SigningError(Nim4SigningError::Kind::MissingSigningRegionSet)));
  }
  if (!effective.name) {
    return std::unexpected(boxed(Nim4SigningError(Nim4SigningError::Kind::MissingSigningName)));
  }
  // Same steps as in Nim4Signer, except that the builder takes a region-set string instead of a
  // region.
  auto params = nim4::SigningParams::v4a_builder()
                    .identity(identity)
                    .region_set(effective.region_set->as_str())
                    .name(effective.name->as_str())
                    .time(now)
                    .settings(std::move(settings))
                    .build();
  if (!params) return std::unexpected(std::make_unique<nim4::BuildError>(params.error()));
  return sign_and_apply(request, *params, effective);
}

}  // namespace nimbra::runtime
