// Operations per second and allocations per operation through the full operation driver (default
// plugins, no-auth, metrics, content-length enforcement, standard retry strategy) against an
// in-process connector, beside the connector called alone.

#include <benchmark/benchmark.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "sdk/forgel-runtime-api/runtime_components.h"
#include "sdk/forgel-runtime/defaults/default_plugins.h"
#include "sdk/forgel-runtime/orchestrator/orchestrator.h"
#include "sdk/forgel-runtime/orchestrator/params.h"
#include "sdk/forgel-runtime/orchestrator/shared_plugins.h"
#include "sdk/forgel-types/endpoint.h"

namespace {

// Counts every call to the replaced operator new, from any thread. Each benchmark reads it before
// and after its loop and divides the difference by the iteration count to get allocations per
// operation.
std::atomic<std::uint64_t> g_allocations{0};

}  // namespace

// Each allocation is counted, then served by malloc. A zero-byte request asks for one byte,
// because malloc(0) may return null and would then be taken for a failure.
void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// These deletes match the malloc above.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace asio = boost::asio;
using namespace forgel;
using namespace forgel::orchestrator;

struct Input {
  std::string payload;
};
// The driver's debug formatting shows only the type name, never the payload.
void debug_fmt(DebugFormatter& f, const Input& i) { f.write("Input"); }
struct Output {
  std::string body;
};
void debug_fmt(DebugFormatter& f, const Output& o) { f.write("Output"); }

class Serializer final : public RequestSerializer {
 public:
  // The downcast assumes the boxed input is an Input, which is what BM_DriverInvoke and main
  // always pass.
  std::expected<Request, BoxError> serialize_input(TypeErasedBox input, ConfigBag&) const override {
    auto typed = std::move(input).downcast<Input>();
    return Request("POST", *Uri::parse("/"), SdkBody::from_text(typed->payload));
  }
};

class Deserializer final : public ResponseDeserializer {
 public:
  Result deserialize_nonstreaming_with_config(const Response& response,
                                              const ConfigBag&) const override {
    // Copies the in-memory body's bytes into Output. This relies on the body being held in memory,
    // which Connector's text body is.
    return TypeErasedBox::make(Output{std::string(response.body.bytes()->as_string_view())});
  }
};

class Connector final : public HttpConnector {
 public:
  // Answers every request with a fixed 200 and a small JSON body and does no I/O. What is measured
  // around it is therefore the driver's own work.
  base::Awaitable<ConnectorResult> call(Request) const override {
    co_return Response(StatusCode::ok(), SdkBody::from_text("{\"SecretString\":\"x\"}"));
  }
};

class Client final : public HttpClient {
 public:
  // Returns the same shared connector whatever the settings, so repeated operations reuse one
  // Connector.
  SharedHttpConnector http_connector(const HttpConnectorSettings&,
                                     const RuntimeComponents&) const override {
    return connector_;
  }

 private:
  SharedHttpConnector connector_ = std::make_shared<Connector>();
};

class Options final : public AuthSchemeOptionResolver {
 public:
  base::Awaitable<std::expected<std::vector<AuthSchemeOption>, BoxError>>
  resolve_auth_scheme_options_v2(const AuthSchemeOptionResolverParams&,
                                 const ConfigBag&) const override {
    // Offers only the no-auth scheme, which matches NoAuthRuntimePlugin in make_plugins.
    co_return std::vector<AuthSchemeOption>{AuthSchemeOption(kNoAuthSchemeId)};
  }
};

class Endpoints final : public EndpointResolver {
 public:
  base::Awaitable<std::expected<Endpoint, BoxError>> resolve_endpoint(
      const EndpointResolverParams&) const override {
    // Connector never opens a connection, so this URL is never contacted.
    co_return Endpoint::builder().url("https://svc.example.test").build();
  }
};

