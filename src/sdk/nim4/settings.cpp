/*
 * Implements the debug printing, builders and errors of signing. Each enum prints as one of its
 * two names, and SigningParams prints wrapped in its version. SignableBody and the header lists
 * hide their contents: payload bytes unless LOG_SIGNABLE_BODY is true, and sensitive header values
 * behind their length. The two builders check their required fields in a fixed order and move them
 * into a SigningParams. SignableRequest::create parses the URI before building the request, and
 * SigningError keeps a boxed source for a failed canonical request.
 */
#include "sdk/nim4/settings.h"

#include <cstdlib>

#include "sdk/forgel-types/date_time.h"
#include "sdk/nim4/canonical_request.h"

namespace nimbra::nim4 {

using forgel::DebugFormatter;
using forgel::DebugStruct;
using forgel::DebugTuple;

// Each two-valued enum prints by comparing with one value; any other value prints as the second
// name.
void debug_fmt(DebugFormatter& f, PercentEncodingMode v) {
  f.write(v == PercentEncodingMode::Double ? "Double" : "Single");
}
void debug_fmt(DebugFormatter& f, PayloadChecksumKind v) {
  f.write(v == PayloadChecksumKind::XQelSha256 ? "XQelSha256" : "NoHeader");
}
void debug_fmt(DebugFormatter& f, SignatureLocation v) {
  f.write(v == SignatureLocation::Headers ? "Headers" : "QueryParams");
}
void debug_fmt(DebugFormatter& f, UriPathNormalizationMode v) {
  f.write(v == UriPathNormalizationMode::Enabled ? "Enabled" : "Disabled");
}
void debug_fmt(DebugFormatter& f, SessionTokenMode v) {
  f.write(v == SessionTokenMode::Include ? "Include" : "Exclude");
}

std::vector<std::string> default_excluded_headers() {
  return {"authorization", "user-agent", "x-qeln-trace-id", "transfer-encoding"};
}

void debug_fmt(DebugFormatter& f, const SigningSettings& s) {
  DebugStruct(f, "SigningSettings")
      .field("percent_encoding_mode", s.percent_encoding_mode)
      .field("payload_checksum_kind", s.payload_checksum_kind)
      .field("signature_location", s.signature_location)
      .field("expires_in", s.expires_in)
      .field("excluded_headers", s.excluded_headers)
      .field("uri_path_normalization_mode", s.uri_path_normalization_mode)
      .field("session_token_mode", s.session_token_mode)
      .field("session_token_name_override", s.session_token_name_override)
      .finish();
}

void BuildError::fmt_debug(DebugFormatter& f) const {
  DebugStruct(f, "BuildError").field("reason", reason_).finish();
}

namespace {

// Wraps a SystemTime so the field prints as a DateTime rather than as the raw time value.
struct TimeDebug {
  SystemTime t;
};
void debug_fmt(DebugFormatter& f, const TimeDebug& t) {
  f.value(forgel::DateTime::from_system_time(t.t));
}

}  // namespace

void debug_fmt(DebugFormatter& f, const SigningParams& p) {
  // The field label also follows the version: the same region_ text prints as region for V4 and as
  // region_set for V4a, inside V4(...) or V4a(...).
  const bool v4 = p.version() == SignatureVersion::V4;
  f.write(v4 ? "V4(" : "V4a(");
  DebugStruct(f, "SigningParams")
      .field("identity", p.identity())
      .field(v4 ? "region" : "region_set", p.region())
      .field("name", p.name())
      .field("time", TimeDebug{p.time()})
      .field("settings", p.settings())
      .finish();
  f.write(")");
}

// Fields are checked in the order identity, region, name, time, settings, and only the first
// missing one is reported.
std::expected<SigningParams, BuildError> SigningParams::V4Builder::build() {
  if (identity_ == nullptr) return std::unexpected(BuildError("identity is required"));
  if (!region_) return std::unexpected(BuildError("region is required"));
  if (!name_) return std::unexpected(BuildError("name is required"));
  if (!time_) return std::unexpected(BuildError("time is required"));
  if (!settings_) return std::unexpected(BuildError("settings are required"));
  SigningParams p;
  p.version_ = SignatureVersion::V4;
  p.identity_ = identity_;
  p.region_ = *region_;
  p.name_ = *name_;
  p.time_ = *time_;
  // The settings are moved out of the builder. The identity, region and name are borrowed, so
  // their owners must outlive the returned params.
  p.settings_ = std::move(*settings_);
  return p;
}

std::expected<SigningParams, BuildError> SigningParams::V4aBuilder::build() {
  if (identity_ == nullptr) return std::unexpected(BuildError("identity is required"));
  if (!region_set_) return std::unexpected(BuildError("region_set is required"));
  if (!name_) return std::unexpected(BuildError("name is required"));
  if (!time_) return std::unexpected(BuildError("time is required"));
  if (!settings_) return std::unexpected(BuildError("settings are required"));
  SigningParams p;
  p.version_ = SignatureVersion::V4a;
  p.identity_ = identity_;
  // The region set goes into the same region_ field that V4 uses; version_ tells the two apart.
  p.region_ = *region_set_;
  p.name_ = *name_;
  p.time_ = *time_;
  p.settings_ = std::move(*settings_);
  return p;
}

namespace {

// The variable is read at each call. Only the four letters of true in any case enable it, e.g.
// TRUE or True; 1, or true with spaces, does not.
bool log_signable_body() {
  const char* v = std::getenv("LOG_SIGNABLE_BODY");
  if (v == nullptr) return false;
  std::string_view s(v);
  if (s.size() != 4) return false;
  static constexpr std::string_view kTrue = "true";
  for (std::size_t i = 0; i < 4; ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kTrue[i]) return false;
  }
  return true;
}

}  // namespace

