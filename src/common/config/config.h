#pragma once

// The configuration schema of the agent: the input records read from the TOML file, the
// validated settings the capabilities run with, the error record with its report text, and
// the loader. Deliberately light: no TOML, JSON or regex headers here.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>

namespace keystead::fs {
class FileSystemOps;  // common/fs/file_system.h
}  // namespace keystead::fs

namespace keystead::config {

// ---------------------------------------------------------------------------------------------
// Enumerations

enum class LogLevel { Debug, Info, Warn, Error, None };
enum class TrusteeType { Group, User };
enum class Rights { Read };

std::string_view to_string(LogLevel level);    // "DEBUG", "INFO", ...
std::string_view to_string(TrusteeType type);  // "Group", "User"
std::string_view to_string(Rights rights);     // "Read"

// ---------------------------------------------------------------------------------------------
// Input records: the file as read, every key optional, no defaults applied.

// One access right to grant on a written file. All three keys are required in the file.
struct PermissionConfig {
  TrusteeType trustee_type = TrusteeType::User;
  std::string trustee_name;
  Rights rights = Rights::Read;
  friend bool operator==(const PermissionConfig&, const PermissionConfig&) = default;
};

struct CacheConfigInput {
  std::optional<std::uint16_t> ttl_seconds;
  std::optional<std::uint64_t> cache_size;
};

struct SecurityConfigInput {
  std::optional<std::vector<std::string>> ssrf_headers;
  std::optional<std::vector<std::string>> ssrf_env_variables;
};

struct TagFilterInput {
  std::string key;
  std::optional<std::string> role_qrn;
  friend bool operator==(const TagFilterInput&, const TagFilterInput&) = default;
};

struct SecretPrefetchConfigInput {
  std::string secret_id;
  std::optional<std::string> role_qrn;
  friend bool operator==(const SecretPrefetchConfigInput&,
                         const SecretPrefetchConfigInput&) = default;
};

struct PrefetchConfigInput {
  std::optional<float> cache_buffer_ratio;
  std::optional<std::uint64_t> max_jitter_seconds;
  std::vector<TagFilterInput> filter_tags;
  std::vector<SecretPrefetchConfigInput> secrets;
};

struct FailoverConfigInput {
  std::optional<std::string> default_failover_region;
  std::optional<std::uint64_t> operation_timeout_ms;
  // Sorted by secret identifier so that every walk over it is deterministic.
  std::map<std::string, std::string> secret_to_region_map;
};

struct VaultraConfigInput {
  std::optional<bool> enabled;
  std::optional<std::uint16_t> http_port;
  std::optional<CacheConfigInput> cache;
  std::optional<SecurityConfigInput> security;
  std::optional<std::string> path_prefix;
  std::optional<std::uint64_t> max_conn;
  std::optional<std::uint64_t> max_roles;
  std::optional<std::string> region;
  std::optional<bool> ignore_transient_errors;
  std::optional<bool> validate_credentials;
  std::optional<PrefetchConfigInput> prefetch;
  std::optional<std::string> credentials_file_path;
  std::optional<FailoverConfigInput> failover;
};

struct CertificateConfigInput {
  std::optional<std::string> certificate_qrn;
  std::optional<std::string> certificate_path;
  std::optional<std::string> private_key_path;
  std::optional<std::string> chain_path;
  std::optional<std::string> role_qrn;
  std::optional<std::string> refresh_command;
  std::optional<PermissionConfig> certificate_and_chain_permission;
  std::optional<PermissionConfig> key_permission;
  std::optional<std::string> watcher_id;
};

struct DiscoveryConfigInput {
  std::optional<bool> enabled;
  std::optional<std::uint64_t> timeout_secs_override;
  std::optional<std::map<std::uint16_t, std::vector<std::string>>> discovery_targets;
};

struct SglConfigInput {
  std::optional<bool> enabled;
  std::optional<std::vector<CertificateConfigInput>> certificates;
  std::optional<PermissionConfig> default_certificate_permission;
  std::optional<PermissionConfig> default_key_permission;
  std::optional<std::string> watcher_config_dir;
  std::optional<std::string> watcher_requests_dir;
  std::optional<DiscoveryConfigInput> discovery;
};

struct LoggingConfigInput {
  std::optional<std::string> log_level;
  std::optional<bool> log_to_file;
};

struct TelemetryCapabilityInput {
  std::optional<bool> enabled;
};

struct TelemetryConfigInput {
  std::optional<TelemetryCapabilityInput> vaultra;
  std::optional<TelemetryCapabilityInput> sgl;
  std::optional<bool> dry_run;
};

struct CapabilitiesConfig {
  std::optional<VaultraConfigInput> vaultra;
  std::optional<SglConfigInput> sgl;
};

// An untyped TOML value as the flat numeric keys hold it. Only text and integers are accepted
// later; for every other kind only the kind's name matters.
struct UntypedValue {
  enum class Kind { String, Integer, Float, Boolean, Datetime, Array, Table };
  Kind kind = Kind::String;
  std::string text;          // String: the text as written
  std::int64_t integer = 0;  // Integer
};

// The root table of the file, keys in declared order.
struct ConfigInput {
  std::optional<std::string> log_level;
  std::optional<bool> log_to_file;
  std::optional<UntypedValue> http_port;
  std::optional<UntypedValue> ttl_seconds;
  std::optional<UntypedValue> cache_size;
  std::optional<std::vector<std::string>> ssrf_headers;
  std::optional<std::vector<std::string>> ssrf_env_variables;
  std::optional<std::string> path_prefix;
  std::optional<UntypedValue> max_conn;
  std::optional<UntypedValue> max_roles;
  std::optional<std::string> region;
  std::optional<bool> ignore_transient_errors;
  std::optional<bool> validate_credentials;
  std::optional<PrefetchConfigInput> prefetch;
  std::optional<std::string> credentials_file_path;
  std::optional<FailoverConfigInput> failover;
  std::optional<CapabilitiesConfig> capabilities;
  std::optional<LoggingConfigInput> logging;
  std::optional<TelemetryConfigInput> telemetry;
};

// ---------------------------------------------------------------------------------------------
// Validated settings

struct CacheConfig {
  std::uint16_t ttl_seconds = 300;
  std::uint64_t cache_size = 1000;
  friend bool operator==(const CacheConfig&, const CacheConfig&) = default;
};

struct SecurityConfig {
  std::vector<std::string> ssrf_headers = {"X-Nimbra-Parameters-Secrets-Token", "X-Vault-Token"};
  std::vector<std::string> ssrf_env_variables = {"NIMBRA_TOKEN", "NIMBRA_SESSION_TOKEN",
                                                 "NIMBRA_CONTAINER_AUTHORIZATION_TOKEN"};
  friend bool operator==(const SecurityConfig&, const SecurityConfig&) = default;
};

struct PrefetchConfig {
  float cache_buffer_ratio = 0.8f;
  std::uint64_t max_jitter_seconds = 0;
  std::vector<TagFilterInput> filter_tags;
  std::vector<SecretPrefetchConfigInput> secrets;
  friend bool operator==(const PrefetchConfig&, const PrefetchConfig&) = default;
};

struct FailoverConfig {
  std::optional<std::string> default_failover_region;
  std::map<std::string, std::string> secret_to_region_map;
  std::uint64_t operation_timeout_ms = 3000;
  friend bool operator==(const FailoverConfig&, const FailoverConfig&) = default;
};

// The secret-store agent's resolved settings. Default-constructed, it holds every built-in
// default.
struct VaultraConfig {
  bool enabled = true;
  std::uint16_t http_port = 2773;
  CacheConfig cache;
  SecurityConfig security;
  std::string path_prefix = "/v1/";
  std::uint64_t max_conn = 800;
  std::uint64_t max_roles = 20;
  std::optional<std::string> region;
  bool ignore_transient_errors = true;
  bool validate_credentials = true;
  PrefetchConfig prefetch;
  std::optional<std::string> credentials_file_path;
  FailoverConfig failover;
  friend bool operator==(const VaultraConfig&, const VaultraConfig&) = default;
};

// The same records under the names the start-up code uses.
using VaultraSettings = VaultraConfig;
using PrefetchSettings = PrefetchConfig;
using FailoverSettings = FailoverConfig;

VaultraConfig default_vaultra_settings();
SecurityConfig default_ssrf_lists();
FailoverConfig default_failover_settings();

struct CertificateSettings {
  std::string certificate_qrn;
  std::string certificate_path;
  std::string private_key_path;
  std::string role_qrn;
  std::optional<std::string> chain_path;
  std::optional<PermissionConfig> certificate_and_chain_permission;
  std::optional<PermissionConfig> key_permission;
  std::optional<std::string> refresh_command;
  std::optional<std::string> watcher_id;
};

struct DiscoverySettings {
  bool enabled = false;
  std::uint64_t timeout_secs = 300;
  // Port -> SNI host names (distinct, sorted).
  std::map<std::uint16_t, std::vector<std::string>> targets;
};

inline constexpr std::string_view kDefaultWatcherConfigDir = "/shared/ksd-watchers/config";
inline constexpr std::string_view kDefaultWatcherRequestsDir = "/shared/ksd-watchers/requests";

struct SglSettings {
  bool enabled = false;
  std::string watcher_config_dir{kDefaultWatcherConfigDir};
  std::string watcher_requests_dir{kDefaultWatcherRequestsDir};
  std::optional<DiscoverySettings> discovery;
  // Keyed by certificate QRN (unique); kept in the order of the file.
  std::vector<CertificateSettings> certificates;

