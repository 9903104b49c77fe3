#include "sigilon_provider/certificate_file_store.h"
#include "sigilon_provider/test_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/fs/fake_file_system.h"
#include "common/logging/capture.h"

namespace keystead::sigilon {
namespace {

namespace stdfs = std::filesystem;

using ::testing::HasSubstr;
using testing::read_file;
using testing::write_file;

std::string getfacl(const std::string& path) {
  std::string cmd = "/usr/bin/getfacl -cp " + path + " 2>/dev/null";
  FILE* f = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  ::pclose(f);
  return out;
}

mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class FileStore : public ::testing::Test {
 protected:
  void SetUp() override { dir = testing::fresh_test_dir("keystead_store_"); }
  void TearDown() override { stdfs::remove_all(dir); }
  std::string p(const char* name) const { return (dir / name).string(); }
  std::size_t temp_files() const {
    std::size_t n = 0;
    for (auto& e : stdfs::recursive_directory_iterator(dir))
      if (e.path().filename().string().starts_with(".tmp")) ++n;
    return n;
  }
  stdfs::path dir;
  fs::SharedFileSystem fs = fs::NativeFileSystem::create();
};

TEST_F(FileStore, WritesOnlyChangedFiles) {
  std::vector<CertificateFileEntry> entries = {{p("c"), "cert", {}}, {p("k"), "key", {}}};
  auto first = CertificateStore::update(fs, entries);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_TRUE(*first);
  auto same = CertificateStore::update(fs, entries);
  ASSERT_TRUE(same);
  EXPECT_FALSE(*same);
  entries[1].content = "key2";
  auto one = CertificateStore::update(fs, entries);
  ASSERT_TRUE(one);
  EXPECT_TRUE(*one);
  EXPECT_EQ(read_file(p("k")), "key2");
  EXPECT_EQ(temp_files(), 0u);
}

TEST_F(FileStore, RefusesDirectoryThroughLink) {
  stdfs::create_directories(dir / "real");
  stdfs::create_directory_symlink(dir / "real", dir / "link");
  std::vector<CertificateFileEntry> entries = {{(dir / "link" / "c").string(), "cert", {}}};
  auto r = CertificateStore::update(fs, entries);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().io.kind, fs::IoError::Kind::InvalidInput);
  EXPECT_EQ(r.error().to_string(), "Path traversal detected at write time: '" +
                                       (dir / "link").string() + "' resolves to '" +
                                       (dir / "real").string() + "'");
  EXPECT_FALSE(stdfs::exists(dir / "real" / "c"));
}

TEST_F(FileStore, NonUtf8TargetIsNotOverwritten) {
  std::ofstream(p("c"), std::ios::binary) << std::string("\xff\xfe", 2);
  std::vector<CertificateFileEntry> entries = {{p("k"), "key", {}}, {p("c"), "cert", {}}};
  auto r = CertificateStore::update(fs, entries);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().io.kind, fs::IoError::Kind::InvalidData);
  EXPECT_EQ(read_file(p("c")), std::string("\xff\xfe", 2));
  EXPECT_FALSE(stdfs::exists(p("k")));
  EXPECT_EQ(temp_files(), 0u);
}

// An in-memory file system that records how files are read.
class RecordingReads final : public fs::testing::FakeFileSystem {
 public:
  mutable int whole_reads = 0;
  mutable std::vector<std::uint64_t> bounds;
  std::expected<std::string, fs::IoError> read_to_string(const std::string& p) const override {
    ++whole_reads;
    return FakeFileSystem::read_to_string(p);
  }
  std::expected<std::string, fs::IoError> read_regular_file(const std::string& p,
                                                            std::uint64_t max) const override {
    bounds.push_back(max);
    auto it = files.find(p);
    if (it == files.end()) return std::unexpected(not_found());
    if (it->second.size() > max) return std::unexpected(fs::file_too_large(max));
    return it->second;
  }
};

// A file at a target path is never read whole: only up to 256 KiB (a certificate is a few KiB),
// and a larger one is replaced unread.
TEST_F(FileStore, ExistingTargetsAreReadWithinABound) {
  auto fake = std::make_shared<RecordingReads>();
  fake->dirs = {"/certs"};
  fake->files["/certs/c"] = std::string(1 << 20, 'x');
  // One entry per update: the stand-in's clean-up does not spare temporary files in flight.
  std::vector<CertificateFileEntry> entries = {{"/certs/c", "cert", {}}};
  auto r = CertificateStore::update(fake, entries);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(*r);
  EXPECT_EQ(fake->files["/certs/c"], "cert");
  EXPECT_EQ(fake->whole_reads, 0);
  auto again = CertificateStore::update(fake, entries);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(fake->bounds, (std::vector<std::uint64_t>{262144, 262144}));
}

