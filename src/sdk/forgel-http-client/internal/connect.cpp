/*
 * Opens client connections: plain TCP with a staggered race between address families, plain-HTTP
 * proxying, and HTTPS through a CONNECT tunnel, with TLS where the scheme asks for it.
 * ProxyAwareConnector::call asks the optional matcher whether the target is proxied. An unproxied
 * target goes to connect_host; a plain-http target behind a proxy connects to the proxy and is
 * marked proxied; an https target behind a proxy goes to https_connect, which writes a CONNECT
 * request, checks the proxy's status line and then runs TLS to the target over the tunnel.
 * Failures come back as a BoxError inside the expected, while operation_aborted is rethrown so
 * that cancellation propagates instead of turning into an error.
 */
#include "sdk/forgel-http-client/internal/connect.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include "async/coro.h"
#include "platform/os_error.h"
#include "sdk/forgel-http-client/errors.h"
#include "sdk/forgel-runtime-api/blocking.h"
#include "sdk/forgel-runtime-api/log.h"

namespace forgel::http::internal {

namespace {

using tcp = asio::ip::tcp;

// Log target for the trace line written when tunnelling begins.
constexpr std::string_view kConnectTarget = "forgel_http_client::connect";
// Caps the CONNECT response headers that https_connect will accept, and also sizes its read chunk.
constexpr std::size_t kTunnelBuffer = 8192;

// Adapts a connected TCP socket to StreamImpl by forwarding reads and writes to the socket's own
// async operations; plain_socket exposes that same socket.
class TcpStream final : public StreamImpl {
 public:
  explicit TcpStream(tcp::socket s) : socket_(std::move(s)) {}
  asio::any_io_executor get_executor() override { return socket_.get_executor(); }
  void read_some(asio::mutable_buffer b, IoHandler h) override {
    socket_.async_read_some(b, std::move(h));
  }
  void write_some(asio::const_buffer b, IoHandler h) override {
    socket_.async_write_some(b, std::move(h));
  }
  tcp::socket& socket() override { return socket_; }
  tcp::socket* plain_socket() override { return &socket_; }

