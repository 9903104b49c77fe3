// `vlt start` run as the real executable against the cloud emulator, asked over loopback HTTP
// the way a workload (or curl) asks: the gate, both routes, parameters, answers, fetch failures,
// role clients and the connection limit.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include "emulator/emulator_process.h"
#include "integration/agent/child_process.h"

namespace keystead {
namespace {

namespace fs = std::filesystem;
using testing::ChildProcess;
using testing::ChildResult;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::read_text;

const std::string kExe = std::string(KEYSTEAD_BINARY_DIR) + "/bin/nimbra-keystead";
constexpr std::string_view kToken = "agent-test-token";
constexpr std::string_view kRole = "qrn:nimbra:iam::123456789012:role/cert-reader";

struct Reply {
  int status = 0;
  std::string body;
};

// One keep-alive HTTP/1.1 connection to the agent.
class Conn {
 public:
  explicit Conn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A hang guard: stretched for instrumented builds like the others.
    const auto limit = std::chrono::duration_cast<std::chrono::seconds>(
        test_support::scaled_limit(std::chrono::seconds(10)));
    timeval tv{static_cast<time_t>(limit.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  Reply send(std::string_view method, std::string_view target,
             const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    std::string req =
        std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& [n, v] : headers) req += n + ": " + v + "\r\n";
    req += "\r\n";
    ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
    // Head, then Content-Length bytes (none for HEAD).
    while (buf_.find("\r\n\r\n") == std::string::npos) {
      if (!fill()) return {};
    }
    const auto end = buf_.find("\r\n\r\n");
    const std::string head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    Reply r;
    r.status = std::stoi(head.substr(9, 3));
    std::size_t len = 0;
    std::string lower = head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (const auto at = lower.find("content-length:"); at != std::string::npos) {
      const auto digits = lower.find_first_not_of(' ', at + 15);
      if (digits != std::string::npos && std::isdigit(static_cast<unsigned char>(lower[digits])))
        len = std::stoul(lower.substr(digits));
    }
    if (method == "HEAD") len = 0;
    while (buf_.size() < len) {
      if (!fill()) return {};
    }
    r.body = buf_.substr(0, len);
    buf_.erase(0, len);
    return r;
  }

 private:
  bool fill() {
    char tmp[4096];
    const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
  int fd_ = -1;
  std::string buf_;
};

using Headers = std::vector<std::pair<std::string, std::string>>;
Headers token_header(std::string name = "X-Nimbra-Parameters-Secrets-Token") {
  return {{std::move(name), std::string(kToken)}};
}

// Sends `bytes` on a new connection and returns everything the agent answers until it closes
// the connection (or `limit` passes).
std::string raw_exchange(int port, std::string_view bytes,
                         std::chrono::seconds limit = std::chrono::seconds(10)) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{static_cast<time_t>(limit.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    char tmp[4096];
    for (ssize_t n; (n = ::recv(fd, tmp, sizeof tmp, 0)) > 0;)
      out.append(tmp, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

class VaultraAgent : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto emu = keystead::testing::Emulator::start();
    ASSERT_TRUE(emu) << emu.error();
    emu_ = std::move(*emu).release();
  }
  static void TearDownTestSuite() {
    delete emu_;
    emu_ = nullptr;
  }
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "keystead-vaultra-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    emu_->reset();
  }
  void TearDown() override {
    child_.reset();
    fs::remove_all(dir_);
  }

  std::map<std::string, std::string> env() const {
    auto e = emu_->sdk_environment();
    e["PATH"] = "/usr/bin:/bin";
    e["NIMBRA_TOKEN"] = std::string(kToken);
    return e;
  }

  // Starts the agent with the given extra settings, without waiting for it.
  void launch(const std::string& extra = "", std::map<std::string, std::string> environment = {}) {
    const fs::path cfg = dir_ / "config.toml";
    std::ofstream(cfg) << "[logging]\nlog_to_file = false\nlog_level = \"debug\"\n"
                          "[capabilities.vaultra]\nhttp_port = "
                       << http_port_ << "\n"
                       << extra;
    if (environment.empty()) environment = env();
    child_ = std::make_unique<ChildProcess>(
        kExe, std::vector<std::string>{"vlt", "start", "-c", cfg.string()}, dir_, environment);
  }

  // Starts the agent with the given extra settings and returns its port (0 on failure).
  int start(const std::string& extra = "", std::map<std::string, std::string> environment = {}) {
    launch(extra, std::move(environment));
    int port = 0;
    ChildProcess::poll_until([&] {
      const std::string out = read_text(dir_ / ".child-stdout");
      constexpr std::string_view kListening = "listening on http://127.0.0.1:";
      if (const auto at = out.find(kListening); at != std::string::npos) {
        const auto digits = at + kListening.size();
        const auto end = out.find_first_not_of("0123456789", digits);
        if (end != std::string::npos && end > digits && out[end] == '\n') {
          port = std::stoi(out.substr(digits, end - digits));
          return true;
        }
      }
      return !read_text(dir_ / ".child-stderr").empty();  // it ended with an error
    });
    return port;
  }

  std::string output() const { return read_text(dir_ / ".child-stdout"); }

  static keystead::testing::Emulator* emu_;
  int http_port_ = 0;  // 0: any free port
  fs::path dir_;
  std::unique_ptr<ChildProcess> child_;
};

keystead::testing::Emulator* VaultraAgent::emu_ = nullptr;

TEST_F(VaultraAgent, GateRoutesParametersAndAnswers) {
  const int port = start();
  ASSERT_GT(port, 0) << output();
  const std::string db_body = R"({"QRN":"qrn:nimbra:vaultra:us-east-1:123456789012:secret:app/db-)";
  struct Case {
    std::string method, target;
    Headers headers;
    int status;
    std::string body;  // exact, or a prefix when it ends in '*'
  };
  const std::string role_msg =
      "invalid roleQrn format, expected qrn:<partition>:iam::<account>:role/<name>";
  const Case cases[] = {
      {"GET", "/ping", {}, 200, "healthy"},
      {"GET", "/ping?x=1", {{"X-Forwarded-For", "1.2.3.4"}}, 200, "healthy"},
      {"HEAD", "/ping", {}, 405, ""},
      {"POST", "/vaultra/get", {}, 403, "Bad Token"},
      {"POST", "/vaultra/get", token_header(), 405, "Not allowed"},
      {"GET",
       "/vaultra/get?secretId=app/db",
       {{"X-Vault-Token", std::string(kToken)}, {"X-Forwarded-For", ""}},
       400,
       "Forwarded"},
      {"GET", "/vaultra/get?secretId=app/db", token_header(), 200, db_body + "*"},
      {"GET", "/vaultra/get?secretId=app/db", token_header("x-vault-token"), 200, db_body + "*"},
      {"GET",
       "/vaultra/get?secretId=app/db",
       {{"X-Nimbra-Parameters-Secrets-Token", "wrong"}, {"X-Vault-Token", std::string(kToken)}},
       200,
       db_body + "*"},
      {"GET",
       "/vaultra/get?secretId=app/db",
       {{"X-Vault-Token", "AGENT-TEST-TOKEN"}},
       403,
       "Bad Token"},
      {"GET", "/vaultra/get?secretId=app/db", {{"X-Vault-Token", ""}}, 403, "Bad Token"},
      {"GET", "/ping/", {}, 403, "Bad Token"},
      {"GET", "/ping/", token_header(), 404, "Not found"},
      {"GET", "/PING", token_header(), 404, "Not found"},
      {"GET", "/vaultra/get/", token_header(), 404, "Not found"},
      {"GET", "/v1", token_header(), 404, "Not found"},
      {"GET", "/v1/", token_header(), 400, "missing secret ID"},
      {"GET", "/v1/app/db?secretId=x", token_header(), 400, "unknown parameter: secretId"},
      {"GET", "/v1/app/db?versionStage=NIMBRACURRENT", token_header(), 200, db_body + "*"},
      {"GET", "/v1/app/./db", token_header(), 200, db_body + "*"},
      {"GET", "/v1/../ping", token_header(), 404, "Not found"},
      {"GET", "/vaultra/get?refreshNow=maybe", token_header(), 400, "invalid refreshNow value"},
      {"GET", "/vaultra/get?secretId=x&foo=1&refreshNow=maybe", token_header(), 400,
       "unknown parameter: foo"},
      {"GET", "/vaultra/get?roleQrn=bad", token_header(), 400, "missing parameter secretId"},
      {"GET", "/vaultra/get?secretId=a&secretId=", token_header(), 400,
       "missing parameter secretId"},
      {"GET", "/vaultra/get?secretId=x&roleQrn=bad", token_header(), 400, role_msg},
      {"GET", "/vaultra/get?secretId=x&failoverRegion=Zz-east-1", token_header(), 400,
       "invalid failoverRegion format, expected an Nimbra region such as zz-east-1"},
      {"GET", "/vaultra/get?secretId=app/db&refreshNow=TRUE", token_header(), 200, db_body + "*"},
      {"GET", "/vaultra/get?secretId=nope", token_header(), 400,
       R"({"__type":"ResourceNotFoundException","message":"Vaultra can't find the specified secret."})"},
      {"GET", "/v1/app/binary", token_header(), 200, "*\"SecretBinary\":\"AAEC\"*"},
      {"GET", "/elsewhere", token_header(), 404, "Not found"},
  };
  Conn conn(port);  // one keep-alive connection: refusals do not close it
  ASSERT_TRUE(conn.ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Reply r = conn.send(c.method, c.target, c.headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.body.empty() && c.body.front() == '*') {
      EXPECT_THAT(r.body, HasSubstr(c.body.substr(1, c.body.size() - 2)));
    } else if (!c.body.empty() && c.body.back() == '*') {
      EXPECT_EQ(r.body.substr(0, c.body.size() - 1), c.body.substr(0, c.body.size() - 1));
    } else {
      EXPECT_EQ(r.body, c.body);
    }
  }
  // The token and its header values never reach the log.
  const std::string out = output();
  EXPECT_THAT(out, HasSubstr("Rejecting request with incorrect SSRF token; reason=missing_header, "
                             "peer=127.0.0.1:"));
  EXPECT_THAT(out, HasSubstr("reason=token_mismatch"));
  EXPECT_THAT(out, HasSubstr("Rejecting request with X-Forwarded-For header; peer=127.0.0.1:"));
  EXPECT_EQ(out.find(kToken), std::string::npos);
  EXPECT_EQ(out.find("hunter2"), std::string::npos);
}

TEST_F(VaultraAgent, FetchFailuresAndCacheHits) {
  const int port = start("[capabilities.vaultra.cache]\nttl_seconds = 300\n");
  ASSERT_GT(port, 0) << output();
  Conn conn(port);
  // A modelled service error passes its status, code and message through.
  emu_->add_fault(
      R"({"operation":"vaultra.GetSecretValue","kind":"error","status":400,"code":"InvalidRequestException","message":"nope"})");
  Reply r = conn.send("GET", "/v1/app/db", token_header());
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"__type":"InvalidRequestException","message":"nope"})");
  // A connection that keeps failing: 502 ConnectionError.
  emu_->add_fault(R"({"operation":"vaultra.GetSecretValue","kind":"reset","times":-1})");
  r = conn.send("GET", "/v1/app/db", token_header());
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, R"({"__type":"ConnectionError","message":"Read Error"})");
  emu_->clear_faults();
  // An answer that is not the service's JSON (a proxy's page): an internal failure for the
  // workload, a warning with the operation and the status for the operator, never the body.
  emu_->add_fault(
      R"({"operation":"vaultra.GetSecretValue","kind":"status","status":503,"times":-1,"body":"<html>proxy-page</html>","content_type":"text/html"})");
  r = conn.send("GET", "/v1/app/db", token_header());
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"__type":"InternalFailure"})");
  EXPECT_THAT(output(), HasSubstr("WARN nimbra_vaultra_provider::cache_manager - Unreadable answer "
                                  "from the secret store to GetSecretValue: HTTP status 503"));
  EXPECT_THAT(output(), Not(HasSubstr("proxy-page")));
  emu_->clear_faults();
  // Fetched once, then answered from the cache.
  emu_->clear_requests();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(conn.send("GET", "/v1/app/db", token_header()).status, 200);
  EXPECT_EQ(conn.send("GET", "/v1/app/db?refreshNow=1", token_header()).status, 200);
  const std::string log = emu_->requests("vaultra.GetSecretValue");
  EXPECT_EQ(std::count(log.begin(), log.end(), '{') > 0, true);
  std::size_t n = 0;
  for (std::size_t p = 0; (p = log.find("\"seq\"", p)) != std::string::npos; ++p) ++n;
  EXPECT_EQ(n, 2u);
}

