#include "async/blocking.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace async::internal {

namespace {

// The job's own coroutine, spawned on the pool: the job is a parameter, so it lives in this
// frame.
Future<void> run_job(std::move_only_function<void()> job) {
  job();
  co_return;
}

}  // namespace

Future<void> run_on_pool(BlockingPool pool, std::move_only_function<void()> job) {
  if (!pool.executor()) {
    job();
    co_return;
  }
  auto call =
      boost::asio::co_spawn(*pool.executor(), run_job(std::move(job)), boost::asio::use_awaitable);
  co_await std::move(call);
}

}  // namespace async::internal
