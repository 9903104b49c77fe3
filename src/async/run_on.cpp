#include "async/run_on.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/strand.hpp>

#include <exception>
#include <memory>

namespace async {

namespace {

// What the caller's cancellation and the work share. Owned jointly by the handler waiting in the
// caller's cancellation slot, by every cancellation on its way to the work, and by the work:
// whichever ends last frees it, so none of them can reach freed memory.
struct Crossing {
  explicit Crossing(asio::any_io_executor e) : strand(serial(std::move(e))) {}
  // A strand is used as it is; any other executor gets a strand of its own.
  static asio::any_io_executor serial(asio::any_io_executor e) {
    if (e.target<asio::strand<asio::io_context::executor_type>>() != nullptr ||
        e.target<asio::strand<asio::any_io_executor>>() != nullptr) {
      return e;
    }
    return asio::make_strand(std::move(e));
  }
  asio::any_io_executor strand;
  asio::cancellation_signal signal;  // the work's cancellation
  bool ended = false;                // the work has completed (touched on the strand only)
};

// The work, on the strand. Once it has returned, no cancellation reaches it any more: the spawn
// machinery may await once more after it (and would throw a cancellation that came then out of
// the spawn, ending the process).
Future<void> until_ended(Future<void> work, std::shared_ptr<Crossing> crossing) {
  std::exception_ptr failure;
  try {
    co_await std::move(work);
  } catch (...) {
    failure = std::current_exception();
  }
  crossing->ended = true;
  co_await asio::this_coro::reset_cancellation_state();
  co_await asio::this_coro::throw_if_cancelled(false);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

Future<void> run_on(asio::any_io_executor executor, Future<void> work) {
  auto crossing = std::make_shared<Crossing>(std::move(executor));
  auto start = [&crossing, &work](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([crossing](asio::cancellation_type type) {
        if (type == asio::cancellation_type::none) return;
        asio::dispatch(crossing->strand, [crossing, type] {
          if (!crossing->ended) crossing->signal.emit(type);
        });
      });
    }
    // The caller's loop is kept running until the caller has been resumed.
    auto back = asio::prefer(asio::get_associated_executor(handler),
                             asio::execution::outstanding_work.tracked);
    auto done = [slot, back, handler = std::move(handler)](std::exception_ptr e) mutable {
      auto resume = [slot, handler = std::move(handler), e]() mutable {
        if (slot.is_connected()) slot.clear();
        std::move(handler)(e);
      };
      asio::dispatch(back, std::move(resume));
    };
    auto running = until_ended(std::move(work), crossing);
    asio::co_spawn(crossing->strand, std::move(running),
                   asio::bind_cancellation_slot(crossing->signal.slot(), std::move(done)));
  };
  auto waiting = asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
      start, asio::use_awaitable);
  co_await std::move(waiting);
}

}  // namespace async
