#include "platform/private_file.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <fmt/core.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <tuple>
#include <utility>

#include "platform/dir_handle.h"
#include "platform/paths.h"
#include "platform/system_random.h"

namespace platform {
namespace {

constexpr std::string_view kTempPrefix = ".tmp";
constexpr std::size_t kTempRandomLength = 6;
constexpr std::string_view kTempChars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

FileAccessError io_failure(int code, std::string_view context) {
  FileAccessError::Kind kind = FileAccessError::Kind::Other;
  if (code == ENOENT) kind = FileAccessError::Kind::NotFound;
  if (code == ENOTSUP) kind = FileAccessError::Kind::Unsupported;
  if (code == EINVAL) kind = FileAccessError::Kind::InvalidInput;
  const std::string text = OsError{code}.to_string();
  return FileAccessError{kind, code, context.empty() ? text : fmt::format("{}: {}", context, text)};
}

std::string join_name(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  if (dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

std::string dir_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The temporary files this process is writing now, which a clean-up must leave alone (two
// certificates in one directory are written by separate tasks at the same time). A file is
// known by its directory's identity and its name, so that spellings of the directory do not
// matter; it is registered before it is created, and a clean-up checks and removes under the
// same lock, so that no file can be created between the check and the removal.
class InFlight {
 public:
  using Key = std::tuple<dev_t, ino_t, std::string>;
  static InFlight& instance() {
    static InFlight registry;
    return registry;
  }
  void add(const Key& key) {
    std::lock_guard lock(mu_);
    keys_.insert(key);
  }
  void remove(const Key& key) {
    std::lock_guard lock(mu_);
    keys_.erase(key);
  }
  template <class F>
  void unless_in_flight(const Key& key, F&& f) {
    std::lock_guard lock(mu_);
    if (!keys_.contains(key)) f();
  }

 private:
  std::mutex mu_;
  std::set<Key> keys_;
};

// The registry key of `name` in the directory `dir`; nothing when the directory is not there.
std::optional<InFlight::Key> temp_key(const std::string& dir, const std::string& name) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::nullopt;
  return InFlight::Key{st.st_dev, st.st_ino, name};
}

void forget(const std::string& path) {
  const auto slash = path.find_last_of('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (auto key = temp_key(dir_of(path), name)) InFlight::instance().remove(*key);
}

std::mt19937_64 seeded_generator() {
  std::array<std::uint8_t, 8> seed{};
  // Without the system generator the names are still unique through O_EXCL; only their
  // unpredictability suffers.
  if (!fill_system_random(seed)) seed = {};
  std::uint64_t s = 0;
  std::memcpy(&s, seed.data(), sizeof s);
  return std::mt19937_64(s ^ static_cast<std::uint64_t>(::getpid()));
}

std::expected<void, FileAccessError> write_and_sync(int fd, std::string_view bytes,
                                                    const std::string& path) {
  if (auto w = write_all(fd, bytes); !w) {
    // Which file could not be written: the temporary name is nowhere else in the message.
    FileAccessError e = io_failure(w.error().code, {});
    e.text += " at path " + path;
    return std::unexpected(std::move(e));
  }
  if (::fsync(fd) != 0) return std::unexpected(io_failure(errno, {}));
  return {};
}

std::expected<void, FileAccessError> sync_dir(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid() || ::fsync(fd.get()) != 0) return std::unexpected(io_failure(errno, {}));
  return {};
}

struct AclFree {
  void operator()(void* p) const {
    if (p != nullptr) ::acl_free(p);
  }
};
using AclPtr = std::unique_ptr<struct __acl_ext, AclFree>;
using AclText = std::unique_ptr<char, AclFree>;

std::string acl_text(acl_t acl) {
  AclText text(::acl_to_any_text(acl, nullptr, ',', TEXT_ABBREVIATE));
  return text ? std::string(text.get()) : std::string("?");
}

// The ACL that `access` describes.
std::expected<AclPtr, FileAccessError> wanted_acl(const PrivateAccess& access) {
  AclPtr acl(::acl_from_mode(access.mode & 0777));
  if (!acl) return std::unexpected(io_failure(errno, "building access entries"));
  for (const auto& grant : access.grants) {
    auto id = lookup_trustee(grant.kind, grant.name);
    if (!id) return std::unexpected(id.error());
    acl_t raw = acl.release();
    acl_entry_t entry = nullptr;
    const int made = ::acl_create_entry(&raw, &entry);
    acl.reset(raw);
    if (made != 0) return std::unexpected(io_failure(errno, "building access entries"));
    acl_permset_t perms = nullptr;
    if (::acl_set_tag_type(entry, grant.kind == TrusteeKind::User ? ACL_USER : ACL_GROUP) != 0 ||
        ::acl_set_qualifier(entry, &*id) != 0 || ::acl_get_permset(entry, &perms) != 0 ||
        ::acl_clear_perms(perms) != 0 || ::acl_add_perm(perms, ACL_READ) != 0 ||
        ::acl_set_permset(entry, perms) != 0)
      return std::unexpected(io_failure(errno, "building access entries"));
  }
  if (!access.grants.empty()) {
    acl_t raw = acl.release();
    const int calc = ::acl_calc_mask(&raw);
    acl.reset(raw);
    if (calc != 0) return std::unexpected(io_failure(errno, "building access entries"));
  }
  return acl;
}

std::expected<std::optional<std::string>, FileAccessError> apply_access(
    int fd, const PrivateAccess& access) {
  auto wanted = wanted_acl(access);
  if (!wanted) return std::unexpected(wanted.error());
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(io_failure(errno, {}));
  const mode_t special = st.st_mode & (S_ISUID | S_ISGID | S_ISVTX);
  AclPtr current(::acl_get_fd(fd));
  if (!current) {
    // A file system without access entries still has the permission bits.
    if ((errno != ENOTSUP && errno != EOPNOTSUPP) || !access.grants.empty())
      return std::unexpected(io_failure(errno, {}));
    if ((st.st_mode & 07777) == (access.mode & 0777)) return std::nullopt;
    if (::fchmod(fd, access.mode & 0777) != 0) return std::unexpected(io_failure(errno, {}));
    return fmt::format("mode {:04o} -> {:04o}", st.st_mode & 07777, access.mode & 0777);
  }
  if (special == 0 && ::acl_cmp(current.get(), wanted->get()) == 0) return std::nullopt;
  std::string what;
  const bool both_plain = ::acl_equiv_mode(current.get(), nullptr) == 0 &&
                          ::acl_equiv_mode(wanted->get(), nullptr) == 0;
  if (both_plain) {
    mode_t after = 0;
    ::acl_equiv_mode(wanted->get(), &after);
    what = fmt::format("mode {:04o} -> {:04o}", st.st_mode & 07777, after & 0777);
  } else {
    what = fmt::format("access entries {} -> {}", acl_text(current.get()), acl_text(wanted->get()));
  }
  if (::acl_set_fd(fd, wanted->get()) != 0) return std::unexpected(io_failure(errno, {}));
  if (special != 0) {
    // Set-id and sticky bits have no place on a file of secrets: cleared, the rest kept as the
    // entries just made it.
    struct stat now {};
    if (::fstat(fd, &now) != 0 || ::fchmod(fd, now.st_mode & 0777) != 0)
      return std::unexpected(io_failure(errno, {}));
  }
  return what;
}

// Creates `dir`/.tmpXXXXXX exclusively, 0600, and returns its descriptor and path.
std::expected<std::pair<UniqueFd, std::string>, FileAccessError> create_temp(
    const std::string& dir, const std::optional<std::string>& fixed_name) {
  if (fixed_name) {
    const std::string path = join_name(dir, *fixed_name);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      return std::unexpected(io_failure(errno, {}));
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       S_IRUSR | S_IWUSR));
    if (!fd.valid()) return std::unexpected(io_failure(errno, {}));
    return std::pair{std::move(fd), path};
  }
  std::mt19937_64 rng = seeded_generator();
  std::uniform_int_distribution<std::size_t> pick(0, kTempChars.size() - 1);
  for (int attempt = 0; attempt < 65'536; ++attempt) {
    if (attempt == 3) rng = seeded_generator();
    std::string name(kTempPrefix);
    for (std::size_t i = 0; i < kTempRandomLength; ++i) name += kTempChars[pick(rng)];
    const std::string path = join_name(dir, name);
    // Registered before it exists, so that no clean-up running meanwhile can take it.
    auto key = temp_key(dir, name);
    if (!key) return std::unexpected(io_failure(errno, {}));
    InFlight::instance().add(*key);
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       S_IRUSR | S_IWUSR));
    if (fd.valid()) return std::pair{std::move(fd), path};
    const int code = errno;
    InFlight::instance().remove(*key);
    if (code != EEXIST) return std::unexpected(io_failure(code, {}));
  }
  return std::unexpected(FileAccessError{FileAccessError::Kind::Other, EEXIST,
                                         "too many temporary files exist at path " + dir});
}

