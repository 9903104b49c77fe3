// The built executable, run as a child process.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "integration/agent/child_process.h"

namespace keystead {
namespace {

namespace fs = std::filesystem;
using testing::ChildProcess;
using testing::ChildResult;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::read_text;

const std::string kExe = std::string(KEYSTEAD_BINARY_DIR) + "/bin/nimbra-keystead";

class AgentProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "keystead-agent-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    program_data_ = dir_ / "programdata";
    fs::create_directories(program_data_ / "NIMBRA" / "Keystead");
    work_ = dir_ / "work";
    fs::create_directories(work_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::map<std::string, std::string> env(bool with_programdata = true) const {
    std::map<std::string, std::string> e{
        {"PATH", "/usr/bin:/bin"},
        {"TZ", "UTC"},
        {"NIMBRA_TOKEN", "token"},
        {"NIMBRA_VEXO_METADATA_DISABLED", "true"}};  // nothing leaves loopback
    if (with_programdata) e["PROGRAMDATA"] = program_data_.string();
    return e;
  }

  ChildResult run(const std::vector<std::string>& args, bool with_programdata = true) {
    ChildProcess child(kExe, args, work_, env(with_programdata));
    return child.wait();
  }

  fs::path write_config(const std::string& name, const std::string& text) {
    fs::path p = dir_ / name;
    std::ofstream(p) << text;
    return p;
  }

  fs::path dir_, program_data_, work_;
};

TEST_F(AgentProcess, CommandLineTextsAndStatuses) {
  struct Case {
    std::vector<std::string> args;
    int status;
    bool on_stdout;
    std::string text;
  };
  const Case cases[] = {
      {{"-V"}, 0, true, "nimbra-keystead 4.0.1\n"},
      {{"--help"}, 0, true, "  vlt                             Vaultra HTTP server\n"},
      {{"help", "sgl"}, 0, true, "  start   Start the SGL certificate sync service\n"},
      {{}, 2, false, "Usage: nimbra-keystead <COMMAND>"},
      {{"vlt"}, 2, false, "Usage: nimbra-keystead vlt <COMMAND>"},
      {{"--config", "c.toml", "vlt", "start"}, 2, false, "unexpected argument '--config' found"},
      {{"vlt", "start", "-c", "a", "-c", "b"}, 2, false, "cannot be used multiple times"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_THAT(c.on_stdout ? r.out : r.err, HasSubstr(c.text));
    EXPECT_EQ(c.on_stdout ? r.err : r.out, "");
  }
}

TEST_F(AgentProcess, GatesAndProgramDataErrors) {
  auto r = run({"sgl", "start"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "SGL is not configured\n");
  EXPECT_FALSE(fs::exists(work_ / "logs"));

  r = run({"vlt", "start"}, /*with_programdata=*/false);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: environment variable not found\n");

  r = run({"setup-config-based-permissions"}, /*with_programdata=*/false);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: PROGRAMDATA environment variable is not set\n");

  auto disabled = write_config("off.toml", "[capabilities.vaultra]\nenabled = false\n");
  r = run({"vlt", "start", "--config", disabled.string()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "Vaultra is not enabled\n");
  EXPECT_FALSE(fs::exists(work_ / "logs"));

  auto sgl_off = write_config("sgl.toml", "[capabilities.sgl]\n");
  r = run({"sgl", "start", "-c", sgl_off.string()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "SGL is explicitly disabled\n");
}

TEST_F(AgentProcess, ForegroundRunStopsOnSigintAndSigterm) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    fs::remove_all(work_ / "logs");
    // A free port and no start-up identity check (no cloud to ask).
    std::ofstream(program_data_ / "NIMBRA" / "Keystead" / "config.toml")
        << "[capabilities.vaultra]\nhttp_port = 0\nvalidate_credentials = false\n";
    ChildProcess child(kExe, {"vlt", "start"}, work_, env());
    ASSERT_TRUE(ChildProcess::poll_until([&] { return child.catches_stop_signals(); }));
    child.signal(sig);
    ChildResult r = child.wait();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string log = read_text(work_ / "logs" / "vaultra_provider.log");
    const char* expected[] = {
        " INFO nimbra_keystead_common::logging - File logger initialized with `Info` log level.\n",
        " INFO nimbra_keystead_common::win_service - Service 'NimbraKeystead-Vaultra' not "
        "launched by SCM; running in foreground (Ctrl+C to stop)\n",
        " INFO nimbra_keystead_common::win_service - Received Ctrl+C, shutting down\n",
        " INFO nimbra_vaultra_provider - Vaultra workload shutting down\n",
    };
    std::size_t pos = 0;
    for (const char* line : expected) {
      auto at = log.find(line, pos);
      ASSERT_NE(at, std::string::npos) << line << "\nin:\n" << log;
      pos = at;
    }
    // Each line starts with a local ISO-8601 time with its UTC offset.
    EXPECT_THAT(log.substr(0, log.find('\n')),
                ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}"
                                        "(\\.[0-9]+)?\\+00:00 INFO .*"));
  }
}

// A stop signal at any moment of the start is a clean stop: held from the first instruction of
// the program until the run listens for it, never lost and never ending the process half set up.
// (Before the program's own code runs, the signal's default action still ends it: then there is
// no log yet.)
TEST_F(AgentProcess, StopSignalDuringStartUpStopsTheRun) {
  std::ofstream(program_data_ / "NIMBRA" / "Keystead" / "config.toml")
      << "[capabilities.vaultra]\nhttp_port = 0\nvalidate_credentials = false\n";
  // Every half millisecond through the first 20 (where the start sets itself up), then a few
  // later moments for slower builds.
  std::vector<std::chrono::microseconds> delays;
  for (int i = 0; i < 40; ++i) delays.emplace_back(500 * i);
  for (int ms : {30, 60, 120, 240}) delays.emplace_back(ms * 1000);
  int clean = 0;
  for (const auto delay : delays) {
    SCOPED_TRACE(delay.count());
    fs::remove_all(work_ / "logs");
    ChildProcess child(kExe, {"vlt", "start"}, work_, env());
    std::this_thread::sleep_for(delay);
    child.signal(SIGTERM);
    ChildResult r = child.wait(std::chrono::seconds(20));
    if (r.status == -SIGTERM) {
      EXPECT_FALSE(fs::exists(work_ / "logs")) << "ended by the signal after its start";
      continue;
    }
    EXPECT_EQ(r.status, 0) << r.err;  // never hung until killed
    EXPECT_EQ(r.err, "");
    EXPECT_THAT(read_text(work_ / "logs" / "vaultra_provider.log"),
                HasSubstr("Received Ctrl+C, shutting down"));
    ++clean;
  }
  EXPECT_GT(clean, 0);
}

// A leftover of an interrupted log roll that is not a regular file (a FIFO would block its
// recovery, and the stop that waits for the recovery) is skipped, named on the terminal.
TEST_F(AgentProcess, LeftoverRollThatIsNotAFileIsSkipped) {
  std::ofstream(program_data_ / "NIMBRA" / "Keystead" / "config.toml")
      << "[capabilities.vaultra]\nhttp_port = 0\nvalidate_credentials = false\n";
  const fs::path archive = work_ / "logs" / "archive";
  fs::create_directories(archive);
  // A process id above any the system hands out: the roll's process has ended.
  const fs::path leftover = archive / ".vaultra_provider.rolling-999999999-1";
  ASSERT_EQ(::mkfifo(leftover.c_str(), 0600), 0);
  ChildProcess child(kExe, {"vlt", "start"}, work_, env());
  ASSERT_TRUE(ChildProcess::poll_until([&] { return child.catches_stop_signals(); }));
  child.signal(SIGTERM);
  ChildResult r = child.wait(std::chrono::seconds(20));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "Skipped " + leftover.string() + " in the log archive: not a regular file\n");
  EXPECT_TRUE(fs::exists(leftover));  // left where it was
}

TEST_F(AgentProcess, CertificateAutomationRunsWithItsDryRunLog) {
  auto cfg =
      write_config("sgl.toml", "[capabilities.sgl]\nenabled = true\n[telemetry]\ndry_run = true\n");
  ChildProcess child(kExe, {"sgl", "start", "--config", cfg.string()}, work_, env());
  ASSERT_TRUE(ChildProcess::poll_until([&] { return child.catches_stop_signals(); }));
  child.signal(SIGTERM);
  ChildResult r = child.wait();
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string log = read_text(work_ / "logs" / "sgl_provider.log");
  EXPECT_THAT(log, HasSubstr("Service 'NimbraKeystead-SGL' not launched by SCM"));
  EXPECT_THAT(log, HasSubstr(" INFO sigilon_provider::scheduler - SGL Scheduler shutting down\n"));
  EXPECT_THAT(log, HasSubstr(" INFO sigilon_provider::run - SGL provider stopped\n"));
  EXPECT_TRUE(fs::exists(work_ / "logs" / "sgl_provider_telemetry_dryrun.log"));
}

TEST_F(AgentProcess, ConsoleLoggingWritesNoFiles) {
  auto cfg = write_config("console.toml",
                          "[logging]\nlog_to_file = false\n[capabilities.vaultra]\n"
                          "http_port = 0\nvalidate_credentials = false\n");
  ChildProcess child(kExe, {"vlt", "start", "-c", cfg.string()}, work_, env());
  ASSERT_TRUE(ChildProcess::poll_until([&] { return child.catches_stop_signals(); }));
  child.signal(SIGINT);
  ChildResult r = child.wait();
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, HasSubstr("Console logger initialized with `Info` log level."));
  EXPECT_THAT(r.out, HasSubstr("Vaultra workload shutting down"));
  EXPECT_FALSE(fs::exists(work_ / "logs"));
}

TEST_F(AgentProcess, ReloadRunsTheScriptBesideTheExecutable) {
  // The script validates the configuration through the executable and, with no service
  // manager running the unit, says how to start the service.
  auto cfg = write_config("sgl.toml", "[capabilities.sgl]\nenabled = true\n");
  auto r = run({"sgl", "reload", "-C", cfg.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out,
              HasSubstr("{\"enabledCapabilities\":[\"vaultra\",\"sgl\"],\"certificates\":[]}\n"));
  EXPECT_THAT(r.out, HasSubstr("sgl start --config " + cfg.string()));

  r = run({"sgl", "reload", "-C", (dir_ / "missing.toml").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("Error: reload failed with exit code: 1\n"));
  r = run({"sgl", "reload"}, /*with_programdata=*/false);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("Error: PROGRAMDATA environment variable is not set\n"));
  EXPECT_THAT(r.err, HasSubstr("Error: reload failed with exit code: 1\n"));
}

}  // namespace
}  // namespace keystead
