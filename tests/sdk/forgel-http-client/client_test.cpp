#include "sdk/forgel-http-client/client.h"

#include <gtest/gtest.h>
#include <openssl/obj_mac.h>
#include <openssl/tls1.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <boost/asio/steady_timer.hpp>
#include <csignal>

#include "async/coro.h"
#include "async/manual_clock.h"
#include "async/timeout.h"
#include "client_test_support.h"
#include "crypto/api/tls.h"
#include "sdk/forgel-http-client/errors.h"
#include "sdk/forgel-http-client/internal/connect.h"
#include "sdk/forgel-http-client/internal/tls.h"
#include "sdk/forgel-runtime-api/connection.h"
#include "sdk/forgel-runtime-api/log.h"
#include "sdk/forgel-runtime-api/runtime_components.h"
#include "sdk/forgel-runtime/throughput/minimum_throughput.h"
#include "sdk/forgel-types/body_stream.h"
#include "sdk/harness/scripted_http_server.h"
#include "support/spawn.h"
#include "test_servers.h"

namespace forgel::http::client_tests {
namespace {

using keystead::test::ScriptedHttpServer;
using keystead::test::ScriptStep;
using keystead::test::TestHttpServer;

// Scoped environment variables, restored on exit.
class EnvScope {
 public:
  EnvScope(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (const char* name : {"ALL_PROXY", "all_proxy", "HTTP_PROXY", "http_proxy", "HTTPS_PROXY",
                             "https_proxy", "NO_PROXY", "no_proxy", "REQUEST_METHOD"}) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      ::unsetenv(name);
    }
    for (auto [k, v] : vars) ::setenv(k, v, 1);
  }
  ~EnvScope() {
    for (const auto& [k, v] : saved_) {
      if (v)
        ::setenv(k.c_str(), v->c_str(), 1);
      else
        ::unsetenv(k.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// ---- Proxy settings and matching ----

// Where a request goes, read from its URI's text and from the parts the URI has already read:
// both ways give the same target.
TEST(UriTarget, ReadFromTheTextAndFromTheParsedUri) {
  struct Row {
    const char* uri;
    std::optional<UriTarget> want;
  };
  const Row rows[] = {
      {"http://127.0.0.1:8080/", UriTarget{"http", "127.0.0.1", 8080}},
      {"HTTPS://Example.com/a?b=c#frag", UriTarget{"https", "Example.com", std::nullopt}},
      {"https://user:pw@[::1]:8443?q", UriTarget{"https", "[::1]", 8443}},
      {"http://host:65535", UriTarget{"http", "host", 65535}},
      {"http://host:65536/", std::nullopt},
      {"http://host:8o/", std::nullopt},
      {"http://user@/", std::nullopt},
      {"http://[::1/", std::nullopt},
      {"http://[::1]x/", std::nullopt},
      {"/no/authority", std::nullopt},
      {"host.example:443", UriTarget{"", "host.example", 443}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.uri);
    auto uri = Uri::parse(row.uri);
    ASSERT_TRUE(uri);
    for (const auto& got : {UriTarget::parse(uri->as_string()), UriTarget::of(*uri)}) {
      ASSERT_EQ(got.has_value(), row.want.has_value());
      if (!got) continue;
      EXPECT_EQ(got->scheme, row.want->scheme);
      EXPECT_EQ(got->host, row.want->host);
      EXPECT_EQ(got->port, row.want->port);
    }
  }
}

TEST(ProxyMatcher, EnvironmentVariablesAndExemptions) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    std::string uri;
    std::optional<std::string> proxy_host;  // none: direct
  };
  const std::vector<Case> cases = {
      {{{"HTTPS_PROXY", "http://p:3128"}}, "https://svc.example.com/", "p"},
      {{{"HTTPS_PROXY", "http://p:3128"}}, "http://svc.example.com/", std::nullopt},
      {{{"HTTPS_PROXY", "http://p:3128"}, {"ALL_PROXY", "http://all:1"}}, "http://a.b/", "all"},
      {{{"https_proxy", "http://lower:1"}}, "https://a.b/", "lower"},
      {{{"HTTPS_PROXY", "http://upper:1"}, {"https_proxy", "http://lower:1"}},
       "https://a.b/",
       "upper"},
      {{{"HTTPS_PROXY", ""}, {"https_proxy", "http://lower:1"}}, "https://a.b/", std::nullopt},
      {{{"HTTPS_PROXY", "http://p:1"}, {"REQUEST_METHOD", "GET"}}, "https://a.b/", std::nullopt},
      {{{"HTTP_PROXY", "bare-host:8080"}}, "http://a.b/", "bare-host"},
      {{{"HTTP_PROXY", "ftp://p:1"}}, "http://a.b/", std::nullopt},
      // Name entries: the name itself and its subdomains, with or without a leading dot.
      {{{"ALL_PROXY", "http://p:1"}, {"NO_PROXY", "example.com"}},
       "https://example.com/",
       std::nullopt},
      {{{"ALL_PROXY", "http://p:1"}, {"NO_PROXY", "example.com"}},
       "https://a.example.com/",
       std::nullopt},
      {{{"ALL_PROXY", "http://p:1"}, {"NO_PROXY", "example.com"}}, "https://badexample.com/", "p"},
      {{{"ALL_PROXY", "http://p:1"}, {"NO_PROXY", ".example.com"}},
       "https://example.com/",
       std::nullopt},
      {{{"ALL_PROXY", "http://p:1"}, {"NO_PROXY", " x.org , .example.com"}},
       "https://A.EXAMPLE.COM/",
       std::nullopt},
      {{{"ALL_PROXY", "http://p:1"}, {"NO_PROXY", "*"}}, "https://any.where/", std::nullopt},
      {{{"ALL_PROXY", "http://p:1"}, {"NO_PROXY", "*"}}, "https://10.1.2.3/", "p"},
      {{{"ALL_PROXY", "http://p:1"}, {"NO_PROXY", "10.0.0.0/8"}},
       "https://10.1.2.3/",
       std::nullopt},
      {{{"ALL_PROXY", "http://p:1"}, {"NO_PROXY", "10.0.0.0/8"}}, "https://11.1.2.3/", "p"},
      {{{"ALL_PROXY", "http://p:1"}, {"NO_PROXY", "2001:db8::/32"}},
       "https://[2001:db8::1]/",
       std::nullopt},
      {{{"ALL_PROXY", "http://p:1"}, {"NO_PROXY", "example.com:443"}}, "https://example.com/", "p"},
      // Only the no-proxy list exempts a host: loopback, link-local and metadata addresses go
      // through the proxy unless listed there.
      {{{"ALL_PROXY", "http://p:1"}}, "http://169.254.169.254/latest", "p"},
      {{{"ALL_PROXY", "http://p:1"}}, "http://127.0.0.1:1338/creds", "p"},
      {{{"ALL_PROXY", "http://p:1"}}, "http://[::1]/", "p"},
      {{{"ALL_PROXY", "http://p:1"}}, "http://[fe80::1]/", "p"},
      {{{"ALL_PROXY", "http://p:1"}}, "http://[fd00:4e49::254]/latest", "p"},
      {{{"ALL_PROXY", "http://p:1"}}, "http://localhost:8080/", "p"},
      {{{"ALL_PROXY", "http://p:1"}, {"NO_PROXY", "169.254.169.254,127.0.0.0/8,localhost"}},
       "http://169.254.169.254/latest",
       std::nullopt},
      {{{"ALL_PROXY", "http://p:1"}, {"NO_PROXY", "169.254.169.254,127.0.0.0/8,localhost"}},
       "http://127.0.0.1:1338/creds",
       std::nullopt},
      {{{"ALL_PROXY", "http://p:1"}, {"NO_PROXY", "169.254.169.254,127.0.0.0/8,localhost"}},
       "http://localhost:8080/",
       std::nullopt},
      {{{"ALL_PROXY", "http://p:1"}, {"NO_PROXY", "fd00:4e49::254"}},
       "http://[fd00:4e49::254]/latest",
       std::nullopt},
  };
  for (const auto& c : cases) {
    std::string label = c.uri;
    for (auto [k, v] : c.env) label += std::string(" ") + k + "=" + v;
    EnvScope scope({});
    for (auto [k, v] : c.env) ::setenv(k, v, 1);
    auto m = ProxyMatcher::from_settings(ProxySettings::environment());
    auto hit = m.intercept(c.uri);
    if (c.proxy_host) {
      ASSERT_TRUE(hit.has_value()) << label;
      EXPECT_EQ(hit->host, *c.proxy_host) << label;
    } else {
      EXPECT_FALSE(hit.has_value()) << label;
    }
  }
}

TEST(ProxyMatcher, CredentialsFromUserInformationAndSettings) {
  auto p = parse_proxy_url("http://us%40er:p%3Ass@proxy:3128");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->auth, ProxyIntercept::Auth::Basic);
  EXPECT_EQ(p->basic, "Basic dXNAZXI6cDpzcw==");  // base64("us@er:p:ss")
  auto no_colon = parse_proxy_url("http://user@proxy:3128");
  EXPECT_EQ(no_colon->basic, "Basic dXNlcjo=");  // "user:"
  auto socks = parse_proxy_url("socks5://u:p@proxy:1080");
  EXPECT_EQ(socks->auth, ProxyIntercept::Auth::Pair);
  EXPECT_EQ(socks->pair.user, "u");

  // Settings credentials are percent-encoded into the URL, so delimiters in them cannot change
  // the proxy's host; they come back out exactly.
  auto m = ProxyMatcher::from_settings(
      ProxySettings::all_traffic("http://proxy:3128", ProxyCredentials{"a@b", "p@ss:/x"}));
  auto hit = m.intercept("https://svc.example.com/");
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->host, "proxy");
  EXPECT_EQ(hit->basic, "Basic " + std::string("YUBiOnBAc3M6L3g="));  // "a@b:p@ss:/x"
  // A URI that already carries user information keeps its own.
  auto own = ProxyMatcher::from_settings(
      ProxySettings::all_traffic("http://me:mine@proxy:3128", ProxyCredentials{"other", "x"}));
  EXPECT_EQ(own.intercept("https://a.b/")->basic, "Basic bWU6bWluZQ==");  // "me:mine"
  // The settings' debug form never shows the credentials.
  const std::string shown = debug_string(
      ProxySettings::all_traffic("http://proxy:3128", ProxyCredentials{"user", "hunter2"}));
  EXPECT_EQ(shown.find("hunter2"), std::string::npos) << shown;
  EXPECT_FALSE(ProxyMatcher::from_settings(ProxySettings::disabled()).intercept("https://a.b/"));
}

// ---- Errors and their classification ----

TEST(Errors, TimeoutTextsAndClassification) {
  HttpTimeoutError connect(HttpTimeoutError::kConnect, 1s);
  EXPECT_EQ(connect.to_string(), "HTTP connect timeout occurred after 1s");
  EXPECT_EQ(HttpTimeoutError(HttpTimeoutError::kRead, 300ms).to_string(),
            "HTTP read timeout occurred after 300ms");
  EXPECT_NE(dynamic_cast<const TimedOutError*>(connect.source()), nullptr);

  struct Case {
    std::function<BoxError()> make;
    ConnectorErrorKind kind;
    std::optional<ErrorKind> retry;
  };
  const std::vector<Case> cases = {
      {[] {
         return std::make_unique<PoolError>(
             PoolError::Kind::Connect,
             std::make_unique<HttpTimeoutError>(HttpTimeoutError::kConnect, 1s));
       },
       ConnectorErrorKind::Timeout, std::nullopt},
      {[] {
         return std::make_unique<PoolError>(PoolError::Kind::Connect,
                                            std::make_unique<IoError>("refused", 111));
       },
       ConnectorErrorKind::Io, std::nullopt},
      {[] { return std::make_unique<EngineError>(EngineError::Kind::IncompleteMessage); },
       ConnectorErrorKind::Other, ErrorKind::TransientError},
      {[] {
         return std::make_unique<EngineError>(EngineError::Kind::Io,
                                              std::make_unique<IoError>("reset", 104));
       },
       ConnectorErrorKind::Io, std::nullopt},
      {[] { return std::make_unique<EngineError>(EngineError::Kind::User); },
       ConnectorErrorKind::User, std::nullopt},
      {[] { return std::make_unique<EngineError>(EngineError::Kind::ChannelClosed); },
       ConnectorErrorKind::Io, std::nullopt},
      {[] { return std::make_unique<EngineError>(EngineError::http2(0, true)); },
       ConnectorErrorKind::Io, std::nullopt},
      {[] { return std::make_unique<EngineError>(EngineError::http2(7, false)); },
       ConnectorErrorKind::Io, std::nullopt},
      {[] { return std::make_unique<EngineError>(EngineError::http2(2, false)); },
       ConnectorErrorKind::Other, std::nullopt},
      {[] {
         return std::make_unique<ConnectorError>(
             ConnectorError::other(box_error("x"), ErrorKind::ThrottlingError));
       },
       ConnectorErrorKind::Other, ErrorKind::ThrottlingError},
      {[] { return box_error("something else"); }, ConnectorErrorKind::Other, std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    ConnectorError e = classify(cases[i].make());
    EXPECT_EQ(e.kind(), cases[i].kind) << i;
    EXPECT_EQ(e.retry_kind(), cases[i].retry) << i;
  }
}

// ---- HTTP/1.1 over TCP: pool, errors, time-outs ----

TEST(Http1, ReusesAKeptAliveConnectionAndHonoursTheIdleLimitAndTimeout) {
  ScriptedHttpServer server;
  server.set_default(ScriptStep::respond(200, "ok"));
  auto pooled = plain_connector();
  for (int i = 0; i < 3; ++i) {
    Answer a = fetch_sync(pooled, server.base_url() + "/p?i=" + std::to_string(i));
    ASSERT_FALSE(a.error) << a.error_text;
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "ok");
  }
  EXPECT_EQ(server.connection_count(), 1u);
  EXPECT_EQ(server.requests()[2].target, "/p?i=2");
  EXPECT_EQ(server.requests()[0].header("host"), "127.0.0.1:" + std::to_string(server.port()));

  ClientSettings no_idle;
  no_idle.max_idle_per_host = 0;
  auto unpooled = plain_connector(no_idle);
  fetch_sync(unpooled, server.base_url() + "/");
  fetch_sync(unpooled, server.base_url() + "/");
  EXPECT_EQ(server.connection_count(), 3u);

  ClientSettings short_idle;
  short_idle.idle_timeout = std::chrono::nanoseconds(1);
  auto expiring = plain_connector(short_idle);
  fetch_sync(expiring, server.base_url() + "/");
  std::this_thread::sleep_for(1ms);  // past the 1 ns idle time-out on any clock
  fetch_sync(expiring, server.base_url() + "/");
  EXPECT_EQ(server.connection_count(), 5u);
}

// A one-answer HTTP/1.1 server on a plain socket that watches, after its answer, whether the
// client closes the kept-alive connection and how long after the answer it does.
class ClosingWatcher {
 public:
  ClosingWatcher() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 1);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ClosingWatcher() {
    thread_.join();
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  // How long after its answer the client closed the connection; none when it kept it for the
  // whole watch (3 s).
  std::optional<std::chrono::milliseconds> closed_after() {
    thread_.join();
    thread_ = std::thread([] {});
    return closed_after_;
  }

 private:
  void serve() {
    const int fd = ::accept(listener_, nullptr, nullptr);
    std::string head;
    char buf[1024];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    const auto sent = std::chrono::steady_clock::now();
    timeval tv{0, 100000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    while (std::chrono::steady_clock::now() - sent < 3s) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n == 0) {
        closed_after_ = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - sent);
        break;
      }
    }
    ::close(fd);
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::optional<std::chrono::milliseconds> closed_after_;
};

