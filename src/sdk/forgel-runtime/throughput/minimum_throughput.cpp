#include "sdk/forgel-runtime/throughput/minimum_throughput.h"

#include "async/coro.h"
#include "async/timeout.h"
#include "sdk/forgel-runtime-api/log.h"
#include "sdk/forgel-runtime-api/runtime_components.h"
#include "sdk/forgel-types/body_stream.h"

namespace forgel {

namespace {

constexpr std::string_view kMinimumThroughputTarget =
    "nimbra_forgel_runtime::client::http::body::minimum_throughput";

// The per-poll records: their texts are only built when a sink takes trace records (each poll
// of each body writes some, and most programs read none).
void trace(std::string_view message) {
  if (log::enabled(log::Level::Trace)) {
    log::emit(log::Level::Trace, kMinimumThroughputTarget, std::string(message));
  }
}

void trace_data(std::size_t size) {
  if (log::enabled(log::Level::Trace)) {
    log::emit(log::Level::Trace, kMinimumThroughputTarget,
              "received data: " + std::to_string(size));
  }
}

// The grace state of one direction: when the current low-throughput stretch began (by the
// operation's clock) and the throughput measured then.
struct Grace {
  std::optional<SystemTime> since;
  Throughput at_start;
};

class UploadRecordingBody final : public BodyStream {
 public:
  UploadRecordingBody(SdkBody&& inner, const SharedAsyncSleep& sleep, const SharedTimeSource& time,
                      const UploadThroughput& log)
      : inner_(std::move(inner)), sleep_(sleep), time_(time), log_(log) {}

  base::Awaitable<BodyResult<std::optional<BodyFrame>>> poll_frame() override {
    trace("received poll pending");
    log_.mark_pending(time_->now());
    // While the caller's body has nothing ready the connection keeps asking for it: each slot of
    // that wait counts as pending (the sender's own stall), never as a slot nobody polled.
    // A frame at hand (always, for a body held in memory) is taken without waiting, so there is
    // nothing to race.
    std::optional<BodyResult<std::optional<BodyFrame>>> frame = inner_.poll_frame_ready();
    if (!frame && inner_.bytes()) {
      auto polling = inner_.poll_frame();
      frame.emplace(co_await std::move(polling));
    } else if (!frame) {
      auto polling = inner_.poll_frame();
      auto pending = mark_pending_while_waiting(sleep_, time_, log_);
      auto raced = async::run_with_timeout(std::move(polling), std::move(pending));
      frame = co_await std::move(raced);
    }
    co_return record(std::move(*frame));
  }
  // The same poll when the inner body has its frame at hand: the same records, in the same order.
  std::optional<BodyResult<std::optional<BodyFrame>>> poll_frame_ready() override {
    auto frame = inner_.poll_frame_ready();
    if (!frame) return std::nullopt;
    trace("received poll pending");
    log_.mark_pending(time_->now());
    return record(std::move(*frame));
  }
  bool is_end_stream() const override { return inner_.is_end_stream(); }
  SizeHint size_hint() const override { return inner_.size_hint(); }

 private:
  // Never ends by itself: the race above cancels it once the body's frame is there. The watchers
  // here are cancelled on nearly every call, so their sleeps end by a value, not by throwing.
  static base::Awaitable<bool> mark_pending_while_waiting(SharedAsyncSleep sleep,
                                                          SharedTimeSource time,
                                                          UploadThroughput log) {
    const Duration period = log.resolution();
    while (true) {
      auto napping = sleep->sleep_unless_cancelled(period);
      if (!co_await std::move(napping)) co_return false;
      log.mark_pending(time->now());
    }
  }

  // Records what a poll of the inner body gave, which it passes on.
  BodyResult<std::optional<BodyFrame>> record(BodyResult<std::optional<BodyFrame>> frame) {
    const SystemTime now = time_->now();
    if (!frame || !*frame) {
      if (log_.mark_complete() && log::enabled(log::Level::Trace)) {
        log::emit(log::Level::Trace, kMinimumThroughputTarget,
                  std::string("stream completed: ") + (frame ? "None" : "Some(Err(..))"));
      }
      return frame;
    }
    if ((*frame)->is_data()) {
      const auto size = std::get<Bytes>((*frame)->inner).size();
      trace_data(size);
      log_.push_bytes_transferred(now, size);
      if (inner_.is_end_stream()) {
        trace(
            "stream reported end of stream before Poll::Ready(None) was reached; marking "
            "stream complete");
        log_.mark_complete();
      }
    }
    return frame;
  }

