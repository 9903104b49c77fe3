/*
 * Validates and stores the HTTP parts of requests and responses. Header names are checked as
 * tokens and kept in lower case, and values must be UTF-8 without control characters. Headers
 * keeps its entries in insertion order, with a sensitivity flag vector that is allocated only once
 * some entry is flagged; sensitive values print only as their length. Uri keeps one text plus
 * offset ranges for scheme, authority, path and query, and apply_endpoint rebuilds it from an
 * endpoint and the request's path. Response::from_parts validates every header before it builds
 * anything.
 */
#include "sdk/forgel-runtime-api/http.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "base/ascii.h"
#include "base/utf8.h"
#include "sdk/forgel-runtime-api/internal/text.h"
#include "sdk/forgel-runtime-api/log.h"

namespace forgel {

namespace {

// Matched ASCII case-insensitively by is_sensitive_header; a header with one of these names prints
// redacted whatever its own flag says.
constexpr std::array<std::string_view, 11> kSensitiveHeaders = {
    "authorization",
    "proxy-authorization",
    "x-qel-security-token",
    "cookie",
    "set-cookie",
    "x-qel-server-side-encryption-customer-key",
    "x-qel-server-side-encryption-customer-key-md5",
    "x-qel-copy-source-server-side-encryption-customer-key",
    "x-qel-copy-source-server-side-encryption-customer-key-md5",
    // Single sign-on access token and instance metadata session token.
    "x-qel-sso_bearer_token",
    "x-nimbra-vexo-metadata-token",
};

// The first argument is a stored, already lower-cased name; the comparison ignores ASCII case on
// both sides.
bool same_name(std::string_view stored_lower, std::string_view name) {
  return internal::equals_ignore_ascii_case(stored_lower, name);
}

// Debug name of each kind; an out-of-range value gives an empty name.
std::string_view kind_name(HttpErrorKind k) {
  switch (k) {
    case HttpErrorKind::InvalidExtensions:
      return "InvalidExtensions";
    case HttpErrorKind::InvalidHeaderName:
      return "InvalidHeaderName";
    case HttpErrorKind::InvalidHeaderValue:
      return "InvalidHeaderValue";
    case HttpErrorKind::InvalidMethod:
      return "InvalidMethod";
    case HttpErrorKind::InvalidStatusCode:
      return "InvalidStatusCode";
    case HttpErrorKind::InvalidUri:
      return "InvalidUri";
    case HttpErrorKind::InvalidUriParts:
      return "InvalidUriParts";
    case HttpErrorKind::MissingAuthority:
      return "MissingAuthority";
    case HttpErrorKind::MissingScheme:
      return "MissingScheme";
    case HttpErrorKind::NonUtf8Header:
      return "NonUtf8Header";
  }
  return "";
}

}  // namespace

// The only factory that sets non_utf8_; the display and debug code read it for this kind alone.
HttpError HttpError::non_utf8_header(NonUtf8Header detail) {
  HttpError e(HttpErrorKind::NonUtf8Header);
  e.non_utf8_ = std::move(detail);
  return e;
}

void HttpError::fmt_display(std::string& out) const {
  switch (kind_) {
    case HttpErrorKind::InvalidExtensions:
      out +=
          "Extensions were provided during initialization. This prevents the request format "
          "from being converted.";
      return;
    case HttpErrorKind::InvalidHeaderName:
      out += "invalid header name";
      return;
    case HttpErrorKind::InvalidHeaderValue:
      out += "invalid header value";
      return;
    case HttpErrorKind::InvalidMethod:
      out += "invalid HTTP method";
      return;
    case HttpErrorKind::InvalidStatusCode:
      out += "invalid HTTP status code";
      return;
    case HttpErrorKind::InvalidUri:
      out += "endpoint is not a valid URI";
      return;
    case HttpErrorKind::InvalidUriParts:
      out += "endpoint parts are not valid";
      return;
    case HttpErrorKind::MissingAuthority:
      out += "endpoint must contain authority";
      return;
    case HttpErrorKind::MissingScheme:
      out += "endpoint must contain scheme";
      return;
    case HttpErrorKind::NonUtf8Header: {
      const NonUtf8Header& d = *non_utf8_;
      // The name is absent when the header's name was not a valid header name itself.
      std::string_view name = d.name ? std::string_view(*d.name) : "<unknown>";
      // A value that is not text is never echoed (it may be a credential a peer mangled, and
      // lossy decoding would still show most of it): only its length.
      std::string value = redacted_length_text(d.value.size());
      out += "header `";
      out += name;
      out += "=";
      out += value;
      out += "` contains non-UTF8 octet at index ";
      // valid_up_to is the byte index where valid UTF-8 ends: the bytes "ab" followed by 0xFF give
      // 2.
      out += std::to_string(d.valid_up_to);
      return;
    }
  }
}

namespace {

// The length of the invalid sequence at `at`, as the platform's UTF-8 error reports it: none when
// the text ends inside a sequence that could still be valid, else 1 to 3.
std::optional<std::size_t> utf8_error_len(std::string_view bytes, std::size_t at) {
  // Past the end there is no sequence to measure.
  if (at >= bytes.size()) return std::nullopt;
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char first = b(at);
  std::size_t width = 0;
  // The lead byte fixes the width: 0xC2–0xDF means two bytes, 0xE0–0xEF three and 0xF0–0xF4 four.
  // Any other lead byte is itself the invalid unit, of length 1.
  if (first >= 0xC2 && first <= 0xDF) {
    width = 2;
  } else if (first >= 0xE0 && first <= 0xEF) {
    width = 3;
  } else if (first >= 0xF0 && first <= 0xF4) {
    width = 4;
  } else {
    return 1;
  }
  for (std::size_t k = 1; k < width; ++k) {
    if (at + k >= bytes.size()) return std::nullopt;
    const unsigned char c = b(at + k);
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    // For four of the lead bytes, the second byte's range narrows to rule out overlong forms,
    // surrogates and values above the Unicode maximum.
    if (k == 1) {
      if (first == 0xE0) lo = 0xA0;
      if (first == 0xED) hi = 0x9F;
      if (first == 0xF0) lo = 0x90;
      if (first == 0xF4) hi = 0x8F;
    }
    // A bad continuation byte at offset k means k bytes form the invalid unit. Example: E0 80
    // gives 1, because 0x80 is below 0xA0.
    if (c < lo || c > hi) return k;
  }
  // Also none when the whole sequence checks out, so the caller must point at a real error.
  return std::nullopt;
}

}  // namespace

void HttpError::fmt_debug(DebugFormatter& f) const {
  DebugStruct s(f, "HttpError");
  if (kind_ == HttpErrorKind::NonUtf8Header) {
    // Written through the formatter so that the alternate form breaks the nested values. The
    // value prints by its length only (a mangled credential header would otherwise show).
    s.field_erased("kind", &*non_utf8_, [](const void* p, DebugFormatter& f) {
      const NonUtf8Header& d = *static_cast<const NonUtf8Header*>(p);
      DebugTuple(f, "NonUtf8Header")
          .field_erased(&d,
                        [](const void* p, DebugFormatter& f) {
                          const NonUtf8Header& d = *static_cast<const NonUtf8Header*>(p);
                          DebugStruct(f, "NonUtf8Header")
                              .field_erased("error", &d,
                                            [](const void* p, DebugFormatter& f) {
                                              const auto& d = *static_cast<const NonUtf8Header*>(p);
                                              DebugStruct(f, "Utf8Error")
                                                  .field("valid_up_to", d.valid_up_to)
                                                  .field("error_len",
                                                         utf8_error_len(d.value, d.valid_up_to))
                                                  .finish();
                                            })
                              .field_raw("value", redacted_length_text(d.value.size()))
                              .field("name", d.name)
                              .finish();
                        })
          .finish();
    });
  } else {
    s.field_raw("kind", kind_name(kind_));
  }
  // The source is printed bare when present.
  if (source_) {
    s.field("source", source_);
  } else {
    s.field_raw("source", "None");
  }
  s.finish();
}

bool is_sensitive_header(std::string_view name) {
  return std::any_of(kSensitiveHeaders.begin(), kSensitiveHeaders.end(),
                     [&](std::string_view s) { return same_name(s, name); });
}

namespace {

// Each byte as a header name takes it: its lower-case form when it is a token character, else 0.
constexpr std::array<char, 256> kNameBytes = [] {
  // The table starts zero-filled, so every non-token byte maps to 0, the reject marker; 0 is not a
  // token character, so no accepted byte collides with it.
  std::array<char, 256> t{};
  for (int c = 0; c < 256; ++c) {
    if (base::is_tchar(static_cast<unsigned char>(c)))
      t[c] = base::ascii_lower(static_cast<char>(c));
  }
  return t;
}();

// A header name is a non-empty token, kept in lower case: checks `name` and lowers it in place.
bool lower_header_name(std::string& name) {
  // Stops at the first bad byte, leaving the bytes before it already lowered; every caller
  // discards the text on failure.
  if (name.empty()) return false;
  for (char& c : name) {
    const char lowered = kNameBytes[static_cast<unsigned char>(c)];
    if (lowered == 0) return false;
    c = lowered;
  }
  return true;
}

// No control character in a header value but the tab.
bool has_control_character(std::string_view value) {
  return std::any_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    // Bytes 128 and above are not counted here; the UTF-8 check judges them.
    return (c < 32 && c != '\t') || c == 127;
  });
}