void debug_fmt(DebugFormatter& f, const SignableBody& b) {
  switch (b.kind()) {
    case SignableBody::Kind::Bytes: {
      if (log_signable_body()) {
        // Bytes are widened to unsigned so they print as numbers rather than as characters.
        std::vector<unsigned> bytes(b.data().begin(), b.data().end());
        DebugTuple(f, "Bytes").field(bytes).finish();
      } else {
        // Without the opt-in, only the byte count is shown.
        std::string text = "** REDACTED **. To print " + std::to_string(b.data().size()) +
                           " bytes of raw data, set environment variable `LOG_SIGNABLE_BODY=true`";
        DebugTuple(f, "Bytes").field(text).finish();
      }
      return;
    }
    case SignableBody::Kind::UnsignedPayload:
      f.write("UnsignedPayload");
      return;
    case SignableBody::Kind::Precomputed:
      DebugTuple(f, "Precomputed").field(b.precomputed_hash()).finish();
      return;
    case SignableBody::Kind::StreamingUnsignedPayloadTrailer:
      f.write("StreamingUnsignedPayloadTrailer");
      return;
    case SignableBody::Kind::StreamingSignedPayloadTrailer:
      f.write("StreamingSignedPayloadTrailer");
      return;
  }
}

std::expected<SignableRequest, SigningError> SignableRequest::create(
    std::string_view method, std::string_view uri, std::vector<HeaderPair> headers,
    SignableBody body) {
  auto parsed = forgel::Uri::parse(uri);
  if (!parsed) {
    // The parse error becomes the source of an InvalidUri canonical request error, which is
    // wrapped in FailedToCreateCanonicalRequest.
    return std::unexpected(SigningError::failed_to_create_canonical_request(
        CanonicalRequestError(CanonicalRequestError::Kind::InvalidUri,
                              std::make_unique<forgel::HttpError>(std::move(parsed.error())))));
  }
  return SignableRequest(method, std::move(*parsed), std::move(headers), std::move(body));
}

namespace {

// The request's header pairs, with the values of credential-bearing names shown as their length.
struct HeaderPairsDebug {
  const std::vector<SignableRequest::HeaderPair>* pairs;
};
// Each entry is formatted into its own text and added raw, so that a value can be replaced by its
// redacted length. A name counts as sensitive when either the runtime's check or the canonical
// request's check says so.
void debug_fmt(DebugFormatter& f, const HeaderPairsDebug& h) {
  forgel::DebugList l(f);
  for (const auto& [name, value] : *h.pairs) {
    std::string entry;
    DebugFormatter e(entry);
    DebugTuple t(e, "");
    t.field(name);
    if (forgel::is_sensitive_header(name) || canonical_sensitive_name(name)) {
      t.field_raw(forgel::redacted_length_text(value.size()));
    } else {
      t.field(value);
    }
    t.finish();
    l.entry_raw(entry);
  }
  l.finish();
}

}  // namespace

void debug_fmt(DebugFormatter& f, const SignableRequest& r) {
  DebugStruct(f, "SignableRequest")
      .field("method", r.method())
      .field("uri", r.uri())
      .field("headers", HeaderPairsDebug{&r.headers()})
      .field("body", r.body())
      .finish();
}

void debug_fmt(DebugFormatter& f, const SigningInstructions& i) {
  DebugStruct s(f, "SigningInstructions");
  s.field_erased(
      "headers", &i.headers(), +[](const void* p, DebugFormatter& g) {
        const auto& hs = *static_cast<const std::vector<InstructionHeader>*>(p);
        forgel::DebugList l(g);
        for (const auto& h : hs) {
          std::string entry;
          DebugFormatter e(entry);
          DebugTuple t(e, "");
          t.field(h.key);
          // Here each header's sensitive flag, not its name, decides whether the value is
          // redacted.
          if (h.sensitive) {
            t.field_raw(forgel::redacted_length_text(h.value.size()));
          } else {
            t.field(h.value.view());
          }
          t.finish();
          l.entry_raw(entry);
        }
        l.finish();
      });
  s.field("params", i.params());
  s.finish();
}

SigningError SigningError::unsupported_identity_type() {
  return SigningError(Kind::UnsupportedIdentityType, nullptr);
}

SigningError SigningError::failed_to_create_canonical_request(CanonicalRequestError source) {
  return SigningError(Kind::FailedToCreateCanonicalRequest,
                      std::make_unique<CanonicalRequestError>(std::move(source)));
}

void SigningError::fmt_display(std::string& out) const {
  // Any kind other than FailedToCreateCanonicalRequest prints the identity-type message.
  out += kind_ == Kind::FailedToCreateCanonicalRequest
             ? "failed to create canonical request"
             : "only 'NIMBRA credentials' are supported for signing";
}

void SigningError::fmt_debug(DebugFormatter& f) const {
  DebugStruct s(f, "SigningError");
  if (kind_ == Kind::FailedToCreateCanonicalRequest) {
    // The source is printed through the forgel::Error interface, nested under
    // FailedToCreateCanonicalRequest.
    s.field_erased(
        "kind", source_.get(), +[](const void* p, DebugFormatter& g) {
          DebugStruct(g, "FailedToCreateCanonicalRequest")
              .field("source", *static_cast<const forgel::Error*>(p))
              .finish();
        });
  } else {
    s.field_raw("kind", "UnsupportedIdentityType");
  }
  s.finish();
}

}  // namespace nimbra::nim4
