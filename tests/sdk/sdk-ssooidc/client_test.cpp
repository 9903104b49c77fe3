// The OIDC client: the CreateToken body, answer and errors, end to end against the loopback
// server.

#include "sdk/sdk-ssooidc/client.h"

#include <gtest/gtest.h>

#include "sdk/client-kit/client_harness.h"
#include "sdk/client-kit/protocol.h"

namespace nimbra::ssooidc {
namespace {

using keystead::test::ScriptStep;

TEST(OidcBody, KeysInTheirFixedOrder) {
  // The fields are set out of order to show that the serializer sorts them.
  CreateTokenInput in;
  in.grant_type = "refresh_token";
  in.refresh_token = SecretString(std::string_view("RT"));
  in.client_secret = SecretString(std::string_view("CS"));
  in.client_id = "CID";
  // The keys come out alphabetically, and the secret values appear in plain text in the body.
  EXPECT_EQ(
      ser_create_token_input(in),
      R"({"clientId":"CID","clientSecret":"CS","grantType":"refresh_token","refreshToken":"RT"})");
  const std::string shown = forgel::debug_string(in);
  EXPECT_EQ(shown.find("\"CS\""), std::string::npos);
  EXPECT_EQ(shown.find("\"RT\""), std::string::npos);
  // An empty input gives "{}", so unset fields are left out rather than written as null.
  EXPECT_EQ(ser_create_token_input({}), "{}");
}

TEST(OidcAnswer, ReadingRules) {
  // A whole-valued float like 3600.0 is accepted; 3600.5 has a fraction and 2147483648 is one past
  // the 32-bit signed maximum, so both fail. An empty body reads as success.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"accessToken":"A","expiresIn":3600.0})", "ok"},
      {R"({"expiresIn":3600.5})", "unhandled error: invalid number"},
      {R"({"expiresIn":2147483648})", "unhandled error: invalid number"},
      {"", "ok"},
      {R"({"accessToken":1})",
       "unhandled error: failed to parse JSON: expected ValueString or ValueNull"},
  };
  for (const auto& [body, expected] : cases) {
    auto out = read_create_token_output(forgel::Headers(), body);
    EXPECT_EQ(out ? std::string("ok") : forgel::error_chain_text(out.error()), expected) << body;
  }
  auto out =
      read_create_token_output(forgel::Headers(), R"({"accessToken":"A","expiresIn":3600.0})");
  // The integer 3600 comes from the float 3600.0.
  EXPECT_EQ(out->expires_in, 3600);
  EXPECT_EQ(forgel::debug_string(*out).find("\"A\""), std::string::npos);
}

// The success-body reading steps: number conversion, null and repeated keys, exact key match,
// skipped values and their depth limit, and what may surround the object.
TEST(OidcAnswer, SuccessBodyReadingSteps) {
  // Each body is reduced to one line: either the error chain, or the expiry and token, so the rows
  // can compare plain strings.
  auto outcome = [](std::string_view body) -> std::string {
    auto out = read_create_token_output(forgel::Headers(), body);
    if (!out) return "error: " + forgel::error_chain_text(out.error());
    return "expires " + std::to_string(out->expires_in) +
           (out->access_token ? " token " + std::string(out->access_token->view()) : " no token");
  };
  // The 512 nested arrays are skipped as an unknown value, but 513 exceed the depth limit.
  const std::string deep = std::string(512, '[') + std::string(512, ']');
  const std::string deeper = std::string(513, '[') + std::string(513, ']');
  // A null sets the field back to its default (0 or no token), and a repeated key overwrites the
  // earlier value. Keys match only with exact case, so "AccessToken" and "expiresin" are ignored.
  const std::pair<std::string, std::string_view> ok[] = {
      {R"({"expiresIn":3600})", "expires 3600 no token"},
      {R"({"expiresIn":-1})", "expires -1 no token"},
      {R"({"expiresIn":2147483647})", "expires 2147483647 no token"},
      {R"({"expiresIn":-2147483648})", "expires -2147483648 no token"},
      {R"({"expiresIn":null})", "expires 0 no token"},
      {R"({"expiresIn":5,"expiresIn":null})", "expires 0 no token"},
      {R"({"accessToken":"A","accessToken":"B"})", "expires 0 token B"},
      {R"({"accessToken":"A","accessToken":null})", "expires 0 no token"},
      {R"({"AccessToken":"A","expiresin":5})", "expires 0 no token"},
      {R"({"x":[{"y":[1,{"z":null}]}],"accessToken":"A","expiresIn":7})", "expires 7 token A"},
      {R"({"accessToken":"A","x":)" + deep + R"(,"expiresIn":9})", "expires 9 token A"},
      {" {} ", "expires 0 no token"},
  };
  for (const auto& [body, expected] : ok) EXPECT_EQ(outcome(body), expected) << body;

  // The numbers must be JSON numbers, so quoted numbers and NaN or Infinity text fail, and
  // -2147483649 is below the 32-bit range. Each row's text only needs to appear somewhere in the
  // error chain; an empty text matches any error.
  const std::pair<std::string, std::string_view> failing[] = {
      {R"({"expiresIn":"3600"})", ""},
      {R"({"expiresIn":"NaN"})", ""},
      {R"({"expiresIn":"Infinity"})", ""},
      {R"({"expiresIn":-2147483649})", ""},
      {R"({"x":)" + deeper + "}", "exceeded max recursion depth while skipping value"},
      {"[]", "expected StartObject"},
      {R"("s")", "expected StartObject"},
      {"  ", "expected StartObject"},
      {"{}{}", "found more JSON tokens after completing parsing"},
      {R"({"x":[)", "expected value"},
      {R"({"accessToken":"A")", "expected object key or end object, found: None"},
      {R"({"tokenType":1})", "expected ValueString or ValueNull"},
  };
  for (const auto& [body, message] : failing) {
    const std::string got = outcome(body);
    EXPECT_TRUE(got.starts_with("error: ")) << body << " -> " << got;
    EXPECT_NE(got.find(message), std::string::npos) << body << " -> " << got;
  }

  // Both request-id headers: the first one names the request.
  forgel::Headers headers;
  // "x-qeln-requestid" supplies the request id even though it is inserted after
  // "x-qel-request-id".
  headers.insert("x-qel-request-id", "second");
  headers.insert("x-qeln-requestid", "first");
  auto out = read_create_token_output(headers, "{}");
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->request_id, "first");
  // An empty object leaves expires_in at 0.
  EXPECT_EQ(out->expires_in, 0);
}

