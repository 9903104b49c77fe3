/*
 * Tests certificate discovery in four parts: splitting observations into count- and size-limited
 * batches, choosing a discovery mode from the host identity, writing a batch record as JSON and as
 * a telemetry envelope, and the scheduler coroutine. The scheduler waits a jittered start-up
 * delay, probes targets, submits batches to a sink and stops on shutdown. Scheduler tests drive a
 * ManualClock through SchedulerFixture. start polls the io_context until the scheduler first
 * waits, and each step moves the clock to its next deadline and polls again. The fixture's probe
 * function and RecordingSink replace network access and submission with counters.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <limits>

#include "async/coro.h"
#include "async/manual_clock.h"
#include "common/logging/capture.h"
#include "sdk/forgel-types/base64.h"
#include "sigilon_discovery/discovery.h"

namespace keystead::discovery {
namespace {

namespace asio = boost::asio;
namespace tm = keystead::telemetry;
using logging::testing::ScopedLogCapture;

// Base64 of n bytes of 0x30. The text is 4*ceil(n/3) characters long, so 300 bytes give 400
// characters and 3 bytes give 4.
std::string b64(std::size_t n) {
  return forgel::base64::encode(std::vector<std::uint8_t>(n, 0x30));
}

// A successful observation on port 443 with an empty chain; cert_bytes sets the decoded size of
// the certificate.
Observation ok(std::size_t cert_bytes = 300, std::optional<std::string> sni = std::nullopt) {
  Observation o;
  o.port = 443;
  o.sni = std::move(sni);
  o.certificate_der = b64(cert_bytes);
  o.chain_der = std::vector<std::string>{};
  return o;
}

TEST(DiscoveryBatches, CountSizeAndDrops) {
  std::vector<Observation> many(101, ok());
  auto b = make_batches(many);
  // 101 observations exceed the 100-per-batch count, giving batches of 100 and 1.
  ASSERT_EQ(b.batches.size(), 2u);
  EXPECT_EQ(b.batches[0].size(), 100u);
  EXPECT_EQ(b.batches[1].size(), 1u);

  // Two observations of ~130,000 estimated bytes go alone.
  auto big = ok();
  // Each estimate is 400 certificate characters + 129,000 chain characters + 175 = 129,575, so two
  // together pass the 240,000 limit shown below.
  big.chain_der = std::vector<std::string>{std::string(129000, 'A')};
  EXPECT_EQ(make_batches({big, big}).batches.size(), 2u);

  auto failed = ok();
  failed.outcome = tm::ProbeOutcome::timeout;
  auto bad = ok();
  bad.certificate_der = "not base64!";
  auto b2 = make_batches({ok(16384), ok(16385), failed, bad});
  // Of the four inputs, two count as dropped and a single one-item batch remains.
  EXPECT_EQ(b2.dropped, 2u);
  ASSERT_EQ(b2.batches.size(), 1u);
  EXPECT_EQ(b2.batches[0].size(), 1u);

  // Exactly 240,000 estimated bytes fits, and stays alone; 240,001 is dropped.
  auto exact = ok(3);  // "MDAw": 4 characters
  // Here the estimate is 4 certificate characters + chain length + 175, so a chain of 239,821
  // characters gives exactly 240,000.
  exact.chain_der = std::vector<std::string>{std::string(240000 - 4 - 175, 'A')};
  auto over = exact;
  over.chain_der->front().push_back('A');
  // Three kept observations in three batches means each batch holds one, because ok() cannot share
  // a batch with exact; over is the one dropped.
  auto b3 = make_batches({ok(), exact, over, ok()});
  EXPECT_EQ(b3.dropped, 1u);
  ASSERT_EQ(b3.batches.size(), 3u);
  EXPECT_EQ(b3.batches[1].size(), 1u);
}

// Host identity with a fixed instance, region and nonce; mode is the optional network-mode string
// that is checked for Dockra.
HostIdentity host(tm::DeploymentType type, std::optional<std::string> mode = std::nullopt) {
  return {"i-0abc", "us-east-1", "nonce1", std::move(mode), type};
}

TEST(DiscoveryMode, ByDeploymentType) {
  EXPECT_TRUE(select_discovery_mode(host(tm::DeploymentType::Vexo)));
  EXPECT_TRUE(select_discovery_mode(host(tm::DeploymentType::Podana)));
  // Dockra passes only with the exact lower-case nimbravpc: the check is case-sensitive, and a
  // missing mode is reported as unknown.
  EXPECT_TRUE(select_discovery_mode(host(tm::DeploymentType::Dockra, "nimbravpc")));
  EXPECT_EQ(
      select_discovery_mode(host(tm::DeploymentType::Dockra, "NimbraVPC")).error().text(),
      "Dockra task network mode is NimbraVPC, not nimbravpc; discovery reaches the application "
      "only when the task uses nimbravpc");
  EXPECT_EQ(select_discovery_mode(host(tm::DeploymentType::Dockra)).error().text(),
            "Dockra task network mode is unknown, not nimbravpc; discovery reaches the application "
            "only when the task uses nimbravpc");
  // OnPrem fails with the UnsupportedDeploymentType kind rather than a network-mode error.
  EXPECT_EQ(select_discovery_mode(host(tm::DeploymentType::OnPrem)).error().text(),
            "no supported discovery mode for deployment type OnPrem");
  EXPECT_EQ(select_discovery_mode(host(tm::DeploymentType::Dockra)).error().kind(),
            DiscoveryModeError::Kind::UnsupportedNetworkMode);
  EXPECT_EQ(select_discovery_mode(host(tm::DeploymentType::OnPrem)).error().kind(),
            DiscoveryModeError::Kind::UnsupportedDeploymentType);
}

// Builds a single-batch record. When timed_out is true, the four counters stay unset and
// scan_complete is false, so the JSON leaves the counters out.
DiscoveryBatchRecord record_of(std::vector<Observation> obs, bool timed_out) {
  DiscoveryBatchRecord r;
  // The header's numbers 2 and 0 become the last two fields of the record key that the stub sink
  // logs.
  r.header = *tm::TelemetryHeader::make(tm::Capability::sgl, tm::PayloadType::cert_discovery, 2, 0,
                                        host(tm::DeploymentType::Vexo), tm::kAgentVersion);
  r.cycle_id = "i-0abc:1765870000";
  r.cycle_timestamp = format_cycle_timestamp(1765870000);
  r.cycle_duration_ms = 12;
  r.total_batches = 1;
  r.scan_complete = !timed_out;
  if (!timed_out)
    r.total_targets_probed = r.successful_probes = r.failed_probes = r.dropped_observations = 0;
  r.observations = std::move(obs);
  r.scan_time = 1765870000000;
  return r;
}

TEST(DiscoveryRecord, JsonAndWireForms) {
  auto o = ok(3);
  o.chain_der = std::vector<std::string>{"MDAw", "%%%", "MDAw"};
  auto r = record_of({o}, true);
  auto json = *r.write_json();
  // The JSON keeps chain entries exactly as given, including the invalid %%% entry, and renders
  // the cycle timestamp as a UTC ISO-8601 string.
  EXPECT_NE(
      json.find("\"cycle_timestamp\":\"2025-12-16T07:26:40Z\",\"cycle_duration_ms\":12,"
                "\"batch_info\":{\"total_batches\":1},\"scan_complete\":false,\"observations\":"
                "[{\"port\":443,\"outcome\":\"success\",\"certificate_der\":\"MDAw\",\"chain_der\":"
                "[\"MDAw\",\"%%%\",\"MDAw\"]}]}"),
      std::string::npos)
      << json;
  // Unset counters are omitted rather than written as null.
  EXPECT_EQ(json.find("total_targets_probed"), std::string::npos);
  auto env = r.to_envelope();
  ASSERT_TRUE(env);
  const auto& p = std::get<tm::DiscoveryPayload>(env->payload);
  // The envelope's batch index is 1 for a record whose total is one batch.
  EXPECT_EQ(p.batch_index, 1u);
  EXPECT_EQ(p.observations[0].chain_der->size(), 1u);  // cut at the bad entry
  EXPECT_TRUE(tm::validate_telemetry_record(*env));
}

// The stub sink succeeds and logs the record key together with the byte length of the record's
// JSON.
TEST(DiscoverySinks, StubLogsSize) {
  ScopedLogCapture logs;
  asio::io_context io;
  auto r = record_of({ok()}, false);
  StubBatchSink sink;
  std::optional<std::expected<void, SubmitError>> result;
  asio::co_spawn(
      io, [&]() -> async::Future<void> { result = co_await sink.submit(r); }, asio::detached);
  io.run();
  EXPECT_TRUE(*result);
  EXPECT_EQ(
      logs.records().back().message,
      fmt::format(
          "Telemetry (stub): cert_discovery record i-0abc:nonce1:sgl:cert_discovery:2:0 ({} bytes)",
          r.write_json()->size()));
}

// Records every submitted batch.
class RecordingSink final : public DiscoveryBatchSink {
 public:
  async::Future<std::expected<void, SubmitError>> submit(
      const tm::TelemetryRecord& r) const override {
    // submit casts every record it receives to DiscoveryBatchRecord.
    const auto& d = static_cast<const DiscoveryBatchRecord&>(r);
    keys.push_back(std::string(r.record_key()));
    sizes.push_back(d.observations.size());
    // The key and size are recorded before the failure is returned, so failed submissions still
    // appear in keys and sizes.
    if (fail) co_return std::unexpected(SubmitError{SubmitError::Kind::Transient, "HTTP 503"});
    co_return std::expected<void, SubmitError>{};
  }
  // These are mutable because submit is const.
  mutable std::vector<std::string> keys;
  mutable std::vector<std::size_t> sizes;
  bool fail = false;
};

struct SchedulerFixture {
  // Starts the manual clock at 1,765,870,000 s; the cycle ids below add the start-up delay to this
  // value.
  std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>(
      async::ManualClock::time_point(std::chrono::seconds(1765870000)));
  asio::io_context io;
  ShutdownToken shutdown;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  int probes = 0;
  bool done = false;

  SchedulerDeps deps(std::size_t successes) {
    SchedulerDeps d;
    d.sleep = std::make_shared<forgel::ManualSleep>(clock);
    d.wall_clock = [c = clock] { return c->now(); };
    // Fixed jitter of 0.5, which makes the start-up delay 150 s in these tests.
    d.jitter = [] { return 0.5; };
    // The first `successes` probe calls return an Observed with a ten-byte leaf and TLSv1.3, and
    // every later call is refused. The count carries across all cycles.
    d.probe = [this, successes](ProbeTarget,
                                std::chrono::nanoseconds) -> async::Future<ProbeOutcome> {
      ++probes;
      if (static_cast<std::size_t>(probes) <= successes)
        co_return Observed{
            std::vector<std::uint8_t>(10, 1), {}, false, std::nullopt, "TLSv1.3", std::nullopt};
      co_return ProbeFailure::ConnectionRefused;
    };
    return d;
  }

  void start(DiscoverySettings settings, SchedulerDeps d, std::optional<HostIdentity> id) {
    asio::co_spawn(
        io,
        [&, settings, d, id]() -> async::Future<void> {
          // Returns the given identity, or nullopt to exercise the path where identity detection
          // fails.
          IdentityLookup lookup = [id]() -> async::Future<std::optional<HostIdentity>> {
            co_return id;
          };
          // done is set only after the scheduler returns, which lets tests see whether the task
          // ended.
          co_await discovery_scheduler(settings, shutdown, sink, 3, lookup, d);
          done = true;
        },
        asio::detached);
    // poll runs the scheduler up to its first wait on the manual clock and returns without
    // blocking.
    io.poll();
  }
  void step() {
    // Jumps straight to the earliest pending deadline. restart clears the stopped state left by
    // the previous poll, so the next poll runs the handlers that became ready.
    clock->advance_to_next_deadline();
    io.restart();
    io.poll();
  }
};

TEST(DiscoveryScheduler, CyclesBatchesAndShutdown) {
  ScopedLogCapture logs(logging::Level::Info);
  SchedulerFixture f;
  PortMap ports;
  // Ports 1 to 250, each with no SNI names, give 250 targets.
  for (std::uint16_t p = 1; p <= 250; ++p) ports[p] = {};
  f.start({ports, 300}, f.deps(250), host(tm::DeploymentType::Vexo));
  f.step();  // start-up delay (150 s with the fixed jitter)
  ASSERT_EQ(f.sink->keys.size(), 3u);
  // 250 successful observations split at the 100-per-batch count into 100, 100 and 50.
  EXPECT_EQ(f.sink->sizes, (std::vector<std::size_t>{100, 100, 50}));
  // For the third batch of the first cycle, the key ends in 0:2.
  EXPECT_EQ(f.sink->keys[2], "i-0abc:nonce1:sgl:cert_discovery:0:2");
  EXPECT_EQ(logs.records().back().message,
            "Discovery: submitted 3 batch(es) for cycle i-0abc:1765870150");
  f.step();  // a day later: the next cycle takes the next sequence number (all probes refused now)
  // Every probe is refused in the second cycle, so nothing is submitted and the sink still holds
  // three keys.
  EXPECT_EQ(f.sink->keys.size(), 3u);
  // Cancelling the token lets the scheduler leave its wait; the io_context needs a restart before
  // it is polled again.
  f.shutdown.cancel();
  f.io.restart();
  f.io.poll();
  EXPECT_TRUE(f.done);
  EXPECT_EQ(logs.records().back().message, "Discovery shutting down");
}

// Waits one second on the shared manual sleep before calling the wrapped probe, so each probe uses
// clock time and needs its own step.
async::Future<ProbeOutcome> slow_probe(forgel::SharedAsyncSleep sleep, ProbeFn inner,
                                       ProbeTarget target, std::chrono::nanoseconds budget) {
  auto wait = sleep->sleep(std::chrono::seconds(1));
  co_await std::move(wait);
  auto probing = inner(std::move(target), budget);
  co_return co_await std::move(probing);
}

// A cycle time-out that the clock cannot reach never fires: the cycle runs to its end.
TEST(DiscoveryScheduler, TimeOutBeyondTheClockNeverFires) {
  ScopedLogCapture logs(logging::Level::Info);
  // The values are the uint64 maximum, 2^63 (one past the int64 maximum) and 20,000,000,000; none
  // of them may make the cycle's time-out fire.
  for (std::uint64_t timeout : {std::numeric_limits<std::uint64_t>::max(),
                                std::uint64_t{9223372036854775808u}, std::uint64_t{20000000000}}) {
    // Only log records added by this iteration are checked, since the capture spans the whole
    // loop.
    const std::size_t first = logs.records().size();
    SchedulerFixture f;
    auto d = f.deps(1);
    d.probe = [sleep = d.sleep, inner = d.probe](ProbeTarget t, std::chrono::nanoseconds b) {
      return slow_probe(sleep, inner, std::move(t), b);
    };
    // One target on port 443 and a Podana host, a deployment type that select_discovery_mode
    // accepts.
    f.start({{{443, {}}}, timeout}, d, host(tm::DeploymentType::Podana));
    f.step();  // start-up delay
    f.step();  // the probe's second
    EXPECT_EQ(f.sink->keys.size(), 1u) << timeout;
    bool completed = false;
    const auto records = logs.records();
    for (std::size_t i = first; i < records.size(); ++i) {
      EXPECT_EQ(records[i].message.find("timed out"), std::string::npos) << records[i].message;
      completed |= records[i].message.starts_with("Discovery cycle completed: 1 observations in ");
    }
    EXPECT_TRUE(completed) << timeout;
    f.shutdown.cancel();
    f.io.restart();
    f.io.poll();
  }
}

// The start-up and interval jitter: SipHash-1-3 under the keys 0 and 0 of the clock's 16 bytes
// and the thread's 8, modulo 1000; then k thousandths of the maximum.
TEST(DiscoveryScheduler, JitterHashAndRange) {
  struct Case {
    std::uint64_t low, high, thread;
    unsigned k;
  } cases[] = {
      {1765870150000000000u, 0, 1, 956},
      {0, 0, 0, 124},
      {~0ull, ~0ull, ~0ull, 779},
  };
  // Pinned outputs for three inputs, including all-zero and all-one values.
  for (const auto& c : cases) EXPECT_EQ(jitter_thousandths(c.low, c.high, c.thread), c.k) << c.low;
  for (int i = 0; i < 20; ++i) {
    // jitter_up_to uses the real clock and thread, so only the range and the step are checked. k
    // runs from 0 to 999, and each thousandth of 300 s is 300 ms, giving a range of 0 to 999 × 300
    // ms = 299,700 ms.
    const auto d = jitter_up_to(std::chrono::seconds(300));
    EXPECT_GE(d, std::chrono::nanoseconds(0));
    EXPECT_LE(d, std::chrono::milliseconds(299700));
    // Adding one microsecond before truncating to milliseconds keeps a duration a few nanoseconds
    // under a multiple of 300 ms from rounding down below it.
    EXPECT_EQ(
        std::chrono::duration_cast<std::chrono::milliseconds>(d + std::chrono::microseconds(1))
                .count() %
            300,
        0);
  }
}

TEST(DiscoveryScheduler, NoIdentityOrModeEndsTheTask) {
  ScopedLogCapture logs;
  SchedulerFixture f;
  // Without an identity, the scheduler logs the failure and returns within start's first poll,
  // with no clock step.
  f.start({{{443, {}}}, 300}, f.deps(1), std::nullopt);
  EXPECT_TRUE(f.done);
  EXPECT_NE(logs.records().back().message.find("Discovery: identity detection failed: "),
            std::string::npos);
  SchedulerFixture g;
  // Zephra has no discovery mode, so the scheduler logs that discovery is disabled and returns.
  g.start({{{443, {}}}, 300}, g.deps(1), host(tm::DeploymentType::Zephra));
  EXPECT_TRUE(g.done);
  EXPECT_EQ(logs.records().back().message,
            "Discovery disabled: no supported discovery mode for deployment type Zephra");
  SchedulerFixture h;
  h.start({{{443, {}}}, 300}, h.deps(1), host(tm::DeploymentType::Vexo));
  // Cancelling before the first step ends the start-up sleep early.
  h.shutdown.cancel();
  h.io.poll();
  EXPECT_TRUE(h.done);
  EXPECT_EQ(logs.records().back().message, "Discovery cancelled during startup delay");
}

TEST(DiscoveryScheduler, FailedSubmissionsAreCounted) {
  ScopedLogCapture logs(logging::Level::Info);
  SchedulerFixture f;
  // Every submission is recorded and then fails with a transient error.
  f.sink->fail = true;
  f.start({{{443, {}}}, 300}, f.deps(1), host(tm::DeploymentType::Podana));
  f.step();
  auto records = logs.records();
  ASSERT_GE(records.size(), 2u);
  // A failure line is logged for the batch, followed by a summary that counts failed batches
  // against the total.
  EXPECT_EQ(
      records[records.size() - 2].message,
      "Discovery: failed to submit batch 1/1 for cycle i-0abc:1765870150: transient: HTTP 503");
  EXPECT_EQ(records.back().message,
            "Discovery: 1 of 1 batch(es) failed for cycle i-0abc:1765870150");
  f.shutdown.cancel();
  f.io.restart();
  f.io.poll();
}

}  // namespace
}  // namespace keystead::discovery
