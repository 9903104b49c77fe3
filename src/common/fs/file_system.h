#pragma once

// The filesystem access layer: every file operation of the configuration checks and of the
// certificate automation goes through FileSystemOps, so that tests can put another
// implementation in its place. The real one writes through the platform's private-file writer.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_access.h"

namespace keystead::fs {

// An I/O failure: a kind callers branch on, the errno when the system reported it, and the
// display text ("No such file or directory (os error 2)", or the layer's own texts).
struct IoError {
  enum class Kind {
    NotFound,
    PermissionDenied,
    AlreadyExists,
    InvalidInput,
    InvalidData,
    Unsupported,
    TimedOut,
    Other,
  };
  Kind kind = Kind::Other;
  int os_code = 0;
  std::string text;

  [[nodiscard]] const std::string& to_string() const noexcept { return text; }
  [[nodiscard]] static IoError from_errno(int code);
};

enum class MountAccessMode { ReadWrite, ReadOnly };
// "read-write" / "read-only".
[[nodiscard]] std::string_view to_string(MountAccessMode mode) noexcept;

// One read right to grant on a file: a user or group by name.
struct AccessGrant {
  platform::TrusteeKind trustee_type = platform::TrusteeKind::User;
  std::string trustee_name;
};

class FileSystemOps {
 public:
  virtual ~FileSystemOps() = default;

  // True when the path's metadata can be read (links followed); errors count as false.
  virtual bool exists(const std::string& path) const = 0;
  // True when the path exists (links followed) and is a directory.
  virtual bool is_dir(const std::string& path) const = 0;
  // The whole file; content that is not UTF-8 fails with InvalidData,
  // "stream did not contain valid UTF-8".
  virtual std::expected<std::string, IoError> read_to_string(const std::string& path) const = 0;
  // As read_to_string for a regular file of at most `max_bytes`; anything else (a FIFO, a
  // device, a socket, a directory, a larger file) fails with InvalidInput without being read:
  // "not a regular file", "file is larger than N bytes".
  virtual std::expected<std::string, IoError> read_regular_file(const std::string& path,
                                                                std::uint64_t max_bytes) const;
  // Writes `bytes` into a new private (0600) file `.tmpXXXXXX` in `dir`, synced to disk, and
  // returns its path; the caller renames it into place or removes it.
  virtual std::expected<std::string, IoError> write_atomic(const std::string& dir,
                                                           std::string_view bytes) const = 0;
  // Moves `from` to `to`, replacing `to`, and syncs the directory of `to`.
  virtual std::expected<void, IoError> rename(const std::string& from,
                                              const std::string& to) const = 0;
  virtual std::expected<void, IoError> remove_file(const std::string& path) const = 0;
  // Gives the named user or group read access through the file's ACL; other entries stay.
  virtual std::expected<void, IoError> grant_access(const std::string& path,
                                                    const AccessGrant& grant) const = 0;
  // Brings the regular file at `path` (a final link not followed) to mode 0600 with exactly
  // the read entry `grant` (none without it); every other entry goes. Returns what was
  // corrected ("mode 0644 -> 0600", "access entries ... -> ..."), nothing when it already was so.
  virtual std::expected<std::optional<std::string>, IoError> set_private_access(
      const std::string& path, const std::optional<AccessGrant>& grant) const = 0;
  // One temporary file of `write_atomic` found in a directory and removed, or the error that
  // kept it.
  struct RemovedTempFile {
    std::string path;
    std::optional<IoError> error;
  };
  // Removes what earlier runs or failures left of `write_atomic` in `dir` (files named as its
  // temporary files, owned by this user, not being written by this process now).
  virtual std::vector<RemovedTempFile> remove_leftover_temp_files(const std::string& dir) const = 0;
  // The absolute path with `.`, `..` and links resolved.
  virtual std::expected<std::string, IoError> canonicalize(const std::string& path) const = 0;
  // Whether the mount holding `path` is read-only or read-write.
  virtual std::expected<MountAccessMode, IoError> mount_access_mode(
      const std::string& path) const = 0;
};

using SharedFileSystem = std::shared_ptr<const FileSystemOps>;

// The real file system. It holds no state; one instance serves the whole process.
class NativeFileSystem final : public FileSystemOps {
 public:
  [[nodiscard]] static SharedFileSystem create();

  bool exists(const std::string& path) const override;
  bool is_dir(const std::string& path) const override;
  // Refuses non-regular files too: reading a FIFO or a device would block or never end.
  std::expected<std::string, IoError> read_to_string(const std::string& path) const override;
  std::expected<std::string, IoError> read_regular_file(const std::string& path,
                                                        std::uint64_t max_bytes) const override;
  std::expected<std::string, IoError> write_atomic(const std::string& dir,
                                                   std::string_view bytes) const override;
  std::expected<void, IoError> rename(const std::string& from,
                                      const std::string& to) const override;
  std::expected<void, IoError> remove_file(const std::string& path) const override;
  std::expected<void, IoError> grant_access(const std::string& path,
                                            const AccessGrant& grant) const override;
  std::expected<std::optional<std::string>, IoError> set_private_access(
      const std::string& path, const std::optional<AccessGrant>& grant) const override;
  std::vector<RemovedTempFile> remove_leftover_temp_files(const std::string& dir) const override;
  std::expected<std::string, IoError> canonicalize(const std::string& path) const override;
  std::expected<MountAccessMode, IoError> mount_access_mode(const std::string& path) const override;
};

// "file is larger than N bytes".
[[nodiscard]] IoError file_too_large(std::uint64_t max_bytes);

// Creates a file named prefix + `random_len` characters from [A-Za-z0-9] + suffix in `dir`
// (relative to the current directory when not absolute) through `create`, which must create
// it exclusively and returns false with AlreadyExists on a clash. Clashes draw a new name, up
// to 65,536 attempts (one when `random_len` is 0); the random source is reseeded from the
// system before the fourth attempt. Returns the file's path.
using CreateExclusive = std::function<std::expected<void, IoError>(const std::string& path)>;
[[nodiscard]] std::expected<std::string, IoError> create_unique_temp_file(
    const std::string& dir, std::string_view prefix, std::string_view suffix,
    std::size_t random_len, const CreateExclusive& create);

}  // namespace keystead::fs