// Visible ASCII and tabs only: such a value is valid UTF-8 and holds no control character, so it
// passes both value checks (nearly every value does; the checks then need not be made apart).
bool is_plain_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c >= 32 && c < 127) || c == '\t';
  });
}

}  // namespace

// Returns a lower-cased copy, so "Content-Type" becomes "content-type"; empty or non-token text
// gives InvalidHeaderName.
std::expected<std::string, HttpError> header_name(std::string_view name) {
  std::string out(name);
  if (!lower_header_name(out)) return std::unexpected(HttpError(HttpErrorKind::InvalidHeaderName));
  return out;
}

namespace {

bool valid_header_value(std::string_view value) {
  // The cheap visible-ASCII test decides most values; only the rest pay for the control and UTF-8
  // scans.
  return is_plain_value(value) ||
         (!has_control_character(value) && base::valid_utf8_prefix(value) == value.size());
}

}  // namespace

std::expected<void, HttpError> check_header_value(std::string_view value) {
  if (!valid_header_value(value))
    return std::unexpected(HttpError(HttpErrorKind::InvalidHeaderValue));
  return {};
}

std::expected<std::string, HttpError> header_value(std::string_view value) {
  if (!valid_header_value(value))
    return std::unexpected(HttpError(HttpErrorKind::InvalidHeaderValue));
  return std::string(value);
}

