#include "common/fs/file_system.h"

#include "common/fs/fake_file_system.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string_view>

namespace keystead::fs {
namespace {

namespace stdfs = std::filesystem;

// True when `name` is `prefix`, then `count` ASCII letters or digits, then `suffix`.
bool random_name(std::string_view name, std::string_view prefix, std::size_t count,
                 std::string_view suffix) {
  if (name.size() != prefix.size() + count + suffix.size()) return false;
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
  for (char c : name.substr(prefix.size(), count)) {
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alnum) return false;
  }
  return true;
}
using ::testing::HasSubstr;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (stdfs::temp_directory_path() / "keystead-fs-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { stdfs::remove_all(path_); }
  const stdfs::path& path() const { return path_; }

 private:
  stdfs::path path_;
};

std::size_t entries(const stdfs::path& dir) {
  return static_cast<std::size_t>(
      std::distance(stdfs::directory_iterator(dir), stdfs::directory_iterator()));
}

TEST(NativeFileSystem, ExistsIsDirAndReadToString) {
  TempDir dir;
  auto fs = NativeFileSystem::create();
  std::ofstream(dir.path() / "ok.txt") << "caf\xC3\xA9";
  std::ofstream(dir.path() / "bad.txt") << "caf\xE9";
  stdfs::create_symlink(dir.path() / "ok.txt", dir.path() / "link");
  stdfs::create_symlink(dir.path() / "gone", dir.path() / "dangling");
  EXPECT_TRUE(fs->exists((dir.path() / "ok.txt").string()));
  EXPECT_TRUE(fs->exists((dir.path() / "link").string()));
  EXPECT_FALSE(fs->exists((dir.path() / "dangling").string()));
  EXPECT_TRUE(fs->is_dir(dir.path().string()));
  EXPECT_FALSE(fs->is_dir((dir.path() / "ok.txt").string()));
  EXPECT_EQ(fs->read_to_string((dir.path() / "link").string()).value(), "caf\xC3\xA9");
  auto bad = fs->read_to_string((dir.path() / "bad.txt").string());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, IoError::Kind::InvalidData);
  EXPECT_EQ(bad.error().text, "stream did not contain valid UTF-8");
  auto missing = fs->read_to_string((dir.path() / "missing").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, IoError::Kind::NotFound);
  EXPECT_EQ(missing.error().text, "No such file or directory (os error 2)");
}

TEST(NativeFileSystem, WriteAtomicLeavesOnePrivateSyncedFile) {
  TempDir dir;
  auto fs = NativeFileSystem::create();
  const std::string key = "-----BEGIN PRIVATE KEY-----\n...";
  ::umask(0);  // even the most permissive umask leaves the file private
  auto path = fs->write_atomic(dir.path().string(), key);
  ::umask(022);
  ASSERT_TRUE(path) << path.error().text;
  EXPECT_TRUE(random_name(stdfs::path(*path).filename().string(), ".tmp", 6, ""));
  EXPECT_EQ(stdfs::path(*path).parent_path(), dir.path());
  EXPECT_EQ(entries(dir.path()), 1u);
  struct stat st;
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(fs->read_to_string(*path).value(), key);

  // The caller moves it into place; an existing file is replaced.
  const std::string final_path = (dir.path() / "key.pem").string();
  std::ofstream(final_path) << "old";
  ASSERT_TRUE(fs->rename(*path, final_path));
  EXPECT_EQ(fs->read_to_string(final_path).value(), key);
  EXPECT_EQ(entries(dir.path()), 1u);
  ASSERT_TRUE(fs->remove_file(final_path));
  EXPECT_EQ(entries(dir.path()), 0u);
  EXPECT_EQ(fs->remove_file(final_path).error().kind, IoError::Kind::NotFound);
}