// An idle kept-alive connection is closed by the pool once the idle time-out has passed, not
// only when the pool next looks at it.
TEST(Http1, IdleConnectionsAreClosedAfterTheIdleTimeOut) {
  for (const bool expires : {true, false}) {
    SCOPED_TRACE(expires ? "300 ms idle time-out" : "default idle time-out");
    ClosingWatcher server;
    ClientSettings settings;
    if (expires) settings.idle_timeout = 300ms;
    auto c = plain_connector(settings);
    Answer a = fetch_sync(c, server.url());
    ASSERT_FALSE(a.error) << a.error_text;
    EXPECT_EQ(a.body, "ok");
    // The pool's timers run on the connection's io_context.
    const auto until = std::chrono::steady_clock::now() + 3200ms;
    while (std::chrono::steady_clock::now() < until) {
      shared_io().restart();
      shared_io().run_for(20ms);
    }
    const auto closed = server.closed_after();
    if (expires) {
      ASSERT_TRUE(closed.has_value());
      EXPECT_GE(*closed, 250ms);
      EXPECT_LE(*closed, 2000ms);
    } else {
      EXPECT_FALSE(closed.has_value());
    }
  }
}

// One connector used from several io_contexts: each context gets connections of its own, and a
// destroyed context takes its pooled connections with it (a context per call used to crash).
TEST(Http1, PooledConnectionsStayWithTheirIoContext) {
  ScriptedHttpServer server;
  server.set_default(ScriptStep::respond(200, "ok"));
  auto c = plain_connector();
  const std::string url = server.base_url() + "/";
  for (int i = 0; i < 3; ++i) {
    asio::io_context io;
    Answer a = run_on(io, fetch(c, get(url)));
    ASSERT_FALSE(a.error) << a.error_text;
    EXPECT_EQ(a.body, "ok");
  }
  EXPECT_EQ(server.connection_count(), 3u);

  // Two live contexts taking turns each keep and reuse their own connection.
  asio::io_context first;
  asio::io_context second;
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(run_on(first, fetch(c, get(url))).body, "ok");
    EXPECT_EQ(run_on(second, fetch(c, get(url))).body, "ok");
  }
  EXPECT_EQ(server.connection_count(), 5u);
}

