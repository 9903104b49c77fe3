// Typed readers of the configuration records. Each table is read key by key in ascending byte
// order (the parsed tables are sorted), the first error ends the whole read, and every error
// carries the span of the failing key or value and the path of keys leading to it.
//
// Inside this file a reading error travels as a private exception (ReadFailure) so that every
// table level can add its key on the way out; read_config_input turns it into a value.

#include <array>
#include <charconv>
#include <cmath>
#include <functional>
#include <span>

#include <fmt/core.h>

#include "base/debug.h"
#include "base/number_text.h"
#include "base/utf8.h"
#include "common/config/internal/reader.h"
#include "common/config/text.h"

namespace keystead::config::internal {
namespace {

using toml::Kind;
using toml::Value;

// The key under which a date-time shows up where a table is expected.
constexpr std::string_view kDatetimeKey = "$__datetime";

// Carries a toml::Error up through nested readers; with_key prepends keys to it as the stack
// unwinds, and only read_config_input catches it for good.
struct ReadFailure {
  toml::Error error;
};

// The key path starts empty; callers that pass no span get the enclosing value's span from the
// nearest with_key.
[[noreturn]] void fail(std::string message, std::optional<toml::Span> span = std::nullopt) {
  throw ReadFailure{toml::Error{std::move(message), span, {}}};
}

// Runs `read` for the value of `key`: an error gets the value's span if it has none, and the
// key in front of its path.
template <class F>
void with_key(std::string_view key, const Value& value, F&& read) {
  try {
    read();
  } catch (ReadFailure& f) {
    // Only the innermost level sets the span, so a span chosen by fail or by a deeper key is kept.
    if (!f.error.span) f.error.span = value.span;
    // Levels unwind innermost first, so inserting at the front yields the outer-to-inner path: a
    // bad http_port under capabilities.vaultra ends with keys capabilities, vaultra, http_port.
    f.error.keys.insert(f.error.keys.begin(), std::string(key));
    throw;
  }
}

// Examples: {a} gives `a`, {a, b} gives `a` or `b`, and {a, b, c} gives one of `a`, `b`, `c`.
std::string backticked_list(std::span<const std::string_view> names) {
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

// Wide integers and overflowing floats fail the same way whatever is expected: an integer that
// neither 128-bit type holds (above the unsigned range, or below the signed one) overflows.
void check_wide_literals(const Value& v) {
  if (v.kind == Kind::Integer && !v.integer.fits_i128() && !v.integer.fits_u128()) {
    fail("integer number overflowed", v.span);
  }
  if (v.kind == Kind::Float && v.float_overflow) fail("floating-point number overflowed", v.span);
}

// What was found, as the first placeholder of the invalid-type messages.
std::string unexpected(const Value& v) {
  // Integers beyond 64 bits are labelled with the 128-bit type that holds them, e.g. 2^100 prints
  // as integer `<digits>` as i128.
  switch (v.kind) {
    case Kind::Boolean:
      return fmt::format("boolean `{}`", v.boolean ? "true" : "false");
    case Kind::Integer:
      if (v.integer.fits_i64() || v.integer.fits_u64()) {
        return fmt::format("integer `{}`", v.integer.to_string());
      }
      return fmt::format("integer `{}` as {}", v.integer.to_string(),
                         v.integer.fits_i128() ? "i128" : "u128");
    case Kind::Float:
      return fmt::format("floating point `{}`", base::number_text_with_point(v.floating));
    case Kind::String:
      return "string " + base::debug_quoted(v.string);
    case Kind::Array:
      return "sequence";
    case Kind::Table:
    case Kind::Datetime:
      return "map";
  }
  // Reached only with a kind value outside the enumerators.
  return "map";
}

[[noreturn]] void invalid_type(const Value& v, std::string_view expected) {
  // Overflow is checked first so an overflowing literal reports overflow rather than a type
  // mismatch.
  check_wide_literals(v);
  fail(fmt::format("invalid type: {}, expected {}", unexpected(v), expected), v.span);
}

// -- scalar readers ---------------------------------------------------------------------------

std::string read_string(const Value& v) {
  if (v.kind != Kind::String) invalid_type(v, "a string");
  return v.string;
}

// Same as read_string except for the expected-type text in the message.
std::string read_path(const Value& v) {
  if (v.kind != Kind::String) invalid_type(v, "path string");
  return v.string;
}

bool read_bool(const Value& v) {
  if (v.kind != Kind::Boolean) invalid_type(v, "a boolean");
  return v.boolean;
}

std::vector<std::string> read_string_list(const Value& v) {
  if (v.kind != Kind::Array) invalid_type(v, "a sequence");
  std::vector<std::string> out;
  out.reserve(v.array.size());
  // Elements go through read_string without with_key, so a bad element adds no key to the path and
  // keeps its own span.
  for (const auto& e : v.array) out.push_back(read_string(e));
  return out;
}

// Unsigned integers read as a fixed-width type, named `type` in messages.
std::uint64_t read_unsigned(const Value& v, std::uint64_t max, std::string_view type) {
  check_wide_literals(v);
  if (v.kind != Kind::Integer) invalid_type(v, type);
  const auto& i = v.integer;
  // Values held only by a 128-bit type are a type mismatch: 2^100 for u16 gives invalid type:
  // integer `<digits>` as i128, expected u16.
  if (!i.fits_i64() && !i.fits_u64()) {
    fail(fmt::format("invalid type: {}, expected {}", unexpected(v), type), v.span);
  }
  // Negative values and values over max are invalid values: 70000 for u16 gives invalid value:
  // integer `70000`, expected u16, and -1 fails here too since it fits only i64.
  if (!i.fits_u64() || i.as_u64() > max) {
    fail(fmt::format("invalid value: integer `{}`, expected {}", i.to_string(), type), v.span);
  }
  return i.as_u64();
}

std::uint16_t read_u16(const Value& v) {
  return static_cast<std::uint16_t>(read_unsigned(v, 65535, "u16"));
}

// The whole u64 range is allowed, so for usize only negatives fail the range check.
std::uint64_t read_usize(const Value& v) { return read_unsigned(v, ~std::uint64_t{0}, "usize"); }

// The u64 reader of the prefetch, failover and discovery tables reports every integer it cannot
// hold as an invalid value.
std::uint64_t read_u64(const Value& v) {
  check_wide_literals(v);
  if (v.kind != Kind::Integer) invalid_type(v, "u64");
  // Unlike read_unsigned, a negative or 128-bit integer is an invalid value, not an invalid type:
  // -1 gives invalid value: integer `-1`, expected u64.
  if (!v.integer.fits_u64()) {
    fail(fmt::format("invalid value: {}, expected u64", unexpected(v)), v.span);
  }
  return v.integer.as_u64();
}

float read_f32(const Value& v) {
  check_wide_literals(v);
  if (v.kind == Kind::Float) return static_cast<float>(v.floating);
  // Integers are accepted for f32; the magnitude is converted and the sign applied afterwards.
  if (v.kind == Kind::Integer) {
    const float mag = static_cast<float>(v.integer.magnitude);
    return v.integer.negative ? -mag : mag;
  }
  // invalid_type never returns, so no value is needed after it.
  invalid_type(v, "f32");
}

// Any TOML value; integers must fit 64 bits.
void check_untyped(const Value& v) {
  check_wide_literals(v);
  // Untyped integers are stored as i64: 2^63 fits u64 but not i64 and gets the dedicated too-large
  // message, while larger 128-bit values get an invalid-type message.
  if (v.kind == Kind::Integer && !v.integer.fits_i64()) {
    if (v.integer.fits_u64()) fail("u64 value was too large", v.span);
    fail(fmt::format("invalid type: {}, expected any valid TOML value", unexpected(v)), v.span);
  }
  if (v.kind == Kind::Array) {
    for (const auto& e : v.array) check_untyped(e);
  }
  if (v.kind == Kind::Table) {
    // Nested keys go on the error path, so a bad integer deep inside an untyped table still names
    // its location.
    for (const auto& e : v.table) with_key(e.key, *e.value, [&] { check_untyped(*e.value); });
  }
}

UntypedValue read_untyped(const Value& v) {
  // The whole value is checked before anything is copied, so a failure deep inside an array leaves
  // no partial result.
  check_untyped(v);
  UntypedValue out;
  switch (v.kind) {
    case Kind::String:
      out.kind = UntypedValue::Kind::String;
      out.text = v.string;
      break;
    case Kind::Integer:
      out.kind = UntypedValue::Kind::Integer;
      // check_untyped already rejected every integer outside the i64 range, so as_i64 sees only
      // values it can hold.
      out.integer = v.integer.as_i64();
      break;
    case Kind::Float:
      out.kind = UntypedValue::Kind::Float;
      break;
    case Kind::Boolean:
      out.kind = UntypedValue::Kind::Boolean;
      break;
    case Kind::Datetime:
      out.kind = UntypedValue::Kind::Datetime;
      break;
    case Kind::Array:
      out.kind = UntypedValue::Kind::Array;
      break;
    case Kind::Table:
      out.kind = UntypedValue::Kind::Table;
      break;
  }
  return out;
}

// -- structures -------------------------------------------------------------------------------

struct StructShape {
  std::string_view name;                   // "LoggingConfigInput"
  std::span<const std::string_view> keys;  // declared order
  // Positions that may be left off the end of the positional form.
  std::span<const bool> optional_in_array;
  // When set, keys not in `keys` are skipped, and a date-time in place of the table reads as an
  // empty record.
  bool ignore_unknown = false;
};

// Reads a table or the positional array form into a record; `field(i, value)` reads the value
// of the i-th key. Returns true when the value was a table (for missing-field checks).
bool read_struct(const Value& v, const StructShape& shape,
                 const std::function<void(std::size_t, const Value&)>& field) {
  // Built once up front for the length and type messages, e.g. struct PrefetchConfigInput.
  const std::string type_text = fmt::format("struct {}", shape.name);
  switch (v.kind) {
    case Kind::Table:
      for (const auto& entry : v.table) {
        // keys.size() serves as the not-found marker for the linear search below.
        std::size_t index = shape.keys.size();
        for (std::size_t i = 0; i < shape.keys.size(); ++i) {
          if (shape.keys[i] == entry.key) {
            index = i;
            break;
          }
        }
        if (index == shape.keys.size()) {
          if (shape.ignore_unknown) continue;
          // The error points at the key, not the value, and lists every declared key.
          fail(fmt::format("unknown field `{}`, expected {}", entry.key,
                           backticked_list(shape.keys)),
               entry.key_span);
        }
        with_key(entry.key, *entry.value, [&] { field(index, *entry.value); });
      }
      return true;
    case Kind::Array:
      // Positional form: elements map to keys by position, and elements beyond the key count are
      // never read.
      for (std::size_t i = 0; i < shape.keys.size(); ++i) {
        if (i < v.array.size()) {
          with_key(shape.keys[i], v.array[i], [&] { field(i, v.array[i]); });
        } else if (!(i < shape.optional_in_array.size() && shape.optional_in_array[i])) {
          // A short array fails at the first missing required position: a one-element array for
          // PrefetchConfigInput, whose positions 2 and 3 are optional, gives invalid length 1,
          // expected struct PrefetchConfigInput with 4 elements.
          fail(fmt::format("invalid length {}, expected {} with {} element{}", i, type_text,
                           shape.keys.size(), shape.keys.size() == 1 ? "" : "s"),
               v.span);
        }
      }
      // False means the positional form was read; its length check has already rejected a missing
      // required position.
      return false;
    // A date-time appears to readers as a table holding the single key kDatetimeKey, so it fails
    // as that unknown field.
    case Kind::Datetime:
      if (shape.ignore_unknown) return false;
      fail(
          fmt::format("unknown field `{}`, expected {}", kDatetimeKey, backticked_list(shape.keys)),
          v.span);
    default:
      invalid_type(v, type_text);
  }
}

// The returned shape views `keys` and `optional_in_array` without copying, so both must outlive
// it.
template <std::size_t N>
StructShape shape(std::string_view name, const std::array<std::string_view, N>& keys,
                  std::span<const bool> optional_in_array = {}, bool ignore_unknown = false) {
  return StructShape{name, keys, optional_in_array, ignore_unknown};
}

// -- enumerations -----------------------------------------------------------------------------

constexpr std::array<std::string_view, 6> kTrusteeNames = {"GROUP", "Group", "group",
                                                           "USER",  "User",  "user"};
// Rights has a single variant, so every accepted name means Read.
constexpr std::array<std::string_view, 3> kRightsNames = {"READ", "Read", "read"};

// Returns the index of the accepted name (its variant is index / 3).
std::size_t read_enum(const Value& v, std::span<const std::string_view> names) {
  // The lambda either returns a position or throws through fail, so it never falls off its end.
  auto match = [&](const std::string& text, toml::Span span) -> std::size_t {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == text) return i;
    }
    fail(fmt::format("unknown variant `{}`, expected {}", text, backticked_list(names)), span);
  };
  if (v.kind == Kind::String) return match(v.string, v.span);
  // Table form names the variant as its only key with an empty table or array as value, e.g. {User
  // = {}} or {User = []}; any other value type is rejected.
  if (v.kind == Kind::Table) {
    if (v.table.empty()) fail("wanted exactly 1 element, found 0 elements", v.span);
    if (v.table.size() > 1) fail("wanted exactly 1 element, more than 1 element", v.span);
    const auto& entry = v.table.front();
    const std::size_t index = match(entry.key, entry.key_span);
    const Value& unit = *entry.value;
    if (unit.kind == Kind::Table) {
      if (!unit.table.empty()) fail("expected empty table", unit.span);
    } else if (unit.kind == Kind::Array) {
      if (!unit.array.empty()) fail("expected empty array", unit.span);
    } else {
      fail(fmt::format("expected table, found {}", toml::kind_name(unit.kind)), unit.span);
    }
    return index;
  }
  // Any other kind, including arrays, integers and date-times, is rejected here.
  fail("wanted string or table", v.span);
}

// -- records ----------------------------------------------------------------------------------

PermissionConfig read_permission(const Value& v) {
  static constexpr std::array<std::string_view, 3> kKeys = {"trustee_type", "trustee_name",
                                                            "rights"};
  // Optionals record which keys were seen so the loop below can report the first missing one in
  // declared order.
  std::optional<TrusteeType> type;
  std::optional<std::string> name;
  std::optional<Rights> rights;
  const bool table =
      read_struct(v, shape("PermissionConfig", kKeys), [&](std::size_t i, const Value& x) {
        switch (i) {
          case 0:
            // Positions 0 to 2 are the GROUP spellings and 3 to 5 the USER ones; e.g. `user` is
            // position 5 and gives User.
            type = read_enum(x, kTrusteeNames) < 3 ? TrusteeType::Group : TrusteeType::User;
            break;
          case 1:
            name = read_string(x);
            break;
          case 2:
            // The index is not needed because every accepted name is a Read spelling; the call
            // still validates the name.
            read_enum(x, kRightsNames);
            rights = Rights::Read;
            break;
        }
      });
  (void)table;
  // A table lacking trustee_type and rights reports trustee_type, the first in declared order,
  // with the span of the whole record.
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    const bool missing = (i == 0 && !type) || (i == 1 && !name) || (i == 2 && !rights);
    if (missing) fail(fmt::format("missing field `{}`", kKeys[i]), v.span);
  }
  return PermissionConfig{*type, std::move(*name), *rights};
}

