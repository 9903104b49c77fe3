// The "nim4" and "nim4a" auth schemes: their signers turn the identity, the operation's signing
// configuration, the endpoint's and client's signing name and region (or region set) and the
// current time into signing parameters, sign, and write the result into the request.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "sdk/forgel-runtime-api/components.h"
#include "sdk/forgel-runtime-api/runtime_components.h"
#include "sdk/forgel-types/config_bag.h"
#include "sdk/forgel-types/document.h"
#include "sdk/nim4/settings.h"
#include "sdk/types/region.h"

namespace nimbra::runtime {

// Chooses where the signature is placed: in the request headers or in the query parameters.
// SigningOptions defaults to headers.
enum class HttpSignatureType : std::uint8_t { HttpRequestHeaders, HttpRequestQueryParams };
void debug_fmt(forgel::DebugFormatter& f, HttpSignatureType t);

// Double URI encoding and path normalization default to on. apply_endpoint_signing_options returns
// a copy with these adjusted by the endpoint's "disableDoubleEncoding" and "disableNormalizePath"
// properties. It fails with a BadTypeInEndpointAuthSchemeConfig error, which carries the property
// name.
struct SigningOptions {
  bool double_uri_encode = true;
  bool content_sha256_header = false;
  bool normalize_uri_path = true;
  bool omit_session_token = false;
  // When empty, no replacement for the request body is given to the signer.
  std::optional<nim4::SignableBody> payload_override;
  HttpSignatureType signature_type = HttpSignatureType::HttpRequestHeaders;
  bool signing_optional = false;
  std::optional<forgel::Duration> expires_in;
};
void debug_fmt(forgel::DebugFormatter& f, const SigningOptions& o);

// The per-operation signing configuration that each operation's runtime plugin stores.
struct Nim4OperationSigningConfig {
  // All three fields are optional here. The error kinds MissingSigningRegion,
  // MissingSigningRegionSet and MissingSigningName let a signer report which of them it could not
  // obtain.
  std::optional<types::SigningRegion> region;
  std::optional<types::SigningRegionSet> region_set;
  std::optional<types::SigningName> name;
  SigningOptions signing_options;
  // Uses the same "crate::module::Type" string form as the type_name given to SdkFeature's
  // StoreTraits.
  static constexpr std::string_view kTypeName = "nimbra_runtime::auth::Nim4OperationSigningConfig";
};
void debug_fmt(forgel::DebugFormatter& f, const Nim4OperationSigningConfig& c);

// Holds a kind plus a free-text detail. The explicit constructor leaves detail_ empty, so only
// bad_type and wrong_identity_type produce an error that names something.
class Nim4SigningError final : public forgel::Error {
 public:
  enum class Kind : std::uint8_t {
    MissingOperationSigningConfig,
    MissingSigningRegion,
    MissingSigningRegionSet,
    MissingSigningName,
    WrongIdentityType,
    BadTypeInEndpointAuthSchemeConfig,
  };
  explicit Nim4SigningError(Kind k) : kind_(k) {}
  static Nim4SigningError wrong_identity_type(const forgel::Identity& identity);
  // Copies the property name into the error, so the message can say which endpoint property had
  // the wrong type.
  static Nim4SigningError bad_type(std::string_view property) {
    Nim4SigningError e(Kind::BadTypeInEndpointAuthSchemeConfig);
    e.detail_ = std::string(property);
    return e;
  }
  Kind kind() const { return kind_; }
  void fmt_display(std::string& out) const override;
  void fmt_debug(forgel::DebugFormatter& f) const override;

 private:
  Kind kind_;
  std::string detail_;  // the identity's debug form or the property name
};

// The property's text: nothing when absent, an error when not a String.
std::expected<std::optional<std::string>, Nim4SigningError> endpoint_text_field(
    const forgel::AuthSchemeEndpointConfig& config, std::string_view name);
// The options with "disableDoubleEncoding" and "disableNormalizePath" applied.
std::expected<SigningOptions, Nim4SigningError> apply_endpoint_signing_options(
    const forgel::AuthSchemeEndpointConfig& config, const SigningOptions& options);
// Builds nim4 settings from the operation config alone. It takes no endpoint config, so endpoint
// properties only reach signing through a separate step such as apply_endpoint_signing_options.
nim4::SigningSettings operation_signing_settings(const Nim4OperationSigningConfig& config);

// Has no data members. Each signing call depends only on its arguments, so one instance can serve
// any number of requests.
class Nim4Signer final : public forgel::Signer {
 public:
  void fmt_debug(forgel::DebugFormatter& f) const override { f.write("Nim4Signer"); }
  forgel::VoidResult sign_http_request(forgel::Request& request, const forgel::Identity& identity,
                                       const forgel::AuthSchemeEndpointConfig& endpoint_config,
                                       const forgel::RuntimeComponents& components,
                                       const forgel::ConfigBag& config) const override;
};

class Nim4aSigner final : public forgel::Signer {
 public:
  void fmt_debug(forgel::DebugFormatter& f) const override { f.write("Nim4aSigner"); }
  forgel::VoidResult sign_http_request(forgel::Request& request, const forgel::Identity& identity,
                                       const forgel::AuthSchemeEndpointConfig& endpoint_config,
                                       const forgel::RuntimeComponents& components,
                                       const forgel::ConfigBag& config) const override;
};

// These identifiers are what scheme_id() returns for the two schemes. They are how an auth scheme
// is told apart from the others.
inline constexpr std::string_view kNim4SchemeId = "nim4";
inline constexpr std::string_view kNim4aSchemeId = "nim4a";

// Owns its signer by value. The reference returned by signer() stays valid for as long as this
// scheme object lives.
class Nim4AuthScheme final : public forgel::AuthScheme {
 public:
  void fmt_debug(forgel::DebugFormatter& f) const override {
    f.write("Nim4AuthScheme { signer: Nim4Signer }");
  }
  forgel::AuthSchemeId scheme_id() const override { return forgel::AuthSchemeId(kNim4SchemeId); }
  const forgel::Signer& signer() const override { return signer_; }

 private:
  Nim4Signer signer_;
};

// Mirrors Nim4AuthScheme in every respect except the id and the signer type.
class Nim4aAuthScheme final : public forgel::AuthScheme {
 public:
  void fmt_debug(forgel::DebugFormatter& f) const override {
    f.write("Nim4aAuthScheme { signer: Nim4aSigner }");
  }
  forgel::AuthSchemeId scheme_id() const override { return forgel::AuthSchemeId(kNim4aSchemeId); }
  const forgel::Signer& signer() const override { return signer_; }

 private:
  Nim4aSigner signer_;
};

}  // namespace nimbra::runtime
