// Rounds and ratio lines shared by the benchmarks that measure the program against a peer.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace bench {

// Runs the registered benchmarks as `rounds` repetitions in random interleaving: ours and the
// peer take turns, so a load change on a shared machine touches both. Both settings go first, so
// the command line's own --benchmark_repetitions or --benchmark_enable_random_interleaving wins;
// a run that only changes the number of rounds stays interleaved. Ends on a fresh line, ready
// for the ratio lines.
inline void run_interleaved(int argc, char** argv, int rounds,
                            benchmark::BenchmarkReporter& reporter) {
  std::string reps = "--benchmark_repetitions=" + std::to_string(rounds),
              interleave = "--benchmark_enable_random_interleaving=true";
  std::vector<char*> args{argv[0], reps.data(), interleave.data()};
  args.insert(args.end(), argv + 1, argv + argc);
  int args_n = static_cast<int>(args.size());
  benchmark::Initialize(&args_n, args.data());
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The console reporter leaves a colour reset pending: start the ratio lines on a fresh line.
  std::fflush(stdout);
  std::printf("\n");
}

// "ratio <metric> <median> min <min> max <max> rounds <n>" over one value per round.
inline void print_ratio_line(const std::string& metric, std::vector<double> v,
                             const char* number_format = "%.3f") {
  if (v.empty()) return;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  const double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  auto number = [&](double x) { std::printf(number_format, x); };
  std::printf("ratio %s ", metric.c_str());
  number(median);
  std::printf(" min ");
  number(v.front());
  std::printf(" max ");
  number(v.back());
  std::printf(" rounds %zu\n", n);
}

// Keeps each benchmark's CPU seconds per operation, round by round, and prints the ratio of two
// of them: `den`'s time over `num`'s (1.0 = as fast).
class CpuTimeRatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
        seconds_[run.run_name.function_name].push_back(run.cpu_accumulated_time /
                                                       static_cast<double>(run.iterations));
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void print_ratio(const std::string& metric, const std::string& num,
                   const std::string& den) const {
    auto a = seconds_.find(num);
    auto b = seconds_.find(den);
    if (a == seconds_.end() || b == seconds_.end()) return;
    const std::size_t n = std::min(a->second.size(), b->second.size());
    std::vector<double> r;
    for (std::size_t i = 0; i < n; i++) r.push_back(b->second[i] / a->second[i]);
    print_ratio_line(metric, std::move(r));
  }

 private:
  std::map<std::string, std::vector<double>> seconds_;
};

}  // namespace bench
