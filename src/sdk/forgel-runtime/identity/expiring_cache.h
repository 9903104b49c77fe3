// A single cached value with an expiry, loaded by one caller at a time: callers that miss
// together share one load; a failed load leaves the cell empty for the next caller. Also used by
// the token caches of the metadata and single sign-on providers.
// Heavy (Asio coroutines): include from source files.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <utility>

#include "async/coro.h"
#include "async/once_cell.h"
#include "async/rw_lock.h"
#include "sdk/forgel-runtime-api/identity.h"
#include "sdk/forgel-runtime-api/log.h"
#include "sdk/forgel-types/duration.h"

namespace forgel {

// Expired from `buffer` before the stored expiry on; equality counts as expired.
inline bool is_expired(SystemTime expiry, Duration buffer, SystemTime now) {
  return now >= expiry - std::chrono::duration_cast<SystemTime::duration>(buffer);
}

template <class T, class E>
class ExpiringCache {
 public:
  using Entry = std::pair<T, SystemTime>;
  using Cell = async::AsyncOnceCell<Entry>;

  explicit ExpiringCache(Duration buffer_time)
      : buffer_time_(buffer_time), state_(std::make_shared<State>()) {}

  Duration buffer_time() const { return buffer_time_; }

  // The value when present and not expired. An expired value is cleared (under the write lock,
  // after a re-test, so that a value stored meanwhile by another caller stays).
  base::Awaitable<std::optional<T>> yield_or_clear_if_expired(SystemTime now) const {
    auto state = state_;
    Duration buffer = buffer_time_;
    {
      auto reading = state->lock.read();
      auto read = co_await std::move(reading);
      if (auto v = state->cell->get()) {
        if (!is_expired(v->second, buffer, now)) co_return std::move(v->first);
        if (log::enabled(log::Level::Debug)) {
          log::emit(log::Level::Debug, "nimbra_forgel_runtime::expiring_cache",
                    "An item existed but it expired.",
                    {{"expiry", std::to_string(v->second.time_since_epoch().count())},
                     {"delta", now < v->second ? std::string("Err(..)")
                                               : debug_string(std::chrono::duration_cast<Duration>(
                                                     now - v->second))}});
        }
      }
    }
    {
      auto writing = state->lock.write();
      auto write = co_await std::move(writing);
      if (auto v = state->cell->get(); v && is_expired(v->second, buffer, now)) {
        state->cell = std::make_shared<Cell>();
      }
    }
    co_return std::nullopt;
  }

  // Returns the stored value, or runs `loader` (a callable returning
  // base::Awaitable<std::expected<Entry, E>>) when the cell is empty and this caller holds the
  // single initializer permit. The read lock is held throughout.
  template <class Loader>
  base::Awaitable<std::expected<T, E>> get_or_load(Loader loader) const {
    auto state = state_;
    // (Named operands: see async/coro.h on g++ 12 and temporaries inside co_await expressions.)
    auto reading = state->lock.read();
    auto read = co_await std::move(reading);
    std::shared_ptr<Cell> cell = state->cell;
    auto loading = cell->get_or_init(std::move(loader));
    std::expected<Entry, E> r = co_await std::move(loading);
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return std::move(r->first);
  }

 private:
  struct State {
    async::AsyncRwLock lock;
    std::shared_ptr<Cell> cell = std::make_shared<Cell>();
  };
  Duration buffer_time_;
  std::shared_ptr<State> state_;
};

}  // namespace forgel
