#include "common/base/shutdown_wait.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <mutex>
#include <vector>

#include "async/coro.h"
#include "async/timeout.h"

namespace keystead {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// The waiting coroutine's completion handler behind a small move-only erasure.
class Completion {
 public:
  virtual ~Completion() = default;
  // Posts the handler to its own executor with `ec`; never runs it inline on the caller.
  virtual void post(error_code ec) = 0;
};

template <class Handler>
class CompletionOf final : public Completion {
 public:
  explicit CompletionOf(Handler h) : handler_(std::move(h)) {}
  void post(error_code ec) override { asio::post(asio::append(std::move(handler_), ec)); }

 private:
  Handler handler_;
};

// One pending wait: completed by whichever comes first, the token or the waiter's own
// cancellation. The token's callback owns it until then; the cancellation slot only refers to
// it, and a stale slot handler left behind after completion finds nothing to do.
//
// The token may be cancelled on a thread outside the waiter's context, racing with that
// context's shutdown. The handler is therefore posted with `mu` held: the context's shutdown
// (abandon) takes `mu` too, so a post is either finished before the context goes away (the
// queued handler is then destroyed with the context) or never made.
struct PendingWait {
  std::mutex mu;
  bool done = false;
  std::unique_ptr<Completion> completion;
  ShutdownToken::Subscription subscription;

  // The runtime is going away: destroy the waiting coroutine without resuming it.
  void abandon() {
    std::unique_ptr<Completion> c;
    ShutdownToken::Subscription sub;
    {
      std::lock_guard lock(mu);
      if (done) return;
      done = true;
      c = std::move(completion);
      sub = std::move(subscription);
    }
    sub.reset();
    c.reset();
  }

  void complete(error_code ec) {
    std::unique_ptr<Completion> c;
    ShutdownToken::Subscription sub;
    {
      std::lock_guard lock(mu);
      if (done) return;
      done = true;
      c = std::move(completion);
      sub = std::move(subscription);
      c->post(ec);
    }
    // Outside the lock: reset may wait for the token's callback, which itself takes `mu`.
    sub.reset();
  }
};

// Tracks the pending waits of one execution context, so that shutting the context down
// destroys their coroutines like those of any other pending operation, instead of leaving
// them to be resumed later on an executor that no longer exists.
class WaitRegistry final : public asio::execution_context::service {
 public:
  using key_type = WaitRegistry;
  static inline asio::execution_context::id id;

  explicit WaitRegistry(asio::execution_context& ctx) : service(ctx) {}

  void add(const std::shared_ptr<PendingWait>& wait) {
    std::lock_guard lock(mu_);
    std::erase_if(waits_, [](const auto& w) { return w.expired(); });
    waits_.push_back(wait);
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<PendingWait>> waits;
    {
      std::lock_guard lock(mu_);
      waits.swap(waits_);
    }
    for (auto& w : waits) {
      if (auto p = w.lock()) p->abandon();
    }
  }

  std::mutex mu_;
  std::vector<std::weak_ptr<PendingWait>> waits_;
};

template <class Handler>
void start_wait(const ShutdownToken& token, Handler handler) {
  auto wait = std::make_shared<PendingWait>();
  auto slot = asio::get_associated_cancellation_slot(handler);
  auto executor = asio::get_associated_executor(handler);
  asio::use_service<WaitRegistry>(asio::query(executor, asio::execution::context)).add(wait);
  wait->completion = std::make_unique<CompletionOf<Handler>>(std::move(handler));
  if (slot.is_connected()) {
    slot.assign([weak = std::weak_ptr<PendingWait>(wait)](asio::cancellation_type) {
      if (auto w = weak.lock()) w->complete(asio::error::operation_aborted);
    });
  }
  auto sub = token.on_cancel([wait] { wait->complete({}); });
  {
    std::lock_guard lock(wait->mu);
    if (!wait->done) {
      wait->subscription = std::move(sub);
      return;
    }
  }
  sub.reset();
}

}  // namespace

base::Awaitable<void> wait_for_shutdown(ShutdownToken token) {
  // The initiation is a named local that captures a pointer: a lambda built inside the co_await
  // expression is the form g++ 12 may destroy twice (see async/coro.h).
  auto initiate = [tok = &token](auto handler) { start_wait(*tok, std::move(handler)); };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(error_code)>(
      std::move(initiate), asio::use_awaitable);
}

base::Awaitable<bool> run_until_shutdown(base::Awaitable<void> session, ShutdownToken token) {
  // The shutdown wait is the "timer" of the program's one race: the loser is cancelled and has
  // unwound before the race returns.
  auto shutdown = wait_for_shutdown(std::move(token));
  auto race = async::run_with_timeout(std::move(session), std::move(shutdown));
  co_return co_await std::move(race);
}

void spawn_until_shutdown(const boost::asio::any_io_executor& executor,
                          base::Awaitable<void> session, ShutdownToken token,
                          std::function<void(std::exception_ptr)> on_error) {
  auto bound = run_until_shutdown(std::move(session), std::move(token));
  asio::co_spawn(executor, std::move(bound),
                 [on_error = std::move(on_error)](std::exception_ptr e, bool) {
                   if (e && on_error) on_error(e);
                 });
}

}  // namespace keystead