namespace {

// For names fixed in the code: an invalid one calls invariant_failed rather than returning an
// error.
std::string trusted_name(std::string_view name) {
  auto n = header_name(name);
  if (!n) invariant_failed("header name fixed in the code is not a valid HTTP token");
  return std::move(*n);
}

SecretString trusted_value(std::string_view value) {
  // Stricter than the checked path: fixed values must be visible ASCII or tabs, not merely UTF-8.
  if (!is_plain_value(value)) {
    invariant_failed("header value fixed in the code is not visible ASCII");
  }
  return SecretString(value);
}

}  // namespace

// flagged_ stays empty until the first sensitive entry and from then on holds one flag per entry.
// The resize pads the earlier entries with false before the new flag is pushed.
void Headers::push(std::string name, SecretString value, bool sensitive) {
  entries_.emplace_back(std::move(name), std::move(value));
  if (sensitive || !flagged_.empty()) {
    flagged_.resize(entries_.size() - 1, false);
    flagged_.push_back(sensitive);
  }
}

std::expected<std::optional<SecretString>, HttpError> Headers::try_insert(std::string_view name,
                                                                          std::string_view value,
                                                                          bool sensitive) {
  // Both checks run before remove, so a rejected name or value leaves the headers unchanged.
  auto n = header_name(name);
  if (!n) return std::unexpected(std::move(n.error()));
  if (!valid_header_value(value))
    return std::unexpected(HttpError(HttpErrorKind::InvalidHeaderValue));
  // Every earlier entry of the name is removed and the first one's value is returned; the new
  // entry goes to the end.
  std::optional<SecretString> previous = remove(*n);
  push(std::move(*n), SecretString(value), sensitive);
  return previous;
}