TEST_F(VaultraAgent, RoleClientsUpToMaxRoles) {
  const int port = start("max_roles = 1\n");
  ASSERT_GT(port, 0) << output();
  Conn conn(port);
  Reply r = conn.send("GET", "/v1/app/db?roleQrn=" + std::string(kRole), token_header());
  EXPECT_EQ(r.status, 200) << r.body;
  r = conn.send("GET", "/v1/app/db?roleQrn=qrn:nimbra:iam::123456789012:role/other",
                token_header());
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(
      r.body,
      R"({"__type":"MaxRolesExceeded","message":"The maximum number of assumed roles (1) has been reached. Unable to assume the following role to create a client: qrn:nimbra:iam::123456789012:role/other"})");
  // The present role keeps being served; a request without a role is never refused.
  EXPECT_EQ(conn.send("GET", "/v1/app/db?roleQrn=" + std::string(kRole), token_header()).status,
            200);
  EXPECT_EQ(conn.send("GET", "/v1/app/api-key", token_header()).status, 200);
  EXPECT_THAT(output(), HasSubstr("Created new role client (1/1)"));
}

// With a failover region configured, the agent's own and the role's credentials go through
// the failover provider; a healthy primary serves everything.
TEST_F(VaultraAgent, FailoverRegionConfigured) {
  // The primary has half the operation time-out before the failover is tried: stretched (from
  // its 3,000-ms default) for instrumented builds, so that a healthy but slowed primary is not
  // taken for a failed one.
  const auto timeout_ms = std::min<std::int64_t>(
      test_support::scaled_limit(std::chrono::milliseconds(3000)).count(), 25000);
  const int port = start(
      "[capabilities.vaultra.failover]\ndefault_failover_region = \"zz-west-2\"\n"
      "operation_timeout_ms = " +
      std::to_string(timeout_ms) + "\n");
  ASSERT_GT(port, 0) << output();
  Conn conn(port);
  EXPECT_EQ(conn.send("GET", "/v1/app/db", token_header()).status, 200);
  Reply r = conn.send("GET", "/v1/app/api-key?roleQrn=" + std::string(kRole), token_header());
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(output().find("failover=true"), std::string::npos);
}

