// The HTTP client's own errors: the connect and read time-outs, the connection pool's and the
// HTTP engine's failures, the proxy tunnel's, and their classification into connector errors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sdk/forgel-runtime-api/errors.h"
#include "sdk/forgel-runtime-api/time.h"
#include "sdk/forgel-types/duration.h"
#include "sdk/forgel-types/error.h"

namespace forgel::http {

// "HTTP connect timeout occurred after 1s"; its source is always a TimedOutError.
class HttpTimeoutError final : public Error {
 public:
  static constexpr std::string_view kConnect = "HTTP connect";
  static constexpr std::string_view kRead = "HTTP read";
  HttpTimeoutError(std::string_view kind, Duration duration);
  std::string_view kind() const { return kind_; }
  Duration duration() const { return duration_; }
  void fmt_display(std::string& out) const override;
  void fmt_debug(DebugFormatter& f) const override;
  const Error* source() const override { return &marker_; }

 private:
  std::string_view kind_;
  Duration duration_;
  TimedOutError marker_;
};

// A failure of the HTTP engine (HTTP/1.1 or HTTP/2) while sending a request or reading its
// answer.
class EngineError final : public Error {
 public:
  enum class Kind : std::uint8_t {
    User,               // the request could not be sent as given
    Canceled,           // the connection went away before the request was written
    ChannelClosed,      // the connection was closed under a request
    Io,                 // a socket or TLS failure (source holds it)
    IncompleteMessage,  // the connection closed before the response was complete
    Parse,              // the peer sent something that is not HTTP
    Http2,              // an HTTP/2 stream or connection error
  };
  EngineError(Kind kind, BoxError source = nullptr) : kind_(kind), source_(std::move(source)) {}
  static EngineError http2(std::uint32_t code, bool goaway, BoxError source = nullptr);

  Kind kind() const { return kind_; }
  // HTTP/2 only: the error code and whether a GOAWAY carried it.
  std::uint32_t h2_code() const { return h2_code_; }
  bool h2_goaway() const { return h2_goaway_; }
  void fmt_display(std::string& out) const override;
  void fmt_debug(DebugFormatter& f) const override;
  const Error* source() const override { return source_.get(); }

 private:
  Kind kind_;
  BoxError source_;
  std::uint32_t h2_code_ = 0;
  bool h2_goaway_ = false;
};

// The connection pool's failure: a new connection could not be made (its source tells why:
// refused, a DNS failure, a TLS failure, a tunnel failure, an expired connect time-out).
class PoolError final : public Error {
 public:
  enum class Kind : std::uint8_t { Connect, SendRequest };
  PoolError(Kind kind, BoxError source) : kind_(kind), source_(std::move(source)) {}
  Kind kind() const { return kind_; }
  void fmt_display(std::string& out) const override;
  void fmt_debug(DebugFormatter& f) const override;
  const Error* source() const override { return source_.get(); }

 private:
  Kind kind_;
  BoxError source_;
};

// An operating-system or TLS-library failure with its text ("Connection refused (os error
// 111)").
class IoError final : public Error {
 public:
  explicit IoError(std::string text, int code = 0) : text_(std::move(text)), code_(code) {}
  int code() const { return code_; }
  void fmt_display(std::string& out) const override { out += text_; }
  void fmt_debug(DebugFormatter& f) const override;

 private:
  std::string text_;
  int code_;
};

// The proxy tunnel's failure: "tunnel error: " and the reason.
class TunnelError final : public Error {
 public:
  enum class Reason : std::uint8_t {
    ConnectFailed,
    Io,
    MissingHost,
    ProxyAuthRequired,
    ProxyHeadersTooLong,
    TunnelUnexpectedEof,
    TunnelUnsuccessful,
  };
  explicit TunnelError(Reason r, BoxError source = nullptr)
      : reason_(r), source_(std::move(source)) {}
  Reason reason() const { return reason_; }
  void fmt_display(std::string& out) const override;
  void fmt_debug(DebugFormatter& f) const override;
  const Error* source() const override { return source_.get(); }

 private:
  Reason reason_;
  BoxError source_;
};

// A connect error made of a message and an optional cause ("CONNECT tunnel failed: " ...).
class ConnectFailure final : public Error {
 public:
  explicit ConnectFailure(std::string message, BoxError source = nullptr)
      : message_(std::move(message)), source_(std::move(source)) {}
  void fmt_display(std::string& out) const override;
  void fmt_debug(DebugFormatter& f) const override;
  const Error* source() const override { return source_.get(); }

 private:
  std::string message_;
  BoxError source_;
};

// Turns a failure of a request into the connector error whose kind drives retries; the error
// becomes its source.
ConnectorError classify(BoxError error);

}  // namespace forgel::http