// A record whose keys each fill one member: the table lists, in declared order, the key, how its
// value is read into the record, and whether the positional form may leave it off the end.
template <class Out>
struct Field {
  std::string_view key;
  // Each `set` instantiation is a captureless lambda and converts to this plain function pointer.
  void (*read)(Out&, const Value&);
  // Only consulted when the record is given as an array.
  bool optional_in_array = false;
};

// Reads the value with `Read` into the member `Member`.
template <auto Member, auto Read>
constexpr auto set = [](auto& out, const Value& x) { out.*Member = Read(x); };

template <class Out, std::size_t N>
Out read_record(const Value& v, std::string_view name, const std::array<Field<Out>, N>& fields,
                bool ignore_unknown = false) {
  // The key and optional arrays live on this frame and the shape views them, so they must stay
  // alive until read_struct returns, which they do.
  std::array<std::string_view, N> keys;
  std::array<bool, N> optional;
  for (std::size_t i = 0; i < N; ++i) {
    keys[i] = fields[i].key;
    optional[i] = fields[i].optional_in_array;
  }
  // Keys missing from the table form are not reported; their members keep the values Out's default
  // construction gives them.
  Out out;
  read_struct(v, shape(name, keys, optional, ignore_unknown),
              [&](std::size_t i, const Value& x) { fields[i].read(out, x); });
  return out;
}

