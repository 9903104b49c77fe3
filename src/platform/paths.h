#pragma once

// Paths: their text by POSIX rules (the components of a path, whether two paths name the same
// place as written, the directory a path sits in), and the look-ups of names in the file system
// that the layers above need (whether a name exists, the names in a directory, the user's home).

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os_error.h"

namespace platform {

// The components of a path: empty and "." names dropped (except a "." that begins a relative
// path), ".." kept, a leading "/" kept as "/".
std::vector<std::string_view> path_components(std::string_view path);
// Equal components: "/a//b/" and "/a/./b" are the same path; "a/../b" and "b" are not.
bool same_path(std::string_view a, std::string_view b);
// The directory part of a path as written, as dirname(3) gives it: the last name and the
// slashes around it removed. "/a/b/" -> "/a", "/a" -> "/", "/" -> "/", "a/." -> "a", "a" -> ".",
// "" -> ".". A "." or ".." is a name like any other: the parent of "a/." is "a".
std::string parent_path(std::string_view path);
// The last name of a path as written, trailing slashes ignored ("" for "/" and "").
std::string_view last_name(std::string_view path);

// Whether `path` names something (links followed): false when a component is missing, an error
// when the look-up itself fails (a directory on the way not searchable, say).
[[nodiscard]] std::expected<bool, OsError> path_exists(const std::string& path);

// Whether `path` names a directory (links followed); false when it cannot be looked up.
[[nodiscard]] bool is_directory(const std::string& path);

// Creates the directory `path` with `mode` unless it exists; then `path` itself (not a link to
// one) must be a directory, else ENOTDIR.
[[nodiscard]] std::expected<void, OsError> ensure_directory(const std::string& path, unsigned mode);

// The names in the directory `path` ("." and ".." left out), in the order the system gives them.
[[nodiscard]] std::expected<std::vector<std::string>, OsError> list_directory(
    const std::string& path);

// The home directory of the running user from the password database, if it has one.
[[nodiscard]] std::optional<std::string> user_home_directory();

}  // namespace platform
