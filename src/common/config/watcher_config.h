#pragma once

// The per-watcher configuration file that certificate automation writes for each watcher, its
// checks, and the helpers that cut and check reload commands.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/config/config.h"

namespace keystead::config {

inline constexpr std::uint32_t kSupportedWatcherSchemaVersion = 1;

struct ReloadEntry {
  std::vector<std::string> command;
  std::vector<std::string> certificate_qrns;
  friend bool operator==(const ReloadEntry&, const ReloadEntry&) = default;
};

struct WatcherConfig {
  std::uint32_t schema_version = kSupportedWatcherSchemaVersion;
  std::string watcher_id;
  std::vector<ReloadEntry> reload;
  friend bool operator==(const WatcherConfig&, const WatcherConfig&) = default;
};

// Every error found, in check order; success when none.
std::expected<void, std::vector<ValidationError>> validate_watcher_config(
    const WatcherConfig& config, std::string_view expected_watcher_id);

// Checks command elements (allowed characters, no quotes, the first an absolute path) and
// appends one error per failing element.
void validate_reload_command(std::string_view field, const std::vector<std::string>& elements,
                             std::vector<ValidationError>& errors);

// Cuts a one-line command at Unicode white space outside double quotes.
std::vector<std::string> split_refresh_command(std::string_view command);

bool is_valid_watcher_id(std::string_view id);

// The TOML text of the file: schema_version, watcher_id, then one [[reload]] table per entry
// with command before certificate_qrns.
std::string to_toml(const WatcherConfig& config);

}  // namespace keystead::config
