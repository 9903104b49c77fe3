/*
 * Implements the clock and sleep types declared in time.h. The debug printers split a time point
 * into seconds and nanoseconds. The file also gives the coarse wall-clock read, the process-wide
 * default time source and sleep, and the adapters over a manual clock. LongPollingBackoff shares
 * one mutex-guarded cell between its copies, and taking from the cell empties it, so each stored
 * delay is handed out once.
 */
#include "sdk/forgel-runtime-api/time.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <ctime>

#include "async/coro.h"
#include "async/manual_clock.h"
#include "async/steady_sleep.h"
#include "sdk/forgel-types/debug_lock.h"

namespace forgel {

void debug_fmt(DebugFormatter& f, const SystemTimeDebug& t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time.time_since_epoch());
  std::int64_t secs = ns.count() / 1000000000;
  std::int64_t sub = ns.count() % 1000000000;
  // This makes the division floor instead of truncate. For example, -1.5 s is -1500000000 ns,
  // which first gives secs -1 and sub -500000000 and is then adjusted to secs -2 and sub
  // 500000000.
  if (sub < 0) {
    sub += 1000000000;
    --secs;
  }
  DebugStruct(f, "SystemTime").field("tv_sec", secs).field("tv_nsec", sub).finish();
}

void debug_fmt(DebugFormatter& f, const MonotonicTimeDebug& t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time.time_since_epoch());
  DebugStruct(f, "Instant")
      .field("tv_sec", ns.count() / 1000000000)
      .field("tv_nsec", ns.count() % 1000000000)
      .finish();
}

void StaticTimeSource::fmt_debug(DebugFormatter& f) const {
  DebugStruct(f, "StaticTimeSource").field("time", SystemTimeDebug{time_}).finish();
}

base::Awaitable<bool> AsyncSleep::sleep_unless_cancelled(Duration d) const {
  try {
    // The sleep is created before the await, so its deadline counts from this call. A cancellation
    // arrives as operation_aborted and becomes false; any other error is rethrown.
    auto napping = sleep(d);
    co_await std::move(napping);
  } catch (const boost::system::system_error& e) {
    if (e.code() != boost::asio::error::operation_aborted) throw;
    co_return false;
  }
  co_return true;
}

base::Awaitable<void> RuntimeSleep::sleep(Duration d) const { return async::sleep_for(d); }

base::Awaitable<bool> RuntimeSleep::sleep_unless_cancelled(Duration d) const {
  return async::sleep_for_unless_cancelled(d);
}

SystemTime SystemTimeSource::now_coarse() const {
  // The wall clock as of the last tick: read from shared memory without the hardware clock read
  // (which is slow under a hypervisor).
  timespec ts{};
  // If the coarse clock cannot be read, this falls back to the precise now() rather than failing.
  if (clock_gettime(CLOCK_REALTIME_COARSE, &ts) != 0) return now();
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(
      std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

SharedTimeSource default_time_source() {
  // Function-local static: one instance is built on the first call, its initialisation is
  // thread-safe, and every client shares it.
  static const SharedTimeSource source = std::make_shared<SystemTimeSource>();
  return source;
}

std::optional<SharedAsyncSleep> default_async_sleep() {
  // Always returns a value, so the sleep plugin in default_plugins is always added.
  static const SharedAsyncSleep sleep = std::make_shared<RuntimeSleep>();
  return sleep;
}

SystemTime ManualTimeSource::now() const { return clock_->now(); }

base::Awaitable<void> ManualSleep::sleep(Duration d) const { return clock_->sleep(d); }

void LongPollingBackoff::store_retry_backoff(Duration d) const {
  // Every copy of LongPollingBackoff shares cell_, so a delay stored through one copy is taken
  // through another.
  std::lock_guard lock(cell_->mutex);
  cell_->value = d;
}

std::optional<Duration> LongPollingBackoff::take_retry_backoff() const {
  std::lock_guard lock(cell_->mutex);
  // std::exchange hands back the stored delay and leaves nullopt, so a second take with no store
  // in between gives nothing.
  return std::exchange(cell_->value, std::nullopt);
}

void debug_fmt(DebugFormatter& f, const LongPollingBackoff& b) {
  DebugTuple(f, "LongPollingBackoff").field(DebugLocked{b.cell_->mutex, b.cell_->value}).finish();
}

}  // namespace forgel
