/*
 * Implements the per-operation context and the orchestrator error it stores. The orchestrator
 * builds an InterceptorContext from the input and moves it through the phases with the enter_*
 * calls in order. Entering BeforeTransmit snapshots the request as a checkpoint, and rewind() runs
 * before each attempt: it lets the first attempt through, and for later ones it restores the
 * request from that checkpoint. fail() puts an OrchestratorError into the shared result slot,
 * replacing any earlier result. OrchestratorError wraps one of four error types and presents the
 * wrapped one as its source and its display text.
 */
#include "sdk/forgel-runtime-api/context.h"

#include "sdk/forgel-runtime-api/log.h"

namespace forgel {

namespace {
// Log target for every message this context emits.
constexpr std::string_view kContextTarget =
    "nimbra_forgel_runtime_api::client::interceptors::context";
}

std::string_view to_string(ContextPhase p) {
  switch (p) {
    case ContextPhase::BeforeSerialization:
      return "BeforeSerialization";
    case ContextPhase::Serialization:
      return "Serialization";
    case ContextPhase::BeforeTransmit:
      return "BeforeTransmit";
    case ContextPhase::Transmit:
      return "Transmit";
    case ContextPhase::BeforeDeserialization:
      return "BeforeDeserialization";
    case ContextPhase::Deserialization:
      return "Deserialization";
    case ContextPhase::AfterDeserialization:
      return "AfterDeserialization";
  }
  // Reached only for a value outside the enumerators, which yields an empty name.
  return "";
}

void debug_fmt(DebugFormatter& f, ContextPhase p) { f.write(to_string(p)); }

// Each factory pairs a kind with the variant alternative it holds; Timeout, Response and Other all
// hold a BoxError, so only kind_ tells them apart.
OrchestratorError OrchestratorError::interceptor(InterceptorError e) {
  return OrchestratorError(Kind::Interceptor, std::move(e));
}
OrchestratorError OrchestratorError::operation(TypeErasedError e) {
  return OrchestratorError(Kind::Operation, std::move(e));
}
OrchestratorError OrchestratorError::timeout(BoxError source) {
  return OrchestratorError(Kind::Timeout, std::move(source));
}
OrchestratorError OrchestratorError::connector(ConnectorError e) {
  return OrchestratorError(Kind::Connector, std::move(e));
}
OrchestratorError OrchestratorError::response(BoxError source) {
  return OrchestratorError(Kind::Response, std::move(source));
}
OrchestratorError OrchestratorError::other(BoxError source) {
  return OrchestratorError(Kind::Other, std::move(source));
}

// Maps the held alternative to its Error: index 0 is the interceptor error, 1 the type-erased
// error's Error view, 2 the boxed error (null when the box is empty), 3 the connector error.
const Error* OrchestratorError::source() const {
  switch (v_.index()) {
    case 0:
      return &std::get<0>(v_);
    case 1:
      return &std::get<1>(v_).as_error();
    case 2:
      return std::get<2>(v_).get();
    default:
      return &std::get<3>(v_);
  }
}

// Writes nothing when there is no source, for example a Timeout built from an empty box.
void OrchestratorError::fmt_display(std::string& out) const {
  if (const Error* e = source()) e->fmt_display(out);
}

void OrchestratorError::fmt_debug(DebugFormatter& f) const {
  // Nested values go through the formatter so that the alternate form indents them.
  DebugStruct(f, "OrchestratorError")
      .field_erased(
          "kind", this,
          [](const void* p, DebugFormatter& f) {
            const auto& e = *static_cast<const OrchestratorError*>(p);
            static constexpr std::string_view kNames[] = {"Interceptor", "Operation", "Timeout",
                                                          "Connector",   "Response",  "Other"};
            // kNames follows the Kind enumerators in order, so a kind's value indexes its name.
            DebugStruct s(f, kNames[static_cast<std::size_t>(e.kind_)]);
            if (const auto* op = e.as_operation()) {
              // The service's error as the context holds it: `Error(x)`, x the
              // type-erased error.
              s.field_erased("err", op, [](const void* p, DebugFormatter& f) {
                DebugTuple(f, "Error").field(*static_cast<const TypeErasedError*>(p)).finish();
              });
            } else if (const Error* inner = e.source()) {
              s.field("source", *inner);
            } else {
              s.field_raw("source", "None");
            }
            s.finish();
          })
      .finish();
}

InterceptorContext::InterceptorContext(TypeErasedBox input) : input_(std::move(input)) {}

// A result slot that is empty or holds an output counts as not failed, so the transition is logged
// on the first error only.
void InterceptorContext::fail(OrchestratorError error) {
  if (!has_error() && log::enabled(log::Level::Trace)) {
    log::emit(log::Level::Trace, kContextTarget,
              "orchestrator is transitioning to the 'failure' phase from the '" +
                  std::string(to_string(phase_)) + "' phase");
  }
  // The old result is moved out before the new error is stored, so that if it was an error its
  // debug form is still available for the log below.
  std::optional<OutputOrError> previous = std::move(output_or_error_);
  output_or_error_.emplace(std::unexpected(std::move(error)));
  if (previous && !previous->has_value() && log::enabled(log::Level::Error)) {
    log::emit(log::Level::Error, kContextTarget,
              "orchestrator context received an error but one was already present; Throwing away "
              "previous error: " +
                  debug_string(previous->error()));
  }
}

void InterceptorContext::enter_serialization_phase() {
  log::emit(log::Level::Debug, kContextTarget, "entering 'serialization' phase");
  phase_ = ContextPhase::Serialization;
}

void InterceptorContext::enter_before_transmit_phase() {
  log::emit(log::Level::Debug, kContextTarget, "entering 'before transmit' phase");
  // A request must already be set when this phase is entered; without one invariant_failed is
  // called.
  if (!request_) invariant_failed("checked above");
  // The checkpoint is empty when the body cannot be cloned, which later makes rewind report
  // NotPossible.
  checkpoint_ = request_->try_clone();
  phase_ = ContextPhase::BeforeTransmit;
}

void InterceptorContext::enter_transmit_phase() {
  log::emit(log::Level::Debug, kContextTarget, "entering 'transmit' phase");
  phase_ = ContextPhase::Transmit;
}

void InterceptorContext::enter_before_deserialization_phase() {
  log::emit(log::Level::Debug, kContextTarget, "entering 'before deserialization' phase");
  phase_ = ContextPhase::BeforeDeserialization;
}

void InterceptorContext::enter_deserialization_phase() {
  log::emit(log::Level::Debug, kContextTarget, "entering 'deserialization' phase");
  phase_ = ContextPhase::Deserialization;
}

void InterceptorContext::enter_after_deserialization_phase() {
  log::emit(log::Level::Debug, kContextTarget, "entering 'after deserialization' phase");
  phase_ = ContextPhase::AfterDeserialization;
}

void InterceptorContext::save_checkpoint() {
  log::emit(log::Level::Trace, kContextTarget, "saving request checkpoint...");
  // Without a request, or with a body that cannot be cloned, any earlier checkpoint is dropped.
  checkpoint_ = request_ ? request_->try_clone() : std::nullopt;
  log::emit(log::Level::Trace, kContextTarget,
            checkpoint_ ? "successfully saved request checkpoint"
                        : "failed to save request checkpoint: request body could not be cloned");
}

// The first call gives FirstAttempt whatever the checkpoint holds. Later calls give NotPossible
// without a checkpoint and Rewound with one. The checkpoint itself is kept, so every retry can
// start from it again.
RewindOutcome InterceptorContext::rewind() {
  if (!checkpoint_ && attempt_started_) return RewindOutcome::NotPossible;
  if (!attempt_started_) {
    attempt_started_ = true;
    return RewindOutcome::FirstAttempt;
  }
  std::optional<Request> copy = checkpoint_->try_clone();
  // The phase goes back so that the new attempt re-enters at BeforeTransmit.
  phase_ = ContextPhase::BeforeTransmit;
  // A checkpoint that was cloned once is expected to clone again; if this clone fails,
  // invariant_failed is called.
  if (!copy) {
    invariant_failed(
        "if the request wasn't cloneable, then we should have already returned from this "
        "method.");
  }
  request_ = std::move(copy);
  // The previous attempt's response and result are dropped, so the new attempt starts with
  // neither.
  response_.reset();
  output_or_error_.reset();
  return RewindOutcome::Rewound;
}

void debug_fmt(DebugFormatter& f, const InterceptorContext& c) {
  // Input and result print only as presence markers; the request prints in full.
  DebugStruct s(f, "InterceptorContext");
  s.field("phase", c.phase());
  s.field_raw("input", c.input() ? "Some(..)" : "None");
  s.field_raw("request", c.request() ? "Some(" + debug_string(*c.request()) + ")" : "None");
  s.field_raw("output_or_error",
              !c.output_or_error() ? "None" : (c.has_error() ? "Some(Err(..))" : "Some(Ok(..))"));
  // Marked non-exhaustive because the response, the checkpoint and the attempt flag are left out.
  s.finish_non_exhaustive();
}

}  // namespace forgel