CacheConfigInput read_cache(const Value& v) {
  using R = CacheConfigInput;
  // Static constexpr so the table is built once; the entries' declared order is also the
  // positional order.
  static constexpr std::array<Field<R>, 2> kFields = {{
      {"ttl_seconds", set<&R::ttl_seconds, read_u16>},
      {"cache_size", set<&R::cache_size, read_usize>},
  }};
  return read_record(v, "CacheConfigInput", kFields);
}

SecurityConfigInput read_security(const Value& v) {
  using R = SecurityConfigInput;
  static constexpr std::array<Field<R>, 2> kFields = {{
      {"ssrf_headers", set<&R::ssrf_headers, read_string_list>},
      {"ssrf_env_variables", set<&R::ssrf_env_variables, read_string_list>},
  }};
  return read_record(v, "SecurityConfigInput", kFields);
}

TagFilterInput read_tag_filter(const Value& v) {
  static constexpr std::array<std::string_view, 2> kKeys = {"key", "role_qrn"};
  std::optional<std::string> key;
  std::optional<std::string> role;
  read_struct(v, shape("TagFilterInput", kKeys), [&](std::size_t i, const Value& x) {
    if (i == 0) key = read_string(x);
    if (i == 1) role = read_string(x);
  });
  // role_qrn is optional and stays empty when absent, while key is required in both forms; a
  // positional array shorter than two elements already failed in read_struct.
  if (!key) fail("missing field `key`", v.span);
  return TagFilterInput{std::move(*key), std::move(role)};
}

