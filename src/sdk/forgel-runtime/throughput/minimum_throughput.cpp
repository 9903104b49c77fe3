#include "sdk/forgel-runtime/throughput/minimum_throughput.h"

#include "async/coro.h"
#include "async/ticks.h"
#include "async/timeout.h"
#include "sdk/forgel-runtime-api/log.h"
#include "sdk/forgel-runtime-api/runtime_components.h"
#include "sdk/forgel-types/body_stream.h"

#include <typeinfo>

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

// Checks `checks` every `period` of the operation's sleep while `work` waits: true when the work
// finished, false when a check stopped it. With the runtime's own sleep the checks run from a
// steady timer the race keeps (async/ticks.h), at the times its sleeps would end; any other sleep
// implementation is awaited one period at a time. `sleep` and `checks` must outlive
// the await.
base::Awaitable<bool> check_every(const AsyncSleep* sleep, Duration period, async::Ticker* checks) {
  while (true) {
    auto napping = sleep->sleep_unless_cancelled(period);
    if (!co_await std::move(napping)) co_return false;
    if (checks->tick()) co_return true;
  }
}

base::Awaitable<bool> run_checked(base::Awaitable<void> work, const AsyncSleep& sleep,
                                  Duration period, async::Ticker& checks) {
  if (typeid(sleep) == typeid(RuntimeSleep)) {
    return async::run_with_ticks(std::move(work), period, checks);
  }
  return async::run_with_timeout(std::move(work), check_every(&sleep, period, &checks));
}

// The result of a poll, put where the caller keeps it: the race that runs it ends only after it
// has unwound.
template <class T>
base::Awaitable<void> poll_into(base::Awaitable<T> polling, std::optional<T>* out) {
  out->emplace(co_await std::move(polling));
}

// The body a wrapper reads. A streaming body is polled through its stream: its own layer would
// only pass the stream's frames on, and nothing else polls it once it is wrapped.
class Wrapped {
 public:
  explicit Wrapped(SdkBody&& body) : body_(std::move(body)) {
    if (const auto* s = std::get_if<SdkBody::StreamPtr>(&body_.inner())) stream_ = s->get();
  }
  base::Awaitable<BodyResult<std::optional<BodyFrame>>> poll_frame() {
    return stream_ != nullptr ? stream_->poll_frame() : body_.poll_frame();
  }
  std::optional<BodyResult<std::optional<BodyFrame>>> poll_frame_ready() {
    return stream_ != nullptr ? stream_->poll_frame_ready() : body_.poll_frame_ready();
  }
  bool is_end_stream() const { return body_.is_end_stream(); }
  SizeHint size_hint() const { return body_.size_hint(); }
  const std::optional<Bytes>& bytes() const { return body_.bytes(); }

