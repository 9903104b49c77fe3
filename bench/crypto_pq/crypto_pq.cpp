// ML-KEM-768 and ML-DSA-65 operations per second, with time-stamp-counter ticks per operation.
// After the table one line per goal, "ratio <metric> <median> min <min> max <max> rounds <n>" of
// goal ticks / our ticks over the rounds (1 or more meets the goal), then the ticks per operation
// the same way. Goals: ML-KEM-768 within 1.5x of the best published vectorised figures (about
// 22k, 24k and 32k cycles for key generation, encapsulation and decapsulation); ML-DSA-65 signing
// within 2x of the published vectorised reference (about 260k cycles median).

#include <benchmark/benchmark.h>
#include <x86intrin.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "crypto/mldsa/mldsa.h"
#include "crypto/mlkem/mlkem.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

template <typename F>
void timed(benchmark::State& st, F&& op) {
  std::uint64_t ticks = 0;
  for (auto _ : st) {
    const std::uint64_t t0 = __rdtsc();
    op();
    ticks += __rdtsc() - t0;
  }
  st.counters["ticks_per_op"] = static_cast<double>(ticks) / static_cast<double>(st.iterations());
  st.counters["ops_per_s"] =
      benchmark::Counter(static_cast<double>(st.iterations()), benchmark::Counter::kIsRate);
}

struct KemFixture {
  const crypto::KemAlgorithm* alg = crypto::mlkem768();
  Bytes seed = Bytes(64, 0x42), pk = Bytes(alg->public_key_len), sk = Bytes(alg->secret_key_len),
        ct = Bytes(alg->ciphertext_len), ss = Bytes(32);
  KemFixture() {
    std::size_t a = pk.size(), b = sk.size(), c = ct.size(), d = 32;
    alg->method->keygen_deterministic(pk.data(), &a, sk.data(), &b, seed.data());
    alg->method->encaps(ct.data(), &c, ss.data(), &d, pk.data());
  }
};

void mlkem768_keygen(benchmark::State& st) {
  KemFixture f;
  timed(st, [&] {
    std::size_t a = f.pk.size(), b = f.sk.size();
    f.alg->method->keygen_deterministic(f.pk.data(), &a, f.sk.data(), &b, f.seed.data());
    benchmark::DoNotOptimize(f.pk.data());
  });
}

void mlkem768_encaps(benchmark::State& st) {
  KemFixture f;
  const Bytes coins(32, 7);
  timed(st, [&] {
    std::size_t c = f.ct.size(), d = 32;
    f.alg->method->encaps_deterministic(f.ct.data(), &c, f.ss.data(), &d, f.pk.data(),
                                        coins.data());
    benchmark::DoNotOptimize(f.ct.data());
  });
}

void mlkem768_decaps(benchmark::State& st) {
  KemFixture f;
  timed(st, [&] {
    std::size_t d = 32;
    f.alg->method->decaps(f.ss.data(), &d, f.ct.data(), f.sk.data());
    benchmark::DoNotOptimize(f.ss.data());
  });
}

struct DsaFixture {
  const crypto::PqdsaAlgorithm* alg = crypto::mldsa65();
  Bytes seed = Bytes(32, 0x24), pk = Bytes(alg->public_key_len), sk = Bytes(alg->private_key_len),
        sig = Bytes(alg->signature_len), msg = Bytes(64, 0x61);
  std::size_t sig_len = 0;
  DsaFixture() {
    alg->method->keygen_deterministic(pk.data(), sk.data(), seed.data());
    alg->method->sign_with_context(sk.data(), sig.data(), &sig_len, msg.data(), msg.size(), nullptr,
                                   0);
  }
};

void mldsa65_keygen(benchmark::State& st) {
  DsaFixture f;
  timed(st, [&] {
    f.alg->method->keygen_deterministic(f.pk.data(), f.sk.data(), f.seed.data());
    benchmark::DoNotOptimize(f.pk.data());
  });
}

void mldsa65_sign(benchmark::State& st) {
  DsaFixture f;
  timed(st, [&] {
    f.alg->method->sign_with_context(f.sk.data(), f.sig.data(), &f.sig_len, f.msg.data(),
                                     f.msg.size(), nullptr, 0);
    benchmark::DoNotOptimize(f.sig.data());
  });
}

void mldsa65_verify(benchmark::State& st) {
  DsaFixture f;
  timed(st, [&] {
    int ok = f.alg->method->verify_with_context(f.pk.data(), f.sig.data(), f.sig_len, f.msg.data(),
                                                f.msg.size(), nullptr, 0);
    benchmark::DoNotOptimize(ok);
  });
}

BENCHMARK(mlkem768_keygen);
BENCHMARK(mlkem768_encaps);
BENCHMARK(mlkem768_decaps);
BENCHMARK(mldsa65_keygen);
// Signing repeats a random number of attempts: more iterations smooth that out.
BENCHMARK(mldsa65_sign)->MinTime(1.0);
BENCHMARK(mldsa65_verify);

// Keeps every round's ticks per operation; the ratio lines give the median, min and max over the
// rounds: "ratio <metric> <median> min <min> max <max> rounds <n>".
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration) continue;
      auto it = r.counters.find("ticks_per_op");
      if (it != r.counters.end()) ticks_[r.run_name.function_name].push_back(it->second.value);
    }
  }
  void print_ratios() const {
    // The console reporter leaves a colour reset pending: start the ratio lines on a fresh line.
    std::fflush(stdout);
    std::printf("\n");
    const struct {
      const char* name;
      double goal;
    } goals[] = {{"mlkem768_keygen", 1.5 * 22000},
                 {"mlkem768_encaps", 1.5 * 24000},
                 {"mlkem768_decaps", 1.5 * 32000},
                 {"mldsa65_sign", 2.0 * 260000}};
    for (const auto& g : goals) {
      auto it = ticks_.find(g.name);
      if (it == ticks_.end()) continue;
      std::vector<double> r;
      for (double t : it->second) {
        if (t > 0) r.push_back(g.goal / t);
      }
      print_line((std::string(g.name) + "_goal_vs_ticks").c_str(), r, "%.3f");
    }
    for (const auto& [name, ticks] : ticks_)
      print_line((name + "_ticks_per_op").c_str(), ticks, "%.0f");
  }

 private:
  static void print_line(const char* metric, std::vector<double> v, const char* fmt) {
    if (v.empty()) return;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    const double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    std::printf("ratio %s ", metric);
    std::printf(fmt, median);
    std::printf(" min ");
    std::printf(fmt, v.front());
    std::printf(" max ");
    std::printf(fmt, v.back());
    std::printf(" rounds %zu\n", n);
  }
  std::map<std::string, std::vector<double>> ticks_;
};

}  // namespace

int main(int argc, char** argv) {
  // Five interleaved rounds unless the command line chooses otherwise, so a load change on the
  // shared machine touches every operation alike.
  std::vector<char*> args(argv, argv + argc);
  bool has_reps = false;
  for (int i = 1; i < argc; i++) {
    if (std::strncmp(argv[i], "--benchmark_repetitions", 23) == 0) has_reps = true;
  }
  std::string reps = "--benchmark_repetitions=5",
              interleave = "--benchmark_enable_random_interleaving=true";
  if (!has_reps) {
    args.push_back(reps.data());
    args.push_back(interleave.data());
  }
  int args_n = static_cast<int>(args.size());
  benchmark::Initialize(&args_n, args.data());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
