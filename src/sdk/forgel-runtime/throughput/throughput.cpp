/*
 * Measures body throughput for stalled-stream checks. ThroughputLogs keeps kBins bins, each
 * covering window/kBins. Every push or summarize first advances the bins to the given time, then
 * relabels any bin a time slot passed over as unpolled. summarize reduces the bins to a kind or a
 * byte rate, and check_minimum_throughput compares that with a minimum, excusing stalls caused on
 * the caller's side. SharedUploadLog puts one log behind a mutex so that a recording body and a
 * checker can share it.
 */
#include "sdk/forgel-runtime/throughput/throughput.h"

#include <cmath>

#include "sdk/forgel-runtime-api/log.h"
#include "sdk/forgel-runtime-api/time.h"
#include "sdk/forgel-types/debug_lock.h"
#include "sdk/forgel-types/type_erased.h"

namespace forgel {

namespace {
constexpr std::string_view kThroughputTarget =
    "nimbra_forgel_runtime::client::http::body::minimum_throughput";
}

double Throughput::bytes_per_second() const {
  // A zero elapsed time gives 0 B/s instead of a division by zero.
  if (per_time_elapsed.count() == 0) return 0.0;
  // The count is read as nanoseconds: 500 bytes over a count of 2e9 gives 250 B/s.
  return static_cast<double>(bytes_read) / (static_cast<double>(per_time_elapsed.count()) / 1e9);
}

std::string to_string(const Throughput& t) {
  // Rounds to three decimals, so one byte over three seconds shows as 0.333 B/s.
  double rounded = std::round(t.bytes_per_second() * 1000.0) / 1000.0;
  return display_f64(rounded) + " B/s";
}

void debug_fmt(DebugFormatter& f, const Throughput& t) {
  DebugStruct(f, "Throughput")
      .field("bytes_read", t.bytes_read)
      .field("per_time_elapsed", t.per_time_elapsed)
      .finish();
}

void debug_fmt(DebugFormatter& f, BinState s) {
  switch (s) {
    case BinState::Empty:
      f.write("Empty");
      return;
    case BinState::NoPolling:
      f.write("NoPolling");
      return;
    case BinState::Pending:
      f.write("Pending");
      return;
    case BinState::TransferredBytes:
      f.write("TransferredBytes");
      return;
  }
}

void debug_fmt(DebugFormatter& f, const Bin& b) {
  DebugStruct(f, "Bin").field("label", b.label).field("bytes", b.bytes).finish();
}

ThroughputLogs::ThroughputLogs(Duration window, SystemTime now) : current_tail_(now) {
  // A zero window would give a zero resolution, and advance would then never leave its loop.
  if (window.count() == 0) invariant_failed("assertion failed: !time_window.is_zero()");
  // The resolution is the window divided by kBins, rounded to the nearest nanosecond.
  double secs = static_cast<double>(window.count()) / 1e9 / static_cast<double>(kBins);
  resolution_ = Duration(static_cast<Duration::rep>(std::llround(secs * 1e9)));
}

// Each step opens one new bin: it appends one while the buffer is not full and otherwise drops the
// oldest. A gap of k slots therefore opens k empty bins. A time exactly at the tail opens a bin,
// and a time before it lands in the newest bin.
void ThroughputLogs::advance(SystemTime t) {
  while (t >= current_tail_) {
    current_tail_ += std::chrono::duration_cast<SystemTime::duration>(resolution_);
    if (length_ == kBins) {
      for (std::size_t i = 1; i < kBins; ++i) bins_[i - 1] = bins_[i];
      bins_[kBins - 1] = Bin{};
    } else {
      bins_[length_] = Bin{};
      ++length_;
    }
  }
}

// A slot that passed with nothing pushed means that nobody polled the body during it.
void ThroughputLogs::mark_unpolled() {
  for (std::size_t i = 0; i < length_; ++i) {
    if (bins_[i].label == BinState::Empty) bins_[i] = Bin{0, BinState::NoPolling};
  }
}

void ThroughputLogs::push(SystemTime t, std::uint64_t bytes, BinState label) {
  advance(t);
  // Reached only for a time before the construction time, because otherwise advance has already
  // opened a bin.
  if (length_ == 0) {
    bins_[0] = Bin{bytes, label};
    length_ = 1;
  } else {
    Bin& newest = bins_[length_ - 1];
    // Bytes add up in the newest bin, and its label becomes the greater of the two under
    // BinState's ordering.
    newest.label = std::max(newest.label, label);
    newest.bytes += bytes;
  }
  mark_unpolled();
}

ThroughputSummary ThroughputLogs::summarize(SystemTime t) {
  using K = ThroughputSummary::Kind;
  // Once finished, the log reports Complete without advancing.
  if (stream_complete_) return ThroughputSummary::of(K::Complete);
  advance(t);
  mark_unpolled();
  std::size_t no_polling = 0, pending = 0, transferred = 0;
  // mark_unpolled has just relabelled every Empty bin before length_, so an Empty bin found here
  // lies past length_ and gives Incomplete.
  for (const Bin& b : bins_) {
    switch (b.label) {
      case BinState::Empty:
        return ThroughputSummary::of(K::Incomplete);
      case BinState::NoPolling:
        ++no_polling;
        break;
      case BinState::Pending:
        ++pending;
        break;
      case BinState::TransferredBytes:
        ++transferred;
        break;
    }
  }
  // Any bin with bytes makes the whole window count: 300 bytes over a one-second window gives 300
  // B/s, however few bins held them.
  if (transferred > 0) {
    std::uint64_t bytes = 0;
    for (std::size_t i = 0; i < length_; ++i) bytes += bins_[i].bytes;
    return ThroughputSummary::transferred(Throughput{bytes, resolution_ * kBins});
  }
  // The threshold is more than 4 bins, and unpolled is checked first: with 5 NoPolling and 5
  // Pending bins the result is MostlyUnpolled.
  if (no_polling > 4) return ThroughputSummary::of(K::MostlyUnpolled);
  if (pending > 4) return ThroughputSummary::of(K::MostlyPending);
  return ThroughputSummary::of(K::Incomplete);
}

// Returns true only on the first call; later calls return false.
bool ThroughputLogs::finish() { return !std::exchange(stream_complete_, true); }

void debug_fmt(DebugFormatter& f, const ThroughputLogs& l) {
  std::string buffer;
  // The buffer is formatted into its own string and then inserted raw.
  DebugFormatter bf(buffer, f.alternate());
  DebugStruct(bf, "LogBuffer").field("entries", l.bins()).field("length", l.length()).finish();
  DebugStruct(f, "ThroughputLogs")
      .field("resolution", l.resolution())
      .field("current_tail", SystemTimeDebug{l.current_tail()})
      .field_raw("buffer", buffer)
      .field("stream_complete", l.stream_complete())
      .finish();
}

std::optional<Throughput> check_minimum_throughput(const ThroughputSummary& summary,
                                                   const Throughput& minimum,
                                                   ThroughputDirection direction) {
  using K = ThroughputSummary::Kind;
  Throughput measured;
  // A stall blamed on the other side is measured as 0 B/s, which fails any positive minimum.
  const Throughput idle{0, std::chrono::seconds(1)};
  auto user_stalled = [] {
    if (log::enabled(log::Level::Debug)) {
      log::emit(log::Level::Debug, kThroughputTarget,
                "the user has stalled; this will not become a minimum throughput violation");
    }
    return std::nullopt;
  };
  // An upload that is mostly pending, or a download that is mostly unpolled, is the caller's own
  // stall and is never a violation. The opposite cases count as idle.
  switch (summary.kind()) {
    case K::Incomplete:
      // (Checked first: the record's text is built only when it is read.)
      if (log::enabled(log::Level::Trace)) {
        log::emit(log::Level::Trace, kThroughputTarget,
                  "not enough data to decide if minimum throughput has been violated");
      }
      return std::nullopt;
    case K::Complete:
      return std::nullopt;
    case K::Transferred:
      measured = summary.throughput();
      break;
    case K::MostlyPending:
      if (direction == ThroughputDirection::Upload) return user_stalled();
      measured = idle;
      break;
    case K::MostlyUnpolled:
      if (direction == ThroughputDirection::Download) return user_stalled();
      measured = idle;
      break;
  }
  // The comparison is strict, so a throughput equal to the minimum passes, and a minimum of 0 B/s
  // never fails.
  if (minimum.bytes_per_second() > measured.bytes_per_second()) {
    if (log::enabled(log::Level::Debug)) {
      log::emit(log::Level::Debug, kThroughputTarget,
                "current throughput: " + to_string(measured) +
                    " is below minimum: " + to_string(minimum));
    }
    return measured;
  }
  return std::nullopt;
}

SharedUploadLog::SharedUploadLog(Duration window, SystemTime now)
    : state_(std::make_shared<State>(window, now)) {}

void SharedUploadLog::record_pending(SystemTime t) const {
  // Every member takes the shared mutex for the whole log operation, so a recording and a summary
  // never interleave.
  std::lock_guard lock(state_->mutex);
  state_->logs.push(t, 0, BinState::Pending);
}

void SharedUploadLog::record_bytes(SystemTime t, std::uint64_t bytes) const {
  std::lock_guard lock(state_->mutex);
  state_->logs.push(t, bytes, BinState::TransferredBytes);
}

bool SharedUploadLog::finish() const {
  std::lock_guard lock(state_->mutex);
  return state_->logs.finish();
}

ThroughputSummary SharedUploadLog::summarize(SystemTime t) const {
  std::lock_guard lock(state_->mutex);
  return state_->logs.summarize(t);
}

Duration SharedUploadLog::resolution() const {
  std::lock_guard lock(state_->mutex);
  return state_->logs.resolution();
}

void debug_fmt(DebugFormatter& f, const SharedUploadLog& l) {
  DebugStruct(f, "UploadThroughput")
      .field("logs", DebugLocked{l.state_->mutex, l.state_->logs})
      .finish();
}

}  // namespace forgel