TEST(Http1, AConnectionClosedByThePeerWhileIdleIsNotReused) {
  ScriptedHttpServer server;
  server.push(ScriptStep::respond(200, "first").closing());
  server.set_default(ScriptStep::respond(200, "second"));
  auto c = plain_connector();
  EXPECT_EQ(fetch_sync(c, server.base_url() + "/").body, "first");
  Answer a = fetch_sync(c, server.base_url() + "/");
  ASSERT_FALSE(a.error) << a.error_text;
  EXPECT_EQ(a.body, "second");
  EXPECT_EQ(server.connection_count(), 2u);
}

// The peer closes a connection after an answer that did not say so: once the close has arrived,
// the idle connection is not used for the next request (which would then fail).
TEST(Http1, AConnectionThePeerClosedWithoutNoticeIsNotReused) {
  ScriptedHttpServer server;
  server.push(ScriptStep::raw_bytes("HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nfirst"));
  server.set_default(ScriptStep::respond(200, "second"));
  auto c = plain_connector();
  EXPECT_EQ(fetch_sync(c, server.base_url() + "/").body, "first");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the close reaches the client
  Answer a = fetch_sync(c, server.base_url() + "/");
  ASSERT_FALSE(a.error) << a.error_text;
  EXPECT_EQ(a.body, "second");
  EXPECT_EQ(server.connection_count(), 2u);
}

