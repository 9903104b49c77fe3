// Opening connections: directly, through a forward proxy, or through a CONNECT tunnel, with TLS
// for https targets. Internal (Asio).
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sdk/forgel-types/duration.h"

#include "sdk/forgel-http-client/internal/stream.h"
#include "sdk/forgel-http-client/internal/tls.h"
#include "sdk/forgel-http-client/proxy.h"
#include "sdk/forgel-types/error.h"

namespace forgel::http::internal {

struct Connected {
  AnyStream stream;
  bool proxied = false;
};

using ConnectResult = std::expected<Connected, BoxError>;

class ProxyAwareConnector {
 public:
  ProxyAwareConnector(TlsConfigs tls, std::optional<ProxyMatcher> matcher, bool nodelay)
      : tls_(std::move(tls)), matcher_(std::move(matcher)), nodelay_(nodelay) {}

  base::Awaitable<ConnectResult> call(UriTarget target) const;
  const std::optional<ProxyMatcher>& matcher() const { return matcher_; }

 private:
  // TCP, then TLS (with the given configuration) when the scheme is https.
  base::Awaitable<ConnectResult> connect_host(std::string scheme, std::string host,
                                              std::uint16_t port,
                                              std::shared_ptr<asio::ssl::context> tls) const;
  base::Awaitable<ConnectResult> https_connect(UriTarget target, ProxyIntercept proxy) const;

  TlsConfigs tls_;
  std::optional<ProxyMatcher> matcher_;
  bool nodelay_;
};

// Connects to the first family's endpoints in turn; when the host has a second family, its
// endpoints join after `delay`, and the first connection made wins (exposed for tests).
base::Awaitable<std::expected<asio::ip::tcp::socket, BoxError>> connect_endpoints(
    std::vector<asio::ip::tcp::endpoint> first, std::vector<asio::ip::tcp::endpoint> second,
    Duration delay);

// The bytes of a CONNECT request (exposed for tests).
std::string connect_request(const std::string& host, std::uint16_t port,
                            const std::string* proxy_authorization);

}  // namespace forgel::http::internal