std::expected<std::optional<SecretString>, HttpError> Headers::try_insert(std::string_view name,
                                                                          SecretString&& value,
                                                                          bool sensitive) {
  auto n = header_name(name);
  if (!n) return std::unexpected(std::move(n.error()));
  if (!valid_header_value(value.view()))
    return std::unexpected(HttpError(HttpErrorKind::InvalidHeaderValue));
  std::optional<SecretString> previous = remove(*n);
  push(std::move(*n), std::move(value), sensitive);
  return previous;
}

std::expected<bool, HttpError> Headers::try_append(std::string_view name, std::string_view value,
                                                   bool sensitive) {
  auto n = header_name(name);
  if (!n) return std::unexpected(std::move(n.error()));
  if (!valid_header_value(value))
    return std::unexpected(HttpError(HttpErrorKind::InvalidHeaderValue));
  // True when the name was already present; the new entry is added after the old ones.
  const bool existed = contains(*n);
  push(std::move(*n), SecretString(value), sensitive);
  return existed;
}

std::optional<SecretString> Headers::insert(std::string_view name, std::string_view value,
                                            bool sensitive) {
  // Invalid fixed texts call invariant_failed instead of returning an error.
  std::string n = trusted_name(name);
  SecretString v = trusted_value(value);
  std::optional<SecretString> previous = remove(n);
  push(std::move(n), std::move(v), sensitive);
  return previous;
}

bool Headers::append(std::string_view name, std::string_view value, bool sensitive) {
  std::string n = trusted_name(name);
  const bool existed = contains(n);
  push(std::move(n), trusted_value(value), sensitive);
  return existed;
}

// Flags every current entry of the name and allocates the flag vector on first use. Returns false
// when no entry matched. Entries added later under the same name are not flagged by this call.
bool Headers::mark_sensitive(std::string_view name) {
  bool any = false;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (same_name(entries_[i].first, name)) {
      if (flagged_.empty()) flagged_.assign(entries_.size(), false);
      flagged_[i] = true;
      any = true;
    }
  }
  return any;
}

bool Headers::is_sensitive(std::size_t index) const {
  // at() throws std::out_of_range for an index past the end.
  const std::string& name = entries_.at(index).first;
  // An entry is sensitive through its own flag or through its name being on the fixed list.
  return (!flagged_.empty() && flagged_[index]) || is_sensitive_header(name);
}

// True when any entry of the name is sensitive.
bool Headers::has_sensitive_value(std::string_view name) const {
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (same_name(entries_[i].first, name) && is_sensitive(i)) return true;
  }
  return false;
}

// Returns the value of the first matching entry in insertion order.
std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& [n, v] : entries_)
    if (same_name(n, name)) return v.view();
  return std::nullopt;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : entries_)
    if (same_name(n, name)) out.emplace_back(v.view());
  return out;
}

std::optional<SecretString> Headers::remove(std::string_view name) {
  // Entries before the first one of the name stay where they are.
  std::size_t i = 0;
  while (i < entries_.size() && !same_name(entries_[i].first, name)) ++i;
  // With no entry of the name, nothing moves and the result is empty.
  if (i == entries_.size()) return std::nullopt;
  std::optional<SecretString> first;
  std::size_t kept = i;
  // Compacts in one pass and keeps the order. Example: a, b, a, c with name a: b moves to index 0,
  // c to index 1, the size becomes 2, and the first a's value is returned.
  for (; i < entries_.size(); ++i) {
    if (same_name(entries_[i].first, name)) {
      if (!first) first = std::move(entries_[i].second);
      continue;
    }
    if (kept != i) {
      entries_[kept] = std::move(entries_[i]);
      // Flags move with their entries, so the one-flag-per-entry rule holds.
      if (!flagged_.empty()) flagged_[kept] = flagged_[i];
    }
    ++kept;
  }
  entries_.resize(kept);
  if (!flagged_.empty()) flagged_.resize(kept);
  return first;
}

