#include "platform/process.h"

#include <fmt/core.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

extern char** environ;

namespace platform {

std::string ExitStatus::to_string() const {
  if (kind == Kind::Exited) return fmt::format("exit code: {}", value);
  if (kind == Kind::TimedOut) return fmt::format("time limit of {}s exceeded", value);
  const char* abbrev = ::sigabbrev_np(value);
  if (abbrev == nullptr) return fmt::format("signal: {}", value);
  return fmt::format("signal: {} (SIG{})", value, abbrev);
}

ExitStatus ExitStatus::from_wait_status(int status) noexcept {
  if (WIFSIGNALED(status)) return ExitStatus{ExitStatus::Kind::Signaled, WTERMSIG(status)};
  return ExitStatus{ExitStatus::Kind::Exited, WEXITSTATUS(status)};
}

namespace {

// Waits for `pid` until `deadline`; true once it ended (its status in `status`).
std::expected<bool, OsError> wait_until(pid_t pid, int& status,
                                        std::chrono::steady_clock::time_point deadline) {
  using namespace std::chrono;
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) {
      const OsError e = OsError::last();
      if (pidfd >= 0) ::close(pidfd);
      return std::unexpected(e);
    }
    const auto now = steady_clock::now();
    if (now >= deadline) {
      if (pidfd >= 0) ::close(pidfd);
      return false;
    }
    const auto left = duration_cast<milliseconds>(deadline - now).count() + 1;
    if (pidfd >= 0) {
      // Readable once the child has ended.
      pollfd p{pidfd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60'000)));
    } else {
      ::usleep(static_cast<useconds_t>(std::min<long long>(left, 10) * 1000));
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  return true;
}

}  // namespace

std::expected<ExitStatus, OsError> run_and_wait(const std::string& program,
                                                const std::vector<std::string>& args,
                                                std::optional<std::chrono::milliseconds> limit) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // A signal this process ignores (SIGPIPE) would stay ignored in the child.
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  sigset_t defaults;
  ::sigemptyset(&defaults);
  ::sigaddset(&defaults, SIGPIPE);
  ::posix_spawnattr_setsigdefault(&attr, &defaults);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), nullptr, &attr, argv.data(), environ);
  ::posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(OsError{rc});
  int status = 0;
  if (limit) {
    auto ended = wait_until(pid, status, std::chrono::steady_clock::now() + *limit);
    if (!ended) return std::unexpected(ended.error());
    if (*ended) return ExitStatus::from_wait_status(status);
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return ExitStatus{ExitStatus::Kind::TimedOut,
                      static_cast<int>(std::chrono::ceil<std::chrono::seconds>(*limit).count())};
  }
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(OsError::last());
  }
  return ExitStatus::from_wait_status(status);
}

std::expected<std::string, OsError> current_executable_path() {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return std::unexpected(OsError::last());
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace platform
