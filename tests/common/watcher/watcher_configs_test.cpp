/*
 * Tests that write_watcher_config groups certificate settings into one TOML file per watcher id,
 * each in its own subdirectory, and that find_stale_watcher_configs reports watcher directories
 * missing from a given list. Each test runs in a directory named after the process id, which is
 * wiped before and after the test. The expected file text comes from config::to_toml on a
 * hand-built WatcherConfig. The tests therefore pin down grouping, ordering and file handling
 * rather than the TOML text.
 */
#include "common/watcher/watcher_configs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/config/watcher_config.h"

namespace keystead::sigilon {
namespace {

namespace stdfs = std::filesystem;

// Builds a CertificateSettings from a QRN, an optional watcher id and an optional refresh command,
// leaving every other field at its default.
config::CertificateSettings cert(std::string qrn, std::optional<std::string> watcher,
                                 std::optional<std::string> command) {
  config::CertificateSettings c;
  c.certificate_qrn = std::move(qrn);
  c.watcher_id = std::move(watcher);
  c.refresh_command = std::move(command);
  return c;
}

class WatcherConfigs : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid suffix keeps concurrent test processes apart, and remove_all clears anything left
    // from an earlier process with the same pid.
    dir = stdfs::temp_directory_path() / ("keystead_wcfg_" + std::to_string(::getpid()));
    stdfs::remove_all(dir);
    stdfs::create_directories(dir);
  }
  void TearDown() override { stdfs::remove_all(dir); }
  std::string read(const stdfs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  stdfs::path dir;
};

TEST_F(WatcherConfigs, GroupsByWatcherAndCommand) {
  const std::string q = "qrn:nimbra:sgl:us-east-1:123456789012:certificate/";
  // The commands for c and a differ only in spacing and both split into the same argv
  // {"/usr/bin/reload", "a b"}, so they form one group; d has no watcher and so yields no file.
  std::vector<config::CertificateSettings> certs = {
      cert(q + "c", "web", "/usr/bin/reload  \"a b\""),
      cert(q + "a", "web", "/usr/bin/reload \"a b\""),
      cert(q + "b", "web", "/usr/bin/other"),
      cert(q + "d", std::nullopt, "/usr/bin/x"),
  };
  // A leftover temporary file is replaced; a stale watcher is reported, not removed.
  stdfs::create_directories(dir / "web");
  // A leftover temporary file in web must not block the write.
  std::ofstream(dir / "web" / ".watcher.config.toml.tmp") << "junk";
  stdfs::create_directories(dir / "old");
  std::ofstream(dir / "old" / "watcher.config.toml") << "x";
  // Returns the number of watcher files written, which is 1 here because only web has
  // certificates.
  auto n = write_watcher_config(dir.string(), certs);
  ASSERT_TRUE(n) << n.error().text;
  EXPECT_EQ(*n, 1u);
  config::WatcherConfig want;
  want.watcher_id = "web";
  // Groups are ordered by argv ("/usr/bin/other" before "/usr/bin/reload"), and QRNs are sorted
  // within a group (a before c, though c came first in certs).
  want.reload = {{{"/usr/bin/other"}, {q + "b"}}, {{"/usr/bin/reload", "a b"}, {q + "a", q + "c"}}};
  EXPECT_EQ(read(dir / "web" / "watcher.config.toml"), config::to_toml(want));
  EXPECT_FALSE(stdfs::exists(dir / "web" / ".watcher.config.toml.tmp"));
  // old exists on disk but is not in the list, so it is the only stale name; reporting it leaves
  // its file in place.
  EXPECT_EQ(find_stale_watcher_configs(dir.string(), {"web"}), std::vector<std::string>{"old"});
  EXPECT_TRUE(stdfs::exists(dir / "old" / "watcher.config.toml"));
}

TEST_F(WatcherConfigs, LinkedWatcherDirectoryAndInvalidCommand) {
  stdfs::create_directories(dir / "elsewhere");
  // web is a directory symlink, and the writer refuses it with "not a directory" instead of
  // writing into the link's target.
  stdfs::create_directory_symlink(dir / "elsewhere", dir / "web");
  auto linked = write_watcher_config(
      dir.string(),
      {cert("qrn:nimbra:sgl:us-east-1:123456789012:certificate/a", "web", "/usr/bin/reload")});
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().text, "writing the config for watcher web in " + (dir / "web").string() +
                                     ": not a directory");
  auto relative = write_watcher_config(
      dir.string(),
      {cert("qrn:nimbra:sgl:us-east-1:123456789012:certificate/a", "api", "reload.sh")});
  ASSERT_FALSE(relative);
  EXPECT_TRUE(relative.error().text.starts_with("invalid config for watcher api: "));
  EXPECT_FALSE(stdfs::exists(dir / "api"));
}

}  // namespace
}  // namespace keystead::sigilon
