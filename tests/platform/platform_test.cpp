#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "platform/dir_handle.h"
#include "platform/file_access.h"
#include "platform/file_read.h"
#include "platform/os_error.h"
#include "platform/private_file.h"
#include "platform/process.h"
#include "platform/resource_limits.h"
#include "platform/service_manager.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "keystead-platform-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string run_capture(const std::string& cmd) {
  std::string out;
  std::unique_ptr<FILE, decltype(&pclose)> p(::popen(cmd.c_str(), "r"), &pclose);
  char buf[512];
  while (p && std::fgets(buf, sizeof buf, p.get())) out += buf;
  return out;
}

TEST(OsError, DisplayText) {
  EXPECT_EQ(OsError{2}.to_string(), "No such file or directory (os error 2)");
}

TEST(Process, ExitCodesSignalsAndStartFailures) {
  auto ok = run_and_wait("/bin/sh", {"-c", "exit 0"});
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->success());
  auto three = run_and_wait("/bin/sh", {"-c", "exit 3"});
  ASSERT_TRUE(three);
  EXPECT_EQ(three->to_string(), "exit code: 3");
  auto killed = run_and_wait("/bin/sh", {"-c", "kill -9 $$"});
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->to_string(), "signal: 9 (SIGKILL)");
  // Arguments are passed as they are, never through a shell.
  auto literal = run_and_wait("/bin/sh", {"-c", "test \"$1\" = 'a b;c'", "sh", "a b;c"});
  ASSERT_TRUE(literal);
  EXPECT_TRUE(literal->success());
  auto missing = run_and_wait("/nonexistent/program", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ENOENT);
  auto exe = current_executable_path();
  ASSERT_TRUE(exe);
  EXPECT_EQ(fs::path(*exe).filename(), "platform_test");
}

TEST(Process, TimeLimitStopsAHangingChild) {
  using namespace std::chrono_literals;
  const auto start = std::chrono::steady_clock::now();
  auto hung = run_and_wait("/bin/sh", {"-c", "exec sleep 60"}, 200ms);
  ASSERT_TRUE(hung);
  EXPECT_EQ(hung->kind, ExitStatus::Kind::TimedOut);
  EXPECT_FALSE(hung->success());
  EXPECT_EQ(hung->to_string(), "time limit of 1s exceeded");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  auto quick = run_and_wait("/bin/sh", {"-c", "exit 4"}, 60s);
  ASSERT_TRUE(quick);
  EXPECT_EQ(quick->to_string(), "exit code: 4");
}

TEST(Process, ChildrenGetDefaultSignalDispositions) {
  // This process may ignore SIGPIPE; its children must not inherit that.
  auto previous = std::signal(SIGPIPE, SIG_IGN);
  auto r = run_and_wait(
      "/bin/sh",
      {"-c",
       "m=$(sed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status); [ $(( 0x$m & 4096 )) -eq 0 ]"});
  std::signal(SIGPIPE, previous);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->to_string(), "exit code: 0");
}

// The one spawner: captured streams bounded and counted, a stop request, a process group, and
// only the standard streams in the child.
TEST(Process, CapturedOutputStopAndInheritedDescriptors) {
  SpawnRequest rq;
  rq.program = "/bin/sh";
  rq.args = {"-c", "printf out; printf err >&2; head -c 100000 /dev/zero; exit 5"};
  rq.capture_output = true;
  rq.output_limit = 10;
  auto ran = run_process(rq);
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->status.to_string(), "exit code: 5");
  EXPECT_EQ(ran->out, std::string("out") + std::string(7, '\0'));
  EXPECT_EQ(ran->out_dropped, 100003u - 10u);
  EXPECT_EQ(ran->err, "err");
  EXPECT_EQ(ran->err_dropped, 0u);

  // A descriptor opened without close-on-exec stays behind.
  TempDir dir;
  const int leaked = ::open((dir.path() / "f").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(leaked, 3);
  rq.args = {"-c", "ls /proc/$$/fd"};
  rq.output_limit = 1000;
  ran = run_process(rq);
  ::close(leaked);
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->out, "0\n1\n2\n");

  // A stop request ends the child and the grandchildren of its group.
  std::atomic<bool> stop{false};
  rq.args = {"-c", "sleep 60 & sleep 60; wait"};
  rq.stop = &stop;
  rq.own_process_group = true;
  rq.stop_grace = std::chrono::milliseconds(200);
  int seen_pid = -1;
  rq.on_pid = [&](int pid) {
    if (pid > 0) {
      seen_pid = pid;
      stop = true;
    }
  };
  const auto start = std::chrono::steady_clock::now();
  ran = run_process(rq);
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->status.kind, ExitStatus::Kind::Stopped);
  EXPECT_EQ(ran->status.to_string(), "stopped");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  ASSERT_GT(seen_pid, 0);
  // No member of the group is left. The killed grandchildren count until whoever inherited them
  // (init) has reaped them: give that a moment.
  const auto reaped_by = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (::kill(-seen_pid, 0) == 0 && std::chrono::steady_clock::now() < reaped_by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(::kill(-seen_pid, 0), 0);
}

