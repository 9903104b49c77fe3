// The pool's idle time-out counts from the connection's last use: a connection reused before
// its time-out is kept for a whole time-out after that use, and one left idle is closed.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "async/coro.h"
#include "sdk/forgel-http-client/client.h"
#include "sdk/forgel-types/body_stream.h"
#include "support/spawn.h"
#include "test_servers.h"

namespace forgel::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The number of the server connection that answered ("x-connection"), or 0 on a failure.
base::Awaitable<int> connection_of(SharedHttpConnector connector, std::string uri) {
  auto calling = connector->call(Request("GET", *Uri::parse(uri)));
  ConnectorResult r = co_await std::move(calling);
  if (!r) co_return 0;
  auto reading = collect(r->body);
  auto body = co_await std::move(reading);
  if (!body) co_return 0;
  auto number = r->headers.get("x-connection");
  co_return number ? std::stoi(std::string(*number)) : 0;
}

// Runs `io` (and so the pool's timers on it) for `d`, then the call, to its end.
int call_after(asio::io_context& io, std::chrono::milliseconds d, const SharedHttpConnector& c,
               const std::string& uri) {
  const auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
    io.restart();
    io.run_for(5ms);
  }
  std::optional<int> out;
  keystead::test_support::spawn_into(io, connection_of(c, uri), out);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!out && std::chrono::steady_clock::now() < deadline) {
    io.restart();
    io.run_for(5ms);
  }
  return out.value_or(0);
}

TEST(Pool, TheIdleTimeOutCountsFromTheLastUse) {
  keystead::test::TestHttpServer server;
  ClientSettings settings;
  settings.idle_timeout = 400ms;
  auto c = HttpConnectorBuilder().client_settings(settings).build();
  const std::string uri = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
  asio::io_context io;
  EXPECT_EQ(call_after(io, 0ms, c, uri), 1);
  // Reused at 250 ms and again at 500 ms: more than one time-out after the first use, but less
  // than one after the previous.
  EXPECT_EQ(call_after(io, 250ms, c, uri), 1);
  EXPECT_EQ(call_after(io, 250ms, c, uri), 1);
  // Then idle for longer than the time-out: closed, and the next call opens a new connection.
  EXPECT_EQ(call_after(io, 700ms, c, uri), 2);
  EXPECT_EQ(server.connection_count(), 2u);
}

}  // namespace
}  // namespace forgel::http
