// HTTP/2 over one connection with libnghttp2 (framing, HPACK and flow control are the
// library's): requests are multiplexed as streams, every touch of the session runs on the
// connection's strand. Request bodies stream, response data is credited back to the peer only
// as the caller reads it, and an idle connection closes after the pool's idle time-out.
// Internal (Asio).
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sdk/forgel-http-client/internal/pool.h"
#include "sdk/forgel-http-client/internal/stream.h"
#include "sdk/forgel-http-client/proxy.h"
#include "sdk/forgel-runtime-api/http.h"

namespace forgel::http::internal {

struct H2Head {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  SdkBody body;
};

class H2Connection {
 public:
  // Starts the session (client preface, settings) and its read loop on `stream`. With no stream
  // open for `idle_timeout`, the session closes the connection.
  static std::shared_ptr<H2Connection> start(AnyStream stream,
                                             std::shared_ptr<ConnectionState> state,
                                             std::optional<Duration> idle_timeout);
  virtual ~H2Connection() = default;

  // Sends one request as a new stream and waits for its response head; the body follows as the
  // caller reads it.
  virtual base::Awaitable<std::expected<H2Head, BoxError>> send(Request request,
                                                                UriTarget target) = 0;
  // False once the connection failed, the peer sent GOAWAY, or it was poisoned.
  virtual bool usable() const = 0;
  // Takes no new streams (GOAWAY to the peer); the streams in flight finish.
  virtual void retire() = 0;
  virtual const std::shared_ptr<ConnectionState>& state() const = 0;
};

}  // namespace forgel::http::internal