SecretPrefetchConfigInput read_secret_entry(const Value& v) {
  static constexpr std::array<std::string_view, 2> kKeys = {"secret_id", "role_qrn"};
  std::optional<std::string> id;
  std::optional<std::string> role;
  read_struct(v, shape("SecretPrefetchConfigInput", kKeys), [&](std::size_t i, const Value& x) {
    if (i == 0) id = read_string(x);
    if (i == 1) role = read_string(x);
  });
  // Same rule as the tag filter: only secret_id is required when the record is a table.
  if (!id) fail("missing field `secret_id`", v.span);
  return SecretPrefetchConfigInput{std::move(*id), std::move(role)};
}

template <class T, class F>
std::vector<T> read_list(const Value& v, F&& element) {
  if (v.kind != Kind::Array) invalid_type(v, "a sequence");
  std::vector<T> out;
  out.reserve(v.array.size());
  // Elements are read without with_key, so an element error carries no index in its key path.
  for (const auto& e : v.array) out.push_back(element(e));
  return out;
}

std::vector<TagFilterInput> read_tag_filters(const Value& v) {
  return read_list<TagFilterInput>(v, read_tag_filter);
}

std::vector<SecretPrefetchConfigInput> read_secret_entries(const Value& v) {
  return read_list<SecretPrefetchConfigInput>(v, read_secret_entry);
}

