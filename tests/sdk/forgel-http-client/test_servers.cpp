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
#include <thread>

namespace keystead::test {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

template <class Stream>
asio::awaitable<void> serve_http(Stream& stream, std::size_t id,
                                 std::atomic<std::size_t>& requests) {
  boost::beast::flat_buffer buffer;
  while (true) {
    bhttp::request<bhttp::string_body> req;
    error_code ec;
    co_await bhttp::async_read(stream, buffer, req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    ++requests;
    bhttp::response<bhttp::string_body> res(bhttp::status::ok, 11);
    res.set("x-connection", std::to_string(id));
    res.body() = "hello";
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    co_await bhttp::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !req.keep_alive()) co_return;
  }
}

}  // namespace

struct TestHttpServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::optional<asio::ssl::context> tls;
  std::atomic<std::size_t> connections{0};
  std::atomic<std::size_t> requests{0};
  std::thread thread;

  asio::awaitable<void> session(tcp::socket socket, std::size_t id) {
    if (!tls) {
      co_await serve_http(socket, id, requests);
      co_return;
    }
    asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
    error_code ec;
    co_await stream.async_handshake(asio::ssl::stream_base::server,
                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    co_await serve_http(stream, id, requests);
  }

  asio::awaitable<void> accept_loop() {
    while (true) {
      error_code ec;
      tcp::socket socket =
          co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      const std::size_t id = ++connections;
      asio::co_spawn(io, session(std::move(socket), id), asio::detached);
    }
  }
};

TestHttpServer::TestHttpServer(std::optional<TlsFiles> tls) : impl_(std::make_unique<Impl>()) {
  if (tls) {
    impl_->tls.emplace(asio::ssl::context::tls_server);
    impl_->tls->use_certificate_chain_file(tls->cert);
    impl_->tls->use_private_key_file(tls->key, asio::ssl::context::pem);
  }
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

TestHttpServer::~TestHttpServer() {
  impl_->io.stop();
  impl_->thread.join();
}

std::uint16_t TestHttpServer::port() const { return impl_->acceptor.local_endpoint().port(); }
std::size_t TestHttpServer::connection_count() const { return impl_->connections.load(); }
std::size_t TestHttpServer::request_count() const { return impl_->requests.load(); }

struct TestProxy::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::uint16_t target_port = 0;
  std::string answer;
  mutable std::mutex mu;
  std::vector<std::string> heads;
  std::thread thread;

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
      if (answer.empty()) co_return;
      co_await asio::async_write(*client, asio::buffer(answer),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (!(answer.starts_with("HTTP/1.1 200") || answer.starts_with("HTTP/1.0 200"))) {
        co_return;
      }
    }
    co_await target->async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), target_port),
                                   asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    if (!is_connect) {
      co_await asio::async_write(*target, asio::buffer(data),
                                 asio::redirect_error(asio::use_awaitable, ec));
    } else if (data.size() > n) {
      co_await asio::async_write(*target, asio::buffer(data.substr(n)),
                                 asio::redirect_error(asio::use_awaitable, ec));
    }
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
