/*
 * Tests the async primitives: a semaphore, a reader-writer lock, a once cell, a manual clock, and
 * the timeout and periodic-check races. Each runs on an io_context. Most steps use poll, which
 * runs ready handlers without blocking, so interleavings are fixed by the test. The spawn helper
 * records in a shared Outcome whether a coroutine finished, was cancelled or threw. It can also
 * bind a cancellation signal, so a test can cancel from outside. ManualClock sleeps end only when
 * the test calls advance. The races run on both a plain context and one marked as run by one
 * thread.
 */
#include <gtest/gtest.h>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "async/coro.h"
#include "async/manual_clock.h"
#include "async/once_cell.h"
#include "async/rw_lock.h"
#include "async/semaphore.h"
#include "async/steady_sleep.h"
#include "async/ticks.h"
#include "async/timeout.h"

namespace async {
namespace {

using namespace std::chrono_literals;

// Spawns `f` on `io`; the returned flag records how it ended.
struct Outcome {
  bool finished = false;
  bool cancelled = false;
  bool failed = false;
};

// The Outcome is shared with the completion handler, so it outlives the coroutine. A null
// exception_ptr means finished; one that is_cancellation accepts means cancelled; anything else
// means failed.
template <class F>
std::shared_ptr<Outcome> spawn(asio::io_context& io, F f,
                               asio::cancellation_signal* signal = nullptr) {
  auto out = std::make_shared<Outcome>();
  auto done = [out](std::exception_ptr e) {
    if (!e) {
      out->finished = true;
    } else if (is_cancellation(e)) {
      out->cancelled = true;
    } else {
      out->failed = true;
    }
  };
  if (signal) {
    asio::co_spawn(io, std::move(f), asio::bind_cancellation_slot(signal->slot(), done));
  } else {
    asio::co_spawn(io, std::move(f), done);
  }
  return out;
}

TEST(AsyncSemaphore, ServesWaitersInArrivalOrderAndLetsACancelledWaiterGo) {
  asio::io_context io;
  AsyncSemaphore sem(1);
  // The only permit is taken here, so all three coroutines must queue.
  auto held = sem.try_acquire();
  ASSERT_TRUE(held);
  std::vector<int> order;
  asio::cancellation_signal cancel_second;
  auto first = spawn(io, [&]() -> Future<void> {
    auto p = co_await sem.acquire();
    order.push_back(1);
  });
  auto second = spawn(
      io,
      [&]() -> Future<void> {
        auto p = co_await sem.acquire();
        order.push_back(2);
      },
      &cancel_second);
  auto third = spawn(io, [&]() -> Future<void> {
    auto p = co_await sem.acquire();
    order.push_back(3);
  });
  // Each coroutine runs up to its acquire and waits there, which gives three waiters.
  io.poll();
  EXPECT_EQ(sem.waiters(), 3u);
  // The cancelled waiter leaves the queue (3 to 2) and never runs its push.
  cancel_second.emit(asio::cancellation_type::terminal);
  io.poll();
  EXPECT_TRUE(second->cancelled);
  EXPECT_EQ(sem.waiters(), 2u);
  // The released permit goes to the first waiter. Its guard drops at the end of its body and
  // passes the permit to the third, leaving 1 available at the end.
  held.release();
  io.poll();
  EXPECT_EQ(order, (std::vector<int>{1, 3}));
  EXPECT_TRUE(first->finished && third->finished);
  EXPECT_EQ(sem.available_permits(), 1u);
}

TEST(AsyncSemaphore, ForgottenPermitsStayTaken) {
  AsyncSemaphore sem(5);
  auto p = sem.try_acquire(3);
  ASSERT_TRUE(p);
  // 3 asked for with only 2 left fails at once instead of waiting.
  EXPECT_FALSE(sem.try_acquire(3));
  // forget leaves the 3 permits taken for good, so 5 - 3 = 2 stay available; add_permits then
  // raises that to 3.
  p.forget();
  EXPECT_EQ(sem.available_permits(), 2u);
  sem.add_permits(1);
  EXPECT_EQ(sem.available_permits(), 3u);
}

TEST(AsyncRwLock, AWaitingWriterHoldsBackLaterReaders) {
  asio::io_context io;
  AsyncRwLock lock;
  auto reader = lock.try_read();
  ASSERT_TRUE(reader);
  std::vector<std::string> order;
  spawn(io, [&]() -> Future<void> {
    // The writer queues behind the held reader.
    auto g = co_await lock.write();
    order.push_back("writer");
  });
  spawn(io, [&]() -> Future<void> {
    // This reader arrives after the queued writer and must wait for it, although only readers hold
    // the lock.
    auto g = co_await lock.read();
    order.push_back("late reader");
  });
  io.poll();
  EXPECT_TRUE(order.empty());
  // try_read is also refused while a writer waits.
  EXPECT_FALSE(lock.try_read());
  // Releasing the last reader lets the writer in first; the late reader follows once the writer's
  // guard drops.
  reader.unlock();
  io.poll();
  EXPECT_EQ(order, (std::vector<std::string>{"writer", "late reader"}));
  EXPECT_EQ(lock.readers(), 0u);
  EXPECT_FALSE(lock.write_locked());
}

TEST(AsyncRwLock, CancellingAQueuedWriterLetsTheReadersBehindItIn) {
  asio::io_context io;
  AsyncRwLock lock;
  auto reader = lock.try_read();
  asio::cancellation_signal cancel_writer;
  auto writer = spawn(
      io, [&]() -> Future<void> { auto g = co_await lock.write(); }, &cancel_writer);
  bool read = false;
  spawn(io, [&]() -> Future<void> {
    auto g = co_await lock.read();
    read = true;
  });
  io.poll();
  EXPECT_FALSE(read);
  // Once the writer is gone from the queue, the reader joins the reader still held, because reads
  // share.
  cancel_writer.emit(asio::cancellation_type::terminal);
  io.poll();
  EXPECT_TRUE(writer->cancelled);
  EXPECT_TRUE(read);
}

using Loaded = std::expected<std::string, std::string>;

TEST(AsyncOnceCell, ConcurrentCallersShareOneLoad) {
  asio::io_context io;
  ManualClock clock;
  AsyncOnceCell<std::string> cell;
  int loads = 0;
  std::vector<std::string> got;
  // Ten callers each pass their own loader; only one loader ever runs, and all ten get its value.
  for (int i = 0; i < 10; ++i) {
    spawn(io, [&]() -> Future<void> {
      auto load = [&]() -> Future<Loaded> {
        ++loads;
        co_await clock.sleep(1s);
        co_return Loaded("value");
      };
      auto r = co_await cell.get_or_init(load);
      got.push_back(*r);
    });
  }
  // The first poll starts the single load and parks it on the clock; the second poll, after
  // advance, completes it and wakes every waiter.
  io.poll();
  clock.advance(1s);
  io.poll();
  EXPECT_EQ(loads, 1);
  EXPECT_EQ(got, std::vector<std::string>(10, "value"));
}

TEST(AsyncOnceCell, AFailedLoadLetsTheNextWaiterLoad) {
  asio::io_context io;
  ManualClock clock;
  AsyncOnceCell<std::string> cell;
  int loads = 0;
  std::vector<Loaded> got;
  for (int i = 0; i < 3; ++i) {
    spawn(io, [&]() -> Future<void> {
      auto load = [&]() -> Future<Loaded> {
        int n = ++loads;
        co_await clock.sleep(1s);
        // The first load fails. Its error goes only to its own caller, and the cell stays empty.
        if (n == 1) co_return std::unexpected("boom");
        co_return Loaded("second");
      };
      got.push_back(co_await cell.get_or_init(load));
    });
  }
  // Each load needs one advance: the first ends in "boom", and the second waiter then loads
  // "second", which is stored and handed to the third without a third load.
  io.poll();
  clock.advance(1s);
  io.poll();
  clock.advance(1s);
  io.poll();
  EXPECT_EQ(loads, 2);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], std::unexpected(std::string("boom")));
  EXPECT_EQ(got[1], Loaded("second"));
  EXPECT_EQ(got[2], Loaded("second"));
}

