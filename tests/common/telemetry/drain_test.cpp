/*
 * Tests the telemetry drain, its record queue and the sender helpers against a scripted call and a
 * manual clock, so retries, attempt time limits, back-offs and periodic flushes run without real
 * time or network. Fixture ties one ManualClock to both the ScriptedCall and the sender's sleep.
 * run_until alternates polling the io_context with moving that clock to its next deadline.
 * FakeRecord yields records whose sequence number, host and certificate size each test chooses,
 * and the last tests cover plan_sender and the request size limit.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <deque>

#include "async/coro.h"
#include "async/manual_clock.h"
#include "common/logging/capture.h"
#include "common/telemetry/drain.h"
#include "common/telemetry/sender.h"

namespace keystead::telemetry {
namespace {

namespace asio = boost::asio;
using logging::testing::ScopedLogCapture;
using namespace std::chrono_literals;

// Answers attempts from a script; an empty script answers Sent. A scripted nullopt never answers.
class ScriptedCall final : public TelemetryCall {
 public:
  ScriptedCall(std::shared_ptr<async::ManualClock> clock) : clock_(std::move(clock)) {}
  // Each call records its body first, so bodies counts attempts, including ones that hang. A hang
  // is a 1000-hour sleep on the shared manual clock; in these tests the drain's attempt time limit
  // ends it.
  async::Future<AttemptOutcome> attempt(SharedBytes body) const override {
    bodies.push_back(body);
    std::optional<AttemptOutcome> next;
    if (!script.empty()) {
      next = script.front();
      script.pop_front();
    } else {
      next = AttemptOutcome{};
    }
    if (!next) {
      auto forever = clock_->sleep(std::chrono::hours(1000));
      co_await std::move(forever);
    }
    co_return *next;
  }
  // Mutable because attempt is const yet must consume the script and log bodies.
  mutable std::deque<std::optional<AttemptOutcome>> script;
  mutable std::vector<SharedBytes> bodies;

 private:
  std::shared_ptr<async::ManualClock> clock_;
};

struct Fixture {
  std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
  std::shared_ptr<ScriptedCall> call = std::make_shared<ScriptedCall>(clock);
  asio::io_context io;

  TelemetrySender sender(SenderMode mode = SenderMode::Send) {
    TelemetrySender s;
    s.region = "us-east-1";
    s.endpoint = "https://example.test/x";
    s.call = call;
    // The four flags are positional. Tests that need a consent off set sgl_automation_consent on a
    // copy of the sender.
    s.settings = {false, true, true, false};
    s.mode = mode;
    // Sleeps use the same manual clock, so back-offs show up in requested_sleeps and end only when
    // the clock is advanced.
    s.sleep = std::make_shared<forgel::ManualSleep>(clock);
    return s;
  }

  // Runs the io_context, moving the clock to each next deadline, until `done` or no progress.
  void run_until(const bool& done) {
    // Runs at most 10000 rounds. Each round polls ready handlers, then jumps the clock to its next
    // deadline. With no deadline left, a last poll runs; if done is still false and nothing
    // sleeps, the loop gives up, and the caller's ASSERT_TRUE(done) fails instead of spinning.
    for (int i = 0; i < 10000 && !done; ++i) {
      io.restart();
      io.poll();
      if (done) break;
      if (!clock->advance_to_next_deadline()) {
        io.restart();
        io.poll();
        if (!done && clock->pending_sleeps() == 0) break;
      }
    }
  }
};

// The id and the "nonce1" boot nonce appear in every expected record key, as in
// "i-0abc:nonce1:sgl:cert_automation:1:0".
HostIdentity host(std::string id = "i-0abc") {
  return {std::move(id), "us-east-1", "nonce1", std::nullopt, DeploymentType::Vexo};
}

class FakeRecord final : public TelemetryRecord {
 public:
  // seq goes into the header, so each seq gets its own record key. A nonzero der fills
  // certificate_der with that many bytes; zero leaves it unset. The make result is dereferenced
  // unchecked.
  FakeRecord(std::uint64_t seq, HostIdentity id = host(), std::size_t der = 0)
      : header_(*TelemetryHeader::make(Capability::sgl, PayloadType::cert_automation, seq, 0, id,
                                       kAgentVersion)) {
    record_.certificate_qrn = "qrn:nimbra:sgl:r1:42:certificate/abc";
    record_.event_time = 1700000000000;
    if (der) record_.certificate_der = Bytes(der, 0x30);
  }
  PayloadType payload_type() const override { return PayloadType::cert_automation; }
  Capability capability() const override { return Capability::sgl; }
  std::expected<std::string, TelemetryError> write_json() const override { return "{}"; }
  // With no_wire_form set there is no envelope, and push logs the record and drops it as not in
  // the request's shape.
  std::optional<TelemetryEnvelope> to_envelope() const override {
    if (no_wire_form) return std::nullopt;
    return build_telemetry_envelope(header_, record_);
  }
  std::string_view record_key() const override { return header_.idempotency_key; }
  bool no_wire_form = false;

 private:
  TelemetryHeader header_;
  AutomationRecord record_;
};

// 101 records with the same header split into 100 and 1. A label names the first key and the count
// of the others. The record from another host gets its own batch.
TEST(TelemetryQueue, BatchesByHeaderCountAndSize) {
  Fixture f;
  TelemetryDrain drain(f.sender());
  for (int i = 0; i < 101; ++i) drain.push(FakeRecord(i));
  drain.push(FakeRecord(200, host("i-other")));
  auto first = drain.queue().next_batch();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->record_count, 100u);
  EXPECT_EQ(first->label, "i-0abc:nonce1:sgl:cert_automation:0:0 and 99 more");
  auto second = drain.queue().next_batch();
  EXPECT_EQ(second->record_count, 1u);
  EXPECT_EQ(second->label, "i-0abc:nonce1:sgl:cert_automation:100:0");
  auto third = drain.queue().next_batch();
  EXPECT_EQ(third->request.compute_id, "i-other");
  EXPECT_FALSE(drain.queue().next_batch());

  // A record that would push the batch past the request limit waits for the next batch.
  for (int i = 0; i < 3; ++i) drain.push(FakeRecord(i, host(), 16000));
  // Three records with 16000-byte certificates still fit in one request.
  auto small = drain.queue().next_batch();
  EXPECT_EQ(small->record_count, 3u);
  // Two 200000-byte records together pass the request limit, so the first batch takes only one of
  // them.
  RecordQueue q(1000, kMaxQueueBytes);
  QueuedRecord big{
      build_telemetry_envelope(*TelemetryHeader::make(Capability::sgl, PayloadType::cert_automation,
                                                      0, 0, host(), kAgentVersion),
                               AutomationRecord{}),
      200000};
  q.insert(big);
  q.insert(big);
  EXPECT_EQ(q.next_batch()->record_count, 1u);
}

TEST(TelemetryQueue, EvictsOldestAndRefusesOversize) {
  // The queue holds two entries and 1000 bytes. insert returns how many records it dropped: an
  // evicted batch counts as its record_count, and a refused item counts as one.
  RecordQueue q(2, 1000);
  QueuedRecord r{TelemetryEnvelope{AutomationRecord{}}, 10};
  EXPECT_EQ(q.insert(r), 0u);
  // A batch labelled "b" with 7 records and 10 bytes takes a single entry.
  EXPECT_EQ(q.insert(TelemetryBatch{{}, "b", 7, 10}), 0u);
  EXPECT_EQ(q.insert(r), 1u);  // the first record goes
  EXPECT_EQ(q.insert(r), 7u);  // then the batch of seven
  // 1001 bytes exceeds the 1000-byte cap alone, so the record is refused and counted as one drop,
  // while the two 10-byte entries stay.
  EXPECT_EQ(q.insert(QueuedRecord{TelemetryEnvelope{AutomationRecord{}}, 1001}), 1u);
  EXPECT_EQ(q.size(), 2u);
  EXPECT_EQ(q.total_bytes(), 20u);
}

TEST(TelemetryDrain, PushRefusalsAndSizeLimit) {
  Fixture f;
  ScopedLogCapture logs;
  auto sender = f.sender();
  sender.settings.sgl_automation_consent = false;
  {
    // With consent off, push logs at Debug and queues nothing. Destroying the empty drain adds no
    // line, as the count of one shows.
    TelemetryDrain drain(sender);
    drain.push(FakeRecord(1));
    EXPECT_EQ(drain.queue().size(), 0u);
  }
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_EQ(logs.records()[0].level, logging::Level::Debug);
  EXPECT_EQ(logs.records()[0].message,
            "Telemetry: cert_automation records aren't consented to, so record "
            "i-0abc:nonce1:sgl:cert_automation:1:0 isn't queued");

  TelemetryDrain drain(f.sender());
  FakeRecord shapeless(2);
  shapeless.no_wire_form = true;
  drain.push(shapeless);
  EXPECT_EQ(logs.records().back().message,
            "Telemetry: record i-0abc:nonce1:sgl:cert_automation:2:0 dropped: cert_automation "
            "records aren't in the request's shape yet");

  // 16385 bytes is one past the model's 16384-byte maximum, so the record is dropped at push.
  drain.push(FakeRecord(4, host(), 16385));
  EXPECT_EQ(logs.records().back().message,
            "Telemetry: record i-0abc:nonce1:sgl:cert_automation:4:0 dropped: certificateDer is "
            "16385 bytes, outside the model's 1 to 16384");
}

TEST(TelemetryDrain, FlushRetriesTransientAndKeepsOrder) {
  Fixture f;
  ScopedLogCapture logs(logging::Level::Warn);
  auto drain = std::make_shared<TelemetryDrain>(f.sender());
  drain->push(FakeRecord(1));
  drain->push(FakeRecord(2, host("i-other")));
  // First batch: three transient failures; the second batch is not tried in this flush.
  for (int i = 0; i < 3; ++i)
    f.call->script.push_back(AttemptOutcome{SendError::transient("HTTP 503"), 0});
  bool done = false;
  std::optional<std::string> text;
  asio::co_spawn(
      f.io,
      [&]() -> async::Future<void> {
        ShutdownToken never_stopped;
        text = co_await drain->flush_queued(never_stopped);
        done = true;
      },
      asio::detached);
  f.run_until(done);
  ASSERT_TRUE(done);
  // The flush stops after the third failed attempt of the first batch and returns that failure's
  // text, naming the batch by its first key.
  EXPECT_EQ(f.call->bodies.size(), 3u);
  EXPECT_EQ(*text, "request i-0abc:nonce1:sgl:cert_automation:1:0 not sent: HTTP 503");
  // Sleeps: two back-offs under 1 s and under 2 s, plus one attempt limit per attempt.
  auto sleeps = f.clock->requested_sleeps();
  std::vector<std::chrono::nanoseconds> backoffs;
  // Sleeps equal to kAttemptTimeLimit are the per-attempt limits; the rest are back-offs, two of
  // them between three attempts.
  for (auto d : sleeps)
    if (d != kAttemptTimeLimit) backoffs.push_back(d);
  ASSERT_EQ(backoffs.size(), 2u);
  EXPECT_LT(backoffs[0], 1s);
  EXPECT_LT(backoffs[1], 2s);
  // The batch went back behind the other record.
  EXPECT_EQ(drain->queue().next_batch()->request.compute_id, "i-other");
  EXPECT_EQ(drain->queue().next_batch()->label, "i-0abc:nonce1:sgl:cert_automation:1:0");
}

TEST(TelemetryDrain, RejectedDoesNotStopFlushAndAttemptLimit) {
  Fixture f;
  ScopedLogCapture logs(logging::Level::Warn);
  auto drain = std::make_shared<TelemetryDrain>(f.sender());
  drain->push(FakeRecord(1));
  drain->push(FakeRecord(2, host("i-other")));
  // The script rejects the first batch; the second batch hangs until kAttemptTimeLimit ends it,
  // and then its retry succeeds.
  f.call->script.push_back(AttemptOutcome{SendError::rejected("HTTP 400"), 0});
  f.call->script.push_back(std::nullopt);  // hangs: the 10 s limit ends it
  f.call->script.push_back(AttemptOutcome{});
  bool done = false;
  std::optional<std::string> text;
  asio::co_spawn(
      f.io,
      [&]() -> async::Future<void> {
        ShutdownToken never_stopped;
        text = co_await drain->flush_queued(never_stopped);
        done = true;
      },
      asio::detached);
  f.run_until(done);
  ASSERT_TRUE(done);
  // No text means nothing was left unsent. A rejected batch is logged and dropped but does not end
  // the flush, and bodies counts the rejection, the hang and the retry.
  EXPECT_FALSE(text);
  EXPECT_EQ(f.call->bodies.size(), 3u);
  ASSERT_FALSE(logs.records().empty());
  EXPECT_EQ(logs.records()[0].message,
            "Telemetry: request i-0abc:nonce1:sgl:cert_automation:1:0 rejected and its 1 "
            "record(s) dropped: HTTP 400");
}

TEST(TelemetryDrain, ShutdownFlushesThenCountsWhatIsLeft) {
  Fixture f;
  ScopedLogCapture logs(logging::Level::Warn);
  auto drain = std::make_shared<TelemetryDrain>(f.sender());
  drain->push(FakeRecord(1));
  drain->push(FakeRecord(2, host("i-other")));
  // The first batch is sent; the second batch's attempt and its retry both hang.
  f.call->script.push_back(AttemptOutcome{});
  f.call->script.push_back(std::nullopt);  // the second batch hangs past the final deadline
  f.call->script.push_back(std::nullopt);
  ShutdownToken cancel;
  bool done = false;
  asio::co_spawn(
      f.io,
      [&]() -> async::Future<void> {
        // run flushes once per one-hour period. After cancel, it makes a final flush bounded by a
        // deadline, then counts what is left.
        co_await drain->run(cancel, std::chrono::hours(1));
        done = true;
      },
      asio::detached);
  f.io.poll();
  // The earlier poll has already started run, so this cancel reaches a running drain.
  cancel.cancel();
  f.run_until(done);
  ASSERT_TRUE(done);
  // Once run has ended, push refuses every record with a warning.
  drain->push(FakeRecord(3));
  auto lines = logs.records();
  // There are exactly two warnings: the hung batch's single record counted as dropped, then the
  // late push. The sent batch and the hangs log nothing at Warn.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].message, "Telemetry: dropped 1 record(s) not sent before shutdown");
  EXPECT_EQ(lines[1].message,
            "Telemetry: record i-0abc:nonce1:sgl:cert_automation:3:0 pushed after shutdown and "
            "dropped");
}

// The started task owns its drain: it flushes one period (48 to 72 minutes) after start, and the
// drain goes only when the task ends.
TEST(TelemetryDrain, StartedTaskOwnsItsDrainAndFlushesAfterOnePeriod) {
  Fixture f;
  ShutdownToken cancel;
  // The task keeps its own reference to the drain, so resetting started.drain leaves the drain
  // alive.
  auto started = start_drain(f.sender(), cancel);
  started.drain->push(FakeRecord(1));
  std::weak_ptr<TelemetryDrain> watched = started.drain;
  started.drain.reset();
  EXPECT_FALSE(watched.expired());
  bool done = false;
  asio::co_spawn(f.io, std::move(started.task), [&](std::exception_ptr) { done = true; });
  const auto start = f.clock->now();
  f.io.poll();
  // The first poll leaves the task asleep. Its only deadline is the first flush, so one advance
  // lands on it and the next poll sends the queued record.
  ASSERT_TRUE(f.clock->advance_to_next_deadline());
  f.io.restart();
  f.io.poll();
  const auto waited = f.clock->now() - start;
  EXPECT_GE(waited, std::chrono::minutes(48));
  EXPECT_LT(waited, std::chrono::minutes(72));
  EXPECT_EQ(f.call->bodies.size(), 1u);
  cancel.cancel();
  f.run_until(done);
  EXPECT_TRUE(done);
  // After cancel ends the task, its reference goes and the drain is destroyed.
  EXPECT_TRUE(watched.expired());
}

TEST(TelemetryDrain, SendRecordChecksThenSendsAtOnce) {
  Fixture f;
  auto sender = f.sender();
  sender.settings.sgl_automation_consent = false;
  std::optional<std::expected<void, SendError>> refused, sent;
  FakeRecord record(1);
  asio::co_spawn(
      f.io,
      [&]() -> async::Future<void> {
        // Without consent, send_record returns a Rejected error naming the payload type and makes
        // no attempt.
        refused = co_await send_record(sender, record);
        // With consent the record is sent at once through the call, one body, without going
        // through the queue.
        sent = co_await send_record(f.sender(), record);
      },
      asio::detached);
  f.io.run();
  ASSERT_FALSE(*refused);
  EXPECT_EQ(refused->error(), SendError::rejected("the customer hasn't consented to sending "
                                                  "cert_automation records"));
  EXPECT_TRUE(*sent);
  EXPECT_EQ(f.call->bodies.size(), 1u);
}

TEST(TelemetrySender, PlanEndpointsAndModes) {
  ScopedLogCapture logs;
  TelemetrySettings on{false, true, false, false};
  // The arguments are the settings, the capability, whether the SDK config has credentials and
  // region, the region, a flag that selects the fips endpoint, and an optional override.
  auto plan = plan_sender(on, Capability::sgl, true, std::string("us-east-1"), false, std::nullopt);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->mode, SenderMode::Send);
  EXPECT_EQ(plan->endpoint,
            "https://workload-telemetry.us-east-1.api.nimbra.dev/service/"
            "NimbraWorkloadTelemetryService/operation/PutCertificateTelemetry");
  EXPECT_TRUE(logs.records().empty());

  // The override is trimmed of spaces and trailing slashes before the operation path is appended,
  // and its scheme case is kept. The log quotes it trimmed but with its slashes.
  plan = plan_sender(on, Capability::sgl, true, std::string("us-east-1"), true,
                     std::string("  HTTPS://Local:8443// "));
  EXPECT_EQ(plan->endpoint,
            "HTTPS://Local:8443/service/NimbraWorkloadTelemetryService/operation/"
            "PutCertificateTelemetry");
  EXPECT_EQ(logs.records().back().message,
            "Telemetry: sending to HTTPS://Local:8443//, set by NKSD_TELEMETRY_ENDPOINT_OVERRIDE");

  // An override that is not https is ignored, so the fips default endpoint is used.
  plan = plan_sender(on, Capability::sgl, true, std::string("us-east-1"), true,
                     std::string("http://plain"));
  EXPECT_NE(plan->endpoint.find("workload-telemetry-fips.us-east-1"), std::string::npos);
  EXPECT_EQ(
      logs.records().back().message,
      "Telemetry: ignoring NKSD_TELEMETRY_ENDPOINT_OVERRIDE, which isn't an https:// endpoint");

  // A truncated, upper-case, underscored or empty region turns telemetry off, and the last
  // refusal's line quotes the empty name.
  for (const char* bad : {"us-east", "US-east-1", "us_east_1", ""}) {
    EXPECT_FALSE(plan_sender(on, Capability::sgl, true, std::string(bad), false, std::nullopt));
  }
  EXPECT_EQ(logs.records().back().message, "Telemetry is off: \"\" is not a region name");
  EXPECT_FALSE(
      plan_sender(on, Capability::sgl, false, std::string("us-east-1"), false, std::nullopt));
  EXPECT_EQ(logs.records().back().message,
            "Telemetry is off: the Nimbra SDK config has no credentials or region");
  // All-false settings give no plan.
  EXPECT_FALSE(
      plan_sender({}, Capability::sgl, true, std::string("us-east-1"), false, std::nullopt));

  // For vaultra with only the first flag set, the plan's mode is SummaryOnly.
  auto vaultra = plan_sender({true, false, false, false}, Capability::vaultra, true,
                             std::string("us-east-1"), false, std::nullopt);
  EXPECT_EQ(vaultra->mode, SenderMode::SummaryOnly);
}

TEST(TelemetrySender, SizeLimitAndDebugForm) {
  Fixture f;
  auto sender = f.sender(SenderMode::SummaryOnly);
  TelemetryRequest request{AutomationBody{{AutomationRecord{}}}};
  // size is the encoded size of a request holding one empty record.
  auto size = encode_request(sender, request)->size();
  request = TelemetryRequest{AutomationBody{std::vector<AutomationRecord>(1)}};
  std::get<AutomationBody>(request.telemetry).records[0].certificate_qrn =
      std::string(kMaxRequestBytes - size, 'q');
  // One more byte for the longer text head.
  auto exact = encode_request(sender, request)->size();
  ASSERT_GE(exact, kMaxRequestBytes);
  // The overshoot beyond kMaxRequestBytes is taken off the qrn, so the request encodes to exactly
  // the limit.
  std::get<AutomationBody>(request.telemetry)
      .records[0]
      .certificate_qrn.resize(kMaxRequestBytes - size - (exact - kMaxRequestBytes));
  ASSERT_EQ(encode_request(sender, request)->size(), kMaxRequestBytes);

  std::optional<std::expected<void, SendError>> at_limit, over;
  asio::co_spawn(
      f.io,
      [&]() -> async::Future<void> {
        // A request at exactly the limit is accepted; one more character makes 256001 bytes and is
        // refused with both sizes in the reason.
        at_limit = co_await send(sender, request, "k");
        std::get<AutomationBody>(request.telemetry).records[0].certificate_qrn += "q";
        over = co_await send(sender, request, "k");
      },
      asio::detached);
  f.io.run();
  EXPECT_TRUE(*at_limit);
  ASSERT_FALSE(*over);
  EXPECT_EQ(over->error().reason, "the request is 256001 bytes, over the 256000-byte limit");
  // debug_string prints the kind name followed by the quoted reason.
  EXPECT_EQ(debug_string(SendError::transient("no response within 10s")),
            "Transient(\"no response within 10s\")");
}

}  // namespace
}  // namespace keystead::telemetry
