#pragma once

// A handle of the runtime's blocking pool, passed to the code that runs blocking work (see
// async/blocking.h for the await that uses it). The runtime also attaches it to the io_context it
// drives, so that a library far down the call chain (the SDK's name lookups, say) finds it
// through the executor of the coroutine it runs in rather than through a process-wide slot.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <optional>
#include <utility>

namespace async {

class BlockingPool {
 public:
  // No pool: each job runs inline on the awaiting thread (unit tests, tools).
  BlockingPool() = default;
  explicit BlockingPool(boost::asio::any_io_executor pool) : pool_(std::move(pool)) {}

  [[nodiscard]] const std::optional<boost::asio::any_io_executor>& executor() const {
    return pool_;
  }

 private:
  std::optional<boost::asio::any_io_executor> pool_;
};

// Attaches `pool` to `context`: code running on the context's executors finds it with
// `blocking_pool_of`. Attaching again replaces it.
void attach_blocking_pool(boost::asio::execution_context& context, BlockingPool pool);

// The pool attached to the context of `executor`; no pool when none is.
[[nodiscard]] BlockingPool blocking_pool_of(const boost::asio::any_io_executor& executor);

}  // namespace async
