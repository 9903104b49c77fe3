/*
 * Checks parsed configuration input and builds settings from it. Problems are appended as
 * ValidationError entries, and sometimes as warnings, to vectors owned by the caller, so one pass
 * reports every fault instead of stopping at the first. validate_certificate_config is the main
 * path: it checks the watcher directories, the certificate count and the default permissions, then
 * each certificate, duplicate QRNs and reload task names, path uniqueness and discovery, in that
 * order. Filesystem facts come only through the FileSystemOps passed in. The smaller helpers check
 * prefetch, failover, file paths, list sizes and path prefixes, returning an optional error, an
 * expected value or partly filled settings.
 */
#include "common/config/validator.h"

#include <map>
#include <set>

#include <fmt/core.h>

#include "base/debug.h"
#include "base/number_text.h"
#include "base/utf8.h"
#include "common/config/field_validators.h"
#include "common/config/text.h"
#include "common/config/watcher_config.h"
#include "platform/paths.h"

namespace keystead::config {

// Fails only when count is zero; the caller supplies the message, and the error carries no
// guidance.
std::optional<ValidationError> validate_non_empty_list(std::string_view field, std::size_t count,
                                                       std::string_view message) {
  if (count > 0) return std::nullopt;
  return ValidationError{std::string(field), ValidationErrorCode::InvalidValue,
                         std::string(message), std::nullopt};
}

// Only a leading '/' is tested, so an empty prefix fails, and "/../x" passes.
std::optional<ValidationError> validate_path_prefix(std::string_view field,
                                                    std::string_view prefix) {
  if (prefix.starts_with('/')) return std::nullopt;
  return ValidationError{std::string(field), ValidationErrorCode::InvalidValue,
                         "The path prefix specified in the configuration file must begin with /.",
                         std::nullopt};
}

// Strings come back unchanged and integers as decimal text (42 becomes "42"). Every other kind
// gives an InvalidType error whose guidance names the kind, such as "Got: boolean".
std::expected<std::string, ValidationError> flat_value_text(std::string_view key,
                                                            const UntypedValue& value) {
  std::string_view kind;
  switch (value.kind) {
    case UntypedValue::Kind::String:
      return value.text;
    case UntypedValue::Kind::Integer:
      return fmt::format("{}", value.integer);
    case UntypedValue::Kind::Float:
      kind = "float";
      break;
    case UntypedValue::Kind::Boolean:
      kind = "boolean";
      break;
    case UntypedValue::Kind::Datetime:
      kind = "datetime";
      break;
    case UntypedValue::Kind::Array:
      kind = "array";
      break;
    case UntypedValue::Kind::Table:
      kind = "table";
      break;
  }
  return std::unexpected(ValidationError{std::string(key), ValidationErrorCode::InvalidType,
                                         fmt::format("Expected a string or integer for '{}'.", key),
                                         fmt::format("Got: {}", kind)});
}

// The checks run in order, and the first failure is returned. The file itself is never required to
// exist; only its parent directory is looked up through fs.
std::optional<ValidationError> validate_file_path(const fs::FileSystemOps& fs,
                                                  std::string_view field, std::string_view path) {
  constexpr std::string_view kMessage =
      "The file path specified in the configuration file isn't valid.";
  auto error = [&](ValidationErrorCode code, std::string guidance) {
    return ValidationError{std::string(field), code, std::string(kMessage), std::move(guidance)};
  };
  if (!base::is_valid_utf8(path)) {
    return error(ValidationErrorCode::UnsafePath,
                 fmt::format("Path must be valid UTF-8, got: {}", base::debug_quoted(path)));
  }
  // Rejects C0 controls U+0000 to U+001F, DEL and C1 controls U+0080 to U+009F. The UTF-8 check
  // above means no U+FFFD stands in for bad bytes here.
  for (const char32_t c : decode_utf8(path)) {
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) {
      return error(ValidationErrorCode::UnsafePath,
                   fmt::format("Path must not contain control characters, got: {}",
                               base::debug_quoted(path)));
    }
  }
  if (!is_absolute_path(path)) {
    return error(ValidationErrorCode::RelativePath,
                 fmt::format("Path must be absolute, got: '{}'", path));
  }
  // The path names a file: its last name is one ("/", "/a/" and "/a/.." name directories).
  const std::string_view name = platform::last_name(path);
  // The trailing-slash test rejects "/a/" whatever last_name returns for it.
  if (name.empty() || name == "." || name == ".." || path.ends_with('/')) {
    return error(ValidationErrorCode::ParentDirectoryNotFound,
                 fmt::format("Path must include a filename, got: '{}'", path));
  }
  // For "/etc/app/cert.pem" the parent is "/etc/app".
  const std::string parent = platform::parent_path(path);
  // Existence is checked before canonicalizing, so a missing parent gets ParentDirectoryNotFound
  // instead of the generic resolve failure below.
  if (!fs.exists(parent)) {
    return error(ValidationErrorCode::ParentDirectoryNotFound,
                 fmt::format("Parent directory '{}' does not exist.", parent));
  }
  auto canonical = fs.canonicalize(parent);
  if (!canonical) {
    return error(
        ValidationErrorCode::UnsafePath,
        fmt::format("Unable to verify parent directory '{}': {}", parent, canonical.error().text));
  }
  // The parent must already be in canonical form: a parent such as "/a/b/.." resolves to "/a",
  // differs from the text given, and is rejected with the resolved path in the guidance.
  if (!platform::same_path(*canonical, parent)) {
    return error(ValidationErrorCode::UnsafePath,
                 fmt::format("Parent directory '{}' resolves to a different path '{}'. Use the "
                             "canonical path directly.",
                             parent, *canonical));
  }
  return std::nullopt;
}

