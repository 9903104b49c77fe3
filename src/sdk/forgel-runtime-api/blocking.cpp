#include "sdk/forgel-runtime-api/blocking.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <memory>
#include <mutex>
#include <thread>

#include "async/coro.h"

namespace forgel {

namespace {

namespace asio = boost::asio;

std::mutex& pool_mutex() {
  static std::mutex m;
  return m;
}
SpawnBlocking& pool_slot() {
  static SpawnBlocking s;
  return s;
}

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

SpawnBlocking set_blocking_pool(SpawnBlocking spawn) {
  std::lock_guard lock(pool_mutex());
  return std::exchange(pool_slot(), std::move(spawn));
}

void spawn_blocking(std::function<void()> job) {
  SpawnBlocking spawn;
  {
    std::lock_guard lock(pool_mutex());
    spawn = pool_slot();
  }
  if (spawn) {
    spawn(std::move(job));
  } else {
    std::thread(std::move(job)).detach();
  }
}

Awaitable<LookupResult> resolve_host(std::string host) {
  using Channel =
      asio::experimental::concurrent_channel<void(boost::system::error_code, LookupResult)>;
  auto executor = co_await asio::this_coro::executor;
  // The channel outlives an abandoned await: the lookup holds its own share and its answer is
  // dropped with the last one.
  auto channel = std::make_shared<Channel>(executor, 1);
  spawn_blocking([channel, host = std::move(host)] {
    channel->try_send(boost::system::error_code{}, lookup(host));
  });
  auto receive = channel->async_receive(asio::use_awaitable);
  LookupResult result = co_await std::move(receive);
  co_return result;
}

}  // namespace forgel
