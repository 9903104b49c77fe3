#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/config/config.h"
#include "common/config/text.h"

namespace keystead::config {
namespace {

FsError errno_error(int err) {
  FsError e;
  e.kind = err == ENOENT || err == ENOTDIR ? FsError::Kind::NotFound
           : err == ENOTSUP                ? FsError::Kind::Unsupported
                                           : FsError::Kind::Other;
  e.text = fmt::format("{} (os error {})", std::strerror(err), err);
  return e;
}

class NativeConfigFileSystem final : public ConfigFileSystem {
 public:
  std::expected<std::string, FsError> read_to_string(const std::string& path) const override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(errno_error(errno));
    if (S_ISDIR(st.st_mode)) return std::unexpected(errno_error(EISDIR));
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(errno_error(errno ? errno : EIO));
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad()) return std::unexpected(errno_error(EIO));
    std::string text = std::move(buf).str();
    if (!is_valid_utf8(text)) {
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
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return std::unexpected(errno_error(errno));
    std::string out(resolved);
    std::free(resolved);
    return out;
  }

  std::expected<MountAccessMode, FsError> mount_access_mode(
      const std::string& path) const override {
    struct statvfs sv {};
    if (::statvfs(path.c_str(), &sv) != 0) return std::unexpected(errno_error(errno));
    return (sv.f_flag & ST_RDONLY) ? MountAccessMode::ReadOnly : MountAccessMode::ReadWrite;
  }
};

}  // namespace

std::shared_ptr<const ConfigFileSystem> native_config_file_system() {
  static const auto fs = std::make_shared<const NativeConfigFileSystem>();
  return fs;
}

}  // namespace keystead::config