TEST(OidcErrors, OAuthMembersAndReasons) {
  // Unlike the certificate test, the code comes from the x-qeln-errortype header and the error is
  // read by json_error.
  auto error = [](std::string_view code, std::string_view body) {
    forgel::Headers h;
    h.insert("x-qeln-errortype", code);
    return kit::json_error<CreateTokenError>(h, body);
  };
  // The body mixes OAuth members, a capitalised "Message" and a reason string.
  auto denied = error("AccessDeniedException",
                      R"({"error":"access_denied","error_description":"no","Message":"m",)"
                      R"("reason":"BROLT_AccessDeniedException"})");
  const CreateTokenErrorMembers* m = error_members(denied);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->error, "access_denied");
  EXPECT_EQ(m->error_description, "no");
  // The reason keeps both the mapped variant and the original text.
  EXPECT_EQ(m->reason, (ErrorReason{"BroltAccessDenied", "BROLT_AccessDeniedException"}));
  // With json_error, the capitalised "Message" supplies the display text.
  EXPECT_EQ(denied.to_string(), "AccessDeniedException: m");
  EXPECT_NE(forgel::debug_string(denied).find(
                R"(AccessDeniedException { error: Some("access_denied"), reason: )"
                R"(Some(BroltAccessDenied), error_description: Some("no"), message: Some("m"), )"),
            std::string::npos)
      << forgel::debug_string(denied);

  // The reason table, Unknown for any other text; variants without a reason skip the key.
  const std::pair<std::string_view, std::string_view> reasons[] = {
      {"BROLT_DisabledException", "BroltDisabledKey"},
      {"BROLT_InvalidKeyUsageException", "BroltInvalidKeyUsage"},
      {"BROLT_InvalidStateException", "BroltInvalidState"},
      {"BROLT_NotFoundException", "BroltKeyNotFound"},
      {"brolt_notfoundexception", "Unknown"},
      {"", "Unknown"},
  };
  for (const auto& [text, variant] : reasons) {
    auto e = error("InvalidRequestException",
                   std::string(R"({"reason":")") + std::string(text) + R"("})");
    ASSERT_NE(error_members(e), nullptr) << text;
    EXPECT_EQ(error_members(e)->reason->variant, variant) << text;
    EXPECT_EQ(error_members(e)->reason->text, text);
  }
  // An unknown reason prints its original text inside Unknown.
  EXPECT_NE(forgel::debug_string(error("InvalidRequestException", R"({"reason":"odd"})"))
                .find(R"(reason: Some(Unknown(UnknownVariantValue("odd"))))"),
            std::string::npos);
  // SlowDownException has no reason member, so the "reason" key in its body is ignored and does
  // not appear in its debug text.
  auto slow = error("SlowDownException", R"({"error":"slow_down","reason":"x"})");
  EXPECT_EQ(error_members(slow)->error, "slow_down");
  EXPECT_FALSE(error_members(slow)->reason.has_value());
  EXPECT_EQ(forgel::debug_string(slow).find("reason"), std::string::npos);
  // An unrecognised code yields no members at all, not an empty set.
  EXPECT_EQ(error_members(error("Other", "{}")), nullptr);
}