TEST(AsyncOnceCell, ACancelledLoaderFreesThePermitForTheNextWaiter) {
  asio::io_context io;
  ManualClock clock;
  AsyncOnceCell<std::string> cell;
  int loads = 0;
  auto loader = [&]() -> Future<Loaded> {
    ++loads;
    co_await clock.sleep(1s);
    co_return Loaded("v");
  };
  asio::cancellation_signal cancel_first;
  // The first caller runs the loader; the second and third wait for it.
  auto first = spawn(
      io, [&]() -> Future<void> { co_await cell.get_or_init(loader); }, &cancel_first);
  asio::cancellation_signal cancel_second;
  auto second = spawn(
      io, [&]() -> Future<void> { co_await cell.get_or_init(loader); }, &cancel_second);
  std::optional<Loaded> third_got;
  spawn(io, [&]() -> Future<void> { third_got = co_await cell.get_or_init(loader); });
  io.poll();
  // A waiter that gives up starts no load, and the first loader keeps running.
  cancel_second.emit(asio::cancellation_type::terminal);  // a waiter gives up
  io.poll();
  EXPECT_TRUE(second->cancelled);
  // Stopping the running loader hands the load to the remaining waiter, which starts a second load
  // at once; so loads is 2 before the clock moves.
  cancel_first.emit(asio::cancellation_type::terminal);  // the loader is stopped
  io.poll();
  EXPECT_TRUE(first->cancelled);
  EXPECT_EQ(loads, 2);
  clock.advance(1s);
  io.poll();
  EXPECT_EQ(third_got, Loaded("v"));
  EXPECT_EQ(cell.get(), "v");
}

