/*
 * Implements ConfigFileSystem over plain maps that a test fills before use. files, dirs and links
 * together decide exists; is_dir follows one link before looking in dirs. canonicalize consults
 * injected errors, then links, then existence, so a path stored in files or dirs resolves to
 * itself.
 */
#pragma once

// An in-memory file system for the loader and the certificate checks.

#include <map>
#include <set>
#include <string>

#include "common/config/config.h"

namespace keystead::config::testing {

class FakeFileSystem : public ConfigFileSystem {
 public:
  std::map<std::string, std::string> files;  // path -> contents
  std::set<std::string> dirs;                // existing directories (canonical)
  std::map<std::string, std::string> links;  // path -> canonical target
  std::map<std::string, FsError> canonicalize_errors;
  // A path absent from mounts reports ReadWrite, so tests add entries only to inject another mode
  // or an error.
  std::map<std::string, std::expected<MountAccessMode, FsError>> mounts;  // default read-write

  std::expected<std::string, FsError> read_to_string(const std::string& path) const override {
    auto it = files.find(path);
    if (it == files.end()) {
      return std::unexpected(FsError{FsError::Kind::NotFound, "No such file or directory"});
    }
    return it->second;
  }
  bool exists(const std::string& path) const override {
    return files.contains(path) || dirs.contains(path) || links.contains(path);
  }
  bool is_dir(const std::string& path) const override {
    auto it = links.find(path);
    return dirs.contains(it == links.end() ? path : it->second);
  }
  // Injected errors win, so a test can make an existing directory unverifiable. A link returns its
  // stored target without checking that the target exists.
  std::expected<std::string, FsError> canonicalize(const std::string& path) const override {
    if (auto it = canonicalize_errors.find(path); it != canonicalize_errors.end()) {
      return std::unexpected(it->second);
    }
    if (auto it = links.find(path); it != links.end()) return it->second;
    if (exists(path)) return path;
    return std::unexpected(FsError{FsError::Kind::NotFound, "No such file or directory"});
  }
  std::expected<MountAccessMode, FsError> mount_access_mode(
      const std::string& path) const override {
    if (auto it = mounts.find(path); it != mounts.end()) return it->second;
    return MountAccessMode::ReadWrite;
  }
};

}  // namespace keystead::config::testing