// A value is copied into out only if it passes; a rejected value leaves the default of
// PrefetchConfig and adds an error whose field is prefixed by path. filter_tags and secrets are
// copied without checks.
PrefetchConfig validate_prefetch_config(std::string_view path, const PrefetchConfigInput& input,
                                        std::vector<ValidationError>& errors) {
  PrefetchConfig out;
  if (input.cache_buffer_ratio) {
    const float ratio = *input.cache_buffer_ratio;
    // Both ends are inclusive: 0.1 and 1.0 pass, while 0.05 and 1.01 fail.
    if (ratio >= 0.1f && ratio <= 1.0f) {
      out.cache_buffer_ratio = ratio;
    } else {
      errors.push_back({fmt::format("{}.cache_buffer_ratio", path),
                        ValidationErrorCode::InvalidValue,
                        "The cache buffer ratio specified in the configuration file isn't valid. "
                        "The cache buffer ratio must be in the range 0.1 to 1.0.",
                        std::nullopt});
    }
  }
  if (input.max_jitter_seconds) {
    // Only the upper bound is tested here; 10 passes and 11 fails.
    if (*input.max_jitter_seconds <= 10) {
      out.max_jitter_seconds = *input.max_jitter_seconds;
    } else {
      errors.push_back({fmt::format("{}.max_jitter_seconds", path),
                        ValidationErrorCode::InvalidValue,
                        "The max jitter seconds specified in the configuration file isn't valid. "
                        "The max jitter seconds must be in the range 0 to 10.",
                        std::nullopt});
    }
  }
  out.filter_tags = input.filter_tags;
  out.secrets = input.secrets;
  return out;
}

