#include "sdk/forgel-http-client/client.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <mutex>

#include "async/coro.h"
#include "async/timeout.h"
#include "sdk/forgel-http-client/errors.h"
#include "sdk/forgel-http-client/internal/connect.h"
#include "sdk/forgel-http-client/internal/pool.h"
#include "sdk/forgel-http-client/internal/tls.h"
#include "sdk/forgel-runtime-api/connection.h"
#include "sdk/forgel-runtime-api/log.h"
#include "sdk/forgel-runtime-api/runtime_components.h"
#include "sdk/forgel-types/body_stream.h"

namespace forgel::http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using internal::AnyStream;
using internal::Connection;
using internal::ConnectionState;
using internal::error_code;
using internal::Pool;
using internal::throw_if_aborted;

constexpr std::string_view kTarget = "forgel_http_client::client";
constexpr std::size_t kBodyChunk = 16 * 1024;

using ResponseParser = bhttp::response_parser<bhttp::buffer_body>;

BoxError io_error(const error_code& ec) {
  return std::make_unique<IoError>(ec.message() + " (os error " + std::to_string(ec.value()) + ")",
                                   ec.value());
}

BoxError engine_error(EngineError::Kind kind, BoxError source = nullptr) {
  return std::make_unique<EngineError>(kind, std::move(source));
}

// A read failure while a response is due: the peer closing the connection early is an
// incomplete message; anything else is an I/O failure, and garbage is a parse failure.
BoxError read_failure(const error_code& ec) {
  if (ec == asio::error::eof || ec == bhttp::error::partial_message ||
      ec == bhttp::error::end_of_stream || ec == asio::ssl::error::stream_truncated) {
    return engine_error(EngineError::Kind::IncompleteMessage);
  }
  if (ec.category() == bhttp::make_error_code(bhttp::error::bad_version).category()) {
    return engine_error(EngineError::Kind::Parse, box_error(ec.message()));
  }
  return engine_error(EngineError::Kind::Io, io_error(ec));
}

std::optional<std::string> endpoint_text(const asio::ip::tcp::socket& s, bool remote) {
  error_code ec;
  auto ep = remote ? s.remote_endpoint(ec) : s.local_endpoint(ec);
  if (ec) return std::nullopt;
  const auto addr = ep.address();
  return addr.is_v6() ? "[" + addr.to_string() + "]:" + std::to_string(ep.port())
                      : addr.to_string() + ":" + std::to_string(ep.port());
}

// The connection that a request used, recorded for the poisoning interceptor's loader.
struct CaptureSlot {
  std::mutex mutex;
  std::shared_ptr<ConnectionState> state;
  void set(std::shared_ptr<ConnectionState> s) {
    std::lock_guard lock(mutex);
    state = std::move(s);
  }
  std::shared_ptr<ConnectionState> get() {
    std::lock_guard lock(mutex);
    return state;
  }
};

CaptureForgelConnection::Loader make_loader(std::shared_ptr<CaptureSlot> slot) {
  return [slot]() -> std::optional<ConnectionMetadata> {
    auto state = slot->get();
    if (!state) return std::nullopt;
    std::weak_ptr<CaptureSlot> weak = slot;
    auto builder = ConnectionMetadata::builder();
    builder.is_proxied(state->proxied)
        .remote_addr(state->remote_addr)
        .local_addr(state->local_addr)
        .poison_fn([weak] {
          auto s = weak.lock();
          auto st = s ? s->get() : nullptr;
          if (!st) {
            log::emit(log::Level::Trace, kTarget, "no connection existed to poison");
            return;
          }
          log::emit(log::Level::Debug, kTarget,
                    "Connection encountered an issue and should not be re-used. Marking it for "
                    "closure");
          st->poisoned.store(true);
        });
    return std::move(builder).build();
  };
}

// Everything one connector shares between its requests.
struct Engine {
  std::shared_ptr<Pool> pool;
  internal::ProxyAwareConnector connector;
  std::optional<ProxyMatcher> matcher;  // the adapter's own, for plain-HTTP proxy credentials
  SharedAsyncSleep sleep;
  std::optional<Duration> connect_timeout;
  std::optional<Duration> read_timeout;
};