  const CertificateSettings* find_certificate(std::string_view qrn) const;
};

struct LoggingSettings {
  bool log_to_file = true;
  bool dry_run = false;
  LogLevel log_level = LogLevel::Info;
};

struct TelemetrySettings {
  bool vaultra = false;
  bool sgl = false;
  bool discovery = false;
  bool dry_run = false;
};

struct ValidatedConfig {
  VaultraConfig vaultra;
  std::vector<std::string> warnings;
  std::optional<SglSettings> sgl;
  TelemetrySettings telemetry;
  LoggingSettings logging;
};

// ---------------------------------------------------------------------------------------------
// Errors

enum class ValidationErrorCode {
  FileReadError,
  TomlSyntaxError,
  DuplicateKey,
  FormatConflict,
  MissingRequiredField,
  InvalidType,
  ValueOutOfRange,
  InvalidLogLevel,
  InvalidCertificateQrn,
  DuplicateCertificateQrn,
  InvalidRoleQrn,
  RelativePath,
  ParentDirectoryNotFound,
  ParentDirectoryNotWritable,
  UnsafePath,
  EmptyCommand,
  InvalidCommand,
  InvalidWatcherId,
  WatcherDirectoryNotFound,
  WatcherDirectoryInaccessible,
  WatcherDirectoryWrongMountMode,
  WatcherDirectoryMountUnknown,
  InvalidValue,
  ConflictingPaths,
};

// The member's name, e.g. "ValueOutOfRange".
std::string_view to_string(ValidationErrorCode code);

struct ValidationError {
  std::string field;
  ValidationErrorCode code = ValidationErrorCode::InvalidValue;
  std::string message;
  std::optional<std::string> guidance;

