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

#include "common/base/text.h"
#include "common/base/utf8.h"
#include "common/config/internal/reader.h"
#include "common/config/text.h"

namespace keystead::config::internal {
namespace {

using toml::Kind;
using toml::Value;

// The key under which a date-time shows up where a table is expected.
constexpr std::string_view kDatetimeKey = "$__datetime";

struct ReadFailure {
  toml::Error error;
};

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
    if (!f.error.span) f.error.span = value.span;
    f.error.keys.insert(f.error.keys.begin(), std::string(key));
    throw;
  }
}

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

// Wide integers and overflowing floats fail the same way whatever is expected.
void check_wide_literals(const Value& v) {
  if (v.kind == Kind::Integer && v.integer.overflow) fail("integer number overflowed", v.span);
  if (v.kind == Kind::Float && v.float_overflow) fail("floating-point number overflowed", v.span);
}

// What was found, as the first placeholder of the invalid-type messages.
std::string unexpected(const Value& v) {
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
      return fmt::format("floating point `{}`", keystead::number_text_with_point(v.floating));
    case Kind::String:
      return "string " + keystead::debug_quoted(v.string);
    case Kind::Array:
      return "sequence";
    case Kind::Table:
    case Kind::Datetime:
      return "map";
  }
  return "map";
}

[[noreturn]] void invalid_type(const Value& v, std::string_view expected) {
  check_wide_literals(v);
  fail(fmt::format("invalid type: {}, expected {}", unexpected(v), expected), v.span);
}

// -- scalar readers ---------------------------------------------------------------------------

std::string read_string(const Value& v) {
  if (v.kind != Kind::String) invalid_type(v, "a string");
  return v.string;
}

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
  for (const auto& e : v.array) out.push_back(read_string(e));
  return out;
}

// Unsigned integers read as a fixed-width type, named `type` in messages.
std::uint64_t read_unsigned(const Value& v, std::uint64_t max, std::string_view type) {
  check_wide_literals(v);
  if (v.kind != Kind::Integer) invalid_type(v, type);
  const auto& i = v.integer;
  if (!i.fits_i64() && !i.fits_u64()) {
    fail(fmt::format("invalid type: {}, expected {}", unexpected(v), type), v.span);
  }
  if (!i.fits_u64() || i.as_u64() > max) {
    fail(fmt::format("invalid value: integer `{}`, expected {}", i.to_string(), type), v.span);
  }
  return i.as_u64();
}

std::uint16_t read_u16(const Value& v) {
  return static_cast<std::uint16_t>(read_unsigned(v, 65535, "u16"));
}

std::uint64_t read_usize(const Value& v) { return read_unsigned(v, ~std::uint64_t{0}, "usize"); }

// The u64 reader of the prefetch, failover and discovery tables reports every integer it cannot
// hold as an invalid value.
std::uint64_t read_u64(const Value& v) {
  check_wide_literals(v);
  if (v.kind != Kind::Integer) invalid_type(v, "u64");
  if (!v.integer.fits_u64()) {
    fail(fmt::format("invalid value: {}, expected u64", unexpected(v)), v.span);
  }
  return v.integer.as_u64();
}

float read_f32(const Value& v) {
  check_wide_literals(v);
  if (v.kind == Kind::Float) return static_cast<float>(v.floating);
  if (v.kind == Kind::Integer) {
    const float mag = static_cast<float>(v.integer.magnitude);
    return v.integer.negative ? -mag : mag;
  }
  invalid_type(v, "f32");
}

// Any TOML value; integers must fit 64 bits.
void check_untyped(const Value& v) {
  check_wide_literals(v);
  if (v.kind == Kind::Integer && !v.integer.fits_i64()) {
    if (v.integer.fits_u64()) fail("u64 value was too large", v.span);
    fail(fmt::format("invalid type: {}, expected any valid TOML value", unexpected(v)), v.span);
  }
  if (v.kind == Kind::Array) {
    for (const auto& e : v.array) check_untyped(e);
  }
  if (v.kind == Kind::Table) {
    for (const auto& e : v.table) with_key(e.key, *e.value, [&] { check_untyped(*e.value); });
  }
}

