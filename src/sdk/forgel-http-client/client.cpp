#include "sdk/forgel-http-client/client.h"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <span>
#include <tuple>
#include <typeinfo>

#include "async/coro.h"
#include "async/ticks.h"
#include "async/timeout.h"
#include "crypto/core/mem.h"
#include "crypto/core/secure_buffer.h"
#include "platform/socket_send.h"
#include "sdk/forgel-http-client/errors.h"
#include "sdk/forgel-http-client/internal/connect.h"
#include "sdk/forgel-http-client/internal/h2.h"
#include "sdk/forgel-http-client/internal/pool.h"
#include "sdk/forgel-http-client/internal/tls.h"
#include "sdk/forgel-runtime-api/connection.h"
#include "sdk/forgel-runtime-api/log.h"
#include "sdk/forgel-runtime-api/runtime_components.h"
#include "sdk/forgel-types/body_stream.h"
#include "sdk/forgel-types/debug_lock.h"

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

constexpr std::string_view kClientTarget = "forgel_http_client::client";
constexpr std::size_t kBodyChunk = 16 * 1024;
constexpr std::string_view kHttp = "http";
constexpr std::string_view kHttps = "https";

using internal::ResponseParser;

// An I/O operation awaited in place gives its error code and byte count as a tuple, and runs
// without a coroutine frame of its own (as `use_awaitable` would allocate for it).
constexpr auto kInPlace = asio::as_tuple(asio::deferred);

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
            log::emit(log::Level::Trace, kClientTarget, "no connection existed to poison");
            return;
          }
          // The metadata's own poison operation has logged the mark.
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
  // One HTTP/2 connection per target serves every request at once.
  struct H2Registry {
    std::mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<internal::H2Connection>> by_key;
    // Set once an HTTP/2 connection has been kept: until then no request looks the map up.
    std::atomic<bool> used{false};
    // The connections' read loops keep them alive: tell the peers to close them.
    ~H2Registry() {
      for (auto& [key, c] : by_key) c->retire();
    }
  };
  std::shared_ptr<H2Registry> h2 = std::make_shared<H2Registry>();

  std::shared_ptr<internal::H2Connection> h2_for(std::string_view key) const {
    if (!h2->used.load(std::memory_order_acquire)) return nullptr;
    std::lock_guard lock(h2->mutex);
    auto it = h2->by_key.find(std::string(key));
    if (it == h2->by_key.end()) return nullptr;
    if (it->second->usable()) return it->second;
    h2->by_key.erase(it);
    return nullptr;
  }
  // Keeps `c` for later requests and returns it, unless another request kept a usable one
  // meanwhile: that one is returned and `c` is retired before it carried any stream.
  std::shared_ptr<internal::H2Connection> keep_h2(std::string_view key,
                                                  std::shared_ptr<internal::H2Connection> c) const {
    std::shared_ptr<internal::H2Connection> use = c;
    std::shared_ptr<internal::H2Connection> retired;
    {
      std::lock_guard lock(h2->mutex);
      h2->used.store(true, std::memory_order_release);
      auto& slot = h2->by_key[std::string(key)];
      if (slot && slot->usable()) {
        use = slot;
        retired = std::move(c);
      } else {
        retired = std::exchange(slot, c);
      }
    }
    if (retired) retired->retire();
    return use;
  }
};

// Pooled connections and HTTP/2 sessions belong to the io_context that opened them: their sockets
// are registered with its reactor, and used from another context they would hang or, once their
// own context is gone, reach freed memory. So every context gets pool keys of its own (its tag
// ends the key), and a context that is being destroyed drops what the pools keep for it while
// its socket services still exist (a context shuts every service down before it destroys any).
// A later context, even one at the same address, never meets them.
//
// A pool remembers the context that last registered it, so that requests which stay on one
// context (the common case) neither look the watcher up nor take its lock.
struct ContextTag {
  char text[24];  // "@ctx" and the context's address in decimal
  std::size_t size = 0;
  explicit ContextTag(const asio::execution_context& ctx) {
    std::memcpy(text, "@ctx", 4);
    const auto [end, ec] =
        std::to_chars(text + 4, text + sizeof text, reinterpret_cast<std::uintptr_t>(&ctx));
    size = ec == std::errc() ? static_cast<std::size_t>(end - text) : 4;
  }
  std::string_view view() const { return {text, size}; }
};

