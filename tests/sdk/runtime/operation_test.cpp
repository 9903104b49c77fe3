// A whole operation through the driver with the signing-and-interceptors plugin: every attempt
// is signed and carries the standard headers, with no glue beyond the plugin and the client's
// configuration layer.
#include <gtest/gtest.h>

#include "sdk/credential-types/credentials.h"
#include "sdk/forgel-runtime/orchestrator/driver_test_support.h"
#include "sdk/forgel-types/retry_config.h"
#include "sdk/runtime/auth_schemes.h"
#include "sdk/runtime/plugins.h"

namespace nimbra::runtime {
namespace {

namespace t = forgel::orchestrator::testing;

// Returns the same credentials, including a session token, on every call; the token is why
// x-qel-security-token appears among the signed headers.
class StaticCredentials final : public forgel::IdentityResolver {
 public:
  base::Awaitable<forgel::IdentityResult> resolve_identity(
      const forgel::RuntimeComponents&, const forgel::ConfigBag&) const override {
    co_return identity_from_credentials(
        Credentials("AKIDOP", "op-secret", std::string("op-token"), std::nullopt, "static"));
  }
};

// Supplies what the signing-and-interceptors plugin reads from the client: the operation signing
// config, signing name and region, the API metadata the user-agent interceptor requires, and a
// resolver registered under nim4.
forgel::SharedRuntimePlugin client_layer_plugin() {
  forgel::Layer layer("service client");
  layer.store_put(Nim4OperationSigningConfig{});
  layer.store_put(types::SigningName("vaultra"));
  layer.store_put(types::SigningRegion("us-east-1"));
  layer.store_put(types::ApiMetadata{"vaultra", "0.1.0"});
  forgel::RuntimeComponentsBuilder b("service client");
  b.push_identity_resolver(forgel::AuthSchemeId("nim4"),
                           forgel::SharedIdentityResolver(std::make_shared<StaticCredentials>()));
  forgel::StaticRuntimePlugin p;
  // The layer is frozen before the plugin holds it.
  p.with_config(std::move(layer).freeze());
  p.with_runtime_components(std::move(b));
  return std::make_shared<forgel::StaticRuntimePlugin>(std::move(p));
}

TEST(Operation, EveryAttemptIsSignedAndCarriesTheStandardHeaders) {
  t::TestClient client;
  client.auth_options = {forgel::AuthSchemeId("nim4")};
  client.retry_config = forgel::RetryConfig::standard();
  client.extra_client_plugins = {signing_and_interceptors_plugin(), client_layer_plugin()};
  // One retry decision and a 500 followed by a 200 give exactly two attempts, which the header
  // count confirms.
  client.retry->retries = {forgel::AttemptDecision::attempt()};
  client.connector->answers = {t::Answer{500, "busy"}, t::Answer{200, "done"}};
  auto out = client.call_output();
  ASSERT_TRUE(out) << forgel::error_chain_text(out.error());
  ASSERT_EQ(client.connector->headers.size(), 2u);
  std::string first_id;
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& h = client.connector->headers[i];
    SCOPED_TRACE(i);
    ASSERT_EQ(h.get_all("authorization").size(), 1u);
    // Both attempts must carry a single authorization header with the same scope and signed-header
    // list.
    EXPECT_TRUE(
        h.get("authorization")
            ->starts_with(
                "NIMBRA4-HMAC-SHA256 Credential=AKIDOP/19700101/us-east-1/vaultra/nimbra4_request, "
                "SignedHeaders=content-type;host;x-qel-date;x-qel-security-token;x-qel-user-agent,"
                " "));
    // The authorization and token headers are marked sensitive.
    EXPECT_TRUE(h.has_sensitive_value("authorization"));
    EXPECT_TRUE(h.has_sensitive_value("x-qel-security-token"));
    EXPECT_EQ(h.get_all("user-agent").size(), 1u);
    // " m/E" is the metrics token for standard retry mode, set by the client's retry config.
    EXPECT_NE(h.get("user-agent")->find(" m/E"), std::string_view::npos);
    EXPECT_EQ(h.get_all("qel-sdk-invocation-id").size(), 1u);
    if (i == 0) first_id = std::string(*h.get("qel-sdk-invocation-id"));
    // The invocation id is made once per operation, so the retry reuses the first attempt's value.
    EXPECT_EQ(h.get("qel-sdk-invocation-id"), first_id);
    // The attempt number counts from 1, and max=3 comes from the standard retry config.
    EXPECT_EQ(h.get("qel-sdk-request"), "attempt=" + std::to_string(i + 1) + "; max=3");
  }
}

}  // namespace
}  // namespace nimbra::runtime
