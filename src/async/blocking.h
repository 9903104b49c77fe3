#pragma once

// Blocking work (file, process and key-derivation work) off the runtime's threads: the await
// that runs a job on the blocking pool it is given and resumes on the awaiting coroutine's own
// executor. There is one such runner, compiled once (blocking.cpp): each call site only wraps its
// job and keeps the result in its own frame. The pool always comes from the caller. Heavy: include
// it from source files only.

#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "async/blocking_pool.h"
#include "async/coro.h"

namespace async {

namespace internal {

// Runs `job` on `pool` (inline when the pool has none) and resumes the awaiting coroutine on its
// own executor; an exception `job` throws comes out of the await.
Future<void> run_on_pool(BlockingPool pool, std::move_only_function<void()> job);

}  // namespace internal

// Runs `work` on `pool` and returns its result to the awaiting coroutine.
template <class F, class R = std::invoke_result_t<F&>>
Future<R> run_blocking(BlockingPool pool, F work) {
  if constexpr (std::is_void_v<R>) {
    auto running = internal::run_on_pool(std::move(pool), std::move(work));
    co_await std::move(running);
  } else {
    // The job writes into this frame, which lives until the job has run: run_on_pool is awaited
    // here at once.
    std::optional<R> out;
    auto running = internal::run_on_pool(std::move(pool), [&out, &work] { out.emplace(work()); });
    co_await std::move(running);
    co_return std::move(*out);
  }
}

}  // namespace async
