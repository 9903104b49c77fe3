/*
 * Tests the throughput accounting behind stalled stream protection. ThroughputLogs splits a
 * one-second window into 100ms bins, each labelled by what happened in it, and summarize reduces
 * the window to a ThroughputSummary kind. check_minimum_throughput then judges that summary
 * against a minimum, and the result depends on the direction. The last two tests drive
 * StalledStreamProtectionInterceptor through its transmit and deserialization hooks with counting
 * body factories, checking which bodies get wrapped and which runtime components must be present.
 */
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include "sdk/forgel-runtime-api/runtime_components.h"
#include "sdk/forgel-runtime/throughput/stalled_stream.h"
#include "sdk/forgel-runtime/throughput/throughput.h"

#include "sdk/forgel-types/body_stream.h"

namespace forgel {
namespace {

using namespace std::chrono_literals;
// Starts one thousand seconds after the epoch, so bins, tails and debug times have a nonzero base
// that reads back plainly as tv_sec 1000.
const SystemTime kT0 = SystemTime{} + 1000s;

// Builds a one-second log with one push per label, 100ms apart so label i lands in bin i. Pending
// adds 0 bytes and TransferredBytes adds 10, while any other label, such as NoPolling, pushes
// nothing and leaves its bin untouched. Ten TransferredBytes labels thus give 100 bytes.
ThroughputLogs logs_with(std::vector<BinState> labels) {
  ThroughputLogs logs(1s, kT0);
  for (std::size_t i = 0; i < labels.size(); ++i) {
    SystemTime t = kT0 + i * 100ms;
    if (labels[i] == BinState::Pending) logs.push(t, 0, BinState::Pending);
    if (labels[i] == BinState::TransferredBytes) logs.push(t, 10, BinState::TransferredBytes);
  }
  return logs;
}

// Expected display is bytes over elapsed seconds with at most three decimals and no trailing
// zeros, so 1 byte in 3s prints 0.333 and 1 in 2s prints 0.5. A zero duration prints 0 B/s
// whatever the byte count.
TEST(Throughput, DisplayRoundsToThreeDecimals) {
  EXPECT_EQ(to_string(Throughput{1234, 1s}), "1234 B/s");
  EXPECT_EQ(to_string(Throughput{1, 3s}), "0.333 B/s");
  EXPECT_EQ(to_string(Throughput{99, 0s}), "0 B/s");
  EXPECT_EQ(to_string(Throughput{1, 2s}), "0.5 B/s");
}

TEST(UploadThroughput, DebugFormNamesItsLogs) {
  UploadThroughput log(1s, kT0);
  const std::string text = debug_string(log);
  // rfind with position 0 can only match at the start, so this checks that the text begins with
  // the prefix.
  EXPECT_EQ(
      text.rfind("UploadThroughput { logs: Mutex { data: ThroughputLogs { resolution: 100ms, ", 0),
      0u)
      << text;
  EXPECT_TRUE(text.ends_with("stream_complete: false }, poisoned: false, .. } }")) << text;

  // The tail is a wall-clock time and prints in the platform's form.
  ThroughputLogs logs(1s, kT0 + 250ms);
  // Ten empty bins are what a log with no pushes prints. The tail 250ms past kT0 prints as tv_sec
  // 1000 and tv_nsec 250000000, and the buffer length is 0.
  std::string bins;
  for (int i = 0; i < 10; ++i)
    bins += std::string(i ? ", " : "") + "Bin { label: Empty, bytes: 0 }";
  EXPECT_EQ(debug_string(logs),
            "ThroughputLogs { resolution: 100ms, current_tail: SystemTime { tv_sec: 1000, "
            "tv_nsec: 250000000 }, buffer: LogBuffer { entries: [" +
                bins + "], length: 0 }, stream_complete: false }");
}

TEST(ThroughputLogs, SummaryOfTheWindow) {
  using B = BinState;
  using K = ThroughputSummary::Kind;
  ThroughputLogs young(1s, kT0);
  // A one-second window at 100ms resolution gives the ten bins that the cases below fill.
  EXPECT_EQ(young.resolution(), 100ms);
  young.push(kT0, 5, B::TransferredBytes);
  // Half a second into the window is expected to summarize as Incomplete even though bytes
  // arrived.
  EXPECT_EQ(young.summarize(kT0 + 500ms).kind(), K::Incomplete);

  // Ten bins of 10 bytes each give 100 bytes over the 1s window.
  auto all_bytes = logs_with(std::vector<B>(10, B::TransferredBytes));
  auto s = all_bytes.summarize(kT0 + 999ms);
  ASSERT_EQ(s.kind(), K::Transferred);
  EXPECT_EQ(s.throughput().bytes_read, 100u);
  EXPECT_EQ(s.throughput().per_time_elapsed, 1s);

  ThroughputLogs idle(1s, kT0);
  // A log with no pushes at all summarizes as MostlyUnpolled.
  EXPECT_EQ(idle.summarize(kT0 + 999ms).kind(), K::MostlyUnpolled);

  struct Case {
    std::vector<B> bins;
    K want;
  };
  // Six Pending bins against four unpolled give MostlyPending, while five against five give
  // MostlyUnpolled. A single TransferredBytes bin among nine Pending ones is enough for
  // Transferred.
  const Case cases[] = {
      {{B::Pending, B::Pending, B::Pending, B::Pending, B::Pending, B::Pending, B::NoPolling,
        B::NoPolling, B::NoPolling, B::NoPolling},
       K::MostlyPending},
      {{B::Pending, B::Pending, B::Pending, B::Pending, B::Pending, B::NoPolling, B::NoPolling,
        B::NoPolling, B::NoPolling, B::NoPolling},
       K::MostlyUnpolled},
      {{B::TransferredBytes, B::Pending, B::Pending, B::Pending, B::Pending, B::Pending, B::Pending,
        B::Pending, B::Pending, B::Pending},
       K::Transferred},
  };
  for (const auto& c : cases) {
    auto logs = logs_with(c.bins);
    EXPECT_EQ(logs.summarize(kT0 + 999ms).kind(), c.want);
  }
  ThroughputLogs done(1s, kT0);
  // finish reports true only on the first call; afterwards, summarizing even 5s later gives
  // Complete.
  EXPECT_TRUE(done.finish());
  EXPECT_FALSE(done.finish());
  EXPECT_EQ(done.summarize(kT0 + 5s).kind(), K::Complete);
}

TEST(ThroughputLogs, LabelsOnlyRiseWithinABin) {
  ThroughputLogs logs(1s, kT0);
  // All three pushes fall in the first 100ms bin. The later Pending push neither lowers the label
  // set by TransferredBytes nor changes its 7 bytes.
  logs.push(kT0, 0, BinState::Pending);
  logs.push(kT0 + 10ms, 7, BinState::TransferredBytes);
  logs.push(kT0 + 20ms, 0, BinState::Pending);
  EXPECT_EQ(logs.bins()[0].label, BinState::TransferredBytes);
  EXPECT_EQ(logs.bins()[0].bytes, 7u);
}

// An engaged result means the minimum was not met. An unpolled window counts against uploads,
// reported with 0 bytes read, but not against downloads; a pending window is the reverse.
TEST(CheckMinimumThroughput, IdleSummariesDependOnTheDirection) {
  const Throughput minimum{1, 1s};
  auto unpolled = ThroughputLogs(1s, kT0).summarize(kT0 + 999ms);
  auto up = check_minimum_throughput(unpolled, minimum, ThroughputDirection::Upload);
  ASSERT_TRUE(up);
  EXPECT_EQ(up->bytes_read, 0u);
  EXPECT_FALSE(check_minimum_throughput(unpolled, minimum, ThroughputDirection::Download));

  auto pending = logs_with(std::vector<BinState>(10, BinState::Pending)).summarize(kT0 + 999ms);
  EXPECT_FALSE(check_minimum_throughput(pending, minimum, ThroughputDirection::Upload));
  EXPECT_TRUE(check_minimum_throughput(pending, minimum, ThroughputDirection::Download));

  // 1000 B/s clears a 1 B/s minimum, while 1 byte in 2s, which is 0.5 B/s, falls below it.
  auto fast = ThroughputSummary::transferred({1000, 1s});
  EXPECT_FALSE(check_minimum_throughput(fast, minimum, ThroughputDirection::Upload));
  auto slow = ThroughputSummary::transferred({1, 2s});
  EXPECT_TRUE(check_minimum_throughput(slow, minimum, ThroughputDirection::Download));
}

// Passes the inner body through, counting wraps.
struct CountingBodies {
  int uploads = 0;
  int downloads = 0;
  // Both factories wrap the inner body in an SdkBodyStream unchanged and only count calls. The
  // lambdas capture this, so the CountingBodies must outlive the interceptor that uses them.
  MinimumThroughputBodies make() {
    return {
        [this](SdkBody inner, SharedAsyncSleep, SharedTimeSource, SharedUploadLog) {
          ++uploads;
          return SdkBody::StreamPtr(std::make_unique<SdkBodyStream>(std::move(inner)));
        },
        [this](SdkBody inner, SharedAsyncSleep, SharedTimeSource, StalledStreamProtectionConfig) {
          ++downloads;
          return SdkBody::StreamPtr(std::make_unique<SdkBodyStream>(std::move(inner)));
        }};
  }
};

// Adds the default sleep and a time source fixed at kT0, each only when asked, so a test can leave
// either one out.
RuntimeComponents with_deps(bool sleep, bool time) {
  RuntimeComponentsBuilder b("t");
  if (sleep) b.set_sleep_impl(default_async_sleep());
  if (time) b.set_time_source(SharedTimeSource(std::make_shared<StaticTimeSource>(kT0)));
  return RuntimeComponents::for_test(std::move(b));
}

TEST(StalledStreamProtectionInterceptor, WrapsOnlyWhatTheSettingsEnable) {
  CountingBodies bodies;
  StalledStreamProtectionInterceptor interceptor(bodies.make());
  auto components = with_deps(true, true);
  // Runs both hooks on a fresh bag, with the settings in a layer only when given, a request
  // carrying the given body and an "answer" response. Returns whether a SharedUploadLog ended up
  // in the bag.
  auto run = [&](std::optional<StalledStreamProtectionConfig> settings, SdkBody body) {
    ConfigBag bag;
    if (settings) {
      Layer l("settings");
      l.store_put(*settings);
      bag.push_layer(std::move(l));
    }
    InterceptorContext ctx(TypeErasedBox::make(0));
    ctx.set_request(Request("PUT", Uri(), std::move(body)));
    ctx.set_response(Response(StatusCode::ok(), SdkBody::from_text("answer")));
    EXPECT_TRUE(interceptor.modify_before_transmit(ctx, components, bag));
    EXPECT_TRUE(interceptor.modify_before_deserialization(ctx, components, bag));
    return bag.load<SharedUploadLog>() != nullptr;
  };
  // Without settings, or with them disabled, neither body is wrapped and no upload log is stored.
  EXPECT_FALSE(run(std::nullopt, SdkBody::from_text("x")));
  EXPECT_FALSE(run(StalledStreamProtectionConfig::disabled(), SdkBody::from_text("x")));
  EXPECT_EQ(bodies.uploads + bodies.downloads, 0);
  // An empty request body is left unwrapped while the response body still is wrapped. A non-empty
  // payload gets both wrapped and leaves an upload log.
  EXPECT_FALSE(run(StalledStreamProtectionConfig::enabled(), SdkBody::empty()));  // zero length
  EXPECT_EQ(bodies.uploads, 0);
  EXPECT_EQ(bodies.downloads, 1);
  EXPECT_TRUE(run(StalledStreamProtectionConfig::enabled(), SdkBody::from_text("payload")));
  EXPECT_EQ(bodies.uploads, 1);
  EXPECT_EQ(bodies.downloads, 2);
}

TEST(StalledStreamProtectionInterceptor, NeedsASleepThenATimeSource) {
  CountingBodies bodies;
  StalledStreamProtectionInterceptor interceptor(bodies.make());
  ConfigBag bag;
  Layer l("settings");
  l.store_put(StalledStreamProtectionConfig::enabled());
  bag.push_layer(std::move(l));
  InterceptorContext ctx(TypeErasedBox::make(0));
  ctx.set_response(Response(StatusCode::ok(), SdkBody::from_text("answer")));
  // The sleep error is expected first: no_sleep still has a time source and no_time still has a
  // sleep. Neither call wraps the response body.
  auto no_sleep = with_deps(false, true);
  EXPECT_EQ(interceptor.modify_before_deserialization(ctx, no_sleep, bag).error()->to_string(),
            "An async sleep implementation is required when stalled stream protection is enabled");
  auto no_time = with_deps(true, false);
  EXPECT_EQ(interceptor.modify_before_deserialization(ctx, no_time, bag).error()->to_string(),
            "A time source is required when stalled stream protection is enabled");
  EXPECT_EQ(bodies.downloads, 0);
}

}  // namespace
}  // namespace forgel
