#pragma once

// Runs blocking work (file, process and key-derivation work) on the runtime's blocking pool and
// resumes the awaiting coroutine on its own executor. Without a runtime (unit tests) the work
// runs inline.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <type_traits>

#include "async/coro.h"
#include "common/win_service/runtime.h"

namespace keystead::sigilon {

template <class F, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<R> run_blocking(F work) {
  auto* runtime = win_service::Runtime::current();
  if (runtime == nullptr) co_return work();
  auto pool = runtime->blocking_executor();
  auto job = [work = std::move(work)]() mutable -> boost::asio::awaitable<R> { co_return work(); };
  auto call = boost::asio::co_spawn(pool, std::move(job), boost::asio::use_awaitable);
  co_return co_await std::move(call);
}

}  // namespace keystead::sigilon
