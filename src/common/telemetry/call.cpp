/*
 * Makes one HTTP attempt to send a telemetry batch and turns the result into an AttemptOutcome.
 * attempt reuses cached credentials until their reuse time or loads new ones, builds a POST with
 * rpc-v2-cbor headers and signs it through sign_telemetry_request. It then sends the request
 * through the connector and, for a non-2xx reply, may read a small CBOR error body before
 * classify_error_reply sorts the reply into a transient or rejected SendError with a delay. The
 * credential cache is read and written under its own mutex, and the lock is never held across a
 * co_await.
 */
#include "common/telemetry/call.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "async/coro.h"
#include "base/utf8.h"
#include "common/telemetry/cbor.h"
#include "sdk/nim4/settings.h"
#include "sdk/nim4/sign.h"

namespace keystead::telemetry {
namespace {

// Upper bound on the delay taken from a reply, whatever the server asks for.
constexpr std::uint64_t kMaxRetryAfterSeconds = 30;
// Error bodies larger than this, or of unknown length, are not read.
constexpr std::size_t kMaxErrorBody = 4096;

std::string_view connector_kind_text(forgel::ConnectorErrorKind kind) {
  switch (kind) {
    case forgel::ConnectorErrorKind::Timeout:
      return "timeout";
    case forgel::ConnectorErrorKind::User:
      return "user error";
    case forgel::ConnectorErrorKind::Io:
      return "io error";
    case forgel::ConnectorErrorKind::Other:
      break;
  }
  return "other";
}

// An optional "+", then decimal digits only, within 64 bits.
std::optional<std::uint64_t> parse_retry_after(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Checks before multiplying so the value cannot wrap: "18446744073709551616" fails at its last
    // digit, while "18446744073709551615" (the maximum) is accepted.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Only tab and printable ASCII qualify. Other header values are left out of the signature but stay
// in the request.
bool is_signable_value(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u <= 0x7E);
  });
}

// The attempt's signing step failed: `what`, then the cause's own message.
std::unexpected<TelemetryError> signing_failure(std::string_view what, std::string cause) {
  return std::unexpected(TelemetryError(TelemetryErrorKind::Signing, std::string(what),
                                        base::text_source(std::move(cause))));
}

}  // namespace

// The delay and error type are read only when the reply declares the rpc-v2-cbor protocol. A
// parsable retry-after header wins over the body's retry_after_seconds, a negative body value is
// ignored, and the result is capped: a retry-after of "120" gives 30.
AttemptOutcome classify_error_reply(std::uint16_t status, const forgel::Headers& headers,
                                    std::optional<std::span<const std::uint8_t>> body) {
  std::uint64_t delay = 0;
  std::string type;
  if (headers.get("forgel-protocol") == std::optional<std::string_view>("rpc-v2-cbor")) {
    std::optional<std::uint64_t> header_delay;
    if (auto v = headers.get("retry-after")) header_delay = parse_retry_after(*v);
    std::optional<ErrorBody> error_body;
    if (body) {
      if (auto decoded = decode_error_body(*body)) error_body = std::move(*decoded);
    }
    if (header_delay) {
      delay = *header_delay;
    } else if (error_body && error_body->retry_after_seconds &&
               *error_body->retry_after_seconds >= 0) {
      delay = static_cast<std::uint64_t>(*error_body->retry_after_seconds);
    }
    delay = std::min(delay, kMaxRetryAfterSeconds);
    if (error_body && error_body->type) type = *error_body->type;
  }
  // Keeps only the bare type name: "a.b#ThrottlingException:detail" becomes
  // "a.b#ThrottlingException" here and then "ThrottlingException".
  if (auto colon = type.find(':'); colon != std::string::npos) type.resize(colon);
  if (auto hash = type.find('#'); hash != std::string::npos) type.erase(0, hash + 1);
  // Trailing white space of any kind goes (the type is UTF-8 text from the reply).
  const std::string reason(base::trim_unicode_white_space(fmt::format("HTTP {} {}", status, type)));

  // A type that starts with "Throttling" counts as throttling whatever the status.
  const bool throttling = type.size() >= 10 && type.starts_with("Throttling");
  // Only 429, 503 and throttling replies carry the delay. 408 and other 5xx replies are transient
  // with no delay, and every other status is rejected. For example, a 500 with an empty type gives
  // reason "HTTP 500" (trailing space trimmed) and delay 0.
  if (status == 429 || throttling || status == 503)
    return AttemptOutcome{SendError::transient(reason), delay};
  if (status == 408 || (status >= 500 && status <= 599))
    return AttemptOutcome{SendError::transient(reason), 0};
  return AttemptOutcome{SendError::rejected(reason), 0};
}

