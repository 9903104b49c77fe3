/*
 * Writes one watcher.config.toml per watcher id. Certificates that name both a watcher and a
 * refresh command are grouped by watcher and then by their split command, so certificates that
 * share a command share one reload entry. Every configuration is validated, serialized and
 * size-checked before the first file is written. Each one is then written atomically in its own
 * directory, and the number written is returned. Afterwards, directories of watcher ids that are
 * no longer configured but still hold a config are logged as a warning and left in place.
 */
#include "common/watcher/watcher_configs.h"

#include <fmt/core.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>

#include "common/config/watcher_config.h"
#include "common/logging/log.h"
#include "platform/paths.h"
#include "platform/private_file.h"

namespace keystead::sigilon {

namespace {

constexpr std::string_view kWatcherConfigsTarget = "sigilon_provider::watcher_configs";
constexpr std::string_view kFileName = "watcher.config.toml";

// A separator is added only when `dir` lacks a trailing slash, so "a/" and "a" both give "a/name";
// an empty dir gives "/name".
std::string join(const std::string& dir, std::string_view name) {
  if (!dir.empty() && dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

fs::IoError invalid_data(std::string text) {
  return fs::IoError{fs::IoError::Kind::InvalidData, 0, std::move(text)};
}

std::expected<void, fs::IoError> write_one(const std::string& dir, const std::string& text) {
  // A path that exists but is not a directory (ENOTDIR) gets its own text; other failures keep
  // their OS code.
  if (auto made = platform::ensure_directory(dir, 0755); !made) {
    if (made.error().code == ENOTDIR)
      return std::unexpected(fs::IoError{fs::IoError::Kind::Other, ENOTDIR, "not a directory"});
    return std::unexpected(fs::IoError::from_errno(made.error().code));
  }
  // Readable by the watcher, whichever account it runs as: the file holds commands and
  // certificate names, nothing secret.
  platform::PrivateAccess access;
  access.mode = 0644;
  auto written = platform::write_file_atomically(join(dir, kFileName), text, access,
                                                 std::string(".watcher.config.toml.tmp"));
  if (!written) {
    const auto& e = written.error();
    // A write failure without an OS code becomes a default IoError; in both cases the platform's
    // text replaces the generated one.
    fs::IoError io = e.os_code != 0 ? fs::IoError::from_errno(e.os_code) : fs::IoError{};
    io.text = e.text;
    return std::unexpected(std::move(io));
  }
  return {};
}

}  // namespace

std::expected<std::size_t, fs::IoError> write_watcher_config(
    const std::string& watcher_config_dir,
    const std::vector<config::CertificateSettings>& certificates) {
  // Maps watcher id to split command to QRNs. The ordered maps and the set sort the watchers, the
  // reload entries and their QRNs, and collapse a QRN repeated under one command, so two
  // certificates of one watcher with the same command yield one entry listing both.
  std::map<std::string, std::map<std::vector<std::string>, std::set<std::string>>> groups;
  for (const auto& c : certificates) {
    // A certificate that lacks either field gets no reload entry.
    if (!c.watcher_id || !c.refresh_command) continue;
    groups[*c.watcher_id][config::split_refresh_command(*c.refresh_command)].insert(
        c.certificate_qrn);
  }
  std::vector<std::pair<std::string, std::string>> texts;
  for (const auto& [id, commands] : groups) {
    config::WatcherConfig wc;
    wc.watcher_id = id;
    for (const auto& [command, qrns] : commands)
      wc.reload.push_back({command, std::vector<std::string>(qrns.begin(), qrns.end())});
    // All validation errors are joined as "field: message; field: message", and nothing has been
    // written when this returns.
    if (auto valid = config::validate_watcher_config(wc, id); !valid) {
      std::string all;
      for (const auto& e : valid.error()) {
        if (!all.empty()) all += "; ";
        all += e.field + ": " + e.message;
      }
      return std::unexpected(
          invalid_data(fmt::format("invalid config for watcher {}: {}", id, all)));
    }
    std::string text = config::to_toml(wc);
    // Checked here, so an oversized config fails the whole call before any file is touched.
    if (text.size() > kMaxWatcherConfigBytes)
      return std::unexpected(invalid_data(
          fmt::format("the config for watcher {} is {} bytes, over the {} a watcher reads", id,
                      text.size(), kMaxWatcherConfigBytes)));
    texts.emplace_back(id, std::move(text));
  }
  std::vector<std::string> ids;
  for (const auto& [id, text] : texts) {
    const std::string dir = join(watcher_config_dir, id);
    // Writing stops at the first failure, so earlier watchers may already hold new files while
    // later ones keep their old ones.
    if (auto written = write_one(dir, text); !written) {
      auto e = written.error();
      e.text = fmt::format("writing the config for watcher {} in {}: {}", id, dir, e.text);
      return std::unexpected(e);
    }
    ids.push_back(id);
  }
  // Only ids written in this call count as configured; stale files are reported, never deleted.
  auto stale = find_stale_watcher_configs(watcher_config_dir, ids);
  if (!stale.empty()) {
    std::string names;
    for (const auto& n : stale) names += (names.empty() ? "" : ", ") + n;
    logging::warn(kWatcherConfigsTarget,
                  "Watcher config(s) in {} for {} are no longer in the provider's config. A "
                  "watcher that restarts would load them, so remove them once those watchers "
                  "are gone.",
                  watcher_config_dir, names);
  }
  return texts.size();
}

std::vector<std::string> find_stale_watcher_configs(const std::string& watcher_config_dir,
                                                    const std::vector<std::string>& configured) {
  std::vector<std::string> out;
  auto names = platform::list_directory(watcher_config_dir);
  // A directory that cannot be listed yields no stale names rather than an error.
  if (!names) return out;
  for (std::string& name : *names) {
    if (!config::is_valid_watcher_id(name)) continue;
    if (std::find(configured.begin(), configured.end(), name) != configured.end()) continue;
    auto exists = platform::path_exists(join(join(watcher_config_dir, name), kFileName));
    // An existence check that fails is treated like an absent file.
    if (!exists || !*exists) continue;
    out.push_back(std::move(name));
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace keystead::sigilon
