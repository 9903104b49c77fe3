/*
 * Drives one SDK operation from plugin configuration to final output. invoke_with_stop_point
 * builds the config bag and runtime components, then runs run_operation under an optional
 * operation time-out. run_operation runs try_op, which serializes the input, passes an
 * initial-request gate and loops over attempts, and then finally_op. Each attempt (run_attempt)
 * runs try_attempt for auth, endpoint, signing, transmit and deserialization, then
 * finally_attempt. Every step shares one InterceptorContext and ConfigBag, records errors on the
 * context through halt or continue_after, and checks for cancellation after each await. A context
 * phase is entered before the hooks that belong to it run.
 */
#include "sdk/forgel-runtime/orchestrator/orchestrator.h"
#include "sdk/forgel-runtime/orchestrator/internal/cancel.h"

#include <boost/asio/awaitable.hpp>

#include <cctype>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "async/timeout.h"
#include "sdk/forgel-runtime-api/log_span.h"
#include "sdk/forgel-runtime/orchestrator/auth.h"
#include "sdk/forgel-runtime/orchestrator/endpoints.h"
#include "sdk/forgel-runtime/orchestrator/interceptors.h"
#include "sdk/forgel-runtime/orchestrator/params.h"
#include "sdk/forgel-runtime/throughput/minimum_throughput.h"
#include "sdk/forgel-types/body.h"
#include "sdk/forgel-types/retry_config.h"

namespace forgel::orchestrator {

// Recorded as the halting error when the runtime components give no HTTP client, or give an empty
// one, at the transmit step of try_attempt.
const std::string_view kNoHttpClientMessage =
    "No HTTP client was available to send this request. Enable the SDK's `default-https-client` "
    "build feature or configure an HTTP client to fix this.";

namespace {

constexpr std::string_view kHalting = "encountered orchestrator error; halting";
constexpr std::string_view kContinuing = "encountered orchestrator error; continuing";

// Records the error on the context. Callers return right after it, so the remaining steps of their
// stage are skipped, while the finally stages still run.
void halt(InterceptorContext& ctx, OrchestratorError error) {
  log::write(log::Level::Debug, log::kOrchestrator, kHalting, {});
  ctx.fail(std::move(error));
}

// Also records the error, but callers go on with their later steps. The error is formatted for the
// log only when DEBUG is enabled, so its debug form costs nothing otherwise.
void continue_after(InterceptorContext& ctx, OrchestratorError error) {
  if (log::enabled(log::Level::Debug)) {
    log::write(log::Level::Debug, log::kOrchestrator, kContinuing, {{"err", debug_string(error)}});
  }
  ctx.fail(std::move(error));
}

// Runs `work` inside a DEBUG span of the driver: every record written while it runs (the
// driver's, the interceptor context's, the interceptors') carries the span.
template <class T>
base::Awaitable<T> in_span(std::string name, base::Awaitable<T> work, log::Fields fields = {}) {
  return forgel::log::in_span<T>(log::Level::Debug, log::kOrchestrator, std::move(name),
                                 std::move(fields), std::move(work));
}

// The same around synchronous steps (nothing inside may wait).
class SyncSpan {
 public:
  // The span is entered when the object is built and closed when it is destroyed, so its extent is
  // the enclosing scope.
  explicit SyncSpan(std::string name, log::Fields fields = {})
      : span_(log::Level::Debug, log::kOrchestrator, std::move(name), std::move(fields)) {}

