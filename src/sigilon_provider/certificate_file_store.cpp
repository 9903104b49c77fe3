#include "sigilon_provider/certificate_file_store.h"

#include <fmt/core.h>

#include <algorithm>
#include <cerrno>

#include "common/logging/log.h"
#include "platform/paths.h"
#include "sdk/credential-types/secret_string.h"

namespace keystead::sigilon {

namespace {

constexpr std::string_view kCertificateFileStoreTarget =
    "sigilon_provider::certificate_file_store::certificate_store";

// A prepared temporary file; removed when discarded unless it was moved into place.
class PendingFileWrite {
 public:
  PendingFileWrite(fs::SharedFileSystem fs, std::string temp)
      : fs_(std::move(fs)), temp_(std::move(temp)) {}
  PendingFileWrite(PendingFileWrite&& other) noexcept
      : fs_(std::move(other.fs_)), temp_(std::move(other.temp_)) {
    other.fs_.reset();
  }
  PendingFileWrite(const PendingFileWrite&) = delete;
  PendingFileWrite& operator=(const PendingFileWrite&) = delete;
  PendingFileWrite& operator=(PendingFileWrite&&) = delete;
  ~PendingFileWrite() {
    if (fs_) remove_leftover();
  }
  const std::string& temp_path() const { return temp_; }

