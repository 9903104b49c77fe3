#include "sdk/forgel-runtime/throughput/minimum_throughput.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <optional>

#include "async/coro.h"
#include "async/manual_clock.h"
#include "async/steady_sleep.h"
#include "sdk/forgel-runtime-api/log.h"
#include "sdk/forgel-runtime-api/runtime_components.h"
#include "sdk/forgel-types/body_stream.h"
#include "support/spawn.h"

namespace forgel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A body whose frames come from a script of (delay, bytes) on the manual clock; after the
// script it waits for ever.
class ScriptedBody final : public BodyStream {
 public:
  ScriptedBody(std::shared_ptr<async::ManualClock> clock,
               std::vector<std::pair<Duration, std::size_t>> script)
      : clock_(std::move(clock)), script_(std::move(script)) {}
  base::Awaitable<BodyResult<std::optional<BodyFrame>>> poll_frame() override {
    if (next_ >= script_.size()) {
      co_await clock_->sleep(std::chrono::hours(24));
      co_return std::nullopt;
    }
    auto [delay, size] = script_[next_++];
    co_await clock_->sleep(delay);
    co_return BodyFrame{Bytes::from_string(std::string(size, 'x'))};
  }
  bool is_end_stream() const override { return false; }
  SizeHint size_hint() const override { return {}; }

 private:
  std::shared_ptr<async::ManualClock> clock_;
  std::vector<std::pair<Duration, std::size_t>> script_;
  std::size_t next_ = 0;
};

// A body of `frames` frames of `size` bytes, each moving the manual clock by `step` when it is
// taken; offered without waiting when `at_hand`, else only to an awaited poll.
class SteppedBody final : public BodyStream {
 public:
  SteppedBody(std::shared_ptr<async::ManualClock> clock, Duration step, std::size_t frames,
              std::size_t size, bool at_hand)
      : clock_(std::move(clock)), step_(step), frames_(frames), size_(size), at_hand_(at_hand) {}
  base::Awaitable<BodyResult<std::optional<BodyFrame>>> poll_frame() override { co_return next(); }
  std::optional<BodyResult<std::optional<BodyFrame>>> poll_frame_ready() override {
    if (!at_hand_) return std::nullopt;
    return next();
  }
  bool is_end_stream() const override { return taken_ == frames_; }
  SizeHint size_hint() const override { return {}; }

 private:
  BodyResult<std::optional<BodyFrame>> next() {
    if (taken_ == frames_) return std::optional<BodyFrame>();
    ++taken_;
    clock_->advance(step_);
    return BodyFrame{Bytes::from_string(std::string(size_, 'x'))};
  }
  std::shared_ptr<async::ManualClock> clock_;
  Duration step_;
  std::size_t frames_;
  std::size_t size_;
  bool at_hand_;
  std::size_t taken_ = 0;
};

struct Clocked {
  std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
  SharedTimeSource time = std::make_shared<ManualTimeSource>(clock);
  SharedAsyncSleep sleep = std::make_shared<ManualSleep>(clock);

  // Runs `work`, moving the clock to the next deadline whenever nothing else can run.
  template <class T>
  T run(base::Awaitable<T> work) {
    asio::io_context io;
    std::optional<T> out;
    keystead::test_support::spawn_into(io, std::move(work), out);
    for (int spins = 0; spins < 100000 && !out; ++spins) {
      io.restart();
      io.poll();
      if (out) break;
      if (!clock->advance_to_next_deadline()) break;
    }
    if (!out) ADD_FAILURE() << "did not finish";
    return std::move(*out);
  }
  Duration elapsed() const { return clock->now() - async::ManualClock::time_point{}; }