UntypedValue read_untyped(const Value& v) {
  check_untyped(v);
  UntypedValue out;
  switch (v.kind) {
    case Kind::String:
      out.kind = UntypedValue::Kind::String;
      out.text = v.string;
      break;
    case Kind::Integer:
      out.kind = UntypedValue::Kind::Integer;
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
  bool ignore_unknown = false;
};

// Reads a table or the positional array form into a record; `field(i, value)` reads the value
// of the i-th key. Returns true when the value was a table (for missing-field checks).
bool read_struct(const Value& v, const StructShape& shape,
                 const std::function<void(std::size_t, const Value&)>& field) {
  const std::string type_text = fmt::format("struct {}", shape.name);
  switch (v.kind) {
    case Kind::Table:
      for (const auto& entry : v.table) {
        std::size_t index = shape.keys.size();
        for (std::size_t i = 0; i < shape.keys.size(); ++i) {
          if (shape.keys[i] == entry.key) {
            index = i;
            break;
          }
        }
        if (index == shape.keys.size()) {
          if (shape.ignore_unknown) continue;
          fail(fmt::format("unknown field `{}`, expected {}", entry.key,
                           backticked_list(shape.keys)),
               entry.key_span);
        }
        with_key(entry.key, *entry.value, [&] { field(index, *entry.value); });
      }
      return true;
    case Kind::Array:
      for (std::size_t i = 0; i < shape.keys.size(); ++i) {
        if (i < v.array.size()) {
          with_key(shape.keys[i], v.array[i], [&] { field(i, v.array[i]); });
        } else if (!(i < shape.optional_in_array.size() && shape.optional_in_array[i])) {
          fail(fmt::format("invalid length {}, expected {} with {} element{}", i, type_text,
                           shape.keys.size(), shape.keys.size() == 1 ? "" : "s"),
               v.span);
        }
      }
      return false;
    case Kind::Datetime:
      if (shape.ignore_unknown) return false;
      fail(
          fmt::format("unknown field `{}`, expected {}", kDatetimeKey, backticked_list(shape.keys)),
          v.span);
    default:
      invalid_type(v, type_text);
  }
}

template <std::size_t N>
StructShape shape(std::string_view name, const std::array<std::string_view, N>& keys,
                  std::span<const bool> optional_in_array = {}, bool ignore_unknown = false) {
  return StructShape{name, keys, optional_in_array, ignore_unknown};
}

// -- enumerations -----------------------------------------------------------------------------

constexpr std::array<std::string_view, 6> kTrusteeNames = {"GROUP", "Group", "group",
                                                           "USER",  "User",  "user"};
constexpr std::array<std::string_view, 3> kRightsNames = {"READ", "Read", "read"};

// Returns the index of the accepted name (its variant is index / 3).
std::size_t read_enum(const Value& v, std::span<const std::string_view> names) {
  auto match = [&](const std::string& text, toml::Span span) -> std::size_t {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == text) return i;
    }
    fail(fmt::format("unknown variant `{}`, expected {}", text, backticked_list(names)), span);
  };
  if (v.kind == Kind::String) return match(v.string, v.span);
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
  fail("wanted string or table", v.span);
}

// -- records ----------------------------------------------------------------------------------

PermissionConfig read_permission(const Value& v) {
  static constexpr std::array<std::string_view, 3> kKeys = {"trustee_type", "trustee_name",
                                                            "rights"};
  std::optional<TrusteeType> type;
  std::optional<std::string> name;
  std::optional<Rights> rights;
  const bool table =
      read_struct(v, shape("PermissionConfig", kKeys), [&](std::size_t i, const Value& x) {
        switch (i) {
          case 0:
            type = read_enum(x, kTrusteeNames) < 3 ? TrusteeType::Group : TrusteeType::User;
            break;
          case 1:
            name = read_string(x);
            break;
          case 2:
            read_enum(x, kRightsNames);
            rights = Rights::Read;
            break;
        }
      });
  (void)table;
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    const bool missing = (i == 0 && !type) || (i == 1 && !name) || (i == 2 && !rights);
    if (missing) fail(fmt::format("missing field `{}`", kKeys[i]), v.span);
  }
  return PermissionConfig{*type, std::move(*name), *rights};
}

CacheConfigInput read_cache(const Value& v) {
  static constexpr std::array<std::string_view, 2> kKeys = {"ttl_seconds", "cache_size"};
  CacheConfigInput out;
  read_struct(v, shape("CacheConfigInput", kKeys), [&](std::size_t i, const Value& x) {
    if (i == 0) out.ttl_seconds = read_u16(x);
    if (i == 1) out.cache_size = read_usize(x);
  });
  return out;
}