// Builds the client plugins: the defaults, the in-process HTTP client, no-auth and metrics under
// scope "bench". It then adds one operation plugin whose frozen layer holds the serializer,
// deserializer, resolver parameters and metadata, with the resolvers as its runtime components.
RuntimePlugins make_plugins() {
  RuntimePlugins plugins;
  for (auto& p : default_plugins({"bench", true, std::nullopt})) plugins.with_client_plugin(p);
  RuntimeComponentsBuilder client("bench_client");
  client.set_http_client(std::make_shared<Client>());
  plugins.with_client_plugin(StaticRuntimePlugin().with_runtime_components(std::move(client)));
  plugins.with_client_plugin(NoAuthRuntimePlugin());
  plugins.with_client_plugin(*MetricsRuntimePlugin::builder().with_scope("bench").build());

  RuntimeComponentsBuilder op("BenchOperation");
  op.set_auth_scheme_option_resolver(std::make_shared<Options>());
  op.set_endpoint_resolver(std::make_shared<Endpoints>());
  Layer layer("BenchOperation");
  layer.store_put(SharedRequestSerializer(std::make_shared<Serializer>()));
  layer.store_put(SharedResponseDeserializer(std::make_shared<Deserializer>()));
  layer.store_put(AuthSchemeOptionResolverParams(std::string("bench")));
  layer.store_put(EndpointResolverParams(std::string("bench")));
  layer.store_put(Metadata{"BenchOperation", "Bench"});
  plugins.with_operation_plugin(
      StaticRuntimePlugin().with_config(std::move(layer).freeze()).with_runtime_components(op));
  return plugins;
}

// Each iteration spawns one invoke coroutine and runs the io_context until it finishes. It then
// restarts the context, because run() returns immediately on a stopped context. Failed results are
// counted, not fatal, and show up in the "failures" counter.
void BM_DriverInvoke(benchmark::State& state) {
  const RuntimePlugins plugins = make_plugins();
  asio::io_context io;
  std::uint64_t failures = 0;
  // Allocations made by make_plugins are taken before this point and are excluded. Anything
  // allocated during the loop, by any thread, is included.
  const std::uint64_t before = g_allocations.load();
  for (auto _ : state) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          TypeErasedBox input = TypeErasedBox::make(Input{"{\"SecretId\":\"db\"}"});
          auto call = invoke(std::move(input), plugins);
          auto out = co_await std::move(call);
          if (!out) ++failures;
        },
        asio::detached);
    io.run();
    io.restart();
  }
  const double allocs =
      static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations());
  state.counters["allocs_per_op"] = allocs;
  state.counters["failures"] = static_cast<double>(failures);
  state.counters["ops_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DriverInvoke);

// Baseline: the same spawn, run and restart cycle around a bare Connector::call. The gap from
// BM_DriverInvoke is the driver's cost.
void BM_ConnectorAlone(benchmark::State& state) {
  Client client;
  asio::io_context io;
  const std::uint64_t before = g_allocations.load();
  for (auto _ : state) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          // A fresh shared Connector is made on every call, so its allocation counts toward the
          // baseline.
          auto call = std::make_shared<Connector>()->call(
              Request("POST", *Uri::parse("/"), SdkBody::from_text("{\"SecretId\":\"db\"}")));
          auto out = co_await std::move(call);
          benchmark::DoNotOptimize(out);
        },
        asio::detached);
    io.run();
    io.restart();
  }
  state.counters["allocs_per_op"] =
      static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations());
  state.counters["ops_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ConnectorAlone);

// Runs `n` operations and returns operations per second.
template <class Fn>
double rate(int n, Fn&& one) {
  // Example: 20000 calls taking 0.5 s give 40000 operations per second.
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) one();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return n / took.count();
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // Side by side: the full driver against the connector called alone.
  const RuntimePlugins plugins = make_plugins();
  asio::io_context io;
  // Times 20000 full invocations, using the same cycle as BM_DriverInvoke. The io_context is
  // shared with the baseline run that follows.
  const double driver = rate(20000, [&] {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          TypeErasedBox input = TypeErasedBox::make(Input{"{\"SecretId\":\"db\"}"});
          auto call = invoke(std::move(input), plugins);
          auto out = co_await std::move(call);
          benchmark::DoNotOptimize(out);
        },
        asio::detached);
    io.run();
    io.restart();
  });
  const double alone = rate(20000, [&] {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto call = std::make_shared<Connector>()->call(
              Request("POST", *Uri::parse("/"), SdkBody::from_text("{\"SecretId\":\"db\"}")));
          auto out = co_await std::move(call);
          benchmark::DoNotOptimize(out);
        },
        asio::detached);
    io.run();
    io.restart();
  });
  // For example, 0.25 means the driver completes a quarter as many operations per second as the
  // connector called alone.
  std::printf("ratio operations_per_second_driver_vs_connector_alone %.4f\n", driver / alone);
  return 0;
}
