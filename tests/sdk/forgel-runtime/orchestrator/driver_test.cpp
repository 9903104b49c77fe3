/*
 * Exercises the orchestrator driver end to end through TestClient, which builds runtime plugins
 * around an in-process connector, a scripted retry strategy and a manual clock.
 * RecordingInterceptor writes each hook it runs into a shared journal and can fail at chosen
 * hooks, while RecordingLog collects the records the calls emit. The tests pin hook order, how
 * failures map to SdkError kinds by phase, retry delays and timeouts, the order of auth and
 * endpoint work, and redaction of secrets in records and errors. They also cover span nesting,
 * body loading and stop points.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include <boost/asio/awaitable.hpp>
#include "driver_test_support.h"

#include "sdk/forgel-runtime-api/log_span.h"
#include "sdk/forgel-types/body_stream.h"
#include "support/scoped_env.h"

namespace forgel::orchestrator::testing {
namespace {

using Kind = SdkError;

// A fresh journal shared by the interceptors and the test, which reads the hook names afterwards.
std::shared_ptr<std::vector<std::string>> journal() {
  return std::make_shared<std::vector<std::string>>();
}

// Writes the error and its whole source chain into one string, so full messages can be compared.
std::string chain(const Error& e) {
  std::string out;
  write_err(out, e);
  return out;
}

TEST(Driver, SuccessfulCallRunsEveryHookOnceInOrder) {
  RecordingLog log;
  TestClient client;
  // One queued answer; its body becomes the call's output.
  client.connector->answers.push_back({200, "{\"ok\":1}"});
  auto j = journal();
  client.client_interceptors.push_back(
      SharedInterceptor::permanent(std::make_shared<RecordingInterceptor>("A", j)));
  auto out = client.call_output("payload");
  ASSERT_TRUE(out.has_value()) << chain(out.error());
  EXPECT_EQ(*out, "{\"ok\":1}");
  // Every hook of a one-attempt call, each run once, in the driver's order. The attempt hooks sit
  // between modify_before_retry_loop and read_after_attempt, and the two completion hooks close
  // the call.
  const std::vector<std::string> expected = {"A.read_before_execution",
                                             "A.modify_before_serialization",
                                             "A.read_before_serialization",
                                             "A.read_after_serialization",
                                             "A.modify_before_retry_loop",
                                             "A.read_before_attempt",
                                             "A.modify_before_signing",
                                             "A.read_before_signing",
                                             "A.read_after_signing",
                                             "A.modify_before_transmit",
                                             "A.read_before_transmit",
                                             "A.read_after_transmit",
                                             "A.modify_before_deserialization",
                                             "A.read_before_deserialization",
                                             "A.read_after_deserialization",
                                             "A.modify_before_attempt_completion",
                                             "A.read_after_attempt",
                                             "A.modify_before_completion",
                                             "A.read_after_execution"};
  EXPECT_EQ(*j, expected);
  EXPECT_EQ(client.connector->bodies, (std::vector<std::string>{"payload"}));
  EXPECT_EQ(client.connector->uris, (std::vector<std::string>{"https://svc.example.test/op"}));
  EXPECT_EQ(log.count("beginning attempt #1"), 1u);
  // The test sets no timeout, so all four settings are logged as Disabled.
  EXPECT_EQ(log.count("timeout settings for this operation: TimeoutConfig { connect_timeout: "
                      "Disabled, read_timeout: Disabled, operation_timeout: Disabled, "
                      "operation_attempt_timeout: Disabled }"),
            1u);
}

TEST(Driver, HookSetAndEnableCheckDecideWhoIsCalled) {
  TestClient client;
  auto j = journal();
  // Only modify_before_transmit (bit 9).
  client.client_interceptors.push_back(
      SharedInterceptor::permanent(std::make_shared<RecordingInterceptor>("Bit9", j, 0x200)));
  bool asked = false;
  // The enable check is consulted, which sets asked, but it returns false, so Off receives no hook
  // at all.
  client.client_interceptors.push_back(SharedInterceptor::with_check(
      std::make_shared<RecordingInterceptor>("Off", j), [&](const ConfigBag&) {
        asked = true;
        return false;
      }));
  ASSERT_TRUE(client.call_output().has_value());
  EXPECT_EQ(*j, (std::vector<std::string>{"Bit9.modify_before_transmit"}));
  EXPECT_TRUE(asked);
}

TEST(Driver, LastFailureOfARunnerWinsAndEarlierOnesAreLogged) {
  RecordingLog log;
  TestClient client;
  auto j = journal();
  // Both interceptors fail at read_after_attempt. The second failure is the one returned, the
  // first is only logged, and the call still reaches the completion hooks.
  auto first = std::make_shared<RecordingInterceptor>("First", j);
  first->fail_at = {Hook::ReadAfterAttempt};
  auto second = std::make_shared<RecordingInterceptor>("Second", j);
  second->fail_at = {Hook::ReadAfterAttempt};
  client.client_interceptors.push_back(SharedInterceptor::permanent(first));
  client.client_interceptors.push_back(SharedInterceptor::permanent(second));
  auto out = client.call_output();
  ASSERT_FALSE(out.has_value());
  // A completion-hook failure after a response is a ResponseError carrying the raw response.
  const auto* re = out.error().as<SdkError::ResponseError>();
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(re->raw.status.as_u16(), 200);
  EXPECT_EQ(re->source->to_string(), "Second read_after_attempt interceptor encountered an error");
  bool saw_first = false;
  // The first failure survives only as a log record naming the interceptor and hook.
  for (const auto& e : log.entries()) {
    if (e.message.starts_with("First::read_after_attempt: First failed (")) saw_first = true;
  }
  EXPECT_TRUE(saw_first);
  // Both completion hooks still ran.
  EXPECT_EQ(j->back(), "Second.read_after_execution");
}

TEST(Driver, ReadBeforeExecutionFailureSkipsTheOperationButRunsCompletionHooks) {
  TestClient client;
  auto j = journal();
  auto bad = std::make_shared<RecordingInterceptor>("Bad", j);
  bad->fail_at = {Hook::ReadBeforeExecution};
  client.client_interceptors.push_back(SharedInterceptor::permanent(bad));
  auto out = client.call_output();
  ASSERT_FALSE(out.has_value());
  ASSERT_NE(out.error().as<SdkError::ConstructionFailure>(), nullptr);
  EXPECT_EQ(chain(out.error()),
            "failed to construct request: Bad read_before_execution interceptor encountered an "
            "error: Bad failed");
  EXPECT_TRUE(client.connector->bodies.empty());
  // A failure in read_before_execution skips serialization and transmission but still runs both
  // completion hooks.
  EXPECT_EQ(*j,
            (std::vector<std::string>{"Bad.read_before_execution", "Bad.modify_before_completion",
                                      "Bad.read_after_execution"}));
}

TEST(Driver, FailuresBecomeTheCallersErrorByPhase) {
  struct Case {
    Hook hook;
    std::string variant;
  };
  // A failure before transmission becomes a ConstructionFailure, one in modify_before_transmit a
  // DispatchFailure, and one after a response exists a ResponseError.
  const Case cases[] = {
      {Hook::ModifyBeforeSerialization, "ConstructionFailure"},
      {Hook::ModifyBeforeTransmit, "DispatchFailure"},
      {Hook::ReadAfterTransmit, "ResponseError"},
      {Hook::ReadAfterDeserialization, "ResponseError"},
  };
  for (const auto& c : cases) {
    // A fresh client per case, so only one hook fails in each run.
    TestClient client;
    auto bad = std::make_shared<RecordingInterceptor>("Bad", journal());
    bad->fail_at = {c.hook};
    client.client_interceptors.push_back(SharedInterceptor::permanent(bad));
    auto out = client.call_output();
    ASSERT_FALSE(out.has_value()) << hook_name(c.hook);
    std::string dbg = debug_string(out.error());
    EXPECT_TRUE(dbg.starts_with(c.variant + "(")) << hook_name(c.hook) << ": " << dbg;
    // The dispatch failure wraps the hook's error in a ConnectorError of kind Other, with the
    // connection state Unknown.
    if (c.variant == "DispatchFailure") {
      const auto* d = out.error().as<SdkError::DispatchFailure>();
      EXPECT_EQ(d->source.kind(), ConnectorErrorKind::Other);
      EXPECT_EQ(d->source.connection().state, ConnectionStatus::State::Unknown);
      EXPECT_EQ(d->source.source()->to_string(),
                "Bad modify_before_transmit interceptor encountered an error");
    }
  }
}

TEST(Driver, ServiceErrorCarriesTheRawResponseAfterTheStrategyStops) {
  TestClient client;
  // Every request gets the 503 fallback answer.
  client.connector->fallback = {503, "busy"};
  client.retry->retries = {AttemptDecision::attempt(), AttemptDecision::attempt()};
  auto out = client.call_output();
  ASSERT_FALSE(out.has_value());
  const auto* se = out.error().as<SdkError::ServiceError>();
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->raw.status.as_u16(), 503);
  EXPECT_TRUE(se->source.is<TestServiceError>());
  // The two attempt decisions allow two retries, so three requests go out and the strategy is
  // asked after each of the three failures. It then stops, and the 503 surfaces as a ServiceError.
  EXPECT_EQ(client.connector->bodies.size(), 3u);
  EXPECT_EQ(client.retry->retry_questions, 3);
  EXPECT_EQ(out.error().to_string(), "service error");
}

TEST(Driver, RetryDelaysWaitOnTheSleepBeforeTheAttempt) {
  RecordingLog log;
  TestClient client;
  client.connector->answers = {{503}, {503}, {200, "done"}};
  client.retry->retries = {AttemptDecision::attempt_after_delay(std::chrono::milliseconds(250)),
                           AttemptDecision::attempt_after_delay(std::chrono::milliseconds(1500))};
  auto out = client.call_output();
  ASSERT_TRUE(out.has_value());
  // Each delay is requested from the manual clock, in order, before its attempt. The log shows
  // them in short form: 250ms and 1.5s.
  EXPECT_EQ(client.clock->requested_sleeps(),
            (std::vector<async::ManualClock::duration>{std::chrono::milliseconds(250),
                                                       std::chrono::milliseconds(1500)}));
  EXPECT_EQ(log.count("delaying for 250ms"), 1u);
  EXPECT_EQ(log.count("delaying for 1.5s"), 1u);
  // Two delayed retries make the successful call the third attempt.
  EXPECT_EQ(log.count("beginning attempt #3"), 1u);
}

TEST(Driver, InitialRequestGate) {
  {
    TestClient client;
    // Returning do_not_attempt for the first request fails the call as a DispatchFailure, with
    // nothing sent.
    client.retry->initial = {AttemptDecision::do_not_attempt()};
    auto out = client.call_output();
    ASSERT_FALSE(out.has_value());
    ASSERT_NE(out.error().as<SdkError::DispatchFailure>(), nullptr);
    EXPECT_EQ(chain(out.error()),
              "dispatch failure: other: the retry strategy indicates that an initial request "
              "shouldn't be made, but it didn't specify why");
    EXPECT_TRUE(client.connector->bodies.empty());
  }
  {
    TestClient client;
    // A delay before the first request needs a sleep implementation; without one the call fails.
    client.with_sleep = false;
    client.retry->initial = {AttemptDecision::attempt_after_delay(std::chrono::seconds(1))};
    auto out = client.call_output();
    ASSERT_FALSE(out.has_value());
    EXPECT_NE(chain(out.error())
                  .find("the retry strategy requested a delay before sending the "
                        "initial request, but no 'async sleep' implementation was "
                        "set"),
              std::string::npos);
  }
  {
    TestClient client;
    client.retry->initial = {AttemptDecision::attempt_after_delay(std::chrono::seconds(2))};
    // A requested initial delay is slept on the manual clock, and then the request is sent.
    ASSERT_TRUE(client.call_output().has_value());
    EXPECT_EQ(client.clock->requested_sleeps(),
              (std::vector<async::ManualClock::duration>{std::chrono::seconds(2)}));
  }
}

TEST(Driver, AttemptTimeoutIsRecordedAndTheStrategyDecides) {
  RecordingLog log;
  TestClient client;
  // The first answer arrives after 5s, past the 1s attempt timeout.
  client.timeouts.operation_attempt_timeout = TimeoutSetting::set(std::chrono::seconds(1));
  client.connector->answers = {{200, "late", {}, false, std::chrono::seconds(5)}, {200, "ok"}};
  // The timeout is logged as an orchestrator error and the strategy grants its one retry, which
  // gets "ok".
  client.retry->retries = {AttemptDecision::attempt()};
  auto j = journal();
  client.client_interceptors.push_back(SharedInterceptor::permanent(
      std::make_shared<RecordingInterceptor>("A", j, hook_bit(Hook::ReadAfterAttempt))));
  auto out = client.call_output();
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, "ok");
  // The timed-out attempt ran no completion hook; the second did.
  EXPECT_EQ(*j, (std::vector<std::string>{"A.read_after_attempt"}));
  EXPECT_EQ(log.count("encountered orchestrator error; continuing"), 1u);

  // With no retry granted, the timed-out single attempt ends the call as a TimeoutError.
  TestClient once;
  once.timeouts.operation_attempt_timeout = TimeoutSetting::set(std::chrono::seconds(1));
  once.connector->fallback = {200, "late", {}, false, std::chrono::seconds(5)};
  auto failed = once.call_output();
  ASSERT_FALSE(failed.has_value());
  ASSERT_NE(failed.error().as<SdkError::TimeoutError>(), nullptr);
  EXPECT_EQ(chain(failed.error()),
            "request has timed out: operation attempt timeout (single attempt) occurred after 1s");
}

TEST(Driver, OperationTimeoutEndsTheCallWithoutCompletionHooks) {
  // Recorded, so the driver's steps run inside their spans while the time-out cuts them off.
  RecordingLog log;
  TestClient client;
  client.timeouts.operation_timeout = TimeoutSetting::set(std::chrono::seconds(1));
  // The answer would take 30s, so the 1s operation timeout ends the call first.
  client.connector->fallback = {200, "late", {}, false, std::chrono::seconds(30)};
  auto j = journal();
  client.client_interceptors.push_back(
      SharedInterceptor::permanent(std::make_shared<RecordingInterceptor>("A", j, 0x60000)));
  auto out = client.call_output();
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(chain(out.error()),
            "request has timed out: operation timeout (all attempts including retries) occurred "
            "after 1s");
  // The journal stays empty: the operation timeout ends the call before any hook this interceptor
  // records can run.
  EXPECT_TRUE(j->empty());

  // Without a sleep implementation there is no timer at all.
  TestClient no_sleep;
  no_sleep.with_sleep = false;
  no_sleep.timeouts.operation_timeout = TimeoutSetting::set(std::chrono::seconds(1));
  no_sleep.connector->fallback = {200, "fine"};
  EXPECT_TRUE(no_sleep.call_output().has_value());
}

TEST(Driver, TransmitFailures) {
  {
    TestClient client;
    // Without an HTTP client the attempt fails before anything is sent.
    client.with_http_client = false;
    auto out = client.call_output();
    ASSERT_FALSE(out.has_value());
    EXPECT_NE(chain(out.error()).find("No HTTP client was available to send this request."),
              std::string::npos);
  }
  {
    TestClient client;
    // A connector error from the transport surfaces as a DispatchFailure of kind Io.
    client.connector->fallback.connector_error = true;
    auto out = client.call_output();
    ASSERT_FALSE(out.has_value());
    const auto* d = out.error().as<SdkError::DispatchFailure>();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->source.kind(), ConnectorErrorKind::Io);
  }
  {
    TestClient client;
    // The test serializer rejects this input, so the call fails during construction before the
    // strategy is ever asked about a retry.
    auto out = client.call_output("unserializable");
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(chain(out.error()), "failed to construct request: cannot serialize");
    EXPECT_EQ(client.retry->retry_questions, 0);
  }
}

TEST(Driver, ConnectorSettingsComeFromTheTimeoutConfig) {
  TestClient client;
  client.timeouts.connect_timeout = TimeoutSetting::set(std::chrono::milliseconds(3100));
  // connect_timeout passes through as 3100ms, and an unset read_timeout becomes nullopt in the
  // settings given to the HTTP client.
  client.timeouts.read_timeout = TimeoutSetting::unset();
  ASSERT_TRUE(client.call_output().has_value());
  ASSERT_TRUE(client.http_client->last_settings.has_value());
  EXPECT_EQ(*client.http_client->last_settings,
            HttpConnectorSettings(std::chrono::milliseconds(3100), std::nullopt));
}

TEST(Driver, CombinedOrchestrationResolvesTheEndpointWithTheIdentity) {
  RecordingLog log;
  TestClient legacy;
  // Legacy orchestration resolves the endpoint without the identity and logs this once, after the
  // auth options have been listed.
  ASSERT_TRUE(legacy.call_output().has_value());
  EXPECT_FALSE(legacy.endpoint_resolver->saw_identity);
  const std::string legacy_line =
      "using legacy auth and endpoint orchestration, resolving endpoint for auth scheme selection";
  EXPECT_EQ(log.count(legacy_line), 1u);
  // The options are listed ("orchestrating auth") before the endpoint is resolved for the first
  // option tried.
  const auto messages = log.messages();
  const auto listed = std::find(messages.begin(), messages.end(), "orchestrating auth");
  const auto resolving = std::find(messages.begin(), messages.end(), legacy_line);
  ASSERT_NE(listed, messages.end());
  ASSERT_NE(resolving, messages.end());
  EXPECT_LT(listed - messages.begin(), resolving - messages.begin());

  TestClient combined;
  // Combined orchestration hands the resolved identity to the endpoint resolver.
  combined.combined_orchestration = true;
  ASSERT_TRUE(combined.call_output().has_value());
  EXPECT_TRUE(combined.endpoint_resolver->saw_identity);
}

TEST(Driver, NoMatchingAuthSchemeFailsTheAttempt) {
  TestClient client;
  // nim4 has no registered scheme, so no option matches and the attempt fails with the no-schemes
  // text.
  client.auth_options = {AuthSchemeId("nim4")};
  auto out = client.call_output();
  ASSERT_FALSE(out.has_value());
  EXPECT_NE(chain(out.error()).find("no auth schemes are registered"), std::string::npos);
}

TEST(Driver, MissingRequiredComponentIsAConstructionFailure) {
  TestClient client;
  client.retry = nullptr;
  RuntimePlugins plugins;
  // A client without any plugin lacks every required component.
  auto out = client.run(
      invoke_with_stop_point(TypeErasedBox::make(TestInput{"x"}), plugins, StopPoint::None));
  ASSERT_FALSE(out.has_value());
  ASSERT_NE(out.error().as<SdkError::ConstructionFailure>(), nullptr);
}

TEST(Driver, SensitiveResponseBodiesStayOutOfTheLog) {
  // The variable starts unset, so sensitive response bodies are redacted by default.
  keystead::test_support::ScopedEnv sensitive_bodies("LOG_SENSITIVE_BODIES", std::nullopt);
  {
    RecordingLog log;
    TestClient client;
    client.sensitive_output = true;
    client.connector->fallback = {200, "SECRET-VALUE"};
    ASSERT_TRUE(client.call_output().has_value());
    bool redacted = false;
    for (const auto& e : log.entries()) {
      // The test output's own debug form shows its body; real outputs redact their secrets.
      for (const auto& [n, v] : e.fields) {
        if (n != "output_or_error") {
          EXPECT_EQ(v.find("SECRET-VALUE"), std::string::npos) << n;
        }
      }
      if (e.message == "read HTTP response body") {
        // The body record replaces a sensitive response with the opt-in hint.
        redacted = e.field("response") == "** REDACTED **. To print, set LOG_SENSITIVE_BODIES=true";
      }
    }
    EXPECT_TRUE(redacted);
  }
  {
    // Not marked sensitive: still shown by length only.
    RecordingLog log;
    TestClient client;
    client.connector->fallback = {200, "PLAIN-BODY"};
    ASSERT_TRUE(client.call_output().has_value());
    for (const auto& e : log.entries()) {
      for (const auto& [n, v] : e.fields) {
        if (n != "output_or_error") {
          EXPECT_EQ(v.find("PLAIN-BODY"), std::string::npos) << n;
        }
      }
    }
  }
  // Only "true", in any ASCII case, lets the body of a sensitive answer into the log.
  const struct {
    const char* value;
    bool shown;
  } kOptIn[] = {{"TRUE", true}, {"True", true}, {"true", true},
                {"1", false},   {"yes", false}, {"true ", false}};
  // TRUE, True and true let the body through; 1, yes, and true with a trailing space do not.
  for (const auto& row : kOptIn) {
    sensitive_bodies.set(row.value);
    RecordingLog log;
    TestClient client;
    client.sensitive_output = true;
    client.connector->fallback = {200, "SECRET-VALUE"};
    ASSERT_TRUE(client.call_output().has_value());
    bool shown = false;
    bool redacted = false;
    for (const auto& e : log.entries()) {
      if (e.message != "read HTTP response body") continue;
      // Both flags take their values from the last matching record.
      shown = e.field("body") == "SECRET-VALUE";
      redacted = e.field("response") == "** REDACTED **. To print, set LOG_SENSITIVE_BODIES=true";
    }
    EXPECT_EQ(shown, row.shown) << '"' << row.value << '"';
    EXPECT_EQ(redacted, !row.shown) << '"' << row.value << '"';
  }
}

// Writes a record named after each hook it is offered.
class SpanProbe final : public Interceptor {
 public:
  std::string_view name() const override { return "SpanProbe"; }
  HookResult read_before_execution(const InterceptorContext&, ConfigBag&) override {
    return probe("read_before_execution");
  }
  HookResult modify_before_serialization(InterceptorContext&, const RuntimeComponents&,
                                         ConfigBag&) override {
    return probe("modify_before_serialization");
  }
  HookResult read_before_attempt(const InterceptorContext&, const RuntimeComponents&,
                                 ConfigBag&) override {
    return probe("read_before_attempt");
  }
  HookResult read_after_deserialization(const InterceptorContext&, const RuntimeComponents&,
                                        ConfigBag&) override {
    return probe("read_after_deserialization");
  }
  HookResult read_after_attempt(const InterceptorContext&, const RuntimeComponents&,
                                ConfigBag&) override {
    return probe("read_after_attempt");
  }
  HookResult read_after_execution(const InterceptorContext&, const RuntimeComponents&,
                                  ConfigBag&) override {
    return probe("read_after_execution");
  }

 private:
  // Emits a debug record under the target test::probe, so the test can find it and read the spans
  // that were active when the hook ran.
  static HookResult probe(std::string_view hook) {
    forgel::log::emit(log::Level::Debug, "test::probe", "probe " + std::string(hook));
    return {};
  }
};

TEST(Driver, RecordsInsideAnOperationCarryItsSpans) {
  RecordingLog log;
  TestClient client;
  client.client_interceptors.push_back(SharedInterceptor::permanent(std::make_shared<SpanProbe>()));
  RuntimePlugins plugins = client.plugins();
  auto call = invoke_with_stop_point(TypeErasedBox::make(TestInput{"x"}), plugins, StopPoint::None);
  // Wraps the call in an outer span Test.Echo with rpc.service=Test, which is the prefix of every
  // expected span path.
  auto in_operation = forgel::log::in_span<std::expected<InterceptorContext, SdkError>>(
      log::Level::Debug, "test::operation", "Test.Echo", {{"rpc.service", "Test"}},
      std::move(call));
  ASSERT_TRUE(client.run(std::move(in_operation)).has_value());

  const std::string op = "Test.Echo{rpc.service=Test}:";
  struct Row {
    std::string_view target;
    std::string_view message;
    std::string spans;
  };
  // Each row gives a record's target and message and the span path expected on it, listed from the
  // outer span inward. try_attempt and finally_attempt also carry the attempt number.
  const Row rows[] = {
      // Records of an interceptor.
      {"test::probe", "probe read_before_execution", op + "apply_configuration: "},
      {"test::probe", "probe modify_before_serialization", op + "try_op: "},
      {"test::probe", "probe read_before_attempt", op + "try_op:try_attempt{attempt=1}: "},
      {"test::probe", "probe read_after_deserialization", op + "try_op:try_attempt{attempt=1}: "},
      {"test::probe", "probe read_after_attempt", op + "try_op:finally_attempt{attempt=1}: "},
      {"test::probe", "probe read_after_execution", op + "finally_op: "},
      // Records of the interceptor context's own module.
      {"nimbra_forgel_runtime_api::client::interceptors::context", "entering 'serialization' phase",
       op + "try_op: "},
      {"nimbra_forgel_runtime_api::client::interceptors::context",
       "entering 'deserialization' phase", op + "try_op:try_attempt{attempt=1}: "},
      // Records of the driver, down to the innermost step.
      {"nimbra_forgel_runtime::client::orchestrator", "beginning attempt #1", op + "try_op: "},
      {"nimbra_forgel_runtime::client::orchestrator::http", "read HTTP response body",
       op + "try_op:try_attempt{attempt=1}:deserialization:deserialize_nonstreaming: "},
  };
  const auto entries = log.entries();
  for (const Row& row : rows) {
    // Only the first record with a matching target and message is checked.
    const auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) {
      return e.target == row.target && e.message == row.message;
    });
    ASSERT_NE(it, entries.end()) << row.message;
    EXPECT_EQ(it->spans, row.spans) << row.message;
  }
}

TEST(Driver, RequestBodyThatCannotBeClonedIsNotRetried) {
  RecordingLog log;
  TestClient client;
  client.connector->fallback = {503};
  // The strategy would retry once, but the body cannot be cloned, so only one request goes out and
  // the refusal is logged.
  client.retry->retries = {AttemptDecision::attempt()};
  // A serializer whose body is a one-shot stream.
  class OneShot final : public BodyStream {
   public:
    base::Awaitable<BodyResult<std::optional<BodyFrame>>> poll_frame() override {
      co_return std::nullopt;
    }
    bool is_end_stream() const override { return true; }
    SizeHint size_hint() const override { return {}; }
  };
  class StreamSerializer final : public RequestSerializer {
   public:
    std::expected<Request, BoxError> serialize_input(TypeErasedBox, ConfigBag&) const override {
      // A body built from a stream has no copy to send again on a second attempt.
      return Request("POST", *Uri::parse("/op"), SdkBody::from_stream(std::make_unique<OneShot>()));
    }
  };
  client.serializer = std::make_shared<StreamSerializer>();
  auto out = client.call_output("x");
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(log.count("request cannot be retried since the request body cannot be cloned"), 1u);
  EXPECT_EQ(client.connector->bodies.size(), 1u);
}

}  // namespace
}  // namespace forgel::orchestrator::testing

namespace forgel::orchestrator::testing {
namespace {

// A strategy that, when it refuses a retry, hands a back-off delay to the loop through the bag's
// long-polling slot.
class LongPollingStrategy final : public RetryStrategy {
 public:
  std::expected<AttemptDecision, BoxError> should_attempt_initial_request(
      const RuntimeComponents&, const ConfigBag& config) const override {
    // Records whether the slot existed at the first request. The flag is mutable because the
    // strategy's methods are const.
    saw_slot_before_first = config.load<LongPollingBackoff>() != nullptr;
    return AttemptDecision::attempt();
  }
  std::expected<AttemptDecision, BoxError> should_attempt_retry(
      const InterceptorContext&, const RuntimeComponents&, const ConfigBag& config) const override {
    // The slot exists only when long polling is enabled. The strategy stores 1500ms there and then
    // refuses, so the driver sleeps that long before returning the error.
    if (const auto* slot = config.load<LongPollingBackoff>()) {
      slot->store_retry_backoff(std::chrono::milliseconds(1500));
    }
    return AttemptDecision::do_not_attempt();
  }
  mutable bool saw_slot_before_first = false;
};

TEST(Driver, LongPollingBackoffIsSleptBeforeReturning) {
  RecordingLog log;
  TestClient client;
  auto strategy = std::make_shared<LongPollingStrategy>();
  client.strategy = strategy;
  RetryConfig retry = RetryConfig::standard();
  // This retry spec turns on long polling for the client, which is what creates the
  // LongPollingBackoff slot.
  retry.retry_spec = RetrySpec{RetrySpecVersion::V2_1, std::chrono::milliseconds(50), true};
  client.retry_config = retry;
  client.connector->fallback = {503};
  // The 503 comes back as an error only after the stored backoff has been slept.
  ASSERT_FALSE(client.call_output().has_value());
  EXPECT_EQ(log.count("backing off 1.5s before returning (no retry quota available)"), 1u);
  EXPECT_EQ(client.clock->requested_sleeps(),
            (std::vector<async::ManualClock::duration>{std::chrono::milliseconds(1500)}));

  // Without long polling no slot exists and nothing is slept.
  RecordingLog quiet;
  TestClient plain;
  plain.strategy = std::make_shared<LongPollingStrategy>();
  plain.connector->fallback = {503};
  ASSERT_FALSE(plain.call_output().has_value());
  // plain uses the same strategy without that retry config, so there is no slot and no sleep is
  // requested.
  EXPECT_TRUE(plain.clock->requested_sleeps().empty());
}

TEST(Driver, RequestedBodyLoadPutsTheBytesInMemory) {
  TestClient client;
  class Check final : public Interceptor {
   public:
    std::string_view name() const override { return "Check"; }
    std::uint32_t implemented_hooks() const override {
      return hook_bit(Hook::ReadAfterSerialization);
    }
    HookResult read_after_serialization(const InterceptorContext& ctx, const RuntimeComponents&,
                                        ConfigBag& config) override {
      const auto* load = config.load<RequestBodyLoad>();
      // Passes only when the load is marked Loaded, holds the serialized payload, and the request
      // body itself now has bytes.
      loaded = load != nullptr && load->state == RequestBodyLoad::State::Loaded &&
               load->loaded.as_string_view() == "payload" &&
               ctx.request()->body.bytes().has_value();
      return {};
    }
    bool loaded = false;
  };
  auto check = std::make_shared<Check>();
  // LoadBodyInterceptor is registered before Check, so by read_after_serialization the body is
  // already in memory and recorded in RequestBodyLoad.
  client.client_interceptors.push_back(
      SharedInterceptor::permanent(std::make_shared<LoadBodyInterceptor>()));
  client.client_interceptors.push_back(SharedInterceptor::permanent(check));
  ASSERT_TRUE(client.call_output("payload").has_value());
  EXPECT_TRUE(check->loaded);
}

TEST(Driver, ARequestedBodyLoadThatFailsEndsTheOperationWithOneStreamingError) {
  TestClient client;
  class Broken final : public BodyStream {
   public:
    base::Awaitable<BodyResult<std::optional<BodyFrame>>> poll_frame() override {
      // Every read fails, so loading the body fails.
      co_return std::unexpected(box_error("connection reset"));
    }
    bool is_end_stream() const override { return false; }
    SizeHint size_hint() const override { return {}; }
  };
  class BrokenSerializer final : public RequestSerializer {
   public:
    std::expected<Request, BoxError> serialize_input(TypeErasedBox, ConfigBag&) const override {
      return Request("POST", *Uri::parse("/op"), SdkBody::from_stream(std::make_unique<Broken>()));
    }
  };
  client.client_interceptors.push_back(
      SharedInterceptor::permanent(std::make_shared<LoadBodyInterceptor>()));
  client.serializer = std::make_shared<BrokenSerializer>();
  auto out = client.call_output("x");
  ASSERT_FALSE(out.has_value());
  // The load failure ends the call as a construction failure wrapping a single streaming error,
  // before anything is sent.
  EXPECT_EQ(error_chain_text(out.error()),
            "failed to construct request: streaming error: connection reset");
  EXPECT_TRUE(client.connector->bodies.empty());
}

}  // namespace
}  // namespace forgel::orchestrator::testing

namespace forgel::orchestrator::testing {
namespace {

TEST(Driver, MarkedHeaderValuesAreRedactedInTheRequestRecord) {
  RecordingLog log;
  TestClient client;
  class Token final : public Interceptor {
   public:
    std::string_view name() const override { return "Token"; }
    std::uint32_t implemented_hooks() const override {
      return hook_bit(Hook::ModifyBeforeTransmit);
    }
    HookResult modify_before_transmit(InterceptorContext& ctx, const RuntimeComponents&,
                                      ConfigBag&) override {
      // The sensitive flag reduces this value to its length in the request record: TOKEN-CANARY is
      // 12 characters. The next header carries no flag, yet its value must not show in the record
      // either.
      ctx.request_mut()->headers.insert("x-session-token", "TOKEN-CANARY", /*sensitive=*/true);
      ctx.request_mut()->headers.insert("x-nimbra-vexo-metadata-token", "OTHER-CANARY");
      return {};
    }
  };
  client.client_interceptors.push_back(SharedInterceptor::permanent(std::make_shared<Token>()));
  ASSERT_TRUE(client.call_output().has_value());
  bool seen = false;
  for (const auto& e : log.entries()) {
    if (e.message != "transmitting request") continue;
    seen = true;
    const std::string request = e.field("request");
    EXPECT_EQ(request.find("CANARY"), std::string::npos) << request;
    // The request's own debug form: body (by length), uri, method, extensions, headers.
    EXPECT_TRUE(request.starts_with("Request { body: SdkBody { inner: Once(Some(<")) << request;
    EXPECT_NE(request.find(" }, uri: Uri { as_string: "), std::string::npos) << request;
    EXPECT_NE(request.find(", extensions: Extensions { "), std::string::npos) << request;
    EXPECT_NE(request.find("\"x-session-token\": ** redacted (length=12) **"), std::string::npos)
        << request;
  }
  EXPECT_TRUE(seen);
  // The header itself still went out.
  EXPECT_EQ(client.connector->headers[0].get("x-session-token"), "TOKEN-CANARY");
}

