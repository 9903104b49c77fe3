/*
 * Exercises config loading and path checks against the real operating system file layer instead of
 * a fake one. SetUp makes a fresh directory under /tmp for each test, and TearDown deletes it
 * recursively, so every file, FIFO and symlink made through write(), fifo() or std::filesystem
 * stays inside dir_ and is gone afterwards. Each test creates a NativeFileSystem and hands it to
 * load_config, validate_file_path or validate_certificate_config. It then checks the error code
 * and the exact text built around the system's own message.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/config/config.h"
#include "common/config/validator.h"
#include "common/fs/file_system.h"

namespace keystead::config {
namespace {

// The fixture gives each test its own scratch directory, so cases can create special files freely
// without touching each other or shared paths.
class NativeFsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing six X characters in place, so the pattern must be a writable
    // array rather than a string literal. A null return fails the test before dir_ is set.
    char pattern[] = "/tmp/keystead-config-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  // TearDown runs even after a failed assertion, so the directory is removed together with the
  // FIFO, the symlink and the oversized file.
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& text) {
    const std::string path = dir_ + "/" + name;
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before its path is returned. Binary mode writes the bytes exactly as given.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  // A FIFO would make an open or read wait for a writer, which is why the loader must reject it by
  // file type instead of opening it.
  std::string fifo() {
    const std::string path = dir_ + "/fifo.toml";
    ::mkfifo(path.c_str(), 0600);
    return path;
  }
  std::string dir_;
};

// The loader's read failures carry the real layer's texts.
TEST_F(NativeFsTest, ReadFailuresQuoteTheFileSystemError) {
  const auto fs = fs::NativeFileSystem::create();
  // Each pair is a path and the system text expected after the loader's fixed prefix. The big file
  // is one byte over kMaxConfigFileBytes, and the expected text states that limit as 1048576.
  const std::pair<std::string, std::string> cases[] = {
      {write("b.toml", "x = '\xff'\n"), "stream did not contain valid UTF-8"},
      {dir_ + "/none.toml", "No such file or directory (os error 2)"},
      {dir_, "not a regular file"},
      // Refused without being opened or read: these would block or never end.
      {fifo(), "not a regular file"},
      {"/dev/zero", "not a regular file"},
      {write("big.toml", std::string(kMaxConfigFileBytes + 1, '#')),
       "file is larger than 1048576 bytes"},
  };
  // Every failure must reduce to exactly one FileReadError whose message quotes the path as given.
  // Adding a second error or rewording the prefix breaks all six cases at once.
  for (const auto& [path, text] : cases) {
    auto r = load_config(*fs, path);
    ASSERT_FALSE(r.has_value()) << path;
    ASSERT_EQ(r.error().errors.size(), 1u);
    EXPECT_EQ(r.error().errors[0].code, ValidationErrorCode::FileReadError);
    EXPECT_EQ(r.error().errors[0].message,
              fmt::format("Failed to read config file '{}': {}", path, text));
  }
}

// The path through link/ and the path with a '..' component both resolve to real/, yet each is
// UnsafePath. A missing parent is reported as ParentDirectoryNotFound. cert.pem itself never
// exists, yet the plain path passes.
TEST_F(NativeFsTest, FilePathsThroughLinksAreRefused) {
  const auto native = fs::NativeFileSystem::create();
  const auto& fs = *native;
  std::filesystem::create_directory(dir_ + "/real");
  std::filesystem::create_directory_symlink(dir_ + "/real", dir_ + "/link");
  EXPECT_FALSE(validate_file_path(fs, "f", dir_ + "/real/cert.pem"));
  auto e = validate_file_path(fs, "f", dir_ + "/link/cert.pem");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, ValidationErrorCode::UnsafePath);
  e = validate_file_path(fs, "f", dir_ + "/real/../real/cert.pem");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, ValidationErrorCode::UnsafePath);
  e = validate_file_path(fs, "f", dir_ + "/nope/cert.pem");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, ValidationErrorCode::ParentDirectoryNotFound);
}

// Watcher directories through the real layer: only a missing path counts as "does not exist";
// a path through a regular file is a resolution failure that quotes the system's error.
TEST_F(NativeFsTest, WatcherDirectoryFailuresFollowTheErrorKind) {
  const auto native = fs::NativeFileSystem::create();
  std::filesystem::create_directory(dir_ + "/requests");
  const std::string file = write("plain", "");
  // Every certificate field is filled in, so the only error left for each case comes from the
  // watcher config directory.
  SglConfigInput in;
  in.enabled = true;
  in.watcher_requests_dir = dir_ + "/requests";
  CertificateConfigInput c;
  c.certificate_qrn = "qrn:nimbra:sgl:us-east-1:123456789012:certificate/c";
  c.certificate_path = dir_ + "/c.pem";
  c.private_key_path = dir_ + "/c.key";
  c.role_qrn = "qrn:nimbra:iam::123456789012:role/r";
  c.watcher_id = "web";
  c.refresh_command = "/usr/bin/reload";
  in.certificates = {c};
  // The first directory simply does not exist. The second passes through an existing regular file,
  // which the system rejects with 'Not a directory', so it gets a different code and guidance
  // quoting that text.
  const struct {
    std::string dir;
    ValidationErrorCode code;
    std::string guidance;
  } cases[] = {
      {dir_ + "/missing", ValidationErrorCode::WatcherDirectoryNotFound,
       "The directory '" + dir_ + "/missing' does not exist."},
      {file + "/sub", ValidationErrorCode::WatcherDirectoryInaccessible,
       "Could not resolve the directory '" + file + "/sub': Not a directory (os error 20)"},
  };
  // The same input is reused for every case. Only watcher_config_dir changes, and the errors and
  // warnings vectors start empty each time.
  for (const auto& k : cases) {
    in.watcher_config_dir = k.dir;
    std::vector<ValidationError> errors;
    std::vector<std::string> warnings;
    validate_certificate_config(*native, in, errors, warnings);
    ASSERT_EQ(errors.size(), 1u) << k.dir;
    EXPECT_EQ(errors[0].code, k.code);
    EXPECT_EQ(errors[0].guidance, k.guidance);
  }
}

// A document that sets only the agent port loads successfully, with every other setting left out.
TEST_F(NativeFsTest, LoadsARealFile) {
  auto r = load_config(*fs::NativeFileSystem::create(),
                       write("c.toml", "[capabilities.vaultra]\nhttp_port = 4000\n"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->vaultra.http_port, 4000);
}

}  // namespace
}  // namespace keystead::config
