/*
 * Tests host identity detection. probe_identity looks for a Zephra function in the environment,
 * Dockra task metadata over HTTP, a Podana service account token and a Vexo instance document, and
 * each parser is also tested alone. sources() replaces the process environment with a map and
 * empties the token files and document callback, so a test enables only what it sets.
 * OneShotServer stands on a local port for the task metadata endpoint. IdentityHolder keeps the
 * first identity found and pauses after a failure before probing again.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "async/coro.h"
#include "common/logging/capture.h"
#include "common/telemetry/identity.h"
#include "common/telemetry/records.h"
#include "sdk/forgel-types/base64.h"

namespace keystead::telemetry {
namespace {

namespace asio = boost::asio;
using logging::testing::ScopedLogCapture;

// Runs one coroutine to completion on io, rethrowing its exception; restart clears a stop left by
// an earlier call.
template <class T>
T run(asio::io_context& io, async::Future<T> f) {
  std::optional<T> out;
  asio::co_spawn(io, std::move(f), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out = std::move(v);
    io.stop();
  });
  io.restart();
  io.run();
  return std::move(*out);
}

// The lookup copies env, so the map outlives the call. The token files and the document callback
// are emptied, so only the given variables count.
IdentitySources sources(std::map<std::string, std::string> env) {
  auto s = IdentitySources::system();
  s.env = [env](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  s.token_files.clear();
  s.instance_document = nullptr;
  return s;
}

// Serves one fixed answer per connection and closes it; counts connections.
struct OneShotServer {
  asio::io_context& io;
  // Port 0 lets the system pick a free port, which port() reads back.
  asio::ip::tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
  std::string answer;
  int connections = 0;
  std::string last_request;

  // Serves one connection at a time. It reads up to the blank line ending the request, keeps that
  // in last_request, writes answer, and closes the socket as it leaves scope. answer is read per
  // connection, so tests can change it between probes.
  void start() {
    asio::co_spawn(
        io,
        [this]() -> async::Future<void> {
          for (;;) {
            auto socket = co_await acceptor.async_accept(asio::use_awaitable);
            ++connections;
            std::string buf;
            co_await asio::async_read_until(socket, asio::dynamic_buffer(buf), "\r\n\r\n",
                                            asio::use_awaitable);
            last_request = buf;
            co_await asio::async_write(socket, asio::buffer(answer), asio::use_awaitable);
          }
        },
        asio::detached);
  }
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
};

TEST(HostIdentity, ZephraWinsAndNeedsAllThree) {
  asio::io_context io;
  // Name, version and region together make the Zephra identity "fn:7", which wins over the
  // Kubernetes variable.
  auto id = run(io, probe_identity(sources({{"NIMBRA_ZEPHRA_FUNCTION_NAME", "fn"},
                                            {"NIMBRA_ZEPHRA_FUNCTION_VERSION", "7"},
                                            {"NIMBRA_REGION", "eu-west-1"},
                                            {"KUBERNETES_SERVICE_HOST", "x"}})));
  ASSERT_TRUE(id);
  EXPECT_EQ(id->host_id, "fn:7");
  EXPECT_EQ(id->region, "eu-west-1");
  EXPECT_EQ(id->deployment_type, DeploymentType::Zephra);
  // The boot nonce is a random UUID v4 in text form: 36 characters, with the version digit 4 at
  // index 14.
  EXPECT_EQ(id->boot_nonce.size(), 36u);
  EXPECT_EQ(id->boot_nonce[14], '4');

  // An empty version skips Zephra; the old Dockra variable alone ends with nothing.
  EXPECT_FALSE(run(io, probe_identity(sources({{"NIMBRA_ZEPHRA_FUNCTION_NAME", "fn"},
                                               {"NIMBRA_ZEPHRA_FUNCTION_VERSION", ""},
                                               {"NIMBRA_REGION", "eu-west-1"},
                                               {"DOCKRA_CONTAINER_METADATA_URI", "x"}}))));
}

TEST(HostIdentity, TaskMetadataPathsAndDocuments) {
  EXPECT_FALSE(task_metadata_path("http://169.254.170.2/v4/"));
  EXPECT_FALSE(task_metadata_path("http://169.254.170.2/v4/abc/"));
  EXPECT_FALSE(task_metadata_path("https://169.254.170.2/v4/abc"));
  EXPECT_FALSE(task_metadata_path("http://10.0.0.1/v4/abc"));
  EXPECT_EQ(*task_metadata_path("http://169.254.170.2/v4/ABC-def"), "/v4/ABC-def/task");

  // Containers without networks are skipped, and a network mode is reported only when every listed
  // mode agrees. The region is the QRN's fourth field.
  auto id = identity_from_task(
      R"({"TaskQRN":"qrn:nimbra:dockra:us-west-2:111:task/cluster/0abc","Containers":[
        {"Networks":[{"NetworkMode":"awsvpc"}]},{"Networks":[]},{"Networks":[{"NetworkMode":"awsvpc"}]}]})");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->host_id, "qrn:nimbra:dockra:us-west-2:111:task/cluster/0abc");
  EXPECT_EQ(id->region, "us-west-2");
  EXPECT_EQ(*id->network_mode, "awsvpc");
  auto mixed = identity_from_task(
      R"({"TaskQRN":"qrn:nimbra:dockra:r:1:task/x","Containers":[{"Networks":[{"NetworkMode":"a"},{"NetworkMode":"b"}]}]})");
  ASSERT_TRUE(mixed);
  EXPECT_FALSE(mixed->network_mode);
  // These are refused: an extra QRN field, a service other than dockra, a resource outside task/,
  // and no TaskQRN.
  for (const char* bad :
       {R"({"TaskQRN":"qrn:nimbra:dockra:r:1:x:task/x"})",
        R"({"TaskQRN":"qrn:nimbra:other:r:1:task/x"})",
        R"({"TaskQRN":"qrn:nimbra:dockra:r:1:container/x"})", R"({"Containers":[]})"}) {
    EXPECT_FALSE(identity_from_task(bad)) << bad;
  }
}

TEST(HostIdentity, TaskMetadataOverTcp) {
  asio::io_context io;
  OneShotServer server{io};
  server.answer =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n"
      R"({"TaskQRN":"qrn:nimbra:dockra:us-west-2:111:task/c/1"})";
  server.start();
  auto s = sources({{"DOCKRA_CONTAINER_METADATA_URI_V4", "http://169.254.170.2/v4/abc"},
                    {"KUBERNETES_SERVICE_HOST", "x"}});
  // Host and port send the connection to the local server, while the request's Host header keeps
  // the metadata address.
  s.task_metadata_host = "127.0.0.1";
  s.task_metadata_port = server.port();
  auto id = run(io, probe_identity(s));
  ASSERT_TRUE(id);
  EXPECT_EQ(id->deployment_type, DeploymentType::Dockra);
  EXPECT_EQ(server.last_request, "GET /v4/abc/task HTTP/1.0\r\nHost: 169.254.170.2\r\n\r\n");

  ScopedLogCapture logs;
  server.answer = "HTTP/1.1 404 Not Found\r\n\r\n";
  EXPECT_FALSE(run(io, probe_identity(s)));
  // A status other than 200 fails the probe and logs the status word.
  EXPECT_EQ(logs.records().back().message, "Dockra task metadata: HTTP status Some(\"404\")");
  // Words are split at any Unicode white space: here a no-break space.
  server.answer = "HTTP/1.1\u00a0404 Not Found\r\n\r\n";
  EXPECT_FALSE(run(io, probe_identity(s)));
  EXPECT_EQ(logs.records().back().message, "Dockra task metadata: HTTP status Some(\"404\")");
  // The server closes after headers without a blank line, which the probe reports as having no end
  // of headers.
  server.answer = "HTTP/1.1 200 OK\r\n";
  EXPECT_FALSE(run(io, probe_identity(s)));
  EXPECT_EQ(logs.records().back().message, "Dockra task metadata: response has no end of headers");
}

// Builds a token with a fixed header, a base64url payload without padding and a placeholder
// signature.
std::string jwt(const std::string& payload) {
  auto b64 = forgel::base64::encode(payload);
  for (auto& c : b64) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return "eyJhbGciOiJSUzI1NiJ9." + b64 + ".sig";
}

std::string claims(std::string uid, std::string iss) {
  return R"({"kubernetes.io":{"namespace":"ns","pod":{"name":"web","uid":")" + uid +
         R"("}},"iss":")" + iss + R"("})";
}

TEST(HostIdentity, ServiceAccountTokens) {
  const std::string iss = "https://oidc.pda.us-east-1.nimbra.cloud/id/ABCdef0123";
  // The uid loses its braces and is lowercased; the host id is namespace/pod/uid, and the region
  // comes from the issuer host.
  auto id = identity_from_token_claims(claims("{0A1B2C3D-0000-4000-8000-00000000ABCD}", iss));
  ASSERT_TRUE(id);
  EXPECT_EQ(id->host_id, "ns/web/0a1b2c3d-0000-4000-8000-00000000abcd");
  EXPECT_EQ(id->region, "us-east-1");
  // The third token file below has this same hyphenless uid with the good issuer and succeeds, so
  // this refusal comes from the issuer whose id path is "g".
  EXPECT_FALSE(identity_from_token_claims(
      claims("0a1b2c3d000040008000000000000000", "https://oidc.pda.us-east-1.nimbra.cloud/id/g")));
  // The issuer host: a fixed prefix, the region, and a DNS suffix of the commercial, China or EU
  // partition (regular or dual-stack form).
  struct IssuerCase {
    const char* host;
    std::optional<std::string> region;
  } issuer_cases[] = {
      {"oidc.pda.us-east-1.nimbra.cloud", "us-east-1"},
      {"oidc.pda.cn-north-1.nimbra.cloud.cn", "cn-north-1"},
      {"oidc.pda.eu-west-3.nimbra.eu", "eu-west-3"},
      {"oidc-pda.us-east-1.api.nimbra.cloud", "us-east-1"},
      {"oidc-pda.cn-north-1.api.nimbra.cloud.cn", "cn-north-1"},
      {"oidc-pda.eu-west-3.api.nimbra.eu", "eu-west-3"},
      // A suffix of the other form, of another partition, or of no partition.
      {"oidc.pda.us-east-1.api.nimbra.cloud", std::nullopt},
      {"oidc-pda.us-east-1.nimbra.cloud.cn", std::nullopt},
      {"oidc.pda.us-east-1.iso.nimbra.cloud", std::nullopt},
      {"oidc.pda.us-east-1.nimbraapis.com", std::nullopt},
      // An empty region, or one that does not end in a digit.
      {"oidc.pda..nimbra.cloud", std::nullopt},
      {"oidc.pda.us-east.nimbra.cloud", std::nullopt},
      {"oidc.pda.nimbra.cloud", std::nullopt},
  };
  for (const auto& c : issuer_cases) EXPECT_EQ(region_from_issuer_host(c.host), c.region) << c.host;
  // A malformed payload part is refused; "e30" decodes to an empty JSON object.
  EXPECT_FALSE(decode_token_payload("abc.eyJ9=.x"));
  EXPECT_EQ(*decode_token_payload("a.e30"), "{}");

  auto dir = std::filesystem::temp_directory_path() / ("ksd-identity-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto write = [&](const std::string& name, const std::string& data) {
    std::ofstream(dir / name, std::ios::binary) << data;
    return (dir / name).string();
  };
  auto s = sources({{"KUBERNETES_SERVICE_HOST", ""}});
  // The missing file and the 65537-byte file are each skipped with a log line, and the third file
  // yields a Podana identity.
  s.token_files = {(dir / "missing").string(), write("big", std::string(65537, 'a')),
                   write("third", jwt(claims("0a1b2c3d000040008000000000000000", iss)))};
  ScopedLogCapture logs;
  asio::io_context io;
  auto found = run(io, probe_identity(s));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->deployment_type, DeploymentType::Podana);
  ASSERT_EQ(logs.records().size(), 2u);
  EXPECT_NE(logs.records()[1].message.find("larger than a token"), std::string::npos);

  // With only the missing file there is no identity, and a summary line follows.
  s.token_files = {(dir / "missing").string()};
  EXPECT_FALSE(run(io, probe_identity(s)));
  EXPECT_EQ(logs.records().back().message,
            "Podana: no service account token is from an Podana pod");
  std::filesystem::remove_all(dir);
}

TEST(HostIdentity, VexoDocumentAndSwitch) {
  // Extra keys are ignored; an empty instanceId or a missing region refuses the document.
  EXPECT_TRUE(identity_from_document(R"({"instanceId":"i-1","region":"r1","extra":1})"));
  EXPECT_FALSE(identity_from_document(R"({"instanceId":"","region":"r1"})"));
  EXPECT_FALSE(identity_from_document(R"({"instanceId":"i-1"})"));

  int asked = 0;
  // With the variable set to TRUE the document is never asked for; with "1" it is asked for once
  // and yields "i-9".
  auto s = sources({{"NIMBRA_VEXO_METADATA_DISABLED", "TRUE"}});
  s.instance_document = [&]() -> async::Future<InstanceDocumentAnswer> {
    ++asked;
    co_return InstanceDocumentAnswer{
        std::string(R"({"instanceId":"i-9","region":"r9"})"), {}, false};
  };
  asio::io_context io;
  EXPECT_FALSE(run(io, probe_identity(s)));
  EXPECT_EQ(asked, 0);
  auto on = sources({{"NIMBRA_VEXO_METADATA_DISABLED", "1"}});
  on.instance_document = s.instance_document;
  auto id = run(io, probe_identity(on));
  ASSERT_TRUE(id);
  EXPECT_EQ(id->host_id, "i-9");
  EXPECT_EQ(asked, 1);

  // The limit bounds the whole call: a document that never comes ends detection with the
  // time-out line, whatever the client's own limits are.
  auto slow = sources({});
  slow.instance_document_limit = std::chrono::milliseconds(20);
  slow.instance_document = []() -> async::Future<InstanceDocumentAnswer> {
    asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await never.async_wait(asio::use_awaitable);
    co_return InstanceDocumentAnswer{};
  };
  ScopedLogCapture logs;
  EXPECT_FALSE(run(io, probe_identity(slow)));
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_EQ(logs.records()[0].target, "nimbra_keystead_common::telemetry::identity::lumet");
  EXPECT_EQ(logs.records()[0].message, "Lumet instance identity document: no answer within 20ms");
  // The system default limit is 3 seconds.
  EXPECT_EQ(IdentitySources::system().instance_document_limit, std::chrono::seconds(3));
}

TEST(HostIdentity, HolderKeepsFirstAndPausesAfterFailure) {
  asio::io_context io;
  auto now = std::chrono::steady_clock::time_point{};
  int probes = 0;
  bool succeed = false;
  // The holder takes the probe and a clock function, so the pause after a failure can be tested by
  // moving now.
  IdentityHolder holder(
      [&]() -> async::Future<std::optional<HostIdentity>> {
        ++probes;
        if (!succeed) co_return std::nullopt;
        co_return HostIdentity{"h", "r1", random_uuid_v4(), std::nullopt, DeploymentType::Vexo};
      },
      [&] { return now; });
  ScopedLogCapture logs;
  // A failed probe logs that telemetry is disabled.
  EXPECT_FALSE(run(io, holder.get()));
  EXPECT_EQ(logs.records().back().message,
            "Telemetry identity: Cannot determine host identity, telemetry disabled. Ensure Lumet "
            "is accessible or running on supported Nimbra compute.");
  EXPECT_EQ(logs.records().back().target, "nimbra_keystead_common::telemetry::identity");
  succeed = true;
  // 899 seconds after the failure, get answers nothing without probing; at 900 seconds it probes
  // again.
  now += std::chrono::seconds(899);
  EXPECT_FALSE(run(io, holder.get()));
  EXPECT_EQ(probes, 1);
  now += std::chrono::seconds(1);
  // The identity is kept once found: the second get returns the same boot nonce without a third
  // probe.
  auto first = run(io, holder.get());
  auto second = run(io, holder.get());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->boot_nonce, second->boot_nonce);
  EXPECT_EQ(probes, 2);
}

}  // namespace
}  // namespace keystead::telemetry