TEST(ManualClock, WakesSleepsInDeadlineOrderAndRecordsRequests) {
  asio::io_context io;
  // The clock starts at 100 s after the epoch, so now() can be checked against an exact sum.
  ManualClock clock(std::chrono::system_clock::time_point{} + 100s);
  std::vector<int> woke;
  spawn(io, [&]() -> Future<void> {
    co_await clock.sleep(3s);
    woke.push_back(3);
  });
  spawn(io, [&]() -> Future<void> {
    co_await clock.sleep(1s);
    woke.push_back(1);
  });
  io.poll();
  // 999 ms is short of even the 1 s sleep, so nothing wakes.
  clock.advance(999ms);
  io.poll();
  EXPECT_TRUE(woke.empty());
  // The clock is now 5.999 s past the start, which covers both deadlines. The sleeps wake in
  // deadline order (1 then 3), while requested_sleeps keeps request order (3 s, 1 s).
  clock.advance(5s);
  io.poll();
  EXPECT_EQ(woke, (std::vector<int>{1, 3}));
  EXPECT_EQ(clock.requested_sleeps(), (std::vector<ManualClock::duration>{3s, 1s}));
  EXPECT_EQ(clock.now(), std::chrono::system_clock::time_point{} + 100s + 5999ms);
}

// Each race runs on a plain context (its branches on a strand of their own) and on a context
// marked as run by one thread (the branches on the context's own executor).
TEST(RunWithTimeout, TheLosingWorkStopsAtItsNextAwait) {
  // The 5 s timer beats the 10 s work. The outer optional shows that the race returned, and its
  // empty inner value shows that the timer won. Advancing past the work's deadline must not resume
  // the work, and it must leave no sleep pending.
  for (bool one_thread : {false, true}) {
    SCOPED_TRACE(one_thread);
    asio::io_context io;
    if (one_thread) mark_one_thread(io);
    ManualClock clock;
    bool ran_past_await = false;
    std::optional<std::optional<int>> result;
    spawn(io, [&]() -> Future<void> {
      auto timer = clock.sleep(5s);
      auto work = [&]() -> Future<int> {
        co_await clock.sleep(10s);
        ran_past_await = true;
        co_return 1;
      };
      result = co_await run_with_timeout<int>(work(), std::move(timer));
    });
    io.poll();
    clock.advance(5s);
    io.poll();
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(result->has_value());
    clock.advance(10s);
    io.poll();
    EXPECT_FALSE(ran_past_await);
    EXPECT_EQ(clock.pending_sleeps(), 0u);
  }
}

// Parks every waiter until it is destroyed, which drops them unrun.
struct Parking {
  // The handlers are never invoked; they are destroyed with the Parking.
  std::vector<asio::any_completion_handler<void()>> parked;
  Future<void> wait() {
    auto parked_wait = asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this](auto handler) { parked.emplace_back(std::move(handler)); }, asio::use_awaitable);
    co_await std::move(parked_wait);
  }
};

