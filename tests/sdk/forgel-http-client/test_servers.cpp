/*
 * Runs three loopback peers for the client tests, each with its own io_context driven by its own
 * thread: an HTTP/1.1 server over TCP or TLS, a raw HTTP/2 responder and a relaying proxy. Each
 * Impl binds its acceptor to an ephemeral loopback port as it is built, so port() works at once.
 * Each constructor queues an accept loop, which spawns one coroutine per connection, then starts
 * the thread. Each destructor stops the context and joins. Counters are atomics and recorded text
 * sits behind a mutex, because the peer's thread writes them while the test thread reads them
 * through the getters.
 */
#include "test_servers.h"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "crypto/api/tls.h"

namespace keystead::test {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Answers the requests of one connection in turn. The flat buffer lives across iterations so bytes
// of a next request that were read early are kept. A read error (the peer closing included), a
// failed write, or a request without keep-alive ends the loop.
template <class Stream>
asio::awaitable<void> serve_http(Stream& stream, std::size_t id,
                                 std::atomic<std::size_t>& requests) {
  boost::beast::flat_buffer buffer;
  while (true) {
    bhttp::request<bhttp::string_body> req;
    error_code ec;
    co_await bhttp::async_read(stream, buffer, req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    // Counted before the answer is written, so request_count includes a request whose answer then
    // fails to go out.
    ++requests;
    // 11 is Beast's encoding of HTTP/1.1.
    bhttp::response<bhttp::string_body> res(bhttp::status::ok, 11);
    res.set("x-connection", std::to_string(id));
    res.body() = "hello";
    // Mirrors the client's keep-alive choice, so a client that asked to close sees that in the
    // answer.
    res.keep_alive(req.keep_alive());
    // Sets Content-Length from the body, which lets the client find the end of the answer on a
    // kept-alive connection.
    res.prepare_payload();
    co_await bhttp::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !req.keep_alive()) co_return;
  }
}

// Reads big-endian 16-bit values and drops an odd trailing byte: n = 5 gives two values, from
// bytes 0-1 and 2-3.
std::vector<std::uint16_t> read_u16_list(const unsigned char* p, std::size_t n) {
  std::vector<std::uint16_t> out;
  for (std::size_t i = 0; i + 1 < n; i += 2)
    out.push_back(static_cast<std::uint16_t>(p[i] << 8 | p[i + 1]));
  return out;
}

// The groups of a ClientHello's supported_groups (10) and key_share (51) extensions.
OfferedGroups offered_groups(SSL* ssl) {
  OfferedGroups out;
  const unsigned char* p = nullptr;
  std::size_t n = 0;
  // Both extensions begin with a 2-byte list length, which is skipped. With fewer than 2 bytes the
  // field stays empty.
  if (SSL_client_hello_get0_ext(ssl, 10, &p, &n) == 1 && n >= 2) {
    out.supported = read_u16_list(p + 2, n - 2);
  }
  if (SSL_client_hello_get0_ext(ssl, 51, &p, &n) == 1 && n >= 2) {
    // Each key-share entry is a 2-byte group, a 2-byte key length and the key, so an entry with a
    // 32-byte key moves i by 36. The loop stops once fewer than 4 bytes remain.
    for (std::size_t i = 2; i + 4 <= n;) {
      out.key_shares.push_back(static_cast<std::uint16_t>(p[i] << 8 | p[i + 1]));
      i += 4 + static_cast<std::size_t>(p[i + 2] << 8 | p[i + 3]);
    }
  }
  return out;
}

}  // namespace

struct TestHttpServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::optional<asio::ssl::context> tls;
  std::atomic<std::size_t> connections{0};
  std::atomic<std::size_t> requests{0};
  std::atomic<int> negotiated_group{0};
  mutable std::mutex hellos_mutex;
  std::vector<OfferedGroups> hellos;
  std::thread thread;

  // libssl calls this on the server thread during each handshake, with the Impl pointer registered
  // in the constructor; hence the lock. Returning success lets the handshake go on unchanged.
  static int on_client_hello(SSL* ssl, int*, void* arg) {
    auto* self = static_cast<Impl*>(arg);
    std::lock_guard lock(self->hellos_mutex);
    self->hellos.push_back(offered_groups(ssl));
    return SSL_CLIENT_HELLO_SUCCESS;
  }

  asio::awaitable<void> session(tcp::socket socket, std::size_t id) {
    // Without a TLS context the plain socket is the stream.
    if (!tls) {
      co_await serve_http(socket, id, requests);
      co_return;
    }
    asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
    error_code ec;
    co_await stream.async_handshake(asio::ssl::stream_base::server,
                                    asio::redirect_error(asio::use_awaitable, ec));
    // A failed handshake ends the session unserved, but accept_loop has already counted the
    // connection.
    if (ec) co_return;
    // Overwritten by each completed handshake, so the getter reports the latest one.
    negotiated_group = SSL_get_negotiated_group(stream.native_handle());
    co_await serve_http(stream, id, requests);
  }

  asio::awaitable<void> accept_loop() {
    while (true) {
      error_code ec;
      tcp::socket socket =
          co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      // An accept error ends the loop, and no later connection is accepted.
      if (ec) co_return;
      // Pre-increment numbers connections from 1 in accept order; this number is what x-connection
      // carries.
      const std::size_t id = ++connections;
      asio::co_spawn(io, session(std::move(socket), id), asio::detached);
    }
  }
};