class ContextWatch final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit ContextWatch(asio::execution_context& ctx)
      : service(ctx), context_(&ctx), tag_(ContextTag(ctx).view()) {}

  // Registers `pool` (and `h2`) with the context that runs the caller, unless the pool's last
  // registration was with that same context.
  static void watch(asio::execution_context& ctx, const std::shared_ptr<Pool>& pool,
                    const std::shared_ptr<Engine::H2Registry>& h2) {
    if (pool->watched_by.load(std::memory_order_acquire) == &ctx) return;
    asio::use_service<ContextWatch>(ctx).add(pool, h2);
  }

 private:
  void add(const std::shared_ptr<Pool>& pool, const std::shared_ptr<Engine::H2Registry>& h2) {
    std::lock_guard lock(mutex_);
    std::erase_if(watched_, [](const Watched& w) { return w.pool.expired(); });
    bool known = false;
    for (const Watched& w : watched_) {
      if (w.pool.lock() == pool) known = true;
    }
    if (!known) watched_.push_back({pool, h2});
    pool->watched_by.store(context_, std::memory_order_release);
  }

  struct Watched {
    std::weak_ptr<Pool> pool;
    std::weak_ptr<Engine::H2Registry> h2;
  };

  void shutdown() override {
    std::vector<Watched> watched;
    {
      std::lock_guard lock(mutex_);
      watched.swap(watched_);
    }
    for (const Watched& w : watched) {
      if (auto pool = w.pool.lock()) {
        // A later context (even one whose watcher lands at this address) must register anew.
        const void* self = context_;
        pool->watched_by.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
        pool->drop_keys_ending_with(tag_);
      }
      auto h2 = w.h2.lock();
      if (!h2) continue;
      std::vector<std::shared_ptr<internal::H2Connection>> dropped;
      std::lock_guard lock(h2->mutex);
      for (auto it = h2->by_key.begin(); it != h2->by_key.end();) {
        if (it->first.ends_with(tag_)) {
          dropped.push_back(std::move(it->second));
          it = h2->by_key.erase(it);
        } else {
          ++it;
        }
      }
    }
    if (!watched.empty()) {
      log::emit(log::Level::Debug, kClientTarget,
                "io_context shut down: its pooled connections were closed");
    }
  }

  const asio::execution_context* const context_;
  const std::string tag_;
  std::mutex mutex_;
  std::vector<Watched> watched_;
};

// Zeroes the connection's read buffer, keeping any bytes read past the response: the body's bytes
// pass through it (and may carry a secret value), and it lives on with a pooled connection.
void wipe_read_buffer(beast::flat_buffer& buffer) noexcept {
  std::string rest;
  if (buffer.size() != 0) {
    rest.assign(static_cast<const char*>(buffer.data().data()), buffer.size());
    buffer.consume(buffer.size());
  }
  // Emptied, the buffer's whole storage is the writable part.
  const auto storage = buffer.prepare(buffer.capacity());
  crypto::cleanse(storage.data(), storage.size());
  if (!rest.empty()) {
    std::memcpy(buffer.prepare(rest.size()).data(), rest.data(), rest.size());
    buffer.commit(rest.size());
  }
}

// The response body read from the connection as the caller pulls it; the connection goes back
// to the pool once the body has ended. What was read is zeroed on release (the chunks handed out
// when their last share goes, the read buffers when the body lets go of them).
class Http1Body final : public BodyStream {
 public:
  // `conn` holds the parser that has read the response head.
  Http1Body(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> conn, bool keep_alive)
      : pool_(std::move(pool)), conn_(std::move(conn)), keep_alive_(keep_alive) {
    if (auto len = parser().content_length()) hint_ = SizeHint::exact(*len);
  }
  ~Http1Body() override { release_connection(); }

