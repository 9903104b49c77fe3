/*
 * Supplies orchestrator test doubles and a TestClient that wires them together. The doubles are a
 * fixed auth-option resolver, an endpoint resolver that counts its calls, a pass-through identity
 * cache, a retry strategy that plays back queued decisions, a connector that records each request
 * and replies from a queue of canned answers, and a log sink that captures records. TestClient
 * shares one ManualClock between the connector's delays, the time source and the sleep
 * implementation. Its fields are read only when plugins runs, so tests set them before call;
 * call_output then finalizes the context and downcasts the result to TestOutput.
 */
#include "driver_test_support.h"

#include <boost/asio/awaitable.hpp>

namespace forgel::orchestrator::testing {

base::Awaitable<std::expected<std::vector<AuthSchemeOption>, BoxError>>
StaticAuthOptions::resolve_auth_scheme_options_v2(const AuthSchemeOptionResolverParams&,
                                                  const ConfigBag&) const {
  std::vector<AuthSchemeOption> out;
  // Each stored id becomes one option, in stored order; the params and config are ignored.
  for (const auto& id : ids_) out.emplace_back(id);
  co_return out;
}

base::Awaitable<std::expected<Endpoint, BoxError>> StaticEndpoint::resolve_endpoint(
    const EndpointResolverParams& params) const {
  ++resolutions;
  // Overwritten on every resolution, so it reflects only whether the latest params carried an
  // Identity property.
  saw_identity = params.get_property<Identity>() != nullptr;
  co_return Endpoint::builder().url(url_).build();
}

base::Awaitable<IdentityResult> NoCacheIdentityCache::resolve_cached_identity(
    const SharedIdentityResolver& resolver, const RuntimeComponents& components,
    const ConfigBag& config) const {
  // Forwards straight to the resolver with no caching, so each request resolves a fresh identity.
  return resolver->resolve_identity(components, config);
}

std::expected<AttemptDecision, BoxError> ScriptedRetryStrategy::should_attempt_initial_request(
    const RuntimeComponents&, const ConfigBag&) const {
  std::lock_guard lock(mu);
  // The const_cast lets the const interface consume the script; the lock above serializes access
  // to it.
  auto& q = const_cast<std::deque<AttemptDecision>&>(initial);
  // Once the script runs out, every further initial request is allowed.
  if (q.empty()) return AttemptDecision::attempt();
  AttemptDecision d = q.front();
  q.pop_front();
  return d;
}

std::expected<AttemptDecision, BoxError> ScriptedRetryStrategy::should_attempt_retry(
    const InterceptorContext&, const RuntimeComponents&, const ConfigBag&) const {
  std::lock_guard lock(mu);
  // Counted before the queue check, so questions answered by the fallback are counted too.
  ++retry_questions;
  auto& q = const_cast<std::deque<AttemptDecision>&>(retries);
  // After the scripted decisions are used up, fallback answers every later retry question.
  if (q.empty()) return fallback;
  AttemptDecision d = q.front();
  q.pop_front();
  return d;
}

base::Awaitable<ConnectorResult> InProcessConnector::call(Request request) const {
  Answer a;
  {
    // Recording and dequeuing share one lock, so concurrent calls each take a distinct answer and
    // bodies, uris and headers stay aligned by index.
    std::lock_guard lock(mu);
    if (const auto& b = request.body.bytes()) {
      bodies.emplace_back(b->as_string_view());
    } else {
      // A request without in-memory bytes is recorded as an empty body, which keeps the three logs
      // the same length.
      bodies.emplace_back();
    }
    uris.push_back(request.uri.as_string());
    headers.push_back(request.headers);
    if (!answers.empty()) {
      a = std::move(answers.front());
      answers.pop_front();
    } else {
      // fallback is copied rather than moved, so it can serve any number of calls.
      a = fallback;
    }
  }
  // Sleeps on the shared clock after the lock is released; with a ManualClock the call stays
  // suspended until the test advances time past the delay.
  if (a.delay.count() > 0) {
    auto wait = clock->sleep(a.delay);
    co_await std::move(wait);
  }
  // An error answer still waits out its delay before failing.
  if (a.connector_error) {
    co_return std::unexpected(ConnectorError::io(box_error("connection reset")));
  }
  Response r(*StatusCode::try_from(static_cast<std::uint16_t>(a.status)),
             SdkBody::from_text(a.body));
  for (const auto& [n, v] : a.headers) r.headers.append(n, v);
  co_return r;
}

RecordingLog::RecordingLog(log::Level min) {
  // Keeps the sink that was active before so the destructor can put it back.
  previous_ = forgel::log::set_sink(
      [this](const forgel::log::Record& r) {
        // Target and field names are copied into owned strings so entries never point into the
        // record; fields starts empty and is filled next.
        Entry e{r.level, std::string(r.target), r.message, {}, forgel::log::span_prefix(r.spans)};
        for (const auto& [n, v] : r.fields) e.fields.emplace_back(std::string(n), v);
        std::lock_guard lock(mu_);
        entries_.push_back(std::move(e));
      },
      min);
}

// Reinstalls the sink saved at construction.
RecordingLog::~RecordingLog() { forgel::log::set_sink(std::move(previous_)); }

std::string RecordingLog::Entry::field(std::string_view name) const {
  for (const auto& [n, v] : fields) {
    // When a name repeats, the first value wins; an absent name yields an empty string.
    if (n == name) return v;
  }
  return {};
}

std::vector<RecordingLog::Entry> RecordingLog::entries() const {
  std::lock_guard lock(mu_);
  // Returns a copy so callers iterate without holding the lock.
  return entries_;
}

std::vector<std::string> RecordingLog::messages(std::optional<log::Level> level) const {
  std::vector<std::string> out;
  for (const auto& e : entries()) {
    // With no level given, every message is returned.
    if (!level || e.level == *level) out.push_back(e.message);
  }
  return out;
}

std::size_t RecordingLog::count(std::string_view message) const {
  std::size_t n = 0;
  // Counts only whole-message exact matches.
  for (const auto& e : entries()) n += e.message == message ? 1 : 0;
  return n;
}

namespace {

// Stores the endpoint parameters in the interceptor-state layer, as the generated operations'
// endpoint-parameter interceptors do.
class EndpointParamsInterceptor final : public Interceptor {
 public:
  std::string_view name() const override { return "TestEndpointParamsInterceptor"; }
  std::uint32_t implemented_hooks() const override { return hook_bit(Hook::ReadBeforeExecution); }
  HookResult read_before_execution(const InterceptorContext&, ConfigBag& config) override {
    // Puts the same params value as the operation layer into the interceptor-state layer before
    // execution begins.
    config.interceptor_state().store_put(EndpointResolverParams(std::string("params")));
    return {};
  }
};

}  // namespace

TestClient::TestClient()
    : clock(std::make_shared<async::ManualClock>()),
      connector(std::make_shared<InProcessConnector>()),
      http_client(std::make_shared<SingleConnectorClient>(connector)),
      retry(std::make_shared<ScriptedRetryStrategy>()),
      endpoint_resolver(std::make_shared<StaticEndpoint>("https://svc.example.test")) {
  // One clock drives connector delays, the time source and sleeping, so a single advance moves all
  // three.
  connector->clock = clock;
}

RuntimePlugins TestClient::plugins() const {
  RuntimeComponentsBuilder client("test_client");
  // A non-null strategy replaces the scripted retry strategy.
  if (strategy) {
    client.set_retry_strategy(strategy);
  } else {
    client.set_retry_strategy(retry);
  }
  client.set_identity_cache(std::make_shared<NoCacheIdentityCache>());
  client.set_time_source(std::make_shared<ManualTimeSource>(clock));
  // Without with_sleep no sleep implementation is registered.
  if (with_sleep) client.set_sleep_impl(std::make_shared<ManualSleep>(clock));
  if (with_http_client) client.set_http_client(http_client);
  for (const auto& i : client_interceptors) client.push_interceptor(i);
  Layer client_layer("test_client");
  client_layer.store_put(timeouts);
  // timeouts is always stored; retry_config only when present.
  if (retry_config) client_layer.store_put(*retry_config);
  if (combined_orchestration) client_layer.store_put(AuthSchemeAndEndpointOrchestrationV2{});

  RuntimeComponentsBuilder op("TestOperation");
  op.set_auth_scheme_option_resolver(std::make_shared<StaticAuthOptions>(auth_options));
  if (endpoint_override) {
    op.set_endpoint_resolver(endpoint_override);
  } else {
    op.set_endpoint_resolver(endpoint_resolver);
  }
  // The params interceptor is pushed before any operation interceptors supplied by the test.
  op.push_interceptor(SharedInterceptor::permanent(std::make_shared<EndpointParamsInterceptor>()));
  for (const auto& i : operation_interceptors) op.push_interceptor(i);
  Layer op_layer("TestOperation");
  // Uses EchoSerializer whenever no serializer is set.
  op_layer.store_put(serializer ? SharedRequestSerializer(serializer)
                                : SharedRequestSerializer(std::make_shared<EchoSerializer>()));
  op_layer.store_put(SharedResponseDeserializer(std::make_shared<EchoDeserializer>()));
  op_layer.store_put(AuthSchemeOptionResolverParams(std::string("auth params")));
  op_layer.store_put(EndpointResolverParams(std::string("params")));
  op_layer.store_put(Metadata{"TestOperation", "Test"});
  if (sensitive_output) op_layer.store_put(SensitiveOutput{});

  RuntimePlugins plugins;
  plugins.with_client_plugin(StaticRuntimePlugin()
                                 .with_config(std::move(client_layer).freeze())
                                 .with_runtime_components(std::move(client)));
  // NoAuthRuntimePlugin is added after the static client plugin, and extra client plugins after
  // both.
  plugins.with_client_plugin(NoAuthRuntimePlugin());
  for (const auto& p : extra_client_plugins) plugins.with_client_plugin(p);
  plugins.with_operation_plugin(StaticRuntimePlugin()
                                    .with_config(std::move(op_layer).freeze())
                                    .with_runtime_components(std::move(op)));
  return plugins;
}

std::expected<InterceptorContext, SdkError> TestClient::call(std::string payload) {
  // Plugins are rebuilt on every call, so field changes made between calls take effect.
  RuntimePlugins p = plugins();
  TypeErasedBox input = TypeErasedBox::make(TestInput{std::move(payload)});
  return run(invoke_with_stop_point(std::move(input), p, StopPoint::None));
}

std::expected<std::string, SdkError> TestClient::call_output(std::string payload) {
  auto ctx = call(std::move(payload));
  // Errors from invocation and from finalize are passed through unchanged.
  if (!ctx) return std::unexpected(std::move(ctx).error());
  auto out = finalize(std::move(*ctx));
  if (!out) return std::unexpected(std::move(out).error());
  auto typed = std::move(*out).downcast<TestOutput>();
  // A wrong output type is treated as an invariant failure, not returned as an SdkError.
  if (!typed) invariant_failed("correct output type");
  return typed->body;
}

}  // namespace forgel::orchestrator::testing