// The coroutine frame holds parking, so the Parking lives as long as the race does.
Future<void> race_on(std::shared_ptr<Parking> parking) {
  auto work = parking->wait();
  auto timer = parking->wait();
  co_await run_with_timeout(std::move(work), std::move(timer));
}

// A context destroyed while a race waits for branches parked outside it, in an object that the
// racing coroutine itself keeps alive, still frees the race, that object and every frame.
TEST(RunWithTimeout, AContextDestroyedWhileARaceWaitsFreesEverything) {
  for (bool one_thread : {false, true}) {
    SCOPED_TRACE(one_thread);
    std::weak_ptr<Parking> parking_alive;
    {
      asio::io_context io;
      if (one_thread) mark_one_thread(io);
      auto parking = std::make_shared<Parking>();
      parking_alive = parking;
      spawn(io, race_on(parking));
      // From here only the race keeps the Parking alive. The Parking in turn holds the parked
      // handlers of both branches, so it stays alive after poll. Its expiry after the context's
      // scope shows that destroying the context freed all of it.
      parking.reset();
      io.poll();
      ASSERT_FALSE(parking_alive.expired());
      EXPECT_EQ(parking_alive.lock()->parked.size(), 2u);
    }
    EXPECT_TRUE(parking_alive.expired());
  }
}

TEST(RunWithTimeout, WorkThatFinishesFirstOrTogetherWins) {
  for (bool one_thread : {false, true}) {
    SCOPED_TRACE(one_thread);
    asio::io_context io;
    if (one_thread) mark_one_thread(io);
    ManualClock clock;
    std::vector<std::optional<int>> results;
    // Both races use a 5 s timer. The 1 s work ends first. The 5 s work ends at the same instant
    // as its timer, and the tie goes to the work, so both yield 7.
    for (auto work_time : {1s, 5s}) {
      spawn(io, [&, work_time]() -> Future<void> {
        auto timer = clock.sleep(5s);
        auto work = [&]() -> Future<int> {
          co_await clock.sleep(work_time);
          co_return 7;
        };
        results.push_back(co_await run_with_timeout<int>(work(), std::move(timer)));
      });
    }
    io.poll();
    clock.advance(5s);
    io.poll();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0], 7);
    EXPECT_EQ(results[1], 7);
  }
}

TEST(RunWithTimeout, AnOuterCancellationStopsBoth) {
  for (bool one_thread : {false, true}) {
    SCOPED_TRACE(one_thread);
    asio::io_context io;
    if (one_thread) mark_one_thread(io);
    ManualClock clock;
    asio::cancellation_signal outer;
    auto out = spawn(
        io, [&]() -> Future<void> { co_await run_with_timeout(clock.sleep(10s), clock.sleep(5s)); },
        &outer);
    io.poll();
    outer.emit(asio::cancellation_type::terminal);
    io.poll();
    EXPECT_TRUE(out->cancelled);
    EXPECT_EQ(clock.pending_sleeps(), 0u);
  }
}

// A watcher on the runtime's timer that ends by a value when cancelled: true when it fired. A
// negative period fires without waiting at all.
Future<bool> watcher(std::chrono::nanoseconds period, std::vector<bool>& slept) {
  // A negative period counts as fired without sleeping, because the || skips the sleep. Otherwise
  // the sleep yields true when its period elapsed and false when it was cancelled.
  const bool fired = period < 0ns || co_await sleep_for_unless_cancelled(period);
  slept.push_back(fired);
  co_return fired;
}