// The real file system, except that moves onto one path fail.
class FailingRename final : public fs::FileSystemOps {
 public:
  FailingRename(fs::SharedFileSystem inner, std::string target)
      : inner_(std::move(inner)), target_(std::move(target)) {}
  bool exists(const std::string& p) const override { return inner_->exists(p); }
  bool is_dir(const std::string& p) const override { return inner_->is_dir(p); }
  std::expected<std::string, fs::IoError> read_to_string(const std::string& p) const override {
    return inner_->read_to_string(p);
  }
  std::expected<std::string, fs::IoError> write_atomic(const std::string& d,
                                                       std::string_view b) const override {
    return inner_->write_atomic(d, b);
  }
  std::expected<void, fs::IoError> rename(const std::string& from,
                                          const std::string& to) const override {
    if (to == target_) return std::unexpected(fs::IoError::from_errno(EROFS));
    return inner_->rename(from, to);
  }
  std::expected<void, fs::IoError> remove_file(const std::string& p) const override {
    return inner_->remove_file(p);
  }
  std::expected<void, fs::IoError> grant_access(const std::string& p,
                                                const fs::AccessGrant& g) const override {
    return inner_->grant_access(p, g);
  }
  std::expected<std::optional<std::string>, fs::IoError> set_private_access(
      const std::string& p, const std::optional<fs::AccessGrant>& g) const override {
    return inner_->set_private_access(p, g);
  }
  std::vector<RemovedTempFile> remove_leftover_temp_files(const std::string& d) const override {
    return inner_->remove_leftover_temp_files(d);
  }
  std::expected<std::string, fs::IoError> canonicalize(const std::string& p) const override {
    return inner_->canonicalize(p);
  }
  std::expected<fs::MountAccessMode, fs::IoError> mount_access_mode(
      const std::string& p) const override {
    return inner_->mount_access_mode(p);
  }

 private:
  fs::SharedFileSystem inner_;
  std::string target_;
};

TEST_F(FileStore, MoveFailures) {
  std::vector<CertificateFileEntry> entries = {{p("c"), "cert", {}}, {p("k"), "key", {}}};
  // The first move fails: nothing replaced, a plain I/O error.
  auto first = CertificateStore::update(std::make_shared<FailingRename>(fs, p("c")), entries);
  ASSERT_FALSE(first);
  EXPECT_FALSE(first.error().partial);
  EXPECT_FALSE(stdfs::exists(p("c")));
  EXPECT_EQ(temp_files(), 0u);
  // A later move fails: the certificate is already replaced.
  auto later = CertificateStore::update(std::make_shared<FailingRename>(fs, p("k")), entries);
  ASSERT_FALSE(later);
  EXPECT_TRUE(later.error().partial);
  EXPECT_EQ(later.error().to_string(),
            later.error().io.text + " (some certificate files were already replaced)");
  EXPECT_EQ(later.error().io.os_code, EROFS);
  EXPECT_EQ(read_file(p("c")), "cert");
  EXPECT_FALSE(stdfs::exists(p("k")));
  EXPECT_EQ(temp_files(), 0u);
}

TEST_F(FileStore, AccessEntryIsVisibleToGetfacl) {
  if (::access("/usr/bin/getfacl", X_OK) != 0) GTEST_SKIP() << "getfacl is not installed";
  config::PermissionConfig perm;
  perm.trustee_type = config::TrusteeType::User;
  perm.trustee_name = "root";
  std::vector<CertificateFileEntry> entries = {{p("k"), "key", perm}};
  auto r = CertificateStore::update(fs, entries);
  ASSERT_TRUE(r) << r.error().to_string();
  std::string cmd = "/usr/bin/getfacl -p " + p("k") + " 2>/dev/null";
  FILE* f = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  ::pclose(f);
  EXPECT_NE(out.find("user:root:r--"), std::string::npos) << out;
  EXPECT_NE(out.find("group::---"), std::string::npos) << out;
  EXPECT_NE(out.find("other::---"), std::string::npos) << out;
}

