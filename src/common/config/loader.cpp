/*
 * Turns a configuration file into a ValidatedConfig. It reads the file with a size cap, drops a
 * leading byte-order mark, parses the text into ConfigInput, and validates every section into one
 * shared errors list, so all problems are reported together. Any logging or capabilities table
 * makes the file nested, and each flat root key then becomes a FormatConflict. Flat numeric keys
 * arrive untyped and are converted to text and parsed; nested ones are already integers and only
 * range-checked. Settings the file leaves out keep the defaults their records are built with.
 */
#include <fmt/core.h>

#include "common/config/config.h"
#include "common/config/field_validators.h"
#include "common/config/internal/reader.h"
#include "common/config/validator.h"
#include "common/fs/file_system.h"
#include "common/logging/log.h"
#include "common/toml/toml.h"

namespace keystead::config {
namespace {

constexpr std::string_view kPortMessage =
    "The HTTP port specified in the configuration file isn't valid. The HTTP port must be in the "
    "range 1024 to 65535.";
constexpr std::string_view kTtlMessage =
    "The TTL in seconds specified in the configuration file isn't valid. The TTL in seconds must "
    "be in the range 0 to 3600.";
constexpr std::string_view kCacheSizeMessage =
    "The cache size specified in the configuration file isn't valid. The cache size must be in "
    "the range 1 to 1000.";
constexpr std::string_view kMaxConnMessage =
    "The maximum number of connections specified in the configuration file isn't valid. The "
    "maximum number of connections must be in the range 1 to 1000.";
constexpr std::string_view kMaxRolesMessage =
    "The maximum number of roles specified in the configuration file isn't valid. The maximum "
    "number of roles must be in the range 1 to 20.";
constexpr std::string_view kHeadersMessage =
    "The list of SSRF headers in the configuration file can't be empty.";
constexpr std::string_view kEnvMessage =
    "The list of SSRF environment variables in the configuration file can't be empty.";

using Errors = std::vector<ValidationError>;

// Applies one checked numeric value: stores it when the check passes.
template <class T>
void apply_range(Errors& errors, std::string_view field, std::uint64_t value, std::uint64_t min,
                 std::uint64_t max, std::string_view message, T& target) {
  // On failure the target is left untouched and keeps its built-in default. The cast cannot
  // narrow, because each caller's max fits T (3600 and 65535 for the u16 fields).
  if (auto e = check_range(field, value, min, max, message)) {
    errors.push_back(std::move(*e));
  } else {
    target = static_cast<T>(value);
  }
}

void apply_port(Errors& errors, std::string_view field, std::uint64_t port, std::uint16_t& target) {
  // Zero is stored without the range check. Any other port must lie in 1024..65535, so 80 is
  // ValueOutOfRange.
  if (port == 0) {
    target = 0;
    return;
  }
  apply_range(errors, field, port, 1024, 65535, kPortMessage, target);
}

void apply_list(Errors& errors, std::string_view field, const std::vector<std::string>& list,
                std::string_view message, std::vector<std::string>& target) {
  // An empty list is refused and the default list stays. A non-empty list replaces the default as
  // a whole rather than adding to it.
  if (auto e = validate_non_empty_list(field, list.size(), message)) {
    errors.push_back(std::move(*e));
  } else {
    target = list;
  }
}

void apply_prefix(Errors& errors, std::string_view field, const std::string& prefix,
                  std::string& target) {
  if (auto e = validate_path_prefix(field, prefix)) {
    errors.push_back(std::move(*e));
  } else {
    target = prefix;
  }
}

// The credentials file may appear later; its absence is only worth a warning. (Loading runs
// before logging is installed, so the record reaches a log only when a logger already exists.)
void warn_missing_credentials_file(const fs::FileSystemOps& fs, const std::string& path) {
  if (fs.exists(path)) return;
  logging::warn("nimbra_keystead_common::config::validator",
                "Configured credentials_file_path does not exist yet: {}. The agent will watch "
                "for it to appear.",
                path);
}

// The settings the flat keys and the nested section share after the numeric ones; `section` is
// the key path in front of the nested keys, empty for flat keys.
template <class In>
void apply_common_tail(const fs::FileSystemOps& fs, const In& in, std::string_view section,
                       Errors& errors, VaultraConfig& out) {
  // Builds the error path: 'prefetch' for flat keys, 'capabilities.vaultra.prefetch' for the
  // nested section.
  const auto key = [&](std::string_view name) {
    return section.empty() ? std::string(name) : fmt::format("{}.{}", section, name);
  };
  // Region is applied before failover because validate_failover_config reads out.region. Applying
  // failover first would give it the unset region.
  if (in.region) out.region = *in.region;
  if (in.ignore_transient_errors) out.ignore_transient_errors = *in.ignore_transient_errors;
  if (in.validate_credentials) out.validate_credentials = *in.validate_credentials;
  if (in.credentials_file_path) {
    warn_missing_credentials_file(fs, *in.credentials_file_path);
    out.credentials_file_path = *in.credentials_file_path;
  }
  if (in.prefetch) out.prefetch = validate_prefetch_config(key("prefetch"), *in.prefetch, errors);
  if (in.failover) {
    out.failover = validate_failover_config(key("failover"), *in.failover, out.region, errors);
  }
}

VaultraConfig apply_nested(const fs::FileSystemOps& fs, const VaultraConfigInput& in,
                           Errors& errors) {
  constexpr std::string_view p = "capabilities.vaultra";
  VaultraConfig out;
  // A key missing from the section, or a whole sub-table missing, leaves the field at its
  // VaultraConfig default. For example, a cache table without ttl_seconds keeps 300.
  if (in.enabled) out.enabled = *in.enabled;
  if (in.http_port)
    apply_port(errors, fmt::format("{}.http_port", p), *in.http_port, out.http_port);
  if (in.cache && in.cache->ttl_seconds) {
    apply_range(errors, fmt::format("{}.cache.ttl_seconds", p), *in.cache->ttl_seconds, 0, 3600,
                kTtlMessage, out.cache.ttl_seconds);
  }
  if (in.cache && in.cache->cache_size) {
    apply_range(errors, fmt::format("{}.cache.cache_size", p), *in.cache->cache_size, 1, 1000,
                kCacheSizeMessage, out.cache.cache_size);
  }
  if (in.security && in.security->ssrf_headers) {
    apply_list(errors, fmt::format("{}.security.ssrf_headers", p), *in.security->ssrf_headers,
               kHeadersMessage, out.security.ssrf_headers);
  }
  if (in.security && in.security->ssrf_env_variables) {
    apply_list(errors, fmt::format("{}.security.ssrf_env_variables", p),
               *in.security->ssrf_env_variables, kEnvMessage, out.security.ssrf_env_variables);
  }
  if (in.path_prefix) {
    apply_prefix(errors, fmt::format("{}.path_prefix", p), *in.path_prefix, out.path_prefix);
  }
  if (in.max_conn) {
    apply_range(errors, fmt::format("{}.max_conn", p), *in.max_conn, 1, 1000, kMaxConnMessage,
                out.max_conn);
  }
  if (in.max_roles) {
    apply_range(errors, fmt::format("{}.max_roles", p), *in.max_roles, 1, 20, kMaxRolesMessage,
                out.max_roles);
  }
  apply_common_tail(fs, in, p, errors, out);
  return out;
}

// A flat numeric key: text conversion, then the range check.
template <class T>
void apply_flat_number(Errors& errors, std::string_view key, const std::optional<UntypedValue>& v,
                       std::uint64_t min, std::uint64_t max, std::string_view message, T& target,
                       bool zero_allowed = false) {
  if (!v) return;
  // A conversion failure stops only this key; the later keys are still checked and their errors
  // collected.
  auto text = flat_value_text(key, *v);
  if (!text) {
    errors.push_back(std::move(text.error()));
    return;
  }
  // Only the exact text '0' takes this shortcut. '+0' or '00' go on to parse_number_in_range and,
  // for http_port, fail the 1024 minimum.
  if (zero_allowed && *text == "0") {
    target = 0;
    return;
  }
  auto number = parse_number_in_range(key, *text, min, max, message);
  if (!number) {
    errors.push_back(std::move(number.error()));
    return;
  }
  target = static_cast<T>(*number);
}

VaultraConfig apply_flat(const fs::FileSystemOps& fs, const ConfigInput& in, Errors& errors) {
  VaultraConfig out;
  apply_flat_number(errors, "http_port", in.http_port, 1024, 65535, kPortMessage, out.http_port,
                    /*zero_allowed=*/true);
  apply_flat_number(errors, "ttl_seconds", in.ttl_seconds, 0, 3600, kTtlMessage,
                    out.cache.ttl_seconds);
  apply_flat_number(errors, "cache_size", in.cache_size, 1, 1000, kCacheSizeMessage,
                    out.cache.cache_size);
  apply_flat_number(errors, "max_conn", in.max_conn, 1, 1000, kMaxConnMessage, out.max_conn);
  apply_flat_number(errors, "max_roles", in.max_roles, 1, 20, kMaxRolesMessage, out.max_roles);
  if (in.ssrf_headers) {
    apply_list(errors, "ssrf_headers", *in.ssrf_headers, kHeadersMessage,
               out.security.ssrf_headers);
  }
  if (in.ssrf_env_variables) {
    apply_list(errors, "ssrf_env_variables", *in.ssrf_env_variables, kEnvMessage,
               out.security.ssrf_env_variables);
  }
  if (in.path_prefix) apply_prefix(errors, "path_prefix", *in.path_prefix, out.path_prefix);
  apply_common_tail(fs, in, "", errors, out);
  return out;
}

void reject_flat_keys_with_sections(Errors& errors, std::string_view flat_key, bool present,
                                    std::string_view nested) {
  // An absent key adds nothing. Each present flat key adds its own error that names the nested key
  // to use.
  if (!present) return;
  errors.push_back({std::string(flat_key), ValidationErrorCode::FormatConflict,
                    "The configuration file format isn't valid. Flat keys can't be used in "
                    "conjunction with nested sections ('logging' or 'capabilities').",
                    fmt::format("Use '{}' instead of '{}'.", nested, flat_key)});
}

void reject_flat_keys(const ConfigInput& in, Errors& errors) {
  // Lists every flat root key, including the table-valued prefetch and failover, with its nested
  // replacement. A flat key added to ConfigInput must also be added here, or its conflict is not
  // reported.
  const struct {
    std::string_view key;
    bool present;
    std::string_view nested;
  } keys[] = {
      {"http_port", in.http_port.has_value(), "capabilities.vaultra.http_port"},
      {"ttl_seconds", in.ttl_seconds.has_value(), "capabilities.vaultra.cache.ttl_seconds"},
      {"cache_size", in.cache_size.has_value(), "capabilities.vaultra.cache.cache_size"},
      {"max_conn", in.max_conn.has_value(), "capabilities.vaultra.max_conn"},
      {"max_roles", in.max_roles.has_value(), "capabilities.vaultra.max_roles"},
      {"region", in.region.has_value(), "capabilities.vaultra.region"},
      {"ssrf_headers", in.ssrf_headers.has_value(), "capabilities.vaultra.security.ssrf_headers"},
      {"ssrf_env_variables", in.ssrf_env_variables.has_value(),
       "capabilities.vaultra.security.ssrf_env_variables"},
      {"path_prefix", in.path_prefix.has_value(), "capabilities.vaultra.path_prefix"},
      {"ignore_transient_errors", in.ignore_transient_errors.has_value(),
       "capabilities.vaultra.ignore_transient_errors"},
      {"validate_credentials", in.validate_credentials.has_value(),
       "capabilities.vaultra.validate_credentials"},
      {"credentials_file_path", in.credentials_file_path.has_value(),
       "capabilities.vaultra.credentials_file_path"},
      {"prefetch", in.prefetch.has_value(), "capabilities.vaultra.prefetch"},
      {"failover", in.failover.has_value(), "capabilities.vaultra.failover"},
      {"log_level", in.log_level.has_value(), "logging.log_level"},
      {"log_to_file", in.log_to_file.has_value(), "logging.log_to_file"},
  };
  for (const auto& k : keys) reject_flat_keys_with_sections(errors, k.key, k.present, k.nested);
}

LoadResult finish(ValidatedConfig config, Errors errors) {
  // Any error drops the whole configuration, including the warnings and the parts that did
  // validate.
  if (!errors.empty()) return std::unexpected(ValidationErrors{std::move(errors)});
  return config;
}

}  // namespace

LoadResult load_config(const fs::FileSystemOps& fs, const std::optional<std::string>& path) {
  // Without a path nothing is read. The default-constructed settings come back: Info level,
  // logging to file, vaultra defaults, no certificate automation, telemetry off.
  if (!path) return ValidatedConfig{};

  auto text = fs.read_regular_file(*path, kMaxConfigFileBytes);
  if (!text) {
    // A read failure, including an oversized or non-regular file, is a single FileReadError with
    // an empty field, and no validation runs.
    return std::unexpected(
        ValidationErrors{{ValidationError{"", ValidationErrorCode::FileReadError,
                                          fmt::format("Failed to read config file '{}': {}",
                                                      toml::shown_text(*path), text.error().text),
                                          std::nullopt}}});
  }
  // TOML allows a leading byte-order mark, and editors on Windows write one.
  std::string_view body = *text;
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  auto parsed = internal::parse_config_input(body);
  if (!parsed) {
    // Syntax and schema failures both come out as TomlSyntaxError. The rendered text, with line,
    // column and key path, becomes the message.
    return std::unexpected(ValidationErrors{{ValidationError{
        "", ValidationErrorCode::TomlSyntaxError,
        fmt::format("Failed to parse config: {}", parsed.error().text()), std::nullopt}}});
  }
  const ConfigInput& in = *parsed;
  Errors errors;
  ValidatedConfig config;

  // Layout: a `logging` or `capabilities` table marks the nested layout.
  const bool nested = in.logging.has_value() || in.capabilities.has_value();
  if (nested) reject_flat_keys(in, errors);

  // Logging.
  const std::optional<std::string>& level = in.logging ? in.logging->log_level : in.log_level;
  // The logging table wins over flat keys. With only a capabilities table the flat values are
  // still read here, but reject_flat_keys has already recorded their conflict, so the load fails
  // anyway.
  const std::optional<bool>& to_file = in.logging ? in.logging->log_to_file : in.log_to_file;
  if (level) {
    // An invalid level adds an error and leaves the default Info in place.
    auto parsed_level = parse_log_level(*level);
    if (parsed_level) {
      config.logging.log_level = *parsed_level;
    } else {
      errors.push_back(std::move(parsed_level.error()));
    }
  }
  // log_to_file is true unless the file sets it to false.
  config.logging.log_to_file = to_file.value_or(true);

  // The agent's settings.
  if (in.capabilities && in.capabilities->vaultra) {
    // A nested file without a capabilities.vaultra table keeps every vaultra default, and
    // apply_flat never runs for it. A flat file with no keys also ends with the defaults.
    config.vaultra = apply_nested(fs, *in.capabilities->vaultra, errors);
  } else if (!nested) {
    config.vaultra = apply_flat(fs, in, errors);
  }

  // Certificate automation.
  const std::optional<SglConfigInput> no_sgl;
  // With no capabilities table, no_sgl is passed, so certificate validation always runs and
  // decides what absence means. Its errors join the same list and its warnings go to
  // config.warnings.
  config.sgl = validate_certificate_config(fs, in.capabilities ? in.capabilities->sgl : no_sgl,
                                           errors, config.warnings);

  // Telemetry.
  const bool dry_run = in.telemetry && in.telemetry->dry_run.value_or(false);
  // A capability's telemetry is on only when its table exists with enabled = true. Without a
  // telemetry table, both stay off.
  auto consent = [](const std::optional<TelemetryCapabilityInput>& c) {
    return c && c->enabled.value_or(false);
  };
  if (in.telemetry) {
    config.telemetry.vaultra = consent(in.telemetry->vaultra);
    config.telemetry.sgl = consent(in.telemetry->sgl);
  }
  // Discovery telemetry has no consent key of its own: it is on when certificate automation is
  // enabled and its discovery table is enabled.
  config.telemetry.discovery =
      config.sgl && config.sgl->enabled && config.sgl->discovery && config.sgl->discovery->enabled;
  config.telemetry.dry_run = dry_run;
  // The one dry_run flag is copied into both the telemetry and the logging settings.
  config.logging.dry_run = dry_run;

  return finish(std::move(config), std::move(errors));
}

}  // namespace keystead::config