// Groups entries by name, each group at its first entry's place and in insertion order within it:
// names a, b, a give indices 0, 2, 1. Plain == is enough because stored names are lower case. The
// scan is quadratic in the number of entries.
std::vector<std::size_t> Headers::iter_order() const {
  std::vector<std::size_t> out;
  out.reserve(entries_.size());
  std::vector<bool> used(entries_.size(), false);
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (used[i]) continue;
    for (std::size_t j = i; j < entries_.size(); ++j) {
      if (!used[j] && entries_[j].first == entries_[i].first) {
        used[j] = true;
        out.push_back(j);
      }
    }
  }
  return out;
}

std::vector<std::pair<std::string_view, std::string_view>> Headers::iter() const {
  std::vector<std::pair<std::string_view, std::string_view>> out;
  out.reserve(entries_.size());
  // The views point into the headers and are valid only while the headers are unchanged.
  for (std::size_t i : iter_order()) out.emplace_back(entries_[i].first, entries_[i].second.view());
  return out;
}

void debug_fmt(DebugFormatter& f, const Headers& h) {
  DebugMap m(f);
  for (std::size_t i : h.iter_order()) {
    const auto& [name, value] = h.entries()[i];
    // Sensitive values print as their length only.
    if (h.is_sensitive(i)) {
      std::string redacted = redacted_length_text(value.size());
      m.entry(name, DebugRaw{redacted});
    } else {
      m.entry(name, value.view());
    }
  }
  m.finish();
}

std::expected<StatusCode, HttpError> StatusCode::try_from(std::uint16_t code) {
  // Accepts 100 to 999 inclusive, so 99 and 1000 are both InvalidStatusCode.
  if (code < 100 || code > 999) return std::unexpected(HttpError(HttpErrorKind::InvalidStatusCode));
  return StatusCode(code);
}

void debug_fmt(DebugFormatter& f, StatusCode s) {
  DebugTuple(f, "StatusCode").field(s.as_u16()).finish();
}

namespace {

// Rejects space, control characters, DEL, bytes above ASCII and the listed delimiters; '#' and '%'
// pass.
bool valid_uri_char(unsigned char c) {
  if (c <= 32 || c >= 127) return false;
  switch (c) {
    case '"':
    case '<':
    case '>':
    case '\\':
    case '^':
    case '`':
    case '{':
    case '|':
    case '}':
      return false;
    default:
      return true;
  }
}

// A scheme starts with a letter, followed by letters, digits, '+', '-' or '.'.
bool valid_scheme(std::string_view s) {
  if (s.empty() || !base::ascii_is_alpha(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return base::ascii_is_alnum(c) || c == '+' || c == '-' || c == '.';
  });
}

}  // namespace

std::expected<Uri, HttpError> Uri::parse(std::string_view text) {
  auto invalid = [] { return std::unexpected(HttpError(HttpErrorKind::InvalidUri)); };
  if (text.empty()) return invalid();
  for (unsigned char c : text)
    if (!valid_uri_char(c)) return invalid();
  std::string_view scheme;
  std::string_view authority;
  std::optional<std::string_view> query;
  std::string_view rest = text;
  // The fragment is dropped before any part is split off.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  auto sep = rest.find("://");
  if (sep != std::string_view::npos) {
    if (!valid_scheme(rest.substr(0, sep))) return invalid();
    scheme = rest.substr(0, sep);
    rest = rest.substr(sep + 3);
    auto end = rest.find_first_of("/?");
    authority = rest.substr(0, end);
    if (authority.empty()) return invalid();
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  } else if (!rest.empty() && rest[0] != '/' && rest[0] != '?' && rest != "*") {
    // Authority form ("host:port"): no scheme, no path.
    if (rest.find_first_of("/?") != std::string_view::npos) return invalid();
    authority = rest;
    rest = {};
  }
  auto q = rest.find('?');
  // A trailing '?' gives an empty query, which still counts as present.
  if (q != std::string_view::npos) query = rest.substr(q + 1);
  Uri u;
  u.assemble(scheme, authority, rest.substr(0, q), query);
  return u;
}

std::string Uri::path_and_query() const {
  const std::string_view path = this->path();
  std::string out = path.empty() ? std::string("/") : std::string(path);
  if (has_query_) {
    out += '?';
    out += part(query_);
  }
  return out;
}

