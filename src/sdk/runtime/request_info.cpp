/*
 * Builds the per-attempt "qel-sdk-request" header and measures how far the service's Date header
 * runs ahead of the local clock. The skew interceptor runs before each response is deserialized
 * and stores a ServiceClockSkew in interceptor state. At transmit, the request-info interceptor
 * adds the stored skew and the read timeout to the current time to form a give-up time. Without a
 * stored skew, read timeout or timeout config, the ttl part is dropped, while the attempt part is
 * always written.
 */
#include "sdk/runtime/request_info.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>

#include "sdk/forgel-runtime-api/log.h"
#include "sdk/forgel-runtime-api/retry.h"
#include "sdk/forgel-runtime-api/runtime_components.h"
#include "sdk/forgel-types/date_time.h"
#include "sdk/forgel-types/retry_config.h"

namespace nimbra::runtime {

void debug_fmt(forgel::DebugFormatter& f, const ServiceClockSkew& s) {
  forgel::DebugStruct(f, "ServiceClockSkew").field("inner", s.inner).finish();
}

namespace {

// Returns the give-up instant as compact RFC 3339 text, or nothing when an input is missing or a
// sum overflows. For example, a read timeout of 5 s and a skew of 2 s put the instant 7 s after
// now, and removing every '-' and ':' turns YYYY-MM-DDThh:mm:ssZ into YYYYMMDDThhmmssZ.
std::optional<std::string> ttl_text(const forgel::ConfigBag& config, forgel::SystemTime now) {
  const auto* timeouts = config.load<forgel::TimeoutConfig>();
  if (timeouts == nullptr) return std::nullopt;
  const auto read = timeouts->read_timeout.value();
  if (!read) return std::nullopt;
  const auto* skew = config.load<ServiceClockSkew>();
  if (skew == nullptr) return std::nullopt;
  using Ns = forgel::Duration;
  // The sums are checked in 128 bits, so a huge timeout or a skew clamped to Duration::max yields
  // no ttl instead of a wrapped nanosecond count.
  constexpr __int128 kMax = std::numeric_limits<Ns::rep>::max();
  const __int128 sum128 = static_cast<__int128>(read->count()) + skew->inner.count();
  if (sum128 > kMax) return std::nullopt;
  const Ns sum(static_cast<Ns::rep>(sum128));
  const auto now_ns = std::chrono::duration_cast<Ns>(now.time_since_epoch()).count();
  if (static_cast<__int128>(now_ns) + sum128 > kMax) return std::nullopt;
  const forgel::SystemTime instant =
      now + std::chrono::duration_cast<forgel::SystemTime::duration>(sum);
  // Rebuilding from whole seconds truncates the instant, so the text carries no fraction of a
  // second.
  const forgel::DateTime dt =
      forgel::DateTime::from_secs(forgel::DateTime::from_system_time(instant).secs());
  auto text = dt.fmt(forgel::TimestampFormat::Rfc3339);
  if (!text) return std::nullopt;
  std::string out;
  for (char c : *text)
    if (c != '-' && c != ':') out += c;
  return out;
}

}  // namespace

forgel::HookResult RequestInfoInterceptor::modify_before_transmit(
    forgel::InterceptorContext& ctx, const forgel::RuntimeComponents& components,
    forgel::ConfigBag& config) {
  // The time source is required even when no ttl can be formed, and its absence fails the attempt.
  auto ts = components.time_source();
  if (!ts) return std::unexpected(forgel::box_error("A timesource must be provided"));
  std::string value;
  // When present, the ttl leads, as in "ttl=...; attempt=2; max=3". Without RequestAttempts the
  // attempt reads 0, and without RetryConfig the max part is left off.
  if (auto ttl = ttl_text(config, (*ts)->now())) value = "ttl=" + *ttl + "; ";
  const auto* attempts = config.load<forgel::RequestAttempts>();
  value += "attempt=" + std::to_string(attempts ? attempts->attempts : 0);
  if (const auto* retry = config.load<forgel::RetryConfig>()) {
    value += "; max=" + std::to_string(retry->max_attempts);
  }
  forgel::Request* request = ctx.request_mut();
  if (request == nullptr) {
    forgel::invariant_failed(
        "`request_mut` wasn't set in the underlying interceptor context. This is a bug.");
  }
  // A value the header map rejects becomes an HttpError that fails the hook.
  auto r = request->headers.try_insert("qel-sdk-request", value);
  if (!r) return std::unexpected(std::make_unique<forgel::HttpError>(std::move(r.error())));
  return {};
}

forgel::HookResult ServiceClockSkewInterceptor::modify_before_deserialization(
    forgel::InterceptorContext& ctx, const forgel::RuntimeComponents& components,
    forgel::ConfigBag& config) {
  auto ts = components.time_source();
  if (!ts) {
    return std::unexpected(forgel::box_error("a time source is required (service clock skew)"));
  }
  // The local receive time, compared below against the server's Date header.
  const forgel::DateTime received = forgel::DateTime::from_system_time((*ts)->now());
  const forgel::Response* response = ctx.response();
  if (response == nullptr) {
    forgel::invariant_failed(
        "`response` wasn't set in the underlying interceptor context. This is a bug.");
  }
  std::string error;
  std::optional<forgel::DateTime> sent;
  // A missing or unparseable Date header is only logged at trace level. The hook still succeeds,
  // and any skew stored earlier stays as it was.
  if (auto date = response->headers.get("date")) {
    auto parsed = forgel::DateTime::from_str(*date, forgel::TimestampFormat::HttpDate);
    if (parsed) {
      sent = *parsed;
    } else {
      error = parsed.error().to_string();
    }
  } else {
    error = "Response from server does not include a `date` header";
  }
  if (!sent) {
    forgel::log::emit(forgel::log::Level::Trace, "nimbra_runtime::service_clock_skew",
                      "failed to calculate clock skew of service from response: " + error +
                          ". Ignoring this error...");
    return {};
  }
  // Only a server clock ahead of ours counts, and a server behind ours gives zero. For example,
  // Date 10:00:05 received at 10:00:02 gives 3 s, and the reverse gives 0.
  const double skew = std::max(0.0, sent->as_secs_f64() - received.as_secs_f64());
  // A date centuries ahead (a hostile or broken server) is more than a nanosecond count holds;
  // converting it would be undefined, so it is held at the largest duration, which leaves the
  // give-up time out as unrepresentable.
  const std::chrono::duration<double> skew_secs(skew);
  const auto d = skew_secs >= std::chrono::duration<double>(forgel::Duration::max())
                     ? forgel::Duration::max()
                     : std::chrono::duration_cast<forgel::Duration>(skew_secs);
  config.interceptor_state().store_put(ServiceClockSkew{d});
  return {};
}

}  // namespace nimbra::runtime
