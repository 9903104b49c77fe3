#pragma once

// Starting child processes from an argument list (never through a shell string).

#include <expected>
#include <string>
#include <vector>

#include "platform/os_error.h"

namespace platform {

// How a child process ended.
struct ExitStatus {
  enum class Kind { Exited, Signaled };
  Kind kind = Kind::Exited;
  int value = 0;  // the exit code, or the signal number

  [[nodiscard]] bool success() const noexcept { return kind == Kind::Exited && value == 0; }
  // "exit code: 3" or "signal: 9 (SIGKILL)".
  [[nodiscard]] std::string to_string() const;
};

// Runs `program` (an absolute path) with `args` (argv[1..]), inheriting the standard streams
// and the environment, and waits for it to end.
[[nodiscard]] std::expected<ExitStatus, OsError> run_and_wait(const std::string& program,
                                                              const std::vector<std::string>& args);

// The full path of the running executable.
[[nodiscard]] std::expected<std::string, OsError> current_executable_path();

}  // namespace platform
