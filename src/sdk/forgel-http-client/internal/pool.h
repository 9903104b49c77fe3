// The connection pool: idle HTTP/1.1 connections per (scheme, host, port), with the idle
// time-out, the idle limit per host, and poisoning. Internal (Asio).
#pragma once

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "sdk/forgel-http-client/client.h"
#include "sdk/forgel-http-client/internal/stream.h"

namespace forgel::http::internal {

// What a capture reports about a connection, shared with the connection itself so that a
// poison mark reaches it wherever it is (in use or idle).
struct ConnectionState {
  bool proxied = false;
  std::optional<std::string> remote_addr;
  std::optional<std::string> local_addr;
  std::atomic<bool> poisoned{false};
};

// Reads an HTTP/1.1 response: its head, then its body into buffers the reader hands it.
using ResponseParser = boost::beast::http::response_parser<boost::beast::http::buffer_body>;

struct Connection {
  AnyStream stream;
  std::shared_ptr<ConnectionState> state;
  boost::beast::flat_buffer buffer;  // bytes read past the last response
  // The parser of the response being read, made in place for each response (no allocation of
  // its own); dropped, with the header texts it holds, when the connection goes back to the pool.
  std::optional<ResponseParser> parser;
  // The head of the request being written, in storage kept from one request to the next; zeroed
  // once written.
  std::string head;
  std::chrono::steady_clock::time_point idle_since;
  // The timer that closes the connection once it has been idle for the idle time-out, and the
  // number by which the timer finds it in the pool. The timer is armed when the connection
  // first goes idle and stays armed while it is reused: when it fires on a connection that has
  // been idle for less than the time-out, it waits again for the rest (so a kept-alive
  // connection does not arm and cancel a timer on every request).
  std::unique_ptr<boost::asio::steady_timer> idle_timer;
  std::uint64_t idle_id = 0;
  // The pool key the connection was opened for (and goes back under).
  std::string pool_key;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  explicit Pool(ClientSettings settings) : settings_(std::move(settings)) {}

  // An idle connection that is still usable, or none.
  std::unique_ptr<Connection> checkout(std::string_view key);
  // Keeps the connection for reuse, under its own pool key, unless it is poisoned or over the
  // idle limit.
  void checkin(std::unique_ptr<Connection> connection);
  std::size_t idle_count(std::string_view key) const;
  const std::optional<Duration>& idle_timeout() const { return settings_.idle_timeout; }
  // Closes and forgets the idle connections of every key that ends with `suffix`.
  void drop_keys_ending_with(std::string_view suffix);

  // The io_context this pool was last registered with for closing its connections when that
  // context goes (the registry's own bookkeeping; cleared when that context shuts down).
  std::atomic<const void*> watched_by{nullptr};

 private:
  bool expired(const Connection& c, std::chrono::steady_clock::time_point now) const;
  // The idle timer of connection `id` of `key` has fired (or was cancelled, with `ec`): closes
  // the connection when it is idle and its time-out has passed, waits again when it is idle for
  // less, and leaves it when it is in use (it is armed again when it comes back).
  void on_idle_timer(const std::string& key, std::uint64_t id, const boost::system::error_code& ec);
  // Arms `c`'s idle timer for the end of its idle time-out; with the pool's mutex held.
  void arm_idle_timer(std::string_view key, Connection& c);
  // Looks keys up without making a string of them.
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const noexcept {
      return std::hash<std::string_view>{}(key);
    }
  };
  ClientSettings settings_;
  std::atomic<std::uint64_t> next_idle_id_{0};
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::deque<std::unique_ptr<Connection>>, KeyHash, std::equal_to<>>
      idle_;
  // Connections whose idle timer is armed.
  std::unordered_set<std::uint64_t> timed_;
};

}  // namespace forgel::http::internal
