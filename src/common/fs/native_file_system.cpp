/*
 * Implements the real filesystem layer over the platform's file functions and turns each platform
 * failure into an IoError, so that callers branch on one set of kinds. Failures that carry an
 * errno go through IoError::from_errno, and the others go through to_io_error, which keeps the
 * platform's text. NativeFileSystem holds no state; its methods forward to the platform and
 * convert the results. create_unique_temp_file draws names in a loop and leaves the exclusive
 * creation to the caller's callback.
 */
#include <fmt/core.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>

#include "base/utf8.h"
#include "common/fs/file_system.h"
#include "platform/file_read.h"
#include "platform/os_error.h"
#include "platform/paths.h"
#include "platform/private_file.h"
#include "platform/system.h"
#include "platform/system_random.h"

namespace keystead::fs {
namespace {

// Eight bytes of system randomness are XORed with the process id, so two processes that draw the
// same bytes still start from different seeds.
std::mt19937_64 seeded_generator() {
  std::array<std::uint8_t, 8> seed{};
  if (!platform::fill_system_random(seed)) {
    // Without the system generator the names are still unique through O_EXCL; only their
    // unpredictability suffers.
    seed = {};
  }
  std::uint64_t s = 0;
  std::memcpy(&s, seed.data(), sizeof s);
  return std::mt19937_64(s ^ platform::current_process_id());
}

// An absolute path is returned untouched and a relative one is joined to the current directory. If
// the current directory cannot be read, the relative path is returned as given.
std::string absolute_dir(const std::string& dir) {
  if (!dir.empty() && dir[0] == '/') return dir;
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return dir;
  return (cwd / dir).string();
}

// The platform's failure as this layer's error: the kind from the errno where there is one, the
// platform's text.
IoError to_io_error(const platform::FileAccessError& e) {
  // With an errno, the kind follows from_errno's mapping, but the text is replaced by the
  // platform's own.
  if (e.os_code != 0) {
    IoError io = IoError::from_errno(e.os_code);
    io.text = e.text;
    return io;
  }
  // Without an errno, only three platform kinds have counterparts; every other kind becomes Other.
  IoError::Kind kind = IoError::Kind::Other;
  if (e.kind == platform::FileAccessError::Kind::NotFound) kind = IoError::Kind::NotFound;
  if (e.kind == platform::FileAccessError::Kind::InvalidInput) kind = IoError::Kind::InvalidInput;
  if (e.kind == platform::FileAccessError::Kind::Unsupported) kind = IoError::Kind::Unsupported;
  return IoError{kind, 0, e.text};
}

}  // namespace

// Some errno values share a kind: EACCES and EPERM both give PermissionDenied, and ENOTSUP and
// ENOSYS both give Unsupported. Unlisted codes stay Other but keep their code and the system text.
IoError IoError::from_errno(int code) {
  Kind kind = Kind::Other;
  switch (code) {
    case ENOENT:
      kind = Kind::NotFound;
      break;
    case EACCES:
    case EPERM:
      kind = Kind::PermissionDenied;
      break;
    case EEXIST:
      kind = Kind::AlreadyExists;
      break;
    case EINVAL:
      kind = Kind::InvalidInput;
      break;
    case ENOTSUP:
    case ENOSYS:
      kind = Kind::Unsupported;
      break;
    default:
      break;
  }
  return IoError{kind, code, platform::OsError{code}.to_string()};
}

std::string_view to_string(MountAccessMode mode) noexcept {
  return mode == MountAccessMode::ReadOnly ? "read-only" : "read-write";
}

std::expected<std::string, IoError> create_unique_temp_file(const std::string& dir,
                                                            std::string_view prefix,
                                                            std::string_view suffix,
                                                            std::size_t random_len,
                                                            const CreateExclusive& create) {
  static constexpr std::string_view kChars =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  const std::string base = absolute_dir(dir);
  // A zero random_len makes every name identical, so only one attempt is made.
  const std::uint32_t attempts = random_len == 0 ? 1 : 65'536;
  std::mt19937_64 rng = seeded_generator();
  std::uniform_int_distribution<std::size_t> pick(0, kChars.size() - 1);
  for (std::uint32_t attempt = 0; attempt < attempts; ++attempt) {
    // After three clashes in a row, the generator is replaced by a freshly seeded one before the
    // fourth attempt.
    if (attempt == 3) rng = seeded_generator();
    std::string name(prefix);
    // With prefix ".tmp", random_len 6 and an empty suffix, this gives ".tmp" followed by six
    // characters drawn from the 62 in kChars.
    for (std::size_t i = 0; i < random_len; ++i) name += kChars[pick(rng)];
    name += suffix;
    std::string path = (std::filesystem::path(base) / name).string();
    auto made = create(path);
    if (made) return path;
    // A clash is recognised by errno EEXIST or EADDRINUSE, or by the AlreadyExists kind, whichever
    // the callback reports; any other failure ends the loop at once with that error.
    if (made.error().os_code == EEXIST || made.error().os_code == EADDRINUSE ||
        made.error().kind == IoError::Kind::AlreadyExists) {
      continue;
    }
    return std::unexpected(made.error());
  }
  // When every attempt clashes, the result is AlreadyExists with EEXIST, naming the absolute
  // directory.
  return std::unexpected(IoError{IoError::Kind::AlreadyExists, EEXIST,
                                 "too many temporary files exist at path " + base});
}

SharedFileSystem NativeFileSystem::create() { return std::make_shared<const NativeFileSystem>(); }

bool NativeFileSystem::exists(const std::string& path) const {
  auto found = platform::path_exists(path);
  return found && *found;
}

bool NativeFileSystem::is_dir(const std::string& path) const {
  return platform::is_directory(path);
}

IoError file_too_large(std::uint64_t max_bytes) {
  return IoError{IoError::Kind::InvalidInput, 0,
                 fmt::format("file is larger than {} bytes", max_bytes)};
}

std::expected<std::string, IoError> FileSystemOps::read_regular_file(
    const std::string& path, std::uint64_t max_bytes) const {
  auto text = read_to_string(path);
  // This default reads the whole file first and only then compares its size, so a file over the
  // limit is still read in full.
  if (text && text->size() > max_bytes) return std::unexpected(file_too_large(max_bytes));
  return text;
}

std::expected<std::string, IoError> NativeFileSystem::read_to_string(
    const std::string& path) const {
  // Passing the largest uint64 as the limit makes this the same regular-file read with no
  // effective size cap, so it too refuses FIFOs and devices.
  return read_regular_file(path, ~std::uint64_t{0});
}

std::expected<std::string, IoError> NativeFileSystem::read_regular_file(
    const std::string& path, std::uint64_t max_bytes) const {
  auto read = platform::read_regular_file(path, max_bytes);
  if (!read) {
    const auto& e = read.error();
    // An OS failure keeps its errno, a size failure is rebuilt with this layer's text, and any
    // other platform refusal is reported as not a regular file.
    if (e.kind == platform::FileReadError::Kind::Os)
      return std::unexpected(IoError::from_errno(e.os_code));
    if (e.kind == platform::FileReadError::Kind::TooLarge)
      return std::unexpected(file_too_large(max_bytes));
    return std::unexpected(IoError{IoError::Kind::InvalidInput, 0, "not a regular file"});
  }
  if (!base::is_valid_utf8(*read)) {
    return std::unexpected(
        IoError{IoError::Kind::InvalidData, 0, "stream did not contain valid UTF-8"});
  }
  return std::move(*read);
}

std::expected<std::string, IoError> NativeFileSystem::write_atomic(const std::string& dir,
                                                                   std::string_view bytes) const {
  // Created private (0600) before anything is written: private keys pass through here.
  auto pending = platform::PendingFile::create(absolute_dir(dir), bytes);
  if (!pending) return std::unexpected(to_io_error(pending.error()));
  return pending->release();
}

std::expected<void, IoError> NativeFileSystem::rename(const std::string& from,
                                                      const std::string& to) const {
  auto moved = platform::commit_temp_file(from, to);
  if (!moved) return std::unexpected(to_io_error(moved.error()));
  return {};
}

std::expected<void, IoError> NativeFileSystem::remove_file(const std::string& path) const {
  auto removed = platform::remove_temp_file(path);
  if (!removed) return std::unexpected(to_io_error(removed.error()));
  return {};
}

std::expected<std::optional<std::string>, IoError> NativeFileSystem::set_private_access(
    const std::string& path, const std::optional<AccessGrant>& grant) const {
  platform::PrivateAccess access;
  // Without a grant, the access list passed down stays empty, so no read entry is requested.
  if (grant) access.grants.push_back({grant->trustee_type, grant->trustee_name});
  auto set = platform::set_private_access(path, access);
  if (!set) return std::unexpected(to_io_error(set.error()));
  return *set;
}

std::vector<FileSystemOps::RemovedTempFile> NativeFileSystem::remove_leftover_temp_files(
    const std::string& dir) const {
  std::vector<RemovedTempFile> out;
  for (auto& found : platform::remove_leftover_temp_files(dir)) {
    RemovedTempFile one{std::move(found.path), std::nullopt};
    if (found.error) one.error = to_io_error(*found.error);
    out.push_back(std::move(one));
  }
  return out;
}

std::expected<void, IoError> NativeFileSystem::grant_access(const std::string& path,
                                                            const AccessGrant& grant) const {
  auto r = platform::grant_read_access(path, grant.trustee_type, grant.trustee_name);
  if (r) return {};
  const auto& e = r.error();
  // Unlike to_io_error, a failure without an errno that isn't NotFound becomes InvalidInput, not
  // Other.
  if (e.os_code != 0) return std::unexpected(IoError::from_errno(e.os_code));
  IoError::Kind kind = e.kind == platform::FileAccessError::Kind::NotFound
                           ? IoError::Kind::NotFound
                           : IoError::Kind::InvalidInput;
  return std::unexpected(IoError{kind, 0, e.text});
}

std::expected<std::string, IoError> NativeFileSystem::canonicalize(const std::string& path) const {
  auto r = platform::real_path(path);
  if (!r) return std::unexpected(IoError::from_errno(r.error().code));
  return *r;
}

std::expected<MountAccessMode, IoError> NativeFileSystem::mount_access_mode(
    const std::string& path) const {
  auto r = platform::is_read_only_mount(path);
  if (!r) {
    IoError e = IoError::from_errno(r.error().code);
    // Only the Unsupported case gets the explanatory prefix; other errno failures keep the plain
    // system text.
    if (e.kind == IoError::Kind::Unsupported) {
      e.text = "determining a mount's read-only/read-write mode is not supported here: " + e.text;
    }
    return std::unexpected(std::move(e));
  }
  return *r ? MountAccessMode::ReadOnly : MountAccessMode::ReadWrite;
}

}  // namespace keystead::fs