  SdkBody inner_;
  SharedAsyncSleep sleep_;
  SharedTimeSource time_;
  UploadThroughput log_;
};

// Applies one check of a log's summary; returns the throughput that failed the request once the
// grace period has run out.
std::optional<Throughput> check(Grace& grace, const ThroughputSummary& summary,
                                const MinimumThroughputBodyOptions& options,
                                ThroughputDirection direction, SystemTime now) {
  auto below = check_minimum_throughput(summary, options.minimum_throughput, direction);
  if (!below) {
    if (grace.since) {
      log::emit(log::Level::Debug, kMinimumThroughputTarget,
                direction == ThroughputDirection::Upload
                    ? "upload minimum throughput recovered during grace period"
                    : "throughput recovered; exiting grace period");
    }
    grace.since.reset();
    return std::nullopt;
  }
  if (!grace.since) {
    log::emit(log::Level::Debug, kMinimumThroughputTarget,
              direction == ThroughputDirection::Upload
                  ? "upload minimum throughput below configured minimum; starting grace period"
                  : "entering minimum throughput grace period");
    grace.since = now;
    grace.at_start = *below;
  }
  if (now - *grace.since >= options.grace_period) {
    log::emit(log::Level::Debug, kMinimumThroughputTarget,
              "grace period ended; timing out request");
    return direction == ThroughputDirection::Upload ? grace.at_start : *below;
  }
  return std::nullopt;
}

class DownloadThroughputBody final : public BodyStream {
 public:
  DownloadThroughputBody(SdkBody&& inner, const SharedAsyncSleep& sleep,
                         const SharedTimeSource& time, MinimumThroughputBodyOptions options)
      : inner_(std::move(inner)),
        sleep_(sleep),
        time_(time),
        options_(options),
        state_(options.check_window, time_->now()) {}

  base::Awaitable<BodyResult<std::optional<BodyFrame>>> poll_frame() override {
    state_.logs.push(time_->now(), 0, BinState::Pending);
    trace("received poll pending");
    // The frame races a watchdog that checks the log every tenth of the window while the
    // server keeps us waiting; it only wins when the grace period runs out.
    // A frame at hand (the whole answer already read, or a body held in memory) is taken without
    // waiting: there is no server to stall, so no watchdog is raced against it.
    std::optional<BodyResult<std::optional<BodyFrame>>> frame = inner_.poll_frame_ready();
    if (!frame && inner_.bytes()) {
      auto polling = inner_.poll_frame();
      frame.emplace(co_await std::move(polling));
    } else if (!frame) {
      auto polling = inner_.poll_frame();
      auto watchdog = watch(&state_, sleep_, time_, options_);
      auto raced = async::run_with_timeout(std::move(polling), std::move(watchdog));
      frame = co_await std::move(raced);
      if (!frame) {
        co_return std::unexpected(std::make_unique<ThroughputBelowMinimum>(
            options_.minimum_throughput, state_.failed_with));
      }
    }
    co_return record(std::move(*frame));
  }
  // The same poll when the inner body has its frame at hand: the same records and the same check,
  // in the same order.
  std::optional<BodyResult<std::optional<BodyFrame>>> poll_frame_ready() override {
    auto frame = inner_.poll_frame_ready();
    if (!frame) return std::nullopt;
    state_.logs.push(time_->now(), 0, BinState::Pending);
    trace("received poll pending");
    return record(std::move(*frame));
  }
  bool is_end_stream() const override { return inner_.is_end_stream(); }
  SizeHint size_hint() const override { return inner_.size_hint(); }

 private:
  struct State {
    State(Duration window, SystemTime now) : logs(window, now) {}
    ThroughputLogs logs;
    Grace grace;
    Throughput failed_with;
  };

  // Records a frame of the inner body and checks the log; the frame, or the error once the grace
  // period has run out.
  BodyResult<std::optional<BodyFrame>> record(BodyResult<std::optional<BodyFrame>> frame) {
    if (!frame || !*frame) return frame;
    const SystemTime now = time_->now();
    if ((*frame)->is_data()) {
      const auto size = std::get<Bytes>((*frame)->inner).size();
      trace_data(size);
      state_.logs.push(now, size, BinState::TransferredBytes);
    } else {
      trace("received trailer");
    }
    if (auto failed = check(state_.grace, state_.logs.summarize(now), options_,
                            ThroughputDirection::Download, now)) {
      return std::unexpected(
          std::make_unique<ThroughputBelowMinimum>(options_.minimum_throughput, *failed));
    }
    return frame;
  }

  // True when the grace period ran out; false once cancelled because the frame came first. The
  // race that runs it ends only after it has unwound, so the body's state outlives it.
  static base::Awaitable<bool> watch(State* state, SharedAsyncSleep sleep, SharedTimeSource time,
                                     MinimumThroughputBodyOptions options) {
    const Duration period = state->logs.resolution();
    while (true) {
      auto napping = sleep->sleep_unless_cancelled(period);
      if (!co_await std::move(napping)) co_return false;
      trace("sleep future triggered—triggering a wakeup");
      const SystemTime now = time->now();
      state->logs.push(now, 0, BinState::Pending);
      if (auto failed = check(state->grace, state->logs.summarize(now), options,
                              ThroughputDirection::Download, now)) {
        state->failed_with = *failed;
        co_return true;
      }
    }
  }