  base::Awaitable<BodyResult<std::optional<BodyFrame>>> poll_frame() override {
    while (true) {
      if (auto ready = poll_frame_ready()) co_return std::move(*ready);
      // Nothing at hand: read more into the frame buffer the step before set up.
      error_code ec;
      auto reading = bhttp::async_read_some(conn_->stream, conn_->buffer, parser(), kInPlace);
      std::tie(ec, std::ignore) = co_await std::move(reading);
      throw_if_aborted(ec);
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) {
        release_connection();
        co_return std::unexpected(read_failure(ec));
      }
      const std::size_t n = want_ - parser().get().body().size;
      if (n == 0) continue;
      co_return BodyFrame{take_frame(n)};
    }
  }
  // The next frame from bytes already read (most often the whole body of a small answer, read
  // with the head), the end, or an error; nothing when more must be read, with the frame buffer
  // set up for that read.
  std::optional<BodyResult<std::optional<BodyFrame>>> poll_frame_ready() override {
    using Out = BodyResult<std::optional<BodyFrame>>;
    if (!conn_) return Out(std::nullopt);
    while (!parser().is_done()) {
      // The frame's own buffer, the size of what is left of a known length (up to one chunk):
      // the parser writes the body into it and it is handed out as it is, wiped when released.
      want_ = kBodyChunk;
      if (auto left = parser().content_length_remaining(); left && *left < want_) {
        want_ = std::max<std::size_t>(static_cast<std::size_t>(*left), 1);
      }
      if (frame_.size() < want_) frame_ = Bytes::WipedBlock(want_);
      auto& body = parser().get().body();
      body.data = frame_.data();
      body.size = want_;
      if (conn_->buffer.size() == 0) return std::nullopt;
      error_code ec;
      const std::size_t used = parser().put(conn_->buffer.data(), ec);
      conn_->buffer.consume(used);
      if (ec == bhttp::error::need_buffer || ec == bhttp::error::need_more) ec = {};
      if (ec) {
        release_connection();
        return Out(std::unexpected(read_failure(ec)));
      }
      if (const std::size_t n = want_ - body.size; n != 0) return Out(BodyFrame{take_frame(n)});
      if (used != 0) continue;  // framing only (a chunk's size line): parse on
      return std::nullopt;      // too few bytes for the parser to go on: read more
    }
    finish();
    return Out(std::nullopt);
  }
  bool is_end_stream() const override { return !conn_ || parser().is_done(); }
  SizeHint size_hint() const override { return hint_; }

 private:
  void finish() {
    if (conn_) wipe_read_buffer(conn_->buffer);
    if (conn_ && keep_alive_ && parser().keep_alive()) pool_->checkin(std::move(conn_));
    conn_.reset();
  }
  void release_connection() noexcept {
    if (conn_) wipe_read_buffer(conn_->buffer);
    conn_.reset();
  }
  // The first `n` bytes of the frame buffer: the buffer itself when they fill at least half of
  // it (most often all of it), else a copy, so that a short read does not pin a whole chunk.
  Bytes take_frame(std::size_t n) {
    if (n < frame_.size() / 2) {
      return Bytes::copy_wiped_on_release(std::span<const std::uint8_t>(frame_.data(), n));
    }
    return Bytes::from_block(std::exchange(frame_, {}), n);
  }
  ResponseParser& parser() const { return *conn_->parser; }
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Connection> conn_;
  bool keep_alive_;
  SizeHint hint_{};
  std::size_t want_ = 0;     // the bytes the frame buffer offers the parser
  Bytes::WipedBlock frame_;  // zeroed when released
};

// The pieces of the request head in HTTP/1.1 form, in order, each handed to `put`. Through a
// forward proxy the target is the absolute URI.
template <class Put>
void head_pieces(const Request& req, const UriTarget& target, bool absolute_form,
                 std::string_view port, std::string_view length, bool chunked, Put&& put) {
  using namespace std::string_view_literals;
  put(req.method);
  put(" "sv);
  if (absolute_form) {
    put(req.uri.as_string());
  } else {
    put(req.uri.path().empty() ? "/"sv : req.uri.path());
    if (auto query = req.uri.query()) {
      put("?"sv);
      put(*query);
    }
  }
  put(" HTTP/1.1\r\n"sv);
  if (!req.headers.contains("host"sv)) {
    put("host: "sv);
    put(target.host);
    if (!port.empty()) {
      put(":"sv);
      put(port);
    }
    put("\r\n"sv);
  }
  for (const auto& [name, value] : req.headers.entries()) {
    if (name == "content-length"sv || name == "transfer-encoding"sv) continue;
    put(name);
    put(": "sv);
    put(value.view());
    put("\r\n"sv);
  }
  if (chunked) {
    put("transfer-encoding: chunked\r\n"sv);
  } else if (!length.empty()) {
    put("content-length: "sv);
    put(length);
    put("\r\n"sv);
  }
  put("\r\n"sv);
}

// The request head in HTTP/1.1 form, written over `head` (measured first, then copied in once).
void request_head(const Request& req, const UriTarget& target, bool absolute_form,
                  std::optional<std::uint64_t> length, bool chunked, std::string& head) {
  using namespace std::string_view_literals;
  // The port follows the host when it is not the scheme's own.
  char port_text[8];
  std::string_view port;
  if (target.port && *target.port != (target.scheme == "https"sv ? 443 : 80)) {
    port = {port_text, std::to_chars(port_text, port_text + sizeof port_text, *target.port).ptr};
  }
  char length_text[24];
  std::string_view length_field;
  if (!chunked && length) {
    const std::string_view method = req.method;
    const bool needs_zero = method != "GET"sv && method != "HEAD"sv && method != "DELETE"sv &&
                            method != "OPTIONS"sv && method != "CONNECT"sv && method != "TRACE"sv;
    if (*length != 0 || needs_zero || req.headers.contains("content-length"sv)) {
      length_field = {length_text,
                      std::to_chars(length_text, length_text + sizeof length_text, *length).ptr};
    }
  }
  std::size_t size = 0;
  head_pieces(req, target, absolute_form, port, length_field, chunked,
              [&](std::string_view piece) { size += piece.size(); });
  head.clear();
  head.resize_and_overwrite(size, [&](char* out, std::size_t) {
    head_pieces(req, target, absolute_form, port, length_field, chunked,
                [&](std::string_view piece) {
                  std::memcpy(out, piece.data(), piece.size());
                  out += piece.size();
                });
    return size;
  });
}

struct WriteOutcome {
  BoxError error;
  std::size_t written = 0;
  bool body_failed = false;  // the body gave the error (never a reason to send again)
};

