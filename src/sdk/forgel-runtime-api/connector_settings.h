// The connect and read time-outs for which an HTTP client hands out a connector. Lives beside
// `HttpClient::http_connector` so that an HTTP client library needs only the runtime interfaces.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>

#include "sdk/forgel-types/debug.h"
#include "sdk/forgel-types/duration.h"

namespace forgel {

// An absent time-out is never equal to a configured one; durations compare to the nanosecond.
class HttpConnectorSettings {
 public:
  HttpConnectorSettings() = default;
  HttpConnectorSettings(std::optional<Duration> connect, std::optional<Duration> read)
      : connect_timeout_(connect), read_timeout_(read) {}
  const std::optional<Duration>& connect_timeout() const { return connect_timeout_; }
  const std::optional<Duration>& read_timeout() const { return read_timeout_; }
  friend bool operator==(const HttpConnectorSettings&, const HttpConnectorSettings&) = default;
  std::size_t hash() const;

 private:
  std::optional<Duration> connect_timeout_;
  std::optional<Duration> read_timeout_;
};
void debug_fmt(DebugFormatter& f, const HttpConnectorSettings& s);

}  // namespace forgel

template <>
struct std::hash<forgel::HttpConnectorSettings> {
  std::size_t operator()(const forgel::HttpConnectorSettings& s) const noexcept { return s.hash(); }
};