PrefetchConfigInput read_prefetch(const Value& v) {
  using R = PrefetchConfigInput;
  // filter_tags and secrets may be left off the positional form, so a two-element array is a
  // complete record.
  static constexpr std::array<Field<R>, 4> kFields = {{
      {"cache_buffer_ratio", set<&R::cache_buffer_ratio, read_f32>},
      {"max_jitter_seconds", set<&R::max_jitter_seconds, read_u64>},
      {"filter_tags", set<&R::filter_tags, read_tag_filters>, true},
      {"secrets", set<&R::secrets, read_secret_entries>, true},
  }};
  return read_record(v, "PrefetchConfigInput", kFields);
}

std::map<std::string, std::string> read_region_map(const Value& v) {
  if (v.kind != Kind::Table) invalid_type(v, "a map");
  std::map<std::string, std::string> out;
  for (const auto& e : v.table) {
    // Each value's key joins the error path, so a non-string value reports which secret it belongs
    // to.
    with_key(e.key, *e.value, [&] { out[e.key] = read_string(*e.value); });
  }
  return out;
}

FailoverConfigInput read_failover(const Value& v) {
  using R = FailoverConfigInput;
  static constexpr std::array<Field<R>, 3> kFields = {{
      {"default_failover_region", set<&R::default_failover_region, read_string>},
      {"operation_timeout_ms", set<&R::operation_timeout_ms, read_u64>},
      {"secret_to_region_map", set<&R::secret_to_region_map, read_region_map>, true},
  }};
  return read_record(v, "FailoverConfigInput", kFields);
}

