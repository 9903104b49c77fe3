// The five service clients over real sockets against the project's emulator, which checks every
// signature with its own verifier: request bytes, answers, modelled errors and retries.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>

#include "emulator/emulator_process.h"
#include "sdk/credential-types/credentials.h"
#include "sdk/forgel-http-client/client.h"
#include "sdk/harness/scripted_http_server.h"
#include "sdk/sdk-ixu/client.h"
#include "sdk/sdk-sgl/client.h"
#include "sdk/sdk-sso/client.h"
#include "sdk/sdk-ssooidc/client.h"
#include "sdk/sdk-vaultra/client.h"
#include "support/spawn.h"

namespace nimbra::kit {
namespace {

class EmulatorClients : public ::testing::Test {
 protected:
  // Fixture shared by the suite: one emulator process serves every test in it, while each test
  // gets its own fixture object and so its own io_context.
  static void SetUpTestSuite() {
    // Started once in SetUpTestSuite, not per test, so the process start is paid once for the
    // whole suite.
    auto emu = keystead::testing::Emulator::start();
    // A failed ASSERT in a static setup only returns from this function, leaving emu_ null; the
    // per-test SetUp check then stops every test.
    ASSERT_TRUE(emu) << emu.error();
    // release() hands the emulator out as a raw pointer that this fixture owns from here on;
    // TearDownTestSuite deletes it.
    emu_ = std::move(*emu).release();
  }
  static void TearDownTestSuite() {
    delete emu_;
    // Nulling after delete means a SetUp that runs after teardown fails the null check rather than
    // using a dangling pointer.
    emu_ = nullptr;
  }
  void SetUp() override {
    // Stops the test here when the suite setup could not start the emulator, before any use of
    // emu_.
    ASSERT_NE(emu_, nullptr);
    // The process is shared across tests, so each test starts by calling reset() on it.
    emu_->reset();
  }

  // A client configuration aimed at the emulator, signing with its fixture credentials, over
  // the SDK's own HTTP client; retries back off briefly.
  static ConfigBuilder configure(ConfigBuilder b) {
    // The SDK's own HTTPS client, so calls go over real sockets to the emulator's URL.
    b.set_http_client(
        forgel::http::HttpClientBuilder().build_https(forgel::BehaviorVersion::latest()));
    b.set_endpoint_url(emu_->url());
    b.set_region(types::Region(emu_->region()));
    b.set_behavior_version(forgel::BehaviorVersion::latest());
    // The emulator's fixture key pair; the third argument, which a later test fills with a session
    // token, stays empty here.
    b.set_credentials_provider(SharedCredentialsProvider::from_credentials(Credentials(
        emu_->access_key_id(), emu_->secret_access_key(), std::nullopt, std::nullopt, "emu")));
    // Standard retry with a 5 ms first backoff keeps the fault tests, which throttle or fail a few
    // answers, quick.
    forgel::RetryConfig retry = forgel::RetryConfig::standard();
    retry.initial_backoff = std::chrono::milliseconds(5);
    b.set_retry_config(retry);
    return b;
  }

  // Every call of a test runs on the test's one context: the HTTP client pools connections, and
  // a pooled connection belongs to the context it was opened on.
  template <class T>
  T run(base::Awaitable<T> work) {
    // A reference to this test's context; the connection pool ties connections to it.
    boost::asio::io_context& io = io_;
    std::optional<T> out;
    // spawn_into starts the coroutine on io and fills out with its result when it finishes.
    keystead::test_support::spawn_into(io, std::move(work), out);
    // A 20-second bound turns a hung call into a test failure instead of a stuck run.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!out && std::chrono::steady_clock::now() < deadline) {
      // restart() is needed because run_for leaves a context that ran out of work stopped; without
      // it, later run_for calls would return at once and the loop would spin until the deadline.
      io.restart();
      // Short 50 ms slices let the loop check out and the deadline between runs.
      io.run_for(std::chrono::milliseconds(50));
    }
    // Only reached when the deadline passed with no result.
    if (!out) forgel::invariant_failed("call did not finish");
    return std::move(*out);
  }

