#pragma once

// File facilities beyond plain reads and writes: access-control entries, canonical paths and
// the mount's access mode.

#include <sys/types.h>

#include <expected>
#include <string>

#include "platform/os_error.h"

namespace platform {

enum class TrusteeKind { User, Group };

struct FileAccessError {
  enum class Kind { NotFound, Unsupported, InvalidInput, Other };
  Kind kind = Kind::Other;
  int os_code = 0;   // errno when the operating system reported the failure, else 0
  std::string text;  // display text
};

// The numeric id of a user or group name; a name that does not exist fails with NotFound
// ("no such user: 'x'"), an empty one with InvalidInput.
[[nodiscard]] std::expected<id_t, FileAccessError> lookup_trustee(TrusteeKind kind,
                                                                  const std::string& name);

// Adds (or widens) a POSIX ACL entry giving the named user or group read access to `path`,
// keeping every other entry, and recalculates the mask. A name that does not exist fails with
// NotFound and changes nothing.
[[nodiscard]] std::expected<void, FileAccessError> grant_read_access(const std::string& path,
                                                                     TrusteeKind kind,
                                                                     const std::string& name);

// The absolute path with `.`, `..` and links resolved (realpath).
[[nodiscard]] std::expected<std::string, OsError> real_path(const std::string& path);

// Whether the file system holding `path` is mounted read-only (statvfs).
[[nodiscard]] std::expected<bool, OsError> is_read_only_mount(const std::string& path);

}  // namespace platform
