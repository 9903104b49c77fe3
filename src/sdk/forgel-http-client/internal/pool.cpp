#include "sdk/forgel-http-client/internal/pool.h"

#include <sys/socket.h>

#include <cerrno>
#include <vector>

#include "sdk/forgel-runtime-api/log.h"

namespace forgel::http::internal {

namespace {

constexpr std::string_view kPoolTarget = "forgel_http_client::pool";

// An idle HTTP/1.1 connection has nothing to read: readable bytes, an end of stream or an error
// mean the peer has closed it (or broke the protocol), and a request sent on it would be lost.
bool still_open(Connection& c) {
  if (c.buffer.size() != 0) return false;
  auto& socket = c.stream.socket();
  if (!socket.is_open()) return false;
  char byte;
  const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace

bool Pool::expired(const Connection& c, std::chrono::steady_clock::time_point now) const {
  return settings_.idle_timeout && now - c.idle_since >= *settings_.idle_timeout;
}

std::unique_ptr<Connection> Pool::checkout(const std::string& key) {
  const auto now = std::chrono::steady_clock::now();
  std::unique_ptr<Connection> found;
  std::deque<std::unique_ptr<Connection>> dropped;
  {
    std::lock_guard lock(mutex_);
    auto it = idle_.find(key);
    if (it == idle_.end()) return nullptr;
    auto& list = it->second;
    // The most recently used connection first: it is the likeliest to be alive.
    while (!list.empty()) {
      std::unique_ptr<Connection> c = std::move(list.back());
      list.pop_back();
      if (c->state->poisoned.load() || expired(*c, now) || !still_open(*c)) {
        dropped.push_back(std::move(c));
        continue;
      }
      found = std::move(c);
      break;
    }
  }
  if (found) found->idle_timer.reset();  // in use again: no longer reaped
  return found;                          // dropped connections close here, outside the lock
}

void Pool::checkin(const std::string& key, std::unique_ptr<Connection> connection) {
  if (connection->state->poisoned.load()) {
    log::emit(log::Level::Debug, kPoolTarget,
              "not reusing a connection that was marked for closure");
    return;
  }
  if (settings_.max_idle_per_host == 0) return;
  connection->idle_since = std::chrono::steady_clock::now();
  if (settings_.idle_timeout) {
    // The timer runs on the connection's own executor, so the reaped socket closes there.
    const std::uint64_t id = ++next_idle_id_;
    connection->idle_id = id;
    connection->idle_timer = std::make_unique<boost::asio::steady_timer>(
        connection->stream.socket().get_executor(), *settings_.idle_timeout);
    connection->idle_timer->async_wait(
        [weak = weak_from_this(), key, id](const boost::system::error_code& ec) {
          if (ec) return;  // taken out of the pool, or closed, before the time-out
          if (auto pool = weak.lock()) pool->reap(key, id);
        });
  }
  std::unique_ptr<Connection> evicted;
  std::lock_guard lock(mutex_);
  auto& list = idle_[key];
  list.push_back(std::move(connection));
  if (list.size() > settings_.max_idle_per_host) {
    evicted = std::move(list.front());
    list.pop_front();
  }
}

void Pool::reap(const std::string& key, std::uint64_t id) {
  std::unique_ptr<Connection> reaped;
  {
    std::lock_guard lock(mutex_);
    auto it = idle_.find(key);
    if (it == idle_.end()) return;
    auto& list = it->second;
    for (auto c = list.begin(); c != list.end(); ++c) {
      if ((*c)->idle_id != id) continue;
      reaped = std::move(*c);
      list.erase(c);
      break;
    }
    if (list.empty()) idle_.erase(it);
  }
  if (reaped) {
    log::emit(log::Level::Debug, kPoolTarget, "closing an idle connection");
  }
}  // the connection closes here, outside the lock

void Pool::drop_keys_ending_with(std::string_view suffix) {
  std::vector<std::deque<std::unique_ptr<Connection>>> dropped;
  {
    std::lock_guard lock(mutex_);
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (it->first.ends_with(suffix)) {
        dropped.push_back(std::move(it->second));
        it = idle_.erase(it);
      } else {
        ++it;
      }
    }
  }
}  // the connections close here, outside the lock

std::size_t Pool::idle_count(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = idle_.find(key);
  return it == idle_.end() ? 0 : it->second.size();
}

}  // namespace forgel::http::internal
