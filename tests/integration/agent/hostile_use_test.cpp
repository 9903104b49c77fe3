// The executable met the way a careless or hostile user meets it: files that are not files,
// huge files, odd bytes in values, odd environments and closed or full output streams.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "integration/agent/child_process.h"

namespace keystead {
namespace {

namespace fs = std::filesystem;
using testing::ChildProcess;
using testing::ChildResult;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kExe = std::string(KEYSTEAD_BINARY_DIR) + "/bin/nimbra-keystead";

class HostileUse : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "keystead-hostile-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    program_data_ = dir_ / "programdata";
    default_dir_ = program_data_ / "NIMBRA" / "Keystead";
    fs::create_directories(default_dir_);
    work_ = dir_ / "work";
    fs::create_directories(work_);
  }
  void TearDown() override {
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add);
    fs::permissions(program_data_, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(dir_);
  }

  std::map<std::string, std::string> env() const {
    return {{"PATH", "/usr/bin:/bin"},
            {"TZ", "UTC"},
            {"PROGRAMDATA", program_data_.string()},
            {"NIMBRA_TOKEN", "token"},
            {"NIMBRA_VEXO_METADATA_DISABLED", "true"}};
  }

  ChildResult run(const std::vector<std::string>& args,
                  std::optional<std::map<std::string, std::string>> environment = std::nullopt,
                  int stdout_fd = -1) {
    ChildProcess child(kExe, args, work_, environment ? *environment : env(), stdout_fd);
    return child.wait(std::chrono::seconds(20));
  }

  fs::path write_config(const std::string& name, const std::string& text) {
    fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }

  fs::path dir_, program_data_, default_dir_, work_;
};

// Non-regular files are refused at once instead of blocking or reading without end, whether
// named on the command line or found at the default path; so are files over 1 MiB.
TEST_F(HostileUse, ConfigurationMustBeASmallRegularFile) {
  const fs::path fifo = dir_ / "f.toml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path big = write_config("big.toml", std::string(2 << 20, '#'));
  struct Case {
    std::vector<std::string> args;
    std::string path;
    std::string reason;
  };
  const Case cases[] = {
      {{"setup-config-based-permissions", "-c", fifo.string()},
       fifo.string(),
       "not a regular file"},
      {{"vlt", "start", "-c", "/dev/zero"}, "/dev/zero", "not a regular file"},
      {{"sgl", "start", "-c", dir_.string()}, dir_.string(), "not a regular file"},
      {{"setup-config-based-permissions", "-c", big.string()},
       big.string(),
       "file is larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("Failed to read config file '" + c.path + "': " + c.reason));
  }

  ASSERT_EQ(::mkfifo((default_dir_ / "config.toml").c_str(), 0600), 0);
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"vlt", "start"}, {"sgl", "start"}, {"setup-config-based-permissions"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    auto r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("config.toml': not a regular file"));
  }
}

// Only a default file that is not there means the built-in defaults.
TEST_F(HostileUse, AnUncheckableDefaultConfigurationIsAnError) {
  const fs::path config = default_dir_ / "config.toml";
  fs::create_symlink("config.toml", config);  // a loop: the check fails with ELOOP
  auto r = run({"vlt", "start"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: Failed to check config file '" + config.string() +
                       "': Too many levels of symbolic links (os error 40)\n");
  EXPECT_FALSE(fs::exists(work_ / "logs"));

  if (::geteuid() != 0) {  // permissions do not stop the superuser
    fs::remove(config);
    std::ofstream(config) << "";
    fs::permissions(default_dir_, fs::perms::none);
    r = run({"sgl", "start"});
    fs::permissions(default_dir_, fs::perms::owner_all);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: Failed to check config file '" + config.string() +
                         "': Permission denied (os error 13)\n");
  }
}

