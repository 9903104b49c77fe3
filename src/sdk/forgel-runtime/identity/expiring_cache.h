// A single cached value with an expiry, loaded by one caller at a time: callers that miss
// together share one load; a failed load leaves the cell empty for the next caller. Also used by
// the token caches of the metadata and single sign-on providers.
// Heavy (Asio coroutines): include from source files.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <utility>

#include "async/coro.h"
#include "async/once_cell.h"
#include "async/rw_lock.h"
#include "sdk/forgel-runtime-api/identity.h"
#include "sdk/forgel-runtime-api/log.h"
#include "sdk/forgel-runtime-api/time.h"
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

  // Changes whenever the stored value may have changed: a copy of the entry read after taking
  // the version is current for as long as the version stays the same.
  std::uint64_t version() const { return state_->version.load(std::memory_order_acquire); }

  // The stored entry, expired or not, when it can be read without waiting (no writer holds the
  // lock).
  std::optional<Entry> peek() const {
    if (auto guard = state_->lock.try_read()) return state_->cell->get();
    return std::nullopt;
  }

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
          // `delta` is the time from the expiry to now: an error while now is still before it.
          const auto delta = std::chrono::duration_cast<Duration>(
              now < v->second ? v->second - now : now - v->second);
          log::emit(log::Level::Debug, "nimbra_forgel_runtime::expiring_cache",
                    "An item existed but it expired.",
                    {{"expiry", debug_string(SystemTimeDebug{v->second})},
                     {"delta", now < v->second ? "Err(SystemTimeError(" + debug_string(delta) + "))"
                                               : "Ok(" + debug_string(delta) + ")"}});
        }
      }
    }
    {
      auto writing = state->lock.write();
      auto write = co_await std::move(writing);
      if (auto v = state->cell->get(); v && is_expired(v->second, buffer, now)) {
        state->cell = std::make_shared<Cell>();
        state->version.fetch_add(1, std::memory_order_acq_rel);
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
    if (r) state->version.fetch_add(1, std::memory_order_acq_rel);
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return std::move(r->first);
  }

  // ExpiringCache { buffer_time, value: RwLock { data: OnceCell { value: Some((v, expiry)) } },
  // _phantom }. The lock is only tried: a lock held elsewhere prints `data: "<locked>"`.
  void fmt_debug(DebugFormatter& f) const {
    DebugStruct(f, "ExpiringCache")
        .field("buffer_time", buffer_time_)
        .field_erased("value", state_.get(),
                      [](const void* p, DebugFormatter& f) {
                        auto& state = *static_cast<State*>(const_cast<void*>(p));
                        DebugStruct lock(f, "RwLock");
                        if (auto guard = state.lock.try_read()) {
                          lock.field_erased("data", state.cell.get(), &fmt_cell);
                        } else {
                          lock.field("data", DebugQuoted{"<locked>"});
                        }
                        lock.finish();
                      })
        .field_raw("_phantom", "PhantomData<E>")
        .finish();
  }

 private:
  struct State {
    async::AsyncRwLock lock;
    std::shared_ptr<Cell> cell = std::make_shared<Cell>();
    std::atomic<std::uint64_t> version{0};
  };
  // OnceCell { value: None } or OnceCell { value: Some((value, expiry)) }.
  static void fmt_cell(const void* p, DebugFormatter& f) {
    const std::optional<Entry> v = static_cast<const Cell*>(p)->get();
    DebugStruct(f, "OnceCell")
        .field_erased(
            "value", &v,
            [](const void* p, DebugFormatter& f) {
              const auto& v = *static_cast<const std::optional<Entry>*>(p);
              if (!v) {
                f.write("None");
                return;
              }
              const std::pair<T, SystemTimeDebug> pair{v->first, SystemTimeDebug{v->second}};
              DebugTuple(f, "Some").field(pair).finish();
            })
        .finish();
  }
  Duration buffer_time_;
  std::shared_ptr<State> state_;
};

template <class T, class E>
void debug_fmt(DebugFormatter& f, const ExpiringCache<T, E>& c) {
  c.fmt_debug(f);
}

}  // namespace forgel
