#pragma once

// Starting child processes from an argument list (never through a shell string).

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/os_error.h"

namespace platform {

// How a child process ended.
struct ExitStatus {
  // TimedOut: the child outlived its time limit and was killed.
  enum class Kind { Exited, Signaled, TimedOut };
  Kind kind = Kind::Exited;
  int value = 0;  // the exit code, or the signal number

  [[nodiscard]] bool success() const noexcept { return kind == Kind::Exited && value == 0; }
  // "exit code: 3", "signal: 9 (SIGKILL)" or "time limit of 5s exceeded".
  [[nodiscard]] std::string to_string() const;

  // The status of a reaped child, from waitpid's status word.
  [[nodiscard]] static ExitStatus from_wait_status(int status) noexcept;
};

// Runs `program` (an absolute path) with `args` (argv[1..]), inheriting the standard streams
// and the environment (signal dispositions back at their defaults), and waits for it to end.
// With a time limit, a child still running when it passes is killed (SIGKILL) and reaped, and
// the result is TimedOut with `value` the limit in seconds.
[[nodiscard]] std::expected<ExitStatus, OsError> run_and_wait(
    const std::string& program, const std::vector<std::string>& args,
    std::optional<std::chrono::milliseconds> time_limit = std::nullopt);

// The full path of the running executable.
[[nodiscard]] std::expected<std::string, OsError> current_executable_path();

}  // namespace platform
