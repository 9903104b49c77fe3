#pragma once

// Files that grow by appending (log files) and the plain sequential reads and directory work
// around them. A log file is opened without following a link in its place and must be a regular
// file with no other name: lines written through a planted link, symbolic or hard, would land in
// whatever file it names.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/dir_handle.h"
#include "platform/os_error.h"

namespace platform {

// Creates `dir` and its missing parents, each new one with `mode`; existing ones are kept.
[[nodiscard]] std::error_code make_directories(const std::string& dir, mode_t mode);

enum class AppendOpenFailure {
  NotRegular,    // a FIFO, device, socket or directory holds the name
  SymbolicLink,  // a link holds the name; it is not followed
  HardLink,      // the file has other names too: another file's data reached through a hard link
  System,        // any other failure; see `os`
};

struct AppendOpenError {
  AppendOpenFailure kind = AppendOpenFailure::System;
  OsError os;
};

// A file opened for appending. Writes block and are retried until whole.
class AppendFile {
 public:
  // Opens `path` for appending, creating it with `mode`. The name is looked at before it is
  // opened, since opening a FIFO or a device can already do something.
  [[nodiscard]] static std::expected<AppendFile, AppendOpenError> open(const std::string& path,
                                                                       mode_t mode);
  AppendFile() = default;

  [[nodiscard]] bool is_open() const noexcept { return fd_.valid(); }
  // The size of the file now.
  [[nodiscard]] std::expected<std::uint64_t, OsError> size() const;
  // Writes all of `data`; false when the system refuses part of it.
  [[nodiscard]] bool write_all(std::string_view data);
  // Cuts the file to nothing.
  [[nodiscard]] bool truncate();
  void close() noexcept { fd_.reset(); }

 private:
  explicit AppendFile(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// A regular file read front to back, no link followed in its last component. Anything else (a
// FIFO, a device) is refused with EINVAL at once.
class SequentialReader {
 public:
  [[nodiscard]] static std::expected<SequentialReader, OsError> open(const std::string& path);
  // Reads at most `buffer.size()` bytes; 0 at the end of the file.
  [[nodiscard]] std::expected<std::size_t, OsError> read(std::span<unsigned char> buffer);

 private:
  explicit SequentialReader(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace platform