  // Owned by the suite: set in SetUpTestSuite and deleted in TearDownTestSuite.
  static keystead::testing::Emulator* emu_;
  // Per test, since gtest builds a new fixture object for each test.
  boost::asio::io_context io_;
};

keystead::testing::Emulator* EmulatorClients::emu_ = nullptr;

// A transient answer marks its connection for closure: the retry goes out on a new connection,
// which stays pooled after a modelled error and serves the next call.
TEST_F(EmulatorClients, TransientAnswerRetiresItsConnection) {
  using keystead::test::ScriptStep;
  // The scripted server answers requests with the pushed steps in order: the first call gets 503
  // and then 200 on its retry, the second gets the 400, and the third gets the last 200.
  keystead::test::ScriptedHttpServer server;
  server.push(ScriptStep::respond(503, "{}"));
  server.push(ScriptStep::respond(200, R"({"Name":"a"})"));
  server.push(ScriptStep::respond(400, R"({"__type":"ResourceNotFoundException"})"));
  server.push(ScriptStep::respond(200, R"({"Name":"b"})"));
  auto b = configure(vaultra::config_builder());
  // Set after configure, so this client talks to the scripted server and not the emulator.
  b.set_endpoint_url(server.base_url());
  auto c = vaultra::Client::from_conf(std::move(b).build());
  ASSERT_TRUE(c.has_value()) << c.error()->to_string();
  EXPECT_TRUE(run(c->get_secret_value().secret_id("a").send()).has_value());
  // The 400 body names a modelled error, so this call fails without a retry and uses exactly one
  // request.
  EXPECT_FALSE(run(c->get_secret_value().secret_id("x").send()).has_value());
  EXPECT_TRUE(run(c->get_secret_value().secret_id("b").send()).has_value());
  // Four requests for three calls: 503 and its retry, then the 400, then the final 200.
  EXPECT_EQ(server.request_count(), 4u);
  // Two connections: the one that carried the 503 is closed, and the second carries the retry, the
  // 400 and the last call.
  EXPECT_EQ(server.connection_count(), 2u);
}

TEST_F(EmulatorClients, VaultraOperationsErrorsAndRetries) {
  auto c = vaultra::Client::from_conf(configure(vaultra::config_builder()).build());
  ASSERT_TRUE(c.has_value()) << c.error()->to_string();

  auto got = run(c->get_secret_value().secret_id("app/db").send());
  ASSERT_TRUE(got.has_value()) << forgel::debug_string(got.error());
  EXPECT_EQ(got->secret_string->view(), R"({"user":"app","password":"hunter2"})");
  EXPECT_EQ(got->version_stages, std::vector<std::string>{"NIMBRACURRENT"});
  EXPECT_TRUE(got->request_id.has_value());
  // The emulator's log of requests for this operation; "valid": true is its verifier's verdict on
  // the signature.
  const std::string log = emu_->requests("vaultra.GetSecretValue");
  EXPECT_NE(log.find(R"("valid": true)"), std::string::npos) << log;

  auto binary = run(c->get_secret_value().secret_id("app/binary").send());
  ASSERT_TRUE(binary.has_value());
  EXPECT_EQ(*binary->secret_binary, (crypto::SecureBuffer{0, 1, 2}));

  auto described = run(c->describe_secret().secret_id("app/db").send());
  ASSERT_TRUE(described.has_value());
  EXPECT_EQ(described->version_ids_to_stages->at("11111111-1111-4111-8111-111111111111"),
            std::vector<std::string>{"NIMBRACURRENT"});

  // One known and one unknown id: the batch call as a whole succeeds, and the unknown id is
  // reported in errors rather than failing the call.
  auto batch = run(c->batch_get_secret_value()
                       .set_secret_id_list(std::vector<std::string>{"app/db", "missing"})
                       .send());
  ASSERT_TRUE(batch.has_value());
  EXPECT_EQ(batch->secret_values->size(), 1u);
  ASSERT_TRUE(batch->errors.has_value());
  EXPECT_EQ(batch->errors->at(0).error_code, "ResourceNotFoundException");

  // An unknown id comes back as the modelled ResourceNotFoundException, reached through
  // as_service_error.
  auto missing = run(c->get_secret_value().secret_id("no/such").send());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().as_service_error()->variant_name(), "ResourceNotFoundException");

  // Throttles the next two calls with a 20 ms retry hint; the call below succeeds only if the
  // client retries past both throttled answers.
  emu_->add_fault(
      R"({"operation":"vaultra.GetSecretValue","kind":"throttle","retry_after_ms":20,"times":2})");
  auto throttled = run(c->get_secret_value().secret_id("app/db").send());
  EXPECT_TRUE(throttled.has_value());
  // One plain 503 answer, which the client retries as transient.
  emu_->add_fault(
      R"({"operation":"vaultra.GetSecretValue","kind":"status","status":503,"body":"{}","times":1})");
  EXPECT_TRUE(run(c->get_secret_value().secret_id("app/db").send()).has_value());
}