TEST(Http1, PoisonedConnectionIsNotReused) {
  ScriptedHttpServer server;
  server.set_default(ScriptStep::respond(200, "ok"));
  auto c = plain_connector();
  CaptureForgelConnection capture;
  Request r = get(server.base_url() + "/");
  r.extensions.insert(capture);
  Answer a = run(fetch(c, std::move(r)));
  ASSERT_FALSE(a.error) << a.error_text;
  auto meta = capture.get();
  ASSERT_TRUE(meta.has_value());
  EXPECT_FALSE(meta->is_proxied());
  EXPECT_TRUE(meta->remote_addr().has_value());
  EXPECT_EQ(*meta->remote_addr(), "127.0.0.1:" + std::to_string(server.port()));
  std::vector<std::string> marks;  // the DEBUG record of the mark, with the connection's form
  log::Sink previous = log::set_sink(
      [&marks](const log::Record& r) {
        if (r.message.starts_with("Connection encountered an issue")) {
          marks.push_back(r.message);
          for (const auto& [k, v] : r.fields) marks.back() += " " + std::string(k) + "=" + v;
        }
      },
      log::Level::Debug);
  meta->poison();
  log::set_sink(std::move(previous));
  ASSERT_EQ(marks.size(), 1u);
  EXPECT_TRUE(marks[0].starts_with(
      "Connection encountered an issue and should not be re-used. Marking it for closure "
      "metadata=ForgelConnection { is_proxied: false, remote_addr: Some(\"127.0.0.1:" +
      std::to_string(server.port()) + "\"), local_addr: Some("))
      << marks[0];
  fetch_sync(c, server.base_url() + "/");
  EXPECT_EQ(server.connection_count(), 2u);
  // A request that never got a connection yields no metadata.
  CaptureForgelConnection none;
  Request refused = get("http://127.0.0.1:1/");
  refused.extensions.insert(none);
  run(fetch(c, std::move(refused)));
  EXPECT_FALSE(none.get().has_value());
}

TEST(Http1, FailuresAreClassified) {
  ScriptedHttpServer server;
  server.push(ScriptStep::close_mid_head());
  server.push(ScriptStep::close_without_answer());
  server.push(ScriptStep::respond(200, "x", {{"x-bad", std::string("a\xff") + "b"}}));
  auto c = plain_connector();

  Answer mid = fetch_sync(c, server.base_url() + "/");
  ASSERT_TRUE(mid.error);
  EXPECT_EQ(mid.error->kind(), ConnectorErrorKind::Other);
  EXPECT_EQ(mid.error->retry_kind(), ErrorKind::TransientError);

  Answer closed = fetch_sync(c, server.base_url() + "/");
  ASSERT_TRUE(closed.error);
  EXPECT_EQ(closed.error->kind(), ConnectorErrorKind::Other) << closed.error_text;
  EXPECT_EQ(closed.error->retry_kind(), ErrorKind::TransientError) << closed.error_text;

  Answer bad = fetch_sync(c, server.base_url() + "/");
  ASSERT_TRUE(bad.error);
  EXPECT_EQ(bad.error->kind(), ConnectorErrorKind::Other);
  EXPECT_EQ(bad.error->retry_kind(), std::nullopt);
  EXPECT_NE(bad.error_text.find("x-bad"), std::string::npos) << bad.error_text;

  // Nothing listens on port 1.
  Answer refused = fetch_sync(c, "http://127.0.0.1:1/");
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->kind(), ConnectorErrorKind::Io) << refused.error_text;
  EXPECT_NE(refused.error_text.find("client error (Connect)"), std::string::npos);
}

