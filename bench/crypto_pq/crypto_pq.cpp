// ML-KEM-768 and ML-DSA-65 operations per second, with time-stamp-counter ticks per operation.
// After the table one line per goal, "ratio <metric> <median> min <min> max <max> rounds <n>" of
// goal ticks / our ticks over the rounds (1 or more meets the goal), then the ticks per operation
// the same way. Goals: ML-KEM-768 within 1.5x of the best published vectorised figures (about
// 22k, 24k and 32k cycles for key generation, encapsulation and decapsulation); ML-DSA-65 signing
// within 2x of the published vectorised reference (about 260k cycles median).
//
// OpenSSL peer (optional), in one of two forms:
// - `--libcrypto PATH` (or KEYSTEAD_BENCH_LIBCRYPTO=PATH) names a libcrypto shared object, 3.5 or
//   later (a build of another release under /tmp will do); bench_crypto_pq_openssl_peer loads it
//   and calls its EVP interface natively, with no call overhead of another language;
// - `--node PATH` (or KEYSTEAD_BENCH_NODE=PATH) names a Node.js binary, 24.7 or later, whose
//   crypto module reaches OpenSSL's ML-KEM; the bench runs openssl_peer.js in it.
// The bench then times OpenSSL's ML-KEM-768 key generation, encapsulation and decapsulation in
// the same rounds as ours and prints "ratio mlkem768_<op>_over_openssl<MAJOR><MINOR> ..." (the
// peer's CPU time per operation over ours, the median of pairs of short alternating turns in each
// round; 1 or more: ours at least as fast), both sides' microseconds per operation, and the
// peer's time for two near-empty calls (32 random bytes, a one-byte SHA-256): the size of the
// call overhead that its figures include. The peer's time is its main thread's CPU time, read
// from the scheduler while it waits for the next request.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <x86intrin.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/rounds.h"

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