// A marker secret in a flagged request header (set once, before the retry loop, so every retry
// sends it from the checkpoint copy), in listed request headers, in secret headers of the
// service's answers and in a flagged response header never shows in a record or in any form of
// the returned error chain.
TEST(Driver, CanarySecretInHeadersStaysOutOfRecordsAndErrorsAcrossRetries) {
  // kCanary is 11 characters, the length shown for the redacted request header. With -echo
  // appended it is 16, the length shown in the error's raw response.
  static const std::string kCanary = "CANARY-9d2c";
  RecordingLog log;
  TestClient client;
  // Every attempt gets a 503 whose headers carry the secret under three names.
  client.connector->fallback = {503,
                                "busy",
                                {{"set-cookie", kCanary + "-s"},
                                 {"x-qel-sso_bearer_token", kCanary + "-b"},
                                 {"x-nimbra-vexo-metadata-token", kCanary + "-m"}}};
  // One retry is granted, so there are two attempts.
  client.retry->retries = {AttemptDecision::attempt()};
  class Secrets final : public Interceptor {
   public:
    std::string_view name() const override { return "Secrets"; }
    std::uint32_t implemented_hooks() const override {
      return hook_bit(Hook::ModifyBeforeRetryLoop) | hook_bit(Hook::ModifyBeforeDeserialization);
    }
    HookResult modify_before_retry_loop(InterceptorContext& ctx, const RuntimeComponents&,
                                        ConfigBag&) override {
      Headers& h = ctx.request_mut()->headers;
      // Set only once, before the retry loop. Each attempt starts from the checkpoint copy of the
      // request, which must keep both the value and its sensitive flag.
      h.insert("x-session-token", kCanary, /*sensitive=*/true);
      h.insert("X-Qel-Sso_Bearer_Token", kCanary + "-sso");
      h.insert("x-nimbra-vexo-metadata-token", kCanary + "-meta");
      h.insert("authorization", kCanary + "-auth");
      return {};
    }
    HookResult modify_before_deserialization(InterceptorContext& ctx, const RuntimeComponents&,
                                             ConfigBag&) override {
      // Added to each response before deserialization and flagged sensitive, so it ends up in the
      // error's raw response.
      ctx.response_mut()->headers.append("x-echoed-secret", kCanary + "-echo", /*sensitive=*/true);
      return {};
    }
  };
  client.client_interceptors.push_back(SharedInterceptor::permanent(std::make_shared<Secrets>()));
  auto out = client.call();
  ASSERT_FALSE(out.has_value());

  // Both attempts sent the secret, still flagged after the rewind to the checkpoint.
  ASSERT_EQ(client.connector->headers.size(), 2u);
  for (const Headers& sent : client.connector->headers) {
    EXPECT_EQ(sent.get("x-session-token"), kCanary);
    EXPECT_TRUE(sent.has_sensitive_value("x-session-token"));
  }

  std::size_t transmits = 0;
  for (const auto& e : log.entries()) {
    EXPECT_EQ(e.message.find(kCanary), std::string::npos) << e.message;
    for (const auto& [k, v] : e.fields) EXPECT_EQ(v.find(kCanary), std::string::npos) << k << v;
    if (e.message == "transmitting request") {
      ++transmits;
      EXPECT_NE(e.field("request").find("\"x-session-token\": ** redacted (length=11) **"),
                std::string::npos)
          << e.field("request");
    }
  }
  EXPECT_EQ(transmits, 2u);

  const auto* se = out.error().as<SdkError::ServiceError>();
  ASSERT_NE(se, nullptr);
  // The raw response still holds the real values; only their printed forms hide them.
  EXPECT_EQ(se->raw.headers.get("set-cookie"), kCanary + "-s");
  EXPECT_TRUE(se->raw.headers.has_sensitive_value("x-echoed-secret"));
  // Walks the whole source chain and checks the display, debug and alternate debug forms of each
  // error.
  for (const Error* cur = &out.error(); cur != nullptr; cur = cur->source()) {
    for (const std::string& form :
         {cur->to_string(), debug_string(*cur), debug_string(*cur, /*alternate=*/true)}) {
      EXPECT_EQ(form.find(kCanary), std::string::npos) << form;
    }
  }
  const std::string raw = debug_string(out.error());
  // The debug form of the top error includes the raw response, where the flagged header appears
  // only as its length.
  EXPECT_NE(raw.find("\"x-echoed-secret\": ** redacted (length=16) **"), std::string::npos) << raw;
}

