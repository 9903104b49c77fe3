#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/logging/appender.h"
#include "common/logging/capture.h"
#include "common/logging/init.h"
#include "common/logging/log.h"

namespace keystead::logging {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "keystead-log-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string gunzip(const fs::path& p) {
  gzFile f = ::gzopen(p.c_str(), "rb");
  EXPECT_NE(f, nullptr) << p;
  if (f == nullptr) return {};
  std::string out;
  char buf[4096];
  int n;
  while ((n = ::gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::gzclose(f);
  return out;
}

class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTz() {
    if (old_.empty())
      ::unsetenv("TZ");
    else
      ::setenv("TZ", old_.c_str(), 1);
    ::tzset();
  }

 private:
  std::string old_;
};

Record record_at(std::chrono::nanoseconds since_epoch, Level level, std::string_view target,
                 std::string_view message) {
  return Record{level, target, message,
                std::chrono::system_clock::time_point(
                    std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch))};
}

TEST(LogLayout, LocalTimeLevelTargetAndMessage) {
  using namespace std::chrono_literals;
  const auto base = 1714558272s;  // 2024-05-01T10:11:12Z
  {
    ScopedTz tz("UTC0");
    EXPECT_EQ(local_timestamp(std::chrono::system_clock::time_point(base)),
              "2024-05-01T10:11:12+00:00");
    EXPECT_EQ(local_timestamp(std::chrono::system_clock::time_point(base + 345ms)),
              "2024-05-01T10:11:12.345+00:00");
    EXPECT_EQ(local_timestamp(std::chrono::system_clock::time_point(base + 345600us)),
              "2024-05-01T10:11:12.345600+00:00");
    EXPECT_EQ(local_timestamp(std::chrono::system_clock::time_point(base + 1us + 5ns)),
              "2024-05-01T10:11:12.000001005+00:00");
  }
  {
    ScopedTz tz("XYZ-5:30");
    // (Each zone gets its own second: formatted seconds are cached per thread.)
    EXPECT_EQ(encode(Layout::Ordinary, record_at(base + 1s + 1ms, Level::Warn, "a::b", "hello")),
              "2024-05-01T15:41:13.001+05:30 WARN a::b - hello\n");
  }
  {
    ScopedTz tz("XYZ3");
    EXPECT_EQ(local_timestamp(std::chrono::system_clock::time_point(base + 2s)),
              "2024-05-01T07:11:14-03:00");
  }
  EXPECT_EQ(
      encode(Layout::MessageOnly, record_at(0ns, Level::Info, "telemetry_dryrun", "{\"a\":1}")),
      "{\"a\":1}\n");
}

class RecordingAppender final : public Appender {
 public:
  explicit RecordingAppender(std::vector<std::string>* out) : out_(out) {}
  void append(const Record& r) override {
    out_->push_back(std::string(level_name(r.level)) + " " + std::string(r.target) + " " +
                    std::string(r.message));
  }

 private:
  std::vector<std::string>* out_;
};

