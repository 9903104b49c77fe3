#include "sdk/forgel-http-client/internal/pool.h"

#include <sys/socket.h>

#include <cerrno>
#include <vector>

#include "sdk/forgel-runtime-api/log.h"

namespace forgel::http::internal {

namespace {

constexpr std::string_view kPoolTarget = "forgel_http_client::pool";

// A connection handed back this recently is taken without asking the socket: a peer closes an
// idle connection after seconds, not within a millisecond of an answer that kept it alive, and
// at many requests in flight the question costs a system call on every request.
constexpr auto kJustUsed = std::chrono::milliseconds(1);

// An idle HTTP/1.1 connection has nothing to read: readable bytes, an end of stream or an error
// mean the peer has closed it (or broke the protocol), and a request sent on it would be lost.
bool still_open(Connection& c, std::chrono::steady_clock::time_point now) {
  if (c.buffer.size() != 0) return false;
  auto& socket = c.stream.socket();
  if (!socket.is_open()) return false;
  if (now - c.idle_since < kJustUsed) return true;
  char byte;
  const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace

bool Pool::expired(const Connection& c, std::chrono::steady_clock::time_point now) const {
  return settings_.idle_timeout && now - c.idle_since >= *settings_.idle_timeout;
}

std::unique_ptr<Connection> Pool::checkout(std::string_view key) {
  const auto now = std::chrono::steady_clock::now();
  std::unique_ptr<Connection> found;
  std::vector<std::unique_ptr<Connection>> dropped;  // allocates only when one is dropped
  {
    std::lock_guard lock(mutex_);
    auto it = idle_.find(key);
    if (it == idle_.end()) return nullptr;
    auto& list = it->second;
    // The most recently used connection first: it is the likeliest to be alive.
    while (!list.empty()) {
      std::unique_ptr<Connection> c = std::move(list.back());
      list.pop_back();
      if (c->state->poisoned.load() || expired(*c, now) || !still_open(*c, now)) {
        dropped.push_back(std::move(c));
        continue;
      }
      found = std::move(c);
      break;
    }
  }
  return found;  // dropped connections close here, outside the lock
}

void Pool::checkin(std::unique_ptr<Connection> connection) {
  connection->parser.reset();
  const std::string_view key = connection->pool_key;  // the connection outlives every use here
  if (connection->state->poisoned.load()) {
    log::emit(log::Level::Debug, kPoolTarget,
              "not reusing a connection that was marked for closure");
    return;
  }
  if (settings_.max_idle_per_host == 0) return;
  connection->idle_since = std::chrono::steady_clock::now();
  if (connection->idle_id == 0) connection->idle_id = ++next_idle_id_;
  std::unique_ptr<Connection> evicted;
  std::lock_guard lock(mutex_);
  if (settings_.idle_timeout && !timed_.contains(connection->idle_id)) {
    arm_idle_timer(key, *connection);
  }
  auto found = idle_.find(key);
  if (found == idle_.end()) {
    found = idle_.emplace(std::string(key), std::deque<std::unique_ptr<Connection>>()).first;
  }
  auto& list = found->second;
  list.push_back(std::move(connection));
  if (list.size() > settings_.max_idle_per_host) {
    evicted = std::move(list.front());
    list.pop_front();
  }
}

void Pool::arm_idle_timer(std::string_view key, Connection& c) {
  // The timer runs on the connection's own executor, so the reaped socket closes there.
  if (!c.idle_timer) {
    c.idle_timer = std::make_unique<boost::asio::steady_timer>(c.stream.socket().get_executor());
  }
  c.idle_timer->expires_at(c.idle_since + *settings_.idle_timeout);
  c.idle_timer->async_wait([weak = weak_from_this(), key = std::string(key),
                            id = c.idle_id](const boost::system::error_code& ec) {
    if (auto pool = weak.lock()) pool->on_idle_timer(key, id, ec);
  });
  timed_.insert(c.idle_id);
}

void Pool::on_idle_timer(const std::string& key, std::uint64_t id,
                         const boost::system::error_code& ec) {
  std::unique_ptr<Connection> reaped;
  {
    std::lock_guard lock(mutex_);
    timed_.erase(id);
    if (ec) return;  // the connection was closed, and its timer with it
    auto it = idle_.find(key);
    if (it == idle_.end()) return;  // in use (or gone): armed again when it comes back
    auto& list = it->second;
    for (auto c = list.begin(); c != list.end(); ++c) {
      if ((*c)->idle_id != id) continue;
      if (!expired(**c, std::chrono::steady_clock::now())) {
        arm_idle_timer(key, **c);  // reused meanwhile: wait for the rest of its idle time
        return;
      }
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

std::size_t Pool::idle_count(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = idle_.find(key);
  return it == idle_.end() ? 0 : it->second.size();
}

}  // namespace forgel::http::internal