// A write killed half-way (between writing the temporary file and its move) leaves a complete
// copy of the key beside the target: it goes at start-up and before each update, with a line
// for each; files that only look alike, and other directories, are left alone.
TEST_F(FileStore, LeftoversOfAKilledWriteAreRemovedAndLogged) {
  logging::testing::ScopedLogCapture logs;
  std::vector<CertificateFileEntry> entries = {{p("c"), "cert", {}}, {p("k"), "key", {}}};
  ASSERT_TRUE(CertificateStore::update(fs, entries));
  write_file(dir / ".tmpQ7fLx2", "-----BEGIN PRIVATE KEY-----");
  write_file(dir / ".tmpQ7fLx2.keep", "not one");
  CertificateStore::remove_leftovers(fs, {p("c"), p("k")});
  EXPECT_FALSE(stdfs::exists(dir / ".tmpQ7fLx2"));
  EXPECT_TRUE(stdfs::exists(dir / ".tmpQ7fLx2.keep"));
  // The next update removes them too, also when nothing is written.
  write_file(dir / ".tmpR2d2C3", "-----BEGIN PRIVATE KEY-----");
  auto same = CertificateStore::update(fs, entries);
  ASSERT_TRUE(same);
  EXPECT_FALSE(*same);
  EXPECT_EQ(temp_files(), 1u);  // the look-alike
  std::size_t removals = 0;
  for (const auto& line : logs.lines())
    if (line.find("Removed leftover temporary file") != std::string::npos) ++removals;
  EXPECT_EQ(removals, 2u);
}

// Mode and access entries follow the configuration on every update, content changed or not.
TEST_F(FileStore, UnchangedFilesStillGetTheConfiguredAccess) {
  if (::access("/usr/bin/getfacl", X_OK) != 0) GTEST_SKIP() << "getfacl is not installed";
  logging::testing::ScopedLogCapture logs;
  config::PermissionConfig group;
  group.trustee_type = config::TrusteeType::Group;
  group.trustee_name = "nogroup";
  std::vector<CertificateFileEntry> entries = {{p("c"), "cert", {}}, {p("k"), "key", group}};
  ASSERT_TRUE(CertificateStore::update(fs, entries));
  EXPECT_THAT(getfacl(p("k")), HasSubstr("group:nogroup:r--"));
  // The permission is taken out of the configuration: the group loses the key.
  entries[1].permission.reset();
  auto r = CertificateStore::update(fs, entries);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_FALSE(*r);
  EXPECT_THAT(getfacl(p("k")), ::testing::Not(HasSubstr("nogroup")));
  EXPECT_EQ(mode_of(p("k")), 0600u);
  // A chmod by hand does not outlive the next update either.
  ::chmod(p("c").c_str(), 0644);
  ASSERT_TRUE(CertificateStore::update(fs, entries));
  EXPECT_EQ(mode_of(p("c")), 0600u);
  EXPECT_EQ(read_file(p("c")), "cert");
  std::vector<std::string> corrected;
  for (const auto& line : logs.lines())
    if (line.find("Corrected the access of") != std::string::npos) corrected.push_back(line);
  ASSERT_EQ(corrected.size(), 2u);
  EXPECT_THAT(corrected[0], HasSubstr(p("k") + ": access entries "));
  EXPECT_THAT(corrected[1], HasSubstr(p("c") + ": mode 0644 -> 0600"));
  // A link in a target's place with the same content: the file it names is not changed.
  write_file(dir / "elsewhere", "cert");
  ::chmod((dir / "elsewhere").c_str(), 0644);
  stdfs::remove(p("c"));
  stdfs::create_symlink(dir / "elsewhere", p("c"));
  auto linked = CertificateStore::update(fs, entries);
  ASSERT_TRUE(linked) << linked.error().to_string();
  EXPECT_EQ(mode_of((dir / "elsewhere").string()), 0644u);
}

// A failure names the file it was about, not a temporary file or nothing at all.
TEST_F(FileStore, ErrorsNameTheTargetPath) {
  ASSERT_EQ(::mkfifo(p("k").c_str(), 0600), 0);
  std::vector<CertificateFileEntry> entries = {{p("c"), "cert", {}}, {p("k"), "key", {}}};
  auto r = CertificateStore::update(fs, entries);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), p("k") + ": not a regular file");
  stdfs::remove(p("k"));
  auto moved = CertificateStore::update(std::make_shared<FailingRename>(fs, p("k")), entries);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().to_string(), p("k") +
                                           ": Read-only file system (os error 30) (some "
                                           "certificate files were already replaced)");
  EXPECT_EQ(temp_files(), 0u);
}

}  // namespace
}  // namespace keystead::sigilon
