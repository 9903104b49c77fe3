#include "async/timeout.h"

#include <boost/asio/deferred.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <type_traits>

namespace async {

namespace {

// What one branch of a race ended with: whether it finished, or its exception.
struct Branch {
  bool finished = false;
  std::exception_ptr error;
};

// Each branch catches its own exception, then clears its cancellation state and stops later
// cancellations from throwing: the spawn machinery of this Boost release awaits once more after
// the branch returns, and a cancellation arriving then would be thrown out of the branch, ending
// the process.
template <class R>
Future<Branch> branch(Future<R> work) {
  Branch r;
  try {
    if constexpr (std::is_void_v<R>) {
      co_await std::move(work);
      r.finished = true;
    } else {
      r.finished = co_await std::move(work);
    }
  } catch (...) {
    r.error = std::current_exception();
  }
  co_await asio::this_coro::reset_cancellation_state();
  co_await asio::this_coro::throw_if_cancelled(false);
  co_return r;
}

// The mark of a context run by one thread.
class OneThread final : public asio::execution_context::service {
 public:
  using key_type = OneThread;
  static inline asio::execution_context::id id;
  explicit OneThread(asio::execution_context& owner) : service(owner) {}

 private:
  void shutdown() override {}
};

bool runs_on_one_thread(const asio::any_io_executor& executor) {
  return asio::has_service<OneThread>(asio::query(executor, asio::execution::context));
}

template <class Timer>
Future<bool> race(Future<void> work, Future<Timer> timer) {
  auto work_branch = branch(std::move(work));
  auto timer_branch = branch(std::move(timer));
  auto executor = co_await asio::this_coro::executor;
  // Both branches run on one strand: the cancellation of the loser is then never emitted while
  // the loser itself runs on another thread (cancellation slots are not thread-safe). A context
  // run by one thread is such a strand already.
  asio::any_io_executor strand =
      runs_on_one_thread(executor) ? executor : asio::any_io_executor(asio::make_strand(executor));
  // Start both branches from inside the strand: each then runs inline up to its first real wait
  // before the other can finish, so no branch is cancelled before it has started (the spawn
  // machinery of this Boost release would throw such a cancellation outside any handler).
  co_await asio::dispatch(strand, asio::use_awaitable);
  // (Named steps: g++ 12 mishandles some temporaries inside co_await expressions.)
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(strand, std::move(work_branch), asio::deferred),
      asio::co_spawn(strand, std::move(timer_branch), asio::deferred));
  auto wait = group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  auto [order, e1, w, e2, t] = co_await std::move(wait);
  if (e1) std::rethrow_exception(e1);
  if (w.finished) co_return true;  // finished, even if the timer fired too
  if (w.error && !is_cancellation(w.error)) std::rethrow_exception(w.error);
  if (t.finished) co_return false;  // the timer fired first
  // Both were cancelled from outside: pass the cancellation on.
  if (!w.error && !t.error && !e2)
    throw boost::system::system_error(asio::error::operation_aborted);
  std::rethrow_exception(w.error ? w.error : (t.error ? t.error : e2));
}

}  // namespace

void mark_one_thread(asio::execution_context& context) { asio::use_service<OneThread>(context); }

Future<bool> run_with_timeout(Future<void> work, Future<void> timer) {
  return race(std::move(work), std::move(timer));
}

Future<bool> run_with_timeout(Future<void> work, Future<bool> watcher) {
  return race(std::move(work), std::move(watcher));
}

}  // namespace async
