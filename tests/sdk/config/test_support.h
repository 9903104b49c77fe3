/*
 * Test helpers that drive boost::asio coroutines to completion on the calling thread and that
 * capture SDK log records. run_on spawns the awaitable and runs the context until it has no work
 * left. It then rethrows any exception the coroutine raised; run does the same on a context made
 * for one call. LogCapture installs its own sink for its lifetime and puts the previous one back
 * when destroyed. Its entry list is guarded by one mutex that both the sink and the readers take.
 */
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "async/coro.h"
#include "sdk/forgel-runtime-api/log.h"

namespace nimbra::config::testing {

// Runs one awaitable to completion on `io` (which must outlive anything that pools sockets on it).
template <class T>
T run_on(boost::asio::io_context& io, boost::asio::awaitable<T> a) {
  // A context that has run out of work stays stopped, so without restart a second call on the same
  // io would return at once.
  io.restart();
  std::optional<T> out;
  std::exception_ptr error;
  auto body = [](boost::asio::awaitable<T> a,
                 std::optional<T>* out) -> boost::asio::awaitable<void> {
    out->emplace(co_await std::move(a));
  };
  // The completion handler only stores the exception; the value travels through out, which body
  // fills only if the awaitable returns.
  boost::asio::co_spawn(io, body(std::move(a), &out), [&](std::exception_ptr e) { error = e; });
  io.run();
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

// Runs one awaitable to completion on a fresh io_context.
template <class T>
T run(boost::asio::awaitable<T> a) {
  boost::asio::io_context io;
  return run_on(io, std::move(a));
}

// Spawns an awaitable whose result is dropped.
template <class T>
void spawn_detached(boost::asio::io_context& io, boost::asio::awaitable<T> a) {
  // With detached, nothing observes completion or exceptions; the frame lives only as long as io
  // keeps it.
  auto body = [](boost::asio::awaitable<T> a) -> boost::asio::awaitable<void> {
    (void)co_await std::move(a);
  };
  boost::asio::co_spawn(io, body(std::move(a)), boost::asio::detached);
}

// Records every SDK log record while alive.
class LogCapture {
 public:
  struct Entry {
    forgel::log::Level level;
    std::string target;
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;
    // Returns the first field with that name, or the text "<absent>", so tests can compare without
    // a separate presence check.
    std::string field(std::string_view name) const {
      for (const auto& [k, v] : fields)
        if (k == name) return v;
      return "<absent>";
    }
  };
  LogCapture() {
    // The previous sink is kept so the destructor can restore it; nested captures must be
    // destroyed in reverse order for each to restore the right one.
    previous_ = forgel::log::set_sink([this](const forgel::log::Record& r) {
      std::lock_guard lock(mutex_);
      Entry e{r.level, std::string(r.target), r.message, {}};
      for (const auto& [k, v] : r.fields) e.fields.emplace_back(std::string(k), v);
      entries_.push_back(std::move(e));
    });
  }
  ~LogCapture() { forgel::log::set_sink(previous_); }
  // Returns a copy taken under the lock, so callers iterate without holding it.
  std::vector<Entry> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  std::vector<Entry> with_message(std::string_view m) const {
    std::vector<Entry> out;
    for (auto& e : entries())
      if (e.message == m) out.push_back(e);
    return out;
  }
  // One line per entry, holding the message and then each field as key=value, for substring
  // searches across all records.
  std::string all_text() const {
    std::string out;
    for (auto& e : entries()) {
      out += e.message;
      for (auto& [k, v] : e.fields) out += " " + k + "=" + v;
      out += "\n";
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
  forgel::log::Sink previous_;
};

}  // namespace nimbra::config::testing