// The guarded read: regular files up to a limit, nothing else.
TEST(FileRead, OnlyRegularFilesWithinTheLimit) {
  TempDir dir;
  const auto file = dir.path() / "token";
  std::ofstream(file) << "abc";
  auto ok = read_regular_file(file.string(), 3);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "abc");
  EXPECT_EQ(read_regular_file(file.string(), 2).error().to_string(), "file is larger than 2 bytes");
  const auto fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Files the kernel makes up as they are read (size 0, content without end or with secrets of
  // the process) are not regular files of ours either.
  for (const std::string& p : {fifo.string(), std::string("/dev/zero"), dir.path().string(),
                               std::string("/proc/self/environ"), std::string("/proc/self/status"),
                               std::string("/sys/kernel/mm/transparent_hugepage/enabled")}) {
    if (!fs::exists(p)) continue;
    auto r = read_regular_file(p, 1 << 20);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().to_string(), "not a regular file");
    EXPECT_EQ(r.error().code().message(), "not a regular file");
  }
  auto missing = read_regular_file((dir.path() / "none").string(), 10);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "No such file or directory (os error 2)");
  EXPECT_EQ(missing.error().code(), std::errc::no_such_file_or_directory);
}

// The rules of the secure directory handle, one row per way a tree others can write into can
// lead elsewhere.
TEST(SecureDir, PathRules) {
  TempDir dir;
  const fs::path root = dir.path() / "root";
  fs::create_directories(root / "sub" / "deeper");
  fs::create_directories(dir.path() / "outside");
  fs::create_directory_symlink(dir.path() / "outside", root / "link");
  fs::create_directory_symlink(root, dir.path() / "rootlink");
  std::ofstream(root / "file") << "x";
  fs::create_directories(dir.path() / "up");
  fs::create_directory_symlink(dir.path(), dir.path() / "up" / "d");

  struct Row {
    const char* what;
    std::string open;     // the path opened
    std::string beneath;  // then this name beneath it ("" for none)
    int error;            // 0: opens
  } rows[] = {
      {"the directory", root.string(), "", 0},
      {"a subdirectory", root.string(), "sub", 0},
      {"a link higher up is resolved", (dir.path() / "up" / "d" / "root").string(), "sub", 0},
      {"a link in the last place", (dir.path() / "rootlink").string(), "", ELOOP},
      {"a link beneath", root.string(), "link", ELOOP},
      {"dot-dot beneath", root.string(), "..", EINVAL},
      {"a path beneath", root.string(), "sub/deeper", EINVAL},
      {"missing", (root / "none").string(), "", ENOENT},
      {"missing beneath", root.string(), "none", ENOENT},
      {"not a directory", (root / "file").string(), "", ENOTDIR},
      {"not a directory beneath", root.string(), "file", ENOTDIR},
  };
  for (const auto& row : rows) {
    auto opened = SecureDir::open(row.open);
    if (opened && !std::string_view(row.beneath).empty()) opened = opened->open_dir(row.beneath);
    if (row.error == 0) {
      ASSERT_TRUE(opened) << row.what << ": " << opened.error().to_string();
      EXPECT_TRUE(opened->verify()) << row.what;
    } else {
      ASSERT_FALSE(opened) << row.what;
      EXPECT_EQ(opened.error().code, row.error) << row.what;
    }
  }
  auto held = SecureDir::open(root.string());
  ASSERT_TRUE(held);
  EXPECT_EQ(held->path(), fs::canonical(root).string());
  EXPECT_EQ(held->open_dir("").error().code, EINVAL);

  // Operations beneath: create, rename without replacing, entries, unlink; none through a link.
  auto sub = held->open_dir("sub");
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->path(), fs::canonical(root).string() + "/sub");
  auto created = sub->create_new("a.tmp", 0600);
  ASSERT_TRUE(created);
  EXPECT_TRUE(*sub->holds(created->get()));
  EXPECT_EQ(sub->create_new("a.tmp", 0600).error().code, EEXIST);
  ASSERT_TRUE(sub->rename_noreplace("a.tmp", "a"));
  ASSERT_TRUE(sub->create_new("b", 0600));
  EXPECT_EQ(sub->rename_noreplace("b", "a").error().code, EEXIST);
  EXPECT_EQ(sub->rename_noreplace("b", "../b").error().code, EINVAL);
  ASSERT_TRUE(sub->create_new("r", 0600));
  ASSERT_TRUE(sub->rename_replace("r", "b"));
  EXPECT_FALSE(fs::exists(root / "sub" / "r"));
  EXPECT_EQ(sub->rename_replace("b", "../b").error().code, EINVAL);
  EXPECT_EQ(sub->open_entry("deeper").error().code, EISDIR);
  fs::create_symlink(root / "file", root / "sub" / "l");
  auto link = sub->open_entry("l");
  ASSERT_TRUE(link);
  EXPECT_TRUE(handle_info(link->get())->is_link());
  EXPECT_EQ(held->create_new("link/x", 0600).error().code, EINVAL);
  auto a = sub->open_entry("a");
  ASSERT_TRUE(a);
  EXPECT_EQ(sub->unlink_if_same("b", a->get()).error().code, ESTALE);
  ASSERT_TRUE(sub->unlink_if_same("a", a->get()));
  ASSERT_TRUE(sub->unlink("b"));
  EXPECT_TRUE(fs::is_empty(dir.path() / "outside"));

  // Swapped: a held directory renamed away and replaced no longer verifies, and the entries it
  // holds are no longer in the place named.
  auto b = sub->create_new("c", 0600);
  ASSERT_TRUE(b);
  fs::rename(root / "sub", root / "moved");
  fs::create_directory(root / "sub");
  EXPECT_EQ(sub->verify().error().code, EXDEV);
  EXPECT_EQ(sub->path(), fs::canonical(root).string() + "/sub");
}