TEST_F(VaultraAgent, RoleThatCannotBeAssumedIs403) {
  const int port = start();
  ASSERT_GT(port, 0) << output();
  Conn conn(port);
  const std::string role = "qrn:nimbra:iam::123456789012:role/unknown";
  Reply r = conn.send("GET", "/v1/app/db?roleQrn=" + role, token_header());
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(
      r.body,
      R"({"__type":"AccessDeniedException","message":"Failed to create caching client from role: )" +
          role + "\"}");
  // The log line carries the cause, not only the outermost "dispatch failure".
  EXPECT_THAT(output(), HasSubstr("Failed to create role client for " + role +
                                  ": dispatch failure: other: an error occurred while loading "
                                  "credentials: service error: unhandled error (AccessDenied)"));
}

TEST_F(VaultraAgent, ConnectionLimit) {
  const int port = start("max_conn = 1\n");
  ASSERT_GT(port, 0) << output();
  Conn a(port), b(port), c(port), d(port);
  EXPECT_EQ(a.send("GET", "/v1/app/db", token_header()).status, 200);
  Reply over = b.send("GET", "/v1/app/db", token_header());
  EXPECT_EQ(over.status, 429);
  EXPECT_EQ(over.body, "Connection limit exceeded");
  EXPECT_EQ(b.send("GET", "/ping").status, 200);
  EXPECT_EQ(c.send("GET", "/ping").status, 200);
  EXPECT_EQ(d.send("GET", "/ping").status, 429);
  EXPECT_EQ(d.send("POST", "/nothing").status, 429);  // before the token and method checks
}

