// Log write throughput and the stall a roll causes on the writing thread.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/logging/appender.h"

namespace {

namespace fs = std::filesystem;
using keystead::logging::Layout;
using keystead::logging::Level;
using keystead::logging::Record;
using keystead::logging::RollingFileAppender;

fs::path make_temp_dir() {
  std::string tmpl = (fs::temp_directory_path() / "keystead-logbench-XXXXXX").string();
  return ::mkdtemp(tmpl.data());
}

Record sample_record(const std::string& message) {
  return Record{Level::Info, "nimbra_vaultra_provider::server", message,
                std::chrono::system_clock::now()};
}

void BM_EncodeOrdinary(benchmark::State& state) {
  const std::string msg(100, 'm');
  for (auto _ : state) {
    benchmark::DoNotOptimize(keystead::logging::encode(Layout::Ordinary, sample_record(msg)));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeOrdinary);

void BM_FileAppend(benchmark::State& state) {
  const fs::path dir = make_temp_dir();
  const std::uint64_t limit = static_cast<std::uint64_t>(state.range(0));
  auto app = RollingFileAppender::build(dir.string(), "bench", Layout::Ordinary, limit);
  const std::string msg(100, 'm');
  for (auto _ : state) (*app)->append(sample_record(msg));
  (*app)->flush();
  state.SetItemsProcessed(state.iterations());
  app->reset();
  fs::remove_all(dir);
}
// No rolls, then a roll every megabyte (compression in the background).
BENCHMARK(BM_FileAppend)->Arg(1ll << 40)->Arg(1 << 20);

// The append that takes a full 10 MiB file over the limit: the writer only renames and
// reopens; compression happens elsewhere.
double g_background_roll_ns = 0;
void BM_RollStallBackground(benchmark::State& state) {
  const fs::path dir = make_temp_dir();
  const std::string filler(keystead::logging::kRollSizeLimit - 1, 'x');
  double total = 0;
  std::int64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto app = RollingFileAppender::build(dir.string(), "bench", Layout::MessageOnly);
    (*app)->append(sample_record(filler));  // exactly at the limit
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    (*app)->append(sample_record("x"));  // past it: rolls
    auto t1 = std::chrono::steady_clock::now();
    state.PauseTiming();
    total += std::chrono::duration<double, std::nano>(t1 - t0).count();
    ++n;
    (*app)->flush();
    state.ResumeTiming();
  }
  g_background_roll_ns = total / static_cast<double>(n);
  fs::remove_all(dir);
}
BENCHMARK(BM_RollStallBackground)->Iterations(5)->Unit(benchmark::kMillisecond);

// What the writer would wait for if it compressed the rolled file itself.
double g_inline_roll_ns = 0;
void BM_RollStallInlineGzip(benchmark::State& state) {
  const fs::path dir = make_temp_dir();
  const fs::path src = dir / "full.log";
  {
    std::ofstream out(src, std::ios::binary);
    const std::string line = "2024-05-01T10:11:12.345+00:00 INFO target - message\n";
    for (std::uint64_t w = 0; w < keystead::logging::kRollSizeLimit; w += line.size()) out << line;
  }
  double total = 0;
  std::int64_t n = 0;
  std::string buf(1 << 16, '\0');
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    FILE* in = std::fopen(src.c_str(), "rb");
    gzFile gz = ::gzopen((dir / "out.gz").c_str(), "wb");
    std::size_t got;
    while ((got = std::fread(buf.data(), 1, buf.size(), in)) > 0) {
      ::gzwrite(gz, buf.data(), static_cast<unsigned>(got));
    }
    ::gzclose(gz);
    std::fclose(in);
    auto t1 = std::chrono::steady_clock::now();
    total += std::chrono::duration<double, std::nano>(t1 - t0).count();
    ++n;
  }
  g_inline_roll_ns = total / static_cast<double>(n);
  fs::remove_all(dir);
}
BENCHMARK(BM_RollStallInlineGzip)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Above 1: the writer waits that many times less at a roll than with inline compression.
  if (g_background_roll_ns > 0 && g_inline_roll_ns > 0) {
    std::printf("ratio roll_stall %.2f\n", g_inline_roll_ns / g_background_roll_ns);
  }
  return 0;
}
