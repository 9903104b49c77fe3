#pragma once

// The program's one asynchronous runtime: the threads and event loops every task runs on, and the
// pool for blocking work. Two forms of event loop, both owned here:
// - the shared loop, run by several threads (any of them may run any of its tasks);
// - on request, one loop per thread: loops run by a single thread each, for work that stays on
//   the loop it was handed to for its whole life (a connection), so its steps never wake another
//   thread. They are started the first time they are asked for, and stop with the runtime.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <exception>
#include <expected>
#include <future>
#include <memory>
#include <system_error>
#include <utility>

#include "async/blocking_pool.h"
#include "async/coro.h"

namespace async {

class Runtime {
 public:
  // The shared loop run by `threads` threads (at least one), and a blocking pool of twice as many.
  static std::expected<std::unique_ptr<Runtime>, std::error_code> build(std::size_t threads);
  // Stops every task still on the runtime, its one-thread loops included.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  [[nodiscard]] boost::asio::any_io_executor executor() const;
  [[nodiscard]] boost::asio::any_io_executor blocking_executor() const;
  // The blocking pool as the handle that capability code is given.
  [[nodiscard]] BlockingPool blocking_pool() const;

  // Drives `work` to its end on the shared loop and returns its result (or throws what it threw).
  // Never call it from a thread of the runtime.
  template <class T>
  T block_on(Future<T> work) {
    std::promise<T> promise;
    auto future = promise.get_future();
    auto done = [&promise](std::exception_ptr e, auto&&... result) {
      if (e) {
        promise.set_exception(e);
      } else {
        promise.set_value(std::forward<decltype(result)>(result)...);
      }
    };
    asio::co_spawn(io(), std::move(work), std::move(done));
    return future.get();
  }

 private:
  struct Impl;
  explicit Runtime(std::unique_ptr<Impl> impl);
  boost::asio::io_context& io() const;
  std::unique_ptr<Impl> impl_;
};

// The one-loop-per-thread form of the runtime whose shared loop `runtime` is an executor of.
class ThreadLoops {
 public:
  virtual ~ThreadLoops() = default;
  // The loop for the next piece of work, in turn. Called from one task at a time.
  virtual boost::asio::io_context& next() = 0;
  virtual std::size_t size() const = 0;
};

// Starts `count` loops (at least one), each run by a thread of its own, the first time it is
// called for the context of `runtime`; later calls give the running ones. Work started on a loop
// finds the runtime's blocking pool, and a race on a loop needs no strand (async/timeout.h). The
// loops stop, and their threads are joined, when the runtime stops; they are destroyed (with the
// tasks still on them) only with the runtime's shared loop, after the tasks left there.
ThreadLoops& one_loop_per_thread(const boost::asio::any_io_executor& runtime, std::size_t count);

}  // namespace async
