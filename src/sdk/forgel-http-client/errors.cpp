/*
 * Formats the HTTP client's error types for display and debug output, and sorts a boxed request
 * failure into a ConnectorError whose kind drives retries. Each fmt_display writes a readable
 * sentence, and each fmt_debug writes a struct or tuple form that includes the source when one is
 * set. classify walks the error and its source chain through find_in_chain. The first matching
 * rule wins: time-outs, then an existing ConnectorError, then engine errors, then pool errors,
 * then a kindless fallback. Apart from a top-level ConnectorError, which is returned as it stands,
 * the original error becomes the result's source.
 */
#include "sdk/forgel-http-client/errors.h"

#include "sdk/forgel-runtime-api/log.h"
#include "sdk/forgel-types/retry_config.h"

namespace forgel::http {

namespace {

// Log target for the warning that classify emits about an engine error it does not recognise.
constexpr std::string_view kErrorsTarget = "forgel_http_client::client::error";

// Starts at e itself, so the outer error counts as a link, then follows source(). It returns the
// first link whose dynamic type is T or derives from it, and nullptr for a null start or when no
// link matches.
template <class T>
const T* find_in_chain(const Error* e) {
  for (; e != nullptr; e = e->source()) {
    if (const auto* hit = dynamic_cast<const T*>(e)) return hit;
  }
  return nullptr;
}

}  // namespace

HttpTimeoutError::HttpTimeoutError(std::string_view kind, Duration duration)
    : kind_(kind), duration_(duration) {}

// Produces text such as "HTTP read timeout occurred after " followed by the duration as the
// DebugFormatter writes it; kind_ is one of the kConnect or kRead views.
void HttpTimeoutError::fmt_display(std::string& out) const {
  out += kind_;
  out += " timeout occurred after ";
  DebugFormatter f(out);
  f.write_duration(duration_);
}

void HttpTimeoutError::fmt_debug(DebugFormatter& f) const {
  DebugStruct(f, "HttpTimeoutError").field("kind", kind_).field("duration", duration_).finish();
}

// Only the Http2 kind uses the code and goaway flag; errors made through the plain constructor
// keep 0 and false.
EngineError EngineError::http2(std::uint32_t code, bool goaway, BoxError source) {
  EngineError e(Kind::Http2, std::move(source));
  e.h2_code_ = code;
  e.h2_goaway_ = goaway;
  return e;
}

void EngineError::fmt_display(std::string& out) const {
  switch (kind_) {
    case Kind::User:
      out += "error from user's request";
      return;
    case Kind::Canceled:
      out += "operation was canceled";
      return;
    case Kind::ChannelClosed:
      out += "channel closed";
      return;
    case Kind::Io:
      out += "connection error";
      return;
    case Kind::IncompleteMessage:
      out += "connection closed before message completed";
      return;
    case Kind::Parse:
      out += "invalid HTTP message received";
      return;
    case Kind::Http2:
      out += "http2 error: ";
      // A GOAWAY marks a connection-level error, anything else a stream-level one. For example,
      // code 2 without goaway displays "http2 error: stream error received: error code 2".
      out += h2_goaway_ ? "connection error received: " : "stream error received: ";
      out += "error code " + std::to_string(h2_code_);
      return;
  }
}

void EngineError::fmt_debug(DebugFormatter& f) const {
  // Indexed by the enum's numeric value, so the order must match Kind's declaration order; a new
  // kind needs its name at the same position.
  static constexpr std::string_view kNames[] = {
      "User", "Canceled", "ChannelClosed", "Io", "IncompleteMessage", "Parse", "Http2"};
  DebugTuple t(f, "Error");
  t.field_raw(kNames[static_cast<int>(kind_)]);
  // The source is printed only when one was given.
  if (source_) t.field(*source_);
  t.finish();
}

void PoolError::fmt_display(std::string& out) const {
  // Any kind other than Connect shows as SendRequest.
  out += kind_ == Kind::Connect ? "client error (Connect)" : "client error (SendRequest)";
}

void PoolError::fmt_debug(DebugFormatter& f) const {
  DebugTuple t(f, "Error");
  t.field_raw(kind_ == Kind::Connect ? "Connect" : "SendRequest");
  if (source_) t.field(*source_);
  t.finish();
}

void IoError::fmt_debug(DebugFormatter& f) const {
  DebugStruct(f, "IoError").field("message", text_).field("code", code_).finish();
}

void TunnelError::fmt_display(std::string& out) const {
  out += "tunnel error: ";
  switch (reason_) {
    case Reason::ConnectFailed:
      out += "failed to create underlying connection";
      return;
    case Reason::Io:
      out += "io error establishing tunnel";
      return;
    case Reason::MissingHost:
      out += "missing destination host";
      return;
    case Reason::ProxyAuthRequired:
      out += "proxy authorization required";
      return;
    case Reason::ProxyHeadersTooLong:
      out += "proxy response headers too long";
      return;
    case Reason::TunnelUnexpectedEof:
      out += "unexpected end of file";
      return;
    case Reason::TunnelUnsuccessful:
      out += "unsuccessful";
      return;
  }
}

void TunnelError::fmt_debug(DebugFormatter& f) const {
  // Indexed by Reason's numeric value, so this list must keep the enum's declaration order.
  static constexpr std::string_view kNames[] = {"ConnectFailed",       "Io",
                                                "MissingHost",         "ProxyAuthRequired",
                                                "ProxyHeadersTooLong", "TunnelUnexpectedEof",
                                                "TunnelUnsuccessful"};
  DebugStruct s(f, "TunnelError");
  s.field_raw("kind", kNames[static_cast<int>(reason_)]);
  if (source_) s.field("source", *source_);
  s.finish();
}

void ConnectFailure::fmt_display(std::string& out) const { out += message_; }

void ConnectFailure::fmt_debug(DebugFormatter& f) const {
  DebugStruct s(f, "ConnectError");
  s.field("message", message_);
  if (source_) s.field("source", *source_);
  s.finish();
}

// The order of checks decides the kind when several rules could match.
ConnectorError classify(BoxError error) {
  const Error* e = error.get();
  // Checked before anything else, so a TimedOutError anywhere in the chain, even under an existing
  // ConnectorError, yields a timeout.
  if (find_in_chain<TimedOutError>(e) != nullptr) return ConnectorError::timeout(std::move(error));
  // Only the top-level error is tested here, not its chain; the ConnectorError is moved out and
  // returned unchanged.
  if (auto* ce = dynamic_cast<ConnectorError*>(error.get())) {
    return std::move(*ce);
  }
  if (const auto* engine = find_in_chain<EngineError>(e)) {
    // The searches below start at the engine error's source, so they look only at what lies under
    // the engine error.
    const Error* own = engine->source();
    if (find_in_chain<HttpTimeoutError>(own) != nullptr) {
      return ConnectorError::timeout(std::move(error));
    }
    // User maps to a user error, Canceled and ChannelClosed map to io, and every other kind falls
    // through to the later checks.
    switch (engine->kind()) {
      case EngineError::Kind::User:
        return ConnectorError::user(std::move(error));
      case EngineError::Kind::Canceled:
      case EngineError::Kind::ChannelClosed:
        return ConnectorError::io(std::move(error));
      default:
        break;
    }
    // Either the engine reported an Io kind, or an IoError sits somewhere under it.
    if (engine->kind() == EngineError::Kind::Io || find_in_chain<IoError>(own) != nullptr) {
      return ConnectorError::io(std::move(error));
    }
    // A connection that closed before the response completed is marked transient.
    if (engine->kind() == EngineError::Kind::IncompleteMessage) {
      return ConnectorError::other(std::move(error), ErrorKind::TransientError);
    }
    // An HTTP/2 error carried by GOAWAY, or with code 7, counts as io. Any other HTTP/2 code, such
    // as stream error 2, reaches the warning and becomes a kindless other error.
    if (engine->kind() == EngineError::Kind::Http2 &&
        (engine->h2_goaway() || engine->h2_code() == 7)) {
      return ConnectorError::io(std::move(error));
    }
    // The level is tested first, so the context string is built only when the warning will
    // actually be emitted.
    if (log::enabled(log::Level::Warn)) {
      log::emit(log::Level::Warn, kErrorsTarget,
                "forgel-http-client: unrecognized HTTP engine error; please file a bug report "
                "with the error and its sources",
                {{"error", error_context_display(*error)}});
    }
    return ConnectorError::other(std::move(error), std::nullopt);
  }
  // find_in_chain starts at pool itself, which is not an IoError, so the IoError test effectively
  // looks at pool's sources. A Connect failure, or a SendRequest failure with an IoError under it,
  // maps to io; any other pool failure gets no kind.
  if (const auto* pool = find_in_chain<PoolError>(e)) {
    if (pool->kind() == PoolError::Kind::Connect || find_in_chain<IoError>(pool) != nullptr) {
      return ConnectorError::io(std::move(error));
    }
    return ConnectorError::other(std::move(error), std::nullopt);
  }
  // Errors outside the engine and pool families are passed on without a kind.
  return ConnectorError::other(std::move(error), std::nullopt);
}

}  // namespace forgel::http