// Every failure here has kind Signing with the cause's own text, including the final request
// check.
std::expected<forgel::Request, TelemetryError> sign_telemetry_request(
    const nimbra::Credentials& credentials, std::string_view region, std::string_view endpoint,
    forgel::Request request, const SharedBytes& body, std::chrono::system_clock::time_point now) {
  auto identity = nimbra::identity_from_credentials(credentials);
  auto params = nimbra::nim4::SigningParams::v4_builder()
                    .identity(identity)
                    .region(region)
                    .name(kSigningName)
                    .time(now)
                    .settings(nimbra::nim4::SigningSettings{})
                    .build();
  if (!params) return signing_failure("could not sign the request", params.error().to_string());

  // Header names and values are passed to the signer; only values that pass is_signable_value are
  // included.
  std::vector<nimbra::nim4::SignableRequest::HeaderPair> pairs;
  for (auto [name, value] : request.headers.iter()) {
    if (is_signable_value(value)) pairs.emplace_back(name, value);
  }
  auto signable = nimbra::nim4::SignableRequest::create(
      "POST", endpoint, std::move(pairs), nimbra::nim4::SignableBody::bytes(body.span()));
  if (!signable) return signing_failure("could not sign the request", signable.error().to_string());
  auto output = nimbra::nim4::sign_request(*signable, *params);
  if (!output) return signing_failure("could not sign the request", output.error().to_string());
  auto [instructions, signature] = std::move(*output).into_parts();
  // A credential text with control characters cannot become a header value: fail the attempt.
  if (auto applied =
          nimbra::nim4::apply_instructions_to_http_request(std::move(instructions), request);
      !applied)
    return signing_failure("could not sign the request", applied.error().to_string());
  // The body is attached after signing; the signature covered the same bytes through SignableBody.
  request.body = forgel::SdkBody::from_bytes(body);
  if (auto ok = request.check_convertible(); !ok)
    return signing_failure("could not build the request", ok.error().to_string());
  return request;
}

HttpTelemetryCall::HttpTelemetryCall(std::string region, std::string endpoint,
                                     forgel::SharedHttpConnector connector,
                                     nimbra::SharedCredentialsProvider credentials, WallClock clock)
    : region_(std::move(region)),
      endpoint_(std::move(endpoint)),
      connector_(std::move(connector)),
      credentials_(std::move(credentials)),
      clock_(std::move(clock)) {}

async::Future<AttemptOutcome> HttpTelemetryCall::attempt(SharedBytes body) const {
  // Reads the shared cache under its mutex and copies the entry out, so no lock is held while
  // credentials load.
  auto cache = cache_;
  std::optional<Cached> cached;
  {
    std::lock_guard lock(cache->mutex);
    cached = cache->entry;
  }
  std::optional<nimbra::Credentials> credentials;
  if (cached && clock_() < cached->reuse_until) {
    credentials = cached->credentials;
  } else {
    auto load = credentials_.provide_credentials();
    auto loaded = co_await std::move(load);
    // A credential load failure is transient with no delay.
    if (!loaded)
      co_return AttemptOutcome{
          SendError::transient(
              fmt::format("could not load Nimbra credentials: {}", loaded.error().to_string())),
          0};
    std::chrono::system_clock::time_point reuse_until;
    if (auto expiry = loaded->expiry()) {
      // Credentials are used until 10 seconds before they expire: an expiry of 12:00:00 gives
      // reuse until 11:59:50. If the subtraction wraps, the value is clamped to the expiry itself.
      reuse_until = *expiry - std::chrono::seconds(10);
      if (reuse_until > *expiry) reuse_until = *expiry;
    } else {
      // Credentials without an expiry are reused for 15 minutes from loading.
      reuse_until = clock_() + std::chrono::seconds(900);
    }
    {
      std::lock_guard lock(cache->mutex);
      // Two attempts that both miss the cache may each load credentials; the one that stores last
      // stays in the cache.
      cache->entry = Cached{*loaded, reuse_until};
    }
    credentials = std::move(*loaded);
  }

  auto uri = forgel::Uri::parse(endpoint_);
  // A bad endpoint or one with no host is rejected.
  if (!uri)
    co_return AttemptOutcome{SendError::rejected(fmt::format("could not build the request: {}",
                                                             uri.error().to_string())),
                             0};
  if (uri->authority().empty())
    co_return AttemptOutcome{
        SendError::rejected(fmt::format("endpoint has no host: {}", endpoint_)), 0};
  forgel::Request request("POST", std::move(*uri));
  request.headers.append("forgel-protocol", "rpc-v2-cbor");
  request.headers.append("content-type", "application/cbor");
  request.headers.append("accept", "application/cbor");
  // The length is the byte count of the shared body that is later attached and signed.
  request.headers.append("content-length", std::to_string(body.size()));
  request.headers.append("user-agent", kUserAgent);

  // Signs with a fresh clock reading, taken after any credential load.
  auto signed_request =
      sign_telemetry_request(*credentials, region_, endpoint_, std::move(request), body, clock_());
  if (!signed_request)
    co_return AttemptOutcome{SendError::rejected(signed_request.error().text()), 0};

  auto call = connector_->call(std::move(*signed_request));
  auto reply = co_await std::move(call);
  // Connector failures are transient and report only the kind, e.g. "could not reach the service:
  // timeout".
  if (!reply)
    co_return AttemptOutcome{
        SendError::transient(fmt::format("could not reach the service: {}",
                                         connector_kind_text(reply.error().kind()))),
        0};
  const auto status = reply->status.as_u16();
  // Any 2xx status gives a default-constructed AttemptOutcome.
  if (status >= 200 && status <= 299) co_return AttemptOutcome{};

  std::optional<forgel::Bytes> error_body;
  const bool speaks_cbor =
      reply->headers.get("forgel-protocol") == std::optional<std::string_view>("rpc-v2-cbor");
  if (speaks_cbor) {
    auto length = reply->body.size_hint().exact_value();
    // The body is read only when its exact length is known and at most 4096 bytes. A body of
    // unknown length, a longer one or a failed collect leaves error_body empty, and classification
    // goes ahead with headers alone.
    if (length && *length <= kMaxErrorBody) {
      auto collecting = forgel::collect(reply->body, kMaxErrorBody);
      auto collected = co_await std::move(collecting);
      if (collected) error_body = std::move(*collected).into_bytes();
    }
  }
  std::optional<std::span<const std::uint8_t>> view;
  if (error_body) view = error_body->span();
  // view stays empty when no body was read.
  co_return classify_error_reply(status, reply->headers, view);
}

}  // namespace keystead::telemetry