SecurityConfigInput read_security(const Value& v) {
  static constexpr std::array<std::string_view, 2> kKeys = {"ssrf_headers", "ssrf_env_variables"};
  SecurityConfigInput out;
  read_struct(v, shape("SecurityConfigInput", kKeys), [&](std::size_t i, const Value& x) {
    if (i == 0) out.ssrf_headers = read_string_list(x);
    if (i == 1) out.ssrf_env_variables = read_string_list(x);
  });
  return out;
}

TagFilterInput read_tag_filter(const Value& v) {
  static constexpr std::array<std::string_view, 2> kKeys = {"key", "role_qrn"};
  std::optional<std::string> key;
  std::optional<std::string> role;
  read_struct(v, shape("TagFilterInput", kKeys), [&](std::size_t i, const Value& x) {
    if (i == 0) key = read_string(x);
    if (i == 1) role = read_string(x);
  });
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
  if (!id) fail("missing field `secret_id`", v.span);
  return SecretPrefetchConfigInput{std::move(*id), std::move(role)};
}

template <class T, class F>
std::vector<T> read_list(const Value& v, F&& element) {
  if (v.kind != Kind::Array) invalid_type(v, "a sequence");
  std::vector<T> out;
  out.reserve(v.array.size());
  for (const auto& e : v.array) out.push_back(element(e));
  return out;
}

PrefetchConfigInput read_prefetch(const Value& v) {
  static constexpr std::array<std::string_view, 4> kKeys = {
      "cache_buffer_ratio", "max_jitter_seconds", "filter_tags", "secrets"};
  static constexpr std::array<bool, 4> kOptional = {false, false, true, true};
  PrefetchConfigInput out;
  read_struct(v, shape("PrefetchConfigInput", kKeys, kOptional),
              [&](std::size_t i, const Value& x) {
                switch (i) {
                  case 0:
                    out.cache_buffer_ratio = read_f32(x);
                    break;
                  case 1:
                    out.max_jitter_seconds = read_u64(x);
                    break;
                  case 2:
                    out.filter_tags = read_list<TagFilterInput>(x, read_tag_filter);
                    break;
                  case 3:
                    out.secrets = read_list<SecretPrefetchConfigInput>(x, read_secret_entry);
                    break;
                }
              });
  return out;
}

FailoverConfigInput read_failover(const Value& v) {
  static constexpr std::array<std::string_view, 3> kKeys = {
      "default_failover_region", "operation_timeout_ms", "secret_to_region_map"};
  static constexpr std::array<bool, 3> kOptional = {false, false, true};
  FailoverConfigInput out;
  read_struct(v, shape("FailoverConfigInput", kKeys, kOptional),
              [&](std::size_t i, const Value& x) {
                switch (i) {
                  case 0:
                    out.default_failover_region = read_string(x);
                    break;
                  case 1:
                    out.operation_timeout_ms = read_u64(x);
                    break;
                  case 2:
                    if (x.kind != Kind::Table) invalid_type(x, "a map");
                    for (const auto& e : x.table) {
                      with_key(e.key, *e.value,
                               [&] { out.secret_to_region_map[e.key] = read_string(*e.value); });
                    }
                    break;
                }
              });
  return out;
}

VaultraConfigInput read_vaultra(const Value& v) {
  static constexpr std::array<std::string_view, 13> kKeys = {"enabled",
                                                             "http_port",
                                                             "cache",
                                                             "security",
                                                             "path_prefix",
                                                             "max_conn",
                                                             "max_roles",
                                                             "region",
                                                             "ignore_transient_errors",
                                                             "validate_credentials",
                                                             "prefetch",
                                                             "credentials_file_path",
                                                             "failover"};
  static constexpr std::array<bool, 13> kOptional = {
      false, false, false, false, false, false, false, false, false, false, true, false, false};
  VaultraConfigInput out;
  read_struct(v, shape("VaultraConfigInput", kKeys, kOptional), [&](std::size_t i, const Value& x) {
    switch (i) {
      case 0:
        out.enabled = read_bool(x);
        break;
      case 1:
        out.http_port = read_u16(x);
        break;
      case 2:
        out.cache = read_cache(x);
        break;
      case 3:
        out.security = read_security(x);
        break;
      case 4:
        out.path_prefix = read_string(x);
        break;
      case 5:
        out.max_conn = read_usize(x);
        break;
      case 6:
        out.max_roles = read_usize(x);
        break;
      case 7:
        out.region = read_string(x);
        break;
      case 8:
        out.ignore_transient_errors = read_bool(x);
        break;
      case 9:
        out.validate_credentials = read_bool(x);
        break;
      case 10:
        out.prefetch = read_prefetch(x);
        break;
      case 11:
        out.credentials_file_path = read_path(x);
        break;
      case 12:
        out.failover = read_failover(x);
        break;
    }
  });
  return out;
}

