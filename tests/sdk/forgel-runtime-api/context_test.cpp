/*
 * Checks how InterceptorContext records, replaces and rewinds errors, what it logs while doing so,
 * and the text forms of orchestrator errors and retry actions. It also covers how
 * run_retry_classifiers combines verdicts, the identity builder, and the time and backoff helpers.
 * RecordingSink keeps every SDK log record for the life of a test so that assertions can pick out
 * messages by level. Each context test drives the phases in order and then checks phase, error and
 * log output.
 */
#include "sdk/forgel-runtime-api/context.h"

#include <gtest/gtest.h>

#include "sdk/forgel-runtime-api/identity.h"
#include "sdk/forgel-runtime-api/log.h"
#include "sdk/forgel-runtime-api/retry.h"
#include "sdk/forgel-runtime-api/time.h"
#include "support/sdk_log_sink.h"

namespace forgel {
namespace {

// The records member is declared before sink, so it is built first and destroyed last. The
// callback pushes into records, so the vector must outlive the scoped sink that calls it.
struct RecordingSink {
  explicit RecordingSink(log::Level min = log::Level::Trace)
      : sink([this](const log::Record& r) { records.push_back(r); }, min) {}
  std::vector<log::Record> records;
  keystead::test_support::ScopedSdkLogSink sink;
  // Keeps only records of exactly the given level, in the order they were written.
  std::vector<std::string> messages(log::Level level) const {
    std::vector<std::string> out;
    for (const auto& r : records)
      if (r.level == level) out.push_back(r.message);
    return out;
  }
};

// A failure keeps the current phase rather than moving to a new one. The first error logs only a
// Trace transition, and replacing it logs the discarded error at Error.
TEST(InterceptorContext, FailKeepsThePhaseAndLogsReplacedErrors) {
  RecordingSink sink;
  InterceptorContext ctx(TypeErasedBox::make(1));
  EXPECT_FALSE(ctx.has_error());
  ctx.enter_serialization_phase();
  ctx.set_request(Request());
  ctx.enter_before_transmit_phase();
  ctx.enter_transmit_phase();
  // Entering the earlier phases may already have written Trace records, so they are cleared to
  // leave only what fail writes.
  sink.records.clear();
  ctx.fail(OrchestratorError::other(box_error("first")));
  EXPECT_TRUE(ctx.has_error());
  EXPECT_EQ(ctx.phase(), ContextPhase::Transmit);
  EXPECT_EQ(sink.messages(log::Level::Trace),
            std::vector<std::string>{
                "orchestrator is transitioning to the 'failure' phase from the 'Transmit' phase"});
  EXPECT_TRUE(sink.messages(log::Level::Error).empty());
  sink.records.clear();
  // An error is already present, so this call logs no transition and writes the debug form of the
  // previous error at Error level.
  ctx.fail(OrchestratorError::other(box_error("second")));
  EXPECT_TRUE(sink.messages(log::Level::Trace).empty());
  EXPECT_EQ(sink.messages(log::Level::Error),
            std::vector<std::string>{
                "orchestrator context received an error but one was already present; Throwing "
                "away previous error: OrchestratorError { kind: Other { source: \"first\" } }"});
  // The newest error replaces the older one.
  EXPECT_EQ(ctx.output_or_error()->error().to_string(), "second");
}

// The plain debug form is single-line. A null connector source prints as None. The alternate form
// indents each level by four spaces and ends each field with a comma.
TEST(OrchestratorError, DebugForms) {
  const std::pair<OrchestratorError, std::string_view> rows[] = {
      {OrchestratorError::other(box_error("x")),
       R"(OrchestratorError { kind: Other { source: "x" } })"},
      {OrchestratorError::operation(TypeErasedError::make(MessageError("denied"))),
       R"(OrchestratorError { kind: Operation { err: Error(TypeErasedError:"denied") } })"},
      {OrchestratorError::connector(ConnectorError::io(nullptr)),
       "OrchestratorError { kind: Connector { source: ConnectorError { kind: Io, source: None, "
       "connection: Unknown } } }"},
  };
  for (const auto& [e, want] : rows) EXPECT_EQ(debug_string(e), want);
  EXPECT_EQ(
      debug_string(OrchestratorError::operation(TypeErasedError::make(MessageError("d"))), true),
      "OrchestratorError {\n    kind: Operation {\n        err: Error(\n            "
      "TypeErasedError:\"d\",\n        ),\n    },\n}");
}

// Overwriting a successful output with an error logs nothing. Only replacing an existing error
// logs, so a sink that keeps Error and above sees exactly one record.
TEST(InterceptorContext, FailReplacesAnOutputSilently) {
  RecordingSink sink(log::Level::Error);
  InterceptorContext ctx(TypeErasedBox::make(1));
  ctx.set_output_or_error(TypeErasedBox::make(std::string("out")));
  EXPECT_FALSE(ctx.has_error());
  ctx.fail(OrchestratorError::other(box_error("e")));
  EXPECT_TRUE(ctx.has_error());
  EXPECT_TRUE(sink.records.empty());
  // With TRACE off the replaced error is still logged at ERROR.
  ctx.fail(OrchestratorError::other(box_error("f")));
  EXPECT_EQ(sink.records.size(), 1u);
}

// The first rewind reports FirstAttempt. After the request is taken, a response is set and the
// attempt fails, rewinding restores a request, drops the response and error, and returns to
// BeforeTransmit.
TEST(InterceptorContext, RewindRestoresTheCheckpoint) {
  InterceptorContext ctx(TypeErasedBox::make(1));
  Request r("GET", *Uri::parse("/a"), SdkBody::from_text("x"));
  ctx.set_request(std::move(r));
  ctx.enter_before_transmit_phase();
  EXPECT_EQ(ctx.rewind(), RewindOutcome::FirstAttempt);
  ctx.take_request();
  ctx.set_response(Response());
  ctx.fail(OrchestratorError::other(box_error("e")));
  EXPECT_EQ(ctx.rewind(), RewindOutcome::Rewound);
  EXPECT_NE(ctx.request(), nullptr);
  EXPECT_EQ(ctx.response(), nullptr);
  EXPECT_FALSE(ctx.has_error());
  EXPECT_EQ(ctx.phase(), ContextPhase::BeforeTransmit);

  // A taken body cannot be copied, so the first attempt works but any later rewind is NotPossible.
  InterceptorContext streaming(TypeErasedBox::make(1));
  streaming.set_request(Request("GET", Uri(), SdkBody::taken()));
  streaming.enter_before_transmit_phase();
  EXPECT_EQ(streaming.rewind(), RewindOutcome::FirstAttempt);
  EXPECT_EQ(streaming.rewind(), RewindOutcome::NotPossible);
}

TEST(RetryAction, DisplayAndDebug) {
  EXPECT_EQ(to_string(RetryAction::no_action_indicated()), "no action indicated");
  EXPECT_EQ(to_string(RetryAction::retry_forbidden()), "retry forbidden");
  EXPECT_EQ(to_string(RetryAction::transient_error()), "retry transient error");
  EXPECT_EQ(to_string(RetryAction::retryable_error_with_explicit_delay(
                ErrorKind::ThrottlingError, std::chrono::milliseconds(1500))),
            "retry throttling error after 1.5s");
  EXPECT_EQ(debug_string(RetryAction::server_error()),
            "RetryIndicated(RetryableError { kind: ServerError, retry_after: None })");
  EXPECT_EQ(debug_string(*RetryAction::transient_error().reason()),
            "RetryableError { kind: TransientError, retry_after: None }");
}

// Returns its fixed verdict and counts each call. The counter is mutable because classify_retry is
// const.
struct Fixed final : RetryClassifier {
  Fixed(std::string n, RetryAction a) : n(std::move(n)), a(std::move(a)) {}
  RetryAction classify_retry(const InterceptorContext&) const override {
    ++calls;
    return a;
  }
  std::string_view name() const override { return n; }
  std::string n;
  RetryAction a;
  mutable int calls = 0;
};

// With no forbidden verdict the last classifier's verdict is returned. A forbidden verdict ends
// the run, so a later classifier is never called, and an empty list gives no_action_indicated.
TEST(RunRetryClassifiers, LastVerdictWinsAndForbiddenEndsTheRun) {
  InterceptorContext ctx(TypeErasedBox::make(1));
  auto a = std::make_shared<Fixed>("a", RetryAction::transient_error());
  auto b = std::make_shared<Fixed>("b", RetryAction::no_action_indicated());
  auto c = std::make_shared<Fixed>("c", RetryAction::throttling_error());
  EXPECT_EQ(run_retry_classifiers({a, b, c}, ctx), RetryAction::throttling_error());
  auto forbid = std::make_shared<Fixed>("f", RetryAction::retry_forbidden());
  auto after = std::make_shared<Fixed>("after", RetryAction::transient_error());
  EXPECT_EQ(run_retry_classifiers({a, forbid, after}, ctx), RetryAction::retry_forbidden());
  EXPECT_EQ(after->calls, 0);
  EXPECT_EQ(run_retry_classifiers({}, ctx), RetryAction::no_action_indicated());
}

// Building without data fails with MissingRequiredField. The typed getters return nullptr when the
// stored type differs, as data<int> does for a string.
TEST(Identity, BuilderNeedsData) {
  auto missing = IdentityBuilder().build();
  ASSERT_FALSE(missing);
  EXPECT_EQ(debug_string(missing.error()), "BuildError { kind: MissingRequiredField(\"data\") }");
  IdentityBuilder builder;
  builder.data(std::string("tok")).property(5);
  auto id = builder.build();
  ASSERT_TRUE(id);
  EXPECT_EQ(*id->data<std::string>(), "tok");
  EXPECT_EQ(id->data<int>(), nullptr);
  EXPECT_EQ(*id->property<int>(), 5);
}

// A copy of LongPollingBackoff shares its cell with the original, so a value stored through the
// copy is taken through the original. Taking it empties the cell.
TEST(TimeSources, StaticAndBackoffCell) {
  StaticTimeSource fixed(SystemTime{} + std::chrono::seconds(5));
  EXPECT_EQ(fixed.now(), fixed.now());
  EXPECT_EQ(TimedOutError().to_string(), "timed out");
  EXPECT_EQ(debug_string(TimedOutError()), "TimedOutError");
  LongPollingBackoff cell;
  EXPECT_FALSE(cell.take_retry_backoff());
  LongPollingBackoff shared = cell;
  shared.store_retry_backoff(std::chrono::seconds(2));
  EXPECT_EQ(cell.take_retry_backoff(), std::chrono::seconds(2));
  EXPECT_FALSE(cell.take_retry_backoff());
}

}  // namespace
}  // namespace forgel