TEST(Http1, RequestBodiesAreSentWithTheirLength) {
  ScriptedHttpServer server;
  server.set_default(ScriptStep::respond(200, "ok"));
  auto c = plain_connector();
  Request r("POST", *Uri::parse(server.base_url() + "/post"), SdkBody::from_text("payload"));
  r.headers.insert("x-qel-target", "T");
  ASSERT_FALSE(run(fetch(c, std::move(r))).error);
  auto seen = server.requests().back();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.body, "payload");
  EXPECT_EQ(seen.header("content-length"), "7");
  EXPECT_EQ(seen.header("x-qel-target"), "T");

  // The head's target, host and length for bodiless requests: a length of zero goes out only
  // with methods that carry a body.
  struct Case {
    std::string method;
    std::string path;
    std::string target;
    std::string length;
  };
  const Case cases[] = {
      {"GET", "", "/", ""},
      {"GET", "/a/b?x=1&y", "/a/b?x=1&y", ""},
      {"DELETE", "/d", "/d", ""},
      {"PUT", "/p", "/p", "0"},
  };
  const std::string host = server.base_url().substr(std::string_view("http://").size());
  for (const Case& k : cases) {
    SCOPED_TRACE(k.method + " " + k.path);
    ASSERT_FALSE(run(fetch(c, Request(k.method, *Uri::parse(server.base_url() + k.path)))).error);
    auto got = server.requests().back();
    EXPECT_EQ(got.method, k.method);
    EXPECT_EQ(got.target, k.target);
    EXPECT_EQ(got.header("host"), host);
    EXPECT_EQ(got.header("content-length"), k.length);
  }
}

// Response bodies arrive whole and in order however they are framed: small and large with a
// length (the large one over several reads), and chunked.
TEST(Http1, ResponseBodiesArriveWhole) {
  std::string large(300 * 1024, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i % 26);
  struct Case {
    ScriptStep step;
    std::string expected;
  };
  std::vector<Case> cases;
  cases.push_back(
      {ScriptStep::respond(200, "{\"SecretString\":\"x\"}"), "{\"SecretString\":\"x\"}"});
  cases.push_back({ScriptStep::respond(200, large), large});
  cases.push_back({ScriptStep::raw_bytes("HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n"
                                         "5\r\nhello\r\n1\r\n \r\n5\r\nworld\r\n0\r\n\r\n"),
                   "hello world"});
  for (auto& row : cases) {
    ScriptedHttpServer server;
    server.push(std::move(row.step));
    auto c = plain_connector();
    Answer a = fetch_sync(c, server.base_url() + "/");
    ASSERT_FALSE(a.error) << a.error_text;
    EXPECT_EQ(a.body.size(), row.expected.size());
    EXPECT_TRUE(a.body == row.expected);
  }
}

// Interim answers before the final one ("100 Continue", "103 Early Hints", sent unasked) are
// read and passed over: the call's answer is the final 200 with its body. A 101 answers a request
// that did not ask to upgrade: the call fails.
TEST(Http1, InterimAnswersArePassedOver) {
  struct Case {
    std::string bytes;
    int status;  // 0: the call fails
    std::string body;
  };
  const Case cases[] = {
      {"HTTP/1.1 100 Continue\r\n\r\n"
       "HTTP/1.1 103 Early Hints\r\nlink: </style.css>; rel=preload\r\n\r\n"
       "HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nhello",
       200, "hello"},
      {"HTTP/1.1 103 Early Hints\r\nlink: </a>\r\n\r\n"
       "HTTP/1.1 404 Not Found\r\ncontent-length: 4\r\n\r\ngone",
       404, "gone"},
      {"HTTP/1.1 101 Switching Protocols\r\nupgrade: h2c\r\nconnection: upgrade\r\n\r\n", 0, ""},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.bytes);
    ScriptedHttpServer server;
    server.push(ScriptStep::raw_bytes(row.bytes));
    Answer a = fetch_sync(plain_connector(), server.base_url() + "/");
    if (row.status == 0) {
      EXPECT_TRUE(a.error.has_value());
      continue;
    }
    ASSERT_FALSE(a.error) << a.error_text;
    EXPECT_EQ(a.status, row.status);
    EXPECT_EQ(a.body, row.body);
  }
}

TEST(Http1, AWrappedRequestBodyIsPulledSoItsProgressIsRecorded) {
  ScriptedHttpServer server;
  server.set_default(ScriptStep::respond(200, "ok"));
  SharedTimeSource time = default_time_source();
  SharedAsyncSleep sleep = *default_async_sleep();
  SharedUploadLog log(1s, time->now());
  auto bodies = minimum_throughput_bodies();
  SdkBody body = SdkBody::map_preserve_contents(SdkBody::from_text("payload"), [&](SdkBody inner) {
    return bodies.upload(std::move(inner), sleep, time, log);
  });
  Request r("POST", *Uri::parse(server.base_url() + "/"), std::move(body));
  ASSERT_FALSE(run(fetch(plain_connector(), std::move(r))).error);
  EXPECT_EQ(server.requests().back().body, "payload");
  EXPECT_EQ(server.requests().back().header("content-length"), "7");
  EXPECT_EQ(log.summarize(time->now()).kind(), ThroughputSummary::Kind::Complete);
}

// A streaming request body whose frames are offered without waiting where `at_hand` says so, and
// awaited otherwise (after a turn of the event loop).
class PartsBody final : public BodyStream {
 public:
  PartsBody(std::vector<std::string> parts, std::vector<bool> at_hand, SizeHint hint)
      : parts_(std::move(parts)), at_hand_(std::move(at_hand)), hint_(hint) {}
  base::Awaitable<BodyResult<std::optional<BodyFrame>>> poll_frame() override {
    ++polls_;
    co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                               boost::asio::use_awaitable);
    co_return next();
  }
  std::optional<BodyResult<std::optional<BodyFrame>>> poll_frame_ready() override {
    if (polls_ >= at_hand_.size() || !at_hand_[polls_]) return std::nullopt;
    ++polls_;
    return next();
  }
  bool is_end_stream() const override { return next_ == parts_.size(); }
  SizeHint size_hint() const override { return hint_; }
  // The frame at this index fails instead (none: every frame is given).
  std::optional<std::size_t> fail_at;

 private:
  BodyResult<std::optional<BodyFrame>> next() {
    if (fail_at == next_) return std::unexpected(box_error("the body broke"));
    if (next_ == parts_.size()) return std::optional<BodyFrame>();
    return BodyFrame{Bytes::copy_from(std::string_view(parts_[next_++]))};
  }
  std::vector<std::string> parts_;
  std::vector<bool> at_hand_;
  SizeHint hint_;
  std::size_t next_ = 0;
  std::size_t polls_ = 0;
};