CertificateConfigInput read_certificate(const Value& v) {
  static constexpr std::array<std::string_view, 9> kKeys = {"certificate_qrn",
                                                            "certificate_path",
                                                            "private_key_path",
                                                            "chain_path",
                                                            "role_qrn",
                                                            "refresh_command",
                                                            "certificate_and_chain_permission",
                                                            "key_permission",
                                                            "watcher_id"};
  CertificateConfigInput out;
  read_struct(v, shape("CertificateConfigInput", kKeys), [&](std::size_t i, const Value& x) {
    switch (i) {
      case 0:
        out.certificate_qrn = read_string(x);
        break;
      case 1:
        out.certificate_path = read_string(x);
        break;
      case 2:
        out.private_key_path = read_string(x);
        break;
      case 3:
        out.chain_path = read_string(x);
        break;
      case 4:
        out.role_qrn = read_string(x);
        break;
      case 5:
        out.refresh_command = read_string(x);
        break;
      case 6:
        out.certificate_and_chain_permission = read_permission(x);
        break;
      case 7:
        out.key_permission = read_permission(x);
        break;
      case 8:
        out.watcher_id = read_string(x);
        break;
    }
  });
  return out;
}

// A port key: optional '+', then decimal digits, at most 65535.
std::uint16_t parse_port_key(const toml::Entry& e) {
  std::string_view s = e.key;
  if (s.empty()) fail("cannot parse integer from empty string", e.key_span);
  if (s[0] == '+') s.remove_prefix(1);
  if (s.empty()) fail("invalid digit found in string", e.key_span);
  std::uint32_t value = 0;
  bool too_large = false;
  for (const char c : s) {
    if (c < '0' || c > '9') fail("invalid digit found in string", e.key_span);
    if (!too_large) {
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      if (value > 65535) too_large = true;
    }
  }
  if (too_large) fail("number too large to fit in target type", e.key_span);
  return static_cast<std::uint16_t>(value);
}

DiscoveryConfigInput read_discovery(const Value& v) {
  static constexpr std::array<std::string_view, 3> kKeys = {"enabled", "timeout_secs_override",
                                                            "discovery_targets"};
  DiscoveryConfigInput out;
  read_struct(v, shape("DiscoveryConfigInput", kKeys, {}, /*ignore_unknown=*/true),
              [&](std::size_t i, const Value& x) {
                switch (i) {
                  case 0:
                    out.enabled = read_bool(x);
                    break;
                  case 1:
                    out.timeout_secs_override = read_u64(x);
                    break;
                  case 2: {
                    if (x.kind != Kind::Table) invalid_type(x, "a map");
                    std::map<std::uint16_t, std::vector<std::string>> targets;
                    for (const auto& e : x.table) {
                      const std::uint16_t port = parse_port_key(e);
                      with_key(e.key, *e.value,
                               [&] { targets[port] = read_string_list(*e.value); });
                    }
                    out.discovery_targets = std::move(targets);
                    break;
                  }
                }
              });
  return out;
}

SglConfigInput read_sgl(const Value& v) {
  static constexpr std::array<std::string_view, 7> kKeys = {"enabled",
                                                            "certificates",
                                                            "default_certificate_permission",
                                                            "default_key_permission",
                                                            "watcher_config_dir",
                                                            "watcher_requests_dir",
                                                            "discovery"};
  SglConfigInput out;
  read_struct(v, shape("SglConfigInput", kKeys), [&](std::size_t i, const Value& x) {
    switch (i) {
      case 0:
        out.enabled = read_bool(x);
        break;
      case 1:
        out.certificates = read_list<CertificateConfigInput>(x, read_certificate);
        break;
      case 2:
        out.default_certificate_permission = read_permission(x);
        break;
      case 3:
        out.default_key_permission = read_permission(x);
        break;
      case 4:
        out.watcher_config_dir = read_string(x);
        break;
      case 5:
        out.watcher_requests_dir = read_string(x);
        break;
      case 6:
        out.discovery = read_discovery(x);
        break;
    }
  });
  return out;
}

