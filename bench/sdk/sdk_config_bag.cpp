// Configuration-bag lookups through 10 to 20 frozen layers (ns per lookup): a replace-stored
// value found in the oldest layer, one that no layer holds, and an append-stored list gathered
// from every layer.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "sdk/forgel-types/config_bag.h"
#include "sdk/forgel-types/retry_config.h"

namespace {

template <int N>
struct Setting {
  int value = N;
};
template <int N>
void debug_fmt(forgel::DebugFormatter& f, const Setting<N>& s) {
  f.value(s.value);
}

struct Feature {
  int code;
  static constexpr forgel::StoreKind kStoreKind = forgel::StoreKind::Append;
};
void debug_fmt(forgel::DebugFormatter& f, const Feature& x) { f.value(x.code); }

struct Absent {};

template <int... Ns>
void fill(forgel::Layer& l, std::integer_sequence<int, Ns...>) {
  (l.store_put(Setting<Ns>{}), ...);
}

// A bag like an operation's: `layers` frozen layers of 8 settings each, the oldest holding the
// retry settings, every layer one feature.
forgel::ConfigBag make_bag(int layers) {
  forgel::ConfigBag bag;
  for (int i = 0; i < layers; ++i) {
    forgel::Layer l(std::string("layer ") + std::to_string(i));
    fill(l, std::make_integer_sequence<int, 8>{});
    if (i == 0) l.store_put(forgel::RetryConfig::standard());
    l.store_append(Feature{i});
    bag.push_layer(std::move(l));
  }
  bag.interceptor_state().store_put(Setting<100>{});
  return bag;
}

void BM_LoadOldest(benchmark::State& state) {
  auto bag = make_bag(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(bag.load<forgel::RetryConfig>());
}
BENCHMARK(BM_LoadOldest)->DenseRange(10, 20, 5);

void BM_LoadAbsent(benchmark::State& state) {
  auto bag = make_bag(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(bag.load<Absent>());
}
BENCHMARK(BM_LoadAbsent)->DenseRange(10, 20, 5);

void BM_LoadAppend(benchmark::State& state) {
  auto bag = make_bag(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(bag.load<Feature>());
}
BENCHMARK(BM_LoadAppend)->DenseRange(10, 20, 5);

void BM_MergedRetryConfig(benchmark::State& state) {
  auto bag = make_bag(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(bag.load_merged_retry_config());
}
BENCHMARK(BM_MergedRetryConfig)->DenseRange(10, 20, 5);

}  // namespace

BENCHMARK_MAIN();