VaultraConfigInput read_vaultra(const Value& v) {
  using R = VaultraConfigInput;
  // Only prefetch may be left off the end of the positional form; all twelve other positions are
  // required there.
  static constexpr std::array<Field<R>, 13> kFields = {{
      {"enabled", set<&R::enabled, read_bool>},
      {"http_port", set<&R::http_port, read_u16>},
      {"cache", set<&R::cache, read_cache>},
      {"security", set<&R::security, read_security>},
      {"path_prefix", set<&R::path_prefix, read_string>},
      {"max_conn", set<&R::max_conn, read_usize>},
      {"max_roles", set<&R::max_roles, read_usize>},
      {"region", set<&R::region, read_string>},
      {"ignore_transient_errors", set<&R::ignore_transient_errors, read_bool>},
      {"validate_credentials", set<&R::validate_credentials, read_bool>},
      {"prefetch", set<&R::prefetch, read_prefetch>, true},
      {"credentials_file_path", set<&R::credentials_file_path, read_path>},
      {"failover", set<&R::failover, read_failover>},
  }};
  return read_record(v, "VaultraConfigInput", kFields);
}

CertificateConfigInput read_certificate(const Value& v) {
  using R = CertificateConfigInput;
  static constexpr std::array<Field<R>, 9> kFields = {{
      {"certificate_qrn", set<&R::certificate_qrn, read_string>},
      {"certificate_path", set<&R::certificate_path, read_string>},
      {"private_key_path", set<&R::private_key_path, read_string>},
      {"chain_path", set<&R::chain_path, read_string>},
      {"role_qrn", set<&R::role_qrn, read_string>},
      {"refresh_command", set<&R::refresh_command, read_string>},
      {"certificate_and_chain_permission",
       set<&R::certificate_and_chain_permission, read_permission>},
      {"key_permission", set<&R::key_permission, read_permission>},
      {"watcher_id", set<&R::watcher_id, read_string>},
  }};
  return read_record(v, "CertificateConfigInput", kFields);
}

