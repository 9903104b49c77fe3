// The SDK's HTTP message types: headers with lower-case names and text values, status codes,
// URIs with the endpoint path merge, and the request and response that serializers, signers,
// interceptors and connectors pass along.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sdk/forgel-types/body.h"
#include "sdk/forgel-types/debug.h"
#include "sdk/forgel-types/error.h"
#include "sdk/forgel-types/secret_string.h"
#include "sdk/forgel-types/type_erased.h"

namespace forgel {

enum class HttpErrorKind : std::uint8_t {
  InvalidExtensions,
  InvalidHeaderName,
  InvalidHeaderValue,
  InvalidMethod,
  InvalidStatusCode,
  InvalidUri,
  InvalidUriParts,
  MissingAuthority,
  MissingScheme,
  NonUtf8Header,
};

// A header whose bytes are not UTF-8: the name when known, the raw value and the position of the
// first bad byte.
struct NonUtf8Header {
  std::size_t valid_up_to = 0;
  std::string value;  // raw bytes
  std::optional<std::string> name;
};

class HttpError final : public Error {
 public:
  explicit HttpError(HttpErrorKind kind, BoxError source = nullptr)
      : kind_(kind), source_(std::move(source)) {}
  static HttpError non_utf8_header(NonUtf8Header detail);

  HttpErrorKind kind() const { return kind_; }
  const std::optional<NonUtf8Header>& non_utf8() const { return non_utf8_; }
  void fmt_display(std::string& out) const override;
  void fmt_debug(DebugFormatter& f) const override;
  const Error* source() const override { return source_.get(); }

 private:
  HttpErrorKind kind_;
  BoxError source_;
  std::optional<NonUtf8Header> non_utf8_;
};

// True for the names whose values never appear in debug output, whoever set them.
bool is_sensitive_header(std::string_view name);

// A multi-map of header names (stored in lower case) to text values, in insertion order per name.
// Each value carries a sensitive flag: the code that stores a secret (a token, a key) sets it, and
// every debug form then shows that value redacted, as it does for the values of the names above.
// The flag travels with the value through copies of the map (and so through request clones).
//
// Every value is held in the wiping text type, so no copy of a token or signature (one per
// attempt, one per clone) reaches freed memory in the clear, whether the value was flagged or
// is sensitive by its name; values that leave the map leave in that type too.
class Headers {
 public:
  using Entry = std::pair<std::string, SecretString>;

  // Validating forms, for names and values from outside. Each returns the first value the name
  // had, if any.
  std::expected<std::optional<SecretString>, HttpError> try_insert(std::string_view name,
                                                                   std::string_view value,
                                                                   bool sensitive = false);
  // The same, taking a value already held in the wiping type (no further copy of it is made).
  std::expected<std::optional<SecretString>, HttpError> try_insert(std::string_view name,
                                                                   SecretString&& value,
                                                                   bool sensitive);
  // True when the name already had a value.
  std::expected<bool, HttpError> try_append(std::string_view name, std::string_view value,
                                            bool sensitive = false);
  // Trusting forms, for names and values fixed in the code; bad input ends the process.
  std::optional<SecretString> insert(std::string_view name, std::string_view value,
                                     bool sensitive = false);
  // True when the name already had a value.
  bool append(std::string_view name, std::string_view value, bool sensitive = false);

  // Flags every value now stored under a name (case-insensitive) as sensitive; false when the
  // name has no value.
  bool mark_sensitive(std::string_view name);
  // Whether the value at a position of `entries()` shows redacted: flagged, or its name is one of
  // the sensitive names.
  bool is_sensitive(std::size_t index) const;
  // Whether any value of a name shows redacted.
  bool has_sensitive_value(std::string_view name) const;

  // The first value of a name (case-insensitive), if any.
  std::optional<std::string_view> get(std::string_view name) const;
  std::vector<std::string_view> get_all(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }
  // Removes every value of a name; returns the first one removed.
  std::optional<SecretString> remove(std::string_view name);

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // Every stored value once, grouped by name in the order the names were first added.
  std::vector<std::pair<std::string_view, std::string_view>> iter() const;
  // The positions of `entries()` in the order of `iter()`.
  std::vector<std::size_t> iter_order() const;
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  friend struct Response;
  void push(std::string name, SecretString value, bool sensitive);
  std::vector<Entry> entries_;
  // Parallel to entries_ once any value was flagged; empty while none is (most maps never flag
  // one, and so never allocate it).
  std::vector<bool> flagged_;
};

void debug_fmt(DebugFormatter& f, const Headers& h);

// Checks a header name (an HTTP token) and returns it in lower case.
std::expected<std::string, HttpError> header_name(std::string_view name);
// Checks a header value: no control bytes other than tab, and valid UTF-8.
std::expected<std::string, HttpError> header_value(std::string_view value);
// The same check without a copy of the value (which may be a secret).
std::expected<void, HttpError> check_header_value(std::string_view value);

class StatusCode {
 public:
  // 100..=999, else InvalidStatusCode.
  static std::expected<StatusCode, HttpError> try_from(std::uint16_t code);
  static StatusCode ok() { return StatusCode(200); }