  // What an upload check reads: protection on with a 5 s grace period and the attempt's upload
  // log in the bag, and components with this clock's time source and `with_sleep` (by default
  // this clock's sleep).
  struct UploadCheck {
    ConfigBag bag;
    RuntimeComponents components;
  };
  UploadCheck upload_check(const UploadThroughput& log, SharedAsyncSleep with_sleep = nullptr) {
    UploadCheck u{ConfigBag(), RuntimeComponents::for_test(RuntimeComponentsBuilder("test"))};
    Layer layer("test");
    layer.store_put(StalledStreamProtectionConfig::enabled(5s));
    layer.store_put(log);
    u.bag.push_layer(std::move(layer));
    RuntimeComponentsBuilder b("test");
    b.set_time_source(time);
    b.set_sleep_impl(with_sleep ? with_sleep : sleep);
    u.components = RuntimeComponents::for_test(std::move(b));
    return u;
  }
};

base::Awaitable<std::string> read_all(SdkBody body) {
  auto reading = collect(body);
  auto r = co_await std::move(reading);
  if (!r) co_return "error: " + error_chain_text(*r.error());
  co_return "ok " + std::to_string(r->remaining());
}

TEST(MinimumThroughput, AStalledDownloadFailsAfterTheGracePeriod) {
  Clocked c;
  auto bodies = minimum_throughput_bodies();
  // 10 bytes at once, then the server goes silent.
  auto wrapped =
      bodies.download(SdkBody::from_stream(std::make_unique<ScriptedBody>(
                          c.clock, std::vector<std::pair<Duration, std::size_t>>{{0ms, 10}})),
                      c.sleep, c.time, StalledStreamProtectionConfig::enabled(5s));
  std::string r = c.run(read_all(SdkBody::from_stream(std::move(wrapped))));
  EXPECT_NE(r.find("minimum throughput was specified at 1 B/s, but throughput of 0 B/s was "
                   "observed"),
            std::string::npos)
      << r;
  // The 10 bytes keep the first window above the minimum; the stall is seen once they leave
  // it, and the grace period runs 5 s from there.
  EXPECT_GE(c.elapsed(), 6s);
  EXPECT_LE(c.elapsed(), 6200ms);
}

TEST(MinimumThroughput, ASlowButSteadyDownloadPasses) {
  Clocked c;
  auto bodies = minimum_throughput_bodies();
  // One byte every half second (2 B/s) for 15 s: never below 1 B/s.
  std::vector<std::pair<Duration, std::size_t>> script(30, {500ms, 1});
  auto wrapped =
      bodies.download(SdkBody::from_stream(std::make_unique<ScriptedBody>(c.clock, script)),
                      c.sleep, c.time, StalledStreamProtectionConfig::enabled(5s));
  auto read_n = [](SdkBody::StreamPtr body, int n) -> base::Awaitable<int> {
    int got = 0;
    for (int i = 0; i < n; ++i) {
      auto polling = body->poll_frame();
      auto f = co_await std::move(polling);
      if (!f || !*f) co_return -1;
      ++got;
    }
    co_return got;
  };
  EXPECT_EQ(c.run(read_n(std::move(wrapped), 30)), 30);
}

