#pragma once

// The one guarded way to read a whole file: a regular file only (a FIFO, a device or a
// directory is refused before it can block or stream without end, and so is a file the kernel
// synthesises, under /proc or /sys), and at most a size limit fitting what the file holds.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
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

// Who owns a file and who may write it, as the open file showed when it was read.
struct FileOwnership {
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;
};

// The file's bytes (not checked as text); `ownership`, when given, gets the owner and mode of
// the file that was read.
[[nodiscard]] std::expected<std::string, FileReadError> read_regular_file(
    const std::string& path, std::uint64_t max_bytes, FileOwnership* ownership = nullptr);

// Why a file that can tell this process what to run is not to be trusted, or nothing when it is
// ours: it must be owned by this process's user or root, and neither others nor a group other
// than this process's own may write it. The text names the file, its owner and its mode and says
// what to change, e.g. "/home/a/.config/x is writable by other users (owner a (uid 1000), mode
// 0666); remove their write access (chmod go-w /home/a/.config/x)".
[[nodiscard]] std::optional<std::string> untrusted_file(const std::string& path,
                                                        const FileOwnership& ownership);

// The first `max_bytes` bytes of a regular file (all of a shorter one), however large the file
// is; the rest is never read.
[[nodiscard]] std::expected<std::string, FileReadError> read_regular_file_prefix(
    const std::string& path, std::uint64_t max_bytes);

}  // namespace platform