TEST(OpenFileLimit, RaisedTowardsTheHardLimitOnly) {
  auto now = raise_open_file_limit(0);
  ASSERT_TRUE(now);
  auto raised = raise_open_file_limit(now->hard + 1000);
  ASSERT_TRUE(raised);
  EXPECT_EQ(raised->soft, raised->hard);
  EXPECT_EQ(raised->hard, now->hard);
}

TEST(ServiceManager, LinuxNeverRunsAsAServiceAndKnownControls) {
  auto sm = linux_service_manager();
  bool ran = false;
  auto r = sm->start_dispatcher("NimbraKeystead-Vaultra", [&] { ran = true; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().os_code, kErrorFailedServiceControllerConnect);
  EXPECT_EQ(r.error().to_string(), "IO error in winapi call");
  EXPECT_FALSE(ran);
  EXPECT_EQ(service_control_from_code(1), ServiceControl::Stop);
  EXPECT_EQ(service_control_from_code(4), ServiceControl::Interrogate);
  EXPECT_EQ(service_control_from_code(5), ServiceControl::Shutdown);
  EXPECT_EQ(service_control_from_code(0xF), ServiceControl::Preshutdown);
  EXPECT_EQ(service_control_from_code(0), std::nullopt);
  EXPECT_EQ(service_control_from_code(0x20), std::nullopt);
}

TEST(FileAccess, GrantReadAccessShowsInGetfacl) {
  TempDir dir;
  const fs::path file = dir.path() / "key.pem";
  std::ofstream(file) << "secret";
  ::chmod(file.c_str(), 0600);
  auto first = grant_read_access(file.string(), TrusteeKind::User, "daemon");
  if (!first && first.error().kind == FileAccessError::Kind::Unsupported) {
    GTEST_SKIP() << "the temporary directory's file system has no ACLs: " << first.error().text;
  }
  ASSERT_TRUE(first) << first.error().text;
  ASSERT_TRUE(grant_read_access(file.string(), TrusteeKind::Group, "nogroup"));
  // Granting twice widens the same entry instead of adding another.
  ASSERT_TRUE(grant_read_access(file.string(), TrusteeKind::User, "daemon"));
  const std::string acl = run_capture("getfacl -cp " + file.string() + " 2>/dev/null");
  EXPECT_THAT(acl, HasSubstr("user::rw-\n"));
  EXPECT_THAT(acl, HasSubstr("user:daemon:r--\n"));
  EXPECT_THAT(acl, HasSubstr("group:nogroup:r--\n"));
  EXPECT_THAT(acl, HasSubstr("mask::r--\n"));
  EXPECT_THAT(acl, HasSubstr("other::---\n"));
  EXPECT_EQ(acl.find("user:daemon"), acl.rfind("user:daemon"));
}

TEST(FileAccess, UnknownTrusteeChangesNothing) {
  TempDir dir;
  const fs::path file = dir.path() / "cert.pem";
  std::ofstream(file) << "cert";
  const std::string before = run_capture("getfacl -cp " + file.string() + " 2>/dev/null");
  auto r = grant_read_access(file.string(), TrusteeKind::User, "no-such-user-keystead");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, FileAccessError::Kind::NotFound);
  EXPECT_EQ(r.error().text, "no such user: 'no-such-user-keystead'");
  auto g = grant_read_access(file.string(), TrusteeKind::Group, "no-such-group-keystead");
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().text, "no such group: 'no-such-group-keystead'");
  EXPECT_EQ(run_capture("getfacl -cp " + file.string() + " 2>/dev/null"), before);
  auto missing = grant_read_access((dir.path() / "missing").string(), TrusteeKind::User, "daemon");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, FileAccessError::Kind::NotFound);
  EXPECT_THAT(missing.error().text, HasSubstr("(os error 2)"));
}

