#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/config/config.h"
#include "common/config/validator.h"

namespace keystead::config {
namespace {

class NativeFsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/keystead-config-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& text) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  std::string dir_;
};

TEST_F(NativeFsTest, ReadsTextAndRefusesInvalidUtf8) {
  const auto& fs = *native_config_file_system();
  EXPECT_EQ(fs.read_to_string(write("a.toml", "x = 1\n")), "x = 1\n");
  auto bad = fs.read_to_string(write("b.toml", "x = '\xff'\n"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "stream did not contain valid UTF-8");
  auto missing = fs.read_to_string(dir_ + "/none.toml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, FsError::Kind::NotFound);
  EXPECT_TRUE(fs.is_dir(dir_));
  EXPECT_TRUE(fs.mount_access_mode(dir_).has_value());
}

TEST_F(NativeFsTest, FilePathsThroughLinksAreRefused) {
  const auto& fs = *native_config_file_system();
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

TEST_F(NativeFsTest, LoadsARealFile) {
  auto r = load_config(write("c.toml", "[capabilities.vaultra]\nhttp_port = 4000\n"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->vaultra.http_port, 4000);
}

}  // namespace
}  // namespace keystead::config
