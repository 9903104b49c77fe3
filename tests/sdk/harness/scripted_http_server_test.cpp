/*
 * Exercises ScriptedHttpServer end to end through loopback_exchange. Each test drives the client
 * on its own io_context on the test thread, while the server runs on its own thread. The tests
 * cover scripted status sequences followed by the default step, the failure step kinds as the
 * client classifies them, a stall released on demand, and a refused connection once the server is
 * gone.
 */
#include "sdk/harness/scripted_http_server.h"
#include "support/wait.h"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "sdk/harness/loopback_client.h"

namespace keystead::test {
namespace {

namespace asio = boost::asio;
using Result = std::expected<LoopbackResponse, LoopbackError>;

// Runs one exchange to completion on a fresh io_context on this thread. out is set before io.run()
// returns, because the coroutine assigns it as its last step.
Result exchange(std::uint16_t port, LoopbackRequest req) {
  asio::io_context io;
  std::optional<Result> out;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> { out = co_await loopback_exchange(port, std::move(req)); },
      asio::detached);
  io.run();
  return std::move(*out);
}

TEST(ScriptedHttpServer, AnswersAStatusSequenceThenTheDefault) {
  ScriptedHttpServer server;
  server.push_statuses({503, 500}, "busy");
  server.push(ScriptStep::respond(200, "{\"ok\":true}", {{"x-test", "1"}}));

  std::vector<int> seen;
  for (int i = 0; i < 4; ++i) {
    // Four requests: two take the steps from push_statuses (503, then 500), one takes the pushed
    // 200 with a JSON body, and the fourth falls back to the default 200.
    auto r = exchange(server.port(), {.method = "POST", .target = "/op", .body = "payload"});
    ASSERT_TRUE(r.has_value()) << r.error().message;
    seen.push_back(r->status);
    if (i == 2) {
      EXPECT_EQ(r->body, "{\"ok\":true}");
    }
  }
  EXPECT_EQ(seen, (std::vector<int>{503, 500, 200, 200}));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/op");
  EXPECT_EQ(reqs[0].body, "payload");
  // The client computed Content-Length from the 7-byte body "payload".
  EXPECT_EQ(reqs[0].header("Content-Length"), "7");
  // Four connections for four requests, because the client asks for a close after each exchange.
  EXPECT_EQ(server.connection_count(), 4u);
}

TEST(ScriptedHttpServer, FailureStepsReachTheClientAsTheirKinds) {
  ScriptedHttpServer server;
  server.push(ScriptStep::close_mid_head());
  server.push(ScriptStep::close_without_answer());
  server.push(ScriptStep::raw_bytes("HTTP/1.1 204 No Content\r\n\r\n"));

  auto mid = exchange(server.port(), {});
  ASSERT_FALSE(mid.has_value());
  EXPECT_EQ(mid.error().kind, LoopbackFailure::ClosedBeforeHead);
  auto none = exchange(server.port(), {});
  ASSERT_FALSE(none.has_value());
  // A close with no bytes at all is classed the same way as a cut-off head.
  EXPECT_EQ(none.error().kind, LoopbackFailure::ClosedBeforeHead);
  auto raw = exchange(server.port(), {});
  ASSERT_TRUE(raw.has_value());
  // The raw bytes form a complete 204 head. A 204 has no body, so the client finishes as soon as
  // the head is read.
  EXPECT_EQ(raw->status, 204);
}

TEST(ScriptedHttpServer, StallHoldsTheConnectionUntilReleased) {
  ScriptedHttpServer server;
  server.push(ScriptStep::stall());
  asio::io_context io;
  std::optional<Result> out;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // A named request: g++ 12 mishandles brace temporaries passed to coroutines.
        LoopbackRequest req;
        out = co_await loopback_exchange(server.port(), std::move(req));
      },
      asio::detached);
  // Run until the request has reached the server; the answer must still be pending.
  ASSERT_TRUE(
      keystead::test_support::wait_until([&] { return server.request_count() > 0; },
                                         [&] { io.run_one_for(std::chrono::milliseconds(10)); }));
  // Runs whatever is ready now, without blocking, to show that no answer arrived in the meantime.
  io.poll();
  EXPECT_FALSE(out.has_value());
  server.release_stalls();
  // After the release, the server closes the connection; io.run() then returns, and the exchange
  // has ended in an error.
  io.run();
  ASSERT_TRUE(out.has_value());
  EXPECT_FALSE(out->has_value());
}

TEST(ScriptedHttpServer, ConnectionRefusedWhenNothingListens) {
  std::uint16_t port;
  {
    // The server is destroyed at the end of this block, so nothing listens on the port it used
    // when the exchange below runs.
    ScriptedHttpServer server;
    port = server.port();
  }
  auto r = exchange(port, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, LoopbackFailure::ConnectFailed);
}

}  // namespace
}  // namespace keystead::test
