// Identity-cache hits from many threads at once: every thread resolves the same cached identity
// through the lazy cache, each on its own io_context (as the runtime's threads do), handing it the
// resolver handle it holds as the orchestrator's auth step does (lent, not copied). The peer is
// the least a cache hit can cost: a copy of the identity under a shared lock.
#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstdio>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "async/coro.h"
#include "sdk/forgel-runtime-api/runtime_components.h"
#include "sdk/forgel-runtime-api/time.h"
#include "sdk/forgel-runtime/identity/lazy_cache.h"

namespace {

using namespace forgel;
namespace asio = boost::asio;

struct FixedResolver final : IdentityResolver {
  base::Awaitable<IdentityResult> resolve_identity(const RuntimeComponents&,
                                                   const ConfigBag&) const override {
    co_return Identity(std::string("cached-identity"),
                       std::chrono::system_clock::now() + std::chrono::hours(1));
  }
};

struct Shared {
  Shared() : cache(LazyCacheBuilder().build()), resolver(std::make_shared<FixedResolver>()) {
    RuntimeComponentsBuilder b("bench");
    b.set_time_source(default_time_source());
    b.set_sleep_impl(default_async_sleep());
    components = std::make_unique<RuntimeComponents>(RuntimeComponents::for_test(std::move(b)));
    asio::io_context io;
    asio::co_spawn(
        io,
        [this]() -> base::Awaitable<void> {
          co_await cache->resolve_cached_identity(resolver, *components, bag);
        },
        asio::detached);
    io.run();
  }
  SharedIdentityCache cache;
  SharedIdentityResolver resolver;
  std::unique_ptr<RuntimeComponents> components;
  ConfigBag bag;
};

Shared& shared() {
  static Shared s;
  return s;
}

void BM_IdentityCacheHit(benchmark::State& state) {
  Shared& s = shared();
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> base::Awaitable<void> {
        for (auto _ : state) {
          IdentityResult r =
              co_await s.cache->resolve_cached_identity(s.resolver, *s.components, s.bag);
          benchmark::DoNotOptimize(r);
        }
      },
      asio::detached);
  io.run();
}

void BM_LockedIdentityCopy(benchmark::State& state) {
  static std::shared_mutex mutex;
  static const Identity identity(std::string("cached-identity"), std::nullopt);
  for (auto _ : state) {
    std::shared_lock lock(mutex);
    Identity copy = identity;
    benchmark::DoNotOptimize(copy);
  }
}

int threads() { return static_cast<int>(std::max(1u, std::thread::hardware_concurrency())); }

BENCHMARK(BM_IdentityCacheHit)->Threads(1)->Threads(threads())->UseRealTime();
BENCHMARK(BM_LockedIdentityCopy)->Threads(1)->Threads(threads())->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Each round runs every benchmark once; the ratio of a round is the peer's time per hit over
  // ours in the all-threads runs of that round (higher is better, 1.0 = as fast as the peer).
  struct Collect : benchmark::ConsoleReporter {
    void ReportRuns(const std::vector<Run>& runs) override {
      for (const auto& r : runs) {
        if (r.threads != threads()) continue;
        (r.benchmark_name().find("IdentityCacheHit") != std::string::npos ? ours : peer) =
            r.GetAdjustedRealTime();
      }
      ConsoleReporter::ReportRuns(runs);
    }
    double ours = 0, peer = 0;
  } reporter;
  constexpr int kRounds = 5;
  std::vector<double> ratios;
  for (int round = 0; round < kRounds; ++round) {
    reporter.ours = reporter.peer = 0;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    if (reporter.ours > 0 && reporter.peer > 0) ratios.push_back(reporter.peer / reporter.ours);
  }
  if (!ratios.empty()) {
    std::sort(ratios.begin(), ratios.end());
    const std::size_t n = ratios.size();
    const double median = n % 2 ? ratios[n / 2] : (ratios[n / 2 - 1] + ratios[n / 2]) / 2;
    std::printf(
        "ratio identity_cache_hit_all_threads %.4f min %.4f max %.4f rounds %zu threads %d\n",
        median, ratios.front(), ratios.back(), n, threads());
  }
  benchmark::Shutdown();
  return 0;
}
