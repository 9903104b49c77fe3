// Loading a configuration with 50 certificates: the whole load (read, parse, read the schema,
// every check including the file-system ones), and the TOML parse alone side by side with
// toml++ as the peer.

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/core.h>
#include <toml++/toml.h>

#include "common/config/config.h"
#include "common/fs/file_system.h"
#include "common/toml/toml.h"

namespace {

// Builds the shared input once: a temporary directory with an empty certs subdirectory, the TOML
// text with 50 certificate tables, and that text written to config.toml inside the directory; the
// certificate, key and chain files the text names are not written here.
struct Fixture {
  std::string dir;
  std::string path;
  std::string text;

  Fixture() {
    char pattern[] = "/tmp/keystead-bench-XXXXXX";
    // mkdtemp replaces the six X characters in place, so pattern must be a writable array rather
    // than a string literal.
    dir = ::mkdtemp(pattern);
    std::filesystem::create_directory(dir + "/certs");
    text = R"(
[logging]
log_level = "info"
log_to_file = false

[telemetry]
sgl = { enabled = true }

[capabilities.vaultra]
http_port = 2773
region = "us-east-1"
[capabilities.vaultra.cache]
ttl_seconds = 300
cache_size = 1000
[capabilities.vaultra.failover]
default_failover_region = "us-west-2"

[capabilities.sgl]
enabled = true
[capabilities.sgl.default_key_permission]
trustee_type = "group"
trustee_name = "ops"
rights = "read"
[capabilities.sgl.discovery]
enabled = true
discovery_targets = { 443 = ["a.example", "b.example"], 8443 = [] }
)";
    for (int i = 0; i < 50; ++i) {
      // {0:04} zero-pads the index to four digits while plain {0} does not, and doubled braces
      // emit literal ones: for i = 7 the table gets cert-0007 in certificate_qrn and
      // <dir>/certs/cert-7.pem as certificate_path.
      text += fmt::format(R"(
[[capabilities.sgl.certificates]]
certificate_qrn = "qrn:nimbra:sgl:us-east-1:123456789012:certificate/cert-{0:04}"
certificate_path = "{1}/certs/cert-{0}.pem"
private_key_path = "{1}/certs/cert-{0}.key"
chain_path = "{1}/certs/chain-{0}.pem"
role_qrn = "qrn:nimbra:iam::123456789012:role/cert-role"
refresh_command = "/usr/bin/systemctl reload web-{0}"
certificate_and_chain_permission = {{ trustee_type = "User", trustee_name = "web", rights = "Read" }}
)",
                          i, dir);
    }
    path = dir + "/config.toml";
    // The temporary ofstream is flushed and closed at the end of this statement, so the file is
    // complete before any benchmark reads it.
    std::ofstream(path) << text;
  }
  // Runs at static destruction, after main returns, and removes the directory with everything in
  // it.
  ~Fixture() { std::filesystem::remove_all(dir); }
};

// A function-local static, so the fixture is built on first use by whichever benchmark or main
// reaches it first, and every caller sees the same directory and text.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_LoadConfig50Certificates(benchmark::State& state) {
  const std::string path = fixture().path;
  // The file-system object is made once, outside the timed loop, so only load_config is measured.
  const auto fs = keystead::fs::NativeFileSystem::create();
  for (auto _ : state) {
    auto r = keystead::config::load_config(*fs, path);
    // A failed load or a certificate count other than 50 marks the run as an error and leaves the
    // loop, so a broken load never reports a time.
    if (!r || r->sgl->certificates.size() != 50) {
      state.SkipWithError("load failed");
      break;
    }
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_LoadConfig50Certificates)->Unit(benchmark::kMicrosecond);

void BM_ParseOurs(benchmark::State& state) {
  const std::string& text = fixture().text;
  for (auto _ : state) {
    auto doc = keystead::toml::parse(text);
    benchmark::DoNotOptimize(doc);
  }
  // Bytes are the TOML text length per iteration, giving a throughput comparable with BM_ParsePeer
  // on the same text.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseOurs)->Unit(benchmark::kMicrosecond);

void BM_ParsePeer(benchmark::State& state) {
  const std::string& text = fixture().text;
  for (auto _ : state) {
    auto doc = ::toml::parse(text);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParsePeer)->Unit(benchmark::kMicrosecond);

// Mean processor time of `fn` (this thread's, so that other work on a shared machine counts
// less) over enough runs to last about 0.2 s.
template <class F>
double seconds_per_run(F&& fn) {
  // Reads this thread's CPU clock as seconds in a double.
  auto now = [] {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
  };
  int runs = 0;
  const double start = now();
  double elapsed = 0;
  // The loop body runs at least once, so runs is never zero when it divides elapsed.
  while (elapsed < 0.2) {
    fn();
    ++runs;
    elapsed = now() - start;
  }
  return elapsed / runs;
}

// Ours against the peer in alternating rounds: the ratio's min, median and max.
template <class Ours, class Peer>
void print_ratio(const char* metric, Ours&& ours, Peer&& peer) {
  constexpr int kRounds = 5;
  std::vector<double> ratios;
  // Each ratio is the peer's time over ours, so above 1 means our parser is faster; with five
  // sorted ratios the median is ratios[2].
  for (int i = 0; i < kRounds; ++i) ratios.push_back(seconds_per_run(peer) / seconds_per_run(ours));
  std::sort(ratios.begin(), ratios.end());
  std::printf("ratio %s %.3f min %.3f max %.3f rounds %d\n", metric, ratios[kRounds / 2],
              ratios.front(), ratios.back(), kRounds);
}

// About 1 MiB of distinct keys in descending order, the worst order for a table kept sorted
// while it is built.
const std::string& many_keys() {
  // Built once, on the first call, by an immediately invoked lambda held in a function-local
  // static.
  static const std::string text = [] {
    static constexpr std::string_view kChars =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";
    std::vector<std::string> keys;
    // 64 characters in the first three places and 4 in the last give 64*64*64*4 = 1,048,576
    // distinct four-character keys.
    for (char a : kChars)
      for (char b : kChars)
        for (char c : kChars)
          for (char d : kChars.substr(0, 4)) keys.push_back({a, b, c, d});
    // Sorting through reverse iterators leaves the vector in descending order.
    std::sort(keys.rbegin(), keys.rend());
    std::string out;
    for (const auto& k : keys) {
      // Each line is seven bytes, so the loop stops after 149,797 keys, once out first reaches
      // 1,048,579 bytes; most generated keys go unused.
      if (out.size() >= (1u << 20)) break;
      out += k + "=1\n";
    }
    return out;
  }();
  return text;
}

void BM_ParseManyKeys(benchmark::State& state) {
  const std::string& text = many_keys();
  for (auto _ : state) {
    auto doc = keystead::toml::parse(text);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseManyKeys)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The registered benchmarks run first, so their table is complete before the ratio lines below
  // are printed.
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const std::string& text = fixture().text;
  print_ratio(
      "toml_parse_throughput", [&] { benchmark::DoNotOptimize(keystead::toml::parse(text)); },
      [&] { benchmark::DoNotOptimize(::toml::parse(text)); });
  const std::string& keys = many_keys();
  print_ratio(
      "toml_parse_1mib_keys_throughput",
      [&] { benchmark::DoNotOptimize(keystead::toml::parse(keys)); },
      [&] { benchmark::DoNotOptimize(::toml::parse(keys)); });
  return 0;
}
