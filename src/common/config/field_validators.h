#pragma once

// Small checks that turn one configured value into an accepted value or one ValidationError,
// and the path rules the checks share (POSIX: absolute means a leading '/', sameness compares
// components after dropping empty and "." names, exactly, with ".." kept).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/config/config.h"

namespace keystead::config {

// Success when min <= value <= max; else ValueOutOfRange with guidance "Got: {value}".
std::optional<ValidationError> check_range(std::string_view field, std::uint64_t value,
                                           std::uint64_t min, std::uint64_t max,
                                           std::string_view message);

// Optional '+', then ASCII digits, at most u64; else InvalidType with guidance "Got: '{text}'".
std::expected<std::uint64_t, ValidationError> parse_number_in_range(std::string_view field,
                                                                    std::string_view text,
                                                                    std::uint64_t min,
                                                                    std::uint64_t max,
                                                                    std::string_view message);

std::expected<LogLevel, ValidationError> parse_log_level(std::string_view text);

std::optional<ValidationError> validate_role_qrn(std::string_view field, std::string_view qrn);
std::optional<ValidationError> validate_certificate_qrn(std::string_view field,
                                                        std::string_view qrn);

struct CertificatePathEntry {
  std::size_t position = 0;
  std::string certificate_path;
  std::string private_key_path;
  std::optional<std::string> chain_path;
};

std::vector<ValidationError> validate_unique_certificate_paths(
    const std::vector<CertificatePathEntry>& entries);

// The name of a certificate's reload task: "NimbraKeystead-Reload-" + the QRN with every
// character other than an ASCII letter or digit turned into "-".
std::string reload_task_name(std::string_view certificate_qrn);

std::optional<ValidationError> validate_watcher_id(std::string_view field, std::string_view id);
std::optional<ValidationError> validate_refresh_command(std::string_view field,
                                                        std::string_view command);
std::expected<PermissionConfig, ValidationError> validate_permission(
    std::string_view field, const PermissionConfig& permission);

// Path rules.
bool is_absolute_path(std::string_view path);

}  // namespace keystead::config