void Uri::assemble(std::string_view scheme, std::string_view authority, std::string_view path,
                   std::optional<std::string_view> query) {
  text_.clear();
  // Each part is stored as an offset and a length into text_.
  scheme_ = {0, scheme.size()};
  if (!scheme.empty()) {
    text_ += scheme;
    text_ += "://";
  }
  authority_ = {text_.size(), authority.size()};
  text_ += authority;
  // path_ records the given length, so an empty path reads back empty even though text_ holds "/".
  path_ = {text_.size(), path.size()};
  query_ = {};
  has_query_ = query.has_value();
  // Only a bare authority is written without a path: "h:443" stays as it is.
  if (!scheme.empty() || authority.empty() || !path.empty() || query) {
    // The path ("/" when empty) and "?query" when there is one.
    text_ += path.empty() ? std::string_view("/") : path;
    if (query) {
      text_ += '?';
      query_ = {text_.size(), query->size()};
      text_ += *query;
    }
  }
}

// On any error this URI keeps its old value; it is replaced only at the end.
std::expected<void, HttpError> Uri::apply_endpoint(std::string_view endpoint) {
  auto parsed = Uri::parse(endpoint);
  if (!parsed) {
    // The parse error's text becomes the source of the InvalidUri error.
    return std::unexpected(
        HttpError(HttpErrorKind::InvalidUri, box_error(parsed.error().to_string())));
  }
  const Uri& ep = *parsed;
  if (ep.authority().empty()) return std::unexpected(HttpError(HttpErrorKind::MissingAuthority));
  if (ep.scheme().empty()) return std::unexpected(HttpError(HttpErrorKind::MissingScheme));
  std::string request_pq = path_and_query();
  std::string new_path;
  std::optional<std::string> new_query;
  // An endpoint with neither a path nor a query keeps the request's path (or "/") and its query
  // under the endpoint's scheme and authority.
  if (ep.path().empty() && !ep.query()) {
    new_path = path().empty() ? std::string("/") : std::string(path());
    if (auto q = query()) new_query = std::string(*q);
  } else {
    // A query in the endpoint is ignored (the endpoint rules never produce one).
    if (auto ep_query = ep.query()) {
      log::emit(log::Level::Warn, "nimbra_forgel_runtime_api::http::request",
                "query specified in endpoint will be ignored during endpoint resolution",
                {{"query", std::string(*ep_query)}});
    }
    // Joins the endpoint path and the request's path-and-query with exactly one '/'. Example:
    // endpoint path /base/ and request /obj?x=1 give path /base/obj with query x=1. An endpoint
    // with only a query starts from "/", which becomes empty.
    std::string ep_path = ep.path().empty() ? std::string("/") : std::string(ep.path());
    if (!ep_path.empty() && ep_path.back() == '/') ep_path.pop_back();
    std::string_view request_part = request_pq;
    if (!request_part.empty() && request_part.front() == '/') request_part.remove_prefix(1);
    std::string merged = ep_path + "/" + std::string(request_part);
    // The first '?' of the joined text splits the path from the query.
    auto q = merged.find('?');
    new_path = merged.substr(0, q);
    if (q != std::string::npos) new_query = merged.substr(q + 1);
  }
  Uri out;
  out.assemble(ep.scheme(), ep.authority(), new_path,
               new_query ? std::optional<std::string_view>(*new_query) : std::nullopt);
  // A character the URI rules reject anywhere in the rebuilt text gives InvalidUriParts.
  for (unsigned char c : out.text_)
    if (!valid_uri_char(c)) return std::unexpected(HttpError(HttpErrorKind::InvalidUriParts));
  *this = std::move(out);
  return {};
}

namespace {
// The parsed form: a one-field tuple, named after the generation of HTTP message types whose
// parser read it (this client has the newer one only), around the unquoted URI text.
struct ParsedUri {
  std::string_view text;
};
void debug_fmt(DebugFormatter& f, const ParsedUri& p) {
  DebugTuple(f, "H1").field(DebugRaw{p.text}).finish();
}
}  // namespace

void debug_fmt(DebugFormatter& f, const Uri& u) {
  DebugStruct(f, "Uri")
      .field("as_string", u.as_string())
      .field("parsed", ParsedUri{u.as_string()})
      .finish();
}