TEST_F(EmulatorClients, UnsignedOrWronglySignedCallsAreRefused) {
  // Same configuration as the other tests, except the secret key, so the signature cannot match
  // what the emulator computes.
  auto config = configure(vaultra::config_builder());
  config.set_credentials_provider(SharedCredentialsProvider::from_credentials(
      Credentials(emu_->access_key_id(), "not-the-secret", std::nullopt, std::nullopt, "emu")));
  auto c = vaultra::Client::from_conf(std::move(config).build());
  auto out = run(c->get_secret_value().secret_id("app/db").send());
  ASSERT_FALSE(out.has_value());
  // The verifier answers with InvalidSignatureException, which the client surfaces as a service
  // error code.
  EXPECT_EQ(out.error().as_service_error()->code(), "InvalidSignatureException");
}

TEST_F(EmulatorClients, SigilonExport) {
  auto c = sgl::Client::from_conf(configure(sgl::config_builder()).build());
  ASSERT_TRUE(c.has_value());
  // The export needs a passphrase; the private key then comes back PEM-encoded as an encrypted
  // key.
  auto out = run(c->export_certificate()
                     .certificate_qrn("qrn:nimbra:sgl:us-east-1:123456789012:certificate/web")
                     .passphrase(SecretString(std::string_view("correct horse")))
                     .send());
  ASSERT_TRUE(out.has_value()) << forgel::error_chain_text(*out.error().source());
  EXPECT_NE(out->certificate->find("BEGIN CERTIFICATE"), std::string::npos);
  EXPECT_NE(out->private_key->view().find("ENCRYPTED PRIVATE KEY"), std::string::npos);

  // An "error" fault answers with the given code and message; to_string joins them as "code:
  // message".
  emu_->add_fault(
      R"({"operation":"sgl.ExportCertificate","kind":"error","code":"RequestInProgressException","message":"issuing"})");
  auto pending = run(c->export_certificate()
                         .certificate_qrn("qrn:nimbra:sgl:us-east-1:123456789012:certificate/web")
                         .passphrase(SecretString(std::string_view("p")))
                         .send());
  ASSERT_FALSE(pending.has_value());
  EXPECT_EQ(pending.error().as_service_error()->to_string(), "RequestInProgressException: issuing");
}

TEST_F(EmulatorClients, IssuaryRolesAndIdentity) {
  auto c = ixu::Client::from_conf(configure(ixu::config_builder()).build());
  ASSERT_TRUE(c.has_value());
  // get_caller_identity reports the emulator's fixture account.
  auto who = run(c->get_caller_identity().send());
  ASSERT_TRUE(who.has_value()) << forgel::error_chain_text(*who.error().source());
  EXPECT_EQ(who->account, "123456789012");

  auto assumed = run(c->assume_role()
                         .set_role_qrn("qrn:nimbra:iam::123456789012:role/secret-reader")
                         .set_role_session_name("keystead-test")
                         .send());
  ASSERT_TRUE(assumed.has_value()) << forgel::error_chain_text(*assumed.error().source());
  ASSERT_TRUE(assumed->credentials.has_value());
  EXPECT_FALSE(assumed->credentials->access_key_id.empty());

  // The assumed credentials sign for a secret read the emulator accepts.
  auto as_role = configure(vaultra::config_builder());
  // Builds credentials from the AssumeRole answer, this time with the session token in the third
  // argument.
  as_role.set_credentials_provider(SharedCredentialsProvider::from_credentials(Credentials(
      assumed->credentials->access_key_id,
      std::string(assumed->credentials->secret_access_key.view()),
      std::string(assumed->credentials->session_token.view()), std::nullopt, "assumed")));
  auto secrets = vaultra::Client::from_conf(std::move(as_role).build());
  EXPECT_TRUE(run(secrets->get_secret_value().secret_id("app/db").send()).has_value());

  // A web-identity call with the emulator's accepted token succeeds; the same call with a forged
  // token fails below.
  auto web =
      run(c->assume_role_with_web_identity()
              .set_role_qrn("qrn:nimbra:iam::123456789012:role/web")
              .set_role_session_name("w")
              .set_web_identity_token(SecretString(std::string_view("emulator-web-identity-token")))
              .send());
  ASSERT_TRUE(web.has_value()) << forgel::error_chain_text(*web.error().source());
  auto bad = run(c->assume_role_with_web_identity()
                     .set_role_qrn("qrn:nimbra:iam::123456789012:role/web")
                     .set_role_session_name("w")
                     .set_web_identity_token(SecretString(std::string_view("forged")))
                     .send());
  ASSERT_FALSE(bad.has_value());
  // The refused token maps to the modelled InvalidIdentityTokenException variant.
  EXPECT_EQ(bad.error().as_service_error()->variant_name(), "InvalidIdentityTokenException");
}