 private:
  tcp::socket socket_;
};

// Keeps the numeric error value both in the text, as "<message> (os error <value>)", and as the
// IoError's code.
BoxError io_error(const error_code& ec) {
  return std::make_unique<IoError>(ec.message() + " (os error " + std::to_string(ec.value()) + ")",
                                   ec.value());
}

// The pause before the second address family is tried when a host has both.
constexpr Duration kSecondFamilyDelay = std::chrono::milliseconds(300);

// Connects to each endpoint in turn (after `delay`); the last failure is thrown.
base::Awaitable<std::optional<tcp::socket>> connect_in_order(std::vector<tcp::endpoint> endpoints,
                                                             Duration delay) {
  // The executor is read from the coroutine so that the timer and the sockets run on whatever
  // context the caller spawned on.
  auto executor = co_await asio::this_coro::executor;
  // Only the second family is given a positive delay; the first family starts at once.
  if (delay > Duration::zero()) {
    asio::steady_timer timer(executor, delay);
    auto waiting = timer.async_wait(asio::use_awaitable);
    co_await std::move(waiting);
  }
  // Starts as host_not_found, so an empty endpoint list throws that error.
  error_code last = asio::error::host_not_found;
  for (const auto& ep : endpoints) {
    tcp::socket socket(executor);
    error_code ec;
    // Opened here rather than by the connect, so that no child process ever inherits it.
    socket.open(ep.protocol(), ec);
    // An endpoint whose socket cannot be opened is skipped, but its error is kept as the latest
    // failure.
    if (ec) {
      last = ec;
      continue;
    }
    // Sets close-on-exec on the descriptor right after opening it, before any connect is
    // attempted.
    platform::set_close_on_exec(socket.native_handle());
    auto connecting = socket.async_connect(ep, asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(connecting);
    // The aborted case is handed to throw_if_aborted before ec is treated as an ordinary connect
    // failure that moves on to the next endpoint.
    throw_if_aborted(ec);
    // The first endpoint that accepts the connection ends the loop; the remaining endpoints are
    // never tried.
    if (!ec) co_return std::optional<tcp::socket>(std::move(socket));
    last = ec;
  }
  // The exception carries the last error seen; connect_endpoints catches it and converts it into
  // an IoError.
  throw boost::system::system_error(last);
}

// Returns a connected socket, or a ResolveDnsError or IoError; a host that is already a literal
// address skips DNS entirely.
base::Awaitable<std::expected<tcp::socket, BoxError>> tcp_connect(std::string host,
                                                                  std::uint16_t port,
                                                                  bool nodelay) {
  std::vector<std::string> addresses;
  error_code parse_ec;
  // Parsing succeeds only for an IP literal; anything else is sent to the resolver.
  asio::ip::make_address(host, parse_ec);
  if (!parse_ec) {
    addresses.push_back(host);
  } else {
    // A resolver failure is wrapped in ResolveDnsError and returned before any connection is
    // attempted.
    auto lookup = resolve_host(host);
    auto found = co_await std::move(lookup);
    if (!found)
      co_return std::unexpected(std::make_unique<ResolveDnsError>(std::move(found.error())));
    addresses = std::move(*found);
  }
  // The family the resolver answered with first, then the other one.
  std::vector<tcp::endpoint> first;
  std::vector<tcp::endpoint> second;
  // Addresses that fail to parse are dropped. The first parseable address sets the family of the
  // first group. For example, [v6a, v4a, v6b] gives first=[v6a, v6b] and second=[v4a].
  for (const auto& a : addresses) {
    error_code ec;
    auto ip = asio::ip::make_address(a, ec);
    if (ec) continue;
    if (first.empty() || ip.is_v6() == first.front().address().is_v6()) {
      first.emplace_back(ip, port);
    } else {
      second.emplace_back(ip, port);
    }
  }
  // When second is empty this is a plain in-order attempt over first; otherwise the two families
  // race.
  auto connecting = connect_endpoints(std::move(first), std::move(second), kSecondFamilyDelay);
  auto socket = co_await std::move(connecting);
  // parse_ec is reused only to absorb the option's error; a failure to set no_delay does not fail
  // the connection.
  if (socket) socket->set_option(tcp::no_delay(nodelay), parse_ec);
  co_return socket;
}

}  // namespace

// Returns the winning socket, or an IoError built from the last failure. Cancellation is rethrown
// as a system_error carrying operation_aborted.
base::Awaitable<std::expected<tcp::socket, BoxError>> connect_endpoints(
    std::vector<tcp::endpoint> first, std::vector<tcp::endpoint> second, Duration delay) {
  auto executor = co_await asio::this_coro::executor;
  std::optional<tcp::socket> socket;
  std::exception_ptr failure;
  // With a single family no race is needed, so no strand or parallel group is set up.
  if (second.empty()) {
    try {
      auto connecting = connect_in_order(std::move(first), Duration::zero());
      socket = co_await std::move(connecting);
    } catch (const boost::system::system_error& e) {
      // Cancellation from the caller is passed through untouched rather than reported as a failed
      // connection.
      if (e.code() == asio::error::operation_aborted) throw;
      failure = std::current_exception();
    }
  } else {
    // The other family joins after a delay unless the first has connected by then; the first
    // connection made wins and the other attempt is cancelled. Both run on one strand, so the
    // cancellation never meets the loser on another thread.
    auto strand = asio::make_strand(executor);
    // Moves this coroutine onto the strand before spawning, so both attempts and the group's
    // completion share it.
    co_await asio::dispatch(strand, asio::use_awaitable);
    auto a = connect_in_order(std::move(first), Duration::zero());
    auto b = connect_in_order(std::move(second), delay);
    // wait_for_one_success ends the group at the first attempt that completes without an exception
    // and cancels the other; an attempt that fails lets the other keep going.
    auto group = asio::experimental::make_parallel_group(
        asio::co_spawn(strand, std::move(a), asio::deferred),
        asio::co_spawn(strand, std::move(b), asio::deferred));
    auto waiting =
        group.async_wait(asio::experimental::wait_for_one_success(), asio::use_awaitable);
    // Yields, for each attempt, an exception_ptr and an optional socket; order records which
    // attempt completed first.
    auto [order, e1, s1, e2, s2] = co_await std::move(waiting);
    // The first family's socket is preferred when both hold one. With no winner, the first
    // family's exception is kept if it has one, otherwise the second's.
    if (!e1 && s1) {
      socket = std::move(s1);
    } else if (!e2 && s2) {
      socket = std::move(s2);
    } else {
      failure = e1 ? e1 : e2;
    }
  }
  // With no exception recorded, last stays host_not_found; aborted is rethrown here as well.
  if (!socket) {
    error_code last = asio::error::host_not_found;
    try {
      if (failure) std::rethrow_exception(failure);
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) throw;
      last = e.code();
    }
    co_return std::unexpected(io_error(last));
  }
  co_return std::move(*socket);
}

// Wraps a connected socket as a StreamImpl, so it can go inside an AnyStream.
std::unique_ptr<StreamImpl> tcp_stream(tcp::socket socket) {
  return std::make_unique<TcpStream>(std::move(socket));
}

// For example, host "example.com" with port 443 and no authorization gives "CONNECT
// example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n".
std::string connect_request(const std::string& host, std::uint16_t port,
                            const std::string* proxy_authorization) {
  const std::string authority = host + ":" + std::to_string(port);
  std::string out = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  // The authorization value is inserted verbatim; the caller supplies it fully formed.
  if (proxy_authorization != nullptr)
    out += "Proxy-Authorization: " + *proxy_authorization + "\r\n";
  out += "\r\n";
  return out;
}

// Checks an https host's name before any socket is opened, so an unusable server name costs no
// connection.
base::Awaitable<ConnectResult> ProxyAwareConnector::connect_host(
    std::string scheme, std::string host, std::uint16_t port,
    std::shared_ptr<asio::ssl::context> tls) const {
  if (scheme == "https" && !valid_server_name(host)) {
    co_return std::unexpected(box_error("invalid dns name"));
  }
  auto connecting = tcp_connect(host, port, nodelay_);
  auto socket = co_await std::move(connecting);
  if (!socket) co_return std::unexpected(std::move(socket.error()));
  AnyStream plain(tcp_stream(std::move(*socket)));
  // Non-https schemes return the plain stream, marked as not proxied; the caller sets proxied when
  // needed.
  if (scheme != "https") co_return Connected{std::move(plain), false};
  // The host is moved in as the TLS server name for the handshake.
  auto handshake = tls_handshake(std::move(plain), std::move(tls), std::move(host));
  auto secured = co_await std::move(handshake);
  if (!secured) co_return std::unexpected(std::move(secured.error()));
  co_return Connected{AnyStream(std::move(*secured)), false};
}

// A missing matcher, or a matcher that does not intercept, means a direct connection.
base::Awaitable<ConnectResult> ProxyAwareConnector::call(UriTarget target) const {
  std::optional<ProxyIntercept> proxy;
  // intercept returns a value only for targets that must go through the proxy.
  if (matcher_) proxy = matcher_->intercept(target);
  if (!proxy) {
    auto direct =
        connect_host(target.scheme, target.bare_host(), target.port_or_default(), tls_.https);
    co_return co_await std::move(direct);
  }
  // A plain-http target talks to the proxy itself, using TLS if the proxy's own scheme is https,
  // and the result is flagged proxied.
  if (target.scheme != "https") {
    auto via = connect_host(proxy->scheme, proxy->host, proxy->port, tls_.https);
    auto result = co_await std::move(via);
    if (result) result->proxied = true;
    co_return result;
  }
  // An https target behind a proxy needs a tunnel so that TLS runs end to end with the target.
  auto tunnel = https_connect(std::move(target), std::move(*proxy));
  co_return co_await std::move(tunnel);
}

// Every tunnel failure is returned as a ConnectFailure whose message begins "CONNECT tunnel
// failed: " followed by the TunnelError text.
base::Awaitable<ConnectResult> ProxyAwareConnector::https_connect(UriTarget target,
                                                                  ProxyIntercept proxy) const {
  log::emit(log::Level::Trace, kConnectTarget, "tunneling HTTPS over proxy");
  // The TunnelError, including any source it holds, is rendered only into the message string, and
  // the ConnectFailure is built without a source.
  auto fail = [](TunnelError::Reason reason, BoxError source = nullptr) -> ConnectResult {
    TunnelError tunnel(reason, std::move(source));
    return std::unexpected(
        std::make_unique<ConnectFailure>("CONNECT tunnel failed: " + tunnel.to_string()));
  };
  // The proxy connection: TLS to an https proxy (without ALPN: the CONNECT exchange is
  // HTTP/1.1).
  auto to_proxy = connect_host(proxy.scheme, proxy.host, proxy.port, tls_.tunnel);
  // The proxy connection uses the tunnel TLS configuration, not the https one.
  auto proxy_conn = co_await std::move(to_proxy);
  if (!proxy_conn)
    co_return fail(TunnelError::Reason::ConnectFailed, std::move(proxy_conn.error()));
  // This check runs only after the proxy connection has already been made.
  if (target.host.empty()) co_return fail(TunnelError::Reason::MissingHost);
  AnyStream stream = std::move(proxy_conn->stream);
  // A target with no port is tunnelled to 443; Proxy-Authorization is sent only for Basic proxy
  // auth.
  const std::string request =
      connect_request(target.host, target.port ? *target.port : 443,
                      proxy.auth == ProxyIntercept::Auth::Basic ? &proxy.basic : nullptr);
  error_code ec;
  auto writing = asio::async_write(stream, asio::buffer(request),
                                   asio::redirect_error(asio::use_awaitable, ec));
  co_await std::move(writing);
  throw_if_aborted(ec);
  // A write error, other than cancellation, is reported as a tunnel Io failure wrapping the
  // IoError.
  if (ec) co_return fail(TunnelError::Reason::Io, io_error(ec));
  std::string received;
  std::array<char, kTunnelBuffer> chunk;
  while (true) {
    // room is what remains before the cap, so received can never grow past kTunnelBuffer. For
    // example, after 8000 bytes at most 192 more are read.
    const std::size_t room = kTunnelBuffer - received.size();
    auto reading = stream.async_read_some(asio::buffer(chunk.data(), room),
                                          asio::redirect_error(asio::use_awaitable, ec));
    const std::size_t n = co_await std::move(reading);
    throw_if_aborted(ec);
    // A clean EOF and a zero-byte read are treated the same, as the proxy hanging up before it
    // answered.
    if (ec == asio::error::eof || (!ec && n == 0)) {
      co_return fail(TunnelError::Reason::TunnelUnexpectedEof);
    }
    if (ec) co_return fail(TunnelError::Reason::Io, io_error(ec));
    received.append(chunk.data(), n);
    // Only a 200 status over HTTP/1.1 or HTTP/1.0 opens the tunnel; reading continues until the
    // buffer ends with the blank line that closes the headers.
    if (received.starts_with("HTTP/1.1 200") || received.starts_with("HTTP/1.0 200")) {
      if (received.ends_with("\r\n\r\n")) break;
      // Headers that fill the whole cap without reaching the blank line are rejected.
      if (received.size() >= kTunnelBuffer) {
        co_return fail(TunnelError::Reason::ProxyHeadersTooLong);
      }
      continue;
    }
    // Only an HTTP/1.1 407 is reported as needing proxy authorization; any other status counts as
    // unsuccessful.
    if (received.starts_with("HTTP/1.1 407")) {
      co_return fail(TunnelError::Reason::ProxyAuthRequired);
    }
    co_return fail(TunnelError::Reason::TunnelUnsuccessful);
  }
  // The server name: the target's host without IPv6 brackets, as on the direct path.
  const std::string host = target.bare_host();
  // bare_host is the host without IPv6 brackets, so it can be used as the TLS server name.
  if (host.empty()) {
    co_return std::unexpected(
        std::make_unique<ConnectFailure>("missing host in URI for TLS handshake"));
  }
  // Names are checked here rather than by connect_host because the TLS handshake runs over the
  // tunnel stream, not through connect_host.
  if (!valid_server_name(host)) {
    co_return std::unexpected(std::make_unique<ConnectFailure>(
        "invalid server name for TLS handshake: invalid dns name"));
  }
  // For a non-https scheme the tunnel stream is returned without TLS, flagged proxied.
  if (target.scheme != "https") co_return Connected{std::move(stream), true};
  // The handshake with the target reuses the tunnel TLS configuration.
  auto handshake = tls_handshake(std::move(stream), tls_.tunnel, host);
  auto secured = co_await std::move(handshake);
  if (!secured) co_return std::unexpected(std::move(secured.error()));
  co_return Connected{AnyStream(std::move(*secured)), true};
}

}  // namespace forgel::http::internal
