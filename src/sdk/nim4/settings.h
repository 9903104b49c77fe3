// What one request signing works on and produces: the settings that shape the signature, the
// parameters of either signature version, the request as signing sees it, the instructions that
// carry the signature, and the errors of signing and of building the parameters.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "sdk/credential-types/credentials.h"
#include "sdk/forgel-runtime-api/http.h"
#include "sdk/forgel-runtime-api/identity.h"
#include "sdk/forgel-types/debug.h"
#include "sdk/forgel-types/duration.h"
#include "sdk/forgel-types/error.h"

namespace nimbra::nim4 {

using forgel::Duration;
using forgel::SystemTime;

// These two texts are what SigningParams::algorithm() returns for V4 and V4a respectively.
inline constexpr std::string_view kHmacAlgorithm = "NIMBRA4-HMAC-SHA256";
inline constexpr std::string_view kEcdsaAlgorithm = "NIMBRA4-ECDSA-P256-SHA256";
inline constexpr std::string_view kScopeTerminator = "nimbra4_request";

enum class PercentEncodingMode : std::uint8_t { Double, Single };
enum class PayloadChecksumKind : std::uint8_t { XQelSha256, NoHeader };
enum class SignatureLocation : std::uint8_t { Headers, QueryParams };
enum class UriPathNormalizationMode : std::uint8_t { Enabled, Disabled };
enum class SessionTokenMode : std::uint8_t { Include, Exclude };

void debug_fmt(forgel::DebugFormatter& f, PercentEncodingMode v);
void debug_fmt(forgel::DebugFormatter& f, PayloadChecksumKind v);
void debug_fmt(forgel::DebugFormatter& f, SignatureLocation v);
void debug_fmt(forgel::DebugFormatter& f, UriPathNormalizationMode v);
void debug_fmt(forgel::DebugFormatter& f, SessionTokenMode v);

// The headers never signed by default.
std::vector<std::string> default_excluded_headers();

// Defaults: double percent encoding, no payload checksum header, the signature in headers, no
// expiry, the default excluded headers, path normalization on, and the session token included.
struct SigningSettings {
  PercentEncodingMode percent_encoding_mode = PercentEncodingMode::Double;
  PayloadChecksumKind payload_checksum_kind = PayloadChecksumKind::NoHeader;
  SignatureLocation signature_location = SignatureLocation::Headers;
  std::optional<Duration> expires_in;
  // Engaged by default with default_excluded_headers(). Resetting it leaves the optional empty,
  // which is not the same state as an empty list.
  std::optional<std::vector<std::string>> excluded_headers = default_excluded_headers();
  UriPathNormalizationMode uri_path_normalization_mode = UriPathNormalizationMode::Enabled;
  SessionTokenMode session_token_mode = SessionTokenMode::Include;
  std::optional<std::string> session_token_name_override;
};

void debug_fmt(forgel::DebugFormatter& f, const SigningSettings& s);

// The failure of building signing parameters: one fixed reason.
class BuildError final : public forgel::Error {
 public:
  // The view is kept as it is, so the reason must outlive the error; each caller in settings.cpp
  // passes a string literal.
  explicit BuildError(std::string_view reason) : reason_(reason) {}
  std::string_view reason() const { return reason_; }
  void fmt_display(std::string& out) const override { out += reason_; }
  void fmt_debug(forgel::DebugFormatter& f) const override;

 private:
  std::string_view reason_;  // static text
};

enum class SignatureVersion : std::uint8_t { V4, V4a };

// The parameters of one signing. The identity and the texts are borrowed from the caller for the
// signing; the settings are owned.
class SigningParams {
 public:
  // The builders are the only way to get a SigningParams, since the default constructor is
  // private. build() fails until every required field is set.
  class V4Builder;
  class V4aBuilder;
  static V4Builder v4_builder();
  static V4aBuilder v4a_builder();

  SignatureVersion version() const { return version_; }
  std::string_view algorithm() const {
    return version_ == SignatureVersion::V4 ? kHmacAlgorithm : kEcdsaAlgorithm;
  }
  // Dereferences the stored pointer. A built SigningParams always has one, because build() rejects
  // a missing identity.
  const forgel::Identity& identity() const { return *identity_; }
  // The region (V4) or the region set (V4a).
  std::string_view region() const { return region_; }
  std::string_view name() const { return name_; }
  SystemTime time() const { return time_; }
  const SigningSettings& settings() const { return settings_; }
  // Gives mutable access to the owned settings, for adjusting them after building.
  SigningSettings& settings_mut() { return settings_; }
  // The identity's credentials, or null when it holds something else.
  const Credentials* credentials() const { return identity_->data<Credentials>(); }

