/*
 * Resolves user and group names to numeric ids through the reentrant password and group databases,
 * and uses such an id to add or widen a read entry in a file's POSIX access ACL. The ACL is
 * fetched, edited in memory, mask-recalculated, validated and written back, all in one call. It is
 * held by a unique_ptr whose deleter calls acl_free, and it is re-seated after each library call
 * that may reallocate it. System failures become FileAccessError through os_failure. Canonical
 * paths come from realpath, and read-only mounts are detected through statvfs.
 */
#include "platform/file_access.h"

#include <acl/libacl.h>
#include <fmt/core.h>
#include <grp.h>
#include <pwd.h>
#include <sys/acl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <vector>

namespace platform {
namespace {

// ENOENT and ENOTSUP get their own kinds and every other errno is Other; the errno stays in
// os_code and the text is "<message> (os error N)".
FileAccessError os_failure(int code) {
  OsError e{code};
  FileAccessError::Kind kind = FileAccessError::Kind::Other;
  if (code == ENOENT) kind = FileAccessError::Kind::NotFound;
  if (code == ENOTSUP) kind = FileAccessError::Kind::Unsupported;
  return FileAccessError{kind, code, e.to_string()};
}

struct AclDeleter {
  void operator()(void* p) const { ::acl_free(p); }
};

}  // namespace

std::expected<id_t, FileAccessError> lookup_trustee(TrusteeKind kind, const std::string& name) {
  // An embedded NUL would cut the name short at c_str(), so "a\0b" would look up "a"; such names
  // are refused with the empty ones.
  if (name.empty() || name.find('\0') != std::string::npos) {
    return std::unexpected(
        FileAccessError{FileAccessError::Kind::InvalidInput, 0, "trustee name is empty"});
  }
  // The buffer starts at 16 KiB and doubles on each ERANGE (16384, 32768, 65536, ...) until the
  // entry fits.
  std::vector<char> buf(16384);
  int rc = 0;
  if (kind == TrusteeKind::User) {
    struct passwd pw, *result = nullptr;
    while ((rc = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &result)) == ERANGE) {
      buf.resize(buf.size() * 2);
    }
    if (rc == 0 && result != nullptr) return result->pw_uid;
  } else {
    struct group gr, *result = nullptr;
    while ((rc = ::getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &result)) == ERANGE) {
      buf.resize(buf.size() * 2);
    }
    if (rc == 0 && result != nullptr) return result->gr_gid;
  }
  // Success with no entry, ENOENT, ESRCH, EBADF and EPERM all fall through to the NotFound result;
  // any other code is reported as an OS failure.
  if (rc != 0 && rc != ENOENT && rc != ESRCH && rc != EBADF && rc != EPERM) {
    return std::unexpected(os_failure(rc));
  }
  return std::unexpected(FileAccessError{
      FileAccessError::Kind::NotFound, 0,
      fmt::format("no such {}: '{}'", kind == TrusteeKind::User ? "user" : "group", name)});
}

std::expected<void, FileAccessError> grant_read_access(const std::string& path, TrusteeKind kind,
                                                       const std::string& name) {
  auto id = lookup_trustee(kind, name);
  if (!id) return std::unexpected(id.error());

  acl_t raw = ::acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
  if (raw == nullptr) return std::unexpected(os_failure(errno));
  std::unique_ptr<void, AclDeleter> acl(raw);

  const acl_tag_t wanted_tag = kind == TrusteeKind::User ? ACL_USER : ACL_GROUP;
  acl_entry_t entry = nullptr;
  bool found = false;
  // Scans for an entry with the wanted tag and the same id; the qualifier comes back as a separate
  // allocation, read and then freed.
  for (int which = ACL_FIRST_ENTRY; ::acl_get_entry(raw, which, &entry) == 1;
       which = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    if (::acl_get_tag_type(entry, &tag) != 0) return std::unexpected(os_failure(errno));
    if (tag != wanted_tag) continue;
    void* qualifier = ::acl_get_qualifier(entry);
    if (qualifier == nullptr) return std::unexpected(os_failure(errno));
    const id_t entry_id = *static_cast<id_t*>(qualifier);
    ::acl_free(qualifier);
    if (entry_id == *id) {
      found = true;
      break;
    }
  }
  // With no matching entry, a new one gets the tag, the id and an emptied permission set, so that
  // only read is added below.
  if (!found) {
    if (::acl_create_entry(&raw, &entry) != 0) return std::unexpected(os_failure(errno));
    // release() drops the old pointer without freeing it, since acl_create_entry may already have
    // freed or moved it; reset() adopts the current one.
    acl.release();
    acl.reset(raw);  // acl_create_entry may move the ACL
    if (::acl_set_tag_type(entry, wanted_tag) != 0 || ::acl_set_qualifier(entry, &*id) != 0) {
      return std::unexpected(os_failure(errno));
    }
    acl_permset_t empty;
    if (::acl_get_permset(entry, &empty) != 0 || ::acl_clear_perms(empty) != 0) {
      return std::unexpected(os_failure(errno));
    }
  }
  // An existing entry keeps its other permissions; read is only added to them.
  acl_permset_t perms;
  if (::acl_get_permset(entry, &perms) != 0 || ::acl_add_perm(perms, ACL_READ) != 0 ||
      ::acl_set_permset(entry, perms) != 0) {
    return std::unexpected(os_failure(errno));
  }
  // The mask is recomputed to cover the added read bit, and it may reallocate the ACL, hence the
  // re-seat that follows.
  if (::acl_calc_mask(&raw) != 0) return std::unexpected(os_failure(errno));
  acl.release();
  acl.reset(raw);
  if (::acl_valid(raw) != 0) return std::unexpected(os_failure(errno));
  if (::acl_set_file(path.c_str(), ACL_TYPE_ACCESS, raw) != 0) {
    return std::unexpected(os_failure(errno));
  }
  return {};
}

std::expected<std::string, OsError> real_path(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) return std::unexpected(OsError::last());
  return std::string(resolved.get());
}

std::expected<bool, OsError> is_read_only_mount(const std::string& path) {
  struct statvfs st;
  if (::statvfs(path.c_str(), &st) != 0) return std::unexpected(OsError::last());
  return (st.f_flag & ST_RDONLY) != 0;
}

}  // namespace platform
