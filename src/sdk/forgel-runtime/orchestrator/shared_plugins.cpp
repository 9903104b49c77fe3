/*
 * Implements three small runtime plugins. The no-auth plugin registers an identity resolver and an
 * auth scheme under kNoAuthSchemeId; they yield an empty identity and sign nothing. The
 * content-length plugin's interceptor marks GET requests before transmit. When a request is
 * marked, it wraps the response body so its length is checked against a single parseable
 * content-length header. The metrics plugin stores histograms and Metadata in its config layer,
 * and its interceptor keeps a MeasurementsContainer in interceptor state from
 * read_before_execution on; durations are recorded only when telemetry, Metadata and a clock that
 * has not gone backwards are all present.
 */
#include "sdk/forgel-runtime/orchestrator/shared_plugins.h"

#include <boost/asio/awaitable.hpp>

#include "sdk/forgel-runtime/orchestrator/content_length.h"
#include "sdk/forgel-runtime/orchestrator/log.h"

namespace forgel::orchestrator {

// ---- No-auth scheme -----------------------------------------------------------------------

void NoAuthScheme::fmt_debug(DebugFormatter& f) const {
  // The signer is named by a fixed string rather than by formatting the signer member.
  DebugStruct(f, "NoAuthScheme").field_raw("signer", "NoAuthSigner").finish();
}

base::Awaitable<IdentityResult> NoAuthIdentityResolver::resolve_identity(const RuntimeComponents&,
                                                                         const ConfigBag&) const {
  // Completes with a NoAuthIdentity straight away; nothing on this path can fail.
  co_return Identity(NoAuthIdentity{}, std::nullopt);
}

// The builder is filled once here and handed back by runtime_components. The resolver is keyed by
// kNoAuthSchemeId so it pairs with the scheme pushed next.
NoAuthRuntimePlugin::NoAuthRuntimePlugin() : builder_("NoAuthRuntimePlugin") {
  builder_.push_identity_resolver(
      kNoAuthSchemeId, SharedIdentityResolver(std::make_shared<const NoAuthIdentityResolver>()));
  builder_.push_auth_scheme(std::make_shared<const NoAuthScheme>());
}

void NoAuthRuntimePlugin::fmt_debug(DebugFormatter& f) const {
  DebugTuple(f, "NoAuthRuntimePlugin").field(builder_).finish();
}

// ---- Content-length enforcement -----------------------------------------------------------

void debug_fmt(DebugFormatter& f, const EnableContentLengthEnforcement&) {
  f.write("EnableContentLengthEnforcement");
}

// Only the request method decides enforcement. A GET stores the marker in interceptor state for
// modify_before_deserialization to find; any other method leaves it absent.
HookResult EnforceContentLengthInterceptor::read_before_transmit(const InterceptorContext& ctx,
                                                                 const RuntimeComponents&,
                                                                 ConfigBag& config) {
  const Request* request = ctx.request();
  // A missing request before transmit is treated as a broken invariant, not as an error to return.
  if (request == nullptr) {
    invariant_failed("`request` wasn't set in the underlying interceptor context. This is a bug.");
  }
  if (request->method == "GET") {
    config.interceptor_state().store_put(EnableContentLengthEnforcement{});
  }
  return {};
}

HookResult EnforceContentLengthInterceptor::modify_before_deserialization(InterceptorContext& ctx,
                                                                          const RuntimeComponents&,
                                                                          ConfigBag& config) {
  // Without the marker, as for every non-GET request, the response is left untouched.
  if (config.load<EnableContentLengthEnforcement>() == nullptr) return {};
  Response* response = ctx.response_mut();
  if (response == nullptr) {
    invariant_failed("`response` wasn't set in the underlying interceptor context. This is a bug.");
  }
  // Gathers every content-length value so that duplicates can be told apart from a single header.
  const auto values = response->headers.get_all("content-length");
  if (values.empty()) {
    log::write(log::Level::Trace, log::kContentLength,
               "No content length header was set. Will not validate content length");
    return {};
  }
  constexpr std::string_view kWarn =
      "could not parse content length from content-length header. This header will be ignored";
  // Two or more headers, even with equal values, are logged and ignored; the body goes unchecked
  // rather than failing the call.
  if (values.size() > 1) {
    log::write(log::Level::Warn, log::kContentLength, std::string(kWarn),
               {{"err", debug_string(std::string_view(
                            "Found multiple content length headers. This is invalid"))}});
    return {};
  }
  // A value that fails to parse is logged with the parse error and likewise skipped.
  auto length = parse_content_length(values.front());
  if (!length) {
    log::write(log::Level::Warn, log::kContentLength, std::string(kWarn),
               {{"err", debug_string(length.error())}});
    return {};
  }
  log::write(log::Level::Trace, log::kContentLength,
             "Wrapping response body in content-length enforcement.",
             {{"expected_length", std::to_string(*length)}});
  // The body is taken out of the response and put back wrapped, so later reads go through the
  // check against *length.
  response->body = enforce_content_length(response->body.take(), *length);
  return {};
}

BuilderRef EnforceContentLengthRuntimePlugin::runtime_components(
    const RuntimeComponentsBuilder&) const {
  // Ignores the builder passed in and builds a fresh one on each call, holding only the
  // enforcement interceptor.
  RuntimeComponentsBuilder b("EnforceContentLength");
  b.push_interceptor(
      SharedInterceptor::permanent(std::make_shared<EnforceContentLengthInterceptor>()));
  return b;
}

// ---- Client metrics -----------------------------------------------------------------------

void debug_fmt(DebugFormatter& f, const OperationTelemetry& t) {
  DebugStruct(f, "OperationTelemetry")
      .field_raw("operation_duration",
                 t.operation_duration ? t.operation_duration->debug_name() : "None")
      .field_raw("attempt_duration", t.attempt_duration ? t.attempt_duration->debug_name() : "None")
      .finish();
}

void debug_fmt(DebugFormatter& f, const MeasurementsContainer& m) {
  // Each time is shown as its Duration since the epoch; attempt_start reads as zero until the
  // first attempt sets it.
  auto secs = [](SystemTime t) {
    return std::chrono::duration_cast<Duration>(t.time_since_epoch());
  };
  DebugStruct(f, "MeasurementsContainer")
      .field("call_start", secs(m.call_start))
      .field("attempts", m.attempts)
      .field("attempt_start", secs(m.attempt_start))
      .finish();
}

void MetricsInterceptor::fmt_debug(DebugFormatter& f) const {
  DebugStruct s(f, "MetricsInterceptor");
  s.field_erased("time_source", time_source_.get(), [](const void* p, DebugFormatter& fm) {
    fm.write("SharedTimeSource(");
    static_cast<const TimeSource*>(p)->fmt_debug(fm);
    fm.write(")");
  });
  s.finish();
}

namespace {

// Without Metadata there are no rpc.service and rpc.method attributes, and both callers then skip
// recording.
std::optional<observability::MetricAttributes> attributes_of(const ConfigBag& config) {
  const Metadata* metadata = config.load<Metadata>();
  if (metadata == nullptr) return std::nullopt;
  observability::MetricAttributes attrs;
  attrs.set("rpc.service", metadata->service);
  attrs.set("rpc.method", metadata->operation);
  return attrs;
}

// Splits the nanosecond count into whole seconds and a remainder before converting, so the
// fraction keeps its precision; for example, 2,250,000,000 ns gives 2 + 0.25 = 2.25 seconds.
double seconds_between(SystemTime start, SystemTime end) {
  const auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(end - start);
  return static_cast<double>(d.count() / 1'000'000'000) +
         static_cast<double>(d.count() % 1'000'000'000) / 1e9;
}

}  // namespace

HookResult MetricsInterceptor::read_before_execution(const InterceptorContext&, ConfigBag& config) {
  // Starts the call clock and zeroes the attempt count; attempt_start stays at the epoch until
  // read_before_attempt sets it.
  config.interceptor_state().store_put(MeasurementsContainer{time_source_->now(), 0, SystemTime{}});
  return {};
}

HookResult MetricsInterceptor::read_before_attempt(const InterceptorContext&,
                                                   const RuntimeComponents&, ConfigBag& config) {
  // Fetched mutably from interceptor state because it is changed in place. read_before_execution
  // must have stored it first, or the invariant fails.
  MeasurementsContainer* m = config.get_mut_from_interceptor_state<MeasurementsContainer>();
  if (m == nullptr) invariant_failed("set in `read_before_execution`");
  // Counted before the attempt runs, so the first attempt is recorded as attempt 1 and the first
  // retry as attempt 2.
  m->attempts += 1;
  m->attempt_start = time_source_->now();
  return {};
}

HookResult MetricsInterceptor::read_after_attempt(const InterceptorContext&,
                                                  const RuntimeComponents&, ConfigBag& config) {
  const MeasurementsContainer* m = config.load<MeasurementsContainer>();
  if (m == nullptr) invariant_failed("set in `read_before_execution`");
  const OperationTelemetry* telemetry = config.load<OperationTelemetry>();
  // A plugin that contributed no telemetry (unreadable provider) makes this a no-op.
  if (telemetry == nullptr || !telemetry->attempt_duration) return {};
  const SystemTime now = time_source_->now();
  auto attrs = attributes_of(config);
  // Skips recording when no Metadata supplies attributes, or when the clock reads earlier than the
  // attempt start, so a negative duration is never recorded.
  if (!attrs || now < m->attempt_start) return {};
  // The attempt number is added to the service and method attributes, tagging each attempt's
  // duration separately.
  attrs->set("attempt", static_cast<std::int64_t>(m->attempts));
  telemetry->attempt_duration->record(seconds_between(m->attempt_start, now), &*attrs, nullptr);
  return {};
}

HookResult MetricsInterceptor::read_after_execution(const InterceptorContext&,
                                                    const RuntimeComponents&, ConfigBag& config) {
  const MeasurementsContainer* m = config.load<MeasurementsContainer>();
  if (m == nullptr) invariant_failed("set in `read_before_execution`");
  const OperationTelemetry* telemetry = config.load<OperationTelemetry>();
  if (telemetry == nullptr || !telemetry->operation_duration) return {};
  auto attrs = attributes_of(config);
  if (!attrs) return {};
  const SystemTime now = time_source_->now();
  // A clock that reads earlier than call_start records nothing.
  if (now < m->call_start) return {};
  // Measured from read_before_execution to now, so the value spans every attempt and the waits
  // between them.
  telemetry->operation_duration->record(seconds_between(m->call_start, now), &*attrs, nullptr);
  return {};
}

std::expected<MetricsRuntimePlugin, BoxError> MetricsRuntimePlugin::Builder::build() const {
  if (!scope_) return std::unexpected(box_error("Scope is required for MetricsRuntimePlugin."));
  // A time source counts only if one was given and its handle is set; otherwise
  // default_time_source is used.
  SharedTimeSource ts = time_source_ && *time_source_ ? *time_source_ : default_time_source();
  return MetricsRuntimePlugin(*scope_, std::move(ts), metadata_);
}

MetricsRuntimePlugin::MetricsRuntimePlugin(std::string_view scope, SharedTimeSource ts,
                                           std::optional<Metadata> m)
    : scope_(scope), time_source_(std::move(ts)), metadata_(std::move(m)) {
  // The interceptor shares the plugin's time source. The builder is made once so that
  // runtime_components can hand it back on every call.
  auto b = std::make_shared<RuntimeComponentsBuilder>("Metrics");
  b->push_interceptor(
      SharedInterceptor::permanent(std::make_shared<MetricsInterceptor>(time_source_)));
  components_ = std::move(b);
}

void MetricsRuntimePlugin::fmt_debug(DebugFormatter& f) const {
  DebugStruct(f, "MetricsRuntimePlugin")
      .field("scope", scope_)
      .field_erased("time_source", time_source_.get(),
                    [](const void* p, DebugFormatter& fm) {
                      fm.write("SharedTimeSource(");
                      static_cast<const TimeSource*>(p)->fmt_debug(fm);
                      fm.write(")");
                    })
      .field("metadata", metadata_)
      .finish();
}

std::optional<FrozenLayer> MetricsRuntimePlugin::config() const {
  // Without a global telemetry provider no layer is returned at all, so OperationTelemetry is
  // never stored and the recording hooks return early.
  auto provider = observability::global_telemetry_provider();
  if (!provider) return std::nullopt;
  // Both histograms come from the meter for this plugin's scope and are reported in seconds.
  std::shared_ptr<observability::Meter> meter =
      (*provider)->meter_provider().meter_for_scope(scope_, nullptr);
  OperationTelemetry telemetry{
      meter->new_histogram("forgel.client.call.duration",
                           "Overall call duration (including retries and time to send or "
                           "receive request and response body)",
                           "s"),
      meter->new_histogram("forgel.client.call.attempt.duration",
                           "The time it takes to connect to the service, send the request, and "
                           "get back HTTP status code and headers (including time queued waiting "
                           "to be sent)",
                           "s")};
  Layer layer("Metrics");
  layer.store_put(std::move(telemetry));
  // Metadata is stored only when the builder was given some; without it attributes_of yields
  // nothing and no durations are recorded.
  if (metadata_) layer.store_put(*metadata_);
  return std::move(layer).freeze();
}

BuilderRef MetricsRuntimePlugin::runtime_components(const RuntimeComponentsBuilder&) const {
  // Hands back the builder made in the constructor, ignoring the one passed in.
  return *components_;
}

}  // namespace forgel::orchestrator