// Streaming request bodies arrive whole and in order, with their length when the body knows it
// and chunked when it does not, whether their frames are at hand or awaited (the end too), and
// with a frame larger than the socket takes at once.
TEST(Http1, StreamingRequestBodiesArriveWhole) {
  const std::string large(768 * 1024, 'z');  // more than a socket takes at once
  struct Case {
    std::string name;
    std::vector<std::string> parts;
    std::vector<bool> at_hand;
    bool length_known;
  };
  const Case cases[] = {
      {"all at hand, length", {"alpha,", "beta,", "gamma"}, {true, true, true, true}, true},
      {"all at hand, chunked", {"alpha,", "beta,", "gamma"}, {true, true, true, true}, false},
      {"awaited, chunked", {"alpha,", "beta,", "gamma"}, {false, false, false, false}, false},
      {"mixed, length", {"alpha,", "", "beta,", "gamma"}, {false, true, true, false, true}, true},
      {"mixed, chunked", {"alpha,", "", "beta,", "gamma"}, {true, false, true, true, false}, false},
      {"large at hand, length", {"head,", large, ",tail"}, {true, true, true, true}, true},
      {"large at hand, chunked", {"head,", large, ",tail"}, {true, true, true, true}, false},
  };
  ScriptedHttpServer server;
  server.set_default(ScriptStep::respond(200, "ok"));
  auto c = plain_connector();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::string whole;
    for (const std::string& part : k.parts) whole += part;
    const SizeHint hint = k.length_known ? SizeHint::exact(whole.size()) : SizeHint{};
    Request r("PUT", *Uri::parse(server.base_url() + "/up"),
              SdkBody::from_stream(std::make_unique<PartsBody>(k.parts, k.at_hand, hint)));
    Answer a = run(fetch(c, std::move(r)));
    ASSERT_FALSE(a.error) << a.error_text;
    auto seen = server.requests().back();
    EXPECT_EQ(seen.body.size(), whole.size());
    EXPECT_TRUE(seen.body == whole);
    EXPECT_EQ(seen.header("content-length"),
              k.length_known ? std::to_string(whole.size()) : std::string());
    EXPECT_EQ(seen.header("transfer-encoding"), k.length_known ? "" : "chunked");
  }

  // A body that fails, at its first frame or later, at hand or awaited, ends the call with the
  // body's error as the user's, and the request is not sent again.
  struct Failing {
    std::size_t at;
    bool at_hand;
  };
  for (const Failing& f : {Failing{0, true}, Failing{0, false}, Failing{1, true}}) {
    SCOPED_TRACE(std::to_string(f.at) + (f.at_hand ? " at hand" : " awaited"));
    const std::size_t before = server.request_count();
    auto stream = std::make_unique<PartsBody>(std::vector<std::string>{"alpha,", "beta"},
                                              std::vector<bool>(3, f.at_hand), SizeHint{});
    stream->fail_at = f.at;
    Request r("PUT", *Uri::parse(server.base_url() + "/up"),
              SdkBody::from_stream(std::move(stream)));
    Answer a = run(fetch(c, std::move(r)));
    ASSERT_TRUE(a.error);
    EXPECT_EQ(a.error->kind(), ConnectorErrorKind::User) << a.error_text;
    EXPECT_NE(a.error_text.find("the body broke"), std::string::npos) << a.error_text;
    EXPECT_EQ(server.request_count(), before);  // no whole request reached the server
  }
}

TEST(Http1, ReadTimeOutOnAManualClock) {
  ScriptedHttpServer server;
  server.push(ScriptStep::stall());
  auto clock = std::make_shared<async::ManualClock>();
  auto c = HttpConnectorBuilder()
               .connector_settings(HttpConnectorSettings(std::nullopt, 2s))
               .sleep_impl(std::make_shared<ManualSleep>(clock))
               .build();
  asio::io_context io;
  std::optional<Answer> out;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto f = fetch(c, get(server.base_url() + "/slow"));
        out.emplace(co_await std::move(f));
      },
      asio::detached);
  ASSERT_TRUE(poll_until(io, [&] { return server.request_count() == 1; }));
  clock->advance(1999ms);
  io.run_for(5ms);
  EXPECT_FALSE(out.has_value());
  clock->advance(1ms);
  ASSERT_TRUE(poll_until(io, [&] { return out.has_value(); }));
  ASSERT_TRUE(out->error);
  EXPECT_EQ(out->error->kind(), ConnectorErrorKind::Timeout);
  EXPECT_EQ(out->error_text, "timeout: HTTP read timeout occurred after 2s: timed out")
      << out->error_text;
  server.release_stalls();
}