// An empty PROGRAMDATA is unset, never the relative directory NIMBRA/Keystead.
TEST_F(HostileUse, EmptyProgramDataIsUnset) {
  fs::create_directories(work_ / "NIMBRA" / "Keystead");
  std::ofstream(work_ / "NIMBRA" / "Keystead" / "config.toml") << "[capabilities.sgl]\n";
  auto empty = env();
  empty["PROGRAMDATA"] = "";
  auto r = run({"setup-config-based-permissions"}, empty);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: PROGRAMDATA environment variable is not set\n");
  r = run({"vlt", "start"}, empty);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: environment variable not found\n");
}

// Values from the file come back escaped and shortened, and error texts are written whole.
TEST_F(HostileUse, EchoedValuesAreEscapedShortenedAndWrittenWhole) {
  auto r = run({"setup-config-based-permissions", "-c",
                write_config("nul.toml", "log_level = \"a\\u0000b\\u001b[31m\\n\"\n").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(
      r.err,
      "Error: Configuration validation failed with 1 error(s):\n"
      "  1. log_level: The log level specified in the configuration file isn't valid. The "
      "log level must be DEBUG, INFO, WARN, ERROR, or NONE. (Got: 'a\\0b\\u{1b}[31m\\n')\n\n");

  const std::string long_value(5'000'000 / 10, 'x');
  r = run({"setup-config-based-permissions", "-c",
           write_config("long.toml", "log_level = \"" + long_value + "\"\n").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_LT(r.err.size(), 2'000u);
  EXPECT_THAT(r.err, HasSubstr("\u2026 (500007 bytes in all))\n"));

  // A syntax error on a long line shows a window of it, caret in place.
  r = run({"setup-config-based-permissions", "-c",
           write_config("line.toml", "ssrf_headers = [" + std::string(400'000, ' ') + "1x]\n")
               .string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_LT(r.err.size(), 4'000u);
  EXPECT_THAT(r.err, HasSubstr("^"));
}

// A closed standard output is a write error, not a SIGPIPE death at shutdown.
TEST_F(HostileUse, ClosedStandardOutputPipeStillStopsCleanly) {
  auto cfg = write_config("console.toml",
                          "[logging]\nlog_to_file = false\n[capabilities.vaultra]\n"
                          "http_port = 0\nvalidate_credentials = false\n");
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);  // nobody will ever read
  ChildProcess child(kExe, {"vlt", "start", "-c", cfg.string()}, work_, env(), fds[1]);
  ::close(fds[1]);
  ASSERT_TRUE(ChildProcess::poll_until([&] { return child.catches_stop_signals(); }));
  child.signal(SIGTERM);
  ChildResult r = child.wait();
  EXPECT_EQ(r.status, 0) << r.err;
}

// The summary is the command's result: failing to write it fails the command.
TEST_F(HostileUse, SummaryThatCannotBeWrittenFailsTheCommand) {
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  auto r = run({"setup-config-based-permissions", "-c", write_config("e.toml", "").string()},
               std::nullopt, full);
  ::close(full);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: failed to write the summary to standard output: No space left on device (os "
            "error 28)\n");
}

// A logger that cannot be set up says where.
TEST_F(HostileUse, LoggerSetUpErrorsNameThePath) {
  std::ofstream(work_ / "logs") << "a file where the log directory belongs";
  auto r = run({"vlt", "start"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, StartsWith("Error: failed to initialize logger: cannot create log directory " +
                                (work_ / "logs").string() + ": "));
  EXPECT_THAT(r.err, EndsWith(")\n"));

  // A log file that is a link is refused, and the terminal then names no log.
  fs::remove(work_ / "logs");
  fs::create_directories(work_ / "logs");
  std::ofstream(dir_ / "elsewhere.log") << "";
  fs::create_symlink(dir_ / "elsewhere.log", work_ / "logs" / "vaultra_provider.log");
  r = run({"vlt", "start"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("cannot open log file " +
                               (work_ / "logs" / "vaultra_provider.log").string() +
                               ": it is a symbolic link, which is not followed"));
  EXPECT_THAT(r.err, ::testing::Not(HasSubstr("its log is")));
}

}  // namespace
}  // namespace keystead
