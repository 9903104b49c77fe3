#include "sdk/forgel-runtime/orchestrator/dns.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace forgel::orchestrator {

namespace {

namespace asio = boost::asio;

// The blocking pool of name lookups: a few threads that may block in the system resolver.
asio::thread_pool& blocking_pool() {
  static asio::thread_pool pool(2);
  return pool;
}

std::expected<std::vector<std::string>, ResolveDnsError> lookup(const std::string& name) {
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

Awaitable<std::expected<std::vector<std::string>, ResolveDnsError>> RuntimeDnsResolver::resolve(
    std::string name) const {
  using Result = std::expected<std::vector<std::string>, ResolveDnsError>;
  auto task = asio::co_spawn(
      blocking_pool().get_executor(),
      [name = std::move(name)]() -> asio::awaitable<Result> { co_return lookup(name); },
      asio::use_awaitable);
  co_return co_await std::move(task);
}

}  // namespace forgel::orchestrator
