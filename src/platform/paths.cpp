/*
 * Handles POSIX paths as text and wraps a few file-system look-ups. path_components yields views
 * into the caller's string, so its result is only valid while that string lives. same_path
 * compares two such lists without touching the file system. parent_path and last_name follow
 * dirname and basename rules. The remaining functions wrap stat, mkdir, lstat, opendir and
 * getpwuid_r, and return errno as OsError.
 */
#include "platform/paths.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.starts_with('/')) out.push_back("/");
  std::size_t i = 0;
  // Using <= lets the text after the last slash be read as a name; "/a//b/" yields "/", "a", "b",
  // and the empty names are skipped.
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view name = path.substr(i, j - i);
    // A leading "." of a relative path stays: "./a" names a file in the current directory,
    // which "a" need not (a command looked up on the search path, say).
    const bool leading_dot = name == "." && i == 0;
    if (!name.empty() && (name != "." || leading_dot)) out.push_back(name);
    i = j + 1;
  }
  return out;
}

// Links and ".." are not resolved, so two spellings of one directory through a link compare
// unequal.
bool same_path(std::string_view a, std::string_view b) {
  return path_components(a) == path_components(b);
}

std::string parent_path(std::string_view path) {
  // dirname(3): trailing slashes go, then the last name, then the slashes before it.
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  if (path == "/") return "/";
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // Slashes before the last name are trimmed too: "a//b" gives parent "a/", which is trimmed to
  // "a".
  std::string_view parent = path.substr(0, slash);
  while (parent.size() > 1 && parent.ends_with('/')) parent.remove_suffix(1);
  if (parent.empty() || parent == "/") return "/";
  return std::string(parent);
}

std::string_view last_name(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  if (path == "/") return {};
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::expected<bool, OsError> path_exists(const std::string& path) {
  struct stat st {};
  // stat follows links, so a dangling link reports false through ENOENT.
  if (::stat(path.c_str(), &st) == 0) return true;
  const int code = errno;
  if (code == ENOENT) return false;
  return std::unexpected(OsError{code});
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::expected<void, OsError> ensure_directory(const std::string& path, unsigned mode) {
  // EEXIST is tolerated so an existing path passes to the check below; the mode of a new directory
  // is also reduced by the umask.
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
    return std::unexpected(OsError{errno});
  }
  struct stat st {};
  // lstat rather than stat, so a link to a directory in the name's place fails with ENOTDIR.
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(OsError{errno});
  if (!S_ISDIR(st.st_mode)) return std::unexpected(OsError{ENOTDIR});
  return {};
}

std::expected<std::vector<std::string>, OsError> list_directory(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return std::unexpected(OsError{errno});
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on error, and only errno tells them apart, so errno
    // is cleared first and read before closedir.
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (e == nullptr) break;
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  const int code = errno;
  ::closedir(dir);
  if (code != 0) return std::unexpected(OsError{code});
  return names;
}

std::optional<std::string> user_home_directory() {
  // sysconf returns -1 when there is no fixed limit, and the buffer then falls back to 16 KiB; the
  // entry is that of the real uid.
  const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr) {
    return std::nullopt;
  }
  return std::string(found->pw_dir);
}

}  // namespace platform
