#include "platform/file_read.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <linux/magic.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/os_error.h"

namespace platform {

namespace {

class ReadCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "file read"; }
  std::string message(int value) const override {
    return value == static_cast<int>(FileReadError::Kind::NotRegular) ? "not a regular file"
                                                                      : "file is too large";
  }
};

const std::error_category& read_category() {
  static const ReadCategory category;
  return category;
}

FileReadError os_error(int e) { return FileReadError{FileReadError::Kind::Os, e, 0}; }

// Whether the open file lives on a file system the kernel makes up as it is read (/proc, /sys
// and their kin): such files show as regular with size 0 and can stream without end or hold the
// process's own secrets, so they are not files of ours to read.
bool kernel_synthesised(int fd) {
  struct statfs sfs {};
  if (::fstatfs(fd, &sfs) != 0) return false;
  switch (static_cast<unsigned long>(sfs.f_type)) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case SECURITYFS_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
    case BPF_FS_MAGIC:
    case EFIVARFS_MAGIC:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string FileReadError::to_string() const {
  switch (kind) {
    case Kind::NotRegular:
      return "not a regular file";
    case Kind::TooLarge:
      return fmt::format("file is larger than {} bytes", limit);
    case Kind::Os:
      break;
  }
  return OsError{os_code}.to_string();
}

std::error_code FileReadError::code() const {
  if (kind == Kind::Os) return std::error_code(os_code, std::generic_category());
  return std::error_code(static_cast<int>(kind), read_category());
}

namespace {

// Reads a regular file: all of it when `whole` (failing when it holds more than `max_bytes`),
// else its first `max_bytes` bytes.
std::expected<std::string, FileReadError> read_regular(const std::string& path,
                                                       std::uint64_t max_bytes, bool whole,
                                                       FileOwnership* ownership) {
  const FileReadError not_regular{FileReadError::Kind::NotRegular, 0, 0};
  const FileReadError too_large{FileReadError::Kind::TooLarge, 0, max_bytes};
  // Checked before opening, since opening a device can already do something; and again on the
  // open file, which may have been swapped in between. O_NONBLOCK keeps a FIFO that appeared
  // meanwhile from blocking the open.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(os_error(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular);
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::fstat(fd, &st) != 0) return std::unexpected(os_error(errno));
  if (!S_ISREG(st.st_mode) || kernel_synthesised(fd)) return std::unexpected(not_regular);
  if (whole && static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    return std::unexpected(too_large);
  }
  if (ownership != nullptr) *ownership = FileOwnership{st.st_uid, st.st_gid, st.st_mode};
  std::string out;
  char buf[65536];
  for (;;) {
    std::size_t want = sizeof buf;
    if (!whole) {
      if (out.size() >= max_bytes) break;
      want = static_cast<std::size_t>(std::min<std::uint64_t>(want, max_bytes - out.size()));
    }
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (n == 0) break;
    // The file may grow while it is read.
    if (out.size() + static_cast<std::uint64_t>(n) > max_bytes) return std::unexpected(too_large);
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

std::expected<std::string, FileReadError> read_regular_file(const std::string& path,
                                                            std::uint64_t max_bytes,
                                                            FileOwnership* ownership) {
  return read_regular(path, max_bytes, /*whole=*/true, ownership);
}

std::expected<std::string, FileReadError> read_regular_file_prefix(const std::string& path,
                                                                   std::uint64_t max_bytes) {
  return read_regular(path, max_bytes, /*whole=*/false, nullptr);
}

namespace {

std::string user_label(uid_t uid) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_name != nullptr)
    return fmt::format("{} (uid {})", found->pw_name, uid);
  return fmt::format("uid {}", uid);
}

}  // namespace

std::optional<std::string> untrusted_file(const std::string& path, const FileOwnership& ownership) {
  const uid_t me = ::geteuid();
  const mode_t perms = ownership.mode & 07777;
  const std::string what = fmt::format("(owner {}, mode {:04o})", user_label(ownership.uid), perms);
  if (ownership.uid != me && ownership.uid != 0)
    return fmt::format(
        "{} belongs to another user {}; make it owned by {} and not writable by others "
        "(chown {} {}; chmod go-w {})",
        path, what, me == 0 ? std::string("root") : user_label(me) + " or root", me, path, path);
  const bool others_write = (perms & S_IWOTH) != 0;
  const bool group_write = (perms & S_IWGRP) != 0 && ownership.gid != ::getegid();
  if (others_write || group_write)
    return fmt::format(
        "{} is writable by {} {}; remove their write access (chmod {} {})", path,
        others_write ? "other users" : "its group, which is not this user's own", what,
        others_write && (perms & S_IWGRP) != 0 ? "go-w" : (others_write ? "o-w" : "g-w"), path);
  return std::nullopt;
}

}  // namespace platform