TEST(FileAccess, RealPathAndMountMode) {
  TempDir dir;
  fs::create_directories(dir.path() / "a" / "b");
  fs::create_symlink(dir.path() / "a", dir.path() / "link");
  auto canonical = fs::canonical(dir.path() / "a" / "b").string();
  EXPECT_EQ(real_path((dir.path() / "a" / ".." / "a" / "b").string()).value(), canonical);
  EXPECT_EQ(real_path((dir.path() / "link" / "b").string()).value(), canonical);
  EXPECT_EQ(real_path((dir.path() / "missing").string()).error().code, ENOENT);
  EXPECT_EQ(is_read_only_mount(dir.path().string()).value(), false);
  if (fs::exists("/proc/sys")) {
    // procfs's sys tree is usually mounted read-only inside containers; either way it answers.
    EXPECT_TRUE(is_read_only_mount("/proc/sys").has_value());
  }
  EXPECT_EQ(is_read_only_mount((dir.path() / "missing").string()).error().code, ENOENT);
}

}  // namespace
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(PrivateFile, ReplacesWholeWithModeAndEntriesBeforeTheRename) {
  TempDir dir;
  const fs::path target = dir.path() / "key.pem";
  std::ofstream(target) << "old";
  ::chmod(target.c_str(), 0644);
  ASSERT_TRUE(write_file_atomically(target.string(), "new key", PrivateAccess{}));
  EXPECT_EQ(run_capture("cat " + target.string()), "new key");
  EXPECT_EQ(mode_of(target), 0600u);
  PrivateAccess shared;
  shared.mode = 0644;
  ASSERT_TRUE(write_file_atomically(target.string(), "config", shared));
  EXPECT_EQ(mode_of(target), 0644u);
  PrivateAccess granted;
  granted.grants.push_back({TrusteeKind::User, "daemon"});
  auto with_entry = write_file_atomically(target.string(), "key", granted);
  ASSERT_TRUE(with_entry) << with_entry.error().text;
  const std::string acl = run_capture("getfacl -cp " + target.string() + " 2>/dev/null");
  EXPECT_THAT(acl, HasSubstr("user:daemon:r--\n"));
  EXPECT_THAT(acl, HasSubstr("group::---\n"));
  EXPECT_THAT(acl, HasSubstr("other::---\n"));
  // A fixed temporary name: a leftover of that name is replaced.
  std::ofstream(dir.path() / ".key.pem.tmp") << "junk";
  ASSERT_TRUE(write_file_atomically(target.string(), "fixed", PrivateAccess{},
                                    std::string(".key.pem.tmp")));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"key.pem"});
  // A directory that is not there: nothing is created, the system's text comes back.
  auto missing = write_file_atomically((dir.path() / "no" / "key.pem").string(), "x", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os_code, ENOENT);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"key.pem"});
}