// A streaming request body as it is written: taken from the request at the first attempt, with
// the frame it had at hand then, which goes out with the head. When that write takes nothing
// (a pooled connection closed under it), the next attempt starts from here.
struct StreamedBody {
  bool taken = false;
  bool ended = false;  // the body ended before the head went out
  SdkBody body;
  std::optional<Bytes> first;
};

// How the body follows the request head: chunked or, still in memory, in one write with the head.
struct PreparedHead {
  bool chunked = false;
  bool with_body = false;
};

// Writes the request head over `head`.
PreparedHead prepare_head(const Request& req, const UriTarget& target, bool absolute_form,
                          std::string& head) {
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
  PreparedHead out;
  out.chunked = !length;
  request_head(req, target, absolute_form, length, out.chunked, head);
  // A body still in memory goes out with the head in one write; a streaming one (also a body
  // that stalled-stream protection wraps to record its progress) is pulled frame by frame.
  out.with_body = req.body.bytes().has_value() && !out.chunked && !req.body.is_streaming();
  return out;
}

// Writes what a plain TCP socket takes of `parts` at once, without waiting: a request head (and a
// small body) nearly always fits the send buffer whole, and then needs no trip through the event
// loop. Returns the bytes written; `ec` holds a failure other than a full send buffer (the
// error Asio's own write reports). Nothing is written on a TLS stream.
std::size_t write_at_once(AnyStream& stream, std::span<const asio::const_buffer> parts,
                          error_code& ec) {
  asio::ip::tcp::socket* socket = stream.impl().plain_socket();
  if (socket == nullptr) return 0;
  std::array<std::string_view, 4> views{};
  std::size_t count = 0;
  for (const asio::const_buffer& part : parts) {
    if (count == views.size()) break;
    views[count++] = {static_cast<const char*>(part.data()), part.size()};
  }
  auto sent = platform::send_now(socket->native_handle(), std::span(views.data(), count));
  if (!sent) {
    ec = error_code(sent.error().code, asio::error::get_system_category());
    return 0;
  }
  return *sent;
}

using WriteParts = std::array<asio::const_buffer, 4>;

// Writes through Asio what `write_at_once` left of `parts` (the first `skip` bytes went out);
// adds the bytes written to `written`.
base::Awaitable<error_code> write_rest(AnyStream& stream, WriteParts parts, std::size_t skip,
                                       std::size_t& written) {
  for (asio::const_buffer& part : parts) {
    const std::size_t n = std::min(skip, part.size());
    part += n;
    skip -= n;
  }
  error_code ec;
  std::size_t more = 0;
  auto writing = asio::async_write(stream, parts, kInPlace);
  std::tie(ec, more) = co_await std::move(writing);
  written += more;
  throw_if_aborted(ec);
  co_return ec;
}

// Writes what a plain TCP socket takes of `parts` at once, adding it to `written`; true when the
// rest is left for `write_rest` (false when all went out or `ec` holds a failure).
bool write_now(AnyStream& stream, const WriteParts& parts, std::size_t& written, error_code& ec) {
  std::size_t total = 0;
  for (const asio::const_buffer& part : parts) total += part.size();
  const std::size_t now = write_at_once(stream, parts, ec);
  written += now;
  return !ec && now < total;
}

// The chunk-size line of a chunk of `size` bytes (nothing unchunked), written into `out`.
asio::const_buffer chunk_line(bool chunked, std::size_t size, std::array<char, 24>& out) {
  if (!chunked) return {};
  char* end = std::to_chars(out.data(), out.data() + out.size() - 2, size, 16).ptr;
  *end++ = '\r';
  *end++ = '\n';
  return asio::buffer(out.data(), static_cast<std::size_t>(end - out.data()));
}