  friend bool operator==(const ValidationError&, const ValidationError&) = default;
};

// "{field}: {message}" and, with guidance, " ({guidance})".
std::string to_string(const ValidationError& error);

struct ValidationErrors {
  std::vector<ValidationError> errors;
};

// The numbered report: a heading line, then "  N. <error>" per error, each line ended by "\n".
std::string to_string(const ValidationErrors& errors);

// ---------------------------------------------------------------------------------------------
// Loading

using LoadResult = std::expected<ValidatedConfig, ValidationErrors>;

// The largest configuration file read, far above any real one (50 certificates take about
// 25 KiB); anything larger, like a non-regular file, is refused unread.
inline constexpr std::uint64_t kMaxConfigFileBytes = 1 << 20;

// No path: the built-in defaults, nothing is read. Otherwise reads the file through `fs`
// (the real file system in production, `fs::NativeFileSystem`), parses and validates it.
LoadResult load_config(const fs::FileSystemOps& fs, const std::optional<std::string>& path);

// The compact one-line JSON document of `setup-config-based-permissions` (no trailing line
// feed): {"enabledCapabilities":[...],"certificates":[...]}.
std::string setup_summary_json(const ValidatedConfig& config);

}  // namespace keystead::config

// Display texts through fmt ("{}" only).
template <>
struct fmt::formatter<keystead::config::ValidationError> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  auto format(const keystead::config::ValidationError& e, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", keystead::config::to_string(e));
  }
};

template <>
struct fmt::formatter<keystead::config::ValidationErrors> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  auto format(const keystead::config::ValidationErrors& e, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", keystead::config::to_string(e));
  }
};
