#pragma once

// Test helper: runs the built executable as a child process in a directory of its own, with
// a chosen environment, its output going to files.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/wait.h"

namespace keystead::testing {

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct ChildResult {
  int status = -1;  // exit status, or -signal when killed
  std::string out, err;
};

class ChildProcess {
 public:
  // `stdout_fd`, when given, becomes the child's standard output instead of a file. With
  // `own_group` the child leads a process group of its own, as a terminal or a service manager
  // starts it; signal_group then reaches the child and whatever shares its group.
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::filesystem::path& cwd, const std::map<std::string, std::string>& env,
               int stdout_fd = -1, bool own_group = false)
      : cwd_(cwd) {
    std::vector<std::string> argv_s{program};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s;
    for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    out_path_ = cwd / ".child-stdout";
    err_path_ = cwd / ".child-stderr";
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (stdout_fd >= 0) {
      posix_spawn_file_actions_adddup2(&fa, stdout_fd, 1);
    } else {
      posix_spawn_file_actions_addopen(&fa, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0644);
    }
    posix_spawn_file_actions_addopen(&fa, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The child starts with the three streams only, whatever this process inherited.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (own_group) {
      posix_spawnattr_setpgroup(&attr, 0);
      posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    }
    if (::posix_spawn(&pid_, program.c_str(), &fa, &attr, argv.data(), envp.data()) != 0) {
      pid_ = -1;
    }
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
  }
  ~ChildProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid() const { return pid_; }

  // True once the child catches both SIGINT and SIGTERM (its stop listener is set up).
  bool catches_stop_signals() const {
    std::string status = read_text("/proc/" + std::to_string(pid_) + "/status");
    auto pos = status.find("SigCgt:");
    if (pos == std::string::npos) return false;
    unsigned long long mask = std::stoull(status.substr(pos + 7), nullptr, 16);
    return (mask & (1ull << (SIGINT - 1))) && (mask & (1ull << (SIGTERM - 1)));
  }

  // Polls `ready` every few milliseconds, up to `limit` (stretched in sanitizer builds); false
  // when it never held.
  template <class F>
  static bool poll_until(F ready, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + test_support::scaled_limit(limit);
    while (std::chrono::steady_clock::now() < end) {
      if (ready()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return ready();
  }

  void signal(int sig) const { ::kill(pid_, sig); }
  // To the child's whole process group (a child started with `own_group`).
  void signal_group(int sig) const { ::kill(-pid_, sig); }

  // Waits for the child to end (killing it after `limit`).
  ChildResult wait(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    ChildResult r;
    int status = 0;
    bool ended = poll_until([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
    if (!ended) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    r.out = read_text(out_path_);
    r.err = read_text(err_path_);
    return r;
  }

 private:
  std::filesystem::path cwd_, out_path_, err_path_;
  pid_t pid_ = -1;
};

}  // namespace keystead::testing
