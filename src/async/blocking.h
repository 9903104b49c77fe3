#pragma once

// Blocking work (file, process and key-derivation work) off the runtime's threads: the await
// that runs a job on the blocking pool it is given and resumes on the awaiting coroutine's own
// executor. There is one such runner; the pool always comes from the caller. Heavy: include it
// from source files only.

#include <type_traits>
#include <utility>

#include "async/blocking_pool.h"
#include "async/coro.h"
#include "async/run_on.h"

namespace async {

namespace internal {

template <class F, class R>
Future<R> call_job(F work) {
  co_return work();
}

}  // namespace internal

// Runs `work` on `pool` and returns its result to the awaiting coroutine. A cancellation of the
// awaiting coroutine drops a job that has not started yet (the await throws the cancellation);
// one that has started cannot be interrupted, and its result is handed back as usual.
template <class F, class R = std::invoke_result_t<F&>>
Future<R> run_blocking(BlockingPool pool, F work) {
  if (!pool.executor()) co_return work();
  auto job = internal::call_job<F, R>(std::move(work));
  auto call = run_on(*pool.executor(), std::move(job));
  co_return co_await std::move(call);
}

}  // namespace async