// The response body read from the connection as the caller pulls it; the connection goes back
// to the pool once the body has ended.
class Http1Body final : public BodyStream {
 public:
  Http1Body(std::shared_ptr<Pool> pool, std::string key, std::unique_ptr<Connection> conn,
            std::unique_ptr<ResponseParser> parser, bool keep_alive)
      : pool_(std::move(pool)),
        key_(std::move(key)),
        conn_(std::move(conn)),
        parser_(std::move(parser)),
        keep_alive_(keep_alive) {
    if (auto len = parser_->content_length()) hint_ = SizeHint::exact(*len);
  }

  Awaitable<BodyResult<std::optional<BodyFrame>>> poll_frame() override {
    if (!conn_) co_return std::nullopt;
    while (!parser_->is_done()) {
      std::vector<std::uint8_t> buf(kBodyChunk);
      auto& body = parser_->get().body();
      body.data = buf.data();
      body.size = buf.size();
      error_code ec;
      auto reading = bhttp::async_read_some(conn_->stream, conn_->buffer, *parser_,
                                            asio::redirect_error(asio::use_awaitable, ec));
      co_await std::move(reading);
      throw_if_aborted(ec);
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) {
        conn_.reset();
        co_return std::unexpected(read_failure(ec));
      }
      const std::size_t n = buf.size() - body.size;
      if (n == 0) continue;
      buf.resize(n);
      co_return BodyFrame{Bytes::from_vec(std::move(buf))};
    }
    finish();
    co_return std::nullopt;
  }
  bool is_end_stream() const override { return !conn_ || parser_->is_done(); }
  SizeHint size_hint() const override { return hint_; }

 private:
  void finish() {
    if (conn_ && keep_alive_ && parser_->keep_alive()) pool_->checkin(key_, std::move(conn_));
    conn_.reset();
  }
  std::shared_ptr<Pool> pool_;
  std::string key_;
  std::unique_ptr<Connection> conn_;
  std::unique_ptr<ResponseParser> parser_;
  bool keep_alive_;
  SizeHint hint_{};
};

