#include "platform/scheduled_task.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

extern char** environ;

namespace platform {

std::expected<void, OsError> ScheduledTasks::create_or_update(const std::string& name,
                                                              std::vector<std::string> argv) {
  if (argv.empty() || argv.front().empty() || argv.front().front() != '/')
    return std::unexpected(OsError{EINVAL});
  std::lock_guard lock(mutex_);
  tasks_[name].argv = std::move(argv);
  return {};
}

std::expected<ExitStatus, OsError> ScheduledTasks::run(const std::string& name,
                                                       std::chrono::milliseconds time_limit,
                                                       const std::atomic<bool>* stop) {
  using namespace std::chrono;
  std::vector<std::string> args;
  {
    std::lock_guard lock(mutex_);
    auto it = tasks_.find(name);
    if (it == tasks_.end()) return std::unexpected(OsError{ENOENT});
    args = it->second.argv;
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  sigset_t defaults;
  ::sigemptyset(&defaults);
  ::sigaddset(&defaults, SIGPIPE);
  ::posix_spawnattr_setsigdefault(&attr, &defaults);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, args.front().c_str(), nullptr, &attr, argv.data(), environ);
  ::posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(OsError{rc});
  {
    std::lock_guard lock(mutex_);
    tasks_[name].running_pid = pid;
  }
  const auto deadline = steady_clock::now() + time_limit;
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  int status = 0;
  std::optional<ExitStatus> result;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      result = ExitStatus::from_wait_status(status);
      break;
    }
    if (r < 0 && errno != EINTR) break;
    const auto now = steady_clock::now();
    if (now >= deadline || (stop != nullptr && stop->load())) break;
    // Short slices, so that a stop request is seen promptly.
    const auto left = duration_cast<milliseconds>(deadline - now).count() + 1;
    const int slice = static_cast<int>(std::min<long long>(left, 100));
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      ::poll(&p, 1, slice);
    } else {
      ::usleep(static_cast<useconds_t>(std::min(slice, 10)) * 1000);
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  if (!result) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result =
        ExitStatus{ExitStatus::Kind::TimedOut, static_cast<int>(ceil<seconds>(time_limit).count())};
  }
  std::lock_guard lock(mutex_);
  auto& task = tasks_[name];
  task.running_pid = 0;
  task.last = result;
  return *result;
}

std::optional<ExitStatus> ScheduledTasks::last_result(const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto it = tasks_.find(name);
  if (it == tasks_.end()) return std::nullopt;
  return it->second.last;
}

void ScheduledTasks::end(const std::string& name) {
  std::lock_guard lock(mutex_);
  auto it = tasks_.find(name);
  if (it != tasks_.end() && it->second.running_pid > 0) ::kill(it->second.running_pid, SIGKILL);
}

}  // namespace platform
