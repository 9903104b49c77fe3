#pragma once

// Starting child processes from an argument list (never through a shell string). Every child
// starts with only the standard streams open, signal dispositions and mask at their defaults.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "platform/os_error.h"

namespace platform {

// How a child process ended.
struct ExitStatus {
  // TimedOut: the child outlived its time limit and was killed. Stopped: it was killed because
  // its caller asked for a stop.
  enum class Kind { Exited, Signaled, TimedOut, Stopped };
  Kind kind = Kind::Exited;
  int value = 0;  // the exit code, the signal number, or the time limit in whole seconds

  [[nodiscard]] bool success() const noexcept { return kind == Kind::Exited && value == 0; }
  // "exit code: 3", "signal: 9 (SIGKILL)", "time limit of 5s exceeded" or "stopped".
  [[nodiscard]] std::string to_string() const;

  // The status of a reaped child, from waitpid's status word.
  [[nodiscard]] static ExitStatus from_wait_status(int status) noexcept;
};

struct SpawnRequest {
  std::string program;            // an absolute path
  std::vector<std::string> args;  // argv[1..]
  // Standard output and error go into pipes and come back in the outcome; otherwise the child
  // shares this process's streams.
  bool capture_output = false;
  // Bytes kept of each captured stream; the rest is read (so the child never blocks on a full
  // pipe) and counted, not kept.
  std::size_t output_limit = std::numeric_limits<std::size_t>::max();
  // A child still running when this passes is stopped and reaped; the status is TimedOut.
  std::optional<std::chrono::milliseconds> time_limit;
  // Seen within 50 ms: a child still running then is stopped and reaped; the status is Stopped.
  const std::atomic<bool>* stop = nullptr;
  // The child leads a process group of its own, and stopping it stops the whole group.
  bool own_process_group = false;
  // Stopping sends SIGTERM and, when the child is still there after this, SIGKILL; zero sends
  // SIGKILL at once.
  std::chrono::milliseconds stop_grace{0};
  // Called with the child's process id once it runs, and with 0 once it has been reaped.
  std::function<void(int pid)> on_pid;
};

struct ProcessOutcome {
  ExitStatus status;
  std::string out;  // captured standard output (at most output_limit bytes)
  std::string err;  // captured standard error (at most output_limit bytes)
  std::size_t out_dropped = 0;
  std::size_t err_dropped = 0;
};

// Runs the request and waits for the child to end. Fails only when the child cannot be
// started (or the pipes cannot be made). Blocking: call it from the blocking pool.
[[nodiscard]] std::expected<ProcessOutcome, OsError> run_process(const SpawnRequest& request);

// Runs `program` (an absolute path) with `args`, sharing the standard streams and the
// environment, and waits for it to end; a time limit as in SpawnRequest.
[[nodiscard]] std::expected<ExitStatus, OsError> run_and_wait(
    const std::string& program, const std::vector<std::string>& args,
    std::optional<std::chrono::milliseconds> time_limit = std::nullopt);

// The full path of the running executable.
[[nodiscard]] std::expected<std::string, OsError> current_executable_path();

}  // namespace platform
