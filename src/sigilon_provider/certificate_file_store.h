#pragma once

// Puts one certificate's files on disk as one update: unchanged files are left alone, every
// other file is written whole into a private temporary file beside its target, given its access
// entry, and only then moved over the target.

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
};

// The read grant a permission asks for.
fs::AccessGrant to_access_grant(const config::PermissionConfig& permission);

}  // namespace keystead::sigilon
