// Throughput logs of stalled-stream protection: a sliding window of 10 equal time bins, each
// recording the bytes moved in it and what activity (or inactivity) was seen; its summary; and
// the comparison with a minimum throughput.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "sdk/forgel-runtime-api/identity.h"
#include "sdk/forgel-types/debug.h"
#include "sdk/forgel-types/duration.h"

namespace forgel {

struct Throughput {
  std::uint64_t bytes_read = 0;
  Duration per_time_elapsed{};
  // Bytes per second; 0 for a zero duration.
  double bytes_per_second() const;
};
// The rate rounded to three decimals, then " B/s".
std::string to_string(const Throughput& t);
void debug_fmt(DebugFormatter& f, const Throughput& t);

// Ordered: when two labels meet in one bin the higher one wins.
enum class BinState : std::uint8_t { Empty, NoPolling, Pending, TransferredBytes };
void debug_fmt(DebugFormatter& f, BinState s);

struct Bin {
  std::uint64_t bytes = 0;
  BinState label = BinState::Empty;
};
void debug_fmt(DebugFormatter& f, const Bin& b);

class ThroughputSummary {
 public:
  enum class Kind : std::uint8_t {
    Incomplete,
    MostlyUnpolled,
    MostlyPending,
    Transferred,
    Complete
  };
  static ThroughputSummary of(Kind k) { return ThroughputSummary(k, {}); }
  static ThroughputSummary transferred(Throughput t) {
    return ThroughputSummary(Kind::Transferred, t);
  }
  Kind kind() const { return kind_; }
  const Throughput& throughput() const { return throughput_; }

 private:
  ThroughputSummary(Kind k, Throughput t) : kind_(k), throughput_(t) {}
  Kind kind_;
  Throughput throughput_;
};

class ThroughputLogs {
 public:
  static constexpr std::size_t kBins = 10;

  // The window must not be zero (a broken invariant ends the process).
  ThroughputLogs(Duration time_window, SystemTime now);

  void push(SystemTime t, std::uint64_t bytes, BinState label);
  ThroughputSummary summarize(SystemTime t);
  // Marks the body ended; true when it was not marked before.
  bool finish();

  Duration resolution() const { return resolution_; }
  SystemTime current_tail() const { return current_tail_; }
  std::size_t length() const { return length_; }
  const std::array<Bin, kBins>& bins() const { return bins_; }
  bool stream_complete() const { return stream_complete_; }

 private:
  void advance(SystemTime t);
  void mark_unpolled();

  Duration resolution_;
  SystemTime current_tail_;
  std::array<Bin, kBins> bins_{};
  std::size_t length_ = 0;
  bool stream_complete_ = false;
};

void debug_fmt(DebugFormatter& f, const ThroughputLogs& l);

enum class ThroughputDirection : std::uint8_t { Upload, Download };

// The measured throughput when it is below `minimum`, else none. The side the SDK's caller
// controls is never a violation: an upload's pending body, a download's unread body.
std::optional<Throughput> check_minimum_throughput(const ThroughputSummary& summary,
                                                   const Throughput& minimum,
                                                   ThroughputDirection direction);

// One log shared between a request body wrapper and the upload checker. The stalled-stream
// layer knows it as UploadThroughput, with its own names for the three recording operations.
class SharedUploadLog {
 public:
  SharedUploadLog(Duration window, SystemTime now);
  void record_pending(SystemTime t) const;
  void record_bytes(SystemTime t, std::uint64_t bytes) const;
  bool finish() const;
  void mark_pending(SystemTime t) const { record_pending(t); }
  void push_bytes_transferred(SystemTime t, std::uint64_t bytes) const { record_bytes(t, bytes); }
  bool mark_complete() const { return finish(); }
  ThroughputSummary summarize(SystemTime t) const;
  Duration resolution() const;

 private:
  struct State {
    State(Duration window, SystemTime now) : logs(window, now) {}
    std::mutex mutex;
    ThroughputLogs logs;
  };
  std::shared_ptr<State> state_;
  friend void debug_fmt(DebugFormatter& f, const SharedUploadLog& l);
};

using UploadThroughput = SharedUploadLog;

// "UploadThroughput { logs: Mutex { data: ThroughputLogs { .. }, poisoned: false, .. } }"
void debug_fmt(DebugFormatter& f, const SharedUploadLog& l);

}  // namespace forgel
