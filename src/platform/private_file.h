#pragma once

// The one way the program replaces a file on disk: the new content goes into a temporary file
// beside the target, created exclusively and private (0600) before its first byte, written
// whole, given its final mode and access entries, flushed, and only then renamed over the
// target, whose directory is flushed too. A reader sees the old file or the new one, never a
// part, and a secret is never readable under a looser mode, not even for a moment.
//
// Temporary files are named ".tmp" and six characters from [A-Za-z0-9]. One left behind by a
// process that was killed half-way is a complete copy of the content, a private key perhaps, so
// `remove_leftover_temp_files` removes the earlier ones of a directory; files of this pattern
// that this process is still writing are never touched.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_access.h"

namespace platform {

// A read right for a named user or group, as an access entry of the file.
struct ReadGrant {
  TrusteeKind kind = TrusteeKind::User;
  std::string name;
};

// What a file's access is brought to: the permission bits and the read entries; nothing else
// stays.
struct PrivateAccess {
  mode_t mode = 0600;
  std::vector<ReadGrant> grants;
};

// True for a name of this writer's temporary files: ".tmp" and six of [A-Za-z0-9].
[[nodiscard]] bool is_temp_file_name(std::string_view name);

// A temporary file written beside its target and not yet moved into place. It is removed when
// the object is destroyed unless it was committed or released.
class PendingFile {
 public:
  // Creates `dir`/.tmpXXXXXX (0600, exclusive, no link followed) beneath the directory held
  // through the secure directory handle (`dir` itself must not be a link: ELOOP), writes
  // `bytes` and flushes them. Nothing is left behind on failure.
  [[nodiscard]] static std::expected<PendingFile, FileAccessError> create(const std::string& dir,
                                                                          std::string_view bytes);
  PendingFile(PendingFile&& other) noexcept;
  PendingFile& operator=(PendingFile&&) = delete;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile();

  [[nodiscard]] const std::string& path() const noexcept { return path_; }
  // Moves the file over `target` (replacing it) and flushes the target's directory. On failure
  // the temporary file stays this object's, and is removed with it.
  [[nodiscard]] std::expected<void, FileAccessError> commit(const std::string& target);
  // Hands the file to the caller, who renames or removes it (`commit_temp_file`,
  // `remove_temp_file`).
  std::string release() noexcept;

 private:
  explicit PendingFile(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// Renames a temporary file of this writer over `target`, both in one directory, beneath that
// directory held through the secure directory handle, and flushes it.
[[nodiscard]] std::expected<void, FileAccessError> commit_temp_file(const std::string& temp,
                                                                    const std::string& target);
// Removes a temporary file of this writer.
[[nodiscard]] std::expected<void, FileAccessError> remove_temp_file(const std::string& temp);

// The whole replacement of `target` with `bytes`, its mode and entries set as `access` says.
// With `fixed_temp_name` the temporary file has that name in the target's directory (a leftover
// of that name is removed first) instead of a random one. Errors carry the system's text only:
// the caller names the file as its users know it.
[[nodiscard]] std::expected<void, FileAccessError> write_file_atomically(
    const std::string& target, std::string_view bytes, const PrivateAccess& access,
    const std::optional<std::string>& fixed_temp_name = std::nullopt);

// Brings the regular file at `path` (a final link is not followed) to exactly `access`: the
// permission bits and the access entries. Returns a description of what was corrected, e.g.
// "mode 0644 -> 0600" or "access entries u::rw-,u:alice:r--,g::---,m::r--,o::--- ->
// u::rw-,g::---,o::---", or nothing when the file already was so.
[[nodiscard]] std::expected<std::optional<std::string>, FileAccessError> set_private_access(
    const std::string& path, const PrivateAccess& access);

// One leftover temporary file found in a directory: removed, or the error that kept it.
struct LeftoverTempFile {
  std::string path;
  std::optional<FileAccessError> error;
};

// Removes the temporary files of this writer in `dir` that were left by an earlier process or
// an earlier failure: regular files (links are never followed) owned by this user whose name
// has the pattern, other than those this process is writing now. A directory that cannot be
// listed yields nothing.
[[nodiscard]] std::vector<LeftoverTempFile> remove_leftover_temp_files(const std::string& dir);

}  // namespace platform