// With coins from our random generator, as the OpenSSL peer's encapsulation draws its own: the
// peer's ratio line for encapsulation is taken against this one.
void mlkem768_encaps_random(benchmark::State& st) {
  KemFixture f;
  timed(st, [&] {
    std::size_t c = f.ct.size(), d = 32;
    f.alg->method->encaps(f.ct.data(), &c, f.ss.data(), &d, f.pk.data());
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

// The peer process (the native peer, or Node.js running openssl_peer.js), driven one request line
// at a time.
class PeerProcess {
 public:
  // Starts the peer and reads its first line; on failure says why and returns null.
  static std::unique_ptr<PeerProcess> start(std::vector<std::string> argv, std::string* why) {
    const std::string& node = argv[0];
    int to_child[2], from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) {
      *why = "pipe failed";
      return nullptr;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]})
      posix_spawn_file_actions_addclose(&actions, fd);
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, node.c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    if (rc != 0) {
      ::close(to_child[1]);
      ::close(from_child[0]);
      *why = "cannot run " + node + ": " + std::strerror(rc);
      return nullptr;
    }
    std::unique_ptr<PeerProcess> peer(
        new PeerProcess(pid, ::fdopen(to_child[1], "w"), ::fdopen(from_child[0], "r")));
    std::string first = peer->read_line();
    std::istringstream words(first);
    std::string ready, node_word, openssl_word;
    words >> ready >> node_word >> peer->node_version_ >> openssl_word >> peer->openssl_version_;
    if (ready != "ready" || peer->openssl_version_.empty()) {
      *why = first.empty() ? node + " ended without an answer" : first;
      return nullptr;
    }
    // "3.5.10" -> "openssl35": the metric names say which OpenSSL the peer was.
    std::string major_minor;
    int dots = 0;
    for (char c : peer->openssl_version_) {
      if (c == '.' && ++dots == 2) break;
      if (c != '.') major_minor += c;
    }
    peer->label_ = "openssl" + major_minor;
    return peer;
  }

  ~PeerProcess() {
    std::fclose(in_);
    std::fclose(out_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  // Runs `op` `count` times in the peer; returns the CPU seconds its main thread spent, or a
  // negative number if the peer failed.
  double run(const char* op, long count) {
    const double before = thread_cpu_seconds();
    std::fprintf(in_, "%s %ld\n", op, count);
    std::fflush(in_);
    if (read_line() != "done") return -1;
    return thread_cpu_seconds() - before;
  }

  const std::string& label() const { return label_; }
  const std::string& node_version() const { return node_version_; }
  const std::string& openssl_version() const { return openssl_version_; }

 private:
  PeerProcess(pid_t pid, FILE* in, FILE* out) : pid_(pid), in_(in), out_(out) {}

  std::string read_line() {
    std::string line;
    for (int c; (c = std::fgetc(out_)) != EOF && c != '\n';) line += static_cast<char>(c);
    return line;
  }

  // The peer's main thread (its id is the process id) as the scheduler counts it, in
  // nanoseconds. The count is brought up to date whenever the thread stops running, so it is
  // read only once the thread sleeps in its read of the next request.
  double thread_cpu_seconds() {
    const std::string task = "/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_);
    for (int spins = 0; spins < 100000; spins++) {
      std::ifstream stat(task + "/stat");
      std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      const std::size_t paren = text.rfind(')');
      if (paren == std::string::npos || paren + 2 >= text.size() || text[paren + 2] != 'R') break;
      ::sched_yield();
    }
    std::ifstream schedstat(task + "/schedstat");
    unsigned long long ns = 0;
    schedstat >> ns;
    return static_cast<double>(ns) * 1e-9;
  }

  pid_t pid_;
  FILE* in_;
  FILE* out_;
  std::string label_, node_version_, openssl_version_;
};

PeerProcess* g_peer = nullptr;

// One peer operation per benchmark iteration: the peer runs `batch` of them per request (about
// 10 ms, so the request's own cost, about 20 us of the peer's time, stays near 0.2%), and each
// iteration is given its share.
void peer_op(benchmark::State& st, const char* op, long batch) {
  long left = 0;
  double share = 0;
  for (auto _ : st) {
    if (left == 0) {
      const double seconds = g_peer->run(op, batch);
      if (seconds < 0) {
        st.SkipWithError("the OpenSSL peer stopped answering");
        break;
      }
      share = seconds / static_cast<double>(batch);
      left = batch;
    }
    st.SetIterationTime(share);
    left--;
  }
}

// What the peer is asked to time, with its batch size and our benchmark of the same operation.
struct PeerOp {
  const char* op;
  long batch;
  const char* ours;
} const kPeerOps[] = {{"keygen", 200, "mlkem768_keygen"},
                      {"encaps", 200, "mlkem768_encaps_random"},
                      {"decaps", 200, "mlkem768_decaps"},
                      {"random32", 5000, nullptr},
                      {"sha256_1", 10000, nullptr}};

std::string peer_benchmark_name(const PeerOp& p) {
  return g_peer->label() + (p.ours ? std::string("_") + p.ours : "_" + std::string(p.op));
}

std::string paired_benchmark_name(const PeerOp& p) {
  return std::string(p.ours) + "_paired_" + g_peer->label();
}

double thread_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Our side of a peer operation, `count` times.
void run_ours(const KemFixture& fixture, const std::string& ours, long count) {
  KemFixture& f = const_cast<KemFixture&>(fixture);
  for (long i = 0; i < count; i++) {
    std::size_t a = f.pk.size(), b = f.sk.size(), c = f.ct.size(), d = 32;
    if (ours == "mlkem768_keygen")
      f.alg->method->keygen_deterministic(f.pk.data(), &a, f.sk.data(), &b, f.seed.data());
    else if (ours == "mlkem768_encaps_random")
      f.alg->method->encaps(f.ct.data(), &c, f.ss.data(), &d, f.pk.data());
    else
      f.alg->method->decaps(f.ss.data(), &d, f.ct.data(), f.sk.data());
    benchmark::DoNotOptimize(f.ss.data());
  }
}

// The ratio lines against the peer: every iteration is a pair of turns of `batch` operations,
// ours and the peer's (each side's thread CPU time), the order swapped from one pair to the next;
// a round's "ratio" is the median over its pairs of the peer's time over ours. Turns of about a
// millisecond meet a slow phase of the machine on both sides alike, where whole benchmarks of the
// two sides run about half a second apart.
void paired_op(benchmark::State& st, const PeerOp* p, long batch) {
  const KemFixture f;
  std::vector<double> ratios;
  bool ours_first = true;
  for (auto _ : st) {
    double ours = 0, peer = 0;
    for (int turn = 0; turn < 2; turn++) {
      if ((turn == 0) == ours_first) {
        const double t0 = thread_cpu_seconds();
        run_ours(f, p->ours, batch);
        ours = thread_cpu_seconds() - t0;
      } else {
        peer = g_peer->run(p->op, batch);
      }
    }
    ours_first = !ours_first;
    if (peer < 0) {
      st.SkipWithError("the OpenSSL peer stopped answering");
      break;
    }
    if (ours > 0 && peer > 0) ratios.push_back(peer / ours);
  }
  if (ratios.empty()) return;
  std::nth_element(ratios.begin(), ratios.begin() + ratios.size() / 2, ratios.end());
  st.counters["ratio"] = ratios[ratios.size() / 2];
}

BENCHMARK(mlkem768_keygen);
BENCHMARK(mlkem768_encaps);
BENCHMARK(mlkem768_encaps_random);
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
      if (r.run_type != Run::RT_Iteration || r.iterations <= 0) continue;
      const std::string& name = r.run_name.function_name;
      // Peer benchmarks run on manual time: their real time is the peer's CPU time.
      seconds_[name].push_back(
          (manual_.count(name) ? r.real_accumulated_time : r.cpu_accumulated_time) /
          static_cast<double>(r.iterations));
      auto it = r.counters.find("ticks_per_op");
      if (it != r.counters.end()) ticks_[r.run_name.function_name].push_back(it->second.value);
      it = r.counters.find("ratio");
      if (it != r.counters.end()) paired_[name].push_back(it->second.value);
    }
  }
  void print_ratios() const {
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
      bench::print_ratio_line(std::string(g.name) + "_goal_vs_ticks", std::move(r));
    }
    for (const auto& [name, ticks] : ticks_)
      bench::print_ratio_line(name + "_ticks_per_op", ticks, "%.0f");
    if (!g_peer) return;
    for (const PeerOp& p : kPeerOps) {
      const std::string peer_name = peer_benchmark_name(p);
      auto theirs = seconds_.find(peer_name);
      if (theirs == seconds_.end()) continue;
      auto ours = p.ours ? seconds_.find(p.ours) : seconds_.end();
      if (ours != seconds_.end()) {
        std::vector<double> us;
        for (double s : ours->second) us.push_back(s * 1e6);
        auto pairs = paired_.find(paired_benchmark_name(p));
        if (pairs != paired_.end())
          bench::print_ratio_line(std::string(p.ours) + "_over_" + g_peer->label(), pairs->second);
        bench::print_ratio_line(std::string(p.ours) + "_us_per_op", std::move(us), "%.2f");
      }
      std::vector<double> us;
      for (double s : theirs->second) us.push_back(s * 1e6);
      bench::print_ratio_line(peer_name + "_us_per_op", std::move(us), "%.2f");
    }
  }

  void take_manual_time(const std::string& name) { manual_.insert(name); }

 private:
  std::map<std::string, std::vector<double>> ticks_, seconds_, paired_;
  std::set<std::string> manual_;
};

}  // namespace