// Writes the head, then the body frame by frame as it is pulled. A frame the body has at hand
// (a body held in memory and wrapped to record its progress, say) is taken without awaiting; the
// first one goes out in one write with the head, and each write goes out at once where a plain
// TCP socket takes it.
base::Awaitable<WriteOutcome> write_streamed(AnyStream& stream, Request& req, StreamedBody& sb,
                                             const std::string& head, bool chunked) {
  using namespace std::string_view_literals;
  WriteOutcome out;
  error_code ec;
  if (!sb.taken) {
    sb.body = req.body.take();
    sb.taken = true;
    if (auto ready = sb.body.poll_data_ready()) {
      if (!*ready) {
        out.error = engine_error(EngineError::Kind::User, std::move(ready->error()));
        out.body_failed = true;
        co_return out;
      }
      if (!**ready) {
        sb.ended = true;
      } else if ((**ready)->size() != 0) {
        sb.first = std::move(***ready);
      }
    }
  }
  std::array<char, 24> line;
  {
    WriteParts parts{asio::buffer(head)};
    if (sb.first) {
      parts[1] = chunk_line(chunked, sb.first->size(), line);
      parts[2] = asio::buffer(sb.first->data(), sb.first->size());
      parts[3] = asio::buffer(chunked ? "\r\n"sv : ""sv);
    }
    if (std::size_t before = out.written; write_now(stream, parts, out.written, ec)) {
      auto writing = write_rest(stream, parts, out.written - before, out.written);
      ec = co_await std::move(writing);
    }
  }
  if (ec) {
    out.error = engine_error(EngineError::Kind::Io, io_error(ec));
    co_return out;
  }
  sb.first.reset();
  while (!sb.ended) {
    auto chunk = sb.body.poll_data_ready();
    if (!chunk) {
      auto polling = sb.body.poll_data();
      chunk.emplace(co_await std::move(polling));
    }
    if (!*chunk) {
      out.error = engine_error(EngineError::Kind::User, std::move(chunk->error()));
      out.body_failed = true;
      co_return out;
    }
    if (!**chunk) break;
    const Bytes& data = ***chunk;
    if (data.size() == 0) continue;
    const WriteParts parts{chunk_line(chunked, data.size(), line),
                           asio::buffer(data.data(), data.size()),
                           asio::buffer(chunked ? "\r\n"sv : ""sv)};
    if (std::size_t before = out.written; write_now(stream, parts, out.written, ec)) {
      auto writing = write_rest(stream, parts, out.written - before, out.written);
      ec = co_await std::move(writing);
    }
    if (ec) {
      out.error = engine_error(EngineError::Kind::Io, io_error(ec));
      co_return out;
    }
  }
  if (chunked) {
    const WriteParts last{asio::buffer("0\r\n\r\n"sv)};
    if (std::size_t before = out.written; write_now(stream, last, out.written, ec)) {
      auto writing = write_rest(stream, last, out.written - before, out.written);
      ec = co_await std::move(writing);
    }
    if (ec) out.error = engine_error(EngineError::Kind::Io, io_error(ec));
  }
  co_return out;
}

// The pool key of a target on the io_context with tag `context`. Kept in place when it is short
// (as nearly all are), so that finding a pooled connection allocates nothing.
class PoolKey {
 public:
  PoolKey(const UriTarget& t, std::string_view context) {
    char port[8];
    const auto [end, ec] = std::to_chars(port, port + sizeof port, t.port_or_default());
    const std::string_view parts[] = {
        t.scheme, "://", t.host, ":", std::string_view(port, ec == std::errc() ? end : port),
        context};
    std::size_t size = 0;
    for (std::string_view part : parts) size += part.size();
    char* text = inline_;
    if (size > sizeof inline_) {
      long_.resize(size);
      text = long_.data();
    }
    view_ = std::string_view(text, size);
    for (std::string_view part : parts) {
      std::memcpy(text, part.data(), part.size());
      text += part.size();
    }
  }
  PoolKey(const PoolKey&) = delete;
  PoolKey& operator=(const PoolKey&) = delete;
  std::string_view view() const { return view_; }

 private:
  char inline_[128];
  std::string long_;
  std::string_view view_;
};

// The result of raced work, put where the caller keeps it: the race ends only after the work has
// unwound.
template <class T>
base::Awaitable<void> store_into(base::Awaitable<T> work, std::optional<T>& out) {
  out.emplace(co_await std::move(work));
}

// Stops the work at its first check: a plain time-out.
struct Expire final : async::Ticker {
  bool tick() override { return true; }
};

// Races `work` against a time-out of `timeout` on `sleep`, whose deadline is fixed here, before
// the work starts: true when the work finished first (or as the time ran out), false when the
// time ran out. With the runtime's own sleep the deadline is a steady timer the race arms itself
// (async/ticks.h); any other sleep is awaited as before (cut short, it ends by returning rather
// than by throwing).
base::Awaitable<bool> race_timeout(base::Awaitable<void> work, const AsyncSleep& sleep,
                                   Duration timeout) {
  if (typeid(sleep) == typeid(RuntimeSleep)) {
    static Expire expire;
    // The deadline a sleep started now would have.
    const auto now = std::chrono::steady_clock::now();
    const auto deadline =
        timeout.count() <= 0
            ? now
            : now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
    return async::run_with_ticks(std::move(work), deadline, timeout, expire);
  }
  auto timer = sleep.sleep_unless_cancelled(timeout);
  return async::run_with_timeout(std::move(work), std::move(timer));
}

