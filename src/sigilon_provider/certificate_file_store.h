#pragma once

// Puts one certificate's files on disk as one update: unchanged files keep their content (their
// mode and access entries are still brought to the configuration's), every other file is
// written whole into a private temporary file beside its target, given its access entry, and
// only then moved over the target. Temporary files that earlier, interrupted runs left in the
// targets' directories are removed first.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/config/config.h"
#include "common/fs/file_system.h"

namespace keystead::sigilon {

struct CertificateFileEntry {
  std::string path;
  std::string_view content;
  std::optional<config::PermissionConfig> permission;
};

struct CertificateStoreError {
  fs::IoError io;
  // At least one target of the update was already replaced when a later move failed.
  bool partial = false;

  // The I/O text, with " (some certificate files were already replaced)" for a partial update.
  [[nodiscard]] std::string to_string() const;
};

class CertificateStore {
 public:
  // True when at least one file was written and moved into place.
  static std::expected<bool, CertificateStoreError> update(
      const fs::SharedFileSystem& fs, const std::vector<CertificateFileEntry>& entries);
  // Removes the leftover temporary files in the directories of `target_paths` (at start-up;
  // each update does the same for its own directories), logging each one.
  static void remove_leftovers(const fs::SharedFileSystem& fs,
                               const std::vector<std::string>& target_paths);
};

// The read grant a permission asks for.
fs::AccessGrant to_access_grant(const config::PermissionConfig& permission);

}  // namespace keystead::sigilon
