#include "sdk/forgel-runtime-api/blocking.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <memory>
#include <mutex>
#include <thread>

#include "async/blocking_pool.h"
#include "async/coro.h"

namespace forgel {

namespace {

namespace asio = boost::asio;

using LookupResult = std::expected<std::vector<std::string>, ResolveDnsError>;

LookupResult lookup(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(name.c_str(), "0", &hints, &found);
  if (rc != 0) {
    return std::unexpected(ResolveDnsError(
        box_error(std::string("failed to look up address information: ") + ::gai_strerror(rc))));
  }
  std::vector<std::string> out;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    if (a->ai_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, text,
                  sizeof text);
    } else if (a->ai_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, text,
                  sizeof text);
    } else {
      continue;
    }
    out.emplace_back(text);
  }
  ::freeaddrinfo(found);
  return out;
}

}  // namespace

void spawn_blocking(const asio::any_io_executor& executor, std::function<void()> job) {
  const async::BlockingPool pool = async::blocking_pool_of(executor);
  if (pool.executor()) {
    asio::post(*pool.executor(), std::move(job));
  } else {
    std::thread(std::move(job)).detach();
  }
}

base::Awaitable<LookupResult> resolve_host(std::string host) {
  using Channel =
      asio::experimental::concurrent_channel<void(boost::system::error_code, LookupResult)>;
  // What the lookup shares with the awaiting coroutine. The lookup may outlive its await (a
  // time-out or shutdown abandons it), and the io_context with its services may be gone by
  // then, so the lookup owns no Asio object: the channel lives in this frame, and the lookup
  // hands its answer over under the lock only while the frame is still there to take it.
  struct HandOff {
    std::mutex mutex;
    Channel* channel = nullptr;  // null once the awaiting frame is gone
  };
  // Detaches the channel from the lookup however the frame ends: answered, cancelled, or
  // destroyed with its io_context. Declared after the channel, so it runs first.
  struct Detach {
    std::shared_ptr<HandOff> hand_off;
    ~Detach() {
      std::lock_guard lock(hand_off->mutex);
      hand_off->channel = nullptr;
    }
  };
  auto executor = co_await asio::this_coro::executor;
  Channel channel(executor, 1);
  auto hand_off = std::make_shared<HandOff>();
  hand_off->channel = &channel;
  const Detach detach{hand_off};
  spawn_blocking(executor, [hand_off, host = std::move(host)] {
    LookupResult found = lookup(host);
    // try_send posts a waiting receive's completion (never runs it here), so the frame cannot
    // end, and take the lock, inside this call.
    std::lock_guard lock(hand_off->mutex);
    if (hand_off->channel != nullptr) {
      hand_off->channel->try_send(boost::system::error_code{}, std::move(found));
    }
  });
  auto receive = channel.async_receive(asio::use_awaitable);
  LookupResult result = co_await std::move(receive);
  co_return result;
}

}  // namespace forgel