  std::uint16_t as_u16() const { return code_; }
  bool is_success() const { return code_ >= 200 && code_ <= 299; }
  bool is_client_error() const { return code_ >= 400 && code_ <= 499; }
  bool is_server_error() const { return code_ >= 500 && code_ <= 599; }
  friend bool operator==(StatusCode, StatusCode) = default;

 private:
  explicit StatusCode(std::uint16_t c) : code_(c) {}
  std::uint16_t code_;
};

void debug_fmt(DebugFormatter& f, StatusCode s);

// A URI as text and its parts. The text is rebuilt whenever a part changes; the parts are kept as
// places in it (so that a URI moves and copies as one string).
class Uri {
 public:
  Uri() : text_("/"), path_{0, 1} {}
  static std::expected<Uri, HttpError> parse(std::string_view text);

  const std::string& as_string() const { return text_; }
  std::string_view scheme() const { return part(scheme_); }
  std::string_view authority() const { return part(authority_); }
  std::string_view path() const { return part(path_); }
  std::optional<std::string_view> query() const {
    return has_query_ ? std::optional<std::string_view>(part(query_)) : std::nullopt;
  }
  // The path ("/" when empty) and "?query" when there is one.
  std::string path_and_query() const;

  // Merges a resolved endpoint into this URI: the endpoint's scheme and authority, the endpoint's
  // path (less one trailing "/") followed by this URI's path and query. A query in the endpoint
  // is dropped with a warning.
  std::expected<void, HttpError> apply_endpoint(std::string_view endpoint);

 private:
  struct Span {
    std::size_t at = 0;
    std::size_t size = 0;
  };
  std::string_view part(Span s) const { return std::string_view(text_).substr(s.at, s.size); }
  // Builds the text from the parts (none of which may point into this URI's own text).
  void assemble(std::string_view scheme, std::string_view authority, std::string_view path,
                std::optional<std::string_view> query);
  std::string text_;
  Span scheme_;
  Span authority_;
  Span path_;
  Span query_;
  bool has_query_ = false;
};

void debug_fmt(DebugFormatter& f, const Uri& u);

// Values attached to a message by the code that built it, for each of the two generations of
// HTTP message types that the SDK accepts.
struct Extensions {
  std::vector<std::pair<TypeId, TypeErasedBox>> older;
  std::vector<std::pair<TypeId, TypeErasedBox>> newer;

  template <class T>
  void insert(T value) {
    put(newer, TypeId::of<T>(), TypeErasedBox::make(std::move(value)));
  }
  template <class T>
  const T* get() const {
    for (const auto& [id, box] : newer)
      if (id == TypeId::of<T>()) return box.template downcast_ref<T>();
    return nullptr;
  }
  bool empty() const { return older.empty() && newer.empty(); }

 private:
  static void put(std::vector<std::pair<TypeId, TypeErasedBox>>& map, TypeId id, TypeErasedBox box);
};

void debug_fmt(DebugFormatter& f, const Extensions& e);

struct Request {
  SdkBody body;
  Uri uri;
  std::string method = "GET";
  Extensions extensions;
  Headers headers;

  Request() = default;
  Request(std::string method_, Uri uri_, SdkBody&& body_ = SdkBody::empty())
      : body(std::move(body_)), uri(std::move(uri_)), method(std::move(method_)) {}

  // A copy for a retry; none when the body cannot be copied. Extensions start empty; the headers,
  // with their sensitive flags, are copied.
  std::optional<Request> try_clone() const;
  // A method text made of token characters (the nine standard methods or an extension).
  static std::expected<std::string, HttpError> check_method(std::string_view method);
  // The request for the HTTP client: fails with InvalidExtensions when the older map holds more
  // entries than the newer one.
  std::expected<void, HttpError> check_convertible() const;
};

void debug_fmt(DebugFormatter& f, const Request& r);

struct Response {
  StatusCode status = StatusCode::ok();
  Headers headers;
  SdkBody body;
  Extensions extensions;

  Response() = default;
  Response(StatusCode status_, SdkBody&& body_) : status(status_), body(std::move(body_)) {}

  // Builds a response from the HTTP client's raw parts: the status must lie in 100..=999 and
  // every header value must be UTF-8 (else NonUtf8Header naming the header). The header texts
  // are checked and kept in place (names in lower case), not copied.
  static std::expected<Response, HttpError> from_parts(
      std::uint16_t status, std::vector<std::pair<std::string, std::string>> headers,
      SdkBody&& body);
};

void debug_fmt(DebugFormatter& f, const Response& r);

}  // namespace forgel