// As create_temp with a random name, beneath the directory opened once through the secure
// handle: no link in the directory's place is followed, and it is proved to be the directory
// `dir` resolves to.
std::expected<std::pair<UniqueFd, std::string>, FileAccessError> create_temp_beneath(
    const std::string& dir) {
  auto held = SecureDir::open(dir);
  if (!held) return std::unexpected(io_failure(held.error().code, {}));
  struct stat dir_st {};
  if (::fstat(held->fd(), &dir_st) != 0) return std::unexpected(io_failure(errno, {}));
  std::mt19937_64 rng = seeded_generator();
  std::uniform_int_distribution<std::size_t> pick(0, kTempChars.size() - 1);
  for (int attempt = 0; attempt < 65'536; ++attempt) {
    if (attempt == 3) rng = seeded_generator();
    std::string name(kTempPrefix);
    for (std::size_t i = 0; i < kTempRandomLength; ++i) name += kTempChars[pick(rng)];
    // Registered before it exists, so that no clean-up running meanwhile can take it.
    const InFlight::Key key{dir_st.st_dev, dir_st.st_ino, name};
    InFlight::instance().add(key);
    auto fd = held->create_new(name, S_IRUSR | S_IWUSR);
    if (fd) return std::pair{std::move(*fd), join_name(dir, name)};
    InFlight::instance().remove(key);
    if (fd.error().code != EEXIST) return std::unexpected(io_failure(fd.error().code, {}));
  }
  return std::unexpected(FileAccessError{FileAccessError::Kind::Other, EEXIST,
                                         "too many temporary files exist at path " + dir});
}