TEST(NativeFileSystem, WriteAtomicIntoAMissingDirectoryCreatesNothing) {
  TempDir dir;
  auto fs = NativeFileSystem::create();
  auto r = fs->write_atomic((dir.path() / "missing").string(), "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoError::Kind::NotFound);
  EXPECT_EQ(entries(dir.path()), 0u);
}

TEST(NativeFileSystem, WriteAtomicFailureNamesTheTemporaryFileAndRemovesIt) {
  TempDir dir;
  auto fs = NativeFileSystem::create();
  // A file-size limit of 4 bytes makes the write fail (EFBIG once the signal is ignored).
  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  small.rlim_cur = 4;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = fs->write_atomic(dir.path().string(), "more than four bytes");
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(r);
  const std::string prefix =
      "File too large (os error 27) at path " + dir.path().string() + "/.tmp";
  EXPECT_TRUE(r.error().text.starts_with(prefix)) << r.error().text;
  EXPECT_EQ(r.error().text.size(), prefix.size() + 6) << r.error().text;
  EXPECT_EQ(entries(dir.path()), 0u);
}

TEST(NativeFileSystem, RelativeDirectoryCountsFromTheCurrentDirectory) {
  TempDir dir;
  auto fs = NativeFileSystem::create();
  stdfs::create_directories(dir.path() / "sub");
  auto cwd = stdfs::current_path();
  stdfs::current_path(dir.path());
  auto path = fs->write_atomic("sub", "x");
  stdfs::current_path(cwd);
  ASSERT_TRUE(path);
  EXPECT_EQ(stdfs::path(*path).parent_path(), dir.path() / "sub");
}

TEST(CreateUniqueTempFile, RetriesClashesAndGivesUp) {
  TempDir dir;
  // Every name clashes: 65,536 attempts, then the fixed failure naming the directory.
  std::size_t calls = 0;
  std::set<std::string> names;
  auto r = create_unique_temp_file(dir.path().string(), ".tmp", ".x", 6, [&](const std::string& p) {
    ++calls;
    names.insert(p);
    return std::expected<void, IoError>(std::unexpected(IoError::from_errno(EEXIST)));
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(calls, 65'536u);
  EXPECT_GT(names.size(), 60'000u);  // fresh random names, not one name retried
  EXPECT_EQ(r.error().kind, IoError::Kind::AlreadyExists);
  EXPECT_EQ(r.error().text, "too many temporary files exist at path " + dir.path().string());

  // No random characters: one attempt only.
  calls = 0;
  r = create_unique_temp_file(dir.path().string(), "fixed", "", 0, [&](const std::string&) {
    ++calls;
    return std::expected<void, IoError>(std::unexpected(IoError::from_errno(EEXIST)));
  });
  EXPECT_EQ(calls, 1u);

  // Other errors end the call at once.
  calls = 0;
  r = create_unique_temp_file(dir.path().string(), ".tmp", "", 6, [&](const std::string&) {
    ++calls;
    return std::expected<void, IoError>(std::unexpected(IoError::from_errno(EACCES)));
  });
  EXPECT_EQ(calls, 1u);
  EXPECT_EQ(r.error().kind, IoError::Kind::PermissionDenied);

  // A clash, then success.
  calls = 0;
  r = create_unique_temp_file(dir.path().string(), "p", "s", 3, [&](const std::string&) {
    return ++calls < 3 ? std::expected<void, IoError>(std::unexpected(IoError::from_errno(EEXIST)))
                       : std::expected<void, IoError>();
  });
  ASSERT_TRUE(r);
  EXPECT_TRUE(random_name(stdfs::path(*r).filename().string(), "p", 3, "s"));
}

TEST(NativeFileSystem, GrantAccessCanonicalizeAndMountMode) {
  TempDir dir;
  auto fs = NativeFileSystem::create();
  const std::string file = (dir.path() / "cert.pem").string();
  std::ofstream(file) << "cert";
  auto granted = fs->grant_access(file, AccessGrant{platform::TrusteeKind::Group, "nogroup"});
  if (!granted && granted.error().kind == IoError::Kind::Unsupported) {
    GTEST_SKIP() << "no ACLs on this file system";
  }
  ASSERT_TRUE(granted) << granted.error().text;
  auto unknown =
      fs->grant_access(file, AccessGrant{platform::TrusteeKind::User, "no-such-user-ks"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, IoError::Kind::NotFound);
  EXPECT_EQ(unknown.error().text, "no such user: 'no-such-user-ks'");

  EXPECT_EQ(fs->canonicalize((dir.path() / "." / "cert.pem").string()).value(),
            stdfs::canonical(file).string());
  EXPECT_EQ(fs->canonicalize((dir.path() / "nope").string()).error().kind, IoError::Kind::NotFound);
  EXPECT_EQ(fs->mount_access_mode(dir.path().string()).value(), MountAccessMode::ReadWrite);
  EXPECT_EQ(to_string(MountAccessMode::ReadOnly), "read-only");
  EXPECT_EQ(fs->mount_access_mode((dir.path() / "nope").string()).error().kind,
            IoError::Kind::NotFound);
}

// The in-memory stand-in keeps the layer's write contract: a temporary file in the directory,
// moved into place or removed by the caller; grants only on existing files.
TEST(FakeFileSystem, FollowsTheWriteContract) {
  testing::FakeFileSystem fake;
  fake.dirs = {"/certs"};
  EXPECT_EQ(fake.write_atomic("/missing", "x").error().kind, IoError::Kind::NotFound);
  EXPECT_TRUE(fake.files.empty());
  auto tmp = fake.write_atomic("/certs", "key");
  ASSERT_TRUE(tmp);
  EXPECT_TRUE(tmp->starts_with("/certs/.tmp"));
  ASSERT_TRUE(fake.grant_access(*tmp, AccessGrant{platform::TrusteeKind::Group, "web"}));
  ASSERT_TRUE(fake.rename(*tmp, "/certs/c.key"));
  EXPECT_EQ(fake.read_to_string("/certs/c.key").value(), "key");
  EXPECT_FALSE(fake.exists(*tmp));
  EXPECT_EQ(fake.grant_access(*tmp, AccessGrant{}).error().kind, IoError::Kind::NotFound);
  ASSERT_EQ(fake.grants.size(), 1u);
  EXPECT_EQ(fake.grants[0].second.trustee_name, "web");
  ASSERT_TRUE(fake.remove_file("/certs/c.key"));
  EXPECT_EQ(fake.remove_file("/certs/c.key").error().kind, IoError::Kind::NotFound);
  EXPECT_EQ(fake.mount_access_mode("/certs").value(), MountAccessMode::ReadWrite);
}

}  // namespace
}  // namespace keystead::fs