std::vector<CertificateConfigInput> read_certificates(const Value& v) {
  return read_list<CertificateConfigInput>(v, read_certificate);
}

// A port key: optional '+', then decimal digits, at most 65535.
std::uint16_t parse_port_key(const toml::Entry& e) {
  // Works on the raw key text, since TOML table keys are strings even when they look like numbers.
  std::string_view s = e.key;
  if (s.empty()) fail("cannot parse integer from empty string", e.key_span);
  if (s[0] == '+') s.remove_prefix(1);
  // A lone '+' has no digits and reports an invalid digit rather than the empty-string message.
  if (s.empty()) fail("invalid digit found in string", e.key_span);
  std::uint32_t value = 0;
  bool too_large = false;
  // Digits are still checked after overflow, so 99999x reports an invalid digit rather than a
  // number too large.
  for (const char c : s) {
    if (c < '0' || c > '9') fail("invalid digit found in string", e.key_span);
    // value is at most 65535 before each step, so value * 10 + 9 stays under the 32-bit limit.
    if (!too_large) {
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      if (value > 65535) too_large = true;
    }
  }
  // E.g. 70000 passes the digit checks, sets too_large at its last digit, and fails here.
  if (too_large) fail("number too large to fit in target type", e.key_span);
  return static_cast<std::uint16_t>(value);
}

std::map<std::uint16_t, std::vector<std::string>> read_discovery_targets(const Value& v) {
  if (v.kind != Kind::Table) invalid_type(v, "a map");
  std::map<std::uint16_t, std::vector<std::string>> targets;
  for (const auto& e : v.table) {
    // The port is parsed outside with_key, so a bad port key adds no key of its own to the path
    // and points at the key's span.
    const std::uint16_t port = parse_port_key(e);
    // Keys +80 and 80 both give port 80; the table is sorted by bytes and '+' comes before '8', so
    // the value under 80 is written last and kept.
    with_key(e.key, *e.value, [&] { targets[port] = read_string_list(*e.value); });
  }
  return targets;
}

DiscoveryConfigInput read_discovery(const Value& v) {
  using R = DiscoveryConfigInput;
  static constexpr std::array<Field<R>, 3> kFields = {{
      {"enabled", set<&R::enabled, read_bool>},
      {"timeout_secs_override", set<&R::timeout_secs_override, read_u64>},
      {"discovery_targets", set<&R::discovery_targets, read_discovery_targets>},
  }};
  // Discovery tables are the one record read with ignore_unknown, so unknown keys there are
  // skipped instead of failing.
  return read_record(v, "DiscoveryConfigInput", kFields, /*ignore_unknown=*/true);
}

SglConfigInput read_sgl(const Value& v) {
  using R = SglConfigInput;
  static constexpr std::array<Field<R>, 7> kFields = {{
      {"enabled", set<&R::enabled, read_bool>},
      {"certificates", set<&R::certificates, read_certificates>},
      {"default_certificate_permission", set<&R::default_certificate_permission, read_permission>},
      {"default_key_permission", set<&R::default_key_permission, read_permission>},
      {"watcher_config_dir", set<&R::watcher_config_dir, read_string>},
      {"watcher_requests_dir", set<&R::watcher_requests_dir, read_string>},
      {"discovery", set<&R::discovery, read_discovery>},
  }};
  return read_record(v, "SglConfigInput", kFields);
}

LoggingConfigInput read_logging(const Value& v) {
  using R = LoggingConfigInput;
  static constexpr std::array<Field<R>, 2> kFields = {{
      {"log_level", set<&R::log_level, read_string>},
      {"log_to_file", set<&R::log_to_file, read_bool>},
  }};
  return read_record(v, "LoggingConfigInput", kFields);
}

