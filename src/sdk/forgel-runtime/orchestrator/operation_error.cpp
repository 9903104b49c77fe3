/*
 * Converts the error recorded in an interceptor context into the caller's SdkError, and formats
 * the time-out types. finalize takes the outcome and the response out of the context. On failure,
 * phase_response_check sorts the context's phase into an early, transmit or late group. It then
 * picks the SdkError variant from the error kind and that group, taking the raw response where the
 * variant carries one.
 */
#include "sdk/forgel-runtime/orchestrator/operation_error.h"

#include "sdk/forgel-runtime-api/runtime_components.h"

namespace forgel::orchestrator {

void debug_fmt(DebugFormatter& f, TimeoutKind k) {
  f.write(k == TimeoutKind::Operation ? "Operation" : "OperationAttempt");
}

void debug_fmt(DebugFormatter& f, const MaybeTimeoutConfig& c) {
  DebugStruct s(f, "MaybeTimeoutConfig");
  // The sleep prints as None both when the optional is empty and when it holds a SharedAsyncSleep
  // that tests false.
  s.field_erased("sleep_impl", &c.sleep_impl, [](const void* p, DebugFormatter& fm) {
    const auto& sleep = *static_cast<const std::optional<SharedAsyncSleep>*>(p);
    if (!sleep || !*sleep) {
      fm.write("None");
      return;
    }
    DebugTuple(fm, "Some").field(*sleep).finish();
  });
  s.field("timeout", c.timeout);
  s.field("timeout_kind", c.timeout_kind);
  s.finish();
}

void MaybeTimeoutError::fmt_display(std::string& out) const {
  // For example, an attempt time-out gives "operation attempt timeout (single attempt) occurred
  // after " followed by the duration's debug text.
  out += kind_ == TimeoutKind::Operation ? "operation timeout (all attempts including retries)"
                                         : "operation attempt timeout (single attempt)";
  out += " occurred after ";
  out += debug_string(duration_);
}

void MaybeTimeoutError::fmt_debug(DebugFormatter& f) const {
  DebugStruct(f, "MaybeTimeoutError").field("kind", kind_).field("duration", duration_).finish();
}

namespace {

enum class PhaseGroup { Early, Transmit, Late };

PhaseGroup group_of(ContextPhase p) {
  switch (p) {
    case ContextPhase::BeforeSerialization:
    case ContextPhase::Serialization:
      return PhaseGroup::Early;
    case ContextPhase::BeforeTransmit:
    case ContextPhase::Transmit:
      return PhaseGroup::Transmit;
    // Every other phase counts as Late.
    default:
      return PhaseGroup::Late;
  }
}

Response require_response(std::optional<Response>& response) {
  // Variants that carry a raw response demand one; reaching them without a response is an
  // invariant failure.
  if (!response) invariant_failed("phase has a response");
  return std::move(*response);
}

// An interceptor or other error, by phase group.
SdkError by_phase(BoxError source, PhaseGroup group, std::optional<Response>& response) {
  switch (group) {
    case PhaseGroup::Early:
      return SdkError::construction_failure(std::move(source));
    case PhaseGroup::Transmit:
      // In the transmit group, a response, when present, makes this a response error. Without one,
      // the source becomes an other-kind connector error inside a dispatch failure.
      if (response) return SdkError::response_error(std::move(source), std::move(*response));
      return SdkError::dispatch_failure(ConnectorError::other(std::move(source), std::nullopt));
    case PhaseGroup::Late:
      break;
  }
  return SdkError::response_error(std::move(source), require_response(response));
}

// A boxed error that is itself a ConnectorError, moved out of its box.
std::optional<ConnectorError> as_connector_error(BoxError& source) {
  // When the box holds a ConnectorError, it is moved out and the emptied box is reset, so the
  // caller must not use source after a hit.
  if (auto* c = dynamic_cast<ConnectorError*>(source.get())) {
    ConnectorError out = std::move(*c);
    source.reset();
    return out;
  }
  return std::nullopt;
}

}  // namespace

SdkError phase_response_check(OrchestratorError error, ContextPhase phase,
                              std::optional<Response> response) {
  const PhaseGroup group = group_of(phase);
  const OrchestratorError::Kind kind = error.kind();
  // The kind is read before into_inner consumes the error; each case then takes the variant
  // alternative that matches that kind.
  auto inner = std::move(error).into_inner();
  switch (kind) {
    case OrchestratorError::Kind::Interceptor: {
      BoxError source =
          std::make_unique<InterceptorError>(std::move(std::get<InterceptorError>(inner)));
      return by_phase(std::move(source), group, response);
    }
    case OrchestratorError::Kind::Other: {
      BoxError source = std::move(std::get<BoxError>(inner));
      // Only during transmit is a boxed ConnectorError unwrapped into a dispatch failure; in other
      // groups it stays boxed and is classified by phase.
      if (group == PhaseGroup::Transmit) {
        if (auto c = as_connector_error(source)) return SdkError::dispatch_failure(std::move(*c));
      }
      return by_phase(std::move(source), group, response);
    }
    case OrchestratorError::Kind::Operation:
      return SdkError::service_error(std::move(std::get<TypeErasedError>(inner)),
                                     require_response(response));
    case OrchestratorError::Kind::Timeout:
      return SdkError::timeout_error(std::move(std::get<BoxError>(inner)));
    case OrchestratorError::Kind::Connector:
      return SdkError::dispatch_failure(std::move(std::get<ConnectorError>(inner)));
    case OrchestratorError::Kind::Response:
      return SdkError::response_error(std::move(std::get<BoxError>(inner)),
                                      require_response(response));
  }
  invariant_failed("unknown orchestrator error kind");
}

std::expected<TypeErasedBox, SdkError> finalize(InterceptorContext&& ctx) {
  auto outcome = ctx.take_output_or_error();
  if (!outcome) invariant_failed("output_or_error must always be set before finalize is called.");
  // The response is taken out before the outcome is checked, so on success it is discarded with
  // the local optional.
  std::optional<Response> response = ctx.take_response();
  if (outcome->has_value()) return std::move(**outcome);
  return std::unexpected(
      phase_response_check(std::move(*outcome).error(), ctx.phase(), std::move(response)));
}

}  // namespace forgel::orchestrator