TEST(Driver, StopPointBeforeTransmitSignsButSendsNothing) {
  RecordingLog log;
  TestClient client;
  auto j = journal();
  client.client_interceptors.push_back(
      SharedInterceptor::permanent(std::make_shared<RecordingInterceptor>(
          "A", j, hook_bit(Hook::ReadBeforeTransmit) | hook_bit(Hook::ReadAfterAttempt))));
  RuntimePlugins plugins = client.plugins();
  // Stopping before transmit returns the context in the BeforeTransmit phase with its request
  // built. Nothing is sent, yet read_after_attempt still runs.
  auto ctx = client.run(invoke_with_stop_point(TypeErasedBox::make(TestInput{"x"}), plugins,
                                               StopPoint::BeforeTransmit));
  ASSERT_TRUE(ctx.has_value());
  EXPECT_EQ(ctx->phase(), ContextPhase::BeforeTransmit);
  EXPECT_NE(ctx->request(), nullptr);
  EXPECT_TRUE(client.connector->bodies.empty());
  EXPECT_EQ(*j, (std::vector<std::string>{"A.read_before_transmit", "A.read_after_attempt"}));
  EXPECT_EQ(log.count("ending orchestration early because the stop point is `BeforeTransmit`"), 1u);
}

}  // namespace
}  // namespace forgel::orchestrator::testing

