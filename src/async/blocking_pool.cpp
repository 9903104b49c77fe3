/*
 * Stores a BlockingPool on an Asio execution context as a service, so code holding any executor of
 * that context can look the pool up. A mutex serialises reads and replacements of the stored
 * handle.
 */
#include "async/blocking_pool.h"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <mutex>

namespace async {

namespace {

class AttachedPool final : public boost::asio::execution_context::service {
 public:
  using key_type = AttachedPool;
  static inline boost::asio::execution_context::id id;

  explicit AttachedPool(boost::asio::execution_context& context)
      : boost::asio::execution_context::service(context) {}

  void set(BlockingPool pool) {
    std::lock_guard lock(mutex_);
    pool_ = std::move(pool);
  }
  BlockingPool get() const {
    std::lock_guard lock(mutex_);
    return pool_;
  }

 private:
  // On context shutdown the stored handle is reset, releasing the pool executor it holds.
  void shutdown() override { set(BlockingPool()); }

  mutable std::mutex mutex_;
  BlockingPool pool_;
};

}  // namespace

void attach_blocking_pool(boost::asio::execution_context& context, BlockingPool pool) {
  boost::asio::use_service<AttachedPool>(context).set(std::move(pool));
}

BlockingPool blocking_pool_of(const boost::asio::any_io_executor& executor) {
  if (!executor) return {};
  auto& context = boost::asio::query(executor, boost::asio::execution::context);
  // has_service is checked first because use_service would create an empty service on a context
  // that had no pool attached.
  if (!boost::asio::has_service<AttachedPool>(context)) return {};
  return boost::asio::use_service<AttachedPool>(context).get();
}

}  // namespace async