TEST(PrivateFile, SetPrivateAccessCorrectsModeAndEntriesAndSaysWhat) {
  TempDir dir;
  const fs::path file = dir.path() / "key.pem";
  std::ofstream(file) << "key";
  ::chmod(file.c_str(), 0644);
  auto mode = set_private_access(file.string(), PrivateAccess{});
  ASSERT_TRUE(mode) << mode.error().text;
  EXPECT_EQ(*mode, std::optional<std::string>("mode 0644 -> 0600"));
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(set_private_access(file.string(), PrivateAccess{}).value(), std::nullopt);
  // An entry the configuration no longer gives is taken away.
  ASSERT_TRUE(grant_read_access(file.string(), TrusteeKind::Group, "nogroup"));
  auto entries = set_private_access(file.string(), PrivateAccess{});
  ASSERT_TRUE(entries);
  ASSERT_TRUE(entries->has_value());
  EXPECT_THAT(**entries, HasSubstr("access entries "));
  EXPECT_THAT(**entries, HasSubstr("g:nogroup:r--"));
  EXPECT_THAT(run_capture("getfacl -cp " + file.string() + " 2>/dev/null"),
              ::testing::Not(HasSubstr("nogroup")));
  EXPECT_EQ(mode_of(file), 0600u);
  // A link in the file's place is not followed.
  fs::create_symlink(file, dir.path() / "link.pem");
  auto link = set_private_access((dir.path() / "link.pem").string(), PrivateAccess{});
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().os_code, ELOOP);
}

TEST(PrivateFile, LeftoversAreRemovedButNotFilesBeingWritten) {
  TempDir dir;
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "precious") << "keep";
  const fs::path certs = dir.path() / "certs";
  fs::create_directories(certs);
  std::ofstream(certs / ".tmpAb3xY9") << "-----BEGIN PRIVATE KEY-----";  // a killed write's
  std::ofstream(certs / ".tmpAb3xY") << "not the pattern";
  std::ofstream(certs / ".tmpAb3xY9.bak") << "not the pattern";
  std::ofstream(certs / "tmpAb3xY90") << "not the pattern";
  fs::create_symlink(outside / "precious", certs / ".tmpLink01");
  fs::create_directories(certs / ".tmpDir001");
  // A write of this process in progress in the same directory.
  auto pending = PendingFile::create(certs.string(), "in flight");
  ASSERT_TRUE(pending) << pending.error().text;
  const std::string in_flight = fs::path(pending->path()).filename().string();

  auto removed = remove_leftover_temp_files((dir.path() / "." / "certs").string());
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(fs::path(removed[0].path).filename(), ".tmpAb3xY9");
  EXPECT_FALSE(removed[0].error.has_value());
  std::vector<std::string> left = {".tmpAb3xY",  ".tmpAb3xY9.bak", ".tmpDir001",
                                   ".tmpLink01", "tmpAb3xY90",     in_flight};
  std::sort(left.begin(), left.end());
  EXPECT_EQ(names_in(certs), left);
  EXPECT_EQ(run_capture("cat " + (outside / "precious").string()), "keep");

  // Once moved into place, nothing of it is left to remove; a discarded one removes itself.
  ASSERT_TRUE(pending->commit((certs / "key.pem").string()));
  EXPECT_EQ(run_capture("cat " + (certs / "key.pem").string()), "in flight");
  { auto dropped = PendingFile::create(certs.string(), "dropped"); }
  EXPECT_TRUE(remove_leftover_temp_files(certs.string()).empty());
  EXPECT_TRUE(is_temp_file_name(".tmp0aZ9bY"));
  EXPECT_FALSE(is_temp_file_name(".tmp0aZ9b-"));
}

}  // namespace platform
