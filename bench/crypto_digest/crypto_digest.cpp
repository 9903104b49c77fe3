// Digest and HMAC throughput beside OpenSSL's libcrypto (EVP) in the same run. After the table one
// line per comparison: "ratio <metric> <median> min <min> max <max> rounds <n>", the ours / peer
// throughput ratio round by round (above 1 means faster than the peer). Each round's ratio comes
// from a paired benchmark in which the two take turns every few microseconds, so a slow phase of a
// shared machine (another tenant on the core's other thread, a frequency change) meets both sides
// alike; the separate rows give the absolute throughput. Below the ratio lines, one "issue" line
// per 16 KiB comparison tells whether the core was shared while it ran (see issue_width).

#include <benchmark/benchmark.h>

#include "common/rounds.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "crypto/digest/keccak.h"
#include "crypto/digest/sha.h"
#include "crypto/hmac/hmac.h"
#include "openssl_peer.h"

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

namespace {

const std::vector<std::uint8_t>& input(std::size_t n) {
  static std::map<std::size_t, std::vector<std::uint8_t>> cache;
  auto& v = cache[n];
  if (v.size() != n) {
    v.resize(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7);
  }
  return v;
}

void ours_sha256(benchmark::State& st) {
  const auto& in = input(st.range(0));
  std::uint8_t out[32];
  for (auto _ : st) {
    crypto::sha256_oneshot(in.data(), in.size(), out);
    benchmark::DoNotOptimize(out);
  }
  st.SetBytesProcessed(st.iterations() * in.size());
  st.SetLabel(crypto::sha256_impl_name());
}

void ours_sha512(benchmark::State& st) {
  const auto& in = input(st.range(0));
  std::uint8_t out[64];
  for (auto _ : st) {
    crypto::sha512_oneshot(in.data(), in.size(), out);
    benchmark::DoNotOptimize(out);
  }
  st.SetBytesProcessed(st.iterations() * in.size());
  st.SetLabel(crypto::sha512_impl_name());
}

void ours_hmac_sha256(benchmark::State& st) {
  const auto& in = input(st.range(0));
  const std::uint8_t key[32] = {1, 2, 3};
  std::uint8_t out[32];
  for (auto _ : st) {
    crypto::hmac_oneshot(crypto::md_sha256(), key, sizeof key, in.data(), in.size(), out, nullptr);
    benchmark::DoNotOptimize(out);
  }
  st.SetBytesProcessed(st.iterations() * in.size());
}

void peer_sha256(benchmark::State& st) {
  const auto& in = input(st.range(0));
  std::uint8_t out[64];
  for (auto _ : st) {
    peer::sha256(in.data(), in.size(), out);
    benchmark::DoNotOptimize(out);
  }
  st.SetBytesProcessed(st.iterations() * in.size());
}

void peer_sha512(benchmark::State& st) {
  const auto& in = input(st.range(0));
  std::uint8_t out[64];
  for (auto _ : st) {
    peer::sha512(in.data(), in.size(), out);
    benchmark::DoNotOptimize(out);
  }
  st.SetBytesProcessed(st.iterations() * in.size());
}

void peer_hmac_sha256(benchmark::State& st) {
  const auto& in = input(st.range(0));
  const std::uint8_t key[32] = {1, 2, 3};
  std::uint8_t out[64];
  for (auto _ : st) {
    peer::hmac_sha256(key, sizeof key, in.data(), in.size(), out);
    benchmark::DoNotOptimize(out);
  }
  st.SetBytesProcessed(st.iterations() * in.size());
}

void ours_sha3_256(benchmark::State& st) {
  const auto& in = input(st.range(0));
  std::uint8_t out[32];
  for (auto _ : st) {
    crypto::sha3_256_oneshot(in.data(), in.size(), out);
    benchmark::DoNotOptimize(out);
  }
  st.SetBytesProcessed(st.iterations() * in.size());
}

void peer_sha3_256(benchmark::State& st) {
  const auto& in = input(st.range(0));
  std::uint8_t out[64];
  for (auto _ : st) {
    peer::sha3_256(in.data(), in.size(), out);
    benchmark::DoNotOptimize(out);
  }
  st.SetBytesProcessed(st.iterations() * in.size());
}

// Register-to-register copies this thread can issue per cycle, with a chain of dependent additions
// (one a cycle) as the clock. The host may run another thread on this core's second hardware
// thread, which this machine cannot see (no steal time, the other processors stay idle): the copy
// rate then drops from about 7.4 to about 5 a cycle, and code bound by issue width slows by up to
// half, the scalar SHA-512 rounds and Keccak more than the peer's. The states last from seconds to
// minutes, so a ratio line is read beside the issue line of its own rounds. 0 where not measured.
double issue_width() {
#if defined(__x86_64__)
#define DIGEST_BENCH_X8(x) x x x x x x x x
  std::uint64_t best_chain = ~0ULL, best_copies = ~0ULL;
  for (int k = 0; k < 5; ++k) {
    std::uint64_t r0 = 1, r1 = 2, r2 = 3, r3 = 4, r4 = 5, r5 = 6, r6 = 7, r7 = 8, r8 = 9, r9 = 10,
                  r10 = 11, r11 = 12;
    // Each loop sits inside its asm statement at a 64-byte boundary: where the compiler placed
    // the loop otherwise moved the copy rate by a sixth between two builds of the same source.
    std::uint64_t n = 500;
    const std::uint64_t t0 = __rdtsc();
    __asm__ volatile(
        ".p2align 6\n"
        "1:\n\t" DIGEST_BENCH_X8("add %0, %0\n\tadd %0, %0\n\tadd %0, %0\n\tadd %0, %0\n\t"
                                 "add %0, %0\n\tadd %0, %0\n\tadd %0, %0\n\tadd %0, %0\n\t"
                                 "add %0, %0\n\tadd %0, %0\n\tadd %0, %0\n\tadd %0, %0\n\t")
        "dec %1\n\t"
        "jnz 1b"
        : "+r"(r0), "+r"(n)
        :
        : "cc");
    n = 500;
    const std::uint64_t t1 = __rdtsc();
    __asm__ volatile(
        ".p2align 6\n"
        "1:\n\t" DIGEST_BENCH_X8("mov %0, %1\n\tmov %2, %3\n\tmov %4, %5\n\tmov %6, %7\n\t"
                                 "mov %8, %9\n\tmov %10, %11\n\tmov %1, %0\n\tmov %3, %2\n\t"
                                 "mov %5, %4\n\tmov %7, %6\n\tmov %9, %8\n\tmov %11, %10\n\t")
        "dec %12\n\t"
        "jnz 1b"
        : "+r"(r0), "+r"(r1), "+r"(r2), "+r"(r3), "+r"(r4), "+r"(r5), "+r"(r6), "+r"(r7),
          "+r"(r8), "+r"(r9), "+r"(r10), "+r"(r11), "+r"(n)
        :
        : "cc");
    const std::uint64_t t2 = __rdtsc();
    best_chain = std::min(best_chain, t1 - t0);
    best_copies = std::min(best_copies, t2 - t1);
  }
#undef DIGEST_BENCH_X8
  // The same number of additions and copies: the chain's time is that many cycles.
  return best_copies == 0 ? 0 : static_cast<double>(best_chain) / static_cast<double>(best_copies);
#else
  return 0;
#endif
}

// Ours and the peer in turns: each iteration hashes about 16 KiB with one side, then with the other
// (the order swapping every iteration), each slice timed on its own. The round's ratio is the
// median over its iterations of the peer's time over ours.
template <class Ours, class Peer>
void paired(benchmark::State& st, Ours ours, Peer peer) {
  const std::size_t n = static_cast<std::size_t>(st.range(0));
  const std::size_t batch = std::max<std::size_t>(1, 16384 / n);
  std::vector<double> ratios;
  bool ours_first = true;
  for (auto _ : st) {
    double seconds[2];
    for (int turn = 0; turn < 2; ++turn) {
      const bool is_ours = (turn == 0) == ours_first;
      const auto t0 = std::chrono::steady_clock::now();
      for (std::size_t i = 0; i < batch; ++i) is_ours ? ours() : peer();
      seconds[is_ours ? 0 : 1] =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    ours_first = !ours_first;
    if (seconds[0] > 0) ratios.push_back(seconds[1] / seconds[0]);
  }
  if (ratios.empty()) return;
  std::nth_element(ratios.begin(), ratios.begin() + ratios.size() / 2, ratios.end());
  st.counters["ratio"] = ratios[ratios.size() / 2];
  st.counters["issue"] = issue_width();
}

void pair_sha256(benchmark::State& st) {
  const auto& in = input(st.range(0));
  std::uint8_t out[64];
  paired(
      st,
      [&] {
        crypto::sha256_oneshot(in.data(), in.size(), out);
        benchmark::DoNotOptimize(out);
      },
      [&] {
        peer::sha256(in.data(), in.size(), out);
        benchmark::DoNotOptimize(out);
      });
}

void pair_sha512(benchmark::State& st) {
  const auto& in = input(st.range(0));
  std::uint8_t out[64];
  paired(
      st,
      [&] {
        crypto::sha512_oneshot(in.data(), in.size(), out);
        benchmark::DoNotOptimize(out);
      },
      [&] {
        peer::sha512(in.data(), in.size(), out);
        benchmark::DoNotOptimize(out);
      });
}

void pair_hmac_sha256(benchmark::State& st) {
  const auto& in = input(st.range(0));
  const std::uint8_t key[32] = {1, 2, 3};
  std::uint8_t out[64];
  paired(
      st,
      [&] {
        crypto::hmac_oneshot(crypto::md_sha256(), key, sizeof key, in.data(), in.size(), out,
                             nullptr);
        benchmark::DoNotOptimize(out);
      },
      [&] {
        peer::hmac_sha256(key, sizeof key, in.data(), in.size(), out);
        benchmark::DoNotOptimize(out);
      });
}

void pair_sha3_256(benchmark::State& st) {
  const auto& in = input(st.range(0));
  std::uint8_t out[64];
  paired(
      st,
      [&] {
        crypto::sha3_256_oneshot(in.data(), in.size(), out);
        benchmark::DoNotOptimize(out);
      },
      [&] {
        peer::sha3_256(in.data(), in.size(), out);
        benchmark::DoNotOptimize(out);
      });
}

#define SIZES ->Arg(64)->Arg(1024)->Arg(16384)
BENCHMARK(ours_sha256) SIZES;
BENCHMARK(peer_sha256) SIZES;
BENCHMARK(ours_sha512) SIZES;
BENCHMARK(peer_sha512) SIZES;
BENCHMARK(ours_hmac_sha256) SIZES;
BENCHMARK(peer_hmac_sha256) SIZES;
BENCHMARK(ours_sha3_256) SIZES;
BENCHMARK(peer_sha3_256) SIZES;
BENCHMARK(pair_sha256) SIZES;
BENCHMARK(pair_sha512) SIZES;
BENCHMARK(pair_hmac_sha256) SIZES;
BENCHMARK(pair_sha3_256) SIZES;

// Keeps the console table and remembers every round's ratio of the paired benchmarks.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration) continue;
      auto it = r.counters.find("ratio");
      if (it != r.counters.end()) rate_[r.benchmark_name()].push_back(it->second.value);
      it = r.counters.find("issue");
      if (it != r.counters.end()) issue_[r.benchmark_name()].push_back(it->second.value);
    }
  }
  void print_ratios() const {
    for (const char* algo : {"sha256", "sha512", "hmac_sha256", "sha3_256"}) {
      for (const char* size : {"64", "1024", "16384"}) {
        auto pair = rate_.find(std::string("pair_") + algo + "/" + size);
        if (pair == rate_.end()) continue;
        bench::print_ratio_line(std::string(algo) + "_" + size + "B_throughput", pair->second);
      }
    }
    // Copies issued per cycle in each round's paired run: about 7.4 with the core to ourselves,
    // about 5 while the host runs another thread on it.
    for (const char* algo : {"sha256", "sha512", "hmac_sha256", "sha3_256"}) {
      auto issue = issue_.find(std::string("pair_") + algo + "/16384");
      if (issue == issue_.end()) continue;
      std::vector<double> v = issue->second;
      std::sort(v.begin(), v.end());
      std::printf("issue %s_16384B_copies_per_cycle %.2f min %.2f max %.2f rounds %zu\n", algo,
                  v[v.size() / 2], v.front(), v.back(), v.size());
    }
  }

 private:
  std::map<std::string, std::vector<double>> rate_;
  std::map<std::string, std::vector<double>> issue_;
};

}  // namespace

int main(int argc, char** argv) {
  RatioReporter reporter;
  // Nine rounds: on a shared machine a slow phase can take two of five rounds on one side.
  bench::run_interleaved(argc, argv, 9, reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
