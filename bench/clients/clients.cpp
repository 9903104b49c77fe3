// The service clients' cost: GetSecretValue round trips per second through the full client
// against the emulator on loopback (real HTTP client, signatures checked by the emulator), and
// the client-side cost of one call (serialize, sign, resolve the endpoint, parse) against an
// in-process connector that answers at once, with the heap allocations per call.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "emulator/emulator_process.h"
#include "sdk/credential-types/credentials.h"
#include "sdk/forgel-http-client/client.h"
#include "sdk/sdk-vaultra/client.h"

namespace {

std::atomic<std::uint64_t> g_allocations{0};

}  // namespace

void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace nimbra;

constexpr std::string_view kAnswer =
    R"({"QRN":"qrn:nimbra:vaultra:us-east-1:123456789012:secret:app/db-AbCdEf","Name":"app/db",)"
    R"("VersionId":"11111111-1111-4111-8111-111111111111","SecretString":"{\"user\":\"app\",)"
    R"(\"password\":\"hunter2\"}","VersionStages":["NIMBRACURRENT"],"CreatedDate":1700000100})";

// Answers every request at once with the same GetSecretValue answer.
class InProcessConnector final : public forgel::HttpConnector {
 public:
  base::Awaitable<forgel::ConnectorResult> call(forgel::Request) const override {
    forgel::Response r(forgel::StatusCode::ok(), forgel::SdkBody::from_text(kAnswer));
    r.headers.insert("x-qeln-requestid", "bench");
    r.headers.insert("content-type", "application/x-qel-json-1.1");
    co_return r;
  }
};

class InProcessClient final : public forgel::HttpClient {
 public:
  forgel::SharedHttpConnector http_connector(const forgel::HttpConnectorSettings&,
                                             const forgel::RuntimeComponents&) const override {
    return connector_;
  }

 private:
  forgel::SharedHttpConnector connector_ = std::make_shared<InProcessConnector>();
};

kit::ConfigBuilder base_config(std::string endpoint, std::string region, std::string key,
                               std::string secret) {
  kit::ConfigBuilder b = vaultra::config_builder();
  b.set_endpoint_url(std::move(endpoint));
  b.set_region(types::Region(std::move(region)));
  b.set_behavior_version(forgel::BehaviorVersion::latest());
  b.set_credentials_provider(SharedCredentialsProvider::from_credentials(
      Credentials(std::move(key), std::move(secret), std::nullopt, std::nullopt, "bench")));
  return b;
}

// Runs one GetSecretValue on `io` to its end; false when it failed.
bool one_call(boost::asio::io_context& io, const vaultra::Client& client) {
  bool done = false;
  bool ok = false;
  io.restart();
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto call = client.get_secret_value().secret_id("app/db").send();
        auto out = co_await std::move(call);
        ok = out.has_value();
        done = true;
      },
      boost::asio::detached);
  while (!done) {
    if (io.run_one() == 0) io.restart();
  }
  return ok;
}

// Argument 1: with the default stalled-stream protection (throughput checks on both bodies);
// argument 0: with it turned off, to show its share of the cost.
void BM_GetSecretValueInProcess(benchmark::State& state) {
  auto config = base_config("https://vaultra.us-east-1.nimbra.cloud", "us-east-1",
                            "NKSAEMULATORTEST0001", "emulator/test/secret/key+0001");
  config.set_http_client(std::make_shared<InProcessClient>());
  if (state.range(0) == 0) {
    config.set_stalled_stream_protection(forgel::StalledStreamProtectionConfig::disabled());
  }
  auto client = vaultra::Client::from_conf(std::move(config).build());
  if (!client) {
    state.SkipWithError("client construction failed");
    return;
  }
  boost::asio::io_context io;
  if (!one_call(io, *client)) {  // warm: identity cache, endpoint cache, partitions
    state.SkipWithError("call failed");
    return;
  }
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    const std::uint64_t before = g_allocations.load(std::memory_order_relaxed);
    if (!one_call(io, *client)) state.SkipWithError("call failed");
    allocations += g_allocations.load(std::memory_order_relaxed) - before;
  }
  state.counters["allocs_per_call"] = benchmark::Counter(static_cast<double>(allocations) /
                                                         static_cast<double>(state.iterations()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetSecretValueInProcess)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

void BM_GetSecretValueEmulator(benchmark::State& state) {
  static auto emu = keystead::testing::Emulator::start();
  if (!emu) {
    state.SkipWithError(("emulator did not start: " + emu.error()).c_str());
    return;
  }
  auto& e = **emu;
  auto config = base_config(e.url(), e.region(), e.access_key_id(), e.secret_access_key());
  config.set_http_client(
      forgel::http::HttpClientBuilder().build_https(forgel::BehaviorVersion::latest()));
  auto client = vaultra::Client::from_conf(std::move(config).build());
  if (!client) {
    state.SkipWithError("client construction failed");
    return;
  }
  boost::asio::io_context io;
  if (!one_call(io, *client)) {
    state.SkipWithError("call failed");
    return;
  }
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    const std::uint64_t before = g_allocations.load(std::memory_order_relaxed);
    if (!one_call(io, *client)) state.SkipWithError("call failed");
    allocations += g_allocations.load(std::memory_order_relaxed) - before;
  }
  state.counters["round_trips_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["allocs_per_call"] = benchmark::Counter(static_cast<double>(allocations) /
                                                         static_cast<double>(state.iterations()));
}
BENCHMARK(BM_GetSecretValueEmulator)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
