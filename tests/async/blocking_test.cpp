/*
 * Checks that run_blocking hands a job to a BlockingPool and brings the job's result, exception or
 * plain completion back to the awaiting coroutine. Seen records which thread ran the first job and
 * which thread resumed the caller. It is held through a shared_ptr, so the detached coroutine and
 * the test body both reach it. With a one-thread pool the job must run off the test thread while
 * the caller resumes on it; with a default BlockingPool the job runs on the test thread itself.
 */
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <memory>
#include <stdexcept>
#include <thread>

#include "async/blocking.h"
#include "async/coro.h"

namespace async {
namespace {

// Filled in by run_jobs and read by the test only after io.run() returns, so the reads and writes
// never overlap.
struct Seen {
  std::thread::id ran_on, resumed_on;
  std::unique_ptr<int> value;
  bool threw = false;
  bool void_job_ran = false;
};

// Runs the three kinds of job (a value, an exception, nothing) through `pool` from a coroutine
// on `io`, recording where each part ran.
Future<void> run_jobs(BlockingPool pool, std::shared_ptr<Seen> shared) {
  Seen& seen = *shared;
  auto owned = std::make_unique<int>(42);
  // Moving a unique_ptr into a mutable lambda makes it move-only, so run_blocking must accept a
  // move-only job and hand back a move-only result.
  auto valued = [&seen, owned = std::move(owned)]() mutable {
    seen.ran_on = std::this_thread::get_id();
    return std::move(owned);
  };
  auto getting = run_blocking(pool, std::move(valued));
  seen.value = co_await std::move(getting);
  seen.resumed_on = std::this_thread::get_id();

  // The explicit int return type gives this job a result type even though it only throws; the
  // exception must come out at the co_await below.
  auto throwing = []() -> int { throw std::runtime_error("job failed"); };
  auto failing = run_blocking(pool, throwing);
  try {
    co_await std::move(failing);
  } catch (const std::runtime_error& e) {
    seen.threw = std::string(e.what()) == "job failed";
  }

  auto nothing = [&seen] { seen.void_job_ran = true; };
  auto running = run_blocking(pool, nothing);
  co_await std::move(running);
}

TEST(RunBlocking, RunsTheJobOnThePoolAndResumesOnTheCallersThread) {
  asio::io_context io;
  asio::thread_pool threads(1);
  auto shared = std::make_shared<Seen>();
  const Seen& seen = *shared;
  asio::co_spawn(io, run_jobs(BlockingPool(threads.get_executor()), shared), asio::detached);
  io.run();
  // Joining the pool after io.run() lets its thread finish before seen is checked.
  threads.join();
  EXPECT_NE(seen.ran_on, std::this_thread::get_id());
  EXPECT_EQ(seen.resumed_on, std::this_thread::get_id());
  ASSERT_TRUE(seen.value);
  EXPECT_EQ(*seen.value, 42);
  EXPECT_TRUE(seen.threw);
  EXPECT_TRUE(seen.void_job_ran);
}

TEST(RunBlocking, WithoutAPoolRunsTheJobInline) {
  asio::io_context io;
  auto shared = std::make_shared<Seen>();
  const Seen& seen = *shared;
  // No executor here, so ran_on can only match the test thread if the job runs inline on the loop;
  // resumed_on is then trivially the same thread and is not checked.
  asio::co_spawn(io, run_jobs(BlockingPool(), shared), asio::detached);
  io.run();
  EXPECT_EQ(seen.ran_on, std::this_thread::get_id());
  ASSERT_TRUE(seen.value);
  EXPECT_EQ(*seen.value, 42);
  EXPECT_TRUE(seen.threw);
  EXPECT_TRUE(seen.void_job_ran);
}

}  // namespace
}  // namespace async