  SdkBody inner_;
  SharedAsyncSleep sleep_;
  SharedTimeSource time_;
  MinimumThroughputBodyOptions options_;
  State state_;
};

struct UploadWatch {
  SharedUploadLog log;
  SharedAsyncSleep sleep;
  SharedTimeSource time;
  MinimumThroughputBodyOptions options;
  Throughput failed_with;
};

// True when the grace period ran out; false once cancelled because the response came first. The
// race that runs it ends only after it has unwound, so the watch it is given outlives it.
base::Awaitable<bool> watch_upload(UploadWatch* w) {
  const Duration period = w->log.resolution();
  Grace grace;
  while (true) {
    auto napping = w->sleep->sleep_unless_cancelled(period);
    if (!co_await std::move(napping)) co_return false;
    const SystemTime now = w->time->now();
    if (auto failed =
            check(grace, w->log.summarize(now), w->options, ThroughputDirection::Upload, now)) {
      w->failed_with = *failed;
      co_return true;
    }
  }
}

// The transmit, with its result put where the caller keeps it: the race that runs it ends only
// after it has unwound.
base::Awaitable<void> transmit_into(base::Awaitable<ConnectorResult> transmit,
                                    std::optional<ConnectorResult>* out) {
  out->emplace(co_await std::move(transmit));
}

// The transmit under the upload check.
base::Awaitable<ConnectorResult> watched_transmit(UploadWatch w,
                                                  base::Awaitable<ConnectorResult> transmit) {
  std::optional<ConnectorResult> result;
  auto sending = transmit_into(std::move(transmit), &result);
  auto watchdog = watch_upload(&w);
  auto raced = async::run_with_timeout(std::move(sending), std::move(watchdog));
  if (co_await std::move(raced)) co_return std::move(*result);
  co_return std::unexpected(ConnectorError::timeout(
      std::make_unique<ThroughputBelowMinimum>(w.options.minimum_throughput, w.failed_with)));
}

}  // namespace

void debug_fmt(DebugFormatter& f, const MinimumThroughputBodyOptions& o) {
  DebugStruct(f, "MinimumThroughputBodyOptions")
      .field("minimum_throughput", o.minimum_throughput)
      .field("grace_period", o.grace_period)
      .field("check_window", o.check_window)
      .finish();
}

void ThroughputBelowMinimum::fmt_display(std::string& out) const {
  out += "minimum throughput was specified at " + forgel::to_string(expected_) +
         ", but throughput of " + forgel::to_string(actual_) + " was observed";
}

void ThroughputBelowMinimum::fmt_debug(DebugFormatter& f) const {
  DebugStruct(f, "ThroughputBelowMinimum")
      .field("expected", expected_)
      .field("actual", actual_)
      .finish();
}

MinimumThroughputBodies minimum_throughput_bodies() {
  MinimumThroughputBodies b;
  b.upload = [](SdkBody&& inner, const SharedAsyncSleep& sleep, const SharedTimeSource& time,
                const UploadThroughput& log) -> SdkBody::StreamPtr {
    return std::make_unique<UploadRecordingBody>(std::move(inner), sleep, time, log);
  };
  b.download = [](SdkBody&& inner, const SharedAsyncSleep& sleep, const SharedTimeSource& time,
                  const StalledStreamProtectionConfig& config) -> SdkBody::StreamPtr {
    return std::make_unique<DownloadThroughputBody>(std::move(inner), sleep, time,
                                                    MinimumThroughputBodyOptions::from(config));
  };
  return b;
}

base::Awaitable<ConnectorResult> maybe_upload_throughput_check(
    const ConfigBag& config, const RuntimeComponents& components,
    base::Awaitable<ConnectorResult> transmit) {
  const auto* settings = config.load<StalledStreamProtectionConfig>();
  if (settings == nullptr || !settings->is_enabled()) {
    log::emit(log::Level::Debug, kMinimumThroughputTarget, "no minimum upload throughput checks");
    return transmit;
  }
  auto time = components.time_source();
  auto sleep = components.sleep_impl();
  const auto* log = config.load<UploadThroughput>();
  if (!time || !sleep || log == nullptr) return transmit;
  UploadWatch w{*log, std::move(*sleep), std::move(*time),
                MinimumThroughputBodyOptions::from(*settings), Throughput{}};
  if (log::enabled(log::Level::Debug)) {
    log::emit(log::Level::Debug, kMinimumThroughputTarget,
              "applying minimum upload throughput check future",
              {{"options", debug_string(w.options)}});
  }
  return watched_transmit(std::move(w), std::move(transmit));
}

}  // namespace forgel
