// The pooled HTTP client under the operation driver: a typed operation reaches the cloud
// emulator over TCP and over TLS, and the driver's retry goes over a fresh connection after the
// pooled one was reset.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>

#include "emulator/emulator_process.h"
#include "sdk/forgel-http-client/client.h"
#include "sdk/forgel-runtime-api/runtime_components.h"
#include "sdk/forgel-runtime/http/connection_poisoning.h"
#include "sdk/forgel-runtime/http/transient_errors.h"
#include "sdk/forgel-runtime/instances/vaultra.h"
#include "sdk/forgel-runtime/orchestrator/params.h"
#include "sdk/forgel-runtime/orchestrator/shared_plugins.h"
#include "sdk/forgel-runtime/retry/retry_partition.h"
#include "sdk/forgel-runtime/retry/standard_retry_strategy.h"
#include "sdk/forgel-runtime/retry/token_bucket.h"
#include "sdk/forgel-types/endpoint.h"
#include "sdk/forgel-types/retry_config.h"
#include "sdk/harness/scripted_http_server.h"

namespace forgel::instances {
namespace {

namespace asio = boost::asio;
using keystead::test::ScriptedHttpServer;
using keystead::test::ScriptStep;
using namespace std::chrono_literals;
using vaultra::GetSecretValueError;
using vaultra::GetSecretValueInput;
using vaultra::GetSecretValueOutput;

// GetSecretValue in the JSON protocol, read back just enough to tell a value from an error.
class GetSecretValueOp final : public RuntimePlugin {
 public:
  GetSecretValueOp() {
    struct Ser final : RequestSerializer {
      std::expected<Request, BoxError> serialize_input(TypeErasedBox input,
                                                       ConfigBag&) const override {
        auto typed = std::move(input).downcast<GetSecretValueInput>();
        if (!typed) invariant_failed("correct type");
        Request r("POST", *Uri::parse("/"),
                  SdkBody::from_text("{\"SecretId\":\"" + *typed->secret_id + "\"}"));
        r.headers.insert("x-qel-target", "vaultra.GetSecretValue");
        r.headers.insert("content-type", "application/x-nimbra-json-1.1");
        return r;
      }
    };
    struct Deser final : ResponseDeserializer {
      Result deserialize_nonstreaming_with_config(const Response& response,
                                                  const ConfigBag&) const override {
        std::string body(response.body.bytes() ? response.body.bytes()->as_string_view() : "");
        if (response.status.as_u16() >= 300) {
          ErrorMetadata meta;
          meta.set_code("HTTP " + std::to_string(response.status.as_u16()));
          meta.set_message(body);
          return std::unexpected(OrchestratorError::operation(TypeErasedError::make(
              GetSecretValueError::unhandled(box_error("service error"), meta))));
        }
        GetSecretValueOutput out;
        out.secret_string = body;
        return TypeErasedBox::make(std::move(out));
      }
    };
    Layer layer("GetSecretValue");
    layer.store_put(SharedRequestSerializer(std::make_shared<Ser>()));
    layer.store_put(SharedResponseDeserializer(std::make_shared<Deser>()));
    layer.store_put(AuthSchemeOptionResolverParams(std::string("GetSecretValue")));
    layer.store_put(orchestrator::Metadata{"GetSecretValue", "Vaultra"});
    layer_ = std::move(layer).freeze();
  }
  std::optional<FrozenLayer> config() const override { return layer_; }

 private:
  std::optional<FrozenLayer> layer_;
};

class NoAuthOptions final : public AuthSchemeOptionResolver {
 public:
  Awaitable<std::expected<std::vector<AuthSchemeOption>, BoxError>> resolve_auth_scheme_options_v2(
      const AuthSchemeOptionResolverParams&, const ConfigBag&) const override {
    co_return std::vector<AuthSchemeOption>{AuthSchemeOption(kNoAuthSchemeId)};
  }
};

class FixedEndpoint final : public EndpointResolver {
 public:
  explicit FixedEndpoint(std::string url) : url_(std::move(url)) {}
  Awaitable<std::expected<Endpoint, BoxError>> resolve_endpoint(
      const EndpointResolverParams&) const override {
    co_return Endpoint::builder().url(url_).build();
  }

