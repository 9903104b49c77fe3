/*
 * Runs a child program from an argument list with posix_spawn, waits for it, and can capture its
 * output into bounded strings. run_process builds argv and close-on-exec pipes. It resets the
 * listed signals and the signal mask for the child and closes every descriptor from 3 up. It then
 * loops: reap without blocking, check the stop flag and the deadline, poll the pipes and a pidfd
 * for at most 50 ms, and drain what is readable. A stop or timeout goes through stop_and_reap;
 * remaining output is then drained once more and the status is chosen.
 */
#include "platform/process.h"

#include <fcntl.h>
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

// The child gets this process's environment unchanged.
extern char** environ;

namespace platform {

std::string ExitStatus::to_string() const {
  switch (kind) {
    case Kind::Exited:
      return fmt::format("exit code: {}", value);
    case Kind::TimedOut:
      return fmt::format("time limit of {}s exceeded", value);
    case Kind::Stopped:
      return "stopped";
    case Kind::Signaled:
      break;
  }
  // The abbreviation comes without the "SIG" prefix and is null for an unknown number, e.g. 9
  // gives "signal: 9 (SIGKILL)".
  const char* abbrev = ::sigabbrev_np(value);
  if (abbrev == nullptr) return fmt::format("signal: {}", value);
  return fmt::format("signal: {} (SIG{})", value, abbrev);
}

ExitStatus ExitStatus::from_wait_status(int status) noexcept {
  // The waits here never pass WUNTRACED, so a status is either a death by signal or a normal exit.
  if (WIFSIGNALED(status)) return ExitStatus{ExitStatus::Kind::Signaled, WTERMSIG(status)};
  return ExitStatus{ExitStatus::Kind::Exited, WEXITSTATUS(status)};
}

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Owns one descriptor, closing it on reset or destruction; -1 means none. out() lets a C call
// store a descriptor into an empty Fd.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int* out() { return &fd_; }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read, write;
};

std::expected<void, OsError> make_pipe(Pipe& p) {
  int fds[2];
  // Close-on-exec keeps these ends out of any other child; the dup2 onto 1 and 2 gives the child
  // copies without that flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(OsError::last());
  *p.read.out() = fds[0];
  *p.write.out() = fds[1];
  return {};
}

// One captured stream: kept up to the limit, the rest counted.
struct Sink {
  std::string* kept;
  std::size_t* dropped;
  std::size_t limit;
  void add(const char* data, std::size_t n) {
    // With limit 10, 8 kept and n 5: room 2, take 2, dropped grows by 3; once full, every byte is
    // only counted.
    const std::size_t room = kept->size() < limit ? limit - kept->size() : 0;
    const std::size_t take = std::min(room, n);
    kept->append(data, take);
    *dropped += n - take;
  }
};

// Reads what is available; false once the stream is closed (or failed).
bool drain(int fd, Sink& sink) {
  char buf[8192];
  for (;;) {
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got > 0) {
      sink.add(buf, static_cast<std::size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    // EAGAIN means the non-blocking pipe is empty but still open; 0 is end of stream, and other
    // errors are treated the same way.
    if (got < 0 && errno == EAGAIN) return true;
    return false;
  }
}

// A negative pid addresses the process group with that id, which is the child's own when it was
// made group leader; a failed kill is ignored.
void signal_child(pid_t pid, bool group, int sig) { ::kill(group ? -pid : pid, sig); }

bool reaped(pid_t pid, int& status) {
  for (;;) {
    // WNOHANG returns 0 while the child runs, which counts as not reaped.
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno == EINTR) continue;
    return false;
  }
}

