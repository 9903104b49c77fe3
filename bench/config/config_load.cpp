// Loading a configuration with 50 certificates: the whole load (read, parse, read the schema,
// every check including the file-system ones), and the TOML parse alone side by side with
// toml++ as the peer.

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

struct Fixture {
  std::string dir;
  std::string path;
  std::string text;

  Fixture() {
    char pattern[] = "/tmp/keystead-bench-XXXXXX";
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
    std::ofstream(path) << text;
  }
  ~Fixture() { std::filesystem::remove_all(dir); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_LoadConfig50Certificates(benchmark::State& state) {
  const std::string path = fixture().path;
  const auto fs = keystead::fs::NativeFileSystem::create();
  for (auto _ : state) {
    auto r = keystead::config::load_config(*fs, path);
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

// Mean time of `fn` over enough runs to last about 0.3 s.
template <class F>
double seconds_per_run(F&& fn) {
  using clock = std::chrono::steady_clock;
  int runs = 0;
  const auto start = clock::now();
  while (clock::now() - start < std::chrono::milliseconds(300)) {
    fn();
    ++runs;
  }
  return std::chrono::duration<double>(clock::now() - start).count() / runs;
}

// About 1 MiB of distinct keys in descending order, the worst order for a table kept sorted
// while it is built.
const std::string& many_keys() {
  static const std::string text = [] {
    static constexpr std::string_view kChars =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";
    std::vector<std::string> keys;
    for (char a : kChars)
      for (char b : kChars)
        for (char c : kChars)
          for (char d : kChars.substr(0, 4)) keys.push_back({a, b, c, d});
    std::sort(keys.rbegin(), keys.rend());
    std::string out;
    for (const auto& k : keys) {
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
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const std::string& text = fixture().text;
  const double ours =
      seconds_per_run([&] { benchmark::DoNotOptimize(keystead::toml::parse(text)); });
  const double peer = seconds_per_run([&] { benchmark::DoNotOptimize(::toml::parse(text)); });
  std::printf("ratio toml_parse_throughput %.3f\n", peer / ours);
  const std::string& keys = many_keys();
  const double ours_keys =
      seconds_per_run([&] { benchmark::DoNotOptimize(keystead::toml::parse(keys)); });
  const double peer_keys = seconds_per_run([&] { benchmark::DoNotOptimize(::toml::parse(keys)); });
  std::printf("ratio toml_parse_1mib_keys_throughput %.3f\n", peer_keys / ours_keys);
  return 0;
}
