/*
 * Tests the telemetry HTTP call in three layers. classify_error_reply turns a status, headers and
 * optional CBOR body into an AttemptOutcome. sign_telemetry_request signs a request that has the
 * same headers the call would build. HttpTelemetryCall is driven against a started emulator. The
 * helpers cbor_map and text hand-build CBOR bodies, so each case controls the exact bytes the
 * classifier sees, and run drives one coroutine to completion on a caller-owned io_context that
 * the emulator test reuses for several attempts.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "async/coro.h"
#include "common/telemetry/call.h"
#include "common/telemetry/cbor.h"
#include "emulator/emulator_process.h"
#include "sdk/credential-types/credentials.h"
#include "sdk/forgel-http-client/client.h"

namespace keystead::telemetry {
namespace {

namespace asio = boost::asio;
using B = std::vector<std::uint8_t>;

// Builds a CBOR map with text-string keys and a header count equal to the number of entries. Each
// value is appended byte for byte, so the caller must pass an item that is already CBOR-encoded.
B cbor_map(std::initializer_list<std::pair<std::string, B>> entries) {
  B out;
  write_cbor_header(out, CborMajor::Map, entries.size());
  for (const auto& [k, v] : entries) {
    write_cbor_header(out, CborMajor::Text, k.size());
    out.insert(out.end(), k.begin(), k.end());
    out.insert(out.end(), v.begin(), v.end());
  }
  return out;
}

// Encodes one CBOR text string as a Text header carrying the byte length, then the raw bytes, with
// no check that they are valid UTF-8.
B text(std::string_view s) {
  B out;
  write_cbor_header(out, CborMajor::Text, s.size());
  out.insert(out.end(), s.begin(), s.end());
  return out;
}

// The delays are traced from these cases. Retry-after counts only on CBOR replies: a 429 with "5"
// and no protocol header gives 0. "120" is capped to 30 and "+7" gives 7. A header that is not a
// whole number ("7.5") falls back to the body's retryAfterSeconds. A value past 64 bits gives 0. A
// parseable "0" wins over a body value.
TEST(TelemetryCall, ClassifiesErrorReplies) {
  struct Case {
    std::uint16_t status;
    bool cbor;
    std::optional<std::string> retry_after;
    std::optional<B> body;
    SendError::Kind kind;
    // The reason is "HTTP <status>", followed by the body's __type when there is one. The type
    // loses everything up to its first '#' ("p#q#r" gives "q#r"), loses its ':' suffix, and has
    // trailing white space trimmed. "Throttling" and "ThrottlingException" make a 400 transient;
    // "Throttle" does not.
    std::string reason;
    // The 408 and 500 cases carry retry-after 10 yet expect 0, so being transient does not by
    // itself make the header count.
    std::uint64_t delay;
  } cases[] = {
      {300, false, {}, {}, SendError::Kind::Rejected, "HTTP 300", 0},
      {429, false, "5", {}, SendError::Kind::Transient, "HTTP 429", 0},
      {429, true, "120", {}, SendError::Kind::Transient, "HTTP 429", 30},
      {429, true, "+7", {}, SendError::Kind::Transient, "HTTP 429", 7},
      {429, true, "7.5", cbor_map({{"retryAfterSeconds", {0x04}}}), SendError::Kind::Transient,
       "HTTP 429", 4},
      {429, true, "18446744073709551616", {}, SendError::Kind::Transient, "HTTP 429", 0},
      {503,
       true,
       {},
       cbor_map({{"retryAfterSeconds", {0x07}}}),
       SendError::Kind::Transient,
       "HTTP 503",
       7},
      {503,
       true,
       {},
       cbor_map({{"retryAfterSeconds", {0x22}}}),
       SendError::Kind::Transient,
       "HTTP 503",
       0},
      {503, true, "0", cbor_map({{"retryAfterSeconds", {0x09}}}), SendError::Kind::Transient,
       "HTTP 503", 0},
      {408, true, "10", {}, SendError::Kind::Transient, "HTTP 408", 0},
      {500, true, "10", {}, SendError::Kind::Transient, "HTTP 500", 0},
      {400,
       true,
       {},
       cbor_map({{"__type", text("ns#ThrottlingException:detail")}}),
       SendError::Kind::Transient,
       "HTTP 400 ThrottlingException",
       0},
      {400,
       true,
       {},
       cbor_map({{"__type", text("Throttling")}}),
       SendError::Kind::Transient,
       "HTTP 400 Throttling",
       0},
      {400,
       true,
       {},
       cbor_map({{"__type", text("Throttle")}}),
       SendError::Kind::Rejected,
       "HTTP 400 Throttle",
       0},
      {404,
       true,
       {},
       cbor_map({{"__type", text("p#q#r")}}),
       SendError::Kind::Rejected,
       "HTTP 404 q#r",
       0},
      {404, true, {}, B{0xFF}, SendError::Kind::Rejected, "HTTP 404", 0},
      // Trailing white space of the type is trimmed, a no-break space and a tab included.
      {404,
       true,
       {},
       cbor_map({{"__type", text("NotFound\u00a0\t")}}),
       SendError::Kind::Rejected,
       "HTTP 404 NotFound",
       0},
  };
  for (const auto& c : cases) {
    forgel::Headers headers;
    // This header is what marks a reply as CBOR; without it, the 429 case's retry-after of 5 is
    // ignored.
    if (c.cbor) headers.append("forgel-protocol", "rpc-v2-cbor");
    if (c.retry_after) headers.append("retry-after", *c.retry_after);
    std::optional<std::span<const std::uint8_t>> body;
    // The span only views c.body, which stays alive because the loop holds a reference into cases.
    if (c.body) body = std::span<const std::uint8_t>(*c.body);
    auto outcome = classify_error_reply(c.status, headers, body);
    // Every case is an error reply, so a missing error ends the case before it is dereferenced.
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->kind, c.kind) << c.status << " " << c.reason;
    EXPECT_EQ(outcome.error->reason, c.reason);
    EXPECT_EQ(outcome.retry_after_seconds, c.delay) << c.reason;
  }
}

// Rebuilds the headers the call attaches before signing. content-length 3 matches the "abc" body
// the signing test passes. user-agent is set, but the expected SignedHeaders list leaves it out.
forgel::Request built_request(std::string_view endpoint) {
  forgel::Request r("POST", *forgel::Uri::parse(endpoint));
  r.headers.append("forgel-protocol", "rpc-v2-cbor");
  r.headers.append("content-type", "application/cbor");
  r.headers.append("accept", "application/cbor");
  r.headers.append("content-length", "3");
  r.headers.append("user-agent", std::string(kUserAgent));
  return r;
}

TEST(TelemetryCall, SigningHeadersAndRefusals) {
  const std::string endpoint =
      "https://localhost:8443/service/NimbraWorkloadTelemetryService/operation/"
      "PutCertificateTelemetry";
  auto body = forgel::Bytes::copy_from(std::string_view("abc"));
  // A fixed instant keeps x-qel-date, and so the signature input, the same on every run.
  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));

  auto plain = nimbra::Credentials::builder()
                   .access_key_id("AKID")
                   .secret_access_key("SECRET")
                   .provider_name("test")
                   .build();
  auto signed_plain =
      sign_telemetry_request(plain, "us-east-1", endpoint, built_request(endpoint), body, now);
  ASSERT_TRUE(signed_plain) << signed_plain.error().text();
  auto auth = signed_plain->headers.get("authorization");
  ASSERT_TRUE(auth);
  // The scope ends in region, workload-telemetry and nimbra4_request. Signed header names are
  // sorted and joined with ';', and host and x-qel-date come from signing, not from built_request.
  EXPECT_NE(auth->find("/us-east-1/workload-telemetry/nimbra4_request, SignedHeaders=accept;"
                       "content-length;content-type;forgel-protocol;host;x-qel-date, Signature="),
            std::string_view::npos)
      << *auth;
  // Without a session token, no security-token header is added.
  EXPECT_FALSE(signed_plain->headers.contains("x-qel-security-token"));

  auto with_token = nimbra::Credentials::builder()
                        .access_key_id("AKID")
                        .secret_access_key("SECRET")
                        .session_token(std::string("TOKEN"))
                        .provider_name("test")
                        .build();
  auto signed_token =
      sign_telemetry_request(with_token, "us-east-1", endpoint, built_request(endpoint), body, now);
  ASSERT_TRUE(signed_token);
  // With a session token, the header is added, flagged as sensitive, and signed right after
  // x-qel-date.
  EXPECT_TRUE(signed_token->headers.has_sensitive_value("x-qel-security-token"));
  EXPECT_NE(signed_token->headers.get("authorization")->find("x-qel-date;x-qel-security-token"),
            std::string_view::npos);

  // A control character in the access key id fails the attempt instead of ending the process.
  auto bad = nimbra::Credentials::builder()
                 .access_key_id("AK\nID")
                 .secret_access_key("SECRET")
                 .provider_name("test")
                 .build();
  auto refused =
      sign_telemetry_request(bad, "us-east-1", endpoint, built_request(endpoint), body, now);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("could not sign the request: "))
      << refused.error().text();
  // The failure is a TelemetryError of kind Signing whose text carries a fixed prefix.
  EXPECT_EQ(refused.error().kind(), TelemetryErrorKind::Signing);
}

// Runs one coroutine to completion on io. The handler rethrows any exception out of io.run, stores
// the value and stops the loop. restart clears a stop left by an earlier call. *out is read
// unchecked, so the future must complete before io runs out of work.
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

TEST(TelemetryCall, AgainstTheEmulator) {
  auto emulator = keystead::testing::Emulator::start();
  ASSERT_TRUE(emulator) << emulator.error();
  auto& emu = **emulator;
  // Pooled connections belong to the io_context that opened them: it must outlive the connector.
  asio::io_context io;
  auto connector = forgel::http::HttpConnectorBuilder().build();
  auto credentials = nimbra::SharedCredentialsProvider::from_credentials(
      nimbra::Credentials::builder()
          .access_key_id(emu.access_key_id())
          .secret_access_key(emu.secret_access_key())
          .provider_name("test")
          .build());
  // The operation path is appended to the emulator's base URL to form the full endpoint.
  const std::string endpoint = emu.url() + std::string(kOperationPath);
  HttpTelemetryCall call(emu.region(), endpoint, connector, credentials);

  TelemetryRequest request{
      AutomationBody{{AutomationRecord{"qrn:nimbra:sgl:us-east-1:123456789012:certificate/abc",
                                       1700000000000, SuccessStatus::deployed}}}};
  request.compute_id = "i-0abc";
  // The emulator's recorded telemetry is later searched for this key to show the request arrived.
  request.idempotency_key = "i-0abc:n:sgl:cert_automation:0:0";
  request.os = OsFamily::Linux;
  request.arch = CpuArch::X86_64;
  request.compute_type = DeploymentType::Vexo;
  B encoded;
  // The encoded CBOR bytes are built once and reused for all three attempts.
  ASSERT_TRUE(build_telemetry_request(request, encoded));
  auto outcome = run(io, call.attempt(forgel::Bytes::from_vec(encoded)));
  EXPECT_FALSE(outcome.error) << outcome.error->reason;
  EXPECT_NE(emu.telemetry().find("i-0abc:n:sgl:cert_automation:0:0"), std::string::npos);

  // The fault throttles the next telemetry call only once, and its 3000 ms retry-after comes back
  // as 3 whole seconds.
  emu.add_fault(
      R"({"operation":"telemetry.PutCertificateTelemetry","kind":"throttle","retry_after_ms":3000,"times":1})");
  outcome = run(io, call.attempt(forgel::Bytes::from_vec(encoded)));
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->kind, SendError::Kind::Transient);
  // Only the first eight characters are compared, so the reason may carry any suffix after "HTTP
  // 429".
  EXPECT_EQ(outcome.error->reason.substr(0, 8), "HTTP 429");
  EXPECT_EQ(outcome.retry_after_seconds, 3u);

  // Same emulator and connector but a wrong secret: the emulator refuses the signature, and the
  // call reports Rejected, not Transient.
  HttpTelemetryCall wrong(
      emu.region(), endpoint, connector,
      nimbra::SharedCredentialsProvider::from_credentials(nimbra::Credentials::builder()
                                                              .access_key_id(emu.access_key_id())
                                                              .secret_access_key("wrong")
                                                              .provider_name("test")
                                                              .build()));
  outcome = run(io, wrong.attempt(forgel::Bytes::from_vec(encoded)));
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->kind, SendError::Kind::Rejected);
}

}  // namespace
}  // namespace keystead::telemetry
