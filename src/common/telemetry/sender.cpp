/*
 * Turns telemetry settings into a sender plan, encodes requests and delivers them. plan_sender
 * checks consent first, then picks the mode from the capability and the dry-run switch, and builds
 * the endpoint from a valid https override or else from the region and FIPS switch; consented
 * later filters records by payload type. send encodes the request (JSON in dry run, CBOR
 * otherwise) and rejects oversized bodies. It then either logs the request or runs up to
 * kAttemptsPerSend attempts, each raced against the sender's sleep, retrying only transient
 * failures after the service's delay plus random jitter.
 */
#include "common/telemetry/sender.h"

#include <fmt/format.h>

#include <random>

#include "async/coro.h"
#include "async/timeout.h"
#include "base/debug.h"
#include "base/number_text.h"
#include "base/utf8.h"
#include "common/logging/log.h"
#include "common/telemetry/cbor.h"

namespace keystead::telemetry {
namespace {

bool starts_with_https(std::string_view text) {
  constexpr std::string_view kScheme = "https://";
  if (text.size() < kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return false;
  }
  return true;
}

// Any request that doesn't hold a DiscoveryPayload is labelled as automation in the summary line.
std::string_view payload_text(const TelemetryRequest& request) {
  return std::holds_alternative<DiscoveryPayload>(request.telemetry)
             ? log_text(PayloadType::cert_discovery)
             : log_text(PayloadType::cert_automation);
}

}  // namespace

std::string debug_string(const SendError& e) {
  return fmt::format("{}({})", e.kind == SendError::Kind::Transient ? "Transient" : "Rejected",
                     base::debug_quoted(e.reason));
}

// A vaultra sender consents only to metrics batches. For any other capability, discovery records
// follow the discovery switch and every other payload type follows the automation switch.
bool consented(const TelemetrySender& sender, PayloadType type) noexcept {
  if (sender.capability == Capability::vaultra)
    return type == PayloadType::metrics_batch && sender.settings.vaultra_consent;
  return type == PayloadType::cert_discovery ? sender.settings.sgl_discovery_consent
                                             : sender.settings.sgl_automation_consent;
}

std::optional<SenderPlan> plan_sender(const TelemetrySettings& settings, Capability capability,
                                      bool has_credentials,
                                      const std::optional<std::string>& region, bool use_fips,
                                      const std::optional<std::string>& override_value) {
  // Consent is checked before anything else, so a sender with no consent returns without logging a
  // warning.
  if (capability == Capability::vaultra && !settings.vaultra_consent) return std::nullopt;
  if (capability == Capability::sgl && !settings.sgl_automation_consent &&
      !settings.sgl_discovery_consent)
    return std::nullopt;
  SenderPlan plan;
  // Only the sgl capability sends for real; the other capability logs summaries unless dry run
  // applies.
  if (capability == Capability::sgl)
    plan.mode = settings.dry_run ? SenderMode::DryRun : SenderMode::Send;
  else
    plan.mode = settings.dry_run ? SenderMode::DryRun : SenderMode::SummaryOnly;

  std::optional<std::string> override_text;
  // An override that isn't valid UTF-8 is dropped as if the variable were unset: trimmed stays
  // empty, so no warning is logged for it.
  if (override_value && base::is_valid_utf8(*override_value)) override_text = override_value;

  if (!has_credentials || !region) {
    logging::warn(kSenderTarget,
                  "Telemetry is off: the Nimbra SDK config has no credentials or region");
    return std::nullopt;
  }
  if (!is_valid_region(*region)) {
    logging::warn(kSenderTarget, "Telemetry is off: {} is not a region name",
                  base::debug_quoted(*region));
    return std::nullopt;
  }

  std::string endpoint;
  // Unicode white space around the override is trimmed before the scheme test, so a value with a
  // trailing newline still counts as https.
  std::string_view trimmed =
      override_text ? base::trim_unicode_white_space(*override_text) : std::string_view{};
  if (!trimmed.empty() && starts_with_https(trimmed)) {
    endpoint = trimmed;
    logging::info(kSenderTarget, "Telemetry: sending to {}, set by {}", endpoint,
                  kEndpointOverrideVariable);
  } else {
    if (!trimmed.empty())
      logging::warn(kSenderTarget, "Telemetry: ignoring {}, which isn't an https:// endpoint",
                    kEndpointOverrideVariable);
    // The default host joins the FIPS or plain service label, the region and the shared domain; a
    // valid override replaces all of it.
    endpoint =
        fmt::format("https://{}.{}.{}", use_fips ? "workload-telemetry-fips" : "workload-telemetry",
                    *region, kDualStackServiceDomain);
  }
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  // The trailing slashes were stripped just above, so an override ending in one or more '/' leaves
  // no doubled slash before the operation path.
  endpoint += kOperationPath;
  plan.endpoint = std::move(endpoint);

  std::string_view cap = log_text(capability);
  // Send mode logs nothing here; only the dry-run and summary-only modes warn, once, at planning
  // time.
  if (plan.mode == SenderMode::DryRun) {
    logging::warn(kSenderTarget,
                  "Telemetry dry run for {}: records aren't sent; each request is written to the "
                  "*_telemetry_dryrun.log file next to the provider log as it would be sent, or to "
                  "the console when log_to_file is false, queued records when the drain flushes "
                  "(about hourly) and at shutdown",
                  cap);
  } else if (plan.mode == SenderMode::SummaryOnly) {
    logging::warn(kSenderTarget,
                  "Telemetry for {}: this release doesn't send its telemetry yet: each request is "
                  "logged as a one-line summary, and a record type not in the request's shape is "
                  "dropped",
                  cap);
  }
  return plan;
}

// In dry run the JSON text is copied into the byte vector, so the size check and the dry-run log
// see exactly what would be written. Errors from either encoder become Serialization errors.
std::expected<std::vector<std::uint8_t>, TelemetryError> encode_request(
    const TelemetrySender& sender, const TelemetryRequest& request) {
  if (sender.mode == SenderMode::DryRun) {
    std::string text;
    text.reserve(128);
    if (auto r = write_telemetry_request_json(request, text); !r)
      return std::unexpected(TelemetryError(TelemetryErrorKind::Serialization, r.error().message));
    return std::vector<std::uint8_t>(text.begin(), text.end());
  }
  std::vector<std::uint8_t> out;
  if (auto r = build_telemetry_request(request, out); !r)
    return std::unexpected(TelemetryError(TelemetryErrorKind::Serialization, r.error().message));
  return out;
}

void log_dry_run_line(std::string_view bytes) {
  // The level is checked first, so the lossy UTF-8 copy is made only when the line will be
  // written.
  if (!logging::enabled(logging::Level::Info, kDryRunTarget)) return;
  logging::write(logging::Level::Info, kDryRunTarget, base::from_utf8_lossy(bytes));
}

double random_fraction() {
  // One generator per thread, seeded once from the random device, so callers on different threads
  // share no state.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  // Keeps the top 52 bits and scales them by 2^-52. The largest result is (2^52 - 1) / 2^52, so
  // 1.0 is never returned.
  return static_cast<double>(generator() >> 12) * 0x1.0p-52;
}

// The sender, request and key are taken by value, so the coroutine frame owns them across every
// suspension.
async::Future<std::expected<void, SendError>> send(TelemetrySender sender, TelemetryRequest request,
                                                   std::string key) {
  auto encoded = encode_request(sender, request);
  if (!encoded)
    co_return std::unexpected(SendError::rejected(
        fmt::format("could not serialize the request: {}", encoded.error().text())));
  // The size limit is checked before the mode branches, so an oversized request is Rejected in
  // dry-run and summary-only modes too.
  if (encoded->size() > kMaxRequestBytes)
    co_return std::unexpected(SendError::rejected(fmt::format(
        "the request is {} bytes, over the {}-byte limit", encoded->size(), kMaxRequestBytes)));
  if (sender.mode == SenderMode::SummaryOnly) {
    logging::info(kSenderTarget, "Telemetry (not sent): {} request {} ({} bytes)",
                  payload_text(request), key, encoded->size());
    co_return std::expected<void, SendError>{};
  }
  if (sender.mode == SenderMode::DryRun) {
    log_dry_run_line(
        std::string_view(reinterpret_cast<const char*>(encoded->data()), encoded->size()));
    co_return std::expected<void, SendError>{};
  }

  // The body is built once and handed to every attempt.
  auto body = forgel::Bytes::from_vec(std::move(*encoded));
  for (int n = 1;; ++n) {
    auto work = sender.call->attempt(body);
    auto limit = sender.sleep->sleep(kAttemptTimeLimit);
    // The attempt races the sleep. An empty result means the time limit won, which is treated as a
    // transient failure with no requested delay.
    auto raced = async::run_with_timeout(std::move(work), std::move(limit));
    std::optional<AttemptOutcome> finished = co_await std::move(raced);
    AttemptOutcome outcome =
        finished
            ? std::move(*finished)
            : AttemptOutcome{SendError::transient(fmt::format(
                                 "no response within {}", base::duration_text(kAttemptTimeLimit))),
                             0};
    if (!outcome.error) {
      logging::debug(kSenderTarget, "Telemetry: request {} sent on attempt {} of {}", key, n,
                     kAttemptsPerSend);
      co_return std::expected<void, SendError>{};
    }
    // Only transient failures retry, and only while n < kAttemptsPerSend, so there are at most
    // three attempts. The wait is the service's retry-after plus jitter uniform in [0, 2^(n-1))
    // seconds. With a retry-after of 5 and a fraction of 0.5, attempt 1 waits 5.5 s and attempt 2
    // waits 6 s.
    if (outcome.error->kind == SendError::Kind::Transient && n < kAttemptsPerSend) {
      const double base = static_cast<double>(1u << (n - 1));
      auto jitter = std::chrono::nanoseconds(
          static_cast<std::int64_t>(std::llround(base * random_fraction() * 1e9)));
      auto delay =
          std::chrono::nanoseconds(std::chrono::seconds(outcome.retry_after_seconds)) + jitter;
      logging::debug(
          kSenderTarget, "Telemetry: attempt {} of {} at request {} failed, retrying in {}: {}", n,
          kAttemptsPerSend, key, base::duration_text(delay), debug_string(*outcome.error));
      auto wait = sender.sleep->sleep(delay);
      co_await std::move(wait);
      continue;
    }
    // A Rejected error, or a transient one on the last attempt, is returned as it is.
    logging::debug(kSenderTarget,
                   "Telemetry: attempt {} of {} at request {} failed, not retrying: {}", n,
                   kAttemptsPerSend, key, debug_string(*outcome.error));
    co_return std::unexpected(std::move(*outcome.error));
  }
}

}  // namespace keystead::telemetry
