// The portal client: endpoint rules (shared with the OIDC client), the request, the answer and
// its errors, end to end against the loopback server.

#include "sdk/sdk-sso/client.h"

#include <gtest/gtest.h>

#include "sdk/client-kit/client_harness.h"
#include "sdk/sdk-ssooidc/client.h"

namespace nimbra::sso {
namespace {

using keystead::test::ScriptStep;

// The portal and OIDC resolvers share one partition table, and each row is checked against both.
TEST(SsoEndpoints, PortalAndOidcRules) {
  auto table = *kit::load_partitions_from(std::nullopt);
  kit::RulesEndpointResolver portal(endpoint_rules(), table);
  kit::RulesEndpointResolver oidc(ssooidc::endpoint_rules(), table);
  struct Case {
    std::optional<std::string> region;
    bool fips;
    bool dual_stack;
    std::optional<std::string> endpoint;
    std::string portal_url;
  };
  // FIPS changes the host to "sso-fips" and dual stack adds "api"; the us-gov row keeps the plain
  // host with FIPS on.
  const Case cases[] = {
      {"zz-east-1", false, false, std::nullopt, "https://portal.sso.zz-east-1.nimbra.cloud"},
      {"zz-east-1", true, false, std::nullopt, "https://portal.sso-fips.zz-east-1.nimbra.cloud"},
      {"zz-east-1", false, true, std::nullopt, "https://portal.sso.zz-east-1.api.nimbra.cloud"},
      {"zz-east-1", true, true, std::nullopt, "https://portal.sso-fips.zz-east-1.api.nimbra.cloud"},
      {"us-gov-east-1", true, false, std::nullopt, "https://portal.sso.us-gov-east-1.nimbra.cloud"},
      {"zz-east-1", true, false, "https://e",
       "Invalid Configuration: FIPS and custom endpoint are not supported"},
      {"zz-east-1", false, true, "https://e",
       "Invalid Configuration: Dualstack and custom endpoint are not supported"},
      {std::nullopt, false, false, "https://e", "https://e"},
      {std::nullopt, false, false, std::nullopt, "Invalid Configuration: Missing Region"},
  };
  // Each row fills the same four parameters; no service type is set here.
  for (const auto& c : cases) {
    kit::EndpointParams p;
    p.region = c.region;
    p.use_fips = c.fips;
    p.use_dual_stack = c.dual_stack;
    p.endpoint = c.endpoint;
    auto e = portal.resolve(p);
    EXPECT_EQ(e ? e->url() : e.error()->to_string(), c.portal_url);
    // The OIDC client differs only in its host labels.
    std::string expected = c.portal_url;
    for (auto [from, to] :
         {std::pair{"portal.sso-fips", "oidc-fips"}, std::pair{"portal.sso", "oidc"}}) {
      if (auto at = expected.find(from); at != std::string::npos) {
        expected.replace(at, std::string_view(from).size(), to);
        // Only one replacement is made per row.
        break;
      }
    }
    auto o = oidc.resolve(p);
    EXPECT_EQ(o ? o->url() : o.error()->to_string(), expected);
  }
}

TEST(SsoRequest, QueryHeaderAndChecks) {
  // The role name holds a space and a slash so that their percent-encoding in the query can be
  // checked.
  GetRoleCredentialsInput in{"Role Name/1", "111122223333", SecretString(std::string_view("tok"))};
  auto req = ser_get_role_credentials(in);
  ASSERT_TRUE(req.has_value());
  // The space becomes %20 and the slash %2F, and role_name comes before account_id in the query.
  EXPECT_EQ(req->uri.path_and_query(),
            "/federation/credentials?role_name=Role%20Name%2F1&account_id=111122223333");
  EXPECT_EQ(req->headers.get("x-qel-sso_bearer_token"), "tok");
  // The bearer header is flagged sensitive, so it never prints.
  EXPECT_EQ(forgel::debug_string(*req).find("\"tok\""), std::string::npos)
      << forgel::debug_string(*req);

  // An empty role name is rejected by the serializer itself, before any request exists.
  in.role_name = "";
  EXPECT_EQ(ser_get_role_credentials(in).error()->to_string(),
            "role_name was missing: cannot be empty or unset");
  in.role_name = "r";
  // The newline makes the token fail as a header value, and the error chain must still not expose
  // it.
  in.access_token = SecretString(std::string_view("bad\ntoken"));
  const std::string text = forgel::error_chain_text(*ser_get_role_credentials(in).error());
  EXPECT_EQ(text.find("bad"), std::string::npos) << text;
  EXPECT_NE(text.find("*** Sensitive Data Redacted ***"), std::string::npos) << text;
}

TEST(SsoClient, EndToEnd) {
  kit::test::ClientHarness h;
  auto client = Client::from_conf(h.configure(config_builder()).build());
  ASSERT_TRUE(client.has_value());
  // Expiration is sent as a float with a zero fraction.
  h.server.push(ScriptStep::respond(
      200,
      R"({"roleCredentials":{"accessKeyId":"AKID","secretAccessKey":"SK","sessionToken":"TOK","expiration":1700000000123.0}})"));
  auto out = h.run(client->get_role_credentials()
                       .role_name("R")
                       .account_id("1")
                       .access_token(SecretString(std::string_view("bearer")))
                       .send());
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  // The float 1700000000123.0 is read as the integer 1700000000123.
  EXPECT_EQ(out->role_credentials->expiration, 1700000000123);
  EXPECT_EQ(out->role_credentials->secret_access_key->view(), "SK");
  const std::string shown = forgel::debug_string(*out);
  EXPECT_EQ(shown.find("SK"), std::string::npos) << shown;
  // The whole credentials object is redacted in debug output, so not even the access key id
  // appears.
  EXPECT_EQ(shown.find("AKID"), std::string::npos) << shown;
  EXPECT_NE(shown.find("role_credentials: \"*** Sensitive Data Redacted ***\""), std::string::npos)
      << shown;
  auto req = h.server.requests().at(0);
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.header("x-qel-sso_bearer_token"), "bearer");
  // The bearer token travels in its own header, and no authorization header is added.
  EXPECT_EQ(req.header("authorization"), "");  // unsigned

  // The error code is taken from the x-qeln-errortype header, and the text from the lower-case
  // "message".
  h.server.push(ScriptStep::respond(401, R"({"message":"expired"})",
                                    {{"x-qeln-errortype", "UnauthorizedException"}}));
  // No access token is set on this call, yet it is still sent, and the 401 is returned as a
  // service error.
  auto denied = h.run(client->get_role_credentials().role_name("R").account_id("1").send());
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().as_service_error()->to_string(), "UnauthorizedException: expired");

  // A fractional expiration such as 1.5 cannot become an integer, so the body is treated as
  // unhandled.
  h.server.push(ScriptStep::respond(200, R"({"roleCredentials":{"expiration":1.5}})"));
  auto bad = h.run(client->get_role_credentials().role_name("R").account_id("1").send());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(forgel::error_chain_text(*bad.error().as_service_error()),
            "unhandled error: invalid number");
}

}  // namespace
}  // namespace nimbra::sso
