// JSON tokenizing throughput: the SDK's pull tokenizer against nlohmann-json's SAX parser (no
// tree) and its full parse, on the same answer-shaped document of about 1 MB.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "sdk/forgel-json/deserialize.h"

namespace {

// Built once on first call and reused by all three benchmarks and by main, so every tokenizer
// reads the same text. Each of the 2500 entries mixes strings, a nested JSON string with escapes,
// an array, a float, an integer, a boolean and null. For example, for i = 3 Size is 21 and Rotated
// is true.
const std::string& document() {
  static const std::string doc = [] {
    std::string s = "{\"SecretValues\":[";
    for (int i = 0; i < 2500; ++i) {
      if (i) s += ",";
      s += "{\"QRN\":\"qrn:nimbra:vaultra:eu-1:123456789012:secret:app/db-" + std::to_string(i) +
           "\",\"Name\":\"app/db-" + std::to_string(i) +
           "\",\"VersionId\":\"a1b2c3d4-5678-90ab-cdef-EXAMPLE11111\",\"SecretString\":"
           "\"{\\\"user\\\":\\\"admin\\\",\\\"password\\\":\\\"p\\\\u00e9ss\\\"}\","
           "\"VersionStages\":[\"AWSCURRENT\"],\"CreatedDate\":1.523477145713E9,\"Size\":" +
           std::to_string(i * 7) + ",\"Rotated\":" + (i % 2 ? "true" : "false") +
           ",\"Extra\":null}";
    }
    // Closes the array, then adds an empty array and a null, so the top level also ends on those
    // token kinds.
    s += "],\"Errors\":[],\"NextToken\":null}";
    return s;
  }();
  return doc;
}

// Counts tokens until next() gives back an empty outer result or an empty token. The count is
// returned so the work is not optimized away.
std::size_t tokenize_ours(const std::string& doc) {
  forgel::json::JsonTokenIterator it(doc);
  std::size_t n = 0;
  for (;;) {
    auto t = it.next();
    if (!t || !*t) break;
    ++n;
  }
  return n;
}

// SAX handler that only counts events and keeps nothing, so nlohmann's parser tokenizes without
// building a tree. Each callback returns true so parsing continues; parse_error returns false,
// which makes sax_parse stop.
struct NullSax : nlohmann::json::json_sax_t {
  std::size_t n = 0;
  bool null() override { return ++n, true; }
  bool boolean(bool) override { return ++n, true; }
  bool number_integer(number_integer_t) override { return ++n, true; }
  bool number_unsigned(number_unsigned_t) override { return ++n, true; }
  bool number_float(number_float_t, const string_t&) override { return ++n, true; }
  bool string(string_t&) override { return ++n, true; }
  bool binary(binary_t&) override { return ++n, true; }
  bool start_object(std::size_t) override { return ++n, true; }
  bool key(string_t&) override { return ++n, true; }
  bool end_object() override { return ++n, true; }
  bool start_array(std::size_t) override { return ++n, true; }
  bool end_array() override { return ++n, true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) override {
    return false;
  }
};

std::size_t tokenize_peer(const std::string& doc) {
  NullSax sax;
  nlohmann::json::sax_parse(doc, &sax);
  return sax.n;
}

void BM_TokenizeOurs(benchmark::State& state) {
  const auto& doc = document();
  for (auto _ : state) benchmark::DoNotOptimize(tokenize_ours(doc));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_TokenizeOurs)->Unit(benchmark::kMicrosecond);

void BM_TokenizePeerSax(benchmark::State& state) {
  const auto& doc = document();
  for (auto _ : state) benchmark::DoNotOptimize(tokenize_peer(doc));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_TokenizePeerSax)->Unit(benchmark::kMicrosecond);

void BM_ParsePeerTree(benchmark::State& state) {
  const auto& doc = document();
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(doc));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_ParsePeerTree)->Unit(benchmark::kMicrosecond);

// Runs fn back to back until 300 ms of steady-clock time have passed, then returns the mean
// seconds per call. For example, 150 calls in 0.3 s gives 0.002 s.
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

}  // namespace

// After the benchmark table, times both tokenizers again with seconds_per_run to print MB/s and
// the peer's time over ours. The ratio is above 1 when ours is faster: 2 ms for ours and 3 ms for
// the peer prints 1.500.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const auto& doc = document();
  // Decimal megabytes, 1e6 bytes each, to match the MB/s figures.
  const double mb = static_cast<double>(doc.size()) / 1e6;
  const double ours = seconds_per_run([&] { benchmark::DoNotOptimize(tokenize_ours(doc)); });
  const double peer = seconds_per_run([&] { benchmark::DoNotOptimize(tokenize_peer(doc)); });
  std::printf("json_tokenize_mb_per_s ours %.1f peer_sax %.1f\n", mb / ours, mb / peer);
  std::printf("ratio json_tokenize_throughput %.3f\n", peer / ours);
  return 0;
}