 private:
  SigningParams() = default;
  // These defaults are only placeholders; both build() functions overwrite every field.
  SignatureVersion version_ = SignatureVersion::V4;
  const forgel::Identity* identity_ = nullptr;
  // Borrowed views into the caller's text; nothing here copies them.
  std::string_view region_;
  std::string_view name_;
  SystemTime time_{};
  SigningSettings settings_;
};

void debug_fmt(forgel::DebugFormatter& f, const SigningParams& p);

class SigningParams::V4Builder {
 public:
  // Only the address is kept, so the identity must stay alive as long as the builder and any
  // params built from it.
  V4Builder& identity(const forgel::Identity& v) {
    identity_ = &v;
    return *this;
  }
  V4Builder& region(std::string_view v) {
    region_ = v;
    return *this;
  }
  V4Builder& name(std::string_view v) {
    name_ = v;
    return *this;
  }
  V4Builder& time(SystemTime v) {
    time_ = v;
    return *this;
  }
  // Taken by value and moved in; build() later moves it on into the params.
  V4Builder& settings(SigningSettings v) {
    settings_ = std::move(v);
    return *this;
  }
  std::expected<SigningParams, BuildError> build();

 private:
  // Each required field is an optional, or a null pointer, so build() can tell an unset field from
  // a set one.
  const forgel::Identity* identity_ = nullptr;
  std::optional<std::string_view> region_;
  std::optional<std::string_view> name_;
  std::optional<SystemTime> time_;
  std::optional<SigningSettings> settings_;
};

class SigningParams::V4aBuilder {
 public:
  V4aBuilder& identity(const forgel::Identity& v) {
    identity_ = &v;
    return *this;
  }
  // Takes the whole region set as one text and stores it as given.
  V4aBuilder& region_set(std::string_view v) {
    region_set_ = v;
    return *this;
  }
  V4aBuilder& name(std::string_view v) {
    name_ = v;
    return *this;
  }
  V4aBuilder& time(SystemTime v) {
    time_ = v;
    return *this;
  }
  V4aBuilder& settings(SigningSettings v) {
    settings_ = std::move(v);
    return *this;
  }
  std::expected<SigningParams, BuildError> build();

 private:
  const forgel::Identity* identity_ = nullptr;
  std::optional<std::string_view> region_set_;
  std::optional<std::string_view> name_;
  std::optional<SystemTime> time_;
  std::optional<SigningSettings> settings_;
};

// Both builders start with every field unset.
inline SigningParams::V4Builder SigningParams::v4_builder() { return {}; }
inline SigningParams::V4aBuilder SigningParams::v4a_builder() { return {}; }

// How the payload takes part in the signature.
class SignableBody {
 public:
  // Only Bytes carries a span and only Precomputed carries a hash text; the other kinds leave both
  // empty.
  enum class Kind : std::uint8_t {
    Bytes,
    UnsignedPayload,
    Precomputed,
    StreamingUnsignedPayloadTrailer,
    StreamingSignedPayloadTrailer,
  };
  // The span is borrowed, so the bytes must outlive the body and any request that holds it.
  static SignableBody bytes(std::span<const std::uint8_t> b) {
    return SignableBody(Kind::Bytes, b, {});
  }
  // Views the characters as bytes without copying them.
  static SignableBody bytes(std::string_view b) {
    return bytes(std::span(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()));
  }
  static SignableBody unsigned_payload() { return SignableBody(Kind::UnsignedPayload, {}, {}); }
  // The hash text is owned and moved in.
  static SignableBody precomputed(std::string hash) {
    return SignableBody(Kind::Precomputed, {}, std::move(hash));
  }
  static SignableBody streaming_unsigned_payload_trailer() {
    return SignableBody(Kind::StreamingUnsignedPayloadTrailer, {}, {});
  }
  static SignableBody streaming_signed_payload_trailer() {
    return SignableBody(Kind::StreamingSignedPayloadTrailer, {}, {});
  }

  Kind kind() const { return kind_; }
  std::span<const std::uint8_t> data() const { return bytes_; }
  const std::string& precomputed_hash() const { return precomputed_; }

