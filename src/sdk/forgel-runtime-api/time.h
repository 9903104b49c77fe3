// Time sources and sleeps: the SDK never reads the clock or waits directly, so that signing,
// expiry, retries and time-outs can run on a fixed or manual clock.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "base/asio_fwd.h"
#include "sdk/forgel-runtime-api/identity.h"
#include "sdk/forgel-types/debug.h"
#include "sdk/forgel-types/duration.h"
#include "sdk/forgel-types/error.h"

namespace async {
class ManualClock;
}

namespace forgel {

class TimeSource {
 public:
  virtual ~TimeSource() = default;
  virtual void fmt_debug(DebugFormatter& f) const { f.write("TimeSource"); }
  virtual SystemTime now() const = 0;
  // The current time, possibly trailing now() by up to the system clock's tick (a few
  // milliseconds), and cheaper to read where the clock allows: for hot checks whose margins are
  // far wider than that. Sources other than the system clock give now().
  virtual SystemTime now_coarse() const { return now(); }
};

using SharedTimeSource = std::shared_ptr<const TimeSource>;

class AsyncSleep {
 public:
  virtual ~AsyncSleep() = default;
  virtual void fmt_debug(DebugFormatter& f) const { f.write("AsyncSleep"); }
  // Completes once `d` has passed; the deadline is fixed when sleep() is called, not when the
  // result is first awaited. Cancelling the awaiting work cancels the sleep.
  virtual base::Awaitable<void> sleep(Duration d) const = 0;
  // As sleep(), but a cancelled sleep ends by returning false rather than by throwing: for
  // watchers that are cancelled on nearly every call. True once `d` has passed. The default
  // awaits sleep() and catches its cancellation; the runtime's sleep overrides it without one.
  virtual base::Awaitable<bool> sleep_unless_cancelled(Duration d) const;
};

using SharedAsyncSleep = std::shared_ptr<const AsyncSleep>;

// A wall-clock time in the platform's form, `SystemTime { tv_sec, tv_nsec }`, with `tv_nsec` in
// [0, 10^9) also before 1970.
struct SystemTimeDebug {
  SystemTime time;
};
void debug_fmt(DebugFormatter& f, const SystemTimeDebug& t);

// A monotonic time point in the platform's form, `Instant { tv_sec, tv_nsec }` (seconds since
// the clock's own start).
struct MonotonicTimeDebug {
  std::chrono::steady_clock::time_point time;
};
void debug_fmt(DebugFormatter& f, const MonotonicTimeDebug& t);

// The operating system's wall clock.
class SystemTimeSource final : public TimeSource {
 public:
  void fmt_debug(DebugFormatter& f) const override { f.write("SystemTimeSource"); }
  SystemTime now() const override { return std::chrono::system_clock::now(); }
  SystemTime now_coarse() const override;
};

// Always the same instant.
class StaticTimeSource final : public TimeSource {
 public:
  explicit StaticTimeSource(SystemTime time) : time_(time) {}
  void fmt_debug(DebugFormatter& f) const override;
  SystemTime now() const override { return time_; }

 private:
  SystemTime time_;
};

// The runtime's timer (monotonic clock) of the awaiting coroutine's executor.
class RuntimeSleep final : public AsyncSleep {
 public:
  void fmt_debug(DebugFormatter& f) const override { f.write("RuntimeSleep"); }
  base::Awaitable<void> sleep(Duration d) const override;
  base::Awaitable<bool> sleep_unless_cancelled(Duration d) const override;
};

// SharedTimeSource's default: the system clock.
SharedTimeSource default_time_source();
// The runtime's timer; always present in this program.
std::optional<SharedAsyncSleep> default_async_sleep();

// A time source and a sleep over one manual clock, for tests: time moves only when the test
// advances the clock.
class ManualTimeSource final : public TimeSource {
 public:
  explicit ManualTimeSource(std::shared_ptr<async::ManualClock> clock) : clock_(std::move(clock)) {}
  void fmt_debug(DebugFormatter& f) const override { f.write("ManualTimeSource"); }
  SystemTime now() const override;

 private:
  std::shared_ptr<async::ManualClock> clock_;
};

class ManualSleep final : public AsyncSleep {
 public:
  explicit ManualSleep(std::shared_ptr<async::ManualClock> clock) : clock_(std::move(clock)) {}
  void fmt_debug(DebugFormatter& f) const override { f.write("ManualSleep"); }
  base::Awaitable<void> sleep(Duration d) const override;

 private:
  std::shared_ptr<async::ManualClock> clock_;
};

// The field-less error of an elapsed time-out.
class TimedOutError final : public Error {
 public:
  void fmt_display(std::string& out) const override { out += "timed out"; }
  void fmt_debug(DebugFormatter& f) const override { f.write("TimedOutError"); }
};

// A delay handed from the retry strategy to the orchestrator: a shared, locked optional duration.
class LongPollingBackoff {
 public:
  LongPollingBackoff() : cell_(std::make_shared<Cell>()) {}
  void store_retry_backoff(Duration d) const;
  std::optional<Duration> take_retry_backoff() const;

 private:
  struct Cell {
    std::mutex mutex;
    std::optional<Duration> value;
  };
  std::shared_ptr<Cell> cell_;
  friend void debug_fmt(DebugFormatter& f, const LongPollingBackoff& b);
};

void debug_fmt(DebugFormatter& f, const LongPollingBackoff& b);

}  // namespace forgel