FailoverConfig validate_failover_config(std::string_view path, const FailoverConfigInput& input,
                                        const std::optional<std::string>& region,
                                        std::vector<ValidationError>& errors) {
  constexpr std::string_view kRegionMessage =
      "The failover region specified in the configuration file isn't valid. The failover region "
      "can't be empty or the same as the primary region.";
  // Starting from the defaults means an option that is absent or rejected keeps its default value.
  FailoverConfig out = default_failover_settings();
  if (input.operation_timeout_ms) {
    // check_range gives an error for a value outside 2000 to 25000; otherwise the value replaces
    // the default.
    if (auto e = check_range(fmt::format("{}.operation_timeout_ms", path),
                             *input.operation_timeout_ms, 2000, 25000,
                             "The operation timeout in milliseconds specified in the "
                             "configuration file isn't valid. The operation timeout in "
                             "milliseconds must be in the range 2000 to 25000.")) {
      errors.push_back(std::move(*e));
    } else {
      out.operation_timeout_ms = *input.operation_timeout_ms;
    }
  }
  // A region passes when it is non-empty and differs from the primary region. With no primary
  // region, any non-empty name passes. With a primary of "us-east-1", "us-east-1" and "" fail.
  auto region_ok = [&](const std::string& r) { return !r.empty() && (!region || r != *region); };
  if (input.default_failover_region) {
    const std::string& r = *input.default_failover_region;
    if (region_ok(r)) {
      out.default_failover_region = r;
    } else {
      errors.push_back({fmt::format("{}.default_failover_region", path),
                        ValidationErrorCode::InvalidValue, std::string(kRegionMessage),
                        fmt::format("Got: '{}'", r)});
    }
  }
  // Each entry is judged on its own: rejected entries are left out and accepted ones kept, so the
  // output map can be a subset of the input map. The field names the secret, such as
  // "<path>.secret_to_region_map.db".
  for (const auto& [secret, r] : input.secret_to_region_map) {
    if (region_ok(r)) {
      out.secret_to_region_map.emplace(secret, r);
    } else {
      errors.push_back({fmt::format("{}.secret_to_region_map.{}", path, secret),
                        ValidationErrorCode::InvalidValue, std::string(kRegionMessage),
                        fmt::format("Got: '{}'", r)});
    }
  }
  return out;
}

