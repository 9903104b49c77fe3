#pragma once

// The one guarded way to read a whole file: a regular file only (a FIFO, a device or a
// directory is refused before it can block or stream without end), and at most a size limit
// fitting what the file holds.

#include <cstdint>
#include <expected>
#include <string>
#include <system_error>

namespace platform {

struct FileReadError {
  enum class Kind { Os, NotRegular, TooLarge };
  Kind kind = Kind::Os;
  int os_code = 0;          // errno, for Os
  std::uint64_t limit = 0;  // for TooLarge

  // "No such file or directory (os error 2)", "not a regular file" or "file is larger than
  // 65536 bytes".
  [[nodiscard]] std::string to_string() const;
  // The same as an error code: errno values in the generic category, the other two in a
  // category of their own whose messages are the texts above (the limit left out).
  [[nodiscard]] std::error_code code() const;
};

// Sizes that fit what the program reads at start.
inline constexpr std::uint64_t kTokenFileLimit = 64 * 1024;           // tokens, secrets
inline constexpr std::uint64_t kDocumentFileLimit = 4 * 1024 * 1024;  // profiles, JSON tables

// The file's bytes (not checked as text).
[[nodiscard]] std::expected<std::string, FileReadError> read_regular_file(const std::string& path,
                                                                          std::uint64_t max_bytes);

// The first `max_bytes` bytes of a regular file (all of a shorter one), however large the file
// is; the rest is never read.
[[nodiscard]] std::expected<std::string, FileReadError> read_regular_file_prefix(
    const std::string& path, std::uint64_t max_bytes);

}  // namespace platform