TEST(MinimumThroughput, AnUnreadUploadTimesTheAttemptOut) {
  Clocked c;
  auto [bag, components] = c.upload_check(SharedUploadLog(1s, c.time->now()));
  // The server never reads the body: the transmit never completes and the body is never polled.
  auto clock = c.clock;
  auto never = [clock]() -> base::Awaitable<ConnectorResult> {
    co_await clock->sleep(std::chrono::hours(24));
    co_return std::unexpected(ConnectorError::other(box_error("unreachable"), std::nullopt));
  };
  std::vector<std::string> debug;  // each DEBUG record: its message, then its fields
  log::Sink previous = log::set_sink(
      [&debug](const log::Record& r) {
        if (r.level != log::Level::Debug) return;
        std::string line = r.message;
        for (const auto& [k, v] : r.fields) line += " " + std::string(k) + "=" + v;
        debug.push_back(line);
      },
      log::Level::Debug);
  auto r = c.run(maybe_upload_throughput_check(bag, components, never()));
  log::set_sink(std::move(previous));
  // The grace period starts with its length, and its end is logged before the time-out.
  EXPECT_EQ(std::count(debug.begin(), debug.end(),
                       "upload minimum throughput below configured minimum; starting grace "
                       "period grace_period=5s"),
            1);
  EXPECT_EQ(std::count(debug.begin(), debug.end(), "grace period ended; timing out request"), 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ConnectorErrorKind::Timeout);
  EXPECT_EQ(error_chain_text(r.error()),
            "timeout: minimum throughput was specified at 1 B/s, but throughput of 0 B/s was "
            "observed");
  // The window fills after its tenth check (0.9 s), then the 5 s grace period runs.
  EXPECT_GE(c.elapsed(), 5900ms);
  EXPECT_LE(c.elapsed(), 6200ms);

  // Without protection the transmit future runs as it is.
  ConfigBag off;
  auto quick = []() -> base::Awaitable<ConnectorResult> { co_return Response(); };
  EXPECT_TRUE(c.run(maybe_upload_throughput_check(off, components, quick())).has_value());
}

// A caller's body that takes 10 s to produce its first bytes keeps the connection waiting on
// it: that is the sender's own stall, not the server's, and never fails the upload check.
TEST(MinimumThroughput, ASlowRequestBodyProducerNeverFailsTheUpload) {
  Clocked c;
  UploadThroughput log(1s, c.time->now());
  auto [bag, components] = c.upload_check(log);
  auto bodies = minimum_throughput_bodies();
  auto body = bodies.upload(SdkBody::from_stream(std::make_unique<ScriptedBody>(
                                c.clock, std::vector<std::pair<Duration, std::size_t>>{{10s, 5}})),
                            c.sleep, c.time, log);
  // The connection reads the first frame, then the server answers.
  auto send = [](SdkBody::StreamPtr body) -> base::Awaitable<ConnectorResult> {
    auto polling = body->poll_frame();
    auto frame = co_await std::move(polling);
    if (!frame || !*frame)
      co_return std::unexpected(ConnectorError::other(box_error("no frame"), std::nullopt));
    co_return Response();
  };
  auto r = c.run(maybe_upload_throughput_check(bag, components, send(std::move(body))));
  EXPECT_TRUE(r.has_value()) << (r ? "" : error_chain_text(r.error()));
  EXPECT_GE(c.elapsed(), 10s);
}

