#pragma once

// The watcher configuration files: one `watcher.config.toml` per watcher under
// `watcher_config_dir`, written once at start-up, each replaced through a flushed temporary file.

#include <cstddef>
#include <expected>
#include <string>
#include <vector>

#include "common/config/config.h"
#include "common/fs/file_system.h"

namespace keystead::sigilon {

inline constexpr std::size_t kMaxWatcherConfigBytes = 262144;

// The number of watcher configurations written, or the first failure. Every configuration is
// built and checked before any file is written.
std::expected<std::size_t, fs::IoError> write_watcher_config(
    const std::string& watcher_config_dir,
    const std::vector<config::CertificateSettings>& certificates);

// Names under `watcher_config_dir` that are valid watcher ids, are not in `configured`, and
// hold a `watcher.config.toml`; sorted.
std::vector<std::string> find_stale_watcher_configs(const std::string& watcher_config_dir,
                                                    const std::vector<std::string>& configured);

}  // namespace keystead::sigilon
