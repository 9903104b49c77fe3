/*
 * Turns a signable request and its parameters into a signature and the instructions that carry it,
 * then puts those instructions on an HTTP request. sign_request builds and hashes the canonical
 * request, then assembles the string to sign from credential_scope and string_to_sign. It signs
 * that string with a freshly derived HMAC key for V4, or with a nim4a key for any other version.
 * The signature location setting chooses between header instructions and query parameters, and the
 * canonical request's values variant must match that choice. apply_instructions_to_http_request
 * checks every header and the URI before it changes the request.
 */
#include "sdk/nim4/sign.h"

#include "sdk/forgel-runtime-api/log.h"
#include "sdk/forgel-types/type_erased.h"
#include "sdk/nim4/nim4a.h"
#include "sdk/nim4/query_writer.h"
#include "sdk/nim4/signing_key.h"

namespace nimbra::nim4 {

namespace {

constexpr std::string_view kSignTarget = "nimbra_nim4::http_request::sign";

}  // namespace

// Example: for V4 with region r1 and name svc this gives yyyymmdd/r1/svc/nimbra4_request; for any
// other version it gives yyyymmdd/svc/nimbra4_request. The date uses the same time as the
// signing-time line of the string to sign.
std::string credential_scope(const SigningParams& params) {
  std::string scope = format_scope_date(params.time());
  scope += '/';
  if (params.version() == SignatureVersion::V4) {
    scope += params.region();
    scope += '/';
  }
  scope += params.name();
  scope += "/nimbra4_request";
  return scope;
}

std::string string_to_sign(const SigningParams& params, std::string_view canonical_request_hash) {
  std::string out;
  // Only a capacity hint; a longer algorithm name or scope still fits, because the string grows as
  // needed.
  out.reserve(160);
  out += params.algorithm();
  out += '\n';
  out += format_signing_time(params.time());
  out += '\n';
  out += credential_scope(params);
  out += '\n';
  // The hash is the hex text from sha256_hex, appended without a trailing newline.
  out += canonical_request_hash;
  return out;
}

// The scope is recomputed from params here, so it agrees with the scope in the string to sign only
// when the same params are passed to both.
std::string build_authorization_value(std::string_view access_key_id,
                                      const CanonicalRequest& request, const SigningParams& params,
                                      std::string_view signature) {
  std::string out;
  out.reserve(200);
  out += params.algorithm();
  out += " Credential=";
  out += access_key_id;
  out += '/';
  out += credential_scope(params);
  out += ", SignedHeaders=";
  out += request.signed_headers().formatted;
  out += ", Signature=";
  out += signature;
  return out;
}

std::expected<SigningOutput, SigningError> sign_request(const SignableRequest& request,
                                                        const SigningParams& params) {
  // The enabled check comes first so that the debug strings of the request and params are built
  // only when tracing is on.
  if (forgel::log::enabled(forgel::log::Level::Trace)) {
    forgel::log::emit(
        forgel::log::Level::Trace, kSignTarget, "signing request",
        {{"request", forgel::debug_string(request)}, {"params", forgel::debug_string(params)}});
  }
  const Credentials* creds = params.credentials();
  // Without credentials nothing is built: the error comes before any canonicalisation or hashing.
  if (creds == nullptr) return std::unexpected(SigningError::unsupported_identity_type());

  auto canonical = CanonicalRequest::from(request, params);
  if (!canonical) {
    return std::unexpected(
        SigningError::failed_to_create_canonical_request(std::move(canonical.error())));
  }
  // The hash covers the full canonical text; the redacted form is used only for logging.
  const std::string hash = sha256_hex(canonical->to_string().view());
  const bool header_mode = params.settings().signature_location == SignatureLocation::Headers;
  // In header mode the canonical request is traced here. Query mode traces it further down,
  // together with the string to sign.
  if (header_mode && forgel::log::enabled(forgel::log::Level::Trace)) {
    forgel::log::emit(forgel::log::Level::Trace, kSignTarget, "",
                      {{"canonical_request", canonical->redacted_string()}});
  }
  const std::string sts = string_to_sign(params, hash);

  std::string signature;
  if (params.version() == SignatureVersion::V4) {
    // The key is derived on every call from the secret, the signing time, the region and the name,
    // and it is dropped when this block ends.
    const SigningKey key =
        signing_key(creds->secret_access_key(), params.time(), params.region(), params.name());
    signature = hmac_signature_hex(key, sts);
  } else {
    // The nim4a key takes the access key id as well as the secret.
    const Nim4aKey key = nim4a_signing_key(creds->access_key_id(), creds->secret_access_key());
    auto sig = nim4a_signature(key, sts);
    // A failed nim4a signature ends the process through invariant_failed instead of returning a
    // SigningError.
    if (!sig) forgel::invariant_failed("called `Result::unwrap()` on an `Err` value");
    signature = std::move(*sig);
  }

  const SigningSettings& settings = params.settings();
  if (header_mode) {
    // Header mode relies on CanonicalRequest::from having produced HeaderValues for these params;
    // any other variant is treated as a broken invariant.
    const auto* values = std::get_if<HeaderValues>(&canonical->values());
    if (values == nullptr) forgel::invariant_failed("signing with headers");
    std::vector<InstructionHeader> headers;
    headers.reserve(5);
    // The date header always comes first. The region set is added only when present, the content
    // hash only for the XQelSha256 checksum kind, and the session token last.
    headers.push_back({"x-qel-date", SecretString(values->date_time), false});
    if (values->region_set) {
      headers.push_back({"x-qel-region-set", SecretString(*values->region_set), false});
    }
    // The authorization value carries no secret, but it is a credential: it travels flagged so
    // that no debug form of the request shows it.
    headers.push_back({"authorization",
                       SecretString(build_authorization_value(creds->access_key_id(), *canonical,
                                                              params, signature)),
                       true});
    if (settings.payload_checksum_kind == PayloadChecksumKind::XQelSha256) {
      headers.push_back({"x-qel-content-sha256", SecretString(values->content_sha256), false});
    }
    if (auto token = creds->session_token()) {
      // Only the authorization header and the token are flagged sensitive. The token header name
      // can be replaced by the settings, with a lowercase default here.
      headers.push_back({settings.session_token_name_override.value_or("x-qel-security-token"),
                         SecretString(*token), true});
    }
    // Header instructions carry no query parameters. The signature is also returned on its own,
    // next to the instructions.
    return SigningOutput(SigningInstructions(std::move(headers), {}), std::move(signature));
  }

  // Query mode has the mirror precondition: the canonical values must be QueryParamValues.
  const auto* values = std::get_if<QueryParamValues>(&canonical->values());
  if (values == nullptr) forgel::invariant_failed("signing with query");
  if (forgel::log::enabled(forgel::log::Level::Trace)) {
    forgel::log::emit(
        forgel::log::Level::Trace, kSignTarget, "calculated signing parameters",
        {{"canonical_request", canonical->redacted_string()}, {"string_to_sign", sts}});
  }
  std::vector<SigningInstructions::Param> query;
  query.reserve(8);
  // The signature parameter follows the five fixed parameters. The region set and the token, when
  // present, are appended after it.
  query.emplace_back("X-Qel-Algorithm", std::string(values->algorithm));
  query.emplace_back("X-Qel-Credential", values->credential);
  query.emplace_back("X-Qel-Date", values->date_time);
  query.emplace_back("X-Qel-Expires", values->expires);
  query.emplace_back("X-Qel-SignedHeaders", values->signed_headers.formatted);
  query.emplace_back("X-Qel-Signature", signature);
  if (values->region_set) query.emplace_back("X-Qel-Region-Set", *values->region_set);
  if (auto token = creds->session_token()) {
    query.emplace_back(settings.session_token_name_override.value_or("X-Qel-Security-Token"),
                       std::string(*token));
  }
  return SigningOutput(SigningInstructions({}, std::move(query)), std::move(signature));
}

std::expected<void, forgel::HttpError> apply_instructions_to_http_request(
    SigningInstructions instructions, forgel::Request& request) {
  // Consumes the instructions; the header values are moved out of them into the request further
  // down.
  auto [headers, params] = std::move(instructions).into_parts();
  // Check everything first, so that a refusal leaves the request as it was. A URI with an
  // authority but no scheme cannot carry a query in its text form.
  if (!params.empty() && request.uri.scheme().empty() && !request.uri.authority().empty()) {
    return std::unexpected(forgel::HttpError(forgel::HttpErrorKind::MissingScheme));
  }
  for (const auto& h : headers) {
    // Each header name and value is validated before any header is inserted.
    if (auto n = forgel::header_name(h.key); !n) return std::unexpected(std::move(n.error()));
    if (auto v = forgel::check_header_value(h.value.view()); !v) {
      return std::unexpected(std::move(v.error()));
    }
  }
  std::optional<UriQueryWriter> writer;
  if (!params.empty()) {
    // Parsing the URI is part of the check phase as well, so a URI that cannot be parsed fails
    // before any header is set.
    auto parsed = UriQueryWriter::from_uri_text(request.uri.as_string());
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    writer.emplace(std::move(*parsed));
  }
  // The values move into the request as they are: no plain copy of a token or signature.
  for (auto& h : headers) {
    // The sensitive flag travels with the value into the request's header map.
    auto r = request.headers.try_insert(h.key, std::move(h.value), h.sensitive);
    if (!r) return std::unexpected(std::move(r.error()));
  }
  // Without parameters the URI is left exactly as it was.
  if (!writer) return {};
  for (const auto& [name, value] : params) writer->insert(name, value);
  // The URI is rebuilt from the writer with the parameters appended in instruction order.
  request.uri = std::move(*writer).build_uri();
  return {};
}

}  // namespace nimbra::nim4
