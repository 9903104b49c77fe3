/*
 * Implements the configuration file-system interface on the host OS using stat, std::ifstream and
 * the platform path helpers. Every OS failure becomes an FsError through errno_error, whose kind
 * singles out missing paths and unsupported operations from all other errors. Reads take a whole
 * file and refuse directories and non-UTF-8 text, and the stateless implementation is handed out
 * as one shared instance.
 */
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "common/base/text.h"
#include "common/base/utf8.h"
#include "common/config/config.h"
#include "common/config/text.h"
#include "platform/file_access.h"
#include "platform/os_error.h"

namespace keystead::config {
namespace {

// ENOTDIR counts as not found too: for a/b/c where a/b is a regular file, stat reports ENOTDIR.
FsError errno_error(int err) {
  FsError e;
  e.kind = err == ENOENT || err == ENOTDIR ? FsError::Kind::NotFound
           : err == ENOTSUP                ? FsError::Kind::Unsupported
                                           : FsError::Kind::Other;
  e.text = platform::OsError{err}.to_string();
  return e;
}

class NativeConfigFileSystem final : public ConfigFileSystem {
 public:
  std::expected<std::string, FsError> read_to_string(const std::string& path) const override {
    struct stat st {};
    // stat runs before any open so a missing path reports its errno as NotFound; a directory is
    // then turned into EISDIR, which maps to Other.
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(errno_error(errno));
    if (S_ISDIR(st.st_mode)) return std::unexpected(errno_error(EISDIR));
    std::ifstream in(path, std::ios::binary);
    // Falls back to EIO when the failed open left errno at zero.
    if (!in) return std::unexpected(errno_error(errno ? errno : EIO));
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad()) return std::unexpected(errno_error(EIO));
    std::string text = std::move(buf).str();
    if (!keystead::is_valid_utf8(text)) {
      return std::unexpected(FsError{FsError::Kind::Other, "stream did not contain valid UTF-8"});
    }
    return text;
  }

  bool exists(const std::string& path) const override {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
  }

  bool is_dir(const std::string& path) const override {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }

  std::expected<std::string, FsError> canonicalize(const std::string& path) const override {
    auto resolved = platform::real_path(path);
    if (!resolved) return std::unexpected(errno_error(resolved.error().code));
    return std::move(*resolved);
  }

  std::expected<MountAccessMode, FsError> mount_access_mode(
      const std::string& path) const override {
    auto read_only = platform::is_read_only_mount(path);
    if (!read_only) return std::unexpected(errno_error(read_only.error().code));
    return *read_only ? MountAccessMode::ReadOnly : MountAccessMode::ReadWrite;
  }
};

}  // namespace

std::shared_ptr<const ConfigFileSystem> native_config_file_system() {
  static const auto fs = std::make_shared<const NativeConfigFileSystem>();
  return fs;
}

}  // namespace keystead::config
