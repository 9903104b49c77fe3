#pragma once

// The section checks of the configuration loader. Each appends its findings to the caller's
// error list and goes on.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/config/config.h"
#include "common/fs/file_system.h"

namespace keystead::config {

inline constexpr std::size_t kMaxCertificates = 50;

std::optional<ValidationError> validate_non_empty_list(std::string_view field, std::size_t count,
                                                       std::string_view message);
std::optional<ValidationError> validate_path_prefix(std::string_view field,
                                                    std::string_view prefix);

// A flat numeric key's value as text (strings as written, integers in decimal); other kinds
// give InvalidType naming the kind.
std::expected<std::string, ValidationError> flat_value_text(std::string_view key,
                                                            const UntypedValue& value);

std::optional<ValidationError> validate_file_path(const fs::FileSystemOps& fs,
                                                  std::string_view field, std::string_view path);

PrefetchConfig validate_prefetch_config(std::string_view path, const PrefetchConfigInput& input,
                                        std::vector<ValidationError>& errors);

FailoverConfig validate_failover_config(std::string_view path, const FailoverConfigInput& input,
                                        const std::optional<std::string>& region,
                                        std::vector<ValidationError>& errors);

std::optional<SglSettings> validate_certificate_config(const fs::FileSystemOps& fs,
                                                       const std::optional<SglConfigInput>& section,
                                                       std::vector<ValidationError>& errors,
                                                       std::vector<std::string>& warnings);

}  // namespace keystead::config
