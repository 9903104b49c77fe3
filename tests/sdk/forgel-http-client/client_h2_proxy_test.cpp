// The HTTP client over HTTP/2 (against nghttpd and a scripted raw HTTP/2 peer) and through
// proxies.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <thread>

#include "async/coro.h"
#include "async/timeout.h"
#include "client_test_support.h"
#include "sdk/forgel-http-client/client.h"
#include "sdk/forgel-http-client/errors.h"
#include "sdk/forgel-http-client/internal/connect.h"
#include "sdk/forgel-runtime-api/connection.h"
#include "sdk/forgel-runtime-api/runtime_components.h"
#include "sdk/forgel-runtime/throughput/minimum_throughput.h"
#include "sdk/forgel-types/body_stream.h"
#include "sdk/harness/scripted_http_server.h"
#include "test_servers.h"

namespace forgel::http::client_tests {
namespace {

using keystead::test::ScriptedHttpServer;
using keystead::test::ScriptStep;
using keystead::test::TestHttpServer;
using keystead::test::TestProxy;

// ---- HTTP/2 ----

// nghttpd on 127.0.0.1 serving one directory over TLS (it speaks nothing but HTTP/2).
class Nghttpd {
 public:
  // Writes hello.txt under the PKI directory, picks a free port by binding an acceptor to port 0
  // and closing it, then forks nghttpd on that port.
  Nghttpd() {
    dir_ = pki_dir() / "htdocs";
    std::filesystem::create_directories(dir_);
    std::FILE* f = std::fopen((dir_ / "hello.txt").c_str(), "w");
    std::fputs("hello over h2", f);
    std::fclose(f);
    asio::io_context io;
    asio::ip::tcp::acceptor probe(io, {asio::ip::address_v4::loopback(), 0});
    port_ = probe.local_endpoint().port();
    probe.close();
    // In the child, execl replaces the process; if it fails, _exit(127) ends the child without
    // running destructors or exit handlers inherited from the test process.
    pid_ = ::fork();
    if (pid_ == 0) {
      const std::string port = std::to_string(port_);
      const std::string docs = "--htdocs=" + dir_.string();
      const std::string key = (pki_dir() / "server.key").string();
      const std::string cert = (pki_dir() / "server.pem").string();
      ::execl("/usr/sbin/nghttpd", "nghttpd", "--address=127.0.0.1", docs.c_str(), port.c_str(),
              key.c_str(), cert.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Ready once it accepts connections.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Polls with a connect every 20 ms for up to 10 s; on time-out the test is failed, but the
    // constructor still returns.
    while (std::chrono::steady_clock::now() < deadline) {
      asio::ip::tcp::socket s(io);
      boost::system::error_code ec;
      s.connect({asio::ip::address_v4::loopback(), port_}, ec);
      if (!ec) return;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "nghttpd did not start";
  }
  // Stops a started child with SIGTERM, then waits for it so no process is left behind.
  ~Nghttpd() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::uint16_t port() const { return port_; }

 private:
  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

TEST(Http2, AlpnChoosesHttp2AndStreamsShareTheConnection) {
  Nghttpd server;
  const std::string uri = "https://localhost:" + std::to_string(server.port()) + "/hello.txt";
  ClientSettings h2;
  // With http2 set, the connector offers h2 in ALPN, the only protocol nghttpd accepts.
  h2.http2 = true;
  auto c = plain_connector(h2);
  CaptureForgelConnection capture;
  Request first = get(uri);
  first.extensions.insert(capture);
  Answer a = run(fetch(c, std::move(first)));
  ASSERT_FALSE(a.error) << a.error_text;
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "hello over h2");
  // Local address of the first connection; requests sharing that connection report the same
  // address.
  const auto local = capture.get()->local_addr();

  // Eight requests at once ride the one connection.
  auto many = [&]() -> base::Awaitable<int> {
    auto executor = co_await asio::this_coro::executor;
    // Each spawned fetch fills its own slot. It counts as done only if it succeeded, returned the
    // file, and used the first connection's local address.
    std::vector<std::optional<Answer>> answers(8);
    int done = 0;
    for (auto& slot : answers) {
      asio::co_spawn(
          executor,
          [&, &slot = slot]() -> asio::awaitable<void> {
            CaptureForgelConnection cap;
            Request r = get(uri);
            r.extensions.insert(cap);
            auto f = fetch(c, std::move(r));
            slot.emplace(co_await std::move(f));
            if (!slot->error && slot->body == "hello over h2" && cap.get()->local_addr() == local) {
              ++done;
            }
          },
          asio::detached);
    }
    asio::steady_timer t(executor);
    // Waits in 10 ms steps, at most 500 times (about 5 s), until all eight have counted.
    for (int i = 0; i < 500 && done < 8; ++i) {
      t.expires_after(10ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return done;
  };
  EXPECT_EQ(run(many()), 8);

  // Without "h2" in ALPN the HTTP/2-only server refuses the handshake.
  ClientSettings http1_only;
  http1_only.http2 = false;
  // Without h2 offered, the handshake fails and the fetch reports an error.
  Answer refused = fetch_sync(plain_connector(http1_only), uri);
  EXPECT_TRUE(refused.error) << refused.body;
}

TEST(Http2, GoawayAndRefusedStreamAreIoErrors) {
  ClientSettings h2;
  h2.http2 = true;
  using namespace std::string_literals;
  struct Case {
    std::string name;
    std::string frames;
  };
  for (const Case& k : {
           // GOAWAY, last stream 0, NO_ERROR: stream 1 was never processed.
           Case{"goaway",
                "\x00\x00\x08\x07\x00\x00\x00\x00\x00"
                "\x00\x00\x00\x00\x00\x00\x00\x00"s},
           // RST_STREAM on stream 1 with REFUSED_STREAM (7).
           Case{"refused", "\x00\x00\x04\x03\x00\x00\x00\x00\x01\x00\x00\x00\x07"s},
       }) {
    // The server replays the scripted frames to the client; both must surface as Io errors whose
    // text names an http2 error.
    keystead::test::RawH2Server server(leaf("server"), k.frames);
    Answer a =
        fetch_sync(plain_connector(h2), "https://localhost:" + std::to_string(server.port()) + "/");
    ASSERT_TRUE(a.error) << k.name;
    EXPECT_EQ(a.error->kind(), ConnectorErrorKind::Io) << k.name << ": " << a.error_text;
    EXPECT_NE(a.error_text.find("http2 error"), std::string::npos) << a.error_text;
  }
}

// The frames of a client's HTTP/2 byte stream (past its 24-byte preface).
struct H2Frame {
  int type = 0;
  int flags = 0;
  std::uint32_t stream = 0;
  std::string payload;
};
// Parses from offset 24, past the client preface. Each frame has a 9-byte header: a 24-bit length,
// type, flags, then a 31-bit stream id with the reserved top bit masked. Parsing stops at the
// first incomplete frame, so a partly received stream yields only its whole frames.
std::vector<H2Frame> h2_frames(const std::string& raw) {
  std::vector<H2Frame> out;
  std::size_t pos = 24;
  while (raw.size() >= pos + 9) {
    const auto* h = reinterpret_cast<const unsigned char*>(raw.data() + pos);
    const std::size_t len = (std::size_t(h[0]) << 16) | (std::size_t(h[1]) << 8) | h[2];
    if (raw.size() < pos + 9 + len) break;
    out.push_back({h[3], h[4],
                   ((std::uint32_t(h[5]) & 0x7f) << 24) | (std::uint32_t(h[6]) << 16) |
                       (std::uint32_t(h[7]) << 8) | h[8],
                   raw.substr(pos + 9, len)});
    pos += 9 + len;
  }
  return out;
}
// Builds one frame in the same layout; the stream id is written in full, so callers pass ids below
// 2^31.
std::string h2_frame(int type, int flags, std::uint32_t stream, const std::string& payload) {
  std::string f;
  for (int shift : {16, 8, 0}) f += static_cast<char>((payload.size() >> shift) & 0xff);
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  for (int shift : {24, 16, 8, 0}) f += static_cast<char>((stream >> shift) & 0xff);
  return f + payload;
}

// Waits on a steady timer of the current executor, letting other coroutines run meanwhile.
base::Awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  co_await t.async_wait(asio::use_awaitable);
}

TEST(Http2, ReceiveWindowFollowsWhatTheCallerRead) {
  // Response head (":status: 200", indexed) and three 16 KiB DATA frames, the stream left open.
  std::string frames = h2_frame(1, 0x4, 1, "\x88");
  for (int i = 0; i < 3; ++i) frames += h2_frame(0, 0, 1, std::string(16384, 'x'));
  keystead::test::RawH2Server server(leaf("server"), frames);
  ClientSettings h2;
  h2.http2 = true;
  auto c = plain_connector(h2);
  // Counts WINDOW_UPDATE frames (type 8) the client sent for stream 1.
  auto stream_updates = [&] {
    int n = 0;
    for (const H2Frame& f : h2_frames(server.received())) n += f.type == 8 && f.stream == 1;
    return n;
  };
  auto work = [&]() -> base::Awaitable<std::pair<int, int>> {
    auto calling = c->call(get("https://localhost:" + std::to_string(server.port()) + "/"));
    ConnectorResult r = co_await std::move(calling);
    EXPECT_TRUE(r.has_value());
    if (!r) co_return std::pair{-1, -1};
    // Received but not read: the peer gets no more room on the stream.
    co_await pause(300ms);
    const int unread = stream_updates();
    std::size_t read = 0;
    // Reads until all 49152 bytes (3 × 16384) have arrived. The server never ends the stream, so
    // the byte count ends the loop unless an error or end comes first.
    while (read < 3 * 16384) {
      auto polling = r->body.poll_data();
      auto chunk = co_await std::move(polling);
      if (!chunk || !*chunk) break;
      read += (*chunk)->size();
    }
    EXPECT_EQ(read, 3u * 16384);
    co_await pause(300ms);
    co_return std::pair{unread, stream_updates()};
  };
  const auto [unread, after] = run(work());
  EXPECT_EQ(unread, 0);
  // Once the caller had consumed the data, the client must have reopened the stream's window at
  // least once.
  EXPECT_GE(after, 1);
}

TEST(Http2, IdleConnectionClosesAfterThePoolIdleTimeOut) {
  Nghttpd server;
  const std::string uri = "https://localhost:" + std::to_string(server.port()) + "/hello.txt";
  auto local_addr_of = [&](const SharedHttpConnector& c) -> base::Awaitable<std::string> {
    CaptureForgelConnection capture;
    Request r = get(uri);
    r.extensions.insert(capture);
    auto f = fetch(c, std::move(r));
    Answer a = co_await std::move(f);
    EXPECT_FALSE(a.error) << a.error_text;
    co_return capture.get() ? capture.get()->local_addr().value_or("") : "";
  };
  // Runs the same two fetches 600 ms apart, first with the default idle time-out and then with 200
  // ms.
  for (const bool expires : {false, true}) {
    SCOPED_TRACE(expires ? "200 ms idle time-out" : "default idle time-out");
    ClientSettings h2;
    h2.http2 = true;
    if (expires) h2.idle_timeout = 200ms;
    auto c = plain_connector(h2);
    auto work = [&]() -> base::Awaitable<bool> {
      auto first = local_addr_of(c);
      const std::string a = co_await std::move(first);
      co_await pause(600ms);
      auto second = local_addr_of(c);
      const std::string b = co_await std::move(second);
      EXPECT_FALSE(a.empty());
      // An equal local address means the pooled connection was reused. With a 200 ms idle time-out
      // it must have closed, so the second fetch opens a new one.
      co_return a == b;
    };
    EXPECT_EQ(run(work()), !expires);
  }
}

// A request body produced in three parts, 20 ms apart.
class ThreeParts final : public BodyStream {
 public:
  // Each poll waits 20 ms before handing out the next part; after three parts it returns nullopt,
  // which ends the body.
  base::Awaitable<BodyResult<std::optional<BodyFrame>>> poll_frame() override {
    if (next_ == 3) co_return std::nullopt;
    co_await pause(20ms);
    co_return BodyFrame{Bytes::copy_from(std::string_view(kParts[next_++]))};
  }
  bool is_end_stream() const override { return next_ == 3; }
  SizeHint size_hint() const override { return {}; }

 private:
  static constexpr const char* kParts[3] = {"first,", "second,", "third"};
  int next_ = 0;
};

TEST(Http2, StreamingRequestBodyIsSentAsItIsProduced) {
  // The answer comes once the request's body has ended.
  keystead::test::RawH2Server server(leaf("server"), h2_frame(1, 0x5, 1, "\x88"));
  ClientSettings h2;
  h2.http2 = true;
  auto c = plain_connector(h2);
  auto parsed = Uri::parse("https://localhost:" + std::to_string(server.port()) + "/");
  Request post("POST", *parsed);
  post.body = SdkBody::from_stream(std::make_unique<ThreeParts>());
  Answer a = run(fetch(c, std::move(post)));
  ASSERT_FALSE(a.error) << a.error_text;
  EXPECT_EQ(a.status, 200);
  std::string sent;
  int data_frames = 0;
  for (const H2Frame& f : h2_frames(server.received())) {
    // DATA frames are type 0; only those on stream 1 carry this request's body.
    if (f.type == 0 && f.stream == 1) {
      sent += f.payload;
      ++data_frames;
    }
  }
  EXPECT_EQ(sent, "first,second,third");
  EXPECT_GE(data_frames, 3);  // one per part at least: sent as produced, not gathered first
}

// An endless request body, 16 KiB a frame, ready at once.
class Endless final : public BodyStream {
 public:
  base::Awaitable<BodyResult<std::optional<BodyFrame>>> poll_frame() override {
    // Never ends: every poll returns a fresh 16 KiB frame at once.
    co_return BodyFrame{Bytes::copy_from(std::string_view(std::string(16 * 1024, 'x')))};
  }
  bool is_end_stream() const override { return false; }
  SizeHint size_hint() const override { return {}; }
};

// A peer that opens no flow-control window beyond the first and never answers stalls the
// upload: the attempt ends with the stalled-stream time-out after the grace period, it does not
// hang on the abandoned stream.
TEST(Http2, AStalledStreamingUploadEndsWithTheThroughputTimeOut) {
  keystead::test::RawH2Server server(leaf("server"), "");
  ClientSettings h2;
  h2.http2 = true;
  auto c = plain_connector(h2);
  SharedTimeSource time = default_time_source();
  SharedAsyncSleep sleep = *default_async_sleep();
  UploadThroughput log(1s, time->now());
  ConfigBag bag;
  Layer layer("test");
  // Stalled-stream protection with a 1 s grace period; the throughput log is both stored in the
  // bag and given to the upload body.
  layer.store_put(StalledStreamProtectionConfig::enabled(1s));
  layer.store_put(log);
  bag.push_layer(std::move(layer));
  RuntimeComponentsBuilder b("test");
  b.set_time_source(time);
  b.set_sleep_impl(sleep);
  RuntimeComponents components = RuntimeComponents::for_test(std::move(b));
  auto bodies = minimum_throughput_bodies();
  Request post("POST", *Uri::parse("https://localhost:" + std::to_string(server.port()) + "/"));
  post.body = SdkBody::from_stream(
      bodies.upload(SdkBody::from_stream(std::make_unique<Endless>()), sleep, time, log));
  const auto start = std::chrono::steady_clock::now();
  // The call is wrapped in the upload check, which must fail it with a Timeout once throughput
  // stays at 0 B/s past the grace period.
  auto r = run(maybe_upload_throughput_check(bag, components, c->call(std::move(post))));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ConnectorErrorKind::Timeout);
  EXPECT_EQ(error_chain_text(r.error()),
            "timeout: minimum throughput was specified at 1 B/s, but throughput of 0 B/s was "
            "observed");
  // 8 s is far above the 1 s grace period, so only a hang fails this bound.
  EXPECT_LT(took, 8s);
}

// A request body whose source never yields, which notes when its pending poll was unwound.
class NeverYields final : public BodyStream {
 public:
  explicit NeverYields(std::shared_ptr<bool> unwound) : unwound_(std::move(unwound)) {}
  base::Awaitable<BodyResult<std::optional<BodyFrame>>> poll_frame() override {
    // Note's destructor runs when the coroutine frame is destroyed, so the flag shows that the
    // pending poll was unwound rather than left waiting.
    struct Note {
      std::shared_ptr<bool> flag;
      ~Note() { *flag = true; }
    } note{unwound_};
    // A 24-hour wait keeps the poll pending for the whole test.
    co_await pause(std::chrono::hours(24));
    co_return std::nullopt;
  }
  bool is_end_stream() const override { return false; }
  SizeHint size_hint() const override { return {}; }

 private:
  std::shared_ptr<bool> unwound_;
};

// An abandoned request (here by a time-out around the call) stops waiting on its body's
// source: the pending poll is unwound instead of holding the session for ever.
TEST(Http2, AnAbandonedRequestStopsPullingItsBody) {
  keystead::test::RawH2Server server(leaf("server"), "");
  ClientSettings h2;
  h2.http2 = true;
  auto c = plain_connector(h2);
  auto unwound = std::make_shared<bool>(false);
  Request post("POST", *Uri::parse("https://localhost:" + std::to_string(server.port()) + "/"));
  post.body = SdkBody::from_stream(std::make_unique<NeverYields>(unwound));
  auto bounded = [&]() -> base::Awaitable<bool> {
    auto call = c->call(std::move(post));
    // run_with_timeout gives up after 300 ms, leaving the result without a value.
    auto r = co_await async::run_with_timeout(std::move(call), pause(300ms));
    co_return r.has_value();
  };
  EXPECT_FALSE(run(bounded()));
  // The unwinding may finish after the call has returned, so the flag is polled on the shared io
  // context.
  EXPECT_TRUE(poll_until(shared_io(), [&] { return *unwound; }));
}

// A peer that answers with a head and then sends no body bytes: reading the body through the
// download check fails with the stall error once the grace period has run out, it does not hang
// on the HTTP/2 stream.
TEST(Http2, AStalledResponseBodyEndsWithTheThroughputError) {
  // HEADERS (END_HEADERS, not END_STREAM): ":status: 200", then nothing.
  keystead::test::RawH2Server server(leaf("server"), h2_frame(1, 0x4, 1, "\x88"));
  ClientSettings h2;
  h2.http2 = true;
  auto c = plain_connector(h2);
  SharedTimeSource time = default_time_source();
  SharedAsyncSleep sleep = *default_async_sleep();
  auto bodies = minimum_throughput_bodies();
  auto read = [&]() -> base::Awaitable<std::string> {
    auto calling = c->call(get("https://localhost:" + std::to_string(server.port()) + "/"));
    ConnectorResult r = co_await std::move(calling);
    if (!r) co_return "call failed: " + error_chain_text(r.error());
    // The download wrapper watches the body with a 1 s grace period; collect reads it to the end
    // or to the first error.
    SdkBody body = SdkBody::from_stream(bodies.download(
        std::move(r->body), sleep, time, StalledStreamProtectionConfig::enabled(1s)));
    auto collecting = collect(body);
    auto bytes = co_await std::move(collecting);
    // On success the outcome is "ended"; otherwise it is the full error chain, whose tail is
    // checked below.
    co_return bytes ? std::string("ended") : error_chain_text(*bytes.error());
  };
  const auto start = std::chrono::steady_clock::now();
  const std::string outcome = run(read());
  EXPECT_TRUE(outcome.ends_with(
      "minimum throughput was specified at 1 B/s, but throughput of 0 B/s was observed"))
      << outcome;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
}

// ---- Proxies ----

TEST(Proxy, ConnectTunnelBytesAndFailures) {
  // connect_request puts host:port in both the request line and the Host header, and adds
  // Proxy-Authorization only when a value is given.
  EXPECT_EQ(internal::connect_request("target.test", 443, nullptr),
            "CONNECT target.test:443 HTTP/1.1\r\nHost: target.test:443\r\n\r\n");
  const std::string auth = "Basic dTpw";
  // A bracketed IPv6 host is used as passed.
  EXPECT_EQ(internal::connect_request("[::1]", 8443, &auth),
            "CONNECT [::1]:8443 HTTP/1.1\r\nHost: [::1]:8443\r\nProxy-Authorization: Basic "
            "dTpw\r\n\r\n");

  TestHttpServer target(leaf("server"));
  const std::string uri = "https://target.test:" + std::to_string(target.port()) + "/x";
  // Builds a connector that sends all traffic to the given proxy, with credentials when given.
  auto through = [&](const TestProxy& proxy, std::optional<ProxyCredentials> creds = {}) {
    return HttpConnectorBuilder()
        .proxy_settings(ProxySettings::all_traffic(
            "http://127.0.0.1:" + std::to_string(proxy.port()), std::move(creds)))
        .build();
  };
  {
    // The proxy answers the CONNECT with 200 and then relays bytes to the target's port.
    TestProxy proxy(target.port(), "HTTP/1.1 200 Connection established\r\n\r\n");
    CaptureForgelConnection capture;
    Request r = get(uri);
    r.extensions.insert(capture);
    Answer a = run(fetch(through(proxy, ProxyCredentials{"u", "p"}), std::move(r)));
    ASSERT_FALSE(a.error) << a.error_text;
    EXPECT_EQ(a.body, "hello");
    ASSERT_EQ(proxy.heads().size(), 1u);
    const std::string authority = "target.test:" + std::to_string(target.port());
    // The head the proxy received carries the Basic header the connector built from the
    // credentials u and p.
    EXPECT_EQ(proxy.heads()[0], "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority +
                                    "\r\nProxy-Authorization: Basic dTpw\r\n\r\n");
    EXPECT_TRUE(capture.get()->is_proxied());
  }
  {
    // An HTTP/1.0 200 carrying an extra header is also accepted as an established tunnel.
    TestProxy proxy(target.port(), "HTTP/1.0 200 OK\r\nVia: test\r\n\r\n");
    EXPECT_FALSE(run(fetch(through(proxy), get(uri))).error);
  }
  struct Case {
    std::string answer;
    std::string reason;
  };
  // A 407 is named as an authorization failure only under HTTP/1.1. An HTTP/1.0 407 and a 403 are
  // just unsuccessful, an empty answer is end of file, and a head running past 9000 bytes without
  // ending is too long.
  for (const Case& k :
       {Case{"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", "proxy authorization required"},
        Case{"HTTP/1.0 407 Proxy Authentication Required\r\n\r\n", "unsuccessful"},
        Case{"HTTP/1.1 403 Forbidden\r\n\r\n", "unsuccessful"}, Case{"", "unexpected end of file"},
        Case{"HTTP/1.1 200 OK\r\nX: " + std::string(9000, 'a'),
             "proxy response headers too long"}}) {
    TestProxy proxy(target.port(), k.answer);
    Answer a = run(fetch(through(proxy), get(uri)));
    ASSERT_TRUE(a.error) << k.reason;
    EXPECT_EQ(a.error->kind(), ConnectorErrorKind::Io);
    EXPECT_NE(a.error_text.find("CONNECT tunnel failed: tunnel error: " + k.reason),
              std::string::npos)
        << a.error_text;
  }
}

TEST(Proxy, PlainHttpGoesThroughTheProxyInAbsoluteFormWithCredentials) {
  ScriptedHttpServer target;
  target.set_default(ScriptStep::respond(200, "via"));
  TestProxy proxy(target.port(), "");
  // With http_only, plain http requests go to the proxy, whose request line then carries the
  // absolute URI, query included.
  auto c = HttpConnectorBuilder()
               .proxy_settings(ProxySettings::http_only(
                   "http://127.0.0.1:" + std::to_string(proxy.port()), ProxyCredentials{"u", "p"}))
               .build();
  const std::string uri = "http://target.test:" + std::to_string(target.port()) + "/a?b=c";
  Answer a = fetch_sync(c, uri);
  ASSERT_FALSE(a.error) << a.error_text;
  EXPECT_EQ(a.body, "via");
  ASSERT_EQ(proxy.heads().size(), 1u);
  EXPECT_TRUE(proxy.heads()[0].starts_with("GET " + uri + " HTTP/1.1\r\n")) << proxy.heads()[0];
  // The credentials appear at the target as a proxy-authorization header, which the proxy passed
  // along.
  EXPECT_EQ(target.requests()[0].header("proxy-authorization"), "Basic dTpw");
}

}  // namespace
}  // namespace forgel::http::client_tests