// The short form of bench/agent/load.sh: connections held up to the limit and more above it;
// every request is answered, the ones over the limit exactly with the 429 answer.
TEST_F(VaultraAgent, HeldConnectionsAndOverLimit) {
  constexpr int kHeld = 80, kOver = 20;
  const int port = start("max_conn = " + std::to_string(kHeld) + "\n");
  ASSERT_GT(port, 0) << output();
  std::vector<std::unique_ptr<Conn>> held, over;
  for (int i = 0; i < kHeld; ++i) {
    held.push_back(std::make_unique<Conn>(port));
    ASSERT_TRUE(held.back()->ok());
    ASSERT_EQ(held.back()->send("GET", "/v1/app/db", token_header()).status, 200) << i;
  }
  for (int i = 0; i < kOver; ++i) {
    over.push_back(std::make_unique<Conn>(port));
    Reply r = over.back()->send("GET", "/v1/app/db", token_header());
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(r.body, "Connection limit exceeded");
  }
  for (int round = 0; round < 3; ++round) {
    for (auto& c : held) EXPECT_EQ(c->send("GET", "/v1/app/db", token_header()).status, 200);
    for (auto& c : over) EXPECT_EQ(c->send("GET", "/v1/app/db", token_header()).status, 429);
  }
}

TEST_F(VaultraAgent, StartUpTokenErrors) {
  auto e = env();
  e.erase("NIMBRA_TOKEN");
  ASSERT_EQ(start("", e), 0);
  auto r = child_->wait();
  EXPECT_NE(r.status, 0);
  EXPECT_THAT(r.err + r.out,
              HasSubstr("Could not read SSRF token variable(s) [\"NIMBRA_TOKEN\", "
                        "\"NIMBRA_SESSION_TOKEN\", \"NIMBRA_CONTAINER_AUTHORIZATION_TOKEN\"]: "
                        "environment variable not found"));

  e["NIMBRA_TOKEN"] = "  ";
  e["NIMBRA_SESSION_TOKEN"] = "good";
  ASSERT_EQ(start("", e), 0);
  r = child_->wait();
  EXPECT_THAT(r.err + r.out, HasSubstr(": NIMBRA_TOKEN is set, but the SSRF token is empty"));

  // The file form: the token trimmed of blanks and a byte-order mark.
  std::ofstream(dir_ / "token") << "\xEF\xBB\xBF tok \n";
  e["NIMBRA_TOKEN"] = "file://" + (dir_ / "token").string();
  const int port = start("", e);
  ASSERT_GT(port, 0) << output();
  Conn conn(port);
  EXPECT_EQ(conn.send("GET", "/v1/app/db", {{"X-Vault-Token", "tok"}}).status, 200);
}

