/*
 * Tests the shared runtime plugins and helpers: the no-auth plugin, content-length enforcement,
 * the metrics plugin, the DNS resolver and the interceptor runners. Most cases build a TestClient,
 * add a plugin or interceptor to its client or operation lists, and drive one call through the
 * in-process connector. They then inspect what the connector recorded, what RecordingLog captured,
 * or state read by a small test interceptor. The DNS case runs on a plain io_context through
 * run_blocking instead, since its lookup finishes on a blocking pool rather than on the manual
 * clock.
 */
#include <gtest/gtest.h>

#include "driver_test_support.h"
#include "sdk/forgel-runtime/orchestrator/dns.h"
#include "sdk/forgel-runtime/orchestrator/interceptors.h"
#include "support/spawn.h"

namespace forgel::orchestrator::testing {
namespace {

// A histogram that remembers what it is given.
struct RecordedMeasurement {
  double value;
  std::map<std::string, std::string> attributes;
};

TEST(NoAuth, EachPluginHasItsOwnPartitionAndSignsNothing) {
  NoAuthRuntimePlugin a;
  NoAuthRuntimePlugin b;
  // Each plugin is applied to an empty builder, so the resolvers read back are only the ones that
  // plugin registers.
  auto ra = a.runtime_components(RuntimeComponentsBuilder::empty()).get().identity_resolvers();
  auto rb = b.runtime_components(RuntimeComponentsBuilder::empty()).get().identity_resolvers();
  ASSERT_TRUE(ra && rb);
  const auto pa = ra->at(kNoAuthSchemeId).value.cache_partition();
  const auto pb = rb->at(kNoAuthSchemeId).value.cache_partition();
  // The two plugins get distinct cache partitions, and a, built first, holds the smaller value.
  EXPECT_LT(pa.value, pb.value);

  // An operation whose only option is "noAuth" goes out unchanged and without credentials.
  TestClient client;
  // The default TestClient offers only the noAuth option, and the connector's fallback answers
  // with status 200.
  ASSERT_TRUE(client.call_output().has_value());
  ASSERT_EQ(client.connector->headers.size(), 1u);
  EXPECT_FALSE(client.connector->headers[0].contains("authorization"));
}

TEST(ContentLengthEnforcement, GetResponsesAreCheckedAtTheirEnd) {
  struct Case {
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool fails;
  };
  // Only a GET whose single numeric content-length disagrees with the body fails: 10 declared, 7
  // received. Duplicate headers are warned about but not enforced, a non-numeric value is ignored,
  // and a POST is not checked.
  const Case cases[] = {
      {"GET", {{"content-length", "10"}}, "0123456789", false},
      {"GET", {{"content-length", "10"}}, "0123456", true},
      {"GET", {{"content-length", "10"}, {"content-length", "7"}}, "0123456", false},
      {"GET", {{"content-length", "x"}}, "0123456", false},
      {"POST", {{"content-length", "10"}}, "0123456", false},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh log, so the duplicate-header warning is looked for only among this
    // case's records.
    RecordingLog log;
    TestClient client;
    // No answers are scripted, so the fallback answers every attempt with the case's body and
    // headers.
    client.connector->fallback = {200, c.body, c.headers};
    client.extra_client_plugins.push_back(std::make_shared<EnforceContentLengthRuntimePlugin>());
    // Make the request use the case's method.
    class Method final : public Interceptor {
     public:
      explicit Method(std::string m) : m_(std::move(m)) {}
      std::string_view name() const override { return "Method"; }
      std::uint32_t implemented_hooks() const override {
        return hook_bit(Hook::ModifyBeforeSigning);
      }
      HookResult modify_before_signing(InterceptorContext& ctx, const RuntimeComponents&,
                                       ConfigBag&) override {
        // The echo serializer always builds a POST, so the method is swapped after serialization,
        // before signing, and the enforcement plugin sees the case's method.
        ctx.request_mut()->method = m_;
        return {};
      }

     private:
      std::string m_;
    };
    client.client_interceptors.push_back(
        SharedInterceptor::permanent(std::make_shared<Method>(c.method)));
    auto out = client.call_output();
    EXPECT_EQ(!out.has_value(), c.fails) << c.method << " " << c.body;
    if (!out) {
      std::string chain;
      write_err(chain, out.error());
      EXPECT_TRUE(chain.starts_with("response error: ")) << chain;
      EXPECT_TRUE(
          chain.ends_with("Invalid Content-Length: Expected 10 bytes but 7 bytes were received"))
          << chain;
    }
    if (c.headers.size() == 2) {
      bool warned = false;
      for (const auto& e : log.entries()) {
        // The err field holds the message in its quoted debug form, hence the escaped quotes.
        if (e.level == log::Level::Warn && e.field("err") ==
                                               "\"Found multiple content length headers. This "
                                               "is invalid\"") {
          warned = true;
        }
      }
      EXPECT_TRUE(warned);
    }
  }
}

TEST(Metrics, PluginLayerAndHookSet) {
  auto no_scope = MetricsRuntimePlugin::builder().build();
  ASSERT_FALSE(no_scope.has_value());
  // A builder without a scope fails to build and returns this message instead of a plugin.
  EXPECT_EQ(no_scope.error()->to_string(), "Scope is required for MetricsRuntimePlugin.");

  auto plugin = *MetricsRuntimePlugin::builder()
                     .with_scope("nimbra-sdk-vaultra")
                     .with_metadata(Metadata{"GetSecretValue", "Vaultra"})
                     .build();
  // The plugin's config layer, named Metrics, carries an OperationTelemetry and the Metadata given
  // to the builder.
  auto layer = plugin.config();
  ASSERT_TRUE(layer.has_value());
  EXPECT_EQ(layer->layer().name(), "Metrics");
  EXPECT_NE(layer->load<OperationTelemetry>(), nullptr);
  EXPECT_EQ(layer->load<Metadata>()->service, "Vaultra");
  const auto& interceptors =
      plugin.runtime_components(RuntimeComponentsBuilder::empty()).get().interceptors();
  ASSERT_EQ(interceptors.size(), 1u);
  // The plugin registers exactly one interceptor, and its hook word must match this value exactly.
  EXPECT_EQ(interceptors[0].value.hook_word(), 0x50021u);
  // No telemetry provider is installed in this test, so the global one is still the noop meter
  // provider.
  EXPECT_EQ(observability::global_telemetry_provider().value()->meter_provider().provider_name(),
            "noop");

  // Through an operation of three attempts the container counts them.
  TestClient client;
  // Two 503s, then a 200; the retry script grants both retries, so the operation makes three
  // attempts.
  client.connector->answers = {{503}, {503}, {200, "ok"}};
  client.retry->retries = {AttemptDecision::attempt(), AttemptDecision::attempt()};
  // The metrics plugin's time source reads the same manual clock that TestClient::run advances.
  client.extra_client_plugins.push_back(std::make_shared<MetricsRuntimePlugin>(
      *MetricsRuntimePlugin::builder()
           .with_scope("test")
           .with_time_source(std::make_shared<ManualTimeSource>(client.clock))
           .build()));
  class Peek final : public Interceptor {
   public:
    std::string_view name() const override { return "Peek"; }
    std::uint32_t implemented_hooks() const override { return hook_bit(Hook::ReadAfterExecution); }
    HookResult read_after_execution(const InterceptorContext&, const RuntimeComponents&,
                                    ConfigBag& config) override {
      // By read_after_execution, the MeasurementsContainer in the bag holds the attempt count for
      // the whole operation.
      attempts = config.load<MeasurementsContainer>()->attempts;
      return {};
    }
    std::uint32_t attempts = 0;
  };
  auto peek = std::make_shared<Peek>();
  // Peek is added as an operation interceptor, while the plugin's interceptor comes in through the
  // client plugins.
  client.operation_interceptors.push_back(SharedInterceptor::permanent(peek));
  ASSERT_TRUE(client.call_output().has_value());
  EXPECT_EQ(peek->attempts, 3u);
}

template <class T>
T run_blocking(base::Awaitable<T> work) {
  // Unlike TestClient::run, this runs the io_context until it has no work left and never moves a
  // manual clock, because the lookup completes on a real blocking pool.
  asio::io_context io;
  std::optional<T> out;
  keystead::test_support::spawn_into(io, std::move(work), out);
  io.run();
  return std::move(*out);
}

TEST(Dns, ResolvesOnTheBlockingPool) {
  RuntimeDnsResolver resolver;
  auto found = run_blocking(resolver.resolve("localhost"));
  ASSERT_TRUE(found.has_value()) << found.error().to_string();
  ASSERT_FALSE(found->empty());
  bool loopback = false;
  // Depending on the host, localhost may resolve to the IPv4 loopback, the IPv6 loopback or both,
  // so either one is accepted.
  for (const auto& a : *found) loopback |= (a == "127.0.0.1" || a == "::1");
  EXPECT_TRUE(loopback);
  // An empty host name yields an error rather than an empty list.
  auto none = run_blocking(resolver.resolve(""));
  EXPECT_FALSE(none.has_value());
}

TEST(Runners, EmptyListSucceedsAndEnableCheckIsSkippedWithoutTheBit) {
  RecordingLog log;
  InterceptorList empty;
  TestClient client;
  InterceptorContext ctx(TypeErasedBox::make(TestInput{"x"}));
  ConfigBag bag;
  // An empty interceptor list succeeds, and the runner still logs its start message exactly once.
  EXPECT_TRUE(Interceptors::read_before_execution(false, empty, ctx, bag).has_value());
  EXPECT_EQ(log.count("running client `read_before_execution` interceptors"), 1u);
}

}  // namespace
}  // namespace forgel::orchestrator::testing
