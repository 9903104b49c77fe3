#include "async/runtime.h"

#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "async/timeout.h"

namespace async {

namespace {

constexpr std::chrono::seconds kTeardownLimit{5};

// The one-thread loops, a service of the shared loop's context: they run past the end of the
// work that asked for them, and stop when the runtime stops. Their threads are joined when the
// context shuts down, and the loops (with the tasks still on them) are destroyed only with the
// context, after its own pending work (which a task on a loop may wait for) is gone.
class Loops final : public asio::execution_context::service, public ThreadLoops {
 public:
  using key_type = Loops;
  static inline asio::execution_context::id id;

  explicit Loops(asio::execution_context& owner) : service(owner) {}
  ~Loops() override { stop(); }

  void start(std::size_t count, const BlockingPool& blocking) {
    std::lock_guard lock(mu_);
    if (!loops_.empty()) return;
    count = std::max<std::size_t>(count, 1);
    for (std::size_t i = 0; i < count; ++i) {
      auto loop = std::make_unique<Loop>();
      attach_blocking_pool(loop->io, blocking);
      mark_one_thread(loop->io);
      loops_.push_back(std::move(loop));
    }
    for (auto& loop : loops_) loop->thread = std::thread([io = &loop->io] { io->run(); });
  }

  asio::io_context& next() override {
    asio::io_context& io = loops_[next_]->io;
    next_ = (next_ + 1) % loops_.size();
    return io;
  }
  std::size_t size() const override { return loops_.size(); }

  // Stops the loops and joins their threads (the tasks still on them stay until the loops go).
  void stop() {
    std::lock_guard lock(mu_);
    for (auto& loop : loops_) {
      loop->guard.reset();
      loop->io.stop();
    }
    for (auto& loop : loops_) {
      if (loop->thread.joinable()) loop->thread.join();
    }
  }

 private:
  struct Loop {
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    std::thread thread;
  };

  void shutdown() override { stop(); }

  std::mutex mu_;
  std::vector<std::unique_ptr<Loop>> loops_;
  std::size_t next_ = 0;
};

}  // namespace

struct Runtime::Impl {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  asio::thread_pool blocking;
  std::vector<std::thread> workers;

  explicit Impl(std::size_t threads) : io(static_cast<int>(threads)), blocking(threads * 2) {}
};

Runtime::Runtime(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  // Blocking calls made by code running on this runtime (name lookups, credential processes)
  // find its blocking pool through their executor.
  attach_blocking_pool(impl_->io, blocking_pool());
}

std::expected<std::unique_ptr<Runtime>, std::error_code> Runtime::build(std::size_t threads) {
  threads = std::max<std::size_t>(threads, 1);
  try {
    auto impl = std::make_unique<Impl>(threads);
    for (std::size_t i = 0; i < threads; ++i) {
      impl->workers.emplace_back([io = &impl->io] { io->run(); });
    }
    return std::unique_ptr<Runtime>(new Runtime(std::move(impl)));
  } catch (const std::system_error& e) {
    return std::unexpected(e.code());
  }
}

Runtime::~Runtime() {
  // Stopping the loops ends every task at its current await; destroying them then destroys the
  // abandoned coroutines. A
  // thread stuck in a system call (a read that never returns) cannot be ended from here: after
  // a bounded wait the runtime is left to the end of the process instead of holding the stop up
  // for ever.
  auto finished = std::make_shared<std::promise<void>>();
  auto done = finished->get_future();
  std::thread teardown([impl = std::move(impl_), finished]() mutable {
    // The one-thread loops first: a task on them that goes on after the shared loop's services
    // have shut down could still hand work to the shared loop (a strand made then is never
    // emptied, and the work it holds would never be freed).
    if (asio::has_service<Loops>(impl->io)) asio::use_service<Loops>(impl->io).stop();
    impl->guard.reset();
    impl->io.stop();
    for (auto& t : impl->workers) t.join();
    impl->blocking.stop();
    impl->blocking.join();
    impl.reset();
    finished->set_value();
  });
  if (done.wait_for(kTeardownLimit) == std::future_status::ready) {
    teardown.join();
  } else {
    teardown.detach();  // it ends the runtime if the stuck call ever returns
  }
}

asio::any_io_executor Runtime::executor() const { return impl_->io.get_executor(); }
asio::any_io_executor Runtime::blocking_executor() const { return impl_->blocking.get_executor(); }
BlockingPool Runtime::blocking_pool() const { return BlockingPool(blocking_executor()); }
asio::io_context& Runtime::io() const { return impl_->io; }

ThreadLoops& one_loop_per_thread(const asio::any_io_executor& runtime, std::size_t count) {
  // A task on the loops may hold a strand of the shared loop (work it awaits there) until the
  // loops are destroyed: the strands' service is made before the loops, so that it goes after
  // them (a context destroys its services newest first).
  static_cast<void>(asio::make_strand(runtime));
  auto& loops = asio::use_service<Loops>(asio::query(runtime, asio::execution::context));
  loops.start(count, blocking_pool_of(runtime));
  return loops;
}

}  // namespace async