TEST(FrameworkLogger, RootLevelAndTheDryRunLogger) {
  struct Case {
    LevelFilter root;
    bool dry_run;
    bool dry_run_own_appender;
    std::vector<std::string> root_out;
    std::vector<std::string> dry_out;
  };
  const Case cases[] = {
      {LevelFilter::Info,
       false,
       false,
       {"ERROR m e", "WARN m w", "INFO m i", "INFO telemetry_dryrun t"},
       {}},
      {LevelFilter::Debug,
       false,
       false,
       {"ERROR m e", "WARN m w", "INFO m i", "DEBUG m d", "INFO telemetry_dryrun t",
        "DEBUG telemetry_dryrun::x td"},
       {}},
      {LevelFilter::Warn, false, false, {"ERROR m e", "WARN m w"}, {}},
      {LevelFilter::Error, false, false, {"ERROR m e"}, {}},
      {LevelFilter::None, false, false, {}, {}},
      // Dry run on the console: the dry-run logger passes Info records to the root's appender,
      // whatever the root's level.
      {LevelFilter::None, true, false, {"INFO telemetry_dryrun t"}, {}},
      {LevelFilter::Error, true, false, {"ERROR m e", "INFO telemetry_dryrun t"}, {}},
      // Dry run to files: its records go only to their own appender.
      {LevelFilter::Debug,
       true,
       true,
       {"ERROR m e", "WARN m w", "INFO m i", "DEBUG m d"},
       {"INFO telemetry_dryrun t"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << static_cast<int>(c.root) << c.dry_run);
    std::vector<std::string> root_out, dry_out;
    FrameworkLogger logger(
        std::make_unique<RecordingAppender>(&root_out), c.root, c.dry_run,
        c.dry_run_own_appender ? std::make_unique<RecordingAppender>(&dry_out) : nullptr);
    Logger* previous = replace_logger_for_test(&logger);
    error("m", "e");
    warn("m", "w");
    info("m", "i");
    debug("m", "d");
    trace("m", "never");
    info("telemetry_dryrun", "t");
    debug("telemetry_dryrun::x", "td");
    info("telemetry_dryrunner", "");  // not the dry-run logger: a different target
    replace_logger_for_test(previous);
    std::erase(root_out, "INFO telemetry_dryrunner ");
    EXPECT_EQ(root_out, c.root_out);
    EXPECT_EQ(dry_out, c.dry_out);
  }
}

TEST(RollingFileAppender, RollsOnlyPastTheLimitAndKeepsFiveArchives) {
  TempDir dir;
  const fs::path logs = dir.path() / "logs";
  auto built = RollingFileAppender::build(logs.string(), "svc", Layout::MessageOnly, 100);
  ASSERT_TRUE(built) << built.error().text();
  auto& app = **built;
  // 99 bytes + "\n" = exactly the limit: no roll.
  const std::string at_limit(99, 'a');
  app.append(record_at({}, Level::Info, "t", at_limit));
  app.flush();
  EXPECT_FALSE(fs::exists(logs / "archive"));
  EXPECT_EQ(fs::file_size(logs / "svc.log"), 100u);
  // One more byte takes it past the limit: rolled after the write.
  app.append(record_at({}, Level::Info, "t", ""));
  app.flush();
  EXPECT_EQ(fs::file_size(logs / "svc.log"), 0u);
  EXPECT_EQ(gunzip(logs / "archive" / "svc_0.gz"), at_limit + "\n\n");

  // Five more rolls, each file marked by its number: archives hold the newest five.
  for (int i = 1; i <= 6; ++i) {
    app.append(record_at({}, Level::Info, "t", std::string(100, static_cast<char>('0' + i))));
  }
  app.flush();
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(gunzip(logs / "archive" / ("svc_" + std::to_string(i) + ".gz")),
              std::string(100, static_cast<char>('0' + 6 - i)) + "\n");
  }
  EXPECT_FALSE(fs::exists(logs / "archive" / "svc_5.gz"));
  // Nothing else is left behind in the archive directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(logs / "archive"), fs::directory_iterator()), 5);
  for (int i = 0; i < 5; ++i) {
    std::string cmd =
        "gzip -t " + (logs / "archive" / ("svc_" + std::to_string(i) + ".gz")).string();
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
}

TEST(RollingFileAppender, AppendsToAnExistingFileAndRollsAtTheRealLimit) {
  TempDir dir;
  const fs::path logs = dir.path() / "logs";
  fs::create_directories(logs);
  { std::ofstream(logs / "svc.log") << "earlier\n"; }
  auto built = RollingFileAppender::build(logs.string(), "svc", Layout::MessageOnly);
  ASSERT_TRUE(built);
  auto& app = **built;
  // Fill to exactly 10,485,760 bytes: no roll.
  const std::string big(kRollSizeLimit - 8 - 1, 'x');
  app.append(record_at({}, Level::Info, "t", big));
  app.flush();
  EXPECT_EQ(fs::file_size(logs / "svc.log"), kRollSizeLimit);
  EXPECT_EQ(read_file(logs / "svc.log").substr(0, 8), "earlier\n");
  app.append(record_at({}, Level::Info, "t", "over"));
  app.flush();
  EXPECT_EQ(fs::file_size(logs / "svc.log"), 0u);
  const std::string archived = gunzip(logs / "archive" / "svc_0.gz");
  EXPECT_EQ(archived.size(), kRollSizeLimit + 5);
  EXPECT_EQ(archived.substr(archived.size() - 5), "over\n");
}

// Standard error of this process, captured into a file while the object lives.
class CapturedStderr {
 public:
  explicit CapturedStderr(const fs::path& file) : file_(file) {
    std::fflush(stderr);
    saved_ = ::dup(2);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~CapturedStderr() { restore(); }
  std::string text() {
    restore();
    return read_file(file_);
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  fs::path file_;
  int saved_ = -1;
};

TEST(RollingFileAppender, AFailedRollIsReportedOnceAndTheFileStaysBounded) {
  TempDir dir;
  const fs::path logs = dir.path() / "logs";
  fs::create_directories(logs);
  // A file where the archive directory belongs: every roll fails (whoever runs the test).
  { std::ofstream(logs / "archive") << "in the way"; }
  CapturedStderr err(dir.path() / "stderr");
  {
    auto built = RollingFileAppender::build(logs.string(), "svc", Layout::MessageOnly, 100);
    ASSERT_TRUE(built) << built.error().text();
    for (int i = 0; i < 50; ++i) {
      (*built)->append(record_at({}, Level::Info, "t", std::string(30, 'x')));
      EXPECT_LE(fs::file_size(logs / "svc.log"), 100u);
    }
    (*built)->flush();
  }
  const std::string text = err.text();
  EXPECT_EQ(text,
            "Log file " + (logs / "svc.log").string() + " could not be rolled into " +
                (logs / "archive").string() +
                ": Not a directory (os error 20); it is emptied each time it passes 100 bytes "
                "until rolling works again\n");
}

// A full disk while compressing a rolled file: the rolled history stays, uncompressed, in the
// window, and the failure is reported once. The file-size limit stands in for the full disk:
// random bytes do not compress, so their gzip form is a little larger than the lines.
TEST(RollingFileAppender, ARolledFileThatCannotBeCompressedIsKeptAndReportedOnce) {
  TempDir dir;
  const fs::path logs = dir.path() / "logs";
  const fs::path archive = logs / "archive";
  auto built = RollingFileAppender::build(logs.string(), "svc", Layout::MessageOnly, 1000);
  ASSERT_TRUE(built) << built.error().text();
  std::string noise;
  std::uint32_t x = 12345;
  for (int i = 0; i < 1100; ++i) {
    x = x * 1103515245u + 12345u;
    noise += static_cast<char>(x >> 24);
  }
  CapturedStderr err(dir.path() / "stderr");
  struct rlimit saved {};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 1010;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  for (int roll = 0; roll < 2; ++roll) {
    (*built)->append(record_at({}, Level::Info, "t", noise.substr(0, 1000 + roll)));
    (*built)->flush();
  }
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(read_file(archive / "svc_0.log"), noise.substr(0, 1001) + "\n");
  EXPECT_EQ(read_file(archive / "svc_1.log"), noise.substr(0, 1000) + "\n");
  EXPECT_EQ(err.text(), "Rolled log file could not be compressed into " +
                            (archive / "svc_0.gz").string() +
                            ": File too large (os error 27); kept uncompressed as " +
                            (archive / "svc_0.log").string() + "\n");
  // With room again the next roll is compressed, and the kept files move up the window.
  (*built)->append(record_at({}, Level::Info, "t", std::string(1000, 'z')));
  (*built)->flush();
  EXPECT_EQ(gunzip(archive / "svc_0.gz"), std::string(1000, 'z') + "\n");
  EXPECT_EQ(read_file(archive / "svc_1.log"), noise.substr(0, 1001) + "\n");
  EXPECT_EQ(read_file(archive / "svc_2.log"), noise.substr(0, 1000) + "\n");
  EXPECT_FALSE(fs::exists(archive / "svc_1.gz"));
}

// The log file is never reached through a link in its place (lines would be appended to
// whatever file it names); new files are 0640 and new directories 0750, whatever the umask.
TEST(RollingFileAppender, LinkRefusedAndModesOfNewFiles) {
  TempDir dir;
  const fs::path logs = dir.path() / "logs";
  fs::create_directories(logs);
  { std::ofstream(dir.path() / "precious.txt") << "keep"; }
  fs::create_symlink("../precious.txt", logs / "svc.log");
  auto linked = RollingFileAppender::build(logs.string(), "svc", Layout::MessageOnly);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().text(), "cannot open log file " + (logs / "svc.log").string() +
                                       ": it is a symbolic link, which is not followed");
  EXPECT_EQ(read_file(dir.path() / "precious.txt"), "keep");
  fs::remove(logs / "svc.log");
  fs::create_hard_link(dir.path() / "precious.txt", logs / "svc.log");
  auto hard = RollingFileAppender::build(logs.string(), "svc", Layout::MessageOnly);
  ASSERT_FALSE(hard);
  EXPECT_EQ(hard.error().text(), "cannot open log file " + (logs / "svc.log").string() +
                                     ": it has other names (a hard link), which is not followed");
  EXPECT_EQ(read_file(dir.path() / "precious.txt"), "keep");
  ASSERT_EQ(::mkfifo((logs / "fifo.log").c_str(), 0600), 0);
  auto fifo = RollingFileAppender::build(logs.string(), "fifo", Layout::MessageOnly);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().text(),
            "cannot open log file " + (logs / "fifo.log").string() + ": not a regular file");

  const mode_t old_umask = ::umask(0);
  const fs::path fresh = dir.path() / "new" / "logs";
  auto built = RollingFileAppender::build(fresh.string(), "svc", Layout::MessageOnly, 10);
  ::umask(old_umask);
  ASSERT_TRUE(built) << built.error().text();
  (*built)->append(record_at({}, Level::Info, "t", "past the limit"));
  (*built)->flush();
  auto mode = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode(dir.path() / "new"), 0750u);
  EXPECT_EQ(mode(fresh), 0750u);
  EXPECT_EQ(mode(fresh / "svc.log"), 0640u);
  EXPECT_EQ(mode(fresh / "archive"), 0750u);
  EXPECT_EQ(mode(fresh / "archive" / "svc_0.gz"), 0640u);
}