base::Awaitable<std::expected<std::unique_ptr<Connection>, BoxError>> new_connection(
    std::shared_ptr<const Engine> engine, UriTarget target) {
  std::optional<internal::ConnectResult> made;
  if (engine->connect_timeout) {
    auto storing = store_into(engine->connector.call(target), made);
    auto raced = race_timeout(std::move(storing), *engine->sleep, *engine->connect_timeout);
    if (!co_await std::move(raced)) {
      co_return std::unexpected(std::make_unique<PoolError>(
          PoolError::Kind::Connect, std::make_unique<HttpTimeoutError>(HttpTimeoutError::kConnect,
                                                                       *engine->connect_timeout)));
    }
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

// Why a response read from the peer cannot be handed on.
BoxError unusable_response(HttpError error) {
  return std::make_unique<ConnectorError>(
      ConnectorError::other(std::make_unique<HttpError>(std::move(error)), std::nullopt));
}

HeadResult to_response(int status, std::vector<std::pair<std::string, std::string>> headers,
                       SdkBody&& body) {
  auto response =
      Response::from_parts(static_cast<std::uint16_t>(status), std::move(headers), std::move(body));
  if (!response) return std::unexpected(unusable_response(std::move(response.error())));
  return std::move(*response);
}

base::Awaitable<HeadResult> send_h2(std::shared_ptr<internal::H2Connection> h2, Request req,
                                    UriTarget target) {
  auto sending = h2->send(std::move(req), std::move(target));
  auto head = co_await std::move(sending);
  if (!head) co_return std::unexpected(std::move(head.error()));
  co_return to_response(head->status, std::move(head->headers), std::move(head->body));
}

// What a call's checks of its request give: where it goes, and where the connection it used is
// recorded (only when the request asks for it).
struct CheckedRequest {
  UriTarget target;
  std::shared_ptr<CaptureSlot> slot;
};

// The call's own checks of a request, before any connection is sought, with the proxy credentials
// they add.
std::expected<CheckedRequest, ConnectorError> check_request(const Engine& engine,
                                                            Request& request) {
  if (auto ok = request.check_convertible(); !ok) {
    return std::unexpected(
        ConnectorError::user(std::make_unique<HttpError>(std::move(ok.error()))));
  }
  auto target = UriTarget::of(request.uri);
  if (!target || (target->scheme != kHttp && target->scheme != kHttps)) {
    return std::unexpected(
        ConnectorError::user(std::make_unique<HttpError>(HttpErrorKind::InvalidUri)));
  }
  // Basic proxy credentials on plain-HTTP requests through a proxy; https requests carry
  // theirs on the CONNECT tunnel instead.
  if (target->scheme == kHttp && !request.headers.contains("proxy-authorization") &&
      engine.matcher) {
    if (auto proxy = engine.matcher->intercept(*target);
        proxy && proxy->auth == ProxyIntercept::Auth::Basic) {
      request.headers.insert("proxy-authorization", proxy->basic, true);
      log::emit(log::Level::Debug, kClientTarget,
                "added proxy authentication header for " + request.uri.as_string());
    }
  }
  CheckedRequest out{std::move(*target), nullptr};
  if (const auto* capture = request.extensions.get<CaptureForgelConnection>()) {
    out.slot = std::make_shared<CaptureSlot>();
    capture->set_connection_retriever(make_loader(out.slot));
  }
  return out;
}

ConnectorResult classified(HeadResult head) {
  if (!head) return std::unexpected(classify(std::move(head.error())));
  return std::move(*head);
}

// One call: its request and what the checks found. It is kept off the coroutine frames, which
// then stay small enough for Asio to recycle them (it reuses frames of up to 1020 bytes and
// allocates larger ones afresh for every call; a request alone takes almost half of that).
// `send_head`'s frame is about 920 bytes: state that has to outlive an await belongs here.
struct Call {
  explicit Call(Request&& r) : req(std::move(r)) {}
  Request req;
  std::optional<CheckedRequest> checked;
  std::optional<ConnectorError> error;  // why the checks failed
  std::optional<PoolKey> key;           // set once the call knows its io_context
  bool absolute_form = false;           // through a forward proxy: the target is the whole URI
  // An HTTP/2 connection that already serves the target.
  std::shared_ptr<internal::H2Connection> h2;
  // What opening a connection gave: the connection, or the call's whole outcome when it went over
  // HTTP/2 or no connection could be had.
  std::unique_ptr<Connection> opened;
  std::unique_ptr<ConnectorResult> done;
  // A streaming body being written; made only for such bodies, so that the Call itself stays
  // within the block sizes the allocator keeps per thread (see below).
  std::unique_ptr<StreamedBody> streamed;
};
// A larger block would take the allocator's slow path on every call (its per-thread cache holds
// blocks of up to 1032 bytes).
static_assert(sizeof(Call) <= 1032 - sizeof(std::size_t));

// The checks, unless the call has made them already; false (with `call.error`) when they fail.
bool check_call(const Engine& engine, Call& call) {
  if (call.checked) return true;
  auto made = check_request(engine, call.req);
  if (!made) {
    call.error.emplace(std::move(made.error()));
    return false;
  }
  call.checked.emplace(std::move(*made));
  return true;
}

// Where the call goes from io_context `ctx`, and an idle pooled connection for it, unless an
// HTTP/2 connection already serves its target (then that one is set in `call.h2`).
std::unique_ptr<Connection> pooled_for(const Engine& engine, Call& call,
                                       asio::execution_context& ctx) {
  const UriTarget& target = call.checked->target;
  ContextWatch::watch(ctx, engine.pool, engine.h2);
  const std::string_view key = call.key.emplace(target, ContextTag(ctx).view()).view();
  call.absolute_form = target.scheme == kHttp && engine.connector.matcher() &&
                       engine.connector.matcher()->intercept(target).has_value();
  call.h2 = engine.h2_for(key);
  if (call.h2) return nullptr;
  return engine.pool->checkout(key);
}

void finish(Call& call, ConnectorResult result) {
  call.done = std::make_unique<ConnectorResult>(std::move(result));
}

// Sends the call over `call.h2`; the outcome lands in `call.done`.
base::Awaitable<void> send_over_h2(Call& call) {
  std::shared_ptr<internal::H2Connection> h2 = std::move(call.h2);
  if (call.checked->slot) call.checked->slot->set(h2->state());
  auto sending = send_h2(h2, std::move(call.req), call.checked->target);
  finish(call, classified(co_await std::move(sending)));
}

// Opens a new connection for the call (into `call.opened`); when the peer chose HTTP/2 on it, the
// call is sent there (its outcome, like a failure to connect, lands in `call.done`).
base::Awaitable<void> open_for(std::shared_ptr<const Engine> engine, Call& call) {
  auto made = new_connection(engine, call.checked->target);
  auto r = co_await std::move(made);
  if (!r) co_return finish(call, std::unexpected(classify(std::move(r.error()))));
  std::unique_ptr<Connection> conn = std::move(*r);
  const std::string_view key = call.key->view();
  conn->pool_key.assign(key);
  if (conn->stream.impl().alpn() == "h2") {
    auto h2 = internal::H2Connection::start(std::move(conn->stream), conn->state,
                                            engine->pool->idle_timeout());
    if (!h2) {
      co_return finish(
          call, std::unexpected(classify(std::make_unique<EngineError>(EngineError::Kind::Io))));
    }
    call.h2 = engine->keep_h2(key, std::move(h2));
    auto sending = send_over_h2(call);
    co_await std::move(sending);
    co_return;
  }
  call.opened = std::move(conn);
}

// The request's head and in-memory body, less the first `skip` bytes.
std::array<asio::const_buffer, 2> request_bytes(const Connection& conn, const Request& req,
                                                std::size_t skip = 0) {
  const Bytes& bytes = *req.body.bytes();
  std::array<asio::const_buffer, 2> parts{asio::buffer(conn.head),
                                          asio::buffer(bytes.data(), bytes.size())};
  for (asio::const_buffer& part : parts) {
    const std::size_t n = std::min(skip, part.size());
    part += n;
    skip -= n;
  }
  return parts;
}

// The response whose head the connection's parser has read. Its body is read from the
// connection as the caller pulls it; without one, the connection goes back to the pool at once.
ConnectorResult response_of(const Engine& engine, std::unique_ptr<Connection> conn) {
  auto& head = conn->parser->get();
  std::vector<std::pair<std::string, std::string>> headers;
  headers.reserve(static_cast<std::size_t>(std::distance(head.begin(), head.end())));
  // Names are lowered where the response takes them.
  for (const auto& field : head) headers.emplace_back(field.name_string(), field.value());
  const auto status = static_cast<std::uint16_t>(head.result_int());
  auto respond = [&](SdkBody&& body) -> ConnectorResult {
    auto response = Response::from_parts(status, std::move(headers), std::move(body));
    if (!response) return std::unexpected(classify(unusable_response(std::move(response.error()))));
    return ConnectorResult(std::in_place, std::move(*response));
  };
  if (conn->parser->is_done()) {
    if (conn->parser->keep_alive()) engine.pool->checkin(std::move(conn));
    return respond(SdkBody::empty());
  }
  return respond(
      SdkBody::from_stream(std::make_unique<Http1Body>(engine.pool, std::move(conn), true)));
}

// Gets a connection, writes the request and reads the response head; the body follows as the
// caller reads it. The request's checks are made here first unless the call has made them, so
// that a call with no read time-out to race runs as this one coroutine.
base::Awaitable<ConnectorResult> send_head(std::shared_ptr<const Engine> engine,
                                           std::unique_ptr<Call> call) {
  if (!check_call(*engine, *call)) co_return std::unexpected(std::move(*call->error));
  auto executor = co_await asio::this_coro::executor;
  std::unique_ptr<Connection> conn = pooled_for(*engine, *call, executor.context());
  Request& req = call->req;
  error_code ec;
  for (int attempt = 0;; ++attempt) {
    const bool reused = conn != nullptr;
    if (!conn) {
      auto opening = call->h2 ? send_over_h2(*call) : open_for(engine, *call);
      co_await std::move(opening);
      if (call->done) co_return std::move(*call->done);
      conn = std::move(call->opened);
    }
    if (call->checked->slot) call->checked->slot->set(conn->state);
    const PreparedHead prepared =
        prepare_head(req, call->checked->target, call->absolute_form, conn->head);
    WriteOutcome wrote;
    if (prepared.with_body) {
      // Written here rather than in a coroutine of its own: most requests take this path.
      wrote.written = write_at_once(conn->stream, request_bytes(*conn, req), ec);
      if (!ec && wrote.written < conn->head.size() + req.body.bytes()->size()) {
        // The rest waits for room in the send buffer.
        std::size_t more = 0;
        auto writing =
            asio::async_write(conn->stream, request_bytes(*conn, req, wrote.written), kInPlace);
        std::tie(ec, more) = co_await std::move(writing);
        wrote.written += more;
        throw_if_aborted(ec);
      }
      if (ec) wrote.error = engine_error(EngineError::Kind::Io, io_error(ec));
    } else {
      if (!call->streamed) call->streamed = std::make_unique<StreamedBody>();
      auto writing =
          write_streamed(conn->stream, req, *call->streamed, conn->head, prepared.chunked);
      wrote = co_await std::move(writing);
    }
    // The head may carry credentials; its buffer stays with the connection.
    crypto::cleanse(conn->head.data(), conn->head.size());
    conn->head.clear();
    if (!wrote.error) break;
    // A pooled connection that took none of the request's bytes was closed under it: the
    // request is sent again on a new connection.
    if (reused && wrote.written == 0 && attempt == 0 && !wrote.body_failed) {
      log::emit(log::Level::Debug, kClientTarget,
                "pooled connection was closed; retrying on a new one");
      conn.reset();
      continue;
    }
    co_return std::unexpected(classify(std::move(wrote.error)));
  }
  // Interim (1xx) answers may come before the final one, asked for or not ("100 Continue",
  // "103 Early Hints"): each is read whole and passed over. A 101 switches protocols, which no
  // request here asks for, so the connection cannot carry on.
  for (;;) {
    ResponseParser* parser = &conn->parser.emplace();
    parser->body_limit(boost::none);
    parser->header_limit(64 * 1024);
    if (req.method == std::string_view("HEAD")) parser->skip(true);
    auto reading = bhttp::async_read_header(conn->stream, conn->buffer, *parser, kInPlace);
    std::tie(ec, std::ignore) = co_await std::move(reading);
    throw_if_aborted(ec);
    if (ec) co_return std::unexpected(classify(read_failure(ec)));
    const unsigned status = parser->get().result_int();
    if (status >= 200 || status < 100) break;
    if (status == 101) {
      co_return std::unexpected(ConnectorError::other(
          box_error("the server switched protocols (101) for a request that did not ask to "
                    "upgrade"),
          std::nullopt));
    }
  }
  co_return response_of(*engine, std::move(conn));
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

  base::Awaitable<ConnectorResult> call(Request request) const override {
    auto call = std::make_unique<Call>(std::move(request));
    if (!engine_->read_timeout) return send_head(engine_, std::move(call));
    return send_timed(engine_, std::move(call));
  }

 private:
  // A call raced against the read time-out (which covers everything up to the response head).
  static base::Awaitable<ConnectorResult> send_timed(std::shared_ptr<const Engine> engine,
                                                     std::unique_ptr<Call> call) {
    if (!check_call(*engine, *call)) co_return std::unexpected(std::move(*call->error));
    std::optional<ConnectorResult> result;
    auto storing = store_into(send_head(engine, std::move(call)), result);
    auto raced = race_timeout(std::move(storing), *engine->sleep, *engine->read_timeout);
    if (!co_await std::move(raced)) {
      co_return std::unexpected(classify(
          std::make_unique<HttpTimeoutError>(HttpTimeoutError::kRead, *engine->read_timeout)));
    }
    co_return std::move(*result);
  }

  std::shared_ptr<const Engine> engine_;
};

}  // namespace

SharedHttpConnector HttpConnectorBuilder::build() const {
  ClientSettings client = client_.value_or(ClientSettings{});
  if (!client_ && idle_override_) client.idle_timeout = *idle_override_;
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
  DebugStruct(f, "PooledHttpClient")
      .field("connector_cache", DebugRwLocked{mutex_, cache_})
      .field("client_builder", settings_)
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
  b.client_settings(settings_);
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
      log::emit(log::Level::Debug, kClientTarget, std::move(text));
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

void debug_fmt(DebugFormatter& f, const ClientSettings& s) {
  DebugStruct(f, "ClientSettings")
      .field("idle_timeout", s.idle_timeout)
      .field("max_idle_per_host", s.max_idle_per_host)
      .field("http2", s.http2)
      .finish();
}

SharedHttpClient HttpClientBuilder::build_https(BehaviorVersion version) const {
  // Given settings are taken as they are; otherwise the defaults, with the idle time-out
  // replaced when an override was set.
  ClientSettings settings = settings_.value_or(ClientSettings{});
  if (!settings_ && idle_override_) settings.idle_timeout = *idle_override_;
  return std::make_shared<PooledHttpClient>(std::move(settings), version);
}

}  // namespace forgel::http