// Requests that cannot be served as HTTP/1.1 get the status RFC 9112 gives them, and the
// connection is closed after it; nothing is logged for them.
TEST_F(VaultraAgent, MalformedRequestsGetAStatusAndTheConnectionCloses) {
  const int port = start();
  ASSERT_GT(port, 0) << output();
  const std::string get = "GET /ping HTTP/1.1\r\nHost: x\r\n";
  struct Case {
    std::string name, bytes, status_line;
  };
  const Case cases[] = {
      {"unknown transfer coding", get + "Transfer-Encoding: xchunked\r\n\r\n",
       "HTTP/1.1 501 Not Implemented"},
      {"coding before chunked", get + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 501 Not Implemented"},
      {"length and transfer coding",
       get + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"two lengths", get + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       "HTTP/1.1 400 Bad Request"},
      {"negative length", get + "Content-Length: -1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"bare line feeds", "GET /ping HTTP/1.1\nHost: x\n\n", "HTTP/1.1 400 Bad Request"},
      {"no version", "GET /ping\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"TLS client hello", std::string("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03", 11),
       "HTTP/1.1 400 Bad Request"},
      {"unknown version", "GET /ping HTTP/2.0\r\nHost: x\r\n\r\n",
       "HTTP/1.1 505 HTTP Version Not Supported"},
      {"headers over the limit", get + "X-Big: " + std::string(400'000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      // Fields within the whole limit, each too large for one field: no token needed.
      {"field value of 65,534 bytes", get + "X-Big: " + std::string(65'534, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"field name of 65,534 bytes", get + std::string(65'534, 'X') + ": v\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"trailer field of 65,534 bytes",
       get + "Transfer-Encoding: chunked\r\n\r\n0\r\nX-Big: " + std::string(65'534, 'a') +
           "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answer = raw_exchange(port, c.bytes);
    EXPECT_TRUE(answer.starts_with(c.status_line + "\r\n")) << answer.substr(0, 200);
    EXPECT_THAT(answer, HasSubstr("Connection: close\r\n"));
  }
  // The agent is still there, and a well-formed chunked request is served.
  EXPECT_TRUE(raw_exchange(port, get + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                                       "0\r\n\r\n")
                  .starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(raw_exchange(port, get + "X-Fits: " + std::string(65'533, 'a') +
                                     "\r\nConnection: close\r\n\r\n")
                  .starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(output(), Not(HasSubstr("Failed to serve connection")));
}

// A connection cut at its time limit while its request waits on the secret store gives up the
// request and its slot at once, not when the store answers.
TEST_F(VaultraAgent, ConnectionCutAtItsLimitReleasesItsSlot) {
  // The limit shortened to 3 seconds, so the test does not wait out the full minute.
  auto e = env();
  e["KEYSTEAD_CONNECTION_LIMIT_SECONDS"] = "3";
  const int port = start("max_conn = 1\n", e);
  ASSERT_GT(port, 0) << output();
  emu_->add_fault(R"({"operation":"vaultra.GetSecretValue","kind":"delay","delay_ms":110000})");
  const auto begin = std::chrono::steady_clock::now();
  const std::string cut = raw_exchange(
      port,
      "GET /v1/app/db HTTP/1.1\r\nHost: x\r\nX-Vault-Token: " + std::string(kToken) + "\r\n\r\n",
      std::chrono::seconds(100));
  const auto waited = std::chrono::steady_clock::now() - begin;
  EXPECT_EQ(cut, "");  // dropped without an answer
  EXPECT_GE(waited, std::chrono::seconds(3));
  EXPECT_LT(waited, std::chrono::seconds(60));
  // Logged once, as the time-out: the cancellation that cut the request is no second failure.
  const std::string out = output();
  const auto first = out.find("Failed to serve connection: ");
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_EQ(out.find("Failed to serve connection: ", first + 1), std::string::npos) << out;
  emu_->clear_faults();
  // The slot is free: a new connection is served, not refused with 429.
  Conn next(port);
  ASSERT_TRUE(next.ok());
  Reply r = next.send("GET", "/v1/app/db", token_header());
  EXPECT_EQ(r.status, 200) << r.body;
}

// Delays of the secret store's answers to GetSecretValue, each drawn from [low, high] ms: one
// fault per answer, then `low` for every answer after them.
std::string random_delays(int count, int low, int high, std::mt19937& random) {
  std::uniform_int_distribution<int> ms(low, high);
  std::string faults = "[";
  for (int i = 0; i < count; ++i) {
    faults += R"({"operation":"vaultra.GetSecretValue","kind":"delay","times":1,"delay_ms":)" +
              std::to_string(ms(random)) + "},";
  }
  faults += R"({"operation":"vaultra.GetSecretValue","kind":"delay","times":-1,"delay_ms":)" +
            std::to_string(low) + "}]";
  return faults;
}

// Clients that each send requests on a keep-alive connection (a new one once it is cut) until
// stopped: requests the store must answer (refreshNow), so they wait on it. A request gets 200 or
// is cut without an answer; anything else counts as wrong.
class Clients {
 public:
  Clients(int port, int count) {
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([this, port] {
        while (!stop_.load()) {
          Conn conn(port);
          if (!conn.ok()) {  // the agent has stopped
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
          }
          // Keep-alive: the next request goes out as soon as one is answered, until the
          // connection is cut.
          while (!stop_.load()) {
            const Reply r =
                conn.send("GET", "/vaultra/get?secretId=app/db&refreshNow=true", token_header());
            if (r.status == 0) break;
            if (r.status != 200) ++wrong_;
          }
        }
      });
    }
  }
  ~Clients() { join(); }
  void join() {
    stop_.store(true);
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  int wrong() const { return wrong_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> wrong_{0};
  std::vector<std::thread> threads_;
};

// The exit of a child that has ended, or nothing while it runs.
std::optional<std::string> ended(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, WNOHANG) != pid) return std::nullopt;
  return WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                             : "exit " + std::to_string(WEXITSTATUS(status));
}

// Requests whose answer arrives about when their connection reaches its time limit: the cut and
// the answer race, each one on its own thread, and whichever comes second must find the request
// still there. (It once found its state freed and ended the agent with SIGSEGV.)
TEST_F(VaultraAgent, AnswersRacingTheirConnectionCutNeverEndTheAgent) {
  auto e = env();
  e["KEYSTEAD_CONNECTION_LIMIT_SECONDS"] = "1";
  const int port = start("max_conn = 200\n", e);
  ASSERT_GT(port, 0) << output();
  std::mt19937 random(std::random_device{}());
  emu_->add_fault(random_delays(1000, 975, 1005, random));
  {
    Clients clients(port, 48);
    std::this_thread::sleep_for(std::chrono::seconds(6));
    clients.join();
    EXPECT_EQ(clients.wrong(), 0);
  }
  const auto exit = ended(child_->pid());
  ASSERT_FALSE(exit) << *exit << "\n" << output();
  emu_->clear_faults();
  Conn next(port);
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next.send("GET", "/v1/app/db", token_header()).status, 200);
}

// A stop while requests wait on the secret store ends the agent cleanly, at whatever moment it
// comes.
TEST_F(VaultraAgent, AStopWithRequestsInFlightExitsCleanly) {
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> stop_after_ms(300, 1500);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    emu_->clear_faults();
    const int port = start();
    ASSERT_GT(port, 0) << output();
    emu_->add_fault(random_delays(200, 100, 400, random));
    Clients clients(port, 32);
    std::this_thread::sleep_for(std::chrono::milliseconds(stop_after_ms(random)));
    child_->signal(SIGTERM);
    const ChildResult r = child_->wait(std::chrono::seconds(20));
    clients.join();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(clients.wrong(), 0);
  }
}

// Connections in TIME_WAIT whose local end is 127.0.0.1:`port`.
int time_wait_on(int port) {
  std::istringstream table(read_text("/proc/net/tcp"));
  std::string line;
  std::getline(table, line);  // the heading
  int n = 0;
  char local[64], remote[64], state[8];
  while (std::getline(table, line)) {
    if (std::sscanf(line.c_str(), "%*s %63s %63s %7s", local, remote, state) != 3) continue;
    const std::string l(local);
    const auto colon = l.find(':');
    if (colon != std::string::npos && std::stoi(l.substr(colon + 1), nullptr, 16) == port &&
        std::string(state) == "06")
      ++n;
  }
  return n;
}

// A restart on the same port binds at once, though the last run closed connections first (as it
// does after a malformed request) and left them in TIME_WAIT; while an agent listens on a port, a
// second one there still fails.
TEST_F(VaultraAgent, RestartAtOnceOnTheSamePort) {
  const int port = start("validate_credentials = false\n");
  ASSERT_GT(port, 0) << output();
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(raw_exchange(port, "GET /ping\r\n\r\n").starts_with("HTTP/1.1 400 "));
  }
  child_->signal(SIGTERM);
  EXPECT_EQ(child_->wait().status, 0);
  ASSERT_GT(time_wait_on(port), 0);  // the condition this test is about
  http_port_ = port;
  EXPECT_EQ(start("validate_credentials = false\n"), port) << output();

  const fs::path second = dir_ / "second";
  fs::create_directories(second);
  ChildProcess other(kExe, {"vlt", "start", "-c", (dir_ / "config.toml").string()}, second, env());
  auto r = other.wait(std::chrono::seconds(20));
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("Could not bind to 127.0.0.1:" + std::to_string(port) +
                               ": Address already in use"));
}

// True while `pid` runs (a zombie has ended).
bool running(pid_t pid) {
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  const auto paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

// A stop while the agent starts is a clean stop at once, whatever the start waits on: a slow
// credential helper (which is ended with the agent) or the caller-identity check.
TEST_F(VaultraAgent, StopDuringStartUpEndsAtOnceAndCleanly) {
  const fs::path helper = dir_ / "helper.sh";
  const fs::path helper_pid = dir_ / "helper.pid";
  std::ofstream(helper) << "echo $$ > " << helper_pid.string() << ".tmp\nmv " << helper_pid.string()
                        << ".tmp " << helper_pid.string()
                        << "\nsleep 60\necho '{\"Version\": 1}'\n";
  std::ofstream(dir_ / "profile") << "[default]\ncredential_process = /bin/sh " << helper.string()
                                  << "\n";
  struct Case {
    std::string name;
    bool helper;  // else the identity call is held by the service
  };
  for (const Case& c : {Case{"slow credential helper", true}, Case{"held identity call", false}}) {
    SCOPED_TRACE(c.name);
    auto e = env();
    if (c.helper) {
      e.erase("NIMBRA_ACCESS_KEY_ID");
      e.erase("NIMBRA_SECRET_ACCESS_KEY");
      e["NIMBRA_CONFIG_FILE"] = (dir_ / "profile").string();
      e["NIMBRA_SHARED_CREDENTIALS_FILE"] = (dir_ / "none").string();
    } else {
      emu_->add_fault(R"({"operation":"ixu.GetCallerIdentity","kind":"delay","delay_ms":60000})");
    }
    launch("", e);
    const bool waiting = ChildProcess::poll_until([&] {
      return c.helper ? fs::exists(helper_pid)
                      : output().find("using default SDK credential chain") != std::string::npos;
    });
    ASSERT_TRUE(waiting) << output();
    std::this_thread::sleep_for(std::chrono::seconds(2));  // well into the wait
    const auto stopped_at = std::chrono::steady_clock::now();
    child_->signal(SIGTERM);
    auto r = child_->wait(std::chrono::seconds(30));
    const auto took = std::chrono::steady_clock::now() - stopped_at;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_LT(took, std::chrono::seconds(5));  // not the 15-second grace
    EXPECT_THAT(r.out, HasSubstr("Vaultra workload shutting down"));
    if (c.helper) {
      const pid_t pid = std::stoi(read_text(helper_pid));
      EXPECT_TRUE(ChildProcess::poll_until([&] { return !running(pid); }, std::chrono::seconds(3)))
          << "the credential helper outlived the agent";
    }
    emu_->clear_faults();
  }
}

// The agent raises its open-file limit as far as max_conn needs, and says so when it cannot.
TEST_F(VaultraAgent, OpenFileLimitFollowsMaxConn) {
  auto run_limited = [&](const std::string& nofile, int max_conn) {
    const fs::path cfg = dir_ / "limited.toml";
    std::ofstream(cfg) << "[logging]\nlog_to_file = false\n[capabilities.vaultra]\nhttp_port = 0\n"
                          "max_conn = "
                       << max_conn << "\n";
    child_ = std::make_unique<ChildProcess>(
        "/usr/bin/prlimit",
        std::vector<std::string>{"--nofile=" + nofile, kExe, "vlt", "start", "-c", cfg.string()},
        dir_, env());
    return ChildProcess::poll_until(
        [&] { return output().find("listening on http://") != std::string::npos; });
  };
  if (::access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "no prlimit";
  ASSERT_TRUE(run_limited("64:4096", 500)) << output();
  const std::string limits = read_text("/proc/" + std::to_string(child_->pid()) + "/limits");
  EXPECT_THAT(limits, ::testing::ContainsRegex("Max open files +1064 +4096"));
  EXPECT_THAT(output(), Not(HasSubstr("open files")));
  child_.reset();
  ASSERT_TRUE(run_limited("64:256", 1000)) << output();
  EXPECT_THAT(output(), HasSubstr("max_conn = 1000 needs about 2064 open files, but this process "
                                  "may open at most 256 (hard limit 256)"));
  // Out of descriptors, the failing accepts are logged about once a second, not in a flood.
  const int port = [&] {
    const std::string out = output();
    const auto at = out.find("listening on http://127.0.0.1:");
    return at == std::string::npos ? 0 : std::stoi(out.substr(at + 30));
  }();
  ASSERT_GT(port, 0);
  std::vector<std::unique_ptr<Conn>> many;
  for (int i = 0; i < 300; ++i) many.push_back(std::make_unique<Conn>(port));
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const std::string out = output();
  std::size_t lines = 0;
  for (std::size_t p = 0; (p = out.find("Could not accept connection: ", p)) != std::string::npos;
       ++p)
    ++lines;
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, 5u);
}

// Every descriptor the agent holds, its pooled connection to the cloud among them, is
// close-on-exec.
TEST_F(VaultraAgent, EveryDescriptorIsCloseOnExec) {
  const int port = start();
  ASSERT_GT(port, 0) << output();
  Conn conn(port);
  ASSERT_EQ(conn.send("GET", "/v1/app/db", token_header()).status, 200);
  const fs::path fdinfo = "/proc/" + std::to_string(child_->pid()) + "/fdinfo";
  std::size_t checked = 0;
  for (const auto& e : fs::directory_iterator(fdinfo)) {
    const int fd = std::stoi(e.path().filename().string());
    if (fd <= 2) continue;
    const std::string info = read_text(e.path());
    const auto at = info.find("flags:");
    if (at == std::string::npos) continue;  // closed meanwhile
    const unsigned long flags = std::stoul(info.substr(at + 6), nullptr, 8);
    std::error_code ec;
    const auto target = fs::read_symlink(
        "/proc/" + std::to_string(child_->pid()) + "/fd/" + std::to_string(fd), ec);
    EXPECT_NE(flags & 02000000, 0u) << "descriptor " << fd << " -> " << target.string();
    ++checked;
  }
  EXPECT_GE(checked, 3u);  // at least the listener, the client's connection and the pool's
}

// Files named at start that are not regular files are refused at once with the path (and the
// variable where the reader names it); nothing waits on a FIFO or streams a device.
TEST_F(VaultraAgent, StartUpReadsRefuseFilesThatAreNotRegular) {
  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path cert_dir = dir_ / "certs";
  fs::create_directories(cert_dir);
  ASSERT_EQ(::mkfifo((cert_dir / "ca.pem").c_str(), 0600), 0);
  struct Case {
    std::string variable, value, extra;
    bool starts;           // the agent still starts (the file was optional)
    std::string expected;  // in the terminal or the log
  };
  const Case cases[] = {
      {"NIMBRA_TOKEN", "file://" + fifo.string(), "", false,
       "cannot read the file '" + fifo.string() + "' named by NIMBRA_TOKEN: not a regular file"},
      {"NIMBRA_TOKEN", "file:///dev/zero", "", false,
       "cannot read the file '/dev/zero' named by NIMBRA_TOKEN: not a regular file"},
      {"NIMBRA_CONFIG_FILE", fifo.string(), "", true,
       "failed to read config file path=" + fifo.string() + " error=not a regular file"},
      {"NIMBRA_SHARED_CREDENTIALS_FILE", "/dev/zero", "", true,
       "failed to read config file path=/dev/zero error=not a regular file"},
      {"FORGEL_CLIENT_SDK_CUSTOM_PARTITION", fifo.string(), "", false,
       "cannot read the file '" + fifo.string() +
           "' named by FORGEL_CLIENT_SDK_CUSTOM_PARTITION: not a regular file"},
      {"", "", "credentials_file_path = \"" + fifo.string() + "\"\n", true,
       "Configured credentials_file_path is not a regular file: " + fifo.string()},
      {"", "", "credentials_file_path = \"" + fifo.string() + "\"\n", true,
       "could not read file `" + fifo.string() + "`: not a regular file"},
      // The trust store: the file is refused, the entry of the directory skipped.
      {"SSL_CERT_FILE", fifo.string(), "", true,
       "could not load PEM file \"" + fifo.string() + "\": not a regular file"},
      {"SSL_CERT_DIR", cert_dir.string(), "", true,
       "skipped \"" + (cert_dir / "ca.pem").string() + "\": not a regular file"},
      {"OPENSSL_CONF", fifo.string(), "", true,
       "OPENSSL_CONF names '" + fifo.string() +
           "', which is not a regular file: no OpenSSL configuration is read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable + c.extra);
    auto e = env();
    if (!c.variable.empty()) e[c.variable] = c.value;
    const int port = start(c.extra, e);
    if (c.starts) {
      EXPECT_GT(port, 0) << output();
      child_->signal(SIGTERM);
    } else {
      EXPECT_EQ(port, 0) << output();
    }
    auto r = child_->wait(std::chrono::seconds(20));
    EXPECT_NE(r.status, -SIGKILL) << "hung";
    EXPECT_THAT(r.out + r.err, HasSubstr(c.expected));
  }
}

// A start that fails says what failed, why, and where the log is.
TEST_F(VaultraAgent, StartUpFailureNamesItsCauseAndTheLog) {
  const fs::path cfg = dir_ / "nocreds.toml";
  std::ofstream(cfg) << "[capabilities.vaultra]\nhttp_port = 0\n";
  std::map<std::string, std::string> e{{"PATH", "/usr/bin:/bin"},
                                       {"HOME", dir_.string()},
                                       {"NIMBRA_TOKEN", std::string(kToken)},
                                       {"NIMBRA_VEXO_METADATA_DISABLED", "true"},
                                       {"NIMBRA_REGION", "us-east-1"},
                                       {"NIMBRA_ENDPOINT_URL", emu_->url()}};
  ChildProcess child(kExe, {"vlt", "start", "-c", cfg.string()}, dir_, e);
  auto r = child.wait(std::chrono::seconds(30));
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
  EXPECT_THAT(r.err, HasSubstr("\n  caused by: "));
  EXPECT_THAT(r.err, HasSubstr("The secret-store agent (vlt start) stopped with this error; its "
                               "log is " +
                               (dir_ / "logs" / "vaultra_provider.log").string() + ".\n"));
}

}  // namespace
}  // namespace keystead