// The request head in HTTP/1.1 form. Through a forward proxy the target is the absolute URI.
std::string request_head(const Request& req, const UriTarget& target, bool absolute_form,
                         std::optional<std::uint64_t> length, bool chunked) {
  std::string head;
  head.reserve(256);
  head += req.method;
  head += ' ';
  head += absolute_form ? req.uri.as_string() : req.uri.path_and_query();
  head += " HTTP/1.1\r\n";
  if (!req.headers.contains("host")) {
    head += "host: ";
    head += target.host;
    if (target.port && *target.port != (target.scheme == "https" ? 443 : 80)) {
      head += ':';
      head += std::to_string(*target.port);
    }
    head += "\r\n";
  }
  for (const auto& [name, value] : req.headers.entries()) {
    if (name == "content-length" || name == "transfer-encoding") continue;
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  if (chunked) {
    head += "transfer-encoding: chunked\r\n";
  } else if (length) {
    const bool needs_zero = req.method != "GET" && req.method != "HEAD" && req.method != "DELETE" &&
                            req.method != "OPTIONS" && req.method != "CONNECT" &&
                            req.method != "TRACE";
    if (*length != 0 || needs_zero || req.headers.contains("content-length")) {
      head += "content-length: " + std::to_string(*length) + "\r\n";
    }
  }
  head += "\r\n";
  return head;
}

struct WriteOutcome {
  BoxError error;
  std::size_t written = 0;
};

Awaitable<WriteOutcome> write_request(AnyStream& stream, Request& req, const UriTarget& target,
                                      bool absolute_form) {
  WriteOutcome out;
  std::optional<std::uint64_t> length = req.body.content_length();
  if (!length) {
    if (auto v = req.headers.get("content-length")) {
      std::uint64_t n = 0;
      bool ok = !v->empty();
      for (char c : *v) {
        if (c < '0' || c > '9')
          ok = false;
        else
          n = n * 10 + static_cast<std::uint64_t>(c - '0');
      }
      if (ok) length = n;
    }
  }
  const bool chunked = !length;
  std::string head = request_head(req, target, absolute_form, length, chunked);
  error_code ec;
  const std::optional<Bytes>& in_memory = req.body.bytes();
  if (in_memory && !chunked) {
    std::array<asio::const_buffer, 2> parts{asio::buffer(head),
                                            asio::buffer(in_memory->data(), in_memory->size())};
    auto writing = asio::async_write(stream, parts, asio::redirect_error(asio::use_awaitable, ec));
    out.written = co_await std::move(writing);
    throw_if_aborted(ec);
    if (ec) out.error = engine_error(EngineError::Kind::Io, io_error(ec));
    co_return out;
  }
  auto writing =
      asio::async_write(stream, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
  out.written = co_await std::move(writing);
  throw_if_aborted(ec);
  if (ec) {
    out.error = engine_error(EngineError::Kind::Io, io_error(ec));
    co_return out;
  }
  SdkBody body = req.body.take();
  while (true) {
    auto polling = body.poll_data();
    auto chunk = co_await std::move(polling);
    if (!chunk) {
      out.error = engine_error(EngineError::Kind::User, std::move(chunk.error()));
      co_return out;
    }
    if (!*chunk) break;
    const Bytes& data = **chunk;
    if (data.size() == 0) continue;
    std::string frame_head;
    if (chunked) {
      char hex[32];
      std::snprintf(hex, sizeof hex, "%zx\r\n", data.size());
      frame_head = hex;
    }
    std::array<asio::const_buffer, 3> parts{
        asio::buffer(frame_head), asio::buffer(data.data(), data.size()),
        asio::buffer(chunked ? std::string_view("\r\n") : std::string_view())};
    auto w = asio::async_write(stream, parts, asio::redirect_error(asio::use_awaitable, ec));
    out.written += co_await std::move(w);
    throw_if_aborted(ec);
    if (ec) {
      out.error = engine_error(EngineError::Kind::Io, io_error(ec));
      co_return out;
    }
  }
  if (chunked) {
    auto w = asio::async_write(stream, asio::buffer(std::string_view("0\r\n\r\n")),
                               asio::redirect_error(asio::use_awaitable, ec));
    out.written += co_await std::move(w);
    throw_if_aborted(ec);
    if (ec) out.error = engine_error(EngineError::Kind::Io, io_error(ec));
  }
  co_return out;
}

std::string pool_key(const UriTarget& t) {
  return t.scheme + "://" + t.host + ":" + std::to_string(t.port_or_default());
}

Awaitable<std::expected<std::unique_ptr<Connection>, BoxError>> new_connection(
    std::shared_ptr<const Engine> engine, UriTarget target) {
  std::optional<internal::ConnectResult> made;
  if (engine->connect_timeout) {
    auto connecting = engine->connector.call(target);
    auto timer = engine->sleep->sleep(*engine->connect_timeout);
    auto raced = async::run_with_timeout(std::move(connecting), std::move(timer));
    auto r = co_await std::move(raced);
    if (!r) {
      co_return std::unexpected(std::make_unique<PoolError>(
          PoolError::Kind::Connect, std::make_unique<HttpTimeoutError>(HttpTimeoutError::kConnect,
                                                                       *engine->connect_timeout)));
    }
    made.emplace(std::move(*r));
  } else {
    auto connecting = engine->connector.call(target);
    made.emplace(co_await std::move(connecting));
  }
  if (!*made) {
    co_return std::unexpected(
        std::make_unique<PoolError>(PoolError::Kind::Connect, std::move(made->error())));
  }
  auto conn = std::make_unique<Connection>();
  conn->stream = std::move((*made)->stream);
  conn->state = std::make_shared<ConnectionState>();
  conn->state->proxied = (*made)->proxied;
  conn->state->remote_addr = endpoint_text(conn->stream.socket(), true);
  conn->state->local_addr = endpoint_text(conn->stream.socket(), false);
  co_return conn;
}

using HeadResult = std::expected<Response, BoxError>;

// Gets a connection, writes the request and reads the response head; the body follows as the
// caller reads it.
Awaitable<HeadResult> send_head(std::shared_ptr<const Engine> engine, Request req, UriTarget target,
                                std::shared_ptr<CaptureSlot> slot) {
  const std::string key = pool_key(target);
  const bool absolute_form = target.scheme == "http" && engine->connector.matcher() &&
                             engine->connector.matcher()->intercept(target).has_value();
  std::unique_ptr<Connection> conn;
  for (int attempt = 0;; ++attempt) {
    conn = attempt == 0 ? engine->pool->checkout(key) : nullptr;
    const bool reused = conn != nullptr;
    if (!conn) {
      auto made = new_connection(engine, target);
      auto r = co_await std::move(made);
      if (!r) co_return std::unexpected(std::move(r.error()));
      conn = std::move(*r);
    }
    slot->set(conn->state);
    auto writing = write_request(conn->stream, req, target, absolute_form);
    WriteOutcome wrote = co_await std::move(writing);
    if (!wrote.error) break;
    // A pooled connection that took none of the request's bytes was closed under it: the
    // request is sent again on a new connection.
    if (reused && wrote.written == 0 && attempt == 0) {
      log::emit(log::Level::Debug, kTarget, "pooled connection was closed; retrying on a new one");
      continue;
    }
    co_return std::unexpected(std::move(wrote.error));
  }
  auto parser = std::make_unique<ResponseParser>();
  parser->body_limit(boost::none);
  parser->header_limit(64 * 1024);
  if (req.method == "HEAD") parser->skip(true);
  error_code ec;
  auto reading = bhttp::async_read_header(conn->stream, conn->buffer, *parser,
                                          asio::redirect_error(asio::use_awaitable, ec));
  co_await std::move(reading);
  throw_if_aborted(ec);
  if (ec) co_return std::unexpected(read_failure(ec));
  auto& head = parser->get();
  std::vector<std::pair<std::string, std::string>> headers;
  headers.reserve(16);
  for (const auto& field : head) {
    std::string name(field.name_string());
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    headers.emplace_back(std::move(name), std::string(field.value()));
  }
  const unsigned status = head.result_int();
  SdkBody body;
  if (parser->is_done()) {
    if (parser->keep_alive()) engine->pool->checkin(key, std::move(conn));
    body = SdkBody::empty();
  } else {
    body = SdkBody::from_stream(
        std::make_unique<Http1Body>(engine->pool, key, std::move(conn), std::move(parser), true));
  }
  auto response =
      Response::from_parts(static_cast<std::uint16_t>(status), headers, std::move(body));
  if (!response) {
    co_return std::unexpected(std::make_unique<ConnectorError>(ConnectorError::other(
        std::make_unique<HttpError>(std::move(response.error())), std::nullopt)));
  }
  co_return std::move(*response);
}

class Connector final : public HttpConnector {
 public:
  explicit Connector(std::shared_ptr<const Engine> engine) : engine_(std::move(engine)) {}

  void fmt_debug(DebugFormatter& f) const override {
    DebugStruct(f, "Connector")
        .field_raw("adapter", std::string("Adapter { client: \"** forgel-http-client (pooled) "
                                          "**\", proxy_matcher: ") +
                                  (engine_->matcher ? "true" : "false") + " }")
        .finish();
  }

  Awaitable<ConnectorResult> call(Request request) const override {
    return send(engine_, std::move(request));
  }

 private:
  static Awaitable<ConnectorResult> send(std::shared_ptr<const Engine> engine, Request request) {
    if (auto ok = request.check_convertible(); !ok) {
      co_return std::unexpected(
          ConnectorError::user(std::make_unique<HttpError>(std::move(ok.error()))));
    }
    auto target = UriTarget::parse(request.uri.as_string());
    if (!target || (target->scheme != "http" && target->scheme != "https")) {
      co_return std::unexpected(
          ConnectorError::user(std::make_unique<HttpError>(HttpErrorKind::InvalidUri)));
    }
    // Basic proxy credentials on plain-HTTP requests through a proxy; https requests carry
    // theirs on the CONNECT tunnel instead.
    if (target->scheme == "http" && !request.headers.contains("proxy-authorization") &&
        engine->matcher) {
      if (auto proxy = engine->matcher->intercept(*target);
          proxy && proxy->auth == ProxyIntercept::Auth::Basic) {
        request.headers.insert("proxy-authorization", proxy->basic, true);
        log::emit(log::Level::Debug, kTarget,
                  "added proxy authentication header for " + request.uri.as_string());
      }
    }
    auto slot = std::make_shared<CaptureSlot>();
    if (const auto* capture = request.extensions.get<CaptureForgelConnection>()) {
      capture->set_connection_retriever(make_loader(slot));
    }
    HeadResult head;
    if (engine->read_timeout) {
      auto timer = engine->sleep->sleep(*engine->read_timeout);
      auto sending = send_head(engine, std::move(request), *target, slot);
      auto raced = async::run_with_timeout(std::move(sending), std::move(timer));
      auto r = co_await std::move(raced);
      if (!r) {
        co_return std::unexpected(classify(
            std::make_unique<HttpTimeoutError>(HttpTimeoutError::kRead, *engine->read_timeout)));
      }
      head = std::move(*r);
    } else {
      auto sending = send_head(engine, std::move(request), *target, slot);
      head = co_await std::move(sending);
    }
    if (!head) co_return std::unexpected(classify(std::move(head.error())));
    co_return std::move(*head);
  }

  std::shared_ptr<const Engine> engine_;
};

}  // namespace

SharedHttpConnector HttpConnectorBuilder::build() const {
  const ClientSettings client = client_.value_or(ClientSettings{});
  auto tls = internal::build_tls_configs(trust_, client.http2);
  std::optional<ProxyMatcher> matcher;
  if (proxy_) matcher = ProxyMatcher::from_settings(*proxy_);
  auto engine = std::make_shared<Engine>(Engine{
      std::make_shared<Pool>(client),
      internal::ProxyAwareConnector(
          std::move(tls),
          proxy_ && proxy_->mode() != ProxySettings::Mode::Disabled ? matcher : std::nullopt,
          nodelay_),
      matcher,
      sleep_ ? *sleep_ : *default_async_sleep(),
      connector_settings_ ? connector_settings_->connect_timeout() : std::nullopt,
      connector_settings_ ? connector_settings_->read_timeout() : std::nullopt,
  });
  return std::make_shared<Connector>(std::move(engine));
}

ProxySettings proxy_settings_for(BehaviorVersion version) {
  return version.is_before(BehaviorVersion::v2025_08_07()) ? ProxySettings::disabled()
                                                           : ProxySettings::environment();
}

void PooledHttpClient::fmt_debug(DebugFormatter& f) const {
  std::shared_lock lock(mutex_);
  DebugStruct(f, "PooledHttpClient")
      .field_raw("connector_cache", "RwLock { .. }")
      .field_raw("client_builder", settings_ ? "Some(..)" : "None")
      .finish();
}

SharedHttpConnector PooledHttpClient::build_connector(
    const std::optional<HttpConnectorSettings>& settings,
    const RuntimeComponents* components) const {
  HttpConnectorBuilder b;
  if (settings) b.connector_settings(*settings);
  if (components) {
    if (auto sleep = components->sleep_impl()) b.sleep_impl(*sleep);
  }
  b.proxy_settings(proxy_settings_for(behavior_version_));
  if (settings_) b.client_settings(*settings_);
  return b.build();
}

SharedHttpConnector PooledHttpClient::http_connector(const HttpConnectorSettings& settings,
                                                     const RuntimeComponents& components) const {
  {
    std::shared_lock lock(mutex_);
    if (auto it = cache_.find(settings); it != cache_.end()) return it->second;
  }
  std::unique_lock lock(mutex_);
  if (auto it = cache_.find(settings); it != cache_.end()) return it->second;
  auto time = components.time_source();
  std::optional<SystemTime> start;
  if (time) start = (*time)->now();
  SharedHttpConnector built = build_connector(settings, &components);
  if (start) {
    const SystemTime end = (*time)->now();
    if (end >= *start && log::enabled(log::Level::Debug)) {
      std::string text = "new connector created in ";
      DebugFormatter f(text);
      f.write_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(end - *start));
      log::emit(log::Level::Debug, kTarget, std::move(text));
    }
  }
  cache_.emplace(settings, built);
  return built;
}

VoidResult PooledHttpClient::validate_base_client_config(const RuntimeComponentsBuilder&,
                                                         const ConfigBag&) const {
  // Building a throw-away connector loads the system roots now, while the client is being
  // configured, rather than on its first request.
  (void)build_connector(std::nullopt, nullptr);
  return {};
}

std::optional<ConnectorMetadata> PooledHttpClient::connector_metadata() const {
  return ConnectorMetadata{std::string(kClientName), std::string("1.x")};
}

SharedHttpClient HttpClientBuilder::build_https(BehaviorVersion version) const {
  return std::make_shared<PooledHttpClient>(settings_, version);
}

}  // namespace forgel::http
