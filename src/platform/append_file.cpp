/*
 * Opens log files for appending and plain files for reading, refusing anything but a regular file
 * reached without following a link, and creates directory chains for them. AppendFile::open checks
 * the name with lstat, opens it nonblocking with O_NOFOLLOW, then checks the opened handle with
 * fstat before clearing O_NONBLOCK, so the checks describe the file actually written. Writes and
 * reads retry on EINTR.
 */
#include "platform/append_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace platform {

// Parents are made first by recursion; the tests stop it at the root, whose parent is itself, and
// at names ending in a slash.
std::error_code make_directories(const std::string& dir, mode_t mode) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path path(dir);
  if (fs::is_directory(path, ec)) return {};
  if (path.has_parent_path() && path.parent_path() != path && !path.filename().empty()) {
    if (auto parent = make_directories(path.parent_path().string(), mode)) return parent;
  }
  // EEXIST is accepted because another process may have made the directory meanwhile; the check
  // below still refuses a file of that name.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST)
    return std::error_code(errno, std::generic_category());
  if (!fs::is_directory(path, ec)) return std::make_error_code(std::errc::not_a_directory);
  return {};
}

std::expected<AppendFile, AppendOpenError> AppendFile::open(const std::string& path, mode_t mode) {
  struct stat before {};
  // A missing name passes through to be created, and a symbolic link passes so that O_NOFOLLOW
  // reports it as ELOOP.
  if (::lstat(path.c_str(), &before) == 0 && !S_ISREG(before.st_mode) && !S_ISLNK(before.st_mode))
    return std::unexpected(AppendOpenError{AppendOpenFailure::NotRegular, {}});
  // Opened without blocking in case a FIFO took the name between the look and the open.
  UniqueFd fd(::open(path.c_str(),
                     O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
  if (!fd.valid()) {
    const OsError error = OsError::last();
    if (error.code == ELOOP)
      return std::unexpected(AppendOpenError{AppendOpenFailure::SymbolicLink, error});
    return std::unexpected(AppendOpenError{AppendOpenFailure::System, error});
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return std::unexpected(AppendOpenError{AppendOpenFailure::System, OsError::last()});
  if (!S_ISREG(st.st_mode))
    return std::unexpected(AppendOpenError{AppendOpenFailure::NotRegular, {}});
  // A hard link is planted as easily as a symbolic one wherever the directory is writable.
  if (st.st_nlink > 1) return std::unexpected(AppendOpenError{AppendOpenFailure::HardLink, {}});
  const int flags = ::fcntl(fd.get(), F_GETFL);
  // Back to blocking, so write_all waits instead of failing on EAGAIN, which it does not retry.
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return AppendFile(std::move(fd));
}

std::expected<std::uint64_t, OsError> AppendFile::size() const {
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return std::unexpected(OsError::last());
  return static_cast<std::uint64_t>(st.st_size);
}

bool AppendFile::write_all(std::string_view data) {
  while (!data.empty()) {
    // A short write only advances data; the loop keeps writing the rest.
    const ssize_t n = ::write(fd_.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// With O_APPEND the next write lands at the new end, offset 0.
bool AppendFile::truncate() { return ::ftruncate(fd_.get(), 0) == 0; }

std::expected<SequentialReader, OsError> SequentialReader::open(const std::string& path) {
  // Without blocking: opening a FIFO for reading would otherwise wait for a writer.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(OsError::last());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(OsError::last());
  if (!S_ISREG(st.st_mode)) return std::unexpected(OsError{EINVAL});
  return SequentialReader(std::move(fd));
}

std::expected<std::size_t, OsError> SequentialReader::read(std::span<unsigned char> buffer) {
  for (;;) {
    const ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(OsError::last());
  }
}

}  // namespace platform