TestHttpServer::TestHttpServer(std::optional<TlsFiles> tls, std::string groups, int tls_max)
    : impl_(std::make_unique<Impl>()) {
  if (tls) {
    // With no groups, Asio's default server context is used. With groups, the context is made from
    // the crypto library's context, so that library resolves the group list, and a list it refuses
    // throws before any thread starts.
    if (groups.empty()) {
      impl_->tls.emplace(asio::ssl::context::tls_server);
    } else {
      impl_->tls.emplace(
          SSL_CTX_new_ex(crypto::api::tls_library_context(), nullptr, TLS_server_method()));
      if (SSL_CTX_set1_groups_list(impl_->tls->native_handle(), groups.c_str()) != 1) {
        throw std::runtime_error("server groups " + groups);
      }
    }
    SSL_CTX* raw = impl_->tls->native_handle();
    // 0 leaves libssl's maximum protocol version unchanged.
    if (tls_max != 0) SSL_CTX_set_max_proto_version(raw, tls_max);
    // impl_.get() stays valid for the callback because Impl outlives the thread, which the
    // destructor joins first.
    SSL_CTX_set_client_hello_cb(raw, &Impl::on_client_hello, impl_.get());
    impl_->tls->use_certificate_chain_file(tls->cert);
    impl_->tls->use_private_key_file(tls->key, asio::ssl::context::pem);
  }
  // The accept loop is queued before the thread starts, so run() finds work and does not return at
  // once.
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

TestHttpServer::~TestHttpServer() {
  // stop() makes run() return even while coroutines are suspended. The join must finish before
  // impl_ is destroyed, because the thread uses it.
  impl_->io.stop();
  impl_->thread.join();
}

std::uint16_t TestHttpServer::port() const { return impl_->acceptor.local_endpoint().port(); }
std::size_t TestHttpServer::connection_count() const { return impl_->connections.load(); }
std::size_t TestHttpServer::request_count() const { return impl_->requests.load(); }
std::vector<OfferedGroups> TestHttpServer::client_hellos() const {
  std::lock_guard lock(impl_->hellos_mutex);
  return impl_->hellos;
}
int TestHttpServer::negotiated_group() const { return impl_->negotiated_group.load(); }

struct RawH2Server::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  asio::ssl::context tls{asio::ssl::context::tls_server};
  std::string frames;
  std::thread thread;
  std::mutex mu;
  std::string received;

  // The client's ALPN list holds length-prefixed entries, so for an entry of length L the next one
  // starts at i + 1 + L. The answer points into the client's own list when an entry is exactly h2.
  // NOACK lets the handshake finish without a protocol.
  static int select_h2(SSL*, const unsigned char** out, unsigned char* outlen,
                       const unsigned char* in, unsigned int inlen, void*) {
    for (unsigned int i = 0; i < inlen; i += 1 + in[i]) {
      if (in[i] == 2 && std::string_view(reinterpret_cast<const char*>(in + i + 1), 2) == "h2") {
        *out = in + i + 1;
        *outlen = 2;
        return SSL_TLSEXT_ERR_OK;
      }
    }
    return SSL_TLSEXT_ERR_NOACK;
  }

  asio::awaitable<void> session(tcp::socket socket) {
    asio::ssl::stream<tcp::socket> stream(std::move(socket), tls);
    error_code ec;
    co_await stream.async_handshake(asio::ssl::stream_base::server,
                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    std::string in;
    std::array<char, 4096> buf;
    // Past the 24-byte preface, frame by frame, until a HEADERS or DATA frame ends the
    // client's first stream (END_STREAM).
    std::size_t pos = 24;
    bool request_ended = false;
    // in is this session's parse buffer; received is the copy the test thread reads, so only
    // received is locked.
    auto keep = [&](std::size_t n) {
      in.append(buf.data(), n);
      std::lock_guard lock(mu);
      received.append(buf.data(), n);
    };
    while (!request_ended) {
      const std::size_t n = co_await stream.async_read_some(
          asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      keep(n);
      // A frame is handled once its 9-byte header is buffered: a 3-byte length, the type, then the
      // flags. pos then jumps past the payload, which may not have arrived yet, and the next
      // header waits for more reads.
      while (in.size() >= pos + 9) {
        const auto* h = reinterpret_cast<const unsigned char*>(in.data() + pos);
        const std::size_t len = (std::size_t(h[0]) << 16) | (std::size_t(h[1]) << 8) | h[2];
        // Type 0 is DATA, type 1 is HEADERS, and flag bit 0x1 is END_STREAM.
        if ((h[3] == 0 || h[3] == 1) && (h[4] & 0x1) != 0) request_ended = true;
        pos += 9 + len;
      }
    }
    // The empty SETTINGS frame goes first, since an HTTP/2 server's first frame must be SETTINGS.
    // The scripted frames follow in the same write.
    const std::string settings("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);
    const std::string out = settings + frames;
    co_await asio::async_write(stream, asio::buffer(out),
                               asio::redirect_error(asio::use_awaitable, ec));
    // After the answer, reading goes on until the client closes or an error occurs, so received
    // also collects what the client sends in reply.
    while (!ec) {
      const std::size_t n = co_await stream.async_read_some(
          asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      if (!ec) keep(n);
    }
  }

  asio::awaitable<void> accept_loop() {
    while (true) {
      error_code ec;
      tcp::socket socket =
          co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      asio::co_spawn(io, session(std::move(socket)), asio::detached);
    }
  }
};

RawH2Server::RawH2Server(TlsFiles tls, std::string frames) : impl_(std::make_unique<Impl>()) {
  impl_->tls.use_certificate_chain_file(tls.cert);
  impl_->tls.use_private_key_file(tls.key, asio::ssl::context::pem);
  // The ALPN callback gets no argument because select_h2 keeps no state.
  SSL_CTX_set_alpn_select_cb(impl_->tls.native_handle(), &Impl::select_h2, nullptr);
  impl_->frames = std::move(frames);
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

RawH2Server::~RawH2Server() {
  impl_->io.stop();
  impl_->thread.join();
}

std::uint16_t RawH2Server::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string RawH2Server::received() const {
  std::lock_guard lock(impl_->mu);
  return impl_->received;
}

struct TestProxy::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::uint16_t target_port = 0;
  std::string answer;
  mutable std::mutex mu;
  std::vector<std::string> heads;
  std::thread thread;

  // Copies bytes one way until a read or write fails, end of stream included. It then half-closes
  // the sending side of to, so the far peer sees end of stream while the other direction can still
  // run. Both pumps hold the sockets by shared_ptr, so a socket lives until both directions are
  // done.
  static asio::awaitable<void> pump(std::shared_ptr<tcp::socket> from,
                                    std::shared_ptr<tcp::socket> to) {
    std::array<char, 4096> buf;
    while (true) {
      error_code ec;
      const std::size_t n = co_await from->async_read_some(
          asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      co_await asio::async_write(*to, asio::buffer(buf.data(), n),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
    error_code ignored;
    to->shutdown(tcp::socket::shutdown_send, ignored);
  }

  asio::awaitable<void> session(tcp::socket socket) {
    auto client = std::make_shared<tcp::socket>(std::move(socket));
    std::string data;
    error_code ec;
    // async_read_until may read past the blank line: n counts the head through its terminator, and
    // data may hold more bytes after it.
    const std::size_t n =
        co_await asio::async_read_until(*client, asio::dynamic_buffer(data), "\r\n\r\n",
                                        asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    const std::string head = data.substr(0, n);
    {
      std::lock_guard lock(mu);
      heads.push_back(head);
    }
    auto target = std::make_shared<tcp::socket>(io);
    const bool is_connect = head.starts_with("CONNECT ");
    if (is_connect) {
      // An empty answer ends the session, which closes the client socket with no reply.
      if (answer.empty()) co_return;
      co_await asio::async_write(*client, asio::buffer(answer),
                                 asio::redirect_error(asio::use_awaitable, ec));
      // Any other status ends the session after the answer is written, with no relay.
      if (!(answer.starts_with("HTTP/1.1 200") || answer.starts_with("HTTP/1.0 200"))) {
        co_return;
      }
    }
    co_await target->async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), target_port),
                                   asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    // A plain request is forwarded whole, head included. After CONNECT only the bytes past the
    // head go on, such as bytes the client sent right behind it.
    if (!is_connect) {
      co_await asio::async_write(*target, asio::buffer(data),
                                 asio::redirect_error(asio::use_awaitable, ec));
    } else if (data.size() > n) {
      co_await asio::async_write(*target, asio::buffer(data.substr(n)),
                                 asio::redirect_error(asio::use_awaitable, ec));
    }
    // Target-to-client runs as its own coroutine; this one carries client-to-target.
    asio::co_spawn(io, pump(target, client), asio::detached);
    co_await pump(client, target);
  }

  asio::awaitable<void> accept_loop() {
    while (true) {
      error_code ec;
      tcp::socket socket =
          co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      asio::co_spawn(io, session(std::move(socket)), asio::detached);
    }
  }
};

TestProxy::TestProxy(std::uint16_t target_port, std::string answer)
    : impl_(std::make_unique<Impl>()) {
  impl_->target_port = target_port;
  impl_->answer = std::move(answer);
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

TestProxy::~TestProxy() {
  impl_->io.stop();
  impl_->thread.join();
}

std::uint16_t TestProxy::port() const { return impl_->acceptor.local_endpoint().port(); }

std::vector<std::string> TestProxy::heads() const {
  std::lock_guard lock(impl_->mu);
  return impl_->heads;
}

}  // namespace keystead::test
