#include "platform/process.h"

#include <fmt/core.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace platform {

std::string ExitStatus::to_string() const {
  if (kind == Kind::Exited) return fmt::format("exit code: {}", value);
  const char* abbrev = ::sigabbrev_np(value);
  if (abbrev == nullptr) return fmt::format("signal: {}", value);
  return fmt::format("signal: {} (SIG{})", value, abbrev);
}

std::expected<ExitStatus, OsError> run_and_wait(const std::string& program,
                                                const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return std::unexpected(OsError{rc});
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(OsError::last());
  }
  if (WIFSIGNALED(status)) return ExitStatus{ExitStatus::Kind::Signaled, WTERMSIG(status)};
  return ExitStatus{ExitStatus::Kind::Exited, WEXITSTATUS(status)};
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
