// Paired measurement of the program against a peer in the same process: the two take short turns,
// so a slow phase of a shared machine (a neighbour on the core's other thread, a frequency change,
// a burst of interrupts) meets both sides alike, and a round's ratio is the median over many
// pairs of turns rather than two totals taken about half a second apart.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/rounds.h"

namespace bench {

namespace paired_detail {

inline double median(std::vector<double>& v) {
  if (v.empty()) return 0;
  const std::size_t mid = v.size() / 2;
  std::nth_element(v.begin(), v.begin() + mid, v.end());
  const double upper = v[mid];
  if (v.size() % 2) return upper;
  return (*std::max_element(v.begin(), v.begin() + mid) + upper) / 2;
}

template <class F>
double seconds_for(F& f, std::size_t calls) {
  const auto t0 = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < calls; ++i) f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace paired_detail

// Calls per turn so that the slower side's turn takes about `turn_seconds` (at least one call):
// long enough that the switch between the two (cold caches, the timer itself) stays small beside
// the work, short enough that the load hardly changes within a pair.
template <class Ours, class Peer>
std::size_t paired_batch(Ours& ours, Peer& peer, double turn_seconds) {
  ours();  // warm both sides up (tables, lazily built state)
  peer();
  const double slower =
      std::max(paired_detail::seconds_for(ours, 3), paired_detail::seconds_for(peer, 3)) / 3;
  if (slower <= 0) return 1;
  return std::max<std::size_t>(1, static_cast<std::size_t>(turn_seconds / slower + 0.5));
}

// One round of a paired benchmark. Every iteration is a pair of turns: `batch` calls of ours, then
// `batch` calls of the peer, the order swapped from one pair to the next, each turn timed on its
// own. Counters: "ratio", the median over the round's pairs of the peer's time over ours (above 1:
// ours faster); "ours_us" and "peer_us", the median time of one call of each side.
template <class Ours, class Peer>
void run_paired(benchmark::State& st, std::size_t batch, Ours& ours, Peer& peer) {
  std::vector<double> ratio, ours_s, peer_s;
  bool ours_first = true;
  for (auto _ : st) {
    double t_ours, t_peer;
    if (ours_first) {
      t_ours = paired_detail::seconds_for(ours, batch);
      t_peer = paired_detail::seconds_for(peer, batch);
    } else {
      t_peer = paired_detail::seconds_for(peer, batch);
      t_ours = paired_detail::seconds_for(ours, batch);
    }
    ours_first = !ours_first;
    if (t_ours <= 0 || t_peer <= 0) continue;
    ratio.push_back(t_peer / t_ours);
    ours_s.push_back(t_ours / static_cast<double>(batch));
    peer_s.push_back(t_peer / static_cast<double>(batch));
  }
  if (ratio.empty()) return;
  st.counters["ratio"] = paired_detail::median(ratio);
  st.counters["ours_us"] = paired_detail::median(ours_s) * 1e6;
  st.counters["peer_us"] = paired_detail::median(peer_s) * 1e6;
  st.counters["batch"] = static_cast<double>(batch);
}

// Keeps the console table and every round's "ratio" counter, by benchmark name; prints the ratio
// lines of rounds.h from them.
class PairedRatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      auto it = run.counters.find("ratio");
      if (it != run.counters.end()) ratios_[run.run_name.function_name].push_back(it->second);
    }
  }
  void print_ratio(const std::string& metric, const std::string& benchmark_name) const {
    auto it = ratios_.find(benchmark_name);
    if (it != ratios_.end()) print_ratio_line(metric, it->second);
  }

 private:
  std::map<std::string, std::vector<double>> ratios_;
};

}  // namespace bench