// Frames offered without waiting go through the wrappers' own ready step: they are recorded and
// checked exactly as awaited frames are, whether the reader awaits each frame or takes what is
// at hand.
TEST(MinimumThroughput, FramesAtHandAreRecordedAndCheckedAsAwaitedOnes) {
  auto read_frames = [](SdkBody::StreamPtr body, bool awaited) -> base::Awaitable<std::string> {
    if (!awaited) {
      auto reading = read_all(SdkBody::from_stream(std::move(body)));
      co_return co_await std::move(reading);
    }
    std::size_t total = 0;
    for (;;) {
      auto polling = body->poll_frame();
      auto f = co_await std::move(polling);
      if (!f) co_return "error: " + error_chain_text(*f.error());
      if (!*f) co_return "ok " + std::to_string(total);
      total += std::get<Bytes>((*f)->inner).size();
    }
  };
  struct Row {
    bool at_hand;
    bool awaited;
  };
  const Row rows[] = {{true, false}, {true, true}, {false, false}, {false, true}};
  std::optional<Duration> failed_at;
  std::optional<std::string> upload_log;
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.at_hand ? "at hand" : "not at hand") +
                 (row.awaited ? ", awaited" : ", collected"));
    auto bodies = minimum_throughput_bodies();
    // Empty frames every half second: no byte moves, so once the window has filled (1 s) the
    // download is below the minimum, and 5 s later it fails.
    Clocked c;
    auto down = bodies.download(
        SdkBody::from_stream(std::make_unique<SteppedBody>(c.clock, 500ms, 40, 0, row.at_hand)),
        c.sleep, c.time, StalledStreamProtectionConfig::enabled(5s));
    const std::string r = c.run(read_frames(std::move(down), row.awaited));
    EXPECT_TRUE(r.starts_with("error: ")) << r;
    EXPECT_TRUE(
        r.ends_with("minimum throughput was specified at 1 B/s, but throughput of 0 B/s "
                    "was observed"))
        << r;
    // The same frame fails on every path.
    if (!failed_at) failed_at = c.elapsed();
    EXPECT_EQ(c.elapsed(), *failed_at);
    EXPECT_GE(c.elapsed(), 6s);
    EXPECT_LE(c.elapsed(), 6500ms);

    // Three frames of 4 bytes in one bin, then the end: the log holds them and is complete.
    // Only a poll that finds nothing ready is a pending one: a frame at hand is recorded as data.
    Clocked u;
    UploadThroughput log(1s, u.time->now());
    auto up = bodies.upload(
        SdkBody::from_stream(std::make_unique<SteppedBody>(u.clock, 0ms, 3, 4, row.at_hand)),
        u.sleep, u.time, log);
    std::vector<std::string> traced;
    log::Sink previous = log::set_sink(
        [&traced](const log::Record& r) { traced.push_back(r.message); }, log::Level::Trace);
    EXPECT_EQ(u.run(read_frames(std::move(up), row.awaited)), "ok 12");
    log::set_sink(std::move(previous));
    EXPECT_EQ(std::count(traced.begin(), traced.end(), "received poll pending"),
              row.at_hand ? 0 : 4);
    EXPECT_EQ(std::count(traced.begin(), traced.end(), "received data: 4"), 3);
    EXPECT_EQ(log.summarize(u.time->now()).kind(), ThroughputSummary::Kind::Complete);
    const std::string logged = debug_string(log);
    EXPECT_NE(logged.find("bytes: 12"), std::string::npos) << logged;
    if (!upload_log) upload_log = logged;
    EXPECT_EQ(logged, *upload_log);
  }
}

// The common case: the answer comes at once and the bodies are in memory. The watchers lose
// every race and the call goes through unchanged, on the manual sleep and on the runtime's.
TEST(MinimumThroughput, AQuickAnswerAndBodiesInMemoryPassUnderEitherSleep) {
  Clocked c;
  const SharedAsyncSleep sleeps[] = {c.sleep, std::make_shared<RuntimeSleep>()};
  for (const auto& sleep : sleeps) {
    SCOPED_TRACE(debug_string(*sleep));
    UploadThroughput log(1s, c.time->now());
    auto [bag, components] = c.upload_check(log, sleep);
    auto quick = []() -> base::Awaitable<ConnectorResult> { co_return Response(); };
    EXPECT_TRUE(c.run(maybe_upload_throughput_check(bag, components, quick())).has_value());

    auto bodies = minimum_throughput_bodies();
    auto down = bodies.download(SdkBody::from_text("hello"), sleep, c.time,
                                StalledStreamProtectionConfig::enabled(5s));
    EXPECT_EQ(c.run(read_all(SdkBody::from_stream(std::move(down)))), "ok 5");
    auto streamed =
        bodies.download(SdkBody::from_stream(std::make_unique<ScriptedBody>(
                            c.clock, std::vector<std::pair<Duration, std::size_t>>{{0ms, 3}})),
                        sleep, c.time, StalledStreamProtectionConfig::enabled(5s));
    auto first_frame = [](SdkBody::StreamPtr body) -> base::Awaitable<int> {
      auto polling = body->poll_frame();
      auto f = co_await std::move(polling);
      if (!f || !*f) co_return -1;
      co_return static_cast<int>(std::get<Bytes>((*f)->inner).size());
    };
    EXPECT_EQ(c.run(first_frame(std::move(streamed))), 3);
    auto up = bodies.upload(SdkBody::from_text("hello"), sleep, c.time, log);
    EXPECT_EQ(c.run(read_all(SdkBody::from_stream(std::move(up)))), "ok 5");
  }
  EXPECT_EQ(c.elapsed(), 0s);
}