void discard(const std::string& path) {
  ::unlink(path.c_str());
  forget(path);
}

}  // namespace

bool is_temp_file_name(std::string_view name) {
  if (name.size() != kTempPrefix.size() + kTempRandomLength || !name.starts_with(kTempPrefix))
    return false;
  for (char c : name.substr(kTempPrefix.size())) {
    if (kTempChars.find(c) == std::string_view::npos) return false;
  }
  return true;
}

std::expected<PendingFile, FileAccessError> PendingFile::create(const std::string& dir,
                                                                std::string_view bytes) {
  auto made = create_temp_beneath(dir);
  if (!made) return std::unexpected(made.error());
  auto& [fd, path] = *made;
  PendingFile pending(path);
  if (auto w = write_and_sync(fd.get(), bytes, path); !w) return std::unexpected(w.error());
  if (::close(fd.release()) != 0) return std::unexpected(io_failure(errno, {}));
  return pending;
}

PendingFile::PendingFile(PendingFile&& other) noexcept : path_(std::move(other.path_)) {
  other.path_.clear();
}

PendingFile::~PendingFile() {
  if (!path_.empty()) discard(path_);
}

std::expected<void, FileAccessError> PendingFile::commit(const std::string& target) {
  auto done = commit_temp_file(path_, target);
  if (done) path_.clear();
  return done;
}

std::string PendingFile::release() noexcept { return std::exchange(path_, std::string()); }