 private:
  SdkBody body_;
  BodyStream* stream_ = nullptr;
};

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
    if (auto ready = poll_frame_ready()) co_return std::move(*ready);
    // The caller's body has nothing ready: the sender's own stall. While it lasts the connection
    // keeps asking for the frame, so each slot of the wait counts as pending, never as a slot
    // nobody polled.
    trace("received poll pending");
    log_.mark_pending(time_->now());
    std::optional<BodyResult<std::optional<BodyFrame>>> frame;
    if (inner_.bytes()) {
      auto polling = inner_.poll_frame();
      frame.emplace(co_await std::move(polling));
    } else {
      auto polling = poll_into(inner_.poll_frame(), &frame);
      MarkPending pending{this};
      auto raced = run_checked(std::move(polling), *sleep_, log_.resolution(), pending);
      co_await std::move(raced);
    }
    co_return record(std::move(*frame));
  }
  // A frame at hand (always, for a body held in memory) is recorded as it is taken, without a
  // wait to race.
  std::optional<BodyResult<std::optional<BodyFrame>>> poll_frame_ready() override {
    auto frame = inner_.poll_frame_ready();
    if (!frame) return std::nullopt;
    return record(std::move(*frame));
  }
  bool is_end_stream() const override { return inner_.is_end_stream(); }
  SizeHint size_hint() const override { return inner_.size_hint(); }

 private:
  // Marks each period of the wait as pending; never stops the poll, which ends the checks once
  // the body's frame is there.
  struct MarkPending final : async::Ticker {
    explicit MarkPending(UploadRecordingBody* b) : body(b) {}
    bool tick() override {
      body->log_.mark_pending(body->time_->now());
      return false;
    }
    UploadRecordingBody* body;
  };

  // Records what a poll of the inner body gave, which it passes on.
  BodyResult<std::optional<BodyFrame>> record(BodyResult<std::optional<BodyFrame>> frame) {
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
      log_.push_bytes_transferred(time_->now(), size);
      if (inner_.is_end_stream()) {
        trace(
            "stream reported end of stream before Poll::Ready(None) was reached; marking "
            "stream complete");
        log_.mark_complete();
      }
    }
    return frame;
  }

  Wrapped inner_;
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
  const bool upload = direction == ThroughputDirection::Upload;
  if (!grace.since) {
    if (upload) {
      if (log::enabled(log::Level::Debug)) {
        log::emit(log::Level::Debug, kMinimumThroughputTarget,
                  "upload minimum throughput below configured minimum; starting grace period",
                  {{"grace_period", debug_string(options.grace_period)}});
      }
    } else {
      log::emit(log::Level::Debug, kMinimumThroughputTarget,
                "entering minimum throughput grace period");
    }
    grace.since = now;
    grace.at_start = *below;
  }
  if (now - *grace.since >= options.grace_period) {
    // The download body yields its error without a record of its own.
    if (upload) {
      log::emit(log::Level::Debug, kMinimumThroughputTarget,
                "grace period ended; timing out request");
    }
    return upload ? grace.at_start : *below;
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
    // A frame at hand (the whole answer already read, or a body held in memory) is taken without
    // waiting: there is no server to stall, so no watchdog is raced against it.
    if (auto ready = poll_frame_ready()) co_return std::move(*ready);
    trace("received poll pending");
    state_.logs.push(time_->now(), 0, BinState::Pending);
    // The frame races a watchdog that checks the log every tenth of the window while the
    // server keeps us waiting; it only wins when the grace period runs out.
    std::optional<BodyResult<std::optional<BodyFrame>>> frame;
    if (inner_.bytes()) {
      auto polling = inner_.poll_frame();
      frame.emplace(co_await std::move(polling));
    } else {
      auto polling = poll_into(inner_.poll_frame(), &frame);
      Watchdog watchdog{this};
      auto raced = run_checked(std::move(polling), *sleep_, state_.logs.resolution(), watchdog);
      if (!co_await std::move(raced)) {
        co_return std::unexpected(std::make_unique<ThroughputBelowMinimum>(
            options_.minimum_throughput, state_.failed_with));
      }
    }
    co_return record(std::move(*frame));
  }
  // The frame at hand is recorded and checked as it is taken.
  std::optional<BodyResult<std::optional<BodyFrame>>> poll_frame_ready() override {
    auto frame = inner_.poll_frame_ready();
    if (!frame) return std::nullopt;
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

  // Checks the log each period while the server keeps us waiting; true once the grace period
  // has run out.
  struct Watchdog final : async::Ticker {
    explicit Watchdog(DownloadThroughputBody* b) : body(b) {}
    bool tick() override {
      trace("sleep future triggered—triggering a wakeup");
      State& state = body->state_;
      const SystemTime now = body->time_->now();
      state.logs.push(now, 0, BinState::Pending);
      if (auto failed = check(state.grace, state.logs.summarize(now), body->options_,
                              ThroughputDirection::Download, now)) {
        state.failed_with = *failed;
        return true;
      }
      return false;
    }
    DownloadThroughputBody* body;
  };

  Wrapped inner_;
  SharedAsyncSleep sleep_;
  SharedTimeSource time_;
  MinimumThroughputBodyOptions options_;
  State state_;
};

// The upload check: each period, the upload log's summary; true once the grace period has run out.
// The sleep and the time source are the operation's components, which outlive the transmit.
struct UploadWatch final : async::Ticker {
  UploadWatch(const SharedUploadLog& l, const AsyncSleep& s, const TimeSource& t,
              MinimumThroughputBodyOptions o)
      : log(l), sleep(&s), time(&t), options(o) {}
  bool tick() override {
    const SystemTime now = time->now();
    if (auto failed = check(grace, log.summarize(now), options, ThroughputDirection::Upload, now)) {
      failed_with = *failed;
      return true;
    }
    return false;
  }

  SharedUploadLog log;
  const AsyncSleep* sleep;
  const TimeSource* time;
  MinimumThroughputBodyOptions options;
  Grace grace;
  Throughput failed_with;
};

// The transmit under the upload check.
base::Awaitable<ConnectorResult> watched_transmit(UploadWatch w,
                                                  base::Awaitable<ConnectorResult> transmit) {
  std::optional<ConnectorResult> result;
  auto sending = poll_into(std::move(transmit), &result);
  auto raced = run_checked(std::move(sending), *w.sleep, w.log.resolution(), w);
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
    if (log::enabled(log::Level::Debug)) {
      log::emit(log::Level::Debug, kMinimumThroughputTarget, "no minimum upload throughput checks");
    }
    return transmit;
  }
  const TimeSource* time = components.time_source_ptr();
  const AsyncSleep* sleep = components.sleep_impl_ptr();
  const auto* log = config.load<UploadThroughput>();
  if (time == nullptr || sleep == nullptr || log == nullptr) return transmit;
  UploadWatch w{*log, *sleep, *time, MinimumThroughputBodyOptions::from(*settings)};
  if (log::enabled(log::Level::Debug)) {
    log::emit(log::Level::Debug, kMinimumThroughputTarget,
              "applying minimum upload throughput check future",
              {{"options", debug_string(w.options)}});
  }
  return watched_transmit(std::move(w), std::move(transmit));
}

}  // namespace forgel