TEST(RunWithTimeout, AWatcherEndsByAValueAndCountsOnlyWhenItFired) {
  struct Case {
    const char* name;
    // On the manual clock, which only the outer signal ends; nothing: the work returns without
    // ever waiting.
    std::optional<std::chrono::seconds> work_time;
    std::chrono::nanoseconds watch_period;
    bool cancel_from_outside;
    std::optional<bool> finished;  // nothing: the race ends by the outer cancellation
    std::vector<bool> slept;       // what the watcher's sleep ended with, if it ever started
  };
  // A work time of 0 s on the manual clock still ends through a wait, so the watcher has begun
  // sleeping and is cancelled ({false}). at_once ends before the watcher starts ({}). A fired
  // watcher makes the race yield false.
  const Case cases[] = {
      {"work first", 0s, 1h, false, true, {false}},
      {"work done before the watcher could start", std::nullopt, 1ms, false, true, {}},
      {"watcher fires", 10s, 1ms, false, false, {true}},
      {"watcher fires without waiting", 10s, -1ns, false, false, {true}},
      {"outer cancel", 10s, 1h, true, std::nullopt, {false}},
  };
  // Each case runs twice: even runs on a plain context, odd runs on the one-thread context. For
  // example, run 5 is case 2 on the one-thread context.
  for (int run = 0; run < 2 * static_cast<int>(std::size(cases)); ++run) {
    const Case& c = cases[run / 2];
    const bool one_thread = run % 2 == 1;
    SCOPED_TRACE(c.name);
    SCOPED_TRACE(one_thread);
    asio::io_context io;
    if (one_thread) mark_one_thread(io);
    ManualClock clock;
    asio::cancellation_signal outer;
    std::vector<bool> slept;
    std::optional<bool> finished;
    auto out = spawn(
        io,
        [&]() -> Future<void> {
          auto at_once = []() -> Future<void> { co_return; };
          auto work = c.work_time ? clock.sleep(*c.work_time) : at_once();
          auto watch = watcher(c.watch_period, slept);
          finished = co_await run_with_timeout(std::move(work), std::move(watch));
        },
        &outer);
    io.poll();
    if (c.cancel_from_outside) outer.emit(asio::cancellation_type::terminal);
    // run, not poll, so that the watcher's real timer can elapse. run returns once nothing is
    // left, which is why no case here needs advance.
    io.run();
    EXPECT_EQ(finished, c.finished);
    EXPECT_EQ(out->cancelled, c.cancel_from_outside);
    EXPECT_FALSE(out->failed);
    EXPECT_EQ(slept, c.slept);
    EXPECT_EQ(clock.pending_sleeps(), 0u);
  }
}

// Counts its checks and when they ran; stops the work at check `stop_at` (0: never).
struct CountingTicker final : Ticker {
  // tick returns true, which stops the work, on exactly the stop_at-th call. With 0 it never
  // stops, because the count is at least 1 after the push.
  int stop_at = 0;
  std::vector<std::chrono::steady_clock::time_point> at;
  bool tick() override {
    at.push_back(std::chrono::steady_clock::now());
    return static_cast<int>(at.size()) == stop_at;
  }
};

