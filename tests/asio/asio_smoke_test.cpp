/*
 * Checks that a Boost.Asio io_context runs a spawned coroutine through a zero-length timer wait to
 * its end; run returns once no work is left, so done is set before the check.
 */
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>

namespace asio = boost::asio;

TEST(AsioRuntime, RunsACoroutineToCompletion) {
  asio::io_context io;
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(0));
        co_await timer.async_wait(asio::use_awaitable);
        done = true;
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(done);
}