std::expected<void, FileAccessError> commit_temp_file(const std::string& temp,
                                                      const std::string& target) {
  // Both names are in one directory, which is opened once and renamed beneath: a directory
  // swapped for a link meanwhile is not followed.
  const std::string dir = dir_of(target);
  if (!same_path(dir_of(temp), dir)) return std::unexpected(io_failure(EXDEV, {}));
  auto held = SecureDir::open(dir);
  if (!held) return std::unexpected(io_failure(held.error().code, {}));
  const std::string from = temp.substr(temp.find_last_of('/') + 1);
  const std::string to = target.substr(target.find_last_of('/') + 1);
  // Flushed after the rename: without it a crash can lose the rename.
  auto moved = held->rename_replace(from, to);
  // A temporary file still there after a failure stays registered: its owner removes it.
  struct stat st {};
  if (moved || ::fstatat(held->fd(), from.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) forget(temp);
  if (!moved) return std::unexpected(io_failure(moved.error().code, {}));
  return {};
}

namespace {

// commit_temp_file for the writers that name their targets by path alone (a link in the
// directory's place is followed, as the user who set it up meant).
std::expected<void, FileAccessError> commit_by_path(const std::string& temp,
                                                    const std::string& target) {
  if (::rename(temp.c_str(), target.c_str()) != 0) return std::unexpected(io_failure(errno, {}));
  forget(temp);
  // Without flushing the directory a crash can lose the rename.
  return sync_dir(dir_of(target));
}

}  // namespace

std::expected<void, FileAccessError> remove_temp_file(const std::string& temp) {
  const int rc = ::unlink(temp.c_str());
  const int code = errno;
  forget(temp);
  if (rc != 0) return std::unexpected(io_failure(code, {}));
  return {};
}

std::expected<void, FileAccessError> write_file_atomically(
    const std::string& target, std::string_view bytes, const PrivateAccess& access,
    const std::optional<std::string>& fixed_temp_name) {
  auto failed = [](const FileAccessError& e) { return std::unexpected(e); };
  auto made = create_temp(dir_of(target), fixed_temp_name);
  if (!made) return failed(made.error());
  auto& [fd, path] = *made;
  const std::string temp = path;
  auto fail = [&](const FileAccessError& e) {
    fd.reset();
    discard(temp);
    return failed(e);
  };
  if (auto w = write_all(fd.get(), bytes); !w) return fail(io_failure(w.error().code, {}));
  if (auto a = apply_access(fd.get(), access); !a) return fail(a.error());
  if (::fsync(fd.get()) != 0) return fail(io_failure(errno, {}));
  if (::close(fd.release()) != 0) return fail(io_failure(errno, {}));
  if (auto c = commit_by_path(temp, target); !c) {
    discard(temp);
    return failed(c.error());
  }
  return {};
}

std::expected<std::optional<std::string>, FileAccessError> set_private_access(
    const std::string& path, const PrivateAccess& access) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(io_failure(errno, {}));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(io_failure(errno, {}));
  if (!S_ISREG(st.st_mode))
    return std::unexpected(
        FileAccessError{FileAccessError::Kind::InvalidInput, 0, "not a regular file"});
  return apply_access(fd.get(), access);
}

std::vector<LeftoverTempFile> remove_leftover_temp_files(const std::string& dir) {
  std::vector<LeftoverTempFile> out;
  auto handle = open_directory_nofollow(dir);
  if (!handle) return out;
  auto reader = DirectoryReader::open(handle->get());
  if (!reader) return out;
  const uid_t me = ::geteuid();
  struct stat dir_st {};
  if (::fstat(handle->get(), &dir_st) != 0) return out;
  for (;;) {
    auto next = reader->next();
    if (!next || !*next) break;
    const std::string& name = **next;
    if (!is_temp_file_name(name)) continue;
    const std::string path = join_name(dir, name);
    InFlight::instance().unless_in_flight({dir_st.st_dev, dir_st.st_ino, name}, [&] {
      struct stat st {};
      if (::fstatat(handle->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
      if (!S_ISREG(st.st_mode) || st.st_uid != me) return;
      LeftoverTempFile found{path, std::nullopt};
      if (::unlinkat(handle->get(), name.c_str(), 0) != 0) {
        if (errno == ENOENT) return;
        found.error = io_failure(errno, {});
      }
      out.push_back(std::move(found));
    });
  }
  return out;
}

}  // namespace platform
