#include "platform/dir_handle.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <string>

namespace platform {
namespace {

std::unexpected<OsError> last_error() { return std::unexpected(OsError::last()); }

std::string proc_fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Set once openat2 turned out to be missing (old kernel, or refused by a seccomp filter).
std::atomic<bool> no_openat2{false};

int open_flags(BeneathMode mode) {
  switch (mode) {
    case BeneathMode::Directory:
      return O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    case BeneathMode::Entry:
      return O_PATH | O_NOFOLLOW | O_CLOEXEC;
    case BeneathMode::CreateNew:
      return O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  }
  return O_RDONLY | O_NOFOLLOW | O_CLOEXEC;
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

void UniqueFd::reset() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool HandleInfo::is_dir() const noexcept { return S_ISDIR(mode); }
bool HandleInfo::is_regular() const noexcept { return S_ISREG(mode); }
bool HandleInfo::is_link() const noexcept { return S_ISLNK(mode); }

std::expected<UniqueFd, OsError> open_directory_nofollow(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return last_error();
  return fd;
}

std::expected<UniqueFd, OsError> open_beneath(int dir, const std::string& name, BeneathMode mode,
                                              mode_t create_mode) {
  const int flags = open_flags(mode);
  const mode_t perms = mode == BeneathMode::CreateNew ? create_mode : 0;
  if (!no_openat2.load(std::memory_order_relaxed)) {
    struct open_how how {};
    how.flags = static_cast<std::uint64_t>(flags);
    how.mode = perms;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, dir, name.c_str(), &how, sizeof how);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    if (errno != ENOSYS && errno != EPERM) return last_error();
    no_openat2.store(true, std::memory_order_relaxed);
  }
  // Without openat2: one plain name, its last (only) component not followed.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
    return std::unexpected(OsError{EXDEV});
  UniqueFd fd(::openat(dir, name.c_str(), flags, perms));
  if (!fd.valid()) return last_error();
  return fd;
}

std::expected<std::string, OsError> handle_path(int fd) {
  std::string buf(PATH_MAX, '\0');
  for (;;) {
    const ssize_t n = ::readlink(proc_fd_path(fd).c_str(), buf.data(), buf.size());
    if (n < 0) return last_error();
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

std::expected<HandleInfo, OsError> handle_info(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return last_error();
  return HandleInfo{st.st_mode, st.st_uid, static_cast<std::uint64_t>(st.st_size), st.st_dev,
                    st.st_ino};
}

std::expected<UniqueFd, OsError> reopen_for_reading(int entry_fd) {
  UniqueFd fd(::open(proc_fd_path(entry_fd).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return last_error();
  return fd;
}

std::expected<std::string, OsError> read_up_to(int fd, std::size_t limit) {
  std::string out;
  char buf[4096];
  while (out.size() < limit) {
    const std::size_t want = std::min(sizeof buf, limit - out.size());
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::expected<void, OsError> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) return std::unexpected(OsError{EIO});
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, OsError> sync_handle(int fd) {
  if (::fsync(fd) != 0) return last_error();
  return {};
}

std::expected<void, OsError> rename_noreplace(int dir, const std::string& from,
                                              const std::string& to) {
  if (::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) != 0) return last_error();
  return {};
}

std::expected<void, OsError> unlink_if_same(int dir, const std::string& name, int entry_fd) {
  auto held = handle_info(entry_fd);
  if (!held) return std::unexpected(held.error());
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return last_error();
  if (st.st_dev != held->dev || st.st_ino != held->ino) return std::unexpected(OsError{ESTALE});
  return unlink_at(dir, name);
}

std::expected<void, OsError> unlink_at(int dir, const std::string& name) {
  if (::unlinkat(dir, name.c_str(), 0) != 0) return last_error();
  return {};
}

std::expected<DirectoryReader, OsError> DirectoryReader::open(int dir) {
  // A handle of its own: the stream owns and closes it, the caller's stays open.
  const int own = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return last_error();
  DIR* stream = ::fdopendir(own);
  if (stream == nullptr) {
    const OsError e = OsError::last();
    ::close(own);
    return std::unexpected(e);
  }
  return DirectoryReader(stream);
}

DirectoryReader::DirectoryReader(DirectoryReader&& other) noexcept : stream_(other.stream_) {
  other.stream_ = nullptr;
}

DirectoryReader::~DirectoryReader() {
  if (stream_ != nullptr) ::closedir(static_cast<DIR*>(stream_));
}

std::expected<std::optional<std::string>, OsError> DirectoryReader::next() {
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(static_cast<DIR*>(stream_));
    if (e == nullptr) {
      if (errno != 0) return last_error();
      return std::optional<std::string>{};
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    return std::optional<std::string>(std::string(name));
  }
}

}  // namespace platform
