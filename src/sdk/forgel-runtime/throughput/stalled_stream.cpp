/*
 * Wraps the operation's request and response bodies in the minimum-throughput wrappers held in
 * bodies_. The transmit hook runs only when upload protection is on and the request body is not
 * known to be empty. It puts a shared upload log into the bag's interceptor state and wraps the
 * body so that it records into that log. The deserialization hook runs when download protection is
 * on and wraps the response body with a copy of the settings. Both hooks fail with an error when a
 * sleep implementation or a time source is missing.
 */
#include "sdk/forgel-runtime/throughput/stalled_stream.h"

#include <boost/asio/awaitable.hpp>
#include "sdk/forgel-runtime-api/log.h"
#include "sdk/forgel-runtime-api/runtime_components.h"

#include "sdk/forgel-types/body_stream.h"

namespace forgel {

namespace {

constexpr std::string_view kStalledStreamTarget =
    "nimbra_forgel_runtime::client::stalled_stream_protection";

// The sleep implementation and the time source that protection needs, or the error that names the
// one missing. Each handle is copied once, for the wrapper that keeps it.
struct Dependencies {
  SharedAsyncSleep sleep;
  SharedTimeSource time;
};
// The sleep is checked before the time source, so when both are missing the error names the sleep.
std::expected<Dependencies, BoxError> dependencies(const RuntimeComponents& components) {
  if (components.sleep_impl_ptr() == nullptr) {
    return std::unexpected(box_error(
        "An async sleep implementation is required when stalled stream protection is enabled"));
  }
  if (components.time_source_ptr() == nullptr) {
    return std::unexpected(
        box_error("A time source is required when stalled stream protection is enabled"));
  }
  // Dereferenced only after both pointer checks above have passed.
  return Dependencies{*components.sleep_impl(), *components.time_source()};
}

}  // namespace

HookResult StalledStreamProtectionInterceptor::modify_before_transmit(
    InterceptorContext& ctx, const RuntimeComponents& components, ConfigBag& config) {
  const auto* settings = config.load<StalledStreamProtectionConfig>();
  // With no config, or with upload protection off, the hook returns success and leaves the body
  // unwrapped.
  if (settings == nullptr || !settings->upload_enabled) return {};
  Request* request = ctx.request_mut();
  if (request == nullptr) {
    invariant_failed("`request` wasn't set in the underlying interceptor context. This is a bug.");
  }
  // Only a known length of zero skips the wrapping; an unknown length (nullopt) compares unequal
  // to optional(0), so such a body is still wrapped.
  if (request->body.content_length() == std::optional<std::uint64_t>(0)) {
    if (log::enabled(log::Level::Trace)) {
      log::emit(log::Level::Trace, kStalledStreamTarget,
                "skipping stalled stream protection for zero length request body");
    }
    return {};
  }
  // Done after the zero-length skip, so an empty body never fails for a missing sleep or time
  // source.
  auto deps = dependencies(components);
  if (!deps) return std::unexpected(std::move(deps.error()));
  // Copies of a SharedUploadLog share one state, so the copy stored in the bag and the copy
  // captured by the wrapper see the same bins.
  SharedUploadLog upload_log(std::chrono::seconds(1), deps->time->now());
  config.interceptor_state().store_put(upload_log);
  if (log::enabled(log::Level::Trace)) {
    log::emit(log::Level::Trace, kStalledStreamTarget,
              "adding stalled stream protection to request body");
  }
  // Everything is captured by value, so the wrapper does not depend on this hook's locals or on
  // the bag's pointers once the hook has returned.
  request->body = SdkBody::map_preserve_contents(
      request->body.take(),
      [wrap = bodies_.upload, sleep = std::move(deps->sleep), time = std::move(deps->time),
       upload_log = std::move(upload_log)](SdkBody&& inner) {
        return wrap(std::move(inner), sleep, time, upload_log);
      });
  return {};
}

HookResult StalledStreamProtectionInterceptor::modify_before_deserialization(
    InterceptorContext& ctx, const RuntimeComponents& components, ConfigBag& config) {
  const auto* settings = config.load<StalledStreamProtectionConfig>();
  if (settings == nullptr || !settings->download_enabled) return {};
  // Checked before the response is fetched; on failure the body stays unwrapped.
  auto deps = dependencies(components);
  if (!deps) return std::unexpected(std::move(deps.error()));
  if (log::enabled(log::Level::Trace)) {
    log::emit(log::Level::Trace, kStalledStreamTarget,
              "adding stalled stream protection to response body");
  }
  Response* response = ctx.response_mut();
  if (response == nullptr) {
    invariant_failed(
        "`response_mut` wasn't set in the underlying interceptor context. This is a bug.");
  }
  // The settings are copied into the closure instead of keeping the pointer into the bag.
  response->body = SdkBody::map_preserve_contents(
      response->body.take(),
      [wrap = bodies_.download, sleep = std::move(deps->sleep), time = std::move(deps->time),
       copy = *settings](SdkBody&& inner) { return wrap(std::move(inner), sleep, time, copy); });
  return {};
}

}  // namespace forgel
