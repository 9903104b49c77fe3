#include "common/base/shutdown_token.h"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "common/base/shutdown_wait.h"

namespace keystead {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

TEST(ShutdownToken, CancelsOnceAndHandlesShareTheSignal) {
  ShutdownToken a;
  ShutdownToken b = a;
  int calls = 0;
  auto sub = b.on_cancel([&] { ++calls; });
  EXPECT_FALSE(a.is_cancelled());
  EXPECT_TRUE(a.cancel());
  EXPECT_FALSE(b.cancel());
  EXPECT_TRUE(b.is_cancelled());
  EXPECT_EQ(calls, 1);
  // Subscribing after the cancel runs the callback at once.
  auto late = a.on_cancel([&] { ++calls; });
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(ShutdownToken() == a);
}

TEST(ShutdownToken, UnsubscribedCallbackNeverRuns) {
  ShutdownToken t;
  bool ran = false;
  {
    auto sub = t.on_cancel([&] { ran = true; });
  }
  t.cancel();
  EXPECT_FALSE(ran);
}

TEST(ShutdownToken, CallbackMayUnsubscribeItself) {
  ShutdownToken t;
  ShutdownToken::Subscription sub;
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
        co_await wait_for_shutdown(token);
        woke = true;
      },
      asio::detached);
  io.poll();  // the coroutine runs up to its wait
  EXPECT_FALSE(woke);
  std::thread canceller([&] { token.cancel(); });
  canceller.join();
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
        co_await wait_for_shutdown(token);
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
        asio::steady_timer timer(io, std::chrono::milliseconds(0));
        auto r = co_await (wait_for_shutdown(token) || timer.async_wait(asio::use_awaitable));
        winner = static_cast<int>(r.index());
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
  constexpr int kWaiters = 200;
  for (int i = 0; i < kWaiters; ++i) {
    asio::co_spawn(
        pool,
        [&]() -> asio::awaitable<void> {
          co_await wait_for_shutdown(token);
          ++woke;
        },
        asio::detached);
  }
  token.cancel();
  pool.join();
  EXPECT_EQ(woke.load(), kWaiters);
}

}  // namespace
}  // namespace keystead

namespace keystead {
namespace {

TEST(ShutdownWait, DestroyingTheContextDestroysPendingWaiters) {
  ShutdownToken token;
  bool destroyed = false;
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
          co_await wait_for_shutdown(token);
          ADD_FAILURE() << "resumed after its context was destroyed";
        },
        asio::detached);
    io.poll();
    EXPECT_FALSE(destroyed);
  }
  EXPECT_TRUE(destroyed);
  token.cancel();  // nothing left to resume
}

}  // namespace
}  // namespace keystead