 private:
  void remove_leftover() {
    if (!fs_->exists(temp_)) return;
    logging::debug(kCertificateFileStoreTarget, "deleting leftover temp file {}", temp_);
    if (auto removed = fs_->remove_file(temp_); !removed)
      logging::warn(kCertificateFileStoreTarget, "failed to remove temp file {}",
                    removed.error().to_string());
  }
  fs::SharedFileSystem fs_;
  std::string temp_;
};

// The largest file at a target path that is read to be compared with the new content. A
// certificate, its chain or its key is a few KiB; a chain of many certificates stays well
// below this.
constexpr std::uint64_t kMaxComparedFileBytes = 256 * 1024;

// The I/O error with the target it was about in front, since a temporary file's name or a bare
// "Permission denied" tells an operator nothing.
fs::IoError about(const std::string& target, fs::IoError e) {
  e.text = target + ": " + e.text;
  return e;
}

std::optional<fs::AccessGrant> grant_of(const CertificateFileEntry& entry) {
  if (!entry.permission) return std::nullopt;
  return to_access_grant(*entry.permission);
}

// The directory a target is written in, when it is exactly where the configuration says.
std::expected<std::string, fs::IoError> checked_directory(const fs::SharedFileSystem& fs,
                                                          const std::string& path) {
  std::string dir = platform::parent_path(path);
  auto canonical = fs->canonicalize(dir);
  if (!canonical) return std::unexpected(canonical.error());
  // A directory reached through a link, or spelled with "..", is refused: the file must land
  // exactly where the configuration says.
  if (!platform::same_path(*canonical, dir))
    return std::unexpected(
        fs::IoError{fs::IoError::Kind::InvalidInput, 0,
                    fmt::format("Path traversal detected at write time: '{}' resolves to '{}'", dir,
                                *canonical)});
  return dir;
}

// A write killed half-way leaves its temporary file, a complete copy of the content (the private
// key in the clear, perhaps), behind: those of earlier runs are removed.
void remove_leftovers_in(const fs::SharedFileSystem& fs, const std::string& dir) {
  for (const auto& found : fs->remove_leftover_temp_files(dir)) {
    if (found.error)
      logging::warn(kCertificateFileStoreTarget, "Could not remove leftover temporary file {}: {}",
                    found.path, found.error->to_string());
    else
      logging::info(kCertificateFileStoreTarget,
                    "Removed leftover temporary file {} of an interrupted write", found.path);
  }
}

std::expected<std::optional<PendingFileWrite>, fs::IoError> prepare_file(
    const fs::SharedFileSystem& fs, const CertificateFileEntry& entry) {
  auto dir = checked_directory(fs, entry.path);
  if (!dir) return std::unexpected(dir.error());
  remove_leftovers_in(fs, *dir);
  const auto grant = grant_of(entry);
  if (fs->exists(entry.path)) {
    // Read at most what a certificate file can be: anything larger there is replaced unread, so
    // a huge file planted at the path costs no memory on each refresh.
    auto read = fs->read_regular_file(entry.path, kMaxComparedFileBytes);
    if (!read && read.error().text == fs::file_too_large(kMaxComparedFileBytes).text)
      read = std::string();
    if (!read) return std::unexpected(about(entry.path, read.error()));
    // The old key text is as secret as the new one: held in the wiping text.
    const nimbra::SecretString current(std::move(*read));
    if (current.size() == entry.content.size() && current == entry.content) {
      logging::debug(kCertificateFileStoreTarget, "File unchanged, skipping write: {}", entry.path);
      // The content stays, but its mode and access entries follow the configuration every
      // time: a permission taken out of it, or a chmod by hand, must not outlive a refresh.
      auto corrected = fs->set_private_access(entry.path, grant);
      if (!corrected && corrected.error().os_code == ELOOP) {
        // A link in the target's place is replaced by the file at the next change of content;
        // until then the file it names is not someone else's to change.
        logging::warn(kCertificateFileStoreTarget,
                      "{} is a symbolic link; its access is not changed", entry.path);
        return std::optional<PendingFileWrite>{};
      }
      if (!corrected) return std::unexpected(about(entry.path, corrected.error()));
      if (*corrected)
        logging::warn(kCertificateFileStoreTarget, "Corrected the access of {}: {}", entry.path,
                      **corrected);
      return std::optional<PendingFileWrite>{};
    }
  }
  // The temporary file is created 0600 before its first byte is written.
  auto temp = fs->write_atomic(*dir, entry.content);
  if (!temp) return std::unexpected(about(entry.path, temp.error()));
  PendingFileWrite pending(fs, std::move(*temp));
  // Mode and access entries are final before the file appears under its name.
  auto set = fs->set_private_access(pending.temp_path(), grant);
  if (!set) return std::unexpected(about(entry.path, set.error()));
  return std::optional<PendingFileWrite>(std::move(pending));
}

}  // namespace

void CertificateStore::remove_leftovers(const fs::SharedFileSystem& fs,
                                        const std::vector<std::string>& target_paths) {
  std::vector<std::string> done;
  for (const auto& path : target_paths) {
    // A directory the refresh would refuse is reported by the refresh.
    auto dir = checked_directory(fs, path);
    if (!dir || std::find(done.begin(), done.end(), *dir) != done.end()) continue;
    remove_leftovers_in(fs, *dir);
    done.push_back(std::move(*dir));
  }
}

std::string CertificateStoreError::to_string() const {
  if (partial) return io.text + " (some certificate files were already replaced)";
  return io.text;
}

fs::AccessGrant to_access_grant(const config::PermissionConfig& permission) {
  fs::AccessGrant grant;
  grant.trustee_type = permission.trustee_type == config::TrusteeType::Group
                           ? platform::TrusteeKind::Group
                           : platform::TrusteeKind::User;
  grant.trustee_name = permission.trustee_name;
  return grant;
}

std::expected<bool, CertificateStoreError> CertificateStore::update(
    const fs::SharedFileSystem& fs, const std::vector<CertificateFileEntry>& entries) {
  std::vector<std::optional<PendingFileWrite>> prepared;
  prepared.reserve(entries.size());
  for (const auto& entry : entries) {
    auto one = prepare_file(fs, entry);
    if (!one) return std::unexpected(CertificateStoreError{std::move(one.error()), false});
    prepared.push_back(std::move(*one));
  }
  bool changed = false;
  for (const auto& p : prepared) changed |= p.has_value();
  bool moved_any = false;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!prepared[i]) continue;
    auto renamed = fs->rename(prepared[i]->temp_path(), entries[i].path);
    if (!renamed)
      return std::unexpected(
          CertificateStoreError{about(entries[i].path, renamed.error()), moved_any});
    moved_any = true;
  }
  return changed;
}

}  // namespace keystead::sigilon
