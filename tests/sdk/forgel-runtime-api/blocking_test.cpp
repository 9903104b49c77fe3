#include "sdk/forgel-runtime-api/blocking.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <mutex>
#include <optional>
#include <vector>

#include "async/coro.h"
#include "async/timeout.h"
#include "support/spawn.h"

namespace forgel {
namespace {

namespace asio = boost::asio;

template <class T>
T run(base::Awaitable<T> work) {
  asio::io_context io;
  std::optional<T> out;
  keystead::test_support::spawn_into(io, std::move(work), out);
  io.run();
  return std::move(*out);
}

// A pool that only collects the jobs; the test decides when (and whether) they run.
struct HeldPool {
  std::mutex mu;
  std::vector<std::function<void()>> jobs;
  SpawnBlocking spawner() {
    return [this](std::function<void()> job) {
      std::lock_guard lock(mu);
      jobs.push_back(std::move(job));
    };
  }
};

struct PoolScope {
  explicit PoolScope(SpawnBlocking s) : previous(set_blocking_pool(std::move(s))) {}
  ~PoolScope() { set_blocking_pool(std::move(previous)); }
  SpawnBlocking previous;
};

TEST(Blocking, LookupRunsOnTheRegisteredPool) {
  int jobs = 0;
  PoolScope scope([&jobs](std::function<void()> job) {
    ++jobs;
    std::thread(std::move(job)).detach();
  });
  auto found = run(resolve_host("localhost"));
  ASSERT_TRUE(found.has_value()) << found.error().to_string();
  bool loopback = false;
  for (const auto& a : *found) loopback |= (a == "127.0.0.1" || a == "::1");
  EXPECT_TRUE(loopback);
  EXPECT_EQ(jobs, 1);
  EXPECT_FALSE(run(resolve_host("")).has_value());
}

TEST(Blocking, WithoutAPoolEachLookupGetsItsOwnThread) {
  PoolScope scope({});
  EXPECT_TRUE(run(resolve_host("127.0.0.1")).has_value());
}

TEST(Blocking, ATimeOutAbandonsALookupThatHasNotAnswered) {
  HeldPool pool;
  PoolScope scope(pool.spawner());
  // The timer wins at once; the lookup never ran, yet the race ends.
  auto timer = []() -> base::Awaitable<void> { co_return; };
  auto raced = run(async::run_with_timeout(resolve_host("localhost"), timer()));
  EXPECT_FALSE(raced.has_value());
  // The late answer goes nowhere.
  ASSERT_EQ(pool.jobs.size(), 1u);
  pool.jobs[0]();
}

}  // namespace
}  // namespace forgel
