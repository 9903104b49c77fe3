// The canonical form of a request that both sides derive and sign: normalised, percent-encoded
// path, canonical query, normalised headers with the scheme's own, the signed-header list and the
// payload hash; plus the values that go next to the signature.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "sdk/forgel-types/debug.h"
#include "sdk/forgel-types/error.h"
#include "sdk/nim4/settings.h"

namespace nimbra::nim4 {

class CanonicalRequestError final : public forgel::Error {
 public:
  enum class Kind : std::uint8_t {
    InvalidHeaderName,
    InvalidHeaderValue,
    InvalidUri,
    UnsupportedIdentityType,
    // The request has no "host" header and its URI no authority (no host to sign).
    MissingAuthority,
  };
  CanonicalRequestError(Kind k, forgel::BoxError source = nullptr)
      : kind_(k), source_(std::move(source)) {}
  CanonicalRequestError(CanonicalRequestError&&) noexcept = default;
  CanonicalRequestError& operator=(CanonicalRequestError&&) noexcept = default;

  Kind kind() const { return kind_; }
  void fmt_display(std::string& out) const override;
  void fmt_debug(forgel::DebugFormatter& f) const override;
  const forgel::Error* source() const override { return source_.get(); }

 private:
  Kind kind_;
  forgel::BoxError source_;
};

struct CanonicalHeaderName {
  std::string name;
  friend bool operator==(const CanonicalHeaderName&, const CanonicalHeaderName&) = default;
  // Unsigned bytes, a proper prefix first (std::string's order on char may be signed).
  friend bool operator<(const CanonicalHeaderName& a, const CanonicalHeaderName& b);
};

struct SignedHeaders {
  std::vector<CanonicalHeaderName> headers;
  std::string formatted;
};

struct HeaderValues {
  std::string content_sha256;
  std::string date_time;
  std::optional<SecretString> security_token;
  SignedHeaders signed_headers;
  std::optional<std::string> region_set;
};

struct QueryParamValues {
  std::string_view algorithm;
  std::string content_sha256;
  std::string credential;
  std::string date_time;
  std::string expires;
  std::optional<SecretString> security_token;
  SignedHeaders signed_headers;
  std::optional<std::string> region_set;
};

// Headers or QueryParams, by the settings' signature location.
using SignatureValues = std::variant<HeaderValues, QueryParamValues>;

void debug_fmt(forgel::DebugFormatter& f, const CanonicalHeaderName& n);
void debug_fmt(forgel::DebugFormatter& f, const SignedHeaders& h);
void debug_fmt(forgel::DebugFormatter& f, const HeaderValues& v);
void debug_fmt(forgel::DebugFormatter& f, const QueryParamValues& v);
void debug_fmt(forgel::DebugFormatter& f, const SignatureValues& v);

class CanonicalRequest {
 public:
  struct HeaderEntry {
    std::string name;
    // In the wiping text: the request's header values, the session token among them.
    std::vector<SecretString> values;
    bool sensitive = false;  // the session token
  };

  static std::expected<CanonicalRequest, CanonicalRequestError> from(const SignableRequest& request,
                                                                     const SigningParams& params);

  std::string_view method() const { return method_; }
  const std::string& path() const { return path_; }
  const std::optional<std::string>& params() const { return params_; }
  const std::vector<HeaderEntry>& headers() const { return headers_; }
  const SignatureValues& values() const { return values_; }
  const SignedHeaders& signed_headers() const;
  const std::string& content_sha256() const;

  // The text that is hashed into the string to sign: it carries the session token, so it is
  // made at its final size (no growing copy is left behind) in the wiping text.
  SecretString to_string() const;
  // The same text with the values of sensitive headers (and of the session-token query
  // parameter) replaced by their length, for logs.
  std::string redacted_string() const;

 private:
  // Hands the text to `put` piece by piece.
  template <class Put>
  void render(bool redact, Put&& put) const;
  std::string_view method_;
  std::string path_;
  std::optional<std::string> params_;
  std::vector<HeaderEntry> headers_;
  SignatureValues values_;
  std::vector<std::pair<std::string, std::string>> query_pairs_;  // encoded, sorted
  std::optional<std::string> token_param_name_;                   // query placement with a token
};

// The names whose values the redacted text form hides (ASCII case ignored).
bool canonical_sensitive_name(std::string_view name);

// Removes dot and empty segments; escapes are not decoded.
std::string normalize_uri_path(std::string_view path);
// Trims spaces at both ends and shrinks runs of spaces to one.
std::string normalize_header_value(std::string_view value);
// Upper-case escapes for every byte outside the kept set: the path set keeps letters, digits and
// "-._~/", the query set the same without "/".
std::string percent_encode_path(std::string_view text);
std::string percent_encode_query(std::string_view text);
// application/x-www-form-urlencoded pairs of a query text, as browsers parse them.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view query);

}  // namespace nimbra::nim4
