/*
 * Opens and changes files relative to a held directory handle, so each name is resolved inside
 * that directory instead of through a full path again. open_beneath resolves with openat2
 * (RESOLVE_BENEATH, no links) and, once the process-wide no_openat2 flag is set, falls back to
 * openat on a single name. SecureDir pairs a directory handle with the path it should have and
 * checks it by reading /proc/self/fd, refusing names that are not one plain component.
 * DirectoryReader lists entries on a handle of its own.
 */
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

#include "platform/file_access.h"
#include "platform/paths.h"

namespace platform {
namespace {

std::unexpected<OsError> last_error() { return std::unexpected(OsError::last()); }

std::string proc_fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Set once openat2 turned out to be missing (old kernel, or refused by a seccomp filter).
std::atomic<bool> no_openat2{false};

// Entry opens with O_PATH: a handle naming the entry without opening its contents, so a FIFO or
// device is not touched until reopen_for_reading. CreateNew's O_CREAT | O_EXCL fails if the name
// exists in any form.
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

// The self check stops reset from closing the handle that is about to be taken.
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
    // ENOSYS and EPERM mean openat2 itself is unavailable; other errors, such as ELOOP for a link
    // or EXDEV for an escape, are the answer.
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

// readlink neither terminates nor reports truncation, so a result filling the buffer is retried
// with twice the room: 4096 bytes read into a 4096-byte buffer lead to 8192.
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
  // Opening the /proc entry of the handle reopens the same file without looking its name up again;
  // O_NONBLOCK keeps a FIFO from waiting for a writer.
  UniqueFd fd(::open(proc_fd_path(entry_fd).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return last_error();
  return fd;
}

// Returns at most limit bytes, fewer at end of file; limit 0 gives an empty string without
// reading.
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
    // A write of zero bytes would make the loop spin forever, so it is reported as EIO.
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
  // RENAME_NOREPLACE makes the rename fail with EEXIST instead of replacing an existing target.
  if (::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) != 0) return last_error();
  return {};
}

std::expected<void, OsError> unlink_if_same(int dir, const std::string& name, int entry_fd) {
  auto held = handle_info(entry_fd);
  if (!held) return std::unexpected(held.error());
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return last_error();
  // The name must still refer to the held file (same device and inode), otherwise ESTALE is
  // returned and nothing is removed.
  if (st.st_dev != held->dev || st.st_ino != held->ino) return std::unexpected(OsError{ESTALE});
  return unlink_at(dir, name);
}

std::expected<void, OsError> unlink_at(int dir, const std::string& name) {
  if (::unlinkat(dir, name.c_str(), 0) != 0) return last_error();
  return {};
}

namespace {

// Exactly one path component: no empty name, . or .., slash, or embedded NUL that c_str would cut
// short.
bool single_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// E.g. "/var/log" and "app" give "/var/log/app"; "/" and "x" give "/x".
std::string joined(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

}  // namespace

std::expected<SecureDir, OsError> SecureDir::open(const std::string& path) {
  auto fd = open_directory_nofollow(path);
  if (!fd) {
    // O_DIRECTORY meets a link as ENOTDIR: a link is reported as the link it is.
    const int code = fd.error().code;
    struct stat st {};
    // lstat tells which it was: a link becomes ELOOP, anything else ENOTDIR.
    if ((code == ENOTDIR || code == ELOOP) && ::lstat(path.c_str(), &st) == 0)
      return std::unexpected(OsError{S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR});
    return std::unexpected(fd.error());
  }
  // path_ holds real_path(path), which verify compares with the kernel's path for the handle.
  auto real = real_path(path);
  if (!real) return std::unexpected(real.error());
  SecureDir dir(std::move(*fd), std::move(*real));
  // Swapped between the open and the resolution: the handle is not the directory named.
  if (auto same = dir.verify(); !same) return std::unexpected(same.error());
  return dir;
}

std::expected<SecureDir, OsError> SecureDir::open_dir(std::string_view name) const {
  if (!single_name(name)) return std::unexpected(OsError{EINVAL});
  auto fd = open_beneath(fd_.get(), std::string(name), BeneathMode::Directory);
  if (!fd) {
    // A link where a directory was wanted is reported as the link (ELOOP), whichever error the
    // kernel chose for it.
    const int code = fd.error().code;
    if (code == ENOTDIR || code == ELOOP) {
      struct stat st {};
      if (::fstatat(fd_.get(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode))
        return std::unexpected(OsError{ELOOP});
      return std::unexpected(OsError{ENOTDIR});
    }
    return std::unexpected(fd.error());
  }
  // The child's expected path is built from the parent's, so verify fails with EXDEV if the handle
  // ended up elsewhere.
  SecureDir dir(std::move(*fd), joined(path_, name));
  if (auto same = dir.verify(); !same) return std::unexpected(same.error());
  return dir;
}

// Compares where the kernel now places the handle with the recorded path; a move or rename of the
// directory makes them differ.
std::expected<void, OsError> SecureDir::verify() const {
  auto now = handle_path(fd_.get());
  if (!now) return std::unexpected(now.error());
  if (!same_path(*now, path_)) return std::unexpected(OsError{EXDEV});
  return {};
}

std::expected<UniqueFd, OsError> SecureDir::open_entry(std::string_view name) const {
  if (!single_name(name)) return std::unexpected(OsError{EINVAL});
  auto fd = open_beneath(fd_.get(), std::string(name), BeneathMode::Entry);
  if (!fd) return std::unexpected(fd.error());
  // Directories are refused with EISDIR; other kinds are left for the caller to check through
  // handle_info.
  auto info = handle_info(fd->get());
  if (!info) return std::unexpected(info.error());
  if (info->is_dir()) return std::unexpected(OsError{EISDIR});
  return std::move(*fd);
}

std::expected<bool, OsError> SecureDir::holds(int entry_fd) const {
  auto entry = handle_path(entry_fd);
  if (!entry) return std::unexpected(entry.error());
  auto here = handle_path(fd_.get());
  if (!here) return std::unexpected(here.error());
  // True when the entry's current parent is this directory, judged by the kernel's current paths
  // of both handles.
  return same_path(parent_path(*entry), *here);
}

std::expected<UniqueFd, OsError> SecureDir::create_new(std::string_view name, mode_t mode) const {
  if (!single_name(name)) return std::unexpected(OsError{EINVAL});
  return open_beneath(fd_.get(), std::string(name), BeneathMode::CreateNew, mode);
}

std::expected<void, OsError> SecureDir::rename_noreplace(const std::string& from,
                                                         const std::string& to) const {
  if (!single_name(from) || !single_name(to)) return std::unexpected(OsError{EINVAL});
  if (auto moved = platform::rename_noreplace(fd_.get(), from, to); !moved) return moved;
  // The directory is synced after the rename so the changed entry reaches disk.
  return sync_handle(fd_.get());
}

std::expected<void, OsError> SecureDir::rename_replace(const std::string& from,
                                                       const std::string& to) const {
  if (!single_name(from) || !single_name(to)) return std::unexpected(OsError{EINVAL});
  // renameat replaces an existing target in one step.
  if (::renameat(fd_.get(), from.c_str(), fd_.get(), to.c_str()) != 0) return last_error();
  return sync_handle(fd_.get());
}

std::expected<void, OsError> SecureDir::unlink(const std::string& name) const {
  if (!single_name(name)) return std::unexpected(OsError{EINVAL});
  return unlink_at(fd_.get(), name);
}

std::expected<void, OsError> SecureDir::unlink_if_same(const std::string& name,
                                                       int entry_fd) const {
  if (!single_name(name)) return std::unexpected(OsError{EINVAL});
  return platform::unlink_if_same(fd_.get(), name, entry_fd);
}

std::expected<DirectoryReader, OsError> DirectoryReader::open(int dir) {
  // A handle of its own: the stream owns and closes it, the caller's stays open.
  const int own = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return last_error();
  // On success the stream owns own; on failure it is closed here, after the error is saved, since
  // close may change errno.
  DIR* stream = ::fdopendir(own);
  if (stream == nullptr) {
    const OsError e = OsError::last();
    ::close(own);
    return std::unexpected(e);
  }
  return DirectoryReader(stream);
}

// The source is nulled so that only one destructor closes the stream.
DirectoryReader::DirectoryReader(DirectoryReader&& other) noexcept : stream_(other.stream_) {
  other.stream_ = nullptr;
}

DirectoryReader::~DirectoryReader() {
  if (stream_ != nullptr) ::closedir(static_cast<DIR*>(stream_));
}

std::expected<std::optional<std::string>, OsError> DirectoryReader::next() {
  for (;;) {
    // readdir returns null both at the end and on error; only a reset errno tells them apart.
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