// A linear scan replaces an existing entry of the type or appends a new one, so each TypeId
// appears at most once.
void Extensions::put(std::vector<std::pair<TypeId, TypeErasedBox>>& map, TypeId id,
                     TypeErasedBox box) {
  for (auto& [k, v] : map) {
    if (k == id) {
      v = std::move(box);
      return;
    }
  }
  map.emplace_back(id, std::move(box));
}

// Prints fixed placeholders; no extension contents are shown.
void debug_fmt(DebugFormatter& f, const Extensions& e) {
  DebugStruct(f, "Extensions")
      .field_raw("extensions_02x", "Extensions")
      .field_raw("extensions_1x", "Extensions")
      .finish();
}

// None when the body cannot be cloned. The URI, method and headers are copied, and the extensions
// are left default.
std::optional<Request> Request::try_clone() const {
  auto b = body.try_clone();
  if (!b) return std::nullopt;
  Request r;
  r.body = std::move(*b);
  r.uri = uri;
  r.method = method;
  r.headers = headers;
  return r;
}

// A method is a non-empty token such as "GET"; empty text or a space gives InvalidMethod.
std::expected<std::string, HttpError> Request::check_method(std::string_view method) {
  if (method.empty()) return std::unexpected(HttpError(HttpErrorKind::InvalidMethod));
  for (unsigned char c : method)
    if (!base::is_tchar(c)) return std::unexpected(HttpError(HttpErrorKind::InvalidMethod));
  return std::string(method);
}

std::expected<void, HttpError> Request::check_convertible() const {
  // Fails when the older extension map holds more entries than the newer one.
  if (extensions.older.size() > extensions.newer.size()) {
    return std::unexpected(HttpError(HttpErrorKind::InvalidExtensions));
  }
  return {};
}

void debug_fmt(DebugFormatter& f, const Request& r) {
  DebugStruct(f, "Request")
      .field("body", r.body)
      .field("uri", r.uri)
      .field_raw("method", r.method)
      .field("extensions", r.extensions)
      .field("headers", r.headers)
      .finish();
}

std::expected<Response, HttpError> Response::from_parts(
    std::uint16_t status, std::vector<std::pair<std::string, std::string>> headers,
    SdkBody&& body) {
  // The status is checked before any header.
  auto code = StatusCode::try_from(status);
  if (!code) return std::unexpected(std::move(code.error()));
  // The checks of `Headers::try_append`, header by header in order, made on the texts in place.
  for (auto& [name, value] : headers) {
    // Visible-ASCII values skip the UTF-8 and control checks; only the name is checked and
    // lowered.
    if (is_plain_value(value)) {
      if (!lower_header_name(name))
        return std::unexpected(HttpError(HttpErrorKind::InvalidHeaderName));
      continue;
    }
    // For all other values the UTF-8 check comes first, so a non-UTF-8 value is reported even when
    // the name is invalid too; the detail carries the name only when it is a valid header name.
    std::size_t valid = base::valid_utf8_prefix(value);
    if (valid != value.size()) {
      auto n = header_name(name);
      return std::unexpected(HttpError::non_utf8_header(
          {valid, value, n ? std::optional<std::string>(*n) : std::nullopt}));
    }
    // Names are lowered in place, so the entries built below are already lower case.
    if (!lower_header_name(name)) {
      return std::unexpected(HttpError(HttpErrorKind::InvalidHeaderName));
    }
    if (has_control_character(value)) {
      return std::unexpected(HttpError(HttpErrorKind::InvalidHeaderValue));
    }
  }
  // Built in place: a response is large, and moving it is not free.
  std::expected<Response, HttpError> out(std::in_place, *code, std::move(body));
  // Every header has passed, so the headers go straight into entries_ with no further checks, and
  // the flag vector is not touched.
  auto& entries = out->headers.entries_;
  entries.reserve(headers.size());
  for (auto& [name, value] : headers)
    entries.emplace_back(std::move(name), SecretString(std::move(value)));
  return out;
}

void debug_fmt(DebugFormatter& f, const Response& r) {
  DebugStruct(f, "Response")
      .field("status", r.status)
      .field("headers", r.headers)
      .field("body", r.body)
      .field("extensions", r.extensions)
      .finish();
}

}  // namespace forgel
