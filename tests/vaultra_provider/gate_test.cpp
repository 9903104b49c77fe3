// The request gate's order of checks, its routes and its refusals, without a server.
#include "vaultra_provider/gate.h"

#include <gtest/gtest.h>

namespace keystead::vaultra_agent {
namespace {

using Headers = GateHeaders;

// A single configured connection: the rows below show the gate letting a count of 2 through and
// refusing 3, while ping passes at 4 and is refused at 5. Two token headers are configured so that
// rows can test which one holds the token.
GateSettings settings() {
  GateSettings s;
  s.ssrf_token = "tok";
  s.ssrf_headers = {"X-Nimbra-Parameters-Secrets-Token", "X-Vault-Token"};
  s.path_prefix = "/v1/";
  s.max_conn = 1;
  return s;
}

struct Row {
  const char* name;
  const char* method;
  const char* target;
  Headers headers;
  std::uint64_t connections;
  unsigned status;   // 0: the request goes on to be fetched
  const char* body;  // the answer's body, or the secret id fetched
  // Only token and forwarding failures name a refusal; the 429, 404 and 405 answers carry
  // GateRefusal::None.
  GateRefusal refusal;
};

TEST(Gate, RoutesAndRefusals) {
  const Headers good = {{"X-Vault-Token", "tok"}};
  // Read together, the rows fix the order of checks. The connection limit comes before the token,
  // since a tokenless POST at 3 gets 429. The token comes before the method, since a POST gets 403
  // without it and 405 with it. Routing comes last. Ping skips the token and forwarding checks.
  // Header names match in any case, token values match only exactly, and only the first of a
  // repeated header is compared.
  const Row rows[] = {
      {"over the limit before anything else",
       "POST",
       "/vaultra/get",
       {},
       3,
       429,
       "Connection limit exceeded",
       GateRefusal::None},
      {"at the limit passes", "GET", "/vaultra/get?secretId=a", good, 2, 0, "a", GateRefusal::None},
      {"ping's allowance is three", "GET", "/ping", {}, 4, 200, "healthy", GateRefusal::None},
      {"ping past its allowance",
       "GET",
       "/ping",
       {},
       5,
       429,
       "Connection limit exceeded",
       GateRefusal::None},
      {"post without token",
       "POST",
       "/vaultra/get",
       {},
       1,
       403,
       "Bad Token",
       GateRefusal::MissingHeader},
      {"post with token", "POST", "/vaultra/get", good, 1, 405, "Not allowed", GateRefusal::None},
      {"head ping", "HEAD", "/ping", {}, 1, 405, "Not allowed", GateRefusal::None},
      {"forwarded with the right token",
       "GET",
       "/vaultra/get?secretId=a",
       {{"X-Vault-Token", "tok"}, {"x-forwarded-for", ""}},
       1,
       400,
       "Forwarded",
       GateRefusal::Forwarded},
      {"ping forwarded without token",
       "GET",
       "/ping",
       {{"X-Forwarded-For", "1.2.3.4"}},
       1,
       200,
       "healthy",
       GateRefusal::None},
      {"second header holds the token",
       "GET",
       "/vaultra/get?secretId=a",
       {{"X-Nimbra-Parameters-Secrets-Token", "bad"}, {"X-Vault-Token", "tok"}},
       1,
       0,
       "a",
       GateRefusal::None},
      {"header name in lower case",
       "GET",
       "/vaultra/get?secretId=a",
       {{"x-vault-token", "tok"}},
       1,
       0,
       "a",
       GateRefusal::None},
      {"token in another case",
       "GET",
       "/vaultra/get?secretId=a",
       {{"X-Vault-Token", "TOK"}},
       1,
       403,
       "Bad Token",
       GateRefusal::TokenMismatch},
      {"repeated header, wrong first value",
       "GET",
       "/vaultra/get?secretId=a",
       {{"X-Vault-Token", "bad"}, {"X-Vault-Token", "tok"}},
       1,
       403,
       "Bad Token",
       GateRefusal::TokenMismatch},
      {"empty token value",
       "GET",
       "/vaultra/get?secretId=a",
       {{"X-Vault-Token", ""}},
       1,
       403,
       "Bad Token",
       GateRefusal::TokenMismatch},
      {"path form", "GET", "/v1/b", good, 1, 0, "b", GateRefusal::None},
      {"query form refusal", "GET", "/vaultra/get?secretId", good, 1, 400,
       "missing parameter secretId", GateRefusal::None},
      {"no route", "GET", "/other", good, 1, 404, "Not found", GateRefusal::None},
      {"empty path is the root", "GET", "?x", good, 1, 404, "Not found", GateRefusal::None},
  };
  const GateSettings s = settings();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // GateRequest holds a pointer to the row's headers, which outlive this call.
    const GateOutcome out =
        gate_request(s, GateRequest{row.method, row.target, &row.headers, row.connections});
    EXPECT_EQ(out.refusal, row.refusal);
    // A zero status means the gate hands the request on, so the outcome must hold a SecretRequest
    // rather than an answer.
    if (row.status == 0) {
      const auto* fetch = std::get_if<SecretRequest>(&out.result);
      ASSERT_NE(fetch, nullptr);
      EXPECT_EQ(fetch->secret_id, row.body);
    } else {
      const auto* answer = std::get_if<GateAnswer>(&out.result);
      ASSERT_NE(answer, nullptr);
      EXPECT_EQ(answer->status, row.status);
      EXPECT_EQ(answer->body, row.body);
    }
  }
}

// A configured name containing a blank is never looked up, so its matching header does not count
// and the request still lacks X-Vault-Token. With no names configured, even an unrouted path is
// refused for the header rather than answered 404, so the token check runs before routing.
TEST(Gate, HeaderNamesThatAreNotTokensAreNeverFound) {
  GateSettings s = settings();
  s.ssrf_headers = {"X Vault", "X-Vault-Token"};
  const Headers h = {{"X Vault", "tok"}};
  const GateOutcome out = gate_request(s, GateRequest{"GET", "/vaultra/get?secretId=a", &h, 1});
  EXPECT_EQ(out.refusal, GateRefusal::MissingHeader);
  s.ssrf_headers.clear();
  const Headers none;
  EXPECT_EQ(gate_request(s, GateRequest{"GET", "/other", &none, 1}).refusal,
            GateRefusal::MissingHeader);
}

}  // namespace
}  // namespace keystead::vaultra_agent