// Issuary offers "nim4" then "nim4a": the first signs by default, a preference for the second
// signs with ECDSA over the configured region set; the emulator verifies both.
TEST_F(EmulatorClients, IssuarySignsWithEitherScheme) {
  // No auth preference set, so the first offered scheme, nim4, signs.
  auto plain = ixu::Client::from_conf(configure(ixu::config_builder()).build());
  ASSERT_TRUE(plain.has_value());
  ASSERT_TRUE(run(plain->get_caller_identity().send()).has_value());
  std::string log = emu_->requests("ixu.GetCallerIdentity");
  EXPECT_NE(log.find("NIMBRA4-HMAC-SHA256"), std::string::npos) << log;
  EXPECT_EQ(log.find("NIMBRA4-ECDSA-P256-SHA256"), std::string::npos) << log;

  // Clears the log, so the checks further down see only the calls of the ECDSA client.
  emu_->clear_requests();
  auto b = configure(ixu::config_builder());
  // Preferring nim4a switches signing to ECDSA; the region set "*" then shows up in the emulator's
  // log entry.
  b.set_auth_scheme_preference(types::AuthSchemePreference{{"nim4a"}});
  b.set_nim4a_signing_region_set(types::SigningRegionSet("*"));
  auto ecdsa = ixu::Client::from_conf(std::move(b).build());
  ASSERT_TRUE(ecdsa.has_value());
  auto who = run(ecdsa->get_caller_identity().send());
  ASSERT_TRUE(who.has_value()) << forgel::error_chain_text(*who.error().source());
  EXPECT_EQ(who->account, "123456789012");
  log = emu_->requests("ixu.GetCallerIdentity");
  EXPECT_NE(log.find("NIMBRA4-ECDSA-P256-SHA256"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("valid": true)"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("region_set": "*")"), std::string::npos) << log;
}

TEST_F(EmulatorClients, SingleSignOnPortalAndOidc) {
  auto oidc = ssooidc::Client::from_conf(configure(ssooidc::config_builder()).build());
  ASSERT_TRUE(oidc.has_value());
  // The input fields are set directly on the call object rather than through builder methods.
  auto call = oidc->create_token();
  call.input().client_id = "emulator-client";
  call.input().client_secret = SecretString(std::string_view("emulator-secret"));
  // A refresh-token grant: client id, client secret and refresh token must all be present.
  call.input().grant_type = "refresh_token";
  call.input().refresh_token = SecretString(std::string_view("emulator-refresh-token"));
  auto token = run(call.send());
  ASSERT_TRUE(token.has_value()) << forgel::error_chain_text(*token.error().source());
  ASSERT_TRUE(token->access_token.has_value());
  EXPECT_GT(token->expires_in, 0);

  auto portal = sso::Client::from_conf(configure(sso::config_builder()).build());
  ASSERT_TRUE(portal.has_value());
  // The access token from CreateToken is passed on as the portal's bearer for GetRoleCredentials.
  auto creds = run(portal->get_role_credentials()
                       .role_name("ReadOnly")
                       .account_id("123456789012")
                       .access_token(*token->access_token)
                       .send());
  ASSERT_TRUE(creds.has_value()) << forgel::error_chain_text(*creds.error().source());
  EXPECT_TRUE(creds->role_credentials->access_key_id.has_value());
  EXPECT_GT(creds->role_credentials->expiration, 0);

  // A token the emulator did not issue is refused with the modelled UnauthorizedException.
  auto denied = run(portal->get_role_credentials()
                        .role_name("ReadOnly")
                        .account_id("123456789012")
                        .access_token(SecretString(std::string_view("stale")))
                        .send());
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().as_service_error()->variant_name(), "UnauthorizedException");
}

}  // namespace
}  // namespace nimbra::kit