int main(int argc, char** argv) {
  // --libcrypto PATH or --node PATH (also as --x=PATH, or KEYSTEAD_BENCH_LIBCRYPTO /
  // KEYSTEAD_BENCH_NODE) adds the OpenSSL peer; the rest of the command line goes to the
  // benchmark library.
  const auto env = [](const char* name) {
    return std::string(std::getenv(name) ? std::getenv(name) : "");
  };
  std::string node = env("KEYSTEAD_BENCH_NODE"), libcrypto = env("KEYSTEAD_BENCH_LIBCRYPTO");
  std::vector<char*> args;
  for (int i = 0; i < argc; i++) {
    const auto option = [&](const char* name, std::string& value) {
      const std::size_t n = std::strlen(name);
      if (std::strcmp(argv[i], name) == 0 && i + 1 < argc) {
        value = argv[++i];
        return true;
      }
      if (std::strncmp(argv[i], name, n) == 0 && argv[i][n] == '=') {
        value = argv[i] + n + 1;
        return true;
      }
      return false;
    };
    if (option("--node", node) || option("--libcrypto", libcrypto)) continue;
    if (std::strcmp(argv[i], "--help") == 0)
      std::printf(
          "bench_crypto_pq [--libcrypto PATH | --node PATH] [benchmark options]\n"
          "  --libcrypto PATH  a libcrypto shared object, OpenSSL 3.5 or later (also\n"
          "                    KEYSTEAD_BENCH_LIBCRYPTO): adds its ML-KEM-768 as a peer, called\n"
          "                    natively, interleaved with ours\n"
          "  --node PATH       Node.js 24.7 or later (also KEYSTEAD_BENCH_NODE): the same peer\n"
          "                    through Node's crypto module\n\n");
    args.push_back(argv[i]);
  }
  RatioReporter reporter;
  std::unique_ptr<PeerProcess> peer;
  if (!libcrypto.empty() || !node.empty()) {
    std::string why;
    peer = !libcrypto.empty()
               ? PeerProcess::start({KEYSTEAD_OPENSSL_PEER, libcrypto}, &why)
               : PeerProcess::start({node, KEYSTEAD_SOURCE_DIR "/bench/crypto_pq/openssl_peer.js"},
                                    &why);
    if (!peer) {
      std::fprintf(stderr, "bench_crypto_pq: no OpenSSL peer: %s\n", why.c_str());
      return 1;
    }
    g_peer = peer.get();
    if (!libcrypto.empty())
      std::printf("peer: %s, OpenSSL %s, called natively (CPU time of its main thread)\n",
                  libcrypto.c_str(), peer->openssl_version().c_str());
    else
      std::printf(
          "peer: node %s, OpenSSL %s (CPU time of its main thread; JavaScript's call "
          "overhead included)\n",
          peer->node_version().c_str(), peer->openssl_version().c_str());
    for (const PeerOp& p : kPeerOps) {
      const std::string name = peer_benchmark_name(p);
      benchmark::RegisterBenchmark(name.c_str(), peer_op, p.op, p.batch)->UseManualTime();
      reporter.take_manual_time(name);
      // Pairs of turns of 50 operations (about a millisecond a side), 15 pairs a round.
      if (p.ours)
        benchmark::RegisterBenchmark(paired_benchmark_name(p).c_str(), paired_op, &p, 50L)
            ->Iterations(15);
    }
  }
  // Nine rounds with the peer: its ratio lines are read against 1.0.
  bench::run_interleaved(static_cast<int>(args.size()), args.data(), peer ? 9 : 5, reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