namespace {

constexpr std::string_view kWatcherDirInvalid =
    "The watcher directory specified in the configuration file isn't valid.";
constexpr std::string_view kWatcherDirMissing =
    "The watcher directory specified in the configuration file must exist and be a directory. It "
    "is expected to be mounted into the container before the provider starts.";

// Checks 1a to 1f of one watcher directory.
std::optional<ValidationError> check_watcher_dir(const fs::FileSystemOps& fs,
                                                 std::string_view field, const std::string& dir) {
  auto error = [&](ValidationErrorCode code, std::string_view message, std::string guidance) {
    return ValidationError{std::string(field), code, std::string(message), std::move(guidance)};
  };
  // Order matters: empty, absolute, canonicalize, canonical equality, then is_dir. A directory
  // that can't be resolved is never tested with is_dir.
  if (dir.empty()) {
    return error(ValidationErrorCode::InvalidValue, kWatcherDirInvalid,
                 "The directory can't be empty.");
  }
  if (!is_absolute_path(dir)) {
    return error(ValidationErrorCode::RelativePath, kWatcherDirInvalid,
                 fmt::format("Path must be absolute, got: '{}'", dir));
  }
  auto canonical = fs.canonicalize(dir);
  if (!canonical) {
    // A missing directory shares its error code with a path that is not a directory. Any other
    // resolve failure, such as a permission problem, is reported as inaccessible.
    if (canonical.error().kind == fs::IoError::Kind::NotFound) {
      return error(ValidationErrorCode::WatcherDirectoryNotFound, kWatcherDirMissing,
                   fmt::format("The directory '{}' does not exist.", dir));
    }
    return error(
        ValidationErrorCode::WatcherDirectoryInaccessible,
        "The watcher directory specified in the configuration file couldn't be accessed. "
        "Check that the directory and each of its parent directories are accessible to "
        "the user the process runs as.",
        fmt::format("Could not resolve the directory '{}': {}", dir, canonical.error().text));
  }
  // The configured text must equal its resolved form; for example, "/mnt/x/../y" resolving to
  // "/mnt/y" is rejected.
  if (!platform::same_path(*canonical, dir)) {
    return error(ValidationErrorCode::UnsafePath, kWatcherDirInvalid,
                 fmt::format("The directory must be in canonical form (absolute, with no '..' or "
                             "symlinked components), got: '{}', which resolves to '{}'.",
                             dir, *canonical));
  }
  // This runs after a successful resolve, so the path exists; a regular file here fails as "not a
  // directory".
  if (!fs.is_dir(dir)) {
    return error(ValidationErrorCode::WatcherDirectoryNotFound, kWatcherDirMissing,
                 fmt::format("'{}' is not a directory.", dir));
  }
  return std::nullopt;
}

// Check 1h for one directory; returns an error, or adds a warning to `warnings`.
std::optional<ValidationError> check_mount_mode(const fs::FileSystemOps& fs, std::string_view field,
                                                const std::string& dir,
                                                std::vector<std::string>& warnings) {
  // This process needs a read-write mount for both watcher directories.
  constexpr fs::MountAccessMode kRequired = fs::MountAccessMode::ReadWrite;
  auto mode = fs.mount_access_mode(dir);
  if (!mode) {
    // Only an Unsupported result is softened to a warning and accepted; any other failure to read
    // the mode is an error.
    if (mode.error().kind == fs::IoError::Kind::Unsupported) {
      warnings.push_back(fmt::format(
          "{}: could not verify the mount access mode of '{}' on Windows ({}); accepting it "
          "without checking that it is mounted {}.",
          field, dir, mode.error().text, fs::to_string(kRequired)));
      return std::nullopt;
    }
    return ValidationError{
        std::string(field), ValidationErrorCode::WatcherDirectoryMountUnknown,
        "The access mode (read-only or read-write) of the mount holding the watcher directory "
        "specified in the configuration couldn't be determined, so the required mount mode can't "
        "be verified.",
        fmt::format("Could not read the mount access mode of '{}': {}", dir, mode.error().text)};
  }
  // The mode was read but is not read-write, such as a read-only mount; the guidance names both
  // modes.
  if (*mode != kRequired) {
    return ValidationError{
        std::string(field), ValidationErrorCode::WatcherDirectoryWrongMountMode,
        "The watcher directory specified in the configuration is mounted with the wrong access "
        "mode. The watcher config directory must be mounted read-write for the provider and "
        "read-only for the watcher, and the watcher requests directory must be mounted "
        "read-write for both.",
        fmt::format("'{}' is on a {} mount, but this process requires a {} mount. Mount it {} "
                    "into this container.",
                    dir, fs::to_string(*mode), fs::to_string(kRequired), fs::to_string(kRequired))};
  }
  return std::nullopt;
}

// Both directories are checked first, so errors for both fields can be reported together. The
// distinctness and mount-mode checks run only when both directories passed, since they rely on
// existing canonical paths. Mount warnings are held in set_aside and passed on only when no error
// at all was found.
void check_watcher_directories(const fs::FileSystemOps& fs, const SglSettings& settings,
                               std::vector<ValidationError>& errors,
                               std::vector<std::string>& warnings) {
  constexpr std::string_view kConfigField = "capabilities.sgl.watcher_config_dir";
  constexpr std::string_view kRequestsField = "capabilities.sgl.watcher_requests_dir";
  std::vector<ValidationError> found;
  auto config_error = check_watcher_dir(fs, kConfigField, settings.watcher_config_dir);
  auto requests_error = check_watcher_dir(fs, kRequestsField, settings.watcher_requests_dir);
  if (config_error) found.push_back(std::move(*config_error));
  if (requests_error) found.push_back(std::move(*requests_error));
  if (found.empty()) {
    // Both paths passed the canonical check, so equal paths mean one directory; the error is filed
    // under the requests field.
    if (platform::same_path(settings.watcher_config_dir, settings.watcher_requests_dir)) {
      found.push_back({std::string(kRequestsField), ValidationErrorCode::ConflictingPaths,
                       "The watcher config directory and the watcher requests directory must be "
                       "distinct paths.",
                       fmt::format("'{}' and '{}' are the same directory.",
                                   settings.watcher_config_dir, settings.watcher_requests_dir)});
    } else {
      std::vector<std::string> set_aside;
      if (auto e = check_mount_mode(fs, kConfigField, settings.watcher_config_dir, set_aside)) {
        found.push_back(std::move(*e));
      }
      if (auto e = check_mount_mode(fs, kRequestsField, settings.watcher_requests_dir, set_aside)) {
        found.push_back(std::move(*e));
      }
      if (found.empty()) {
        for (auto& w : set_aside) warnings.push_back(std::move(w));
      }
    }
  }
  // Errors are appended only at the end, with config-field errors before requests-field errors.
  for (auto& e : found) errors.push_back(std::move(e));
}

// An absent permission gives nullopt with no error. An invalid one records its error and also
// gives nullopt, so only the errors vector tells the two cases apart.
std::optional<PermissionConfig> checked_permission(std::string_view field,
                                                   const std::optional<PermissionConfig>& p,
                                                   std::vector<ValidationError>& errors) {
  if (!p) return std::nullopt;
  auto checked = validate_permission(field, *p);
  if (!checked) {
    errors.push_back(std::move(checked.error()));
    return std::nullopt;
  }
  return std::move(*checked);
}

// Checks the discovery section. A timeout below 60 is rejected, a port count above 32 is reported,
// port 0 is rejected, and each port may hold at most 32 distinct non-empty names. Accepted entries
// go into out.targets, and ports 443, 8443 and 4443 are filled in as defaults in the cases chosen
// at the end.
DiscoverySettings validate_discovery(const DiscoveryConfigInput& input,
                                     std::vector<ValidationError>& errors) {
  constexpr std::string_view kField = "capabilities.sgl.discovery";
  constexpr std::uint64_t kMinTimeout = 60;
  constexpr std::size_t kMaxPorts = 32;
  constexpr std::size_t kMaxNames = 32;
  DiscoverySettings out;
  bool had_error = false;
  if (input.timeout_secs_override) {
    const std::uint64_t t = *input.timeout_secs_override;
    if (t < kMinTimeout) {
      errors.push_back({fmt::format("{}.timeout_secs_override", kField),
                        ValidationErrorCode::ValueOutOfRange,
                        fmt::format("Timeout must be at least {} seconds, got {}", kMinTimeout, t),
                        std::nullopt});
      had_error = true;
    } else {
      out.timeout_secs = t;
    }
  }
  if (input.discovery_targets) {
    const auto& targets = *input.discovery_targets;
    // The count error does not stop the per-port checks below, so valid ports are still stored.
    if (targets.size() > kMaxPorts) {
      errors.push_back(
          {fmt::format("{}.discovery_targets", kField), ValidationErrorCode::ValueOutOfRange,
           fmt::format("Too many ports: {} exceeds maximum of {}", targets.size(), kMaxPorts),
           std::nullopt});
      had_error = true;
    }
    for (const auto& [port, names] : targets) {
      if (port == 0) {
        // The field uses a literal [0] because the rejected port is 0 itself.
        errors.push_back({fmt::format("{}.discovery_targets[0]", kField),
                          ValidationErrorCode::InvalidValue, "Port 0 is not valid", std::nullopt});
        had_error = true;
        continue;
      }
      // The set drops empty names and duplicates and sorts the rest: {"b", "a", "a", ""} is stored
      // as {"a", "b"}.
      std::set<std::string> distinct;
      for (const auto& n : names) {
        if (!n.empty()) distinct.insert(n);
      }
      // Names are counted after deduplication, so 40 entries holding 10 distinct names pass.
      if (distinct.size() > kMaxNames) {
        errors.push_back({fmt::format("{}.discovery_targets[{}]", kField, port),
                          ValidationErrorCode::ValueOutOfRange,
                          fmt::format("Too many SNI hostnames: {} exceeds maximum of {}",
                                      distinct.size(), kMaxNames),
                          std::nullopt});
        had_error = true;
        continue;
      }
      out.targets[port] = std::vector<std::string>(distinct.begin(), distinct.end());
    }
  }
  // Defaults apply when targets are absent, or when they are present but nothing was stored and no
  // error occurred, for example an empty list. had_error also covers the timeout, so an empty list
  // with a timeout of 30 gets no defaults.
  if (!input.discovery_targets || (out.targets.empty() && !had_error)) {
    out.targets = {{443, {}}, {8443, {}}, {4443, {}}};
  }
  // Discovery is off unless enabled is set.
  out.enabled = input.enabled.value_or(false);
  return out;
}

}  // namespace

