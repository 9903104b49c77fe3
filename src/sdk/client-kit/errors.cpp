/*
 * Reads the error code and message out of JSON error answers and decides whether a failed attempt
 * should be retried. parse_error_metadata walks the token stream once, keeping string values of
 * known keys, then lets a response header override the body's code before sanitize_error_code
 * trims it. classify_error_code matches a code against the constant throttling and transient
 * tables, attaching any server delay from parse_retry_after. TransientErrorClassifier judges
 * transport and time-out failures instead of codes.
 */
#include "sdk/client-kit/errors.h"

#include <array>
#include <charconv>
#include <limits>

#include "sdk/client-kit/json_reading.h"

namespace nimbra::kit {

using forgel::json::DeserializeError;
using forgel::json::JsonToken;
using forgel::json::NextToken;
using forgel::json::PeekableTokens;

// Cutting at ':' first means a '#' after the colon is ignored: "ns#SlowDown:extra" becomes
// "ns#SlowDown", then "SlowDown". A code with neither character comes back unchanged.
std::string_view sanitize_error_code(std::string_view code) {
  if (auto colon = code.find(':'); colon != std::string_view::npos) code = code.substr(0, colon);
  if (auto hash = code.find('#'); hash != std::string_view::npos) code = code.substr(hash + 1);
  return code;
}

std::expected<forgel::ErrorMetadata, DeserializeError> parse_error_metadata(
    std::string_view body, const forgel::Headers& headers) {
  std::optional<std::string> body_code;
  std::optional<std::string> body_type;
  std::optional<std::string> message;
  PeekableTokens tokens(body);
  NextToken first = tokens.next();
  if (!first) return std::unexpected(std::move(first).error());
  // A body that is not an object is not read further, so only the header can supply the code and
  // there is no message.
  if (json::is(first, JsonToken::Kind::StartObject)) {
    for (;;) {
      NextToken t = tokens.next();
      if (!t) return std::unexpected(std::move(t).error());
      if (json::is(t, JsonToken::Kind::EndObject)) break;
      if (!json::is(t, JsonToken::Kind::ObjectKey)) {
        return std::unexpected(json::custom("expected object key or end object"));
      }
      const std::string_view raw_key = (*t)->str.as_escaped_str();
      // The value is peeked, not taken, so skip_value below consumes it whichever key matched,
      // including nested values of unknown keys.
      const NextToken& value = tokens.peek();
      if (json::is(value, JsonToken::Kind::ValueString)) {
        std::optional<std::string>* slot = nullptr;
        // A repeated key overwrites its slot, so the last string value seen wins.
        if (raw_key == "code") slot = &body_code;
        if (raw_key == "__type") slot = &body_type;
        if (raw_key == "message" || raw_key == "Message" || raw_key == "errorMessage") {
          slot = &message;
        }
        if (slot != nullptr) {
          auto text = json::unescape((*value)->str);
          if (!text) return std::unexpected(std::move(text).error());
          *slot = std::move(*text);
        }
      }
      if (auto s = forgel::json::skip_value(tokens); !s)
        return std::unexpected(std::move(s).error());
    }
    // After the closing brace the stream must be at its end; a further token or a read error there
    // both fail with the same message.
    NextToken after = tokens.next();
    if (!after || *after) {
      return std::unexpected(json::custom("found more JSON tokens after completing parsing"));
    }
  }
  std::optional<std::string> code;
  // The header wins even when the body carries "code"; "__type" is used only when neither is
  // present.
  if (auto header = headers.get("x-qeln-errortype")) {
    code = std::string(*header);
  } else if (body_code) {
    code = std::move(body_code);
  } else {
    code = std::move(body_type);
  }
  forgel::ErrorMetadata meta;
  // The header's code is sanitized like a body code.
  if (code) meta.set_code(std::string(sanitize_error_code(*code)));
  if (message) meta.set_message(std::move(*message));
  return meta;
}

std::expected<std::optional<std::string>, DeserializeError> read_error_shape(
    std::string_view body, std::string_view message_member) {
  std::optional<std::string> message;
  auto read =
      json::top_level(body, [&](PeekableTokens& tokens, std::string_view name) -> json::Read<bool> {
        // Only the requested member is claimed; every other top-level member is left to top_level.
        if (name != message_member) return false;
        return json::assign(message, json::text(tokens));
      });
  if (!read) return std::unexpected(std::move(read).error());
  return message;
}

// ---- Retry classification -----------------------------------------------------------------

namespace {

constexpr std::array<std::string_view, 14> kThrottling = {
    "Throttling",
    "ThrottlingException",
    "ThrottledException",
    "RequestThrottledException",
    "TooManyRequestsException",
    "ProvisionedThroughputExceededException",
    "TransactionInProgressException",
    "RequestLimitExceeded",
    "BandwidthLimitExceeded",
    "LimitExceededException",
    "RequestThrottled",
    "SlowDown",
    "PriorRequestNotComplete",
    "VexoThrottledException",
};
constexpr std::array<std::string_view, 2> kTransient = {"RequestTimeout",
                                                        "RequestTimeoutException"};

}  // namespace

std::string phantom_marker(std::string_view error_path) {
  // An empty path gives the bare marker with no angle brackets.
  if (error_path.empty()) return "PhantomData";
  return "PhantomData<" + std::string(error_path) + ">";
}

std::span<const std::string_view> throttling_error_codes() { return kThrottling; }
std::span<const std::string_view> transient_error_codes() { return kTransient; }

std::optional<forgel::Duration> parse_retry_after(std::string_view value) {
  // Only one leading '+' is dropped, so "+" alone gives nothing, and a sign such as '-' fails the
  // digit check below.
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t ms = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
  // Digits that overflow 64 bits make from_chars report an error, so such a value gives nothing
  // rather than being clamped.
  if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  // Compare in milliseconds first: a value near 2^64 ms does not fit the nanosecond clock.
  constexpr auto max_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(forgel::Duration::max()).count());
  // Example: "1500" yields 1500 ms; only values above the clock's range in whole milliseconds are
  // clamped.
  if (ms > max_ms) return forgel::Duration::max();
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

forgel::RetryAction classify_error_code(const forgel::InterceptorContext& ctx,
                                        const std::optional<std::string>* code) {
  // A null pointer means no operation error of the expected type; an empty optional means the
  // error has no code. Neither is retried.
  if (code == nullptr || !*code) return forgel::RetryAction::no_action_indicated();
  std::optional<forgel::Duration> delay;
  if (const forgel::Response* response = ctx.response()) {
    if (auto header = response->headers.get("x-qel-retry-after"))
      delay = parse_retry_after(*header);
  }
  // The server's delay applies equally to throttling and transient verdicts; without it the
  // strategy picks its own back-off.
  auto verdict = [&](forgel::ErrorKind kind) {
    return delay ? forgel::RetryAction::retryable_error_with_explicit_delay(kind, *delay)
                 : forgel::RetryAction::retryable_error(kind);
  };
  // Exact, case-sensitive comparison; the throttling table is checked first.
  for (std::string_view c : kThrottling) {
    if (c == **code) return verdict(forgel::ErrorKind::ThrottlingError);
  }
  for (std::string_view c : kTransient) {
    if (c == **code) return verdict(forgel::ErrorKind::TransientError);
  }
  return forgel::RetryAction::no_action_indicated();
}

forgel::RetryAction TransientErrorClassifier::classify_retry(
    const forgel::InterceptorContext& ctx) const {
  const auto* outcome = ctx.output_or_error();
  // A missing outcome or a successful one is never retried.
  if (outcome == nullptr || outcome->has_value()) return forgel::RetryAction::no_action_indicated();
  const forgel::OrchestratorError& e = outcome->error();
  switch (e.kind()) {
    // Time-outs and unreadable responses are always treated as transient.
    case forgel::OrchestratorError::Kind::Timeout:
    case forgel::OrchestratorError::Kind::Response:
      return forgel::RetryAction::transient_error();
    case forgel::OrchestratorError::Kind::Connector: {
      const forgel::ConnectorError* c = e.as_connector();
      // A connector kind without connector data falls through to no action.
      if (c == nullptr) break;
      if (c->is_timeout() || c->is_io()) return forgel::RetryAction::transient_error();
      // Other connector faults are retried only when they name their own error kind.
      if (c->is_other() && c->retry_kind()) {
        return forgel::RetryAction::retryable_error(*c->retry_kind());
      }
      break;
    }
    default:
      break;
  }
  return forgel::RetryAction::no_action_indicated();
}

}  // namespace nimbra::kit
