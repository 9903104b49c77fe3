// The pooled HTTP client under the operation driver: the secret-store client gets a secret from
// the cloud emulator over TCP and over TLS, and the driver's retry goes over a fresh connection
// after the pooled one was reset.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>

#include "emulator/emulator_process.h"
#include "sdk/credential-types/credentials.h"
#include "sdk/credential-types/provider.h"
#include "sdk/forgel-http-client/client.h"
#include "sdk/forgel-runtime-api/runtime_components.h"
#include "sdk/forgel-runtime/http/transient_errors.h"
#include "sdk/harness/scripted_http_server.h"
#include "sdk/runtime/auth_schemes.h"
#include "sdk/sdk-vaultra/client.h"

namespace forgel::http {
namespace {

namespace asio = boost::asio;
using keystead::test::ScriptedHttpServer;
using keystead::test::ScriptStep;
using namespace std::chrono_literals;

// The secret-store client as the agent builds it, signing with fixed credentials, over the
// SDK's default HTTPS client, with the transient-error classifier (the client registers
// connection poisoning itself).
nimbra::vaultra::Client make_client(const std::string& url, const std::string& region,
                                    const std::string& key_id, const std::string& secret) {
  auto config = nimbra::vaultra::config_builder();
  config.set_region(nimbra::types::Region(region));
  config.set_endpoint_url(url);
  config.set_credentials_provider(nimbra::SharedCredentialsProvider::from_credentials(
      nimbra::Credentials(key_id, secret, std::nullopt, std::nullopt, "test")));
  config.push_auth_scheme(std::make_shared<nimbra::runtime::Nim4AuthScheme>());
  config.set_behavior_version(BehaviorVersion::latest());
  config.set_http_client(HttpClientBuilder().build_https(BehaviorVersion::latest()));
  RetryConfig retry = RetryConfig::standard();
  retry.initial_backoff = 1ms;
  config.set_retry_config(retry);
  config.set_retry_partition("e2e-" + url);
  RuntimeComponentsBuilder extra("EndToEnd");
  extra.push_retry_classifier(std::make_shared<TransientErrorClassifier>());
  // The per-operation signing settings that the generated operations will store themselves.
  Layer signing("EndToEnd");
  nimbra::runtime::Nim4OperationSigningConfig signing_config;
  signing_config.region = nimbra::types::SigningRegion(region);
  signing_config.name = nimbra::types::SigningName("vaultra");
  signing.store_put(signing_config);
  config.push_runtime_plugin(std::make_shared<StaticRuntimePlugin>(
      StaticRuntimePlugin().with_runtime_components(extra).with_config(
          std::move(signing).freeze())));
  auto client = nimbra::vaultra::Client::from_conf(std::move(config).build());
  if (!client) invariant_failed(client.error()->to_string());
  return std::move(*client);
}

// The secret's text, or "error: " and the error.
std::string get(const nimbra::vaultra::Client& client, std::string id) {
  static asio::io_context io;  // pooled connections stay bound to it
  io.restart();
  std::optional<std::string> answer;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto call = client.get_secret_value().secret_id(std::move(id)).send();
        auto out = co_await std::move(call);
        if (!out) {
          answer = "error: " + error_chain_text(out.error());
        } else {
          answer = out->secret_string ? std::string(out->secret_string->view()) : "none";
        }
      },
      asio::detached);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!answer && std::chrono::steady_clock::now() < deadline) io.run_for(10ms);
  if (!answer) invariant_failed("operation did not finish");
  return *answer;
}

TEST(EndToEnd, TheSecretStoreClientGetsASecretFromTheEmulatorOverTcpAndTls) {
  keystead::testing::EmulatorOptions options;
  options.tls = true;
  auto emu = keystead::testing::Emulator::start(options);
  ASSERT_TRUE(emu.has_value()) << emu.error();
  // The trust store is read once per process: this binary trusts the emulator's CA.
  ::setenv("SSL_CERT_FILE", (*emu)->ca_file()->c_str(), 1);
  for (const std::string& url : {(*emu)->url(), *(*emu)->tls_url()}) {
    auto client =
        make_client(url, (*emu)->region(), (*emu)->access_key_id(), (*emu)->secret_access_key());
    EXPECT_EQ(get(client, "app/db"), R"({"user":"app","password":"hunter2"})") << url;
  }
  EXPECT_NE((*emu)->requests("vaultra.GetSecretValue").find("app/db"), std::string::npos);
}

TEST(EndToEnd, TheDriverRetriesAResetConnectionOnAFreshOne) {
  ScriptedHttpServer server;
  server.push(ScriptStep::respond(200, R"({"Name":"a","SecretString":"first"})"));
  server.push(ScriptStep::close_without_answer());
  server.push(ScriptStep::respond(200, R"({"Name":"b","SecretString":"second"})"));
  auto client = make_client(server.base_url(), "zz-east-1", "AKID", "secret");
  EXPECT_EQ(get(client, "a"), "first");
  EXPECT_EQ(get(client, "b"), "second");
  EXPECT_EQ(server.request_count(), 3u);
  // The first connection carried the first request and the failed one; the retry went out on a
  // new connection.
  EXPECT_EQ(server.connection_count(), 2u);
}

}  // namespace
}  // namespace forgel::http