TEST(RollingFileAppender, FinishesRollsThatAnEndedProcessLeftHalfDone) {
  TempDir dir;
  const fs::path logs = dir.path() / "logs";
  const fs::path archive = logs / "archive";
  fs::create_directories(archive);
  // A process id that no process has: the process that left these files has ended.
  const std::string dead = "2147483647";
  { std::ofstream(archive / (".svc.rolling-" + dead + "-1")) << "older\n"; }
  { std::ofstream(archive / (".svc.rolling-" + dead + "-2")) << "newer\n"; }
  const auto t = fs::last_write_time(archive / (".svc.rolling-" + dead + "-2"));
  fs::last_write_time(archive / (".svc.rolling-" + dead + "-1"), t - std::chrono::seconds(5));
  { std::ofstream(archive / ("svc_0.gz." + dead + ".tmp")) << "partial"; }
  { std::ofstream(archive / "svc_1.gz.tmp") << "partial"; }
  // Files of a running process (this one) and of other logs are left alone.
  const std::string alive = std::to_string(::getpid());
  { std::ofstream(archive / (".svc.rolling-" + alive + "-9")) << "in progress\n"; }
  { std::ofstream(archive / (".other.rolling-" + dead + "-1")) << "not ours\n"; }

  auto built = RollingFileAppender::build(logs.string(), "svc", Layout::MessageOnly, 100);
  ASSERT_TRUE(built) << built.error().text();
  (*built)->flush();
  EXPECT_EQ(gunzip(archive / "svc_0.gz"), "newer\n");
  EXPECT_EQ(gunzip(archive / "svc_1.gz"), "older\n");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(archive)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_THAT(names, ElementsAre(".other.rolling-" + dead + "-1", ".svc.rolling-" + alive + "-9",
                                 "svc_0.gz", "svc_1.gz"));
}