TEST(RunWithTicks, ChecksEachPeriodWhileTheWorkWaitsUntilEitherEnds) {
  enum class Work { AtOnce, OnTheManualClock, Real20ms, FailsAfterAWait };
  struct Case {
    const char* name;
    Work work;
    bool advance_clock;  // the work on the manual clock ends when the test moves it
    std::chrono::nanoseconds period;
    int stop_at;
    bool cancel_from_outside;
    std::optional<bool> finished;  // nothing: the race ends by the outer cancellation
    int min_ticks;
    int max_ticks;
    // The first check's time after the start, fixed before the race starts.
    std::optional<std::chrono::nanoseconds> first = std::nullopt;
    // After the race the coroutine waits on the manual clock, and the cancellation from outside
    // comes then: it must still reach the coroutine.
    bool wait_after = false;
  };
  // "a check stops the work": 1 ms checks and stop_at 3 give exactly 3 checks and a false result.
  // "checks until the work ends": 20 ms of real work gives 1 to 20 checks. "first check at a fixed
  // time": one check at least 30 ms after the start. A thrown error gives no result and a failed
  // outcome.
  const Case cases[] = {
      {"work returns at once", Work::AtOnce, false, 1ms, 1, false, true, 0, 0},
      {"work first", Work::OnTheManualClock, true, 1h, 1, false, true, 0, 0},
      {"a check stops the work", Work::OnTheManualClock, false, 1ms, 3, false, false, 3, 3},
      {"checks until the work ends", Work::Real20ms, false, 1ms, 0, false, true, 1, 20},
      {"outer cancel", Work::OnTheManualClock, false, 1h, 1, true, std::nullopt, 0, 0},
      {"first check at a fixed time", Work::OnTheManualClock, false, 1ms, 1, false, false, 1, 1,
       30ms},
      {"the work's own error passes", Work::FailsAfterAWait, false, 1h, 1, false, std::nullopt, 0,
       0},
      {"outer cancel after the race", Work::OnTheManualClock, true, 1h, 1, true, true, 0, 0,
       std::nullopt, true},
  };
  for (int run = 0; run < 2 * static_cast<int>(std::size(cases)); ++run) {
    const Case& c = cases[run / 2];
    const bool one_thread = run % 2 == 1;
    SCOPED_TRACE(c.name);
    SCOPED_TRACE(one_thread);
    asio::io_context io;
    if (one_thread) mark_one_thread(io);
    ManualClock clock;
    asio::cancellation_signal outer;
    CountingTicker ticker;
    ticker.stop_at = c.stop_at;
    std::optional<bool> finished;
    // start is taken before the spawn, so the fixed first time and the gap checks below are
    // measured from the same point.
    const auto start = std::chrono::steady_clock::now();
    auto out = spawn(
        io,
        [&]() -> Future<void> {
          auto at_once = []() -> Future<void> { co_return; };
          auto failing = []() -> Future<void> {
            co_await sleep_for(2ms);
            throw std::runtime_error("the work's own");
          };
          auto work = c.work == Work::AtOnce             ? at_once()
                      : c.work == Work::OnTheManualClock ? clock.sleep(10s)
                      : c.work == Work::Real20ms         ? sleep_for(20ms)
                                                         : failing();
          // One overload places the first check at a given time point; the other places it one
          // period after the start.
          auto racing = c.first
                            ? run_with_ticks(std::move(work), start + *c.first, c.period, ticker)
                            : run_with_ticks(std::move(work), c.period, ticker);
          finished = co_await std::move(racing);
          // The race has already ended with true. The outer cancellation must still end this later
          // sleep, which makes cancelled true.
          if (c.wait_after) co_await clock.sleep(1h);
        },
        &outer);
    io.poll();
    if (c.advance_clock) {
      clock.advance(10s);
      io.poll();
    }
    if (c.cancel_from_outside) outer.emit(asio::cancellation_type::terminal);
    // Returns only once no timer of the race is left.
    io.run();
    EXPECT_EQ(finished, c.finished);
    EXPECT_EQ(out->cancelled, c.cancel_from_outside);
    EXPECT_EQ(out->failed, c.work == Work::FailsAfterAWait);
    EXPECT_GE(static_cast<int>(ticker.at.size()), c.min_ticks);
    EXPECT_LE(static_cast<int>(ticker.at.size()), c.max_ticks);
    // Each check a full period after the one before it (the first after the work's start, or at
    // its fixed time).
    auto previous = start;
    for (std::size_t i = 0; i < ticker.at.size(); ++i) {
      // For example, with first = 30 ms, the first check comes at least 30 ms after start, and
      // each later one at least a period after the one before.
      EXPECT_GE(ticker.at[i] - previous, i == 0 && c.first ? *c.first : c.period);
      previous = ticker.at[i];
    }
    // Every manual sleep, including the work's when a check stops it, must be gone once the race
    // ends.
    EXPECT_EQ(clock.pending_sleeps(), 0u);
  }
}

// A context destroyed while a race's work waits and its next check is due frees the race and
// every frame (the checks' timer and the work's wait are dropped unrun).
TEST(RunWithTicks, AContextDestroyedWhileChecksWaitFreesEverything) {
  for (bool one_thread : {false, true}) {
    SCOPED_TRACE(one_thread);
    std::weak_ptr<int> frame_alive;
    // The ticker is declared outside the context's scope, so it outlives the context, and its
    // checks can still be counted afterward.
    CountingTicker ticker;
    {
      asio::io_context io;
      if (one_thread) mark_one_thread(io);
      // After the reset, only the spawned lambda's copy keeps this int alive, so its expiry tracks
      // whether the spawned coroutine was released.
      auto token = std::make_shared<int>(0);
      frame_alive = token;
      spawn(io, [&, token]() -> Future<void> {
        auto work = sleep_for(1h);
        co_await run_with_ticks(std::move(work), 1ms, ticker);
      });
      token.reset();
      // 20 ms of real time lets at least one 1 ms check run, while the 1 h work still waits.
      io.run_for(20ms);
      ASSERT_FALSE(frame_alive.expired());
    }
    EXPECT_TRUE(frame_alive.expired());
    EXPECT_GE(ticker.at.size(), 1u);
  }
}

}  // namespace
}  // namespace async