// With the runtime's own sleep the upload checks run from its timer's completions; a sleep of the
// caller's own is still asked for every period. Either way an upload the server never reads fails
// the attempt with the same error, and a request body whose producer is slow never does.
TEST(MinimumThroughput, UploadChecksRunOnTheRuntimesTimerAndOnACallersSleep) {
  class CountingSleep final : public AsyncSleep {
   public:
    base::Awaitable<void> sleep(Duration d) const override {
      ++asked;
      return async::sleep_for(d);
    }
    mutable int asked = 0;
  };
  // Gives 5 bytes 150 ms after it is polled, on the runtime's timer.
  class SlowBody final : public BodyStream {
   public:
    base::Awaitable<BodyResult<std::optional<BodyFrame>>> poll_frame() override {
      co_await async::sleep_for(150ms);
      co_return BodyFrame{Bytes::from_string("hello")};
    }
    bool is_end_stream() const override { return false; }
    SizeHint size_hint() const override { return {}; }
  };
  auto never = []() -> base::Awaitable<ConnectorResult> {
    co_await async::sleep_for(std::chrono::hours(1));
    co_return std::unexpected(ConnectorError::other(box_error("unreachable"), std::nullopt));
  };
  auto send = [](SdkBody::StreamPtr body) -> base::Awaitable<ConnectorResult> {
    auto polling = body->poll_frame();
    auto frame = co_await std::move(polling);
    if (!frame || !*frame)
      co_return std::unexpected(ConnectorError::other(box_error("no frame"), std::nullopt));
    co_return Response();
  };
  for (bool callers_sleep : {false, true}) {
    SCOPED_TRACE(callers_sleep ? "caller's sleep" : "runtime's sleep");
    auto counting = std::make_shared<CountingSleep>();
    const SharedAsyncSleep sleep =
        callers_sleep ? SharedAsyncSleep(counting) : std::make_shared<RuntimeSleep>();
    const SharedTimeSource time = default_time_source();
    // A window of 100 ms (a check every 10 ms) and a grace period of 200 ms, on the system clock.
    auto run = [&](bool slow_producer) {
      UploadThroughput log(100ms, time->now());
      ConfigBag bag;
      Layer layer("test");
      layer.store_put(StalledStreamProtectionConfig::enabled(200ms));
      layer.store_put(log);
      bag.push_layer(std::move(layer));
      RuntimeComponentsBuilder b("test");
      b.set_time_source(time);
      b.set_sleep_impl(sleep);
      auto components = RuntimeComponents::for_test(std::move(b));
      auto transmit =
          slow_producer ? send(minimum_throughput_bodies().upload(
                              SdkBody::from_stream(std::make_unique<SlowBody>()), sleep, time, log))
                        : never();
      asio::io_context io;
      std::optional<ConnectorResult> out;
      keystead::test_support::spawn_into(
          io, maybe_upload_throughput_check(bag, components, std::move(transmit)), out);
      io.run();
      if (!out) ADD_FAILURE() << "did not finish";
      return std::move(*out);
    };
    const auto start = std::chrono::steady_clock::now();
    auto unread = run(false);
    ASSERT_FALSE(unread.has_value());
    EXPECT_EQ(unread.error().kind(), ConnectorErrorKind::Timeout);
    EXPECT_EQ(error_chain_text(unread.error()),
              "timeout: minimum throughput was specified at 1 B/s, but throughput of 0 B/s was "
              "observed");
    // The window fills, then the grace period runs.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 290ms);
    auto slow = run(true);
    EXPECT_TRUE(slow.has_value()) << (slow ? "" : error_chain_text(slow.error()));
    if (callers_sleep) {
      EXPECT_GE(counting->asked, 20);
    }
  }
}

}  // namespace
}  // namespace forgel
