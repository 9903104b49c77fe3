// The async primitives under real concurrency: many coroutines on a multi-threaded io_context,
// some of them cancelled mid-wait by time-out races.
#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <expected>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "async/coro.h"
#include "async/once_cell.h"
#include "async/run_on.h"
#include "async/runtime.h"
#include "async/rw_lock.h"
#include "async/semaphore.h"
#include "async/steady_sleep.h"
#include "async/ticks.h"
#include "async/timeout.h"

namespace async {
namespace {

using namespace std::chrono_literals;

TEST(AsyncStress, LocksKeepTheirInvariantsAcrossThreadsAndCancellations) {
  asio::thread_pool pool(4);
  AsyncRwLock lock;
  AsyncSemaphore sem(3);
  AsyncOnceCell<int> cell;
  std::atomic<int> readers{0}, writers{0}, in_sem{0}, max_in_sem{0}, loads{0}, bad{0}, done{0};
  long counter = 0;  // written only under the write lock

  constexpr int kTasks = 200;
  constexpr int kRounds = 40;
  for (int t = 0; t < kTasks; ++t) {
    asio::co_spawn(
        pool,
        [&, t]() -> Future<void> {
          for (int i = 0; i < kRounds; ++i) {
            if ((t + i) % 5 == 0) {
              auto g = co_await lock.write();
              if (writers.fetch_add(1) != 0 || readers.load() != 0) ++bad;
              ++counter;
              writers.fetch_sub(1);
            } else {
              auto g = co_await lock.read();
              readers.fetch_add(1);
              if (writers.load() != 0) ++bad;
              readers.fetch_sub(1);
            }
            // A wait that a short timer may cut off.
            auto wait = [&]() -> Future<void> {
              auto p = co_await sem.acquire();
              int now = in_sem.fetch_add(1) + 1;
              struct Leave {
                std::atomic<int>& n;
                ~Leave() { n.fetch_sub(1); }
              } leave{in_sem};
              int seen = max_in_sem.load();
              while (now > seen && !max_in_sem.compare_exchange_weak(seen, now)) {
              }
              co_await sleep_for(std::chrono::microseconds(50));
            };
            auto timer = sleep_for(std::chrono::microseconds((t * 7 + i) % 200));
            auto work = wait();
            co_await run_with_timeout(std::move(work), std::move(timer));
            auto loader = [&]() -> Future<std::expected<int, int>> {
              ++loads;
              co_return 42;
            };
            auto v = co_await cell.get_or_init(loader);
            if (v != 42) ++bad;
          }
          ++done;
        },
        asio::detached);
  }
  pool.join();
  EXPECT_EQ(done.load(), kTasks);
  EXPECT_EQ(bad.load(), 0);
  EXPECT_LE(max_in_sem.load(), 3);
  EXPECT_EQ(loads.load(), 1);
  EXPECT_EQ(counter, kTasks * kRounds / 5);
  EXPECT_EQ(sem.available_permits(), 3u);
  EXPECT_EQ(lock.readers(), 0u);
  EXPECT_FALSE(lock.write_locked());
}

// Races inside races on an io_context run by several threads (timers, watchers and tickers): the
// inner race runs on the outer race's strand. Either side of either race may win; every task ends
// and nothing leaks.
// Stops the work at its `at`-th check.
struct StopAtTick final : Ticker {
  explicit StopAtTick(int n) : at(n) {}
  int at;
  int ticks = 0;
  bool tick() override { return ++ticks == at; }
};

TEST(AsyncStress, NestedRacesOnAContextRunBySeveralThreads) {
  asio::io_context io;
  std::atomic<int> done{0}, inner_finished{0}, outer_finished{0};
  constexpr int kTasks = 100;
  constexpr int kRounds = 30;
  for (int t = 0; t < kTasks; ++t) {
    asio::co_spawn(
        io,
        [&, t]() -> Future<void> {
          for (int i = 0; i < kRounds; ++i) {
            const auto us = [&](int k) {
              return std::chrono::microseconds((t * 13 + i * 7 + k) % 150);
            };
            auto inner = [&, i]() -> Future<void> {
              auto work = sleep_for(us(1));
              if (i % 2 == 0) {
                auto timer = sleep_for(us(2));
                if (co_await run_with_timeout(std::move(work), std::move(timer))) ++inner_finished;
              } else {
                auto watcher = [&]() -> Future<bool> {
                  co_return co_await sleep_for_unless_cancelled(us(3));
                };
                auto watch = watcher();
                if (co_await run_with_timeout(std::move(work), std::move(watch))) ++inner_finished;
              }
            };
            auto work = inner();
            auto timer = sleep_for(us(4));
            if (co_await run_with_timeout(std::move(work), std::move(timer))) ++outer_finished;
            // Then checks on the runtime's timer, which stop their work at the second tick.
            auto checked = [&]() -> Future<void> {
              struct StopAtSecondTick final : Ticker {
                int ticks = 0;
                bool tick() override { return ++ticks == 2; }
              } checks;
              auto more = sleep_for(us(5));
              co_await run_with_ticks(std::move(more), us(6) / 2, checks);
            };
            auto work2 = checked();
            auto timer2 = sleep_for(us(4));
            co_await run_with_timeout(std::move(work2), std::move(timer2));
            // And checks straight on the loop (the race runs its work on a strand of its own),
            // around work that races in both forms itself; stopped at the first to third tick.
            auto nested = [&]() -> Future<void> {
              StopAtTick inner_checks(2);
              auto more = sleep_for(us(7));
              co_await run_with_ticks(std::move(more), us(8) / 2, inner_checks);
              auto last = sleep_for(us(9));
              auto limit = sleep_for(us(10));
              co_await run_with_timeout(std::move(last), std::move(limit));
            };
            StopAtTick outer_checks(1 + i % 3);
            auto work3 = nested();
            co_await run_with_ticks(std::move(work3), us(11) / 4, outer_checks);
          }
          ++done;
        },
        asio::detached);
  }
  std::vector<std::thread> threads;
  for (int n = 0; n < 4; ++n) threads.emplace_back([&] { io.run(); });
  for (auto& th : threads) th.join();
  EXPECT_EQ(done.load(), kTasks);
  EXPECT_LE(inner_finished.load(), outer_finished.load());
}

// The shape of a request waiting on the secret store: a connection's coroutine, on a loop run by
// one thread, awaits work run on another pool of threads.
Future<std::string> answer_after(std::chrono::microseconds delay, int n) {
  co_await sleep_for(delay);
  co_return "answer " + std::to_string(n);
}

// Each answer races the cut of its connection (a time-out on the connection's loop), with the
// two about equally likely to come first: a cut must never reach the work after the work has
// ended, and the answer must reach the connection whole or not at all.
TEST(AsyncStress, AnAnswerRacingItsCutOnAnotherLoop) {
  asio::thread_pool runtime(3);
  constexpr int kLoops = 2;
  constexpr int kConnections = 200;
  constexpr int kRequests = 10;
  std::atomic<int> answered{0}, cut{0}, wrong{0}, done{0};
  std::vector<std::unique_ptr<asio::io_context>> loops;
  for (int l = 0; l < kLoops; ++l) {
    loops.push_back(std::make_unique<asio::io_context>(1));
    mark_one_thread(*loops.back());
  }
  std::mt19937 seeds(std::random_device{}());
  for (int c = 0; c < kConnections; ++c) {
    auto& loop = *loops[c % kLoops];
    const unsigned seed = seeds();
    asio::co_spawn(
        loop,
        [&, seed, c]() -> Future<void> {
          std::mt19937 random(seed);
          std::uniform_int_distribution<int> us(0, 300);
          for (int r = 0; r < kRequests; ++r) {
            const int n = c * kRequests + r;
            auto fetching = answer_after(std::chrono::microseconds(us(random)), n);
            auto work = run_on(runtime.get_executor(), std::move(fetching));
            auto limit = sleep_for(std::chrono::microseconds(us(random)));
            auto raced = run_with_timeout(std::move(work), std::move(limit));
            const std::optional<std::string> got = co_await std::move(raced);
            if (!got) {
              ++cut;
            } else if (*got == "answer " + std::to_string(n)) {
              ++answered;
            } else {
              ++wrong;
            }
          }
          ++done;
        },
        asio::detached);
  }
  std::vector<std::thread> threads;
  for (auto& loop : loops) threads.emplace_back([&loop] { loop->run(); });
  for (auto& t : threads) t.join();
  runtime.join();
  EXPECT_EQ(done.load(), kConnections);
  EXPECT_EQ(wrong.load(), 0);
  // (How many of each depends on the machine's load: either side may win every race.)
  EXPECT_EQ(answered.load() + cut.load(), kConnections * kRequests);
}

// A stop while requests are in flight: every connection is cancelled from its own loop at a
// random moment (as a stop cancels the tasks bound to it), whatever its request is doing then.
// Each connection ends, by its answer or by the stop, and nothing is touched after it is freed.
TEST(AsyncStress, AStopReachesRequestsInFlightOnAnotherLoop) {
  for (int round = 0; round < 20; ++round) {
    asio::thread_pool runtime(3);
    asio::io_context loop(1);
    mark_one_thread(loop);
    constexpr int kConnections = 100;
    std::atomic<int> ended{0}, wrong{0};
    std::vector<std::unique_ptr<asio::cancellation_signal>> stops;
    std::mt19937 random(std::random_device{}());
    for (int c = 0; c < kConnections; ++c) {
      stops.push_back(std::make_unique<asio::cancellation_signal>());
      const int delay = std::uniform_int_distribution<int>(0, 400)(random);
      auto requests = [&, c, delay]() -> Future<void> {
        for (int r = 0;; ++r) {
          auto fetching = answer_after(std::chrono::microseconds(delay + r % 7), r);
          auto got = co_await run_on(runtime.get_executor(), std::move(fetching));
          if (got != "answer " + std::to_string(r)) ++wrong;
        }
      };
      auto on_end = [&](std::exception_ptr e) {
        if (!e || !is_cancellation(e)) ++wrong;
        ++ended;
      };
      asio::co_spawn(loop, requests, asio::bind_cancellation_slot(stops.back()->slot(), on_end));
    }
    const auto stop_after =
        std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(random));
    asio::steady_timer stop(loop, stop_after);
    stop.async_wait([&](const boost::system::error_code&) {
      for (auto& s : stops) s->emit(asio::cancellation_type::terminal);
    });
    loop.run();
    runtime.join();
    EXPECT_EQ(ended.load(), kConnections);
    EXPECT_EQ(wrong.load(), 0);
  }
}

// The runtime dropped while requests are in flight, as a stop does: connections on the runtime's
// one-thread loops, each waiting on work run on the shared loop. Everything on both stops and is
// freed, whichever step each request was at.
TEST(AsyncStress, TheRuntimeDroppedWithRequestsInFlightOnItsLoops) {
  std::mt19937 random(std::random_device{}());
  for (int round = 0; round < 20; ++round) {
    auto runtime = Runtime::build(3);
    ASSERT_TRUE(runtime);
    auto shared = (*runtime)->executor();
    ThreadLoops& loops = one_loop_per_thread(shared, 2);
    ASSERT_EQ(loops.size(), 2u);
    EXPECT_EQ(&one_loop_per_thread(shared, 5), &loops);  // started once
    auto alive = std::make_shared<int>(0);
    std::weak_ptr<int> any_alive = alive;
    std::atomic<int> wrong{0};
    for (int c = 0; c < 100; ++c) {
      auto requests = [&, alive, shared]() -> Future<void> {
        for (int r = 0;; ++r) {
          auto fetching = answer_after(std::chrono::microseconds(r % 50), r);
          auto got = co_await run_on(shared, std::move(fetching));
          if (got != "answer " + std::to_string(r)) ++wrong;
        }
      };
      asio::co_spawn(loops.next(), requests, asio::detached);
    }
    alive.reset();
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<int>(0, 5000)(random)));
    runtime->reset();
    EXPECT_TRUE(any_alive.expired());  // every connection's frame is gone
    EXPECT_EQ(wrong.load(), 0);
  }
}

}  // namespace
}  // namespace async