// Returns nullopt only when the section is absent. Otherwise it returns settings even if errors
// were recorded, so callers must check errors. Certificates that fail a field check are still
// included unless a field is missing or the certificate is a duplicate.
std::optional<SglSettings> validate_certificate_config(const fs::FileSystemOps& fs,
                                                       const std::optional<SglConfigInput>& section,
                                                       std::vector<ValidationError>& errors,
                                                       std::vector<std::string>& warnings) {
  if (!section) return std::nullopt;
  const SglConfigInput& in = *section;
  SglSettings out;
  out.enabled = in.enabled.value_or(false);
  if (in.watcher_config_dir) out.watcher_config_dir = *in.watcher_config_dir;
  if (in.watcher_requests_dir) out.watcher_requests_dir = *in.watcher_requests_dir;
  // A static empty list gives the reference below something to bind to when no certificates are
  // given.
  static const std::vector<CertificateConfigInput> kNone;
  const auto& certificates = in.certificates ? *in.certificates : kNone;

  // Step 1: watcher directories.
  bool any_watcher = false;
  // Watcher directories are checked only when SGL is enabled and at least one certificate has a
  // watcher_id.
  for (const auto& c : certificates) any_watcher = any_watcher || c.watcher_id.has_value();
  if (out.enabled && any_watcher) check_watcher_directories(fs, out, errors, warnings);

  // Step 2: count.
  if (certificates.size() > kMaxCertificates) {
    // Too many certificates is reported, but each one is still validated below.
    errors.push_back({"capabilities.sgl.certificates", ValidationErrorCode::ValueOutOfRange,
                      fmt::format("Too many certificates configured: {} exceeds maximum of {}",
                                  certificates.size(), kMaxCertificates),
                      std::nullopt});
  }

  // Step 3: default permissions (key first).
  const auto default_key = checked_permission("capabilities.sgl.default_key_permission",
                                              in.default_key_permission, errors);
  // The defaults are checked once; a rejected default becomes nullopt for each certificate that
  // has no permission of its own.
  const auto default_cert = checked_permission("capabilities.sgl.default_certificate_permission",
                                               in.default_certificate_permission, errors);

  // Step 4: each certificate.
  std::vector<CertificatePathEntry> path_entries;
  std::map<std::string, std::string> reload_task_names;  // task name -> the first QRN
  for (std::size_t i = 0; i < certificates.size(); ++i) {
    const CertificateConfigInput& c = certificates[i];
    const std::string p = fmt::format("capabilities.sgl.certificates[{}]", i);
    bool missing = false;
    // require records a MissingRequiredField error for each absent field, so all four are reported
    // at once; if any is missing, the rest of this certificate is skipped.
    auto require = [&](const std::optional<std::string>& v, std::string_view name) {
      if (v) return;
      missing = true;
      errors.push_back({fmt::format("{}.{}", p, name), ValidationErrorCode::MissingRequiredField,
                        fmt::format("{} is required", name), std::nullopt});
    };
    require(c.certificate_qrn, "certificate_qrn");
    require(c.certificate_path, "certificate_path");
    require(c.private_key_path, "private_key_path");
    require(c.role_qrn, "role_qrn");
    if (missing) continue;

    // From here each failed check adds its own error but does not skip the certificate.
    if (auto e = validate_certificate_qrn(p + ".certificate_qrn", *c.certificate_qrn)) {
      errors.push_back(std::move(*e));
    }
    if (auto e = validate_file_path(fs, p + ".certificate_path", *c.certificate_path)) {
      errors.push_back(std::move(*e));
    }
    if (auto e = validate_file_path(fs, p + ".private_key_path", *c.private_key_path)) {
      errors.push_back(std::move(*e));
    }
    if (c.chain_path) {
      if (auto e = validate_file_path(fs, p + ".chain_path", *c.chain_path)) {
        errors.push_back(std::move(*e));
      }
    }
    if (auto e = validate_role_qrn(p + ".role_qrn", *c.role_qrn)) errors.push_back(std::move(*e));
    // command_ok is true only for a refresh_command that is present and valid, so the reload check
    // below sees only a command that passed.
    bool command_ok = false;
    if (c.refresh_command) {
      if (auto e = validate_refresh_command(p + ".refresh_command", *c.refresh_command)) {
        errors.push_back(std::move(*e));
      } else {
        command_ok = true;
      }
    }
    if (c.watcher_id) {
      if (auto e = validate_watcher_id(p + ".watcher_id", *c.watcher_id)) {
        errors.push_back(std::move(*e));
      }
      // A watcher_id without refresh_command is an error.
      if (!c.refresh_command) {
        errors.push_back({p + ".refresh_command", ValidationErrorCode::MissingRequiredField,
                          "A certificate that specifies watcher_id must also specify "
                          "refresh_command. The refresh command is carried into the watcher's "
                          "configuration and can't be supplied later.",
                          std::nullopt});
      } else if (command_ok) {
        validate_reload_command(p + ".refresh_command", split_refresh_command(*c.refresh_command),
                                errors);
      }
    }
    CertificateSettings settings;
    settings.certificate_qrn = *c.certificate_qrn;
    settings.certificate_path = *c.certificate_path;
    settings.private_key_path = *c.private_key_path;
    settings.role_qrn = *c.role_qrn;
    settings.chain_path = c.chain_path;
    settings.refresh_command = c.refresh_command;
    settings.watcher_id = c.watcher_id;
    // A certificate's own permission overrides the default; if that override is invalid, the
    // result is nullopt, not the default.
    settings.certificate_and_chain_permission =
        c.certificate_and_chain_permission
            ? checked_permission(p + ".certificate_and_chain_permission",
                                 c.certificate_and_chain_permission, errors)
            : default_cert;
    settings.key_permission =
        c.key_permission ? checked_permission(p + ".key_permission", c.key_permission, errors)
                         : default_key;

    // Checked against certificates already accepted: the first keeps its place, and later
    // duplicates get an error and are left out of out and of the path check.
    if (out.find_certificate(settings.certificate_qrn) != nullptr) {
      errors.push_back({p + ".certificate_qrn", ValidationErrorCode::DuplicateCertificateQrn,
                        fmt::format("Duplicate certificate_qrn: '{}'", settings.certificate_qrn),
                        std::nullopt});
      continue;
    }
    // The reload task is found by a name made from the QRN; two certificates must not share it.
    const std::string task = reload_task_name(settings.certificate_qrn);
    // emplace keeps the first QRN for each task name, so it->second names the certificate that
    // claimed the name first.
    if (auto [it, fresh] = reload_task_names.emplace(task, settings.certificate_qrn); !fresh) {
      errors.push_back({p + ".certificate_qrn", ValidationErrorCode::DuplicateCertificateQrn,
                        fmt::format("Certificates '{}' and '{}' map to the same reload task name "
                                    "'{}'",
                                    it->second, settings.certificate_qrn, task),
                        "Every character other than an ASCII letter or digit becomes '-' in the "
                        "task name."});
      continue;
    }
    // The original index i is kept because out.certificates skips rejected entries, and its
    // positions can differ from the input list.
    path_entries.push_back(
        {i, settings.certificate_path, settings.private_key_path, settings.chain_path});
    out.certificates.push_back(std::move(settings));
  }

  // Step 5: path uniqueness.
  for (auto& e : validate_unique_certificate_paths(path_entries)) errors.push_back(std::move(e));

  // Step 6: discovery.
  if (in.discovery) out.discovery = validate_discovery(*in.discovery, errors);
  // Settings are returned even when errors were added above.
  return out;
}

}  // namespace keystead::config
