// The service clients' cost: GetSecretValue round trips per second through the full client
// against the emulator on loopback (real HTTP client, signatures checked by the emulator), and
// the client-side cost of one call (serialize, sign, resolve the endpoint, parse) against an
// in-process connector that answers at once, with the heap allocations per call.
//
// After the benchmarks, a ratio line for the cost of stalled-stream protection (on by default):
// the CPU time of an in-process call with it on over the same call with it off, measured in the
// same run, printed as
// "ratio clients_stalled_stream_protection_cost <median> min <min> max <max> rounds <n>"
// (1.0 = free; lower is better), with the per-call figures of each side beside it. The calls run
// on an event loop that any number of threads could run (so every time-out race gets a strand);
// a second line, "..._one_thread_loop", measures the same on a loop marked as run by one thread,
// as the agent's connection loops are. In both the loop's reactor is running, as it is in any
// client that has opened a connection. A third, "..._emulator", has both clients call the
// emulator on loopback through the real HTTP client (the client thread's CPU only). A call there
// costs several times an in-process one, most of it in the kernel's loopback path. Other
// programs on a shared machine disturb a run in bursts, so each round of every line is the median
// over many pairs of short alternating turns (order swapped each pair) rather than one long turn
// of each side.
//
// `bench_clients --profile=on|off [--calls=N] [--one-thread] [--emulator]` runs only N calls of
// one side (after one warming call; in process, or against the emulator) and prints the
// allocations per call: run it under callgrind at two values of N and take the slope for the
// instructions per call, which load does not move.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "async/timeout.h"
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

// A client over the in-process connector, with or without stalled-stream protection.
std::optional<vaultra::Client> in_process_client(bool protection) {
  auto config = base_config("https://vaultra.us-east-1.nimbra.cloud", "us-east-1",
                            "NKSAEMULATORTEST0001", "emulator/test/secret/key+0001");
  config.set_http_client(std::make_shared<InProcessClient>());
  if (!protection) {
    config.set_stalled_stream_protection(forgel::StalledStreamProtectionConfig::disabled());
  }
  auto client = vaultra::Client::from_conf(std::move(config).build());
  if (!client) return std::nullopt;
  return std::move(*client);
}