 private:
  forgel::log::SyncSpan span_;
};

OrchestratorError interceptor_error(InterceptorError e) {
  return OrchestratorError::interceptor(std::move(e));
}

BoxError message_error(std::string_view text) { return box_error(std::string(text)); }

// ---------------------------------------------------------------------------------------------
// Time-outs

// The work's result, or nothing when the configured time-out elapsed first. The timer is asked
// for before the work is first resumed.
template <class T>
base::Awaitable<std::optional<T>> maybe_timeout(base::Awaitable<T> work,
                                                const MaybeTimeoutConfig& config) {
  // A timer is raced only when a sleep implementation is present and non-empty and a time-out
  // value is set. Otherwise the work is simply awaited and the result always holds a value.
  if (config.sleep_impl && *config.sleep_impl && config.timeout) {
    base::Awaitable<void> timer = (*config.sleep_impl)->sleep(*config.timeout);
    auto race = async::run_with_timeout(std::move(work), std::move(timer));
    co_return co_await std::move(race);
  }
  T value = co_await std::move(work);
  co_return std::optional<T>(std::move(value));
}

// True when the work finished first and false when the timer won. Without a configured timer the
// result is always true.
base::Awaitable<bool> maybe_timeout_void(base::Awaitable<void> work,
                                         const MaybeTimeoutConfig& config) {
  if (config.sleep_impl && *config.sleep_impl && config.timeout) {
    base::Awaitable<void> timer = (*config.sleep_impl)->sleep(*config.timeout);
    auto race = async::run_with_timeout(std::move(work), std::move(timer));
    co_return co_await std::move(race);
  }
  co_await std::move(work);
  co_return true;
}

// ---------------------------------------------------------------------------------------------
// Logging helpers

bool ascii_iequals(std::string_view a, std::string_view b) {
  // Compares byte by byte without regard to ASCII case, so "TRUE" equals "true" while "true " does
  // not, because the sizes differ. The cast to unsigned char keeps std::tolower away from negative
  // char values.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

bool log_sensitive_bodies_enabled() {
  // The variable is read on every call. Any ASCII casing of "true" enables body logging, while
  // other values such as "1" do not.
  const char* v = std::getenv("LOG_SENSITIVE_BODIES");
  return v != nullptr && ascii_iequals(v, "true");
}

void warn_bodies_logged_once() {
  // The function-local once_flag makes the warning appear at most once per process, even when
  // several threads log bodies at the same time.
  static std::once_flag once;
  std::call_once(once, [] {
    log::write(log::Level::Warn, log::kHttp,
               "LOG_SENSITIVE_BODIES is set to true: response bodies, which may hold secrets, are "
               "written to the TRACE log");
  });
}

// Writes the read response body at TRACE. The response's debug form shows its body by length
// only (bodies carry secrets); LOG_SENSITIVE_BODIES adds the contents as the field "body". The
// response of an operation that stores SensitiveOutput is replaced by the redaction text unless
// the variable allows it.
void log_response_body(const Response& response, const ConfigBag& config) {
  const bool sensitive = config.load<SensitiveOutput>() != nullptr;
  const bool opt_in = log_sensitive_bodies_enabled();
  // Nothing is formatted or written unless TRACE is enabled.
  if (!log::enabled(log::Level::Trace)) return;
  // For a sensitive operation without the opt-in, the whole debug form of the response is replaced
  // by the redaction text, not only the body.
  if (sensitive && !opt_in) {
    log::write(log::Level::Trace, log::kHttp, "read HTTP response body",
               {{"response", "** REDACTED **. To print, set LOG_SENSITIVE_BODIES=true"}});
    return;
  }
  log::Fields fields{{"response", debug_string(response)}};
  // Without the opt-in only the debug form is logged. With it, the warning is issued and the raw
  // contents are added when the body holds in-memory bytes.
  if (opt_in) {
    warn_bodies_logged_once();
    if (const auto& bytes = response.body.bytes()) {
      fields.emplace_back("body", std::string(bytes->as_string_view()));
    }
  }
  log::write(log::Level::Trace, log::kHttp, "read HTTP response body", std::move(fields));
}

// ---------------------------------------------------------------------------------------------
// Attempt

// The steps of the "deserialization" span: the streaming deserializer first; when it gives no
// result, the body read into memory and the non-streaming deserializer.
base::Awaitable<InterceptorContext::OutputOrError> deserialize(InterceptorContext& ctx,
                                                               ConfigBag& config) {
  // The response was stored by set_response in try_attempt before the deserialization phase was
  // entered.
  Response* response = ctx.response_mut();
  if (response == nullptr) invariant_failed("set during transmit");
  const SharedResponseDeserializer* deser = config.load<SharedResponseDeserializer>();
  if (deser == nullptr || !*deser) {
    invariant_failed("a request deserializer must be in the config bag");
  }
  std::optional<InterceptorContext::OutputOrError> outcome;
  {
    const SyncSpan streaming("deserialize_streaming");
    // The streaming deserializer sees the response with its body still unread. The braces end its
    // span before the body is read.
    outcome = (*deser)->deserialize_streaming_with_config(*response, config);
  }
  // A streaming result is returned as it stands, and the body is left untouched.
  if (outcome) co_return std::move(*outcome);
  // The body is moved out and read fully. A read failure becomes a response error, and the
  // non-streaming deserializer is then not called.
  SdkBody body = response->body.take();
  auto collecting = in_span("read_body", collect(body));
  BodyResult<AggregatedBytes> read = co_await std::move(collecting);
  co_await internal::stop_if_cancelled();
  if (!read) co_return std::unexpected(OrchestratorError::response(std::move(read).error()));
  response = ctx.response_mut();
  // The collected bytes are put back as an in-memory body, so the TRACE log and the non-streaming
  // deserializer both see the full contents.
  response->body = SdkBody::from_bytes(std::move(*read).into_bytes());
  const SyncSpan nonstreaming("deserialize_nonstreaming");
  log_response_body(*response, config);
  co_return (*deser)->deserialize_nonstreaming_with_config(*response, config);
}

base::Awaitable<void> try_attempt(InterceptorContext& ctx, ConfigBag& config,
                                  const RuntimeComponents& rc, StopPoint stop_point) {
  // Interceptor hooks are called in this fixed order: read_before_attempt, then auth, endpoint,
  // the two signing hooks, signing, the three pre-transmit hooks, transmit, three
  // pre-deserialization hooks, deserialization and read_after_deserialization. The first failure
  // halts the attempt.
  Interceptors hooks(rc.interceptors());
  if (auto r = hooks.read_before_attempt(ctx, rc, config); !r) {
    halt(ctx, interceptor_error(std::move(r).error()));
    co_return;
  }

  auto auth_call = orchestrate_auth(rc, config);
  auto auth = co_await std::move(auth_call);
  co_await internal::stop_if_cancelled();
  if (!auth) {
    halt(ctx, OrchestratorError::other(std::move(auth).error()));
    co_return;
  }

  // When auth already produced an endpoint, it is applied and stored directly. Otherwise endpoint
  // resolution runs separately, using the chosen identity.
  if (auth->endpoint) {
    if (auto r = apply_endpoint(*auth->endpoint, ctx, config); !r) {
      halt(ctx, OrchestratorError::other(std::move(r).error()));
      co_return;
    }
    store_endpoint(config, *auth->endpoint);
  } else {
    auto endpoint_call =
        in_span("orchestrate_endpoint", orchestrate_endpoint(auth->identity, ctx, rc, config));
    auto r = co_await std::move(endpoint_call);
    co_await internal::stop_if_cancelled();
    if (!r) {
      halt(ctx, OrchestratorError::other(std::move(r).error()));
      co_return;
    }
  }

  if (auto r = hooks.modify_before_signing(ctx, rc, config); !r) {
    halt(ctx, interceptor_error(std::move(r).error()));
    co_return;
  }
  if (auto r = hooks.read_before_signing(ctx, rc, config); !r) {
    halt(ctx, interceptor_error(std::move(r).error()));
    co_return;
  }
  if (auto r = sign_request(auth->scheme_id, auth->identity, ctx, rc, config); !r) {
    halt(ctx, OrchestratorError::other(std::move(r).error()));
    co_return;
  }
  // The three hooks run in this order, and the first one to fail stops the attempt.
  for (Hook h : {Hook::ReadAfterSigning, Hook::ModifyBeforeTransmit, Hook::ReadBeforeTransmit}) {
    if (auto r = hooks.run(h, ctx, rc, config); !r) {
      halt(ctx, interceptor_error(std::move(r).error()));
      co_return;
    }
  }

  // With this stop point the signed request stays in the context unsent, and no error is recorded.
  if (stop_point == StopPoint::BeforeTransmit) {
    log::write(log::Level::Debug, log::kOrchestrator,
               "ending orchestration early because the stop point is `BeforeTransmit`", {});
    co_return;
  }

  // Transmit.
  ctx.enter_transmit_phase();
  // The request is moved out of the context here, so after this point the context holds no request
  // for this attempt.
  std::optional<Request> request = ctx.take_request();
  if (!request) invariant_failed("set during serialization");
  if (log::enabled(log::Level::Trace)) {
    log::write(log::Level::Trace, log::kOrchestrator, "transmitting request",
               {{"request", debug_string(*request)}});
  }
  std::optional<SharedHttpClient> client = rc.http_client();
  if (!client || !*client) {
    halt(ctx, OrchestratorError::other(message_error(kNoHttpClientMessage)));
    co_return;
  }
  const TimeoutConfig* timeouts = config.load<TimeoutConfig>();
  if (timeouts == nullptr) invariant_failed("timeout config must be set");
  const HttpConnectorSettings settings(timeouts->connect_timeout.value(),
                                       timeouts->read_timeout.value());
  // A connector is obtained for each attempt, using the connect and read time-outs from the stored
  // TimeoutConfig that apply_configuration put there.
  SharedHttpConnector connector = (*client)->http_connector(settings, rc);
  auto call = connector->call(std::move(*request));
  // The upload side of stalled-stream protection watches the request body while it is sent.
  auto watched = maybe_upload_throughput_check(config, rc, std::move(call));
  ConnectorResult sent = co_await std::move(watched);
  co_await internal::stop_if_cancelled();
  // A transport failure is recorded as a connector error, and no response is stored.
  if (!sent) {
    halt(ctx, OrchestratorError::connector(std::move(sent).error()));
    co_return;
  }
  if (log::enabled(log::Level::Trace)) {
    log::write(log::Level::Trace, log::kOrchestrator, "received response from service",
               {{"response", debug_string(*sent)}});
  }
  // The response is stored before the phase change, so the after-transmit hooks can read it.
  ctx.set_response(std::move(*sent));
  ctx.enter_before_deserialization_phase();

  for (Hook h : {Hook::ReadAfterTransmit, Hook::ModifyBeforeDeserialization,
                 Hook::ReadBeforeDeserialization}) {
    if (auto r = hooks.run(h, ctx, rc, config); !r) {
      halt(ctx, interceptor_error(std::move(r).error()));
      co_return;
    }
  }

  ctx.enter_deserialization_phase();
  auto deserializing = in_span("deserialization", deserialize(ctx, config));
  // The optional is built from the awaited result, so it always holds a value when it is
  // dereferenced below.
  std::optional<InterceptorContext::OutputOrError> outcome(co_await std::move(deserializing));
  co_await internal::stop_if_cancelled();
  if (log::enabled(log::Level::Trace)) {
    std::string text = outcome->has_value() ? "Ok(" + debug_string(**outcome) + ")"
                                            : "Err(" + debug_string(outcome->error()) + ")";
    log::write(log::Level::Trace, log::kOrchestrator, "", {{"output_or_error", std::move(text)}});
  }
  // A deserialized error outcome is stored as the attempt's output, not passed to halt. The retry
  // strategy reads it afterwards.
  ctx.set_output_or_error(std::move(*outcome));
  ctx.enter_after_deserialization_phase();

  if (auto r = hooks.read_after_deserialization(ctx, rc, config); !r) {
    halt(ctx, interceptor_error(std::move(r).error()));
  }
}

// Both completion hooks run even when the first fails. Their errors go through continue_after, so
// the later hook and the retry decision still happen.
void finally_attempt(InterceptorContext& ctx, ConfigBag& config, const RuntimeComponents& rc) {
  Interceptors hooks(rc.interceptors());
  if (auto r = hooks.modify_before_attempt_completion(ctx, rc, config); !r) {
    continue_after(ctx, interceptor_error(std::move(r).error()));
  }
  if (auto r = hooks.read_after_attempt(ctx, rc, config); !r) {
    continue_after(ctx, interceptor_error(std::move(r).error()));
  }
}

// Runs try_attempt in a span tagged with the attempt number, then finally_attempt. The finally
// step runs whether try_attempt finished or halted early, unless cancellation stops the coroutine
// first.
base::Awaitable<void> run_attempt(InterceptorContext& ctx, ConfigBag& config,
                                  const RuntimeComponents& rc, StopPoint stop_point,
                                  std::uint32_t attempt) {
  if (log::enabled(log::Level::Debug)) {
    log::write(log::Level::Debug, log::kOrchestrator,
               "beginning attempt #" + std::to_string(attempt), {});
  }
  auto work = in_span("try_attempt", try_attempt(ctx, config, rc, stop_point),
                      {{"attempt", std::to_string(attempt)}});
  co_await std::move(work);
  co_await internal::stop_if_cancelled();
  const SyncSpan span("finally_attempt", {{"attempt", std::to_string(attempt)}});
  finally_attempt(ctx, config, rc);
}

// ---------------------------------------------------------------------------------------------
// Retry loop

struct PendingDelay {
  // Kept only for the log line written before waiting.
  Duration delay;
  // Created when the retry strategy asks for a delay, but awaited only at the start of the next
  // loop pass, after the rewind check and the attempt count have been stored.
  base::Awaitable<void> sleep;
};

base::Awaitable<void> try_op(InterceptorContext& ctx, ConfigBag& config,
                             const RuntimeComponents& rc, StopPoint stop_point) {
  Interceptors hooks(rc.interceptors());
  if (auto r = hooks.modify_before_serialization(ctx, rc, config); !r) {
    halt(ctx, interceptor_error(std::move(r).error()));
    co_return;
  }
  if (auto r = hooks.read_before_serialization(ctx, rc, config); !r) {
    halt(ctx, interceptor_error(std::move(r).error()));
    co_return;
  }

  // Serialization consumes the input taken from the context, so this block runs once per
  // operation, not once per attempt.
  ctx.enter_serialization_phase();
  {
    const SyncSpan span("serialization");
    const SharedRequestSerializer* serializer = config.load<SharedRequestSerializer>();
    if (serializer == nullptr || !*serializer) {
      invariant_failed("request serializer must be in the config bag");
    }
    std::optional<TypeErasedBox> input = ctx.take_input();
    if (!input) invariant_failed("input set at this point");
    auto request = (*serializer)->serialize_input(std::move(*input), config);
    if (!request) {
      halt(ctx, OrchestratorError::other(std::move(request).error()));
      co_return;
    }
    ctx.set_request(std::move(*request));
  }

  // When a body load was requested, the streamed body is read fully and replaced by an in-memory
  // body. The bytes are also stored with the Loaded state in the interceptor state.
  if (const RequestBodyLoad* load = config.load<RequestBodyLoad>();
      load != nullptr && load->state == RequestBodyLoad::State::Requested) {
    log::write(log::Level::Debug, log::kOrchestrator, "loading request body into memory", {});
    Request* request = ctx.request_mut();
    if (request == nullptr) invariant_failed("set above");
    SdkBody body = request->body.take();
    auto collecting = collect(body);
    auto read = co_await std::move(collecting);
    co_await internal::stop_if_cancelled();
    if (!read) {
      // Already the streaming byte-stream error around the read error: recorded as it is.
      halt(ctx, OrchestratorError::other(std::move(read).error()));
      co_return;
    }
    Bytes bytes = std::move(*read).into_bytes();
    request = ctx.request_mut();
    request->body = SdkBody::from_bytes(bytes);
    config.interceptor_state().store_put(
        RequestBodyLoad{RequestBodyLoad::State::Loaded, std::move(bytes)});
  }

  // The before-transmit phase is entered before read_after_serialization and
  // modify_before_retry_loop run.
  ctx.enter_before_transmit_phase();
  if (auto r = hooks.read_after_serialization(ctx, rc, config); !r) {
    halt(ctx, interceptor_error(std::move(r).error()));
    co_return;
  }
  if (auto r = hooks.modify_before_retry_loop(ctx, rc, config); !r) {
    halt(ctx, interceptor_error(std::move(r).error()));
    co_return;
  }

  // Initial-request gate.
  SharedRetryStrategy strategy = rc.retry_strategy();
  // Repeats until the strategy returns Attempt, returns DoNotAttempt or fails. Any other kind is
  // taken as a delay: the loop sleeps, then asks again. For example, a 2 s delay followed by
  // Attempt gives one sleep, then the break.
  for (;;) {
    auto decision = strategy->should_attempt_initial_request(rc, config);
    if (!decision) {
      halt(ctx, OrchestratorError::other(std::move(decision).error()));
      co_return;
    }
    if (decision->kind() == AttemptDecision::Kind::DoNotAttempt) {
      halt(ctx, OrchestratorError::other(
                    message_error("the retry strategy indicates that an initial request shouldn't "
                                  "be made, but it didn't specify why")));
      co_return;
    }
    if (decision->kind() == AttemptDecision::Kind::Attempt) {
      log::write(log::Level::Debug, log::kOrchestrator, "retry strategy has OKed initial request",
                 {});
      break;
    }
    // A requested delay with no usable sleep implementation ends the operation with an error
    // instead of sending right away.
    std::optional<SharedAsyncSleep> sleep = rc.sleep_impl();
    if (!sleep || !*sleep) {
      halt(ctx,
           OrchestratorError::other(message_error(
               "the retry strategy requested a delay before sending the initial request, but no "
               "'async sleep' implementation was set")));
      co_return;
    }
    log::write(log::Level::Debug, log::kOrchestrator,
               "retry strategy has OKed initial request after a " +
                   debug_string(decision->delay()) + " delay",
               {});
    auto wait = (*sleep)->sleep(decision->delay());
    co_await std::move(wait);
    co_await internal::stop_if_cancelled();
  }

  // The checkpoint is taken after serialization, any body loading and the pre-loop hooks. This is
  // the state that ctx.rewind works with at the start of each attempt.
  ctx.save_checkpoint();
  // LongPollingBackoff is stored only when the retry spec sets long_polling to true. Its presence
  // is checked after the attempt loop.
  if (const RetryConfig* retry = config.load<RetryConfig>();
      retry != nullptr && retry->retry_spec && retry->retry_spec->long_polling.value_or(false)) {
    config.interceptor_state().store_put(LongPollingBackoff());
  }

  std::optional<PendingDelay> pending;
  // There is no attempt limit here. The loop ends only through the retry strategy's decision, a
  // failed rewind, a strategy error or cancellation.
  for (std::uint32_t attempt = 1;; ++attempt) {
    if (log::enabled(log::Level::Trace)) {
      log::write(log::Level::Trace, log::kOrchestrator,
                 "checking if context can be rewound for attempt #" + std::to_string(attempt), {});
    }
    // A failed rewind ends the operation without halting, so the context keeps the outcome of the
    // previous attempt.
    if (ctx.rewind() == RewindOutcome::NotPossible) {
      log::write(log::Level::Debug, log::kOrchestrator,
                 "request cannot be retried since the request body cannot be cloned", {});
      co_return;
    }
    // The attempt number is stored before the delay and the attempt, so the strategy and the
    // interceptors of this attempt read the current count.
    config.interceptor_state().store_put(RequestAttempts{attempt});
    if (pending) {
      log::write(log::Level::Debug, log::kOrchestrator,
                 "delaying for " + debug_string(pending->delay), {});
      base::Awaitable<void> wait = std::move(pending->sleep);
      pending.reset();
      co_await std::move(wait);
      co_await internal::stop_if_cancelled();
    }
    // The attempt time-out is recomputed on every attempt from the current components and config.
    const MaybeTimeoutConfig attempt_timeout =
        maybe_timeout_config_from_components(rc, config, TimeoutKind::OperationAttempt);
    if (log::enabled(log::Level::Trace)) {
      log::write(log::Level::Trace, log::kOrchestrator, "",
                 {{"attempt_timeout_config", debug_string(attempt_timeout)}});
    }
    auto work = run_attempt(ctx, config, rc, stop_point, attempt);
    auto bounded = maybe_timeout_void(std::move(work), attempt_timeout);
    const bool finished = co_await std::move(bounded);
    co_await internal::stop_if_cancelled();
    // An attempt time-out is recorded with continue_after, so the retry strategy below still
    // decides whether to try again. The dereference is valid because a false result is only
    // possible when a time-out was set.
    if (!finished) {
      continue_after(ctx, OrchestratorError::timeout(std::make_unique<MaybeTimeoutError>(
                              TimeoutKind::OperationAttempt, *attempt_timeout.timeout)));
    }

    // The strategy sees the context after finally_attempt, including any recorded error or output.
    auto decision = strategy->should_attempt_retry(ctx, rc, config);
    if (!decision) {
      halt(ctx, OrchestratorError::other(std::move(decision).error()));
      co_return;
    }
    if (decision->kind() == AttemptDecision::Kind::Attempt) continue;
    if (decision->kind() == AttemptDecision::Kind::AttemptAfterDelay) {
      std::optional<SharedAsyncSleep> sleep = rc.sleep_impl();
      if (!sleep || !*sleep) {
        halt(ctx,
             OrchestratorError::other(message_error(
                 "the retry strategy requested a delay before sending the retry request, but no "
                 "'async sleep' implementation was set")));
        co_return;
      }
      // The sleep awaitable is created now and awaited on the next pass, after the rewind.
      pending.emplace(PendingDelay{decision->delay(), (*sleep)->sleep(decision->delay())});
      continue;
    }
    // Any remaining kind, such as DoNotAttempt, ends the loop with the last attempt's outcome left
    // in place.
    log::write(log::Level::Debug, log::kOrchestrator,
               "a retry is either unnecessary or not possible, exiting attempt loop", {});
    break;
  }

  // In long-polling mode, a backoff delay left in the stored state is slept before returning. With
  // no delay or no sleep implementation, this step is skipped without an error.
  if (const LongPollingBackoff* backoff = config.load<LongPollingBackoff>()) {
    std::optional<Duration> delay = backoff->take_retry_backoff();
    std::optional<SharedAsyncSleep> sleep = rc.sleep_impl();
    if (delay && sleep && *sleep) {
      log::write(
          log::Level::Debug, log::kOrchestrator,
          "backing off " + debug_string(*delay) + " before returning (no retry quota available)",
          {});
      auto wait = (*sleep)->sleep(*delay);
      co_await std::move(wait);
      co_await internal::stop_if_cancelled();
    }
  }
}

// Like finally_attempt, both operation-level completion hooks run even when the first fails.
void finally_op(InterceptorContext& ctx, ConfigBag& config, const RuntimeComponents& rc) {
  Interceptors hooks(rc.interceptors());
  if (auto r = hooks.modify_before_completion(ctx, rc, config); !r) {
    continue_after(ctx, interceptor_error(std::move(r).error()));
  }
  if (auto r = hooks.read_after_execution(ctx, rc, config); !r) {
    continue_after(ctx, interceptor_error(std::move(r).error()));
  }
}

base::Awaitable<std::expected<InterceptorContext, SdkError>> run_operation(
    InterceptorContext ctx, ConfigBag& config, const RuntimeComponents& rc, StopPoint stop_point) {
  // try_op is skipped when the context already failed, for example through a read_before_execution
  // error during apply_configuration. finally_op still runs in that case.
  if (!ctx.is_failed()) {
    auto work = in_span("try_op", try_op(ctx, config, rc, stop_point));
    co_await std::move(work);
    co_await internal::stop_if_cancelled();
  }
  {
    const SyncSpan span("finally_op");
    finally_op(ctx, config, rc);
  }
  if (ctx.is_failed()) {
    // A failed context must finalize to an error, which is returned as the operation's SdkError.
    auto out = finalize(std::move(ctx));
    if (out) invariant_failed("it is failed");
    co_return std::unexpected(std::move(out).error());
  }
  co_return std::move(ctx);
}

}  // namespace

// Returns a config holding only the kind when no TimeoutConfig is stored or no usable sleep
// implementation exists, so maybe_timeout then runs without a timer. TimeoutKind::Operation
// selects operation_timeout, and every other kind selects operation_attempt_timeout.
MaybeTimeoutConfig maybe_timeout_config_from_components(const RuntimeComponents& components,
                                                        const ConfigBag& config, TimeoutKind kind) {
  MaybeTimeoutConfig out;
  out.timeout_kind = kind;
  const TimeoutConfig* timeouts = config.load<TimeoutConfig>();
  std::optional<SharedAsyncSleep> sleep = components.sleep_impl();
  if (timeouts == nullptr || !sleep || !*sleep) return out;
  out.sleep_impl = std::move(sleep);
  out.timeout = kind == TimeoutKind::Operation ? timeouts->operation_timeout.value()
                                               : timeouts->operation_attempt_timeout.value();
  return out;
}

std::expected<RuntimeComponents, BoxError> apply_configuration(InterceptorContext& ctx,
                                                               ConfigBag& config,
                                                               const RuntimePlugins& plugins) {
  const SyncSpan span("apply_configuration");
  // Client plugins are applied and their read_before_execution hooks run first (flag false), then
  // the operation plugins and their hooks (flag true). Hook errors are recorded on the context
  // without stopping configuration.
  RuntimeComponentsBuilder client = plugins.apply_client_configuration(config);
  if (auto r = Interceptors::read_before_execution(false, client.interceptors(), ctx, config); !r) {
    continue_after(ctx, interceptor_error(std::move(r).error()));
  }
  RuntimeComponentsBuilder operation = plugins.apply_operation_configuration(config);
  if (auto r = Interceptors::read_before_execution(true, operation.interceptors(), ctx, config);
      !r) {
    continue_after(ctx, interceptor_error(std::move(r).error()));
  }
  // A failure to build the merged components is returned as an error. The caller turns it into a
  // construction failure, and no further hooks run.
  auto built = std::move(client).merge_from(operation).build();
  if (!built) return std::unexpected(std::move(built).error());

  TimeoutConfig timeouts = config.load_merged_timeout_config();
  if (log::enabled(log::Level::Debug)) {
    log::write(log::Level::Debug, log::kOrchestrator,
               "timeout settings for this operation: " + debug_string(timeouts), {});
  }
  // The merged time-out and retry settings are stored before validate_final_config, so validation
  // and the later loads in try_attempt and try_op find them.
  config.interceptor_state().store_put(std::move(timeouts));

  RetryConfig retry = config.load_merged_retry_config();
  if (log::enabled(log::Level::Debug)) {
    log::write(log::Level::Debug, log::kOrchestrator,
               "retry settings for this operation: " + debug_string(retry), {});
  }
  config.interceptor_state().store_put(std::move(retry));

  if (auto v = built->validate_final_config(config); !v) {
    return std::unexpected(std::move(v).error());
  }
  return std::move(*built);
}

base::Awaitable<std::expected<InterceptorContext, SdkError>> invoke_with_stop_point(
    TypeErasedBox input, RuntimePlugins plugins, StopPoint stop_point) {
  // A fresh config bag and context are made for each call. The bag lives in this frame, which
  // outlives run_operation because it is awaited here.
  ConfigBag config;
  InterceptorContext ctx(std::move(input));
  auto components = apply_configuration(ctx, config, plugins);
  if (!components) {
    co_return std::unexpected(SdkError::construction_failure(std::move(components).error()));
  }
  if (log::enabled(log::Level::Trace)) {
    log::write(log::Level::Trace, log::kOrchestrator, "",
               {{"runtime_components", debug_string(*components)}});
  }
  const MaybeTimeoutConfig timeout =
      maybe_timeout_config_from_components(*components, config, TimeoutKind::Operation);
  if (log::enabled(log::Level::Trace)) {
    log::write(log::Level::Trace, log::kOrchestrator, "",
               {{"operation_timeout_config", debug_string(timeout)}});
  }
  auto block = run_operation(std::move(ctx), config, *components, stop_point);
  // The whole operation, with all its attempts and delays, is bounded by the operation time-out.
  // When it elapses, the context is dropped and a timeout error is returned instead.
  auto bounded = maybe_timeout(std::move(block), timeout);
  auto result = co_await std::move(bounded);
  if (!result) {
    co_return std::unexpected(SdkError::timeout_error(
        std::make_unique<MaybeTimeoutError>(TimeoutKind::Operation, *timeout.timeout)));
  }
  co_return std::move(*result);
}

base::Awaitable<std::expected<TypeErasedBox, SdkError>> invoke(TypeErasedBox input,
                                                               RuntimePlugins plugins) {
  // Runs the whole operation without a stop point, then finalize turns the finished context into
  // the output or the operation's error.
  auto call = invoke_with_stop_point(std::move(input), std::move(plugins), StopPoint::None);
  auto ctx = co_await std::move(call);
  if (!ctx) co_return std::unexpected(std::move(ctx).error());
  co_return finalize(std::move(*ctx));
}

}  // namespace forgel::orchestrator