TEST(Http1, ConnectTimeOutCoversTheTlsHandshake) {
  // A TCP listener that never speaks: the TLS handshake waits for ever.
  asio::io_context server_io;
  asio::ip::tcp::acceptor silent(server_io, {asio::ip::address_v4::loopback(), 0});
  const auto port = silent.local_endpoint().port();
  auto clock = std::make_shared<async::ManualClock>();
  auto c = HttpConnectorBuilder()
               .connector_settings(HttpConnectorSettings(1s, std::nullopt))
               .sleep_impl(std::make_shared<ManualSleep>(clock))
               .build();
  asio::io_context io;
  std::optional<Answer> out;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto f = fetch(c, get("https://127.0.0.1:" + std::to_string(port) + "/"));
        out.emplace(co_await std::move(f));
      },
      asio::detached);
  io.run_for(20ms);
  EXPECT_FALSE(out.has_value());
  clock->advance(1s);
  ASSERT_TRUE(poll_until(io, [&] { return out.has_value(); }));
  ASSERT_TRUE(out->error);
  EXPECT_EQ(out->error->kind(), ConnectorErrorKind::Timeout);
  EXPECT_NE(out->error_text.find("HTTP connect timeout occurred after 1s"), std::string::npos)
      << out->error_text;
}

// With the runtime's own sleep, on a loop run by several threads or marked as run by one: a read
// time-out fires while the server holds the request, and its connection is not used again; a
// connect time-out fires during a TLS handshake that never ends.
TEST(Http1, TimeOutsFireOnTheRuntimesSleep) {
  struct Case {
    const char* name;
    bool read;  // else connect
    bool one_thread;
  };
  const Case cases[] = {
      {"read", true, false},
      {"read, one thread", true, true},
      {"connect", false, false},
      {"connect, one thread", false, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ScriptedHttpServer server;
    server.push(ScriptStep::stall());
    server.set_default(ScriptStep::respond(200, "ok"));
    asio::io_context silent_io;
    asio::ip::tcp::acceptor silent(silent_io, {asio::ip::address_v4::loopback(), 0});
    const std::string uri =
        k.read ? server.base_url() + "/slow"
               : "https://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/";
    auto c = HttpConnectorBuilder()
                 .connector_settings(k.read ? HttpConnectorSettings(std::nullopt, 100ms)
                                            : HttpConnectorSettings(100ms, std::nullopt))
                 .build();
    asio::io_context io;
    if (k.one_thread) async::mark_one_thread(io);
    const auto start = std::chrono::steady_clock::now();
    Answer a = run_on(io, fetch(c, get(uri)));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
    ASSERT_TRUE(a.error);
    EXPECT_EQ(a.error->kind(), ConnectorErrorKind::Timeout);
    if (k.read) {
      EXPECT_EQ(a.error_text, "timeout: HTTP read timeout occurred after 100ms: timed out");
      // The next request gets a new connection.
      Answer next = run_on(io, fetch(c, get(server.base_url() + "/next")));
      EXPECT_EQ(next.status, 200) << next.error_text;
      EXPECT_EQ(server.connection_count(), 2u);
    } else {
      EXPECT_NE(a.error_text.find("HTTP connect timeout occurred after 100ms"), std::string::npos)
          << a.error_text;
    }
    server.release_stalls();
  }
}

TEST(Tcp, TheSecondAddressFamilyJoinsAfterTheDelay) {
  using asio::ip::tcp;
  ScriptedHttpServer server;
  const tcp::endpoint open(asio::ip::address_v4::loopback(), server.port());
  const tcp::endpoint closed(asio::ip::address_v4::loopback(), 1);
  auto connect = [](std::vector<tcp::endpoint> a, std::vector<tcp::endpoint> b) {
    auto r = run(internal::connect_endpoints(std::move(a), std::move(b), 5ms));
    return r ? std::string("connected") : r.error()->to_string();
  };
  // The first family refuses; the second one connects after its delay.
  EXPECT_EQ(connect({closed}, {open}), "connected");
  // The first family connects; the second one never matters.
  EXPECT_EQ(connect({open}, {closed}), "connected");
  EXPECT_EQ(connect({closed, open}, {}), "connected");
  const std::string both_fail = connect({closed}, {closed});
  EXPECT_NE(both_fail.find("os error 111"), std::string::npos) << both_fail;
}

// ---- TLS ----

TEST(Tls, HandshakeAndRefusals) {
  TestHttpServer good(leaf("server"));
  auto c = plain_connector();
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    Answer a = fetch_sync(c, "https://" + host + ":" + std::to_string(good.port()) + "/");
    ASSERT_FALSE(a.error) << host << ": " << a.error_text;
    EXPECT_EQ(a.body, "hello");
  }
  struct Case {
    std::string cert;
    std::string text;
  };
  for (const Case& k :
       {Case{"wronghost", "invalid peer certificate: hostname mismatch"},
        Case{"expired", "invalid peer certificate: certificate has expired"},
        Case{"untrusted", "invalid peer certificate: unable to get local issuer certificate"}}) {
    TestHttpServer bad(leaf(k.cert));
    Answer a = fetch_sync(c, "https://localhost:" + std::to_string(bad.port()) + "/");
    ASSERT_TRUE(a.error) << k.cert;
    EXPECT_EQ(a.error->kind(), ConnectorErrorKind::Io) << k.cert;
    EXPECT_NE(a.error_text.find(k.text), std::string::npos) << k.cert << ": " << a.error_text;
  }
}