 private:
  std::string url_;
};

class Direct final : public IdentityCache {
 public:
  Awaitable<IdentityResult> resolve_cached_identity(SharedIdentityResolver r,
                                                    const RuntimeComponents& rc,
                                                    const ConfigBag& cfg) const override {
    auto call = r->resolve_identity(rc, cfg);
    co_return co_await std::move(call);
  }
};

class EndpointParams final : public Interceptor {
 public:
  std::string_view name() const override { return "EndpointParamsInterceptor"; }
  std::uint32_t implemented_hooks() const override { return hook_bit(Hook::ReadBeforeExecution); }
  HookResult read_before_execution(const InterceptorContext&, ConfigBag& config) override {
    config.interceptor_state().store_put(EndpointResolverParams(std::string("region=test-1")));
    return {};
  }
};

// A client of one endpoint through the SDK's default HTTPS client, with the standard retry
// strategy, the transient-error classifier and connection poisoning.
RuntimePlugins client_plugins(const std::string& endpoint, std::string partition) {
  RuntimeComponentsBuilder b("EndToEndClient");
  b.set_http_client(http::HttpClientBuilder().build_https(BehaviorVersion::v2025_01_17()));
  b.set_retry_strategy(std::make_shared<StandardRetryStrategy>([] { return 0.0; }));
  b.push_retry_classifier(std::make_shared<TransientErrorClassifier>());
  b.set_identity_cache(std::make_shared<Direct>());
  b.set_sleep_impl(std::make_shared<RuntimeSleep>());
  b.set_time_source(default_time_source());
  b.set_auth_scheme_option_resolver(std::make_shared<NoAuthOptions>());
  b.set_endpoint_resolver(std::make_shared<FixedEndpoint>(endpoint));
  b.push_interceptor(SharedInterceptor::permanent(std::make_shared<EndpointParams>()));
  b.push_interceptor(
      SharedInterceptor::permanent(std::make_shared<ConnectionPoisoningInterceptor>()));
  Layer layer("EndToEndClient");
  layer.store_put(TimeoutConfig::disabled());
  RetryConfig retry = RetryConfig::standard();
  retry.initial_backoff = 1ms;
  layer.store_put(retry);
  layer.store_put(orchestrator::AuthSchemeAndEndpointOrchestrationV2{});
  layer.store_put(RetryPartition(std::move(partition)));
  layer.store_put(TokenBucket());
  RuntimePlugins p;
  p.with_client_plugin(
      StaticRuntimePlugin().with_config(std::move(layer).freeze()).with_runtime_components(b));
  p.with_client_plugin(orchestrator::NoAuthRuntimePlugin());
  return p;
}

using Outcome = std::expected<GetSecretValueOutput, OperationCallError<GetSecretValueError>>;

Outcome get(const RuntimePlugins& plugins, std::string secret) {
  static asio::io_context io;  // pooled connections stay bound to it
  io.restart();
  std::optional<Outcome> out;
  GetSecretValueInput input{std::move(secret), std::nullopt, std::nullopt};
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto call = vaultra::get_secret_value(std::move(input), plugins,
                                              std::make_shared<GetSecretValueOp>());
        out.emplace(co_await std::move(call));
      },
      asio::detached);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!out && std::chrono::steady_clock::now() < deadline) io.run_for(10ms);
  if (!out) invariant_failed("operation did not finish");
  return std::move(*out);
}

TEST(EndToEnd, ATypedOperationReachesTheEmulatorOverTcpAndTls) {
  keystead::testing::EmulatorOptions options;
  options.tls = true;
  auto emu = keystead::testing::Emulator::start(options);
  ASSERT_TRUE(emu.has_value()) << emu.error();
  // The roots are read once per process; this test binary trusts the emulator's CA only when it
  // is the first to build a connector.
  ::setenv("SSL_CERT_FILE", (*emu)->ca_file()->c_str(), 1);
  for (const std::string& url : {(*emu)->url(), *(*emu)->tls_url()}) {
    auto plugins = client_plugins(url, "e2e-" + url);
    Outcome out = get(plugins, "db");
    // No signer is configured here, so the emulator answers with its signature error: the
    // typed operation made the whole trip and came back as the operation's own error.
    ASSERT_FALSE(out.has_value()) << url;
    const auto* service = out.error().as_service_error();
    ASSERT_NE(service, nullptr) << url << ": " << out.error().to_string();
    ASSERT_TRUE(service->code().has_value());
    EXPECT_TRUE(service->code()->starts_with("HTTP 4")) << url << ": " << *service->code();
    EXPECT_NE(service->meta().message()->find("MissingAuthenticationToken"), std::string::npos)
        << *service->meta().message();
  }
  const std::string log = (*emu)->requests();
  EXPECT_NE(log.find("GetSecretValue"), std::string::npos) << log;
}

TEST(EndToEnd, TheDriverRetriesAResetConnectionOnAFreshOne) {
  ScriptedHttpServer server;
  server.push(ScriptStep::respond(200, "first"));
  server.push(ScriptStep::close_without_answer());
  server.push(ScriptStep::respond(200, "second"));
  auto plugins = client_plugins(server.base_url(), "e2e-reset");
  Outcome first = get(plugins, "a");
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  EXPECT_EQ(first->secret_string, "first");
  Outcome second = get(plugins, "b");
  ASSERT_TRUE(second.has_value()) << second.error().to_string();
  EXPECT_EQ(second->secret_string, "second");
  EXPECT_EQ(server.request_count(), 3u);
  // The first connection carried the first request and the failed one; the retry went out on a
  // new connection.
  EXPECT_EQ(server.connection_count(), 2u);
}

}  // namespace
}  // namespace forgel::instances
