#include "sdk/harness/loopback_client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace keystead::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

asio::awaitable<std::expected<LoopbackResponse, LoopbackError>> loopback_exchange(
    std::uint16_t port, LoopbackRequest request) {
  // as_tuple turns each completion's error_code into a returned value, so every await below checks
  // it explicitly.
  constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
  auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
  auto [cec] = co_await socket.async_connect(ep, use_tuple);
  if (cec) co_return std::unexpected(LoopbackError{LoopbackFailure::ConnectFailed, cec.message()});

  http::request<http::string_body> req;
  req.method_string(request.method);
  req.target(request.target);
  req.version(11);
  for (const auto& [name, value] : request.headers) req.insert(name, value);
  // A Host header is added only when the caller supplied none.
  if (req.find(http::field::host) == req.end()) req.set(http::field::host, "127.0.0.1");
  req.body() = std::move(request.body);
  // prepare_payload sets Content-Length from the body; for example, a 7-byte "payload" gives "7".
  // keep_alive(false) then marks the request Connection: close, so each exchange uses its own
  // connection.
  req.prepare_payload();
  req.keep_alive(false);
  auto [wec, wn] = co_await http::async_write(socket, req, use_tuple);
  if (wec) co_return std::unexpected(LoopbackError{LoopbackFailure::Io, wec.message()});

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Removes the parser's default body size limit, so large scripted bodies are read whole.
  parser.body_limit(boost::none);
  auto [hec, hn] = co_await http::async_read_header(socket, buffer, parser, use_tuple);
  if (hec) {
    // These codes mean the peer closed before a complete head arrived. That covers a close with no
    // bytes written and a head that is cut off, so callers can tell them apart from other I/O
    // failures.
    if (hec == http::error::end_of_stream || hec == http::error::partial_message ||
        hec == asio::error::eof || hec == asio::error::connection_reset) {
      co_return std::unexpected(LoopbackError{LoopbackFailure::ClosedBeforeHead, hec.message()});
    }
    co_return std::unexpected(LoopbackError{LoopbackFailure::Io, hec.message()});
  }
  // Reading continues with the same buffer and parser, which may already hold body bytes read
  // together with the head.
  auto [bec, bn] = co_await http::async_read(socket, buffer, parser, use_tuple);
  if (bec) co_return std::unexpected(LoopbackError{LoopbackFailure::Io, bec.message()});

  auto res = parser.release();
  LoopbackResponse out;
  out.status = static_cast<int>(res.result_int());
  for (const auto& field : res) {
    out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  out.body = std::move(res.body());
  co_return out;
}

}  // namespace keystead::test