LoggingConfigInput read_logging(const Value& v) {
  static constexpr std::array<std::string_view, 2> kKeys = {"log_level", "log_to_file"};
  LoggingConfigInput out;
  read_struct(v, shape("LoggingConfigInput", kKeys), [&](std::size_t i, const Value& x) {
    if (i == 0) out.log_level = read_string(x);
    if (i == 1) out.log_to_file = read_bool(x);
  });
  return out;
}

TelemetryCapabilityInput read_telemetry_capability(const Value& v) {
  static constexpr std::array<std::string_view, 1> kKeys = {"enabled"};
  TelemetryCapabilityInput out;
  read_struct(v, shape("TelemetryCapabilityInput", kKeys),
              [&](std::size_t, const Value& x) { out.enabled = read_bool(x); });
  return out;
}

TelemetryConfigInput read_telemetry(const Value& v) {
  static constexpr std::array<std::string_view, 3> kKeys = {"vaultra", "sgl", "dry_run"};
  TelemetryConfigInput out;
  read_struct(v, shape("TelemetryConfigInput", kKeys), [&](std::size_t i, const Value& x) {
    if (i == 0) out.vaultra = read_telemetry_capability(x);
    if (i == 1) out.sgl = read_telemetry_capability(x);
    if (i == 2) out.dry_run = read_bool(x);
  });
  return out;
}

CapabilitiesConfig read_capabilities(const Value& v) {
  static constexpr std::array<std::string_view, 2> kKeys = {"vaultra", "sgl"};
  CapabilitiesConfig out;
  read_struct(v, shape("CapabilitiesConfig", kKeys), [&](std::size_t i, const Value& x) {
    if (i == 0) out.vaultra = read_vaultra(x);
    if (i == 1) out.sgl = read_sgl(x);
  });
  return out;
}

ConfigInput read_root(const Value& v) {
  static constexpr std::array<std::string_view, 19> kKeys = {"log_level",
                                                             "log_to_file",
                                                             "http_port",
                                                             "ttl_seconds",
                                                             "cache_size",
                                                             "ssrf_headers",
                                                             "ssrf_env_variables",
                                                             "path_prefix",
                                                             "max_conn",
                                                             "max_roles",
                                                             "region",
                                                             "ignore_transient_errors",
                                                             "validate_credentials",
                                                             "prefetch",
                                                             "credentials_file_path",
                                                             "failover",
                                                             "capabilities",
                                                             "logging",
                                                             "telemetry"};
  ConfigInput out;
  read_struct(v, shape("ConfigInput", kKeys), [&](std::size_t i, const Value& x) {
    switch (i) {
      case 0:
        out.log_level = read_string(x);
        break;
      case 1:
        out.log_to_file = read_bool(x);
        break;
      case 2:
        out.http_port = read_untyped(x);
        break;
      case 3:
        out.ttl_seconds = read_untyped(x);
        break;
      case 4:
        out.cache_size = read_untyped(x);
        break;
      case 5:
        out.ssrf_headers = read_string_list(x);
        break;
      case 6:
        out.ssrf_env_variables = read_string_list(x);
        break;
      case 7:
        out.path_prefix = read_string(x);
        break;
      case 8:
        out.max_conn = read_untyped(x);
        break;
      case 9:
        out.max_roles = read_untyped(x);
        break;
      case 10:
        out.region = read_string(x);
        break;
      case 11:
        out.ignore_transient_errors = read_bool(x);
        break;
      case 12:
        out.validate_credentials = read_bool(x);
        break;
      case 13:
        out.prefetch = read_prefetch(x);
        break;
      case 14:
        out.credentials_file_path = read_path(x);
        break;
      case 15:
        out.failover = read_failover(x);
        break;
      case 16:
        out.capabilities = read_capabilities(x);
        break;
      case 17:
        out.logging = read_logging(x);
        break;
      case 18:
        out.telemetry = read_telemetry(x);
        break;
    }
  });
  return out;
}

}  // namespace

std::expected<ConfigInput, toml::Error> read_config_input(const toml::Value& root) {
  try {
    return read_root(root);
  } catch (ReadFailure& f) {
    return std::unexpected(std::move(f.error));
  }
}

std::expected<ConfigInput, std::string> parse_config_input(std::string_view text) {
  auto doc = toml::parse(text);
  if (!doc) return std::unexpected(toml::render_error(text, doc.error()));
  auto input = read_config_input(*doc);
  if (!input) return std::unexpected(toml::render_error(text, input.error()));
  return std::move(*input);
}

}  // namespace keystead::config::internal
