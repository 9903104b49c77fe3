// The SDK's HTTP client: a pooled HTTP/1.1 and HTTP/2 client over TCP and TLS (OpenSSL's libssl)
// with connect and read time-outs, proxies, connection capture for poisoning, and one connector per
// pair of time-outs. No Asio in this header.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "sdk/forgel-http-client/proxy.h"
#include "sdk/forgel-runtime-api/components.h"
#include "sdk/forgel-runtime-api/connector_settings.h"
#include "sdk/forgel-runtime-api/time.h"
#include "sdk/forgel-types/behavior_version.h"

namespace forgel::http {

// Where trust comes from.
struct TrustSettings {
  bool use_system_roots = true;
  // Further trust anchors (PEM documents), added after the system roots.
  std::vector<std::string> extra_pem_certificates;
};

// The pool and protocol settings of one connector.
struct ClientSettings {
  // Idle pooled connections are closed after this long; none: never.
  std::optional<Duration> idle_timeout = std::chrono::seconds(90);
  // At most this many idle connections per host are kept.
  std::size_t max_idle_per_host = static_cast<std::size_t>(-1);
  // Offer "h2" before "http/1.1" in ALPN on direct TLS connections.
  bool http2 = true;
};
void debug_fmt(DebugFormatter& f, const ClientSettings& s);

class HttpConnectorBuilder {
 public:
  HttpConnectorBuilder& connector_settings(HttpConnectorSettings s) {
    connector_settings_ = std::move(s);
    return *this;
  }
  HttpConnectorBuilder& sleep_impl(SharedAsyncSleep s) {
    sleep_ = std::move(s);
    return *this;
  }
  HttpConnectorBuilder& proxy_settings(ProxySettings s) {
    proxy_ = std::move(s);
    return *this;
  }
  HttpConnectorBuilder& client_settings(ClientSettings s) {
    client_ = std::move(s);
    return *this;
  }
  // Replaces the default idle time-out: a duration, or none for no idle time-out at all. Ignored
  // when `client_settings` were given.
  HttpConnectorBuilder& idle_timeout_override(std::optional<Duration> timeout) {
    idle_override_ = timeout;
    return *this;
  }
  HttpConnectorBuilder& tcp_nodelay(bool v) {
    nodelay_ = v;
    return *this;
  }
  HttpConnectorBuilder& trust(TrustSettings t) {
    trust_ = std::move(t);
    return *this;
  }

  SharedHttpConnector build() const;

 private:
  std::optional<HttpConnectorSettings> connector_settings_;
  std::optional<SharedAsyncSleep> sleep_;
  std::optional<ProxySettings> proxy_;
  std::optional<ClientSettings> client_;
  std::optional<std::optional<Duration>> idle_override_;  // unset, none, or a duration
  bool nodelay_ = true;
  TrustSettings trust_;
};

// One connector per distinct pair of time-outs, built on first use and kept for the client's
// life.
class PooledHttpClient final : public HttpClient {
 public:
  // `settings` are the library settings resolved when the client is built; every connector of
  // the client uses them.
  PooledHttpClient(ClientSettings settings, BehaviorVersion version)
      : settings_(std::move(settings)), behavior_version_(version) {}

  void fmt_debug(DebugFormatter& f) const override;
  SharedHttpConnector http_connector(const HttpConnectorSettings& settings,
                                     const RuntimeComponents& components) const override;
  VoidResult validate_base_client_config(const RuntimeComponentsBuilder& components,
                                         const ConfigBag& config) const override;
  std::optional<ConnectorMetadata> connector_metadata() const override;

  // The recipe of one connector (exposed for tests).
  SharedHttpConnector build_connector(const std::optional<HttpConnectorSettings>& settings,
                                      const RuntimeComponents* components) const;

 private:
  ClientSettings settings_;
  BehaviorVersion behavior_version_;
  mutable std::shared_mutex mutex_;
  mutable std::unordered_map<HttpConnectorSettings, SharedHttpConnector> cache_;
};

// The proxy settings a behaviour version asks for: none before V2025_08_07, the environment's
// from then on.
ProxySettings proxy_settings_for(BehaviorVersion version);

class HttpClientBuilder {
 public:
  HttpClientBuilder& client_settings(ClientSettings s) {
    settings_ = std::move(s);
    return *this;
  }
  // As HttpConnectorBuilder::idle_timeout_override, for every connector of the client.
  HttpClientBuilder& idle_timeout_override(std::optional<Duration> timeout) {
    idle_override_ = timeout;
    return *this;
  }
  SharedHttpClient build_https(BehaviorVersion version) const;

 private:
  std::optional<ClientSettings> settings_;
  std::optional<std::optional<Duration>> idle_override_;
};

// What `connector_metadata` reports.
inline constexpr std::string_view kClientName = "forgel-http-client";

}  // namespace forgel::http
