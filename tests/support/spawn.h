#pragma once

// Test helpers: coroutines on an io_context the test drives itself, keeping their results.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>
#include <utility>

#include "base/asio_fwd.h"

namespace keystead::test_support {

namespace detail {

// `work` lives in this coroutine's frame, so the caller's copy may go before it runs.
template <class T>
boost::asio::awaitable<void> finish_into(base::Awaitable<T> work, std::optional<T>& out) {
  T value = co_await std::move(work);
  out.emplace(std::move(value));
}

}  // namespace detail

// Spawns `work` on `io`; `out` holds its result once it has finished. The caller runs `io` (and
// keeps `out` alive) until then.
template <class T>
void spawn_into(boost::asio::io_context& io, base::Awaitable<T> work, std::optional<T>& out) {
  boost::asio::co_spawn(io, detail::finish_into(std::move(work), out), boost::asio::detached);
}

// Runs `work` on `io` until `io` runs out of work and returns its result; what `work` threw is
// thrown again here.
template <class T>
T run_to_completion(boost::asio::io_context& io, base::Awaitable<T> work) {
  std::optional<T> out;
  std::exception_ptr error;
  boost::asio::co_spawn(io, std::move(work), [&](std::exception_ptr e, T value) {
    error = e;
    if (!e) out = std::move(value);
  });
  io.run();
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

}  // namespace keystead::test_support
