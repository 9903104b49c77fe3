#pragma once

// Handle-based access to a directory tree that another account can write into: directories
// opened without following a link in their last component, entries opened beneath a held
// directory handle (never escaping it, never through a link), the path a handle really names,
// and creation, rename and deletion relative to a held directory.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/os_error.h"

namespace platform {

// An owned file descriptor; closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  [[nodiscard]] int get() const noexcept { return fd_; }
  [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset() noexcept;

 private:
  int fd_ = -1;
};

// Opens `path` as a directory for reading. Links in earlier components are followed; a link in
// the last component is not (ELOOP), and a non-directory fails with ENOTDIR.
[[nodiscard]] std::expected<UniqueFd, OsError> open_directory_nofollow(const std::string& path);

enum class BeneathMode {
  Directory,  // a directory, for reading and listing
  Entry,      // whatever the name is, a link included as the link itself (no I/O through it)
  CreateNew,  // a new regular file for writing (fails when the name exists)
};

// Opens `name` relative to the directory `dir`: resolution stays beneath `dir` and follows no
// link anywhere (openat2 with RESOLVE_BENEATH and RESOLVE_NO_SYMLINKS; without openat2 only
// single names are accepted, opened with O_NOFOLLOW). `create_mode` is used by CreateNew.
[[nodiscard]] std::expected<UniqueFd, OsError> open_beneath(int dir, const std::string& name,
                                                            BeneathMode mode,
                                                            mode_t create_mode = 0600);

// The path the handle names now (/proc/self/fd), which is how a caller proves that no link or
// rename moved it elsewhere.
[[nodiscard]] std::expected<std::string, OsError> handle_path(int fd);

struct HandleInfo {
  mode_t mode = 0;
  uid_t uid = 0;
  std::uint64_t size = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  [[nodiscard]] bool is_dir() const noexcept;
  [[nodiscard]] bool is_regular() const noexcept;
  [[nodiscard]] bool is_link() const noexcept;
};
[[nodiscard]] std::expected<HandleInfo, OsError> handle_info(int fd);

// Opens the regular file an Entry handle names for reading, without resolving its name again.
[[nodiscard]] std::expected<UniqueFd, OsError> reopen_for_reading(int entry_fd);

// Reads until the end or `limit` bytes, repeating interrupted reads.
[[nodiscard]] std::expected<std::string, OsError> read_up_to(int fd, std::size_t limit);
// Writes everything, repeating interrupted and short writes; a write of zero bytes is EIO.
[[nodiscard]] std::expected<void, OsError> write_all(int fd, std::string_view bytes);
[[nodiscard]] std::expected<void, OsError> sync_handle(int fd);

// Renames `from` to `to`, both in `dir`, failing with EEXIST instead of replacing `to`.
[[nodiscard]] std::expected<void, OsError> rename_noreplace(int dir, const std::string& from,
                                                            const std::string& to);
// Removes the name `name` in `dir` if it still names the file `entry_fd` holds; ENOENT when the
// name is gone, ESTALE when it names another file now.
[[nodiscard]] std::expected<void, OsError> unlink_if_same(int dir, const std::string& name,
                                                          int entry_fd);
// Removes `name` in `dir` (not a directory).
[[nodiscard]] std::expected<void, OsError> unlink_at(int dir, const std::string& name);

// A directory that another account may write into, held open so that every operation on it and
// beneath it happens where it was resolved. It is opened once, from its path, without following
// a link in its last component (links in earlier components are resolved), and proved to be the
// directory that path resolves to; its subdirectories are opened beneath it, one name each,
// never through a link. `verify` proves later that no rename moved it. Errors are the system's:
// ELOOP for a link in the name's place, ENOTDIR for something else there, ENOENT for nothing,
// and EXDEV when the handle names another path than the one resolved.
class SecureDir {
 public:
  // Opens the directory `path` and pins it; `path()` is then its canonical form.
  [[nodiscard]] static std::expected<SecureDir, OsError> open(const std::string& path);
  SecureDir() = default;

  // Opens the subdirectory `name` (one component: not empty, no "/", not "." or "..").
  [[nodiscard]] std::expected<SecureDir, OsError> open_dir(std::string_view name) const;
  // EXDEV unless the handle still names `path()`.
  [[nodiscard]] std::expected<void, OsError> verify() const;

  // The entry `name` itself, a link as the link (no I/O through it); EISDIR for a directory.
  [[nodiscard]] std::expected<UniqueFd, OsError> open_entry(std::string_view name) const;
  // Whether the entry `entry_fd` holds sits directly in this directory now.
  [[nodiscard]] std::expected<bool, OsError> holds(int entry_fd) const;
  // A new regular file `name` for writing (EEXIST when the name is taken).
  [[nodiscard]] std::expected<UniqueFd, OsError> create_new(std::string_view name,
                                                            mode_t mode) const;
  // Renames `from` to `to` without replacing anything (EEXIST), then flushes the directory, so
  // that a crash cannot lose the new name once this returned.
  [[nodiscard]] std::expected<void, OsError> rename_noreplace(const std::string& from,
                                                              const std::string& to) const;
  // Renames `from` over `to` (replacing it), then flushes the directory.
  [[nodiscard]] std::expected<void, OsError> rename_replace(const std::string& from,
                                                            const std::string& to) const;
  // Removes `name` (not a directory).
  [[nodiscard]] std::expected<void, OsError> unlink(const std::string& name) const;
  // Removes `name` if it still names the file `entry_fd` holds (ENOENT, ESTALE otherwise).
  [[nodiscard]] std::expected<void, OsError> unlink_if_same(const std::string& name,
                                                            int entry_fd) const;

  [[nodiscard]] const std::string& path() const noexcept { return path_; }
  [[nodiscard]] int fd() const noexcept { return fd_.get(); }
  [[nodiscard]] bool valid() const noexcept { return fd_.valid(); }

 private:
  SecureDir(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  UniqueFd fd_;
  std::string path_;
};

// Reads a directory through its handle (the handle itself stays usable). Never yields "." or
// "..".
class DirectoryReader {
 public:
  [[nodiscard]] static std::expected<DirectoryReader, OsError> open(int dir);
  DirectoryReader(DirectoryReader&& other) noexcept;
  DirectoryReader& operator=(DirectoryReader&&) = delete;
  ~DirectoryReader();
  // The next name; nothing at the end.
  [[nodiscard]] std::expected<std::optional<std::string>, OsError> next();

 private:
  explicit DirectoryReader(void* stream) : stream_(stream) {}
  void* stream_ = nullptr;
};

}  // namespace platform
