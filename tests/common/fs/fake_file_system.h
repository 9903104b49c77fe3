#pragma once

// An in-memory FileSystemOps for tests of the code that works through the filesystem access
// layer (the configuration checks, the certificate automation). Paths are plain keys: nothing
// is resolved except through `links`. Every member is public so a test sets up exactly the
// state it needs, including failures.

#include <algorithm>
#include <cerrno>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/fs/file_system.h"

namespace keystead::fs::testing {

class FakeFileSystem : public FileSystemOps {
 public:
  // Mutable: the layer's writing operations are const, like the real one's.
  mutable std::map<std::string, std::string> files;  // path -> contents
  std::set<std::string> dirs;                        // existing directories (canonical)
  std::map<std::string, std::string> links;          // path -> canonical target
  std::map<std::string, IoError> canonicalize_errors;
  std::map<std::string, std::expected<MountAccessMode, IoError>> mounts;  // default read-write
  mutable std::vector<std::pair<std::string, AccessGrant>> grants;  // every grant_access, in order
  // The access set_private_access last gave each path (nothing: 0600 without an entry).
  mutable std::map<std::string, std::optional<AccessGrant>> access;

  // What the real layer reports for a missing path, without the errno suffix.
  static IoError not_found() {
    return IoError{IoError::Kind::NotFound, ENOENT, "No such file or directory"};
  }

  bool exists(const std::string& path) const override {
    return files.contains(path) || dirs.contains(path) || links.contains(path);
  }
  bool is_dir(const std::string& path) const override {
    auto it = links.find(path);
    return dirs.contains(it == links.end() ? path : it->second);
  }
  std::expected<std::string, IoError> read_to_string(const std::string& path) const override {
    auto it = files.find(path);
    if (it == files.end()) return std::unexpected(not_found());
    return it->second;
  }
  // Names the files `.tmp000000`, `.tmp000001`, ... in creation order.
  std::expected<std::string, IoError> write_atomic(const std::string& dir,
                                                   std::string_view bytes) const override {
    if (!dirs.contains(dir)) return std::unexpected(not_found());
    std::string name = std::to_string(temp_counter_++);
    std::string path = dir + (dir.ends_with('/') ? "" : "/") + ".tmp" +
                       std::string(6 - std::min<std::size_t>(6, name.size()), '0') + name;
    files[path] = std::string(bytes);
    return path;
  }
  std::expected<void, IoError> rename(const std::string& from,
                                      const std::string& to) const override {
    auto it = files.find(from);
    if (it == files.end()) return std::unexpected(not_found());
    std::string contents = std::move(it->second);
    files.erase(it);
    files[to] = std::move(contents);
    return {};
  }
  std::expected<void, IoError> remove_file(const std::string& path) const override {
    if (files.erase(path) == 0) return std::unexpected(not_found());
    return {};
  }
  std::expected<void, IoError> grant_access(const std::string& path,
                                            const AccessGrant& grant) const override {
    if (!files.contains(path)) return std::unexpected(not_found());
    grants.emplace_back(path, grant);
    return {};
  }
  std::expected<std::optional<std::string>, IoError> set_private_access(
      const std::string& path, const std::optional<AccessGrant>& grant) const override {
    if (!files.contains(path)) return std::unexpected(not_found());
    auto& now = access[path];
    const bool same = now.has_value() == grant.has_value() &&
                      (!grant || (now->trustee_type == grant->trustee_type &&
                                  now->trustee_name == grant->trustee_name));
    now = grant;
    if (same) return std::nullopt;
    return std::optional<std::string>("access entries corrected");
  }
  // Removes the files named like write_atomic's in `dir` (none of them is being written here).
  std::vector<RemovedTempFile> remove_leftover_temp_files(const std::string& dir) const override {
    std::vector<RemovedTempFile> out;
    const std::string prefix = dir + (dir.ends_with('/') ? "" : "/") + ".tmp";
    for (auto it = files.begin(); it != files.end();) {
      if (it->first.starts_with(prefix) && it->first.size() == prefix.size() + 6) {
        out.push_back({it->first, std::nullopt});
        it = files.erase(it);
      } else {
        ++it;
      }
    }
    return out;
  }
  std::expected<std::string, IoError> canonicalize(const std::string& path) const override {
    if (auto it = canonicalize_errors.find(path); it != canonicalize_errors.end()) {
      return std::unexpected(it->second);
    }
    if (auto it = links.find(path); it != links.end()) return it->second;
    if (exists(path)) return path;
    return std::unexpected(not_found());
  }
  std::expected<MountAccessMode, IoError> mount_access_mode(
      const std::string& path) const override {
    if (auto it = mounts.find(path); it != mounts.end()) return it->second;
    return MountAccessMode::ReadWrite;
  }

 private:
  mutable std::size_t temp_counter_ = 0;
};

}  // namespace keystead::fs::testing