// The hybrid group comes first in every ClientHello and carries the only key share; a server
// without it gets the classical group it picks through a HelloRetryRequest, and TLS 1.2 never
// uses it.
// The root store is parsed once for both configurations, and its numbers of valid and invalid
// certificates are logged at DEBUG.
TEST(Tls, RootStoreIsParsedOnceWithItsCounts) {
  std::ifstream in(pki_dir() / "ca.pem");
  const std::string ca((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(ca.empty());
  std::vector<std::string> counts;
  log::Sink previous = log::set_sink(
      [&counts](const log::Record& r) {
        if (r.level == log::Level::Debug && r.message.starts_with("root store: ")) {
          counts.push_back(r.message);
        }
      },
      log::Level::Debug);
  internal::TlsConfigs configs =
      internal::build_tls_configs(TrustSettings{false, {ca, ca + ca}}, true);
  log::set_sink(std::move(previous));
  EXPECT_TRUE(configs.https && configs.tunnel);
  EXPECT_EQ(counts, std::vector<std::string>{"root store: 3 valid and 0 invalid certificates"});
}

TEST(Tls, HybridKeyExchangeFirstWithClassicalFallback) {
  using Shares = std::vector<std::uint16_t>;
  constexpr std::uint16_t kHybrid = 0x11EC, kX25519 = 0x001D, kP256 = 0x0017, kP384 = 0x0018;
  struct Case {
    const char* server_groups;
    int tls_max;
    int group;                   // libssl's negotiated group on the server
    std::vector<Shares> shares;  // key shares of each ClientHello
  };
  const Case cases[] = {
      {"X25519MLKEM768", 0, TLSEXT_nid_unknown | kHybrid, {{kHybrid}}},
      {"X25519:P-256:P-384", 0, NID_X25519, {{kHybrid}, {kX25519}}},
      {"P-384", 0, NID_secp384r1, {{kHybrid}, {kP384}}},
      {"X25519MLKEM768:P-256", TLS1_2_VERSION, NID_X9_62_prime256v1, {{kHybrid}}},
  };
  auto c = plain_connector();
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.server_groups) + (k.tls_max ? " TLS 1.2" : ""));
    TestHttpServer server(leaf("server"), k.server_groups, k.tls_max);
    Answer a = fetch_sync(c, "https://localhost:" + std::to_string(server.port()) + "/");
    ASSERT_FALSE(a.error) << a.error_text;
    EXPECT_EQ(a.body, "hello");
    EXPECT_EQ(server.negotiated_group(), k.group);
    const auto hellos = server.client_hellos();
    ASSERT_EQ(hellos.size(), k.shares.size());
    for (std::size_t i = 0; i < hellos.size(); ++i) {
      EXPECT_EQ(hellos[i].supported, (Shares{kHybrid, kX25519, kP256, kP384}));
      EXPECT_EQ(hellos[i].key_shares, k.shares[i]);
    }
  }
  // The hybrid exchange runs on the program's provider: encapsulation and decapsulation.
  const auto before = crypto::api::provider_stats();
  TestHttpServer hybrid(leaf("server"), "X25519MLKEM768");
  ASSERT_FALSE(fetch_sync(c, "https://localhost:" + std::to_string(hybrid.port()) + "/").error);
  EXPECT_GE(crypto::api::provider_stats().encapsulations, before.encapsulations + 2);
}

// ---- The client and its connector cache ----

TEST(Client, OneConnectorPerTimeoutPair) {
  auto client = HttpClientBuilder().build_https(BehaviorVersion::latest());
  RuntimeComponents components = RuntimeComponents::for_test(RuntimeComponentsBuilder("test"));
  auto a = client->http_connector(HttpConnectorSettings(1s, 2s), components);
  auto b = client->http_connector(HttpConnectorSettings(1s, 2s), components);
  auto c = client->http_connector(HttpConnectorSettings(1s, 3s), components);
  auto d = client->http_connector(HttpConnectorSettings(1s, std::nullopt), components);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_NE(a, d);
  EXPECT_EQ(to_string(*client->connector_metadata()), "http#forgel-http-client-1.x");
}

// The client's library settings are resolved when it is built, and its debug form shows them:
// the defaults (90 s idle time-out), or the defaults with the idle time-out override.
TEST(Client, DebugFormShowsTheResolvedSettings) {
  struct Row {
    HttpClientBuilder builder;
    std::string idle;
  };
  const Row rows[] = {
      {HttpClientBuilder(), "Some(90s)"},
      {HttpClientBuilder().idle_timeout_override(std::nullopt), "None"},
      {HttpClientBuilder().idle_timeout_override(Duration(std::chrono::seconds(5))), "Some(5s)"},
  };
  for (const Row& r : rows) {
    auto client = r.builder.build_https(BehaviorVersion::v2025_08_07());
    const std::string text = debug_string(*client);
    EXPECT_TRUE(
        text.starts_with("PooledHttpClient { connector_cache: RwLock { data: {}, "
                         "poisoned: false, .. }, client_builder: ClientSettings { "
                         "idle_timeout: " +
                         r.idle + ","))
        << text;
  }
}

TEST(Client, BehaviourVersionDecidesTheProxy) {
  EXPECT_EQ(proxy_settings_for(BehaviorVersion::v2025_01_17()).mode(),
            ProxySettings::Mode::Disabled);
  EXPECT_EQ(proxy_settings_for(BehaviorVersion::v2025_08_07()).mode(),
            ProxySettings::Mode::Environment);
  // Through the client: an old version goes direct even with HTTPS_PROXY set.
  ScriptedHttpServer server;
  server.set_default(ScriptStep::respond(200, "direct"));
  EnvScope env({{"HTTP_PROXY", "http://127.0.0.1:1"}});
  RuntimeComponents components = RuntimeComponents::for_test(RuntimeComponentsBuilder("test"));
  auto old_client = HttpClientBuilder().build_https(BehaviorVersion::v2025_01_17());
  auto via_target = "http://target.test:" + std::to_string(server.port()) + "/";
  // target.test does not resolve: the direct path fails on DNS, the proxied one on the proxy.
  Answer old_answer = fetch_sync(old_client->http_connector({}, components), via_target);
  ASSERT_TRUE(old_answer.error);
  EXPECT_EQ(old_answer.error_text.find("Connection refused"), std::string::npos)
      << old_answer.error_text;
  auto new_client = HttpClientBuilder().build_https(BehaviorVersion::latest());
  Answer new_answer = fetch_sync(new_client->http_connector({}, components), via_target);
  ASSERT_TRUE(new_answer.error);
  EXPECT_NE(new_answer.error_text.find("Connection refused"), std::string::npos)
      << new_answer.error_text;
}
}  // namespace
}  // namespace forgel::http::client_tests