namespace forgel::orchestrator::testing {
namespace {

TEST(Driver, BothCompletionHooksFailingLeaveTheSecondError) {
  RecordingLog log;
  TestClient client;
  auto bad = std::make_shared<RecordingInterceptor>("Bad", journal());
  // Both completion hooks fail. The read_after_execution error is the one returned, the
  // ModifyBeforeCompletion error is the only Error-level record, and both are logged as
  // orchestrator errors the driver continued past.
  bad->fail_at = {Hook::ModifyBeforeCompletion, Hook::ReadAfterExecution};
  client.client_interceptors.push_back(SharedInterceptor::permanent(bad));
  auto out = client.call_output();
  ASSERT_FALSE(out.has_value());
  const auto* re = out.error().as<SdkError::ResponseError>();
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(re->source->to_string(), "Bad read_after_execution interceptor encountered an error");
  std::size_t errors = 0;
  for (const auto& e : log.entries()) {
    if (e.level == log::Level::Error) {
      ++errors;
      EXPECT_NE(e.message.find("ModifyBeforeCompletion"), std::string::npos) << e.message;
    }
  }
  EXPECT_EQ(errors, 1u);
  EXPECT_EQ(log.count("encountered orchestrator error; continuing"), 2u);
}

}  // namespace
}  // namespace forgel::orchestrator::testing
