/*
 * Suspends a coroutine on a shared `Waiter` record until another party completes it, and tells
 * cancellation errors apart from other failures. `suspend` fills the record, captures the handler,
 * its executor and its cancellation slot, then hands the record to `enqueue`. A false return from
 * `enqueue` ends the wait at once without error. A cancellation signal calls `cancel`. `complete`
 * posts the resumption onto the waiter's executor.
 */
#include "async/internal/waiter.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "async/coro.h"

namespace async {

// True only for a `system_error` whose code is `operation_aborted`; a null pointer or any other
// exception type gives false.
bool is_cancellation(const std::exception_ptr& error) noexcept {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace async

namespace async::internal {

void complete(const WaiterPtr& waiter, boost::system::error_code ec) {
  // Posting means the handler never runs inside whoever called `complete`, such as the cancel
  // callback; the captured shared pointer keeps the waiter alive until then.
  boost::asio::post(waiter->executor, [waiter, ec]() mutable {
    // Clearing the slot drops the cancellation callback assigned in `suspend`, so a later signal
    // cannot reach a finished waiter.
    if (waiter->slot.is_connected()) waiter->slot.clear();
    auto handler = std::move(*waiter->handler);
    waiter->handler.reset();
    std::move(handler)(ec);
  });
}

Future<void> suspend(const WaiterFn& enqueue, const WaiterFn& cancel, std::size_t count,
                     bool exclusive, std::chrono::system_clock::time_point deadline) {
  auto waiter = std::make_shared<Waiter>();
  waiter->count = count;
  waiter->exclusive = exclusive;
  waiter->deadline = deadline;
  auto executor = co_await asio::this_coro::executor;
  auto initiate = [&](auto handler) {
    waiter->executor = asio::get_associated_executor(handler, executor);
    auto slot = asio::get_associated_cancellation_slot(handler);
    waiter->handler.emplace(std::move(handler));
    if (slot.is_connected()) {
      waiter->slot = slot;
      slot.assign([waiter, cancel = cancel](asio::cancellation_type type) {
        if (type == asio::cancellation_type::none) return;
        // The wait ends with `operation_aborted` only when `cancel` returns true; otherwise the
        // signal is ignored.
        if (cancel(waiter)) complete(waiter, asio::error::operation_aborted);
      });
    }
    if (!enqueue(waiter)) complete(waiter, {});
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      initiate, asio::use_awaitable);
}

}  // namespace async::internal
