#pragma once

// A handle of the runtime's blocking pool, passed to the code that runs blocking work (see
// async/blocking.h for the await that uses it).

#include <boost/asio/any_io_executor.hpp>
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

}  // namespace async
