#include "sdk/forgel-runtime-api/blocking.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <mutex>
#include <optional>
#include <vector>

#include "async/blocking_pool.h"
#include "async/coro.h"
#include "async/timeout.h"
#include "support/spawn.h"

namespace forgel {
namespace {

namespace asio = boost::asio;

// Runs `work` on an io_context of its own, with `pool` attached to it when given.
template <class T>
T run(base::Awaitable<T> work, std::optional<asio::any_io_executor> pool = std::nullopt) {
  asio::io_context io;
  if (pool) async::attach_blocking_pool(io, async::BlockingPool(*pool));
  std::optional<T> out;
  keystead::test_support::spawn_into(io, std::move(work), out);
  io.run();
  return std::move(*out);
}

TEST(Blocking, LookupRunsOnThePoolOfItsOwnContext) {
  asio::thread_pool pool(1);
  auto found = run(resolve_host("localhost"), pool.get_executor());
  ASSERT_TRUE(found.has_value()) << found.error().to_string();
  bool loopback = false;
  for (const auto& a : *found) loopback |= (a == "127.0.0.1" || a == "::1");
  EXPECT_TRUE(loopback);
  EXPECT_FALSE(run(resolve_host(""), pool.get_executor()).has_value());
}

TEST(Blocking, WithoutAPoolEachLookupGetsItsOwnThread) {
  EXPECT_TRUE(run(resolve_host("127.0.0.1")).has_value());
}

TEST(Blocking, ATimeOutAbandonsALookupThatHasNotAnswered) {
  // A pool whose jobs wait until the test runs them.
  asio::io_context held;
  // The timer wins at once; the lookup never ran, yet the race ends.
  auto timer = []() -> base::Awaitable<void> { co_return; };
  auto raced =
      run(async::run_with_timeout(resolve_host("localhost"), timer()), held.get_executor());
  EXPECT_FALSE(raced.has_value());
  // The lookup went to the context's pool, not a thread of its own; its late answer goes nowhere.
  EXPECT_EQ(held.run(), 1u);
}

}  // namespace
}  // namespace forgel