// Argument 1: with the default stalled-stream protection (throughput checks on both bodies);
// argument 0: with it turned off, to show its share of the cost.
void BM_GetSecretValueInProcess(benchmark::State& state) {
  auto client = in_process_client(state.range(0) != 0);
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

// The emulator, started once for the process.
std::expected<std::unique_ptr<keystead::testing::Emulator>, std::string>& emulator() {
  static auto emu = keystead::testing::Emulator::start();
  return emu;
}

// A client over the real HTTP client against the emulator, with or without stalled-stream
// protection.
std::optional<vaultra::Client> emulator_client(const keystead::testing::Emulator& e,
                                               bool protection) {
  auto config = base_config(e.url(), e.region(), e.access_key_id(), e.secret_access_key());
  config.set_http_client(
      forgel::http::HttpClientBuilder().build_https(forgel::BehaviorVersion::latest()));
  if (!protection) {
    config.set_stalled_stream_protection(forgel::StalledStreamProtectionConfig::disabled());
  }
  auto client = vaultra::Client::from_conf(std::move(config).build());
  if (!client) return std::nullopt;
  return std::move(*client);
}

void BM_GetSecretValueEmulator(benchmark::State& state) {
  auto& emu = emulator();
  if (!emu) {
    state.SkipWithError(("emulator did not start: " + emu.error()).c_str());
    return;
  }
  auto client = emulator_client(**emu, true);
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

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Side {
  std::vector<double> us_per_call;
  std::vector<double> allocs_per_call;
};

// One round of `calls` calls on `client`: CPU microseconds and allocations per call.
bool measure_round(boost::asio::io_context& io, const vaultra::Client& client, int calls,
                   Side& side) {
  const std::uint64_t a0 = g_allocations.load(std::memory_order_relaxed);
  const double t0 = thread_cpu_seconds();
  for (int i = 0; i < calls; ++i) {
    if (!one_call(io, client)) return false;
  }
  const double t1 = thread_cpu_seconds();
  const std::uint64_t a1 = g_allocations.load(std::memory_order_relaxed);
  side.us_per_call.push_back((t1 - t0) * 1e6 / calls);
  side.allocs_per_call.push_back(static_cast<double>(a1 - a0) / calls);
  return true;
}

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// One round of pairs of short turns (`calls` calls of each side per turn, the side that goes
// first swapped each pair): the median per-call figures of each side, and the median of the
// pairs' ratios.
bool measure_paired_round(boost::asio::io_context& io, const vaultra::Client& on,
                          const vaultra::Client& off, int pairs, int calls, Side& with,
                          Side& without, std::vector<double>& ratios) {
  Side a;
  Side b;
  std::vector<double> pair_ratios;
  for (int p = 0; p < pairs; ++p) {
    const bool on_first = p % 2 == 0;
    if (!measure_round(io, on_first ? on : off, calls, on_first ? a : b) ||
        !measure_round(io, on_first ? off : on, calls, on_first ? b : a)) {
      return false;
    }
    pair_ratios.push_back(a.us_per_call.back() / b.us_per_call.back());
  }
  ratios.push_back(median_of(pair_ratios));
  with.us_per_call.push_back(median_of(a.us_per_call));
  with.allocs_per_call.push_back(median_of(a.allocs_per_call));
  without.us_per_call.push_back(median_of(b.us_per_call));
  without.allocs_per_call.push_back(median_of(b.allocs_per_call));
  return true;
}

void print_spread(const char* what, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  const double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  std::printf("%s %.3f min %.3f max %.3f rounds %zu\n", what, median, v.front(), v.back(), n);
}

// Protection on against protection off, in rounds of pairs of short alternating turns (which side
// goes first swaps each pair, so drift in the machine's load falls on both). `against_emulator`:
// both clients call the emulator through the real HTTP client (only this thread's CPU counts, not
// the emulator's).
void protection_ratio(const std::string& name, bool one_thread_loop,
                      bool against_emulator = false) {
  constexpr int kRounds = 9;
  const int kCalls = against_emulator ? 200 : 2000;
  std::optional<vaultra::Client> on;
  std::optional<vaultra::Client> off;
  if (against_emulator) {
    auto& emu = emulator();
    if (!emu) {
      std::printf("ratio %s skipped: emulator did not start: %s\n", name.c_str(),
                  emu.error().c_str());
      return;
    }
    on = emulator_client(**emu, true);
    off = emulator_client(**emu, false);
  } else {
    on = in_process_client(true);
    off = in_process_client(false);
  }
  if (!on || !off) {
    std::printf("ratio %s skipped: no client\n", name.c_str());
    return;
  }
  boost::asio::io_context io;
  if (one_thread_loop) async::mark_one_thread(io);
  // A timer that never fires keeps the reactor in the loop's turns, as a pooled connection does.
  boost::asio::steady_timer idle(io, std::chrono::hours(24));
  idle.async_wait([](boost::system::error_code) {});
  if (!one_call(io, *on) || !one_call(io, *off)) {
    std::printf("ratio %s skipped: call failed\n", name.c_str());
    return;
  }
  Side with;
  Side without;
  std::vector<double> ratios;
  // Every round is 20 pairs of short turns: 10 calls a turn against the emulator, 100 in process
  // (a few milliseconds either way).
  const int pairs = 20;
  for (int round = 0; round < kRounds; ++round) {
    if (!measure_paired_round(io, *on, *off, pairs, kCalls / pairs, with, without, ratios)) {
      std::printf("ratio %s skipped: call failed\n", name.c_str());
      return;
    }
  }
  const std::string info =
      against_emulator ? "_emulator" : (one_thread_loop ? "_one_thread_loop" : "");
  print_spread(("ratio " + name).c_str(), ratios);
  print_spread(("info clients_protection_on_cpu_us_per_call" + info).c_str(), with.us_per_call);
  print_spread(("info clients_protection_off_cpu_us_per_call" + info).c_str(), without.us_per_call);
  print_spread(("info clients_protection_on_allocs_per_call" + info).c_str(), with.allocs_per_call);
  print_spread(("info clients_protection_off_allocs_per_call" + info).c_str(),
               without.allocs_per_call);
}

// The profile mode: N calls of one side, nothing else.
int profile(bool protection, int calls, bool one_thread_loop, bool against_emulator) {
  std::optional<vaultra::Client> client;
  if (against_emulator) {
    if (!emulator()) return 1;
    client = emulator_client(**emulator(), protection);
  } else {
    client = in_process_client(protection);
  }
  if (!client) return 1;
  boost::asio::io_context io;
  if (one_thread_loop) async::mark_one_thread(io);
  boost::asio::steady_timer idle(io, std::chrono::hours(24));
  idle.async_wait([](boost::system::error_code) {});
  if (!one_call(io, *client)) return 1;
  Side side;
  rusage r0{};
  getrusage(RUSAGE_THREAD, &r0);
  if (!measure_round(io, *client, calls, side)) return 1;
  rusage r1{};
  getrusage(RUSAGE_THREAD, &r1);
  auto us = [](const timeval& a, const timeval& b) {
    return static_cast<double>(b.tv_sec - a.tv_sec) * 1e6 +
           static_cast<double>(b.tv_usec - a.tv_usec);
  };
  std::printf(
      "profile protection %s calls %d allocs_per_call %.3f cpu_us_per_call %.3f (user %.3f, "
      "system %.3f)\n",
      protection ? "on" : "off", calls, side.allocs_per_call[0], side.us_per_call[0],
      us(r0.ru_utime, r1.ru_utime) / calls, us(r0.ru_stime, r1.ru_stime) / calls);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<bool> profile_side;
  int profile_calls = 1000;
  bool profile_one_thread = false;
  bool profile_emulator = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--profile=on") profile_side = true;
    if (arg == "--profile=off") profile_side = false;
    if (arg.starts_with("--calls=")) profile_calls = std::atoi(argv[i] + 8);
    if (arg == "--one-thread") profile_one_thread = true;
    if (arg == "--emulator") profile_emulator = true;
  }
  if (profile_side) {
    return profile(*profile_side, profile_calls, profile_one_thread, profile_emulator);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  protection_ratio("clients_stalled_stream_protection_cost", false);
  protection_ratio("clients_stalled_stream_protection_cost_one_thread_loop", true);
  protection_ratio("clients_stalled_stream_protection_cost_emulator", false, true);
  return 0;
}