TEST(RollingFileAppender, UnwritableDirectoryIsAnError) {
  TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  auto built =
      RollingFileAppender::build((dir.path() / "file" / "logs").string(), "svc", Layout::Ordinary);
  ASSERT_FALSE(built);
  // The error names the path it failed on.
  EXPECT_EQ(built.error().text(), "cannot create log directory " +
                                      (dir.path() / "file" / "logs").string() +
                                      ": Not a directory (os error 20)");
  auto bad = RollingFileAppender::build("/tmp/\xFF", "svc", Layout::Ordinary);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "log directory /tmp/\xEF\xBF\xBD is not valid UTF-8");
  EXPECT_EQ(bad.error().kind(), LoggingError::Kind::DirectoryNotUtf8);
}

// Installs the process-wide logger: the only test in this binary that does.
TEST(InitLogging, InstallsOnceAndLogsTheStartLine) {
  TempDir dir;
  const fs::path logs = dir.path() / "logs";
  ASSERT_TRUE(init_logging({true, true, LevelFilter::Warn}, "vaultra_provider", logs.string()));
  warn("nimbra_keystead", "configured warning");
  info("nimbra_keystead", "filtered out");
  info("telemetry_dryrun", "{}", "{\"record\":1}");
  // A second call keeps the first logger.
  ASSERT_TRUE(init_logging({false, false, LevelFilter::Debug}, "other", logs.string()));
  info("nimbra_keystead", "still filtered");
  flush();
  const std::string main_log = read_file(logs / "vaultra_provider.log");
  EXPECT_THAT(main_log, ::testing::HasSubstr(" WARN nimbra_keystead - configured warning\n"));
  EXPECT_THAT(main_log, ::testing::Not(::testing::HasSubstr("filtered")));
  EXPECT_THAT(main_log, ::testing::Not(::testing::HasSubstr("record")));
  EXPECT_EQ(read_file(logs / "vaultra_provider_telemetry_dryrun.log"), "{\"record\":1}\n");
  EXPECT_FALSE(fs::exists(logs / "other.log"));
  auto again = set_logger(nullptr);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), LoggingError::Kind::AlreadyInitialized);
  EXPECT_EQ(again.error().text(),
            "attempted to set a logger after the logging system was already initialized");
  // Taken out of the process-wide slot, the installed logger is this test's to free.
  delete replace_logger_for_test(nullptr);
}

TEST(InitLogging, StartLineAtInfo) {
  testing::ScopedLogCapture capture;
  TempDir dir;
  ASSERT_TRUE(init_logging({false, false, LevelFilter::Info}, "x", (dir.path() / "l").string()));
  EXPECT_THAT(capture.lines(),
              ElementsAre("INFO nimbra_keystead_common::logging - Console logger initialized "
                          "with `Info` log level."));
}

}  // namespace
}  // namespace keystead::logging