TelemetryCapabilityInput read_telemetry_capability(const Value& v) {
  using R = TelemetryCapabilityInput;
  static constexpr std::array<Field<R>, 1> kFields = {{
      {"enabled", set<&R::enabled, read_bool>},
  }};
  return read_record(v, "TelemetryCapabilityInput", kFields);
}

TelemetryConfigInput read_telemetry(const Value& v) {
  using R = TelemetryConfigInput;
  static constexpr std::array<Field<R>, 3> kFields = {{
      {"vaultra", set<&R::vaultra, read_telemetry_capability>},
      {"sgl", set<&R::sgl, read_telemetry_capability>},
      {"dry_run", set<&R::dry_run, read_bool>},
  }};
  return read_record(v, "TelemetryConfigInput", kFields);
}

CapabilitiesConfig read_capabilities(const Value& v) {
  using R = CapabilitiesConfig;
  static constexpr std::array<Field<R>, 2> kFields = {{
      {"vaultra", set<&R::vaultra, read_vaultra>},
      {"sgl", set<&R::sgl, read_sgl>},
  }};
  return read_record(v, "CapabilitiesConfig", kFields);
}

ConfigInput read_root(const Value& v) {
  using R = ConfigInput;
  // The root repeats many vaultra keys at top level; http_port, ttl_seconds, cache_size, max_conn
  // and max_roles are read untyped here instead of with the sized integer readers.
  static constexpr std::array<Field<R>, 19> kFields = {{
      {"log_level", set<&R::log_level, read_string>},
      {"log_to_file", set<&R::log_to_file, read_bool>},
      {"http_port", set<&R::http_port, read_untyped>},
      {"ttl_seconds", set<&R::ttl_seconds, read_untyped>},
      {"cache_size", set<&R::cache_size, read_untyped>},
      {"ssrf_headers", set<&R::ssrf_headers, read_string_list>},
      {"ssrf_env_variables", set<&R::ssrf_env_variables, read_string_list>},
      {"path_prefix", set<&R::path_prefix, read_string>},
      {"max_conn", set<&R::max_conn, read_untyped>},
      {"max_roles", set<&R::max_roles, read_untyped>},
      {"region", set<&R::region, read_string>},
      {"ignore_transient_errors", set<&R::ignore_transient_errors, read_bool>},
      {"validate_credentials", set<&R::validate_credentials, read_bool>},
      {"prefetch", set<&R::prefetch, read_prefetch>},
      {"credentials_file_path", set<&R::credentials_file_path, read_path>},
      {"failover", set<&R::failover, read_failover>},
      {"capabilities", set<&R::capabilities, read_capabilities>},
      {"logging", set<&R::logging, read_logging>},
      {"telemetry", set<&R::telemetry, read_telemetry>},
  }};
  return read_record(v, "ConfigInput", kFields);
}

}  // namespace

// The only place a ReadFailure is caught in this file; the error already holds its span and full
// key path.
std::expected<ConfigInput, toml::Error> read_config_input(const toml::Value& root) {
  try {
    return read_root(root);
  } catch (ReadFailure& f) {
    return std::unexpected(std::move(f.error));
  }
}

std::expected<ConfigInput, ConfigInputError> parse_config_input(std::string_view text) {
  using Kind = ConfigInputError::Kind;
  // TOML syntax errors and schema errors are told apart by kind; both are rendered by
  // toml::render_error against the original text.
  auto doc = toml::parse(text);
  if (!doc)
    return std::unexpected(ConfigInputError(Kind::Syntax, toml::render_error(text, doc.error())));
  auto input = read_config_input(*doc);
  if (!input)
    return std::unexpected(ConfigInputError(Kind::Schema, toml::render_error(text, input.error())));
  return std::move(*input);
}

}  // namespace keystead::config::internal