 private:
  // Private, so the named factories are the only way to make a body, which keeps kind and payload
  // consistent.
  SignableBody(Kind k, std::span<const std::uint8_t> b, std::string p)
      : kind_(k), bytes_(b), precomputed_(std::move(p)) {}
  Kind kind_;
  std::span<const std::uint8_t> bytes_;
  std::string precomputed_;
};

// The payload bytes print only when LOG_SIGNABLE_BODY says true (read at each call).
void debug_fmt(forgel::DebugFormatter& f, const SignableBody& b);

class SigningError;

// The request as signing sees it: method, parsed URI, header pairs (borrowed, in caller order)
// and body.
class SignableRequest {
 public:
  using HeaderPair = std::pair<std::string_view, std::string_view>;
  // Parses the URI text first; an invalid text fails with FailedToCreateCanonicalRequest
  // (source InvalidUri).
  static std::expected<SignableRequest, SigningError> create(std::string_view method,
                                                             std::string_view uri,
                                                             std::vector<HeaderPair> headers,
                                                             SignableBody body);

  // The method is a borrowed view; the URI is already parsed and owned.
  std::string_view method() const { return method_; }
  const forgel::Uri& uri() const { return uri_; }
  const std::vector<HeaderPair>& headers() const { return headers_; }
  const SignableBody& body() const { return body_; }

 private:
  // Only create() calls this, after the URI text has parsed.
  SignableRequest(std::string_view m, forgel::Uri u, std::vector<HeaderPair> h, SignableBody b)
      : method_(m), uri_(std::move(u)), headers_(std::move(h)), body_(std::move(b)) {}
  std::string_view method_;
  forgel::Uri uri_;
  // The pairs keep the caller's order and may repeat names; nothing here merges or sorts them.
  std::vector<HeaderPair> headers_;
  SignableBody body_;
};

void debug_fmt(forgel::DebugFormatter& f, const SignableRequest& r);

// A header to set: its value (the signature, a session token) in the wiping text, moved as it is
// into the request's headers.
struct InstructionHeader {
  std::string key;
  SecretString value;
  // Set when the debug output must hide the value behind its length.
  bool sensitive = false;
};

// Headers to set or query parameters to append; a signing fills exactly one list.
class SigningInstructions {
 public:
  using Param = std::pair<std::string, std::string>;
  SigningInstructions() = default;
  SigningInstructions(std::vector<InstructionHeader> headers, std::vector<Param> params)
      : headers_(std::move(headers)), params_(std::move(params)) {}
  const std::vector<InstructionHeader>& headers() const { return headers_; }
  const std::vector<Param>& params() const { return params_; }
  // Callable only on an rvalue, e.g. std::move(instructions).into_parts(). Both lists are moved
  // out, leaving moved-from vectors behind.
  std::pair<std::vector<InstructionHeader>, std::vector<Param>> into_parts() && {
    return {std::move(headers_), std::move(params_)};
  }

 private:
  std::vector<InstructionHeader> headers_;
  std::vector<Param> params_;
};

// Sensitive header values print redacted.
void debug_fmt(forgel::DebugFormatter& f, const SigningInstructions& i);

// Pairs the instructions to apply with the signature text itself.
class SigningOutput {
 public:
  SigningOutput(SigningInstructions instructions, std::string signature)
      : instructions_(std::move(instructions)), signature_(std::move(signature)) {}
  const SigningInstructions& instructions() const { return instructions_; }
  const std::string& signature() const { return signature_; }
  // The same rvalue-only move-out as SigningInstructions::into_parts.
  std::pair<SigningInstructions, std::string> into_parts() && {
    return {std::move(instructions_), std::move(signature_)};
  }

 private:
  SigningInstructions instructions_;
  std::string signature_;
};

class CanonicalRequestError;

class SigningError final : public forgel::Error {
 public:
  // Only FailedToCreateCanonicalRequest carries a source; the other kind is made with none.
  enum class Kind : std::uint8_t { FailedToCreateCanonicalRequest, UnsupportedIdentityType };
  static SigningError unsupported_identity_type();
  static SigningError failed_to_create_canonical_request(CanonicalRequestError source);

  // Declaring the move operations deletes the implicit copy operations, so an error can only be
  // moved.
  SigningError(SigningError&&) noexcept = default;
  SigningError& operator=(SigningError&&) noexcept = default;

  Kind kind() const { return kind_; }
  void fmt_display(std::string& out) const override;
  void fmt_debug(forgel::DebugFormatter& f) const override;
  // Null for UnsupportedIdentityType.
  const forgel::Error* source() const override { return source_.get(); }

 private:
  // Private, so the two factories are the only ways to build an error, and they fix which kinds
  // get a source.
  SigningError(Kind k, forgel::BoxError s) : kind_(k), source_(std::move(s)) {}
  Kind kind_;
  forgel::BoxError source_;
};

}  // namespace nimbra::nim4
