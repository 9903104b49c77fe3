#pragma once

// Test helper: starts a coroutine on an io_context the test drives itself, keeping its result.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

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

}  // namespace keystead::test_support
