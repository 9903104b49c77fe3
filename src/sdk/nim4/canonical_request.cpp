/*
 * Builds the canonical request text that is hashed and signed. CanonicalRequest::from takes the
 * request and signing parameters and works through these steps: it normalises and encodes the
 * path, hashes or labels the payload, and collects lower-cased headers with normalised values. It
 * then adds the host and the scheme's own headers, picks and sorts the signed-header names, and
 * builds a sorted, percent-encoded query. The values sent next to the signature go into a variant,
 * HeaderValues or QueryParamValues, chosen by the signature location. render writes the final text
 * piece by piece for both to_string and redacted_string.
 */
#include "sdk/nim4/canonical_request.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "base/ascii.h"
#include "base/utf8.h"
#include "sdk/forgel-types/type_erased.h"
#include "sdk/nim4/signing_key.h"

namespace nimbra::nim4 {

using forgel::DebugFormatter;
using forgel::DebugStruct;

namespace {

// Kept in lower case. is_sensitive_name compares against it ignoring ASCII case, and render hides
// the values of these headers in the redacted form.
constexpr std::string_view kSensitiveHeaders[] = {
    "authorization",
    "proxy-authorization",
    "x-qel-security-token",
    "cookie",
    "set-cookie",
    "x-qel-server-side-encryption-customer-key",
    "x-qel-server-side-encryption-customer-key-md5",
    "x-qel-copy-source-server-side-encryption-customer-key",
    "x-qel-copy-source-server-side-encryption-customer-key-md5",
};

// Folds only A-Z to lower case before comparing. Every other byte, non-ASCII included, must match
// exactly, and a length difference fails at once.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Linear scan over the nine names; the first case-insensitive match wins.
bool is_sensitive_name(std::string_view name) {
  for (std::string_view s : kSensitiveHeaders)
    if (ascii_iequal(s, name)) return true;
  return false;
}

// Tab, or 0x20..0xFF without 0x7F.
bool valid_canonical_value(std::string_view v) {
  // An empty value passes. This check runs on every caller header value and on each value the
  // scheme adds itself (host, token, payload hash, region).
  for (unsigned char c : v) {
    if (c == '\t') continue;
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

// The InvalidHeaderValue kind carries an HttpError of the same kind as its source, so callers
// walking the error chain see both.
CanonicalRequestError invalid_value() {
  return CanonicalRequestError(
      CanonicalRequestError::Kind::InvalidHeaderValue,
      std::make_unique<forgel::HttpError>(forgel::HttpErrorKind::InvalidHeaderValue));
}

// Orders by unsigned bytes, and when one text is a prefix of the other the shorter sorts first:
// "ab" before "abc". memcmp is not called when n is 0, since an empty view's data pointer may be
// null.
bool unsigned_less(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  const int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
  if (c != 0) return c < 0;
  return a.size() < b.size();
}

struct HostPort {
  std::string_view host;
  std::optional<std::string_view> port;
};

// Drops any user-info up to the last '@', then splits host from port. A bracketed IPv6 literal
// keeps its brackets in host, and only a ':' right after ']' gives a port; an unclosed '[' returns
// the whole text as host. Otherwise the last ':' splits, so "example.com:8080" gives host
// "example.com" and port "8080", and "a:" gives an empty port.
HostPort split_authority(std::string_view authority) {
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return {authority, std::nullopt};
    std::string_view host = authority.substr(0, close + 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && rest.front() == ':') return {host, rest.substr(1)};
    return {host, std::nullopt};
  }
  const auto colon = authority.rfind(':');
  if (colon == std::string_view::npos) return {authority, std::nullopt};
  return {authority.substr(0, colon), authority.substr(colon + 1)};
}

// The name in lower case when it is an HTTP token (RFC 9110), else nothing.
std::optional<std::string> canonical_header_name(std::string_view name) {
  // An empty name is not a token and is rejected.
  if (name.empty()) return std::nullopt;
  std::string out(name);
  for (char& ch : out) {
    const auto c = static_cast<unsigned char>(ch);
    // Any byte outside the token set (space, ':' and so on) rejects the whole name instead of
    // being dropped.
    if (!base::is_tchar(c)) return std::nullopt;
    if (c >= 'A' && c <= 'Z') ch = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Exact, case-sensitive search. Stored names are already lower case, so callers must pass
// lower-case names.
CanonicalRequest::HeaderEntry* find_entry(std::vector<CanonicalRequest::HeaderEntry>& headers,
                                          std::string_view name) {
  for (auto& e : headers)
    if (e.name == name) return &e;
  return nullptr;
}

// Leaves name holding just this one value, dropping earlier values and overwriting the sensitive
// flag; a new entry goes at the end. A caller-supplied header with the same name is therefore
// replaced.
void replace_entry(std::vector<CanonicalRequest::HeaderEntry>& headers, std::string_view name,
                   SecretString value, bool sensitive = false) {
  if (auto* e = find_entry(headers, name)) {
    e->values.clear();
    e->values.push_back(std::move(value));
    e->sensitive = sensitive;
    return;
  }
  std::vector<SecretString> values;
  values.push_back(std::move(value));
  headers.push_back({std::string(name), std::move(values), sensitive});
}

std::string expires_text(const SigningSettings& s) {
  // A missing expiry in query placement is an invariant failure, not a returned error.
  if (!s.expires_in) forgel::invariant_failed("presigning requires expires_in");
  // duration_cast truncates to whole seconds: 90500 ms gives "90".
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(*s.expires_in).count());
}

}  // namespace

// Public entry to the same name list and comparison used by render.
bool canonical_sensitive_name(std::string_view name) { return is_sensitive_name(name); }

// Defined out of line so the header-name sort in from uses unsigned byte order.
bool operator<(const CanonicalHeaderName& a, const CanonicalHeaderName& b) {
  return unsigned_less(a.name, b.name);
}

void CanonicalRequestError::fmt_display(std::string& out) const {
  // Each Kind maps to one fixed message.
  switch (kind_) {
    case Kind::InvalidHeaderName:
      out += "invalid header name";
      return;
    case Kind::InvalidHeaderValue:
      out += "invalid header value";
      return;
    case Kind::InvalidUri:
      out += "the uri was invalid";
      return;
    case Kind::UnsupportedIdentityType:
      out += "only NIMBRA credentials are supported for signing";
      return;
    case Kind::MissingAuthority:
      out += "request uri authority must be set for signing";
      return;
  }
}

void CanonicalRequestError::fmt_debug(DebugFormatter& f) const {
  // Indexed by the enum's numeric value, so this order must match the order of Kind.
  static constexpr std::string_view kNames[] = {"InvalidHeaderName", "InvalidHeaderValue",
                                                "InvalidUri", "UnsupportedIdentityType",
                                                "MissingAuthority"};
  DebugStruct s(f, "CanonicalRequestError");
  s.field_raw("kind", kNames[static_cast<int>(kind_)]);
  // The source field is printed only when an underlying error exists.
  if (source_) s.field("source", *source_);
  s.finish();
}

void debug_fmt(DebugFormatter& f, const CanonicalHeaderName& n) {
  DebugStruct(f, "CanonicalHeaderName").field("name", n.name).finish();
}

void debug_fmt(DebugFormatter& f, const SignedHeaders& h) {
  DebugStruct(f, "SignedHeaders")
      .field("headers", h.headers)
      .field("formatted", h.formatted)
      .finish();
}

namespace {
// Carries only whether a token exists, so debug output shows presence and never the token text.
struct TokenDebug {
  bool present;
};
void debug_fmt(DebugFormatter& f, TokenDebug t) {
  f.write(t.present ? "Some(** redacted **)" : "None");
}
}  // namespace

void debug_fmt(DebugFormatter& f, const HeaderValues& v) {
  DebugStruct(f, "HeaderValues")
      .field("content_sha256", v.content_sha256)
      .field("date_time", v.date_time)
      .field("security_token", TokenDebug{v.security_token.has_value()})
      .field("signed_headers", v.signed_headers)
      .field("region_set", v.region_set)
      .finish();
}

void debug_fmt(DebugFormatter& f, const QueryParamValues& v) {
  DebugStruct(f, "QueryParamValues")
      .field("algorithm", v.algorithm)
      .field("content_sha256", v.content_sha256)
      .field("credential", v.credential)
      .field("date_time", v.date_time)
      .field("expires", v.expires)
      .field("security_token", TokenDebug{v.security_token.has_value()})
      .field("signed_headers", v.signed_headers)
      .field("region_set", v.region_set)
      .finish();
}

void debug_fmt(DebugFormatter& f, const SignatureValues& v) {
  // Prints the variant as a one-field tuple named after the alternative it holds.
  if (const auto* h = std::get_if<HeaderValues>(&v)) {
    forgel::DebugTuple(f, "Headers").field(*h).finish();
  } else {
    forgel::DebugTuple(f, "QueryParams").field(std::get<QueryParamValues>(v)).finish();
  }
}

// Splits on '/' and rebuilds from the kept segments. Empty and "." segments are dropped, while
// ".." removes the previous kept segment and does nothing at the root. Example: "a/./b/../c/"
// becomes "/a/./b/../c/", keeps [a, c], and returns "/a/c/".
std::string normalize_uri_path(std::string_view path) {
  if (path.empty()) return "/";
  std::string prefixed;
  if (path.front() != '/') {
    prefixed.reserve(path.size() + 1);
    prefixed += '/';
  }
  prefixed += path;
  // With no '.' and no "//", no segment can be dropped, so the prefixed text is already normal.
  if (prefixed.find('.') == std::string::npos && prefixed.find("//") == std::string::npos) {
    return prefixed;
  }
  std::vector<std::string_view> kept;
  std::string_view rest = prefixed;
  while (true) {
    const auto slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    if (seg.empty() || seg == ".") {
      // skipped
    } else if (seg == "..") {
      if (!kept.empty()) kept.pop_back();
    } else {
      kept.push_back(seg);
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  std::string out;
  out.reserve(prefixed.size());
  for (std::string_view seg : kept) {
    out += '/';
    out += seg;
  }
  // Every segment was removed, as with "/..", so the root is returned.
  if (out.empty()) out = "/";
  const std::string_view p = prefixed;
  // A trailing "/", "/." or "/.." leaves the result ending in '/': "/a/b/.." gives "/a/".
  const bool trailing = p.ends_with("/") || p.ends_with("/.") || p.ends_with("/..");
  if (trailing && out.back() != '/') out += '/';
  return out;
}

// Only the ASCII space 0x20 is trimmed or collapsed; tabs and other whitespace stay. "  a   b "
// gives "a b".
std::string normalize_header_value(std::string_view value) {
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
  // After trimming, no double space means nothing to collapse.
  if (value.find("  ") == std::string_view::npos) return std::string(value);
  std::string out;
  out.reserve(value.size());
  bool prev_space = false;
  for (char c : value) {
    if (c == ' ') {
      if (prev_space) continue;
      prev_space = true;
    } else {
      prev_space = false;
    }
    out += c;
  }
  return out;
}

// The flag true keeps '/' unescaped for paths; the query form passes false so '/' becomes %2F.
std::string percent_encode_path(std::string_view text) { return base::percent_encode(text, true); }
std::string percent_encode_query(std::string_view text) {
  return base::percent_encode(text, false);
}

// Splits on '&' and skips empty pieces such as those from "a&&b" or a trailing '&'. Only the first
// '=' splits a piece, so "a=b=c" gives ("a", "b=c"), and a piece with no '=' gets an empty value.
// Both halves are form-decoded, and pairs keep their input order.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  std::string_view rest = query;
  while (true) {
    const auto amp = rest.find('&');
    std::string_view piece = rest.substr(0, amp);
    if (!piece.empty()) {
      const auto eq = piece.find('=');
      std::string_view name = piece.substr(0, eq);
      std::string_view value =
          eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
      out.emplace_back(base::form_decode(name), base::form_decode(value));
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return out;
}

std::expected<CanonicalRequest, CanonicalRequestError> CanonicalRequest::from(
    const SignableRequest& request, const SigningParams& params) {
  using Kind = CanonicalRequestError::Kind;
  // 1. Credentials.
  const Credentials* creds = params.credentials();
  // A request can only be signed with credentials; any other identity stops here.
  if (creds == nullptr)
    return std::unexpected(CanonicalRequestError(Kind::UnsupportedIdentityType));
  const SigningSettings& settings = params.settings();
  const bool v4a = params.version() == SignatureVersion::V4a;
  const bool header_mode = settings.signature_location == SignatureLocation::Headers;

  CanonicalRequest cr;
  cr.method_ = request.method();

  // 2. Canonical URI.
  const forgel::Uri& uri = request.uri();
  std::string path(uri.path());
  if (path.empty() && (!uri.scheme().empty() || uri.query())) path = "/";
  // Dot segments are removed before any escaping, so they are matched on the URI's own text.
  if (settings.uri_path_normalization_mode == UriPathNormalizationMode::Enabled) {
    path = normalize_uri_path(path);
  }
  // The path text, escapes included, is escaped again: '%' is outside the kept set, so "%20"
  // becomes "%2520".
  if (settings.percent_encoding_mode == PercentEncodingMode::Double) {
    path = percent_encode_path(path);
  }
  cr.path_ = std::move(path);

  // 3. Payload hash.
  std::string content_sha256;
  // Only Bytes hashes the body. Precomputed uses the caller's hash as given, and the other kinds
  // sign a fixed label.
  switch (request.body().kind()) {
    case SignableBody::Kind::Bytes:
      content_sha256 = sha256_hex(request.body().data());
      break;
    case SignableBody::Kind::UnsignedPayload:
      content_sha256 = "UNSIGNED-PAYLOAD";
      break;
    case SignableBody::Kind::Precomputed:
      content_sha256 = request.body().precomputed_hash();
      break;
    case SignableBody::Kind::StreamingUnsignedPayloadTrailer:
      content_sha256 = "STREAMING-UNSIGNED-PAYLOAD-TRAILER";
      break;
    case SignableBody::Kind::StreamingSignedPayloadTrailer:
      content_sha256 = "STREAMING-NIMBRA4-HMAC-SHA256-PAYLOAD-TRAILER";
      break;
  }

  // 4. Signing date-time.
  std::string date_time = format_signing_time(params.time());

  // 5. Canonical header collection.
  cr.headers_.reserve(request.headers().size() + 5);
  // Header order here is the order of first appearance, and signing does not depend on it because
  // signed names are sorted later.
  for (const auto& [raw_name, raw_value] : request.headers()) {
    auto name = canonical_header_name(raw_name);
    if (!name) {
      return std::unexpected(CanonicalRequestError(
          Kind::InvalidHeaderName,
          std::make_unique<forgel::HttpError>(forgel::HttpErrorKind::InvalidHeaderName)));
    }
    // The value is normalised before it is validated, so the control-byte check sees the trimmed
    // text.
    SecretString value(normalize_header_value(raw_value));
    if (!valid_canonical_value(value.view())) return std::unexpected(invalid_value());
    // A repeated name adds its value to the existing entry in arrival order; render joins them
    // with ','.
    if (auto* e = find_entry(cr.headers_, *name)) {
      e->values.push_back(std::move(value));
    } else {
      std::vector<SecretString> values;
      values.push_back(std::move(value));
      cr.headers_.push_back({std::move(*name), std::move(values), false});
    }
  }

  // 6. Host.
  if (find_entry(cr.headers_, "host") == nullptr) {
    // The host is derived only when the caller gave no host header, and then the URI needs an
    // authority.
    if (uri.authority().empty())
      return std::unexpected(CanonicalRequestError(Kind::MissingAuthority));
    const HostPort hp = split_authority(uri.authority());
    std::string host;
    if (hp.port && ((uri.scheme() == "http" && *hp.port == "80") ||
                    (uri.scheme() == "https" && *hp.port == "443"))) {
      host = std::string(hp.host);
    } else {
      host = std::string(uri.authority());
    }
    if (!valid_canonical_value(host)) return std::unexpected(invalid_value());
    // No host entry exists at this point, so this only appends.
    replace_entry(cr.headers_, "host", SecretString(std::move(host)));
  }

  // 7. Headers of header placement.
  const std::optional<std::string_view> token = creds->session_token();
  // The override also names the query parameter in query placement.
  const std::string token_header =
      settings.session_token_name_override.value_or("x-qel-security-token");
  // In header placement the scheme's own headers are set here and replace any caller value of the
  // same name.
  if (header_mode) {
    replace_entry(cr.headers_, "x-qel-date", SecretString(date_time));
    if (token) {
      if (!valid_canonical_value(*token)) return std::unexpected(invalid_value());
      // Flagged sensitive so redaction hides it even when an override name is not in
      // kSensitiveHeaders.
      replace_entry(cr.headers_, token_header, SecretString(*token), true);
    }
    if (settings.payload_checksum_kind == PayloadChecksumKind::XQelSha256) {
      if (!valid_canonical_value(content_sha256)) return std::unexpected(invalid_value());
      replace_entry(cr.headers_, "x-qel-content-sha256", SecretString(content_sha256));
    }
    if (v4a) {
      if (!valid_canonical_value(params.region())) return std::unexpected(invalid_value());
      replace_entry(cr.headers_, "x-qel-region-set", SecretString(params.region()));
    }
  }

  // 8. Signed headers.
  SignedHeaders signed_headers;
  signed_headers.headers.reserve(cr.headers_.size());
  for (const auto& e : cr.headers_) {
    bool excluded = false;
    // Excluded names are compared exactly against the lower-cased stored names.
    if (settings.excluded_headers) {
      for (const auto& x : *settings.excluded_headers)
        if (x == e.name) excluded = true;
    }
    // In Exclude mode the token header stays in headers_ but is left out of the signed list.
    if (settings.session_token_mode == SessionTokenMode::Exclude && e.name == token_header) {
      excluded = true;
    }
    // In query placement these two headers are never signed.
    if (!header_mode && (e.name == "x-qel-user-agent" || e.name == "x-qel-checksum-mode")) {
      excluded = true;
    }
    if (!excluded) signed_headers.headers.push_back({e.name});
  }
  // Sorted by unsigned bytes, then joined with ';', for example "host;x-qel-date".
  std::sort(signed_headers.headers.begin(), signed_headers.headers.end());
  for (std::size_t i = 0; i < signed_headers.headers.size(); ++i) {
    if (i != 0) signed_headers.formatted += ';';
    signed_headers.formatted += signed_headers.headers[i].name;
  }

  // 9. Signature values.
  std::optional<SecretString> security_token;
  // The token goes into the signature values only in Include mode.
  if (settings.session_token_mode == SessionTokenMode::Include && token) {
    security_token.emplace(*token);
  }
  std::optional<std::string> region_set;
  if (v4a) region_set = std::string(params.region());

  // The URI's existing pairs come first, decoded, and are re-encoded later together with the
  // presigning pairs.
  std::vector<std::pair<std::string, std::string>> query =
      parse_form_urlencoded(uri.query().value_or(std::string_view()));
  if (header_mode) {
    cr.values_ =
        HeaderValues{std::move(content_sha256), std::move(date_time), std::move(security_token),
                     std::move(signed_headers), std::move(region_set)};
  } else {
    QueryParamValues q;
    q.algorithm = params.algorithm();
    q.content_sha256 = std::move(content_sha256);
    // Credential scope is the access key, the first eight characters of date_time, the region
    // (left out for V4a, which carries it as a separate pair instead), the name, and
    // "nimbra4_request", joined by '/'.
    q.credential = std::string(creds->access_key_id());
    q.credential += '/';
    q.credential += date_time.substr(0, 8);
    q.credential += '/';
    if (!v4a) {
      q.credential += params.region();
      q.credential += '/';
    }
    q.credential += params.name();
    q.credential += "/nimbra4_request";
    q.date_time = std::move(date_time);
    q.expires = expires_text(settings);
    q.security_token = std::move(security_token);
    q.signed_headers = std::move(signed_headers);
    q.region_set = std::move(region_set);

    // 10.2 The presigning pairs.
    query.emplace_back("X-Qel-Date", q.date_time);
    query.emplace_back("X-Qel-Expires", q.expires);
    if (q.region_set) query.emplace_back("X-Qel-Region-Set", *q.region_set);
    query.emplace_back("X-Qel-Algorithm", std::string(q.algorithm));
    query.emplace_back("X-Qel-Credential", q.credential);
    query.emplace_back("X-Qel-SignedHeaders", q.signed_headers.formatted);
    if (q.security_token) {
      std::string name = settings.session_token_name_override.value_or("X-Qel-Security-Token");
      // Stored in encoded form so render can match it against the encoded names in query_pairs_.
      cr.token_param_name_ = percent_encode_query(name);
      query.emplace_back(std::move(name), std::string(q.security_token->view()));
    }
    cr.values_ = std::move(q);
  }

  // 10. Canonical query string.
  for (auto& [n, v] : query) {
    // Names and values share the query set, so '/' becomes %2F and a space %20 rather than '+'.
    n = percent_encode_query(n);
    v = percent_encode_query(v);
  }
  // Ordered by encoded name, then by encoded value for repeated names, both as unsigned bytes.
  std::sort(query.begin(), query.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return unsigned_less(a.first, b.first);
    return unsigned_less(a.second, b.second);
  });
  cr.query_pairs_ = std::move(query);
  // With no pairs params_ stays empty, and render then writes an empty query line.
  if (!cr.query_pairs_.empty()) {
    std::string params_text;
    for (std::size_t i = 0; i < cr.query_pairs_.size(); ++i) {
      if (i != 0) params_text += '&';
      params_text += cr.query_pairs_[i].first;
      params_text += '=';
      params_text += cr.query_pairs_[i].second;
    }
    cr.params_ = std::move(params_text);
  }
  return cr;
}

const SignedHeaders& CanonicalRequest::signed_headers() const {
  // Both alternatives have signed_headers, so one generic lambda serves either.
  return std::visit([](const auto& v) -> const SignedHeaders& { return v.signed_headers; },
                    values_);
}

const std::string& CanonicalRequest::content_sha256() const {
  return std::visit([](const auto& v) -> const std::string& { return v.content_sha256; }, values_);
}

// The output lines are: method, path, query, one "name:values" line per signed header, a blank
// line, the signed-header list, and then the payload hash with no newline after it.
template <class Put>
void CanonicalRequest::render(bool redact, Put&& put) const {
  put(method_);
  put("\n");
  put(path_);
  put("\n");
  // The redacted form rebuilds the query from the pairs only when a token parameter exists;
  // otherwise the joined params_ text is used.
  if (redact && token_param_name_) {
    bool first = true;
    for (const auto& [n, v] : query_pairs_) {
      if (!first) put("&");
      first = false;
      put(n);
      put("=");
      if (n == *token_param_name_) {
        put("** redacted (length=" + std::to_string(v.size()) + ") **");
      } else {
        put(v);
      }
    }
  } else if (params_) {
    put(*params_);
  }
  put("\n");
  const SignedHeaders& sh = signed_headers();
  // Only signed headers are written, in their sorted order. A signed name with no entry is written
  // as "name:" with nothing after it.
  for (const auto& name : sh.headers) {
    const HeaderEntry* e = nullptr;
    for (const auto& h : headers_)
      if (h.name == name.name) e = &h;
    put(name.name);
    put(":");
    if (e == nullptr) {
      put("\n");
      continue;
    }
    // The per-entry flag covers an overridden token header name, and the name list covers the
    // rest.
    if (redact && (e->sensitive || is_sensitive_name(e->name))) {
      std::size_t len = 0;
      // The reported length adds up the values without the joining commas.
      for (const auto& v : e->values) len += v.size();
      put("** redacted (length=" + std::to_string(len) + ") **");
    } else {
      for (std::size_t i = 0; i < e->values.size(); ++i) {
        if (i != 0) put(",");
        put(e->values[i].view());
      }
    }
    put("\n");
  }
  put("\n");
  put(sh.formatted);
  put("\n");
  put(content_sha256());
}

SecretString CanonicalRequest::to_string() const {
  std::size_t size = 0;
  // The first pass only counts bytes, so the second pass can write into a buffer reserved at
  // exactly that size.
  render(false, [&](std::string_view piece) { size += piece.size(); });
  std::string out;
  out.reserve(size);
  render(false, [&](std::string_view piece) { out += piece; });
  return SecretString(std::move(out));
}

std::string CanonicalRequest::redacted_string() const {
  std::string out;
  // Only a starting capacity; the string grows as needed.
  out.reserve(256);
  render(true, [&](std::string_view piece) { out += piece; });
  return out;
}

}  // namespace nimbra::nim4