TEST(OidcClient, EndToEnd) {
  kit::test::ClientHarness h;
  auto client = Client::from_conf(h.configure(config_builder()).build());
  ASSERT_TRUE(client.has_value());
  h.server.push(ScriptStep::respond(
      200, R"({"accessToken":"NEW","tokenType":"Bearer","expiresIn":3600,"refreshToken":"RT2"})"));
  // Every member has its setter on the call; the body keys come in alphabetical order.
  auto call = client->create_token()
                  .set_client_id("CID")
                  .set_client_secret(SecretString(std::string_view("CS")))
                  .set_grant_type("refresh_token")
                  .set_device_code("DC")
                  .set_code("C")
                  .set_refresh_token(SecretString(std::string_view("RT")))
                  .set_scope(std::vector<std::string>{"s1", "s2"})
                  .set_redirect_uri("http://127.0.0.1/cb")
                  .set_code_verifier(SecretString(std::string_view("CV")));
  auto out = h.run(call.send());
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_EQ(out->access_token->view(), "NEW");
  auto req = h.server.requests().at(0);
  // The call posts to "/token" with a JSON content type and no signature.
  EXPECT_EQ(req.target, "/token");
  EXPECT_EQ(req.body,
            R"({"clientId":"CID","clientSecret":"CS","code":"C","codeVerifier":"CV",)"
            R"("deviceCode":"DC","grantType":"refresh_token","redirectUri":"http://127.0.0.1/cb",)"
            R"("refreshToken":"RT","scope":["s1","s2"]})");
  EXPECT_EQ(req.header("content-type"), "application/json");
  EXPECT_EQ(req.header("authorization"), "");  // unsigned

  // SlowDownException is not the throttling code "SlowDown": returned, not retried.
  h.server.push(ScriptStep::respond(400, R"({"error":"slow_down","error_description":"wait"})",
                                    {{"x-qeln-errortype", "SlowDownException"}}));
  // No fields are set on this call, and the server's error is still read from the header code.
  auto slow = h.run(client->create_token().send());
  ASSERT_FALSE(slow.has_value());
  EXPECT_EQ(slow.error().as_service_error()->variant_name(), "SlowDownException");
  // Two requests in total, so the SlowDownException was not retried.
  EXPECT_EQ(h.server.request_count(), 2u);
}

}  // namespace
}  // namespace nimbra::ssooidc
