// TLS client configurations of the HTTP client on OpenSSL's libssl, created in an explicit
// library context, with the restricted cipher suites and the system trust store. Internal.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "base/asio_fwd.h"
#include "sdk/forgel-http-client/client.h"
#include "sdk/forgel-http-client/internal/stream.h"
#include "sdk/forgel-types/error.h"

namespace forgel::http::internal {

using Der = std::vector<std::uint8_t>;

// The platform's root certificates (DER), read once per process.
std::shared_ptr<const std::vector<Der>> native_root_certificates();

struct TlsConfigs {
  // ALPN "h2", "http/1.1" (or only "http/1.1" when HTTP/2 is switched off): direct connections.
  std::shared_ptr<asio::ssl::context> https;
  // No ALPN: connections through a CONNECT tunnel.
  std::shared_ptr<asio::ssl::context> tunnel;
};

TlsConfigs build_tls_configs(const TrustSettings& trust, bool offer_h2);

// The server name of a host (IPv6 brackets already removed): true when it is a DNS name or an
// IP address.
bool valid_server_name(const std::string& host);

// Runs the client handshake over `inner` for `host` (a DNS name or an IP address, no brackets).
base::Awaitable<std::expected<std::unique_ptr<StreamImpl>, BoxError>> tls_handshake(
    AnyStream inner, std::shared_ptr<asio::ssl::context> config, std::string host);

}  // namespace forgel::http::internal
