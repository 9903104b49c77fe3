#pragma once

// Blocking work (file, process and key-derivation work) off the runtime's threads: the await
// that runs a job on the blocking pool it is given and resumes on the awaiting coroutine's own
// executor. There is one such runner; the pool always comes from the caller. Heavy: include it
// from source files only.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <type_traits>
#include <utility>

#include "async/blocking_pool.h"
#include "async/coro.h"

namespace async {

// Runs `work` on `pool` and returns its result to the awaiting coroutine.
template <class F, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<R> run_blocking(BlockingPool pool, F work) {
  if (!pool.executor()) co_return work();
  auto job = [work = std::move(work)]() mutable -> boost::asio::awaitable<R> { co_return work(); };
  auto call = boost::asio::co_spawn(*pool.executor(), std::move(job), boost::asio::use_awaitable);
  co_return co_await std::move(call);
}

}  // namespace async