// Stops the child (and its group): SIGTERM first when there is a grace period, then SIGKILL;
// always reaps it.
void stop_and_reap(pid_t pid, const SpawnRequest& rq, int& status) {
  if (rq.stop_grace.count() > 0) {
    signal_child(pid, rq.own_process_group, SIGTERM);
    const auto deadline = Clock::now() + rq.stop_grace;
    while (Clock::now() < deadline) {
      if (reaped(pid, status)) {
        // The leader is gone, but others in its group may still run.
        if (rq.own_process_group) signal_child(pid, true, SIGKILL);  // descendants left behind
        return;
      }
      ::usleep(10'000);
    }
  }
  signal_child(pid, rq.own_process_group, SIGKILL);
  // Blocking wait, retried after interruption.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::expected<ProcessOutcome, OsError> run_process(const SpawnRequest& rq) {
  // storage owns the strings for the whole spawn, so argv's pointers stay valid; argv[0] is the
  // program path.
  std::vector<std::string> storage;
  storage.reserve(rq.args.size() + 1);
  storage.push_back(rq.program);
  for (const auto& a : rq.args) storage.push_back(a);
  std::vector<char*> argv;
  for (auto& a : storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  Pipe out_pipe, err_pipe;
  // Without capture the pipes stay at -1, so the loop watches only the pidfd.
  if (rq.capture_output) {
    if (auto r = make_pipe(out_pipe); !r) return std::unexpected(r.error());
    if (auto r = make_pipe(err_pipe); !r) return std::unexpected(r.error());
  }
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  if (rq.capture_output) {
    ::posix_spawn_file_actions_adddup2(&actions, out_pipe.write.get(), 1);
    ::posix_spawn_file_actions_adddup2(&actions, err_pipe.write.get(), 2);
  }
  // Whatever this process has open, with or without close-on-exec, stays here: the child gets
  // the standard streams and nothing else.
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  // Signals this process ignores or blocks (SIGPIPE ignored, stop signals blocked for the
  // listener thread) would stay so in the child.
  sigset_t defaults;
  ::sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGQUIT}) ::sigaddset(&defaults, s);
  ::posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t none;
  ::sigemptyset(&none);
  ::posix_spawnattr_setsigmask(&attr, &none);
  // An empty mask with SETSIGMASK unblocks every signal in the child.
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (rq.own_process_group) {
    ::posix_spawnattr_setpgroup(&attr, 0);
    // Group 0 makes the group id equal to the child's pid, which signal_child's -pid relies on.
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  ::posix_spawnattr_setflags(&attr, flags);
  pid_t pid = 0;
  // posix_spawn returns the error number instead of setting errno.
  const int rc = ::posix_spawn(&pid, rq.program.c_str(), &actions, &attr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  // Without closing the parent's write ends, the pipes would never reach end of stream and drain
  // would never report closure.
  out_pipe.write.reset();
  err_pipe.write.reset();
  if (rc != 0) return std::unexpected(OsError{rc});
  if (rq.on_pid) rq.on_pid(pid);

  ProcessOutcome outcome;
  Sink sinks[2] = {{&outcome.out, &outcome.out_dropped, rq.output_limit},
                   {&outcome.err, &outcome.err_dropped, rq.output_limit}};
  int streams[2] = {out_pipe.read.get(), err_pipe.read.get()};
  for (int fd : streams) {
    // Non-blocking, so drain returns on EAGAIN instead of stalling the loop.
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  // The pidfd becomes readable when the child exits, waking poll early; if the call fails it holds
  // -1 and the loop relies on its 50 ms timeout.
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  const std::optional<Clock::time_point> deadline =
      rq.time_limit ? std::optional(Clock::now() + *rq.time_limit) : std::nullopt;
  int status = 0;
  bool exited = false;
  std::optional<ExitStatus::Kind> cut;
  for (;;) {
    // Checked first, so a child that has already ended is reported as such even when the stop flag
    // or deadline has also come.
    if (!exited && reaped(pid, status)) exited = true;
    if (exited) break;
    if (rq.stop != nullptr && rq.stop->load()) {
      cut = ExitStatus::Kind::Stopped;
      break;
    }
    const auto now = Clock::now();
    if (deadline && now >= *deadline) {
      cut = ExitStatus::Kind::TimedOut;
      break;
    }
    long long wait_ms = 50;
    if (deadline) {
      // With 20.4 ms left, the cast gives 20 and +1 makes 21, so poll wakes just after the
      // deadline, not just before it.
      wait_ms = std::min<long long>(
          wait_ms, std::chrono::duration_cast<milliseconds>(*deadline - now).count() + 1);
    }
    pollfd fds[3];
    nfds_t n = 0;
    for (int fd : streams) {
      if (fd >= 0) fds[n++] = pollfd{fd, POLLIN, 0};
    }
    if (pidfd.get() >= 0) fds[n++] = pollfd{pidfd.get(), POLLIN, 0};
    if (n == 0) {
      ::usleep(static_cast<useconds_t>(std::min<long long>(wait_ms, 10) * 1000));
      continue;
    }
    // On a real poll error the short sleep keeps the loop from spinning.
    if (::poll(fds, n, static_cast<int>(wait_ms)) < 0 && errno != EINTR) {
      ::usleep(10'000);
    }
    for (int i = 0; i < 2; ++i) {
      // Both streams are read whatever poll reported; an empty one simply returns EAGAIN.
      if (streams[i] >= 0 && !drain(streams[i], sinks[i])) streams[i] = -1;
    }
  }
  if (cut) {
    stop_and_reap(pid, rq, status);
  }
  // What the child wrote before it ended; a descendant that still holds the pipes open does not
  // hold up the result.
  for (int i = 0; i < 2; ++i) {
    // Reads only what is buffered now.
    if (streams[i] >= 0) drain(streams[i], sinks[i]);
  }
  if (rq.on_pid) rq.on_pid(0);
  if (cut == ExitStatus::Kind::TimedOut) {
    // The limit rounds up to whole seconds: 1500 ms gives 2.
    outcome.status = ExitStatus{
        ExitStatus::Kind::TimedOut,
        static_cast<int>(std::chrono::ceil<std::chrono::seconds>(*rq.time_limit).count())};
  } else if (cut == ExitStatus::Kind::Stopped) {
    outcome.status = ExitStatus{ExitStatus::Kind::Stopped, 0};
  } else {
    outcome.status = ExitStatus::from_wait_status(status);
  }
  return outcome;
}

std::expected<ExitStatus, OsError> run_and_wait(const std::string& program,
                                                const std::vector<std::string>& args,
                                                std::optional<std::chrono::milliseconds> limit) {
  SpawnRequest rq;
  rq.program = program;
  rq.args = args;
  rq.time_limit = limit;
  auto ran = run_process(rq);
  if (!ran) return std::unexpected(ran.error());
  return ran->status;
}

std::expected<std::string, OsError> current_executable_path() {
  std::string buf(256, '\0');
  for (;;) {
    // readlink neither terminates nor reports truncation; a result filling the buffer may be cut,
    // so the buffer doubles (256, 512, ...) and the read is retried.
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
