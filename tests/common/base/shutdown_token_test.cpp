/*
 * Checks ShutdownToken and the waits built on it. Copies of a token share one cancel signal, and
 * only the first cancel returns true. on_cancel returns a Subscription whose lifetime decides
 * whether the callback runs, and callbacks added after the cancel run at once. wait_for_shutdown
 * completes once the token is cancelled, spawn_until_shutdown runs a session until then and can
 * pass its exception to a handler, and run_until_shutdown awaits a session and reports how it
 * ended.
 */
#include "common/base/shutdown_token.h"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "async/steady_sleep.h"
#include "async/timeout.h"
#include "common/base/shutdown_wait.h"

namespace keystead {
namespace {

namespace asio = boost::asio;

TEST(ShutdownToken, CancelsOnceAndHandlesShareTheSignal) {
  ShutdownToken a;
  ShutdownToken b = a;
  int calls = 0;
  // sub stays alive to the end of the test, so the callback stays subscribed through the cancel.
  auto sub = b.on_cancel([&] { ++calls; });
  EXPECT_FALSE(a.is_cancelled());
  EXPECT_TRUE(a.cancel());
  // The second cancel returns false and does not run the callback again, so calls stays at 1.
  EXPECT_FALSE(b.cancel());
  EXPECT_TRUE(b.is_cancelled());
  EXPECT_EQ(calls, 1);
  // Subscribing after the cancel runs the callback at once.
  auto late = a.on_cancel([&] { ++calls; });
  EXPECT_EQ(calls, 2);
  // A default-constructed token has its own signal, so it compares unequal to a.
  EXPECT_FALSE(ShutdownToken() == a);
}

TEST(ShutdownToken, UnsubscribedCallbackNeverRuns) {
  ShutdownToken t;
  bool ran = false;
  {
    // sub is destroyed at the end of this block, unsubscribing before the cancel.
    auto sub = t.on_cancel([&] { ran = true; });
  }
  t.cancel();
  EXPECT_FALSE(ran);
}

TEST(ShutdownToken, CallbackMayUnsubscribeItself) {
  ShutdownToken t;
  ShutdownToken::Subscription sub;
  // The callback resets the very subscription that holds it while cancel is running it; the test
  // passes if that does not crash.
  sub = t.on_cancel([&] { sub.reset(); });
  t.cancel();
  SUCCEED();
}

TEST(ShutdownWait, CompletesWhenCancelledFromAnotherThread) {
  asio::io_context io;
  ShutdownToken token;
  bool woke = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto wait = wait_for_shutdown(token);
        co_await std::move(wait);
        woke = true;
      },
      asio::detached);
  io.poll();  // the coroutine runs up to its wait
  EXPECT_FALSE(woke);
  // The cancel comes from another thread while the coroutine is suspended in its wait.
  std::thread canceller([&] { token.cancel(); });
  canceller.join();
  // restart clears any stopped state the earlier poll left, so run can process the resumption.
  io.restart();
  io.run();
  EXPECT_TRUE(woke);
}

TEST(ShutdownWait, AlreadyCancelledCompletesAtOnce) {
  asio::io_context io;
  ShutdownToken token;
  token.cancel();
  bool woke = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto wait = wait_for_shutdown(token);
        co_await std::move(wait);
        woke = true;
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(woke);
}

TEST(ShutdownWait, LosingSideOfARaceIsCancelledAndReleased) {
  asio::io_context io;
  ShutdownToken token;
  int winner = -1;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto wait = wait_for_shutdown(token);
        // A zero-length timer finishes first, so the race result is false and winner becomes 1.
        auto timer = async::sleep_for(std::chrono::milliseconds(0));
        auto race = async::run_with_timeout(std::move(wait), std::move(timer));
        winner = co_await std::move(race) ? 0 : 1;
      },
      asio::detached);
  io.run();
  EXPECT_EQ(winner, 1);
  // The abandoned wait holds nothing: cancelling later touches no freed coroutine.
  token.cancel();
}

TEST(ShutdownWait, ManyWaitersOnAThreadPool) {
  asio::thread_pool pool(4);
  ShutdownToken token;
  std::atomic<int> woke{0};
  // Each waiter may reach its wait before or after the cancel, so both the pending path and the
  // already-cancelled path are exercised; all must wake.
  constexpr int kWaiters = 200;
  for (int i = 0; i < kWaiters; ++i) {
    asio::co_spawn(
        pool,
        [&]() -> asio::awaitable<void> {
          auto wait = wait_for_shutdown(token);
          co_await std::move(wait);
          ++woke;
        },
        asio::detached);
  }
  token.cancel();
  pool.join();
  EXPECT_EQ(woke.load(), kWaiters);
}

// A session that only ends when cancelled; it records that it unwound.
asio::awaitable<void> endless_session(bool* unwound) {
  // Sets the flag when the frame is destroyed, whether the session completed or was cancelled.
  struct OnExit {
    bool* flag;
    ~OnExit() { *flag = true; }
  } guard{unwound};
  auto forever = async::sleep_for(std::chrono::hours(24));
  co_await std::move(forever);
}

TEST(ShutdownWait, SpawnedSessionsEndAtShutdown) {
  asio::io_context io;
  ShutdownToken token;
  bool unwound_a = false, unwound_b = false;
  spawn_until_shutdown(io.get_executor(), endless_session(&unwound_a), token);
  spawn_until_shutdown(io.get_executor(), endless_session(&unwound_b), token);
  io.poll();  // both sessions wait on their timers
  EXPECT_FALSE(unwound_a || unwound_b);
  token.cancel();
  io.restart();
  io.run();  // returns only once no session is left
  EXPECT_TRUE(unwound_a && unwound_b);
}

TEST(ShutdownWait, RunUntilShutdownReportsHowTheSessionEnded) {
  asio::io_context io;
  ShutdownToken token;
  std::optional<bool> ended;
  std::exception_ptr error;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto quick = []() -> asio::awaitable<void> { co_return; };
        auto run = run_until_shutdown(quick(), token);
        ended = co_await std::move(run);
      },
      asio::detached);
  // The unreachable co_return makes the lambda a coroutine, so the throw happens inside the
  // spawned session and reaches the handler as an exception_ptr.
  spawn_until_shutdown(
      io.get_executor(),
      []() -> asio::awaitable<void> {
        throw std::runtime_error("session broke");
        co_return;
      }(),
      token, [&](std::exception_ptr e) { error = e; });
  io.run();
  // quick finishes before any cancel, so run_until_shutdown reports true.
  EXPECT_EQ(ended, true);
  ASSERT_TRUE(error);
  EXPECT_THROW(std::rethrow_exception(error), std::runtime_error);
}

TEST(ShutdownWait, DestroyingTheContextDestroysPendingWaiters) {
  ShutdownToken token;
  bool destroyed = false;
  // Set when the suspended frame is destroyed along with the io_context at the end of the block.
  struct OnDestroy {
    bool* flag;
    ~OnDestroy() { *flag = true; }
  };
  {
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          OnDestroy guard{&destroyed};
          auto wait = wait_for_shutdown(token);
          co_await std::move(wait);
          // The wait was never completed, so the coroutine must be destroyed without resuming.
          ADD_FAILURE() << "resumed after its context was destroyed";
        },
        asio::detached);
    io.poll();
    EXPECT_FALSE(destroyed);
  }
  EXPECT_TRUE(destroyed);
  // Cancelling after the context is gone must not touch the destroyed frame.
  token.cancel();  // nothing left to resume
}

}  // namespace
}  // namespace keystead
