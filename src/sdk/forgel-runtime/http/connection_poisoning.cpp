/*
 * Poisons the connection of an attempt that failed with a transient error. Before transmit, an
 * empty CaptureForgelConnection goes into the request extensions and into the interceptor state.
 * After deserialization the retry classifiers run, and a transient-error verdict, when the
 * reconnect mode allows it, poisons the captured connection's metadata. Within an attempt the two
 * hooks must run in that order, because the second finds the capture through the bag.
 */
#include "sdk/forgel-runtime/http/connection_poisoning.h"

#include "sdk/forgel-runtime-api/connection.h"
#include "sdk/forgel-runtime-api/context.h"
#include "sdk/forgel-runtime-api/log.h"
#include "sdk/forgel-runtime-api/retry.h"
#include "sdk/forgel-runtime-api/runtime_components.h"
#include "sdk/forgel-types/retry_config.h"

namespace forgel {

namespace {

constexpr std::string_view kConnectionPoisoningTarget =
    "nimbra_forgel_runtime::client::http::connection_poisoning";

// The capture of the current attempt, kept in the interceptor state between the two hooks.
struct AttemptCapture {
  CaptureForgelConnection capture;
  static constexpr std::string_view kTypeName =
      "nimbra_forgel_runtime_api::client::connection::CaptureForgelConnection";
};
void debug_fmt(DebugFormatter& f, const AttemptCapture& c) { debug_fmt(f, c.capture); }

// With no RetryConfig the mode defaults to reconnecting on transient errors. Retry spec V2_1
// overrides whatever mode is configured with ReuseAllConnections, which turns poisoning off.
ReconnectMode reconnect_mode(const ConfigBag& config) {
  const RetryConfig* retry = config.load<RetryConfig>();
  if (retry == nullptr) return ReconnectMode::ReconnectOnTransientError;
  if (retry->retry_spec && retry->retry_spec->version == RetrySpecVersion::V2_1) {
    return ReconnectMode::ReuseAllConnections;
  }
  return retry->reconnect_mode;
}

}  // namespace

HookResult ConnectionPoisoningInterceptor::modify_before_transmit(InterceptorContext& ctx,
                                                                  const RuntimeComponents&,
                                                                  ConfigBag& config) {
  Request* request = ctx.request_mut();
  if (request == nullptr) {
    invariant_failed(
        "`request_mut` wasn't set in the underlying interceptor context. This is a bug.");
  }
  CaptureForgelConnection capture;
  // The capture goes both into the request, where the HTTP connector can fill it, and into the
  // interceptor state, where read_after_deserialization looks it up.
  request->extensions.insert(capture);
  config.interceptor_state().store_put(AttemptCapture{capture});
  return {};
}

HookResult ConnectionPoisoningInterceptor::read_after_deserialization(
    const InterceptorContext& ctx, const RuntimeComponents& components, ConfigBag& config) {
  // The classifiers run even when poisoning is off. Only an exact transient_error verdict together
  // with ReconnectOnTransientError goes on; any other verdict leaves the connection alone.
  const bool poison = reconnect_mode(config) == ReconnectMode::ReconnectOnTransientError;
  const AttemptCapture* capture = config.load<AttemptCapture>();
  const RetryAction verdict = run_retry_classifiers(components.retry_classifiers(), ctx);
  if (verdict != RetryAction::transient_error() || !poison) return {};
  log::emit(log::Level::Debug, kConnectionPoisoningTarget,
            "received a transient error, marking the connection for closure...");
  std::optional<ConnectionMetadata> metadata;
  if (capture != nullptr) metadata = capture->capture.get();
  // Either no capture was stored or the connector never set a connection on it. This is logged as
  // an error, but the hook still succeeds, so the attempt's outcome is unchanged.
  if (!metadata) {
    log::emit(log::Level::Error, kConnectionPoisoningTarget,
              "unable to mark the connection for closure because no connection was found! The "
              "underlying HTTP connector never set a connection.");
    return {};
  }
  metadata->poison();
  log::emit(log::Level::Debug, kConnectionPoisoningTarget, "the connection was marked for closure");
  return {};
}

}  // namespace forgel
