// The state of one operation while the orchestrator runs it: input, request, response, the result
// slot `output_or_error`, the phase reached and the request checkpoint that retries start from.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <variant>

#include "sdk/forgel-runtime-api/errors.h"
#include "sdk/forgel-runtime-api/http.h"
#include "sdk/forgel-types/error.h"
#include "sdk/forgel-types/type_erased.h"

namespace forgel {

enum class ContextPhase : std::uint8_t {
  BeforeSerialization,
  Serialization,
  BeforeTransmit,
  Transmit,
  BeforeDeserialization,
  Deserialization,
  AfterDeserialization,
};
std::string_view to_string(ContextPhase p);  // the phase's name
void debug_fmt(DebugFormatter& f, ContextPhase p);

// The orchestrator's own error, kept in the context while the operation runs.
class OrchestratorError final : public Error {
 public:
  enum class Kind : std::uint8_t { Interceptor, Operation, Timeout, Connector, Response, Other };

  static OrchestratorError interceptor(InterceptorError e);
  // The service's modelled error, as the response deserializer produced it.
  static OrchestratorError operation(TypeErasedError e);
  static OrchestratorError timeout(BoxError source);
  static OrchestratorError connector(ConnectorError e);
  static OrchestratorError response(BoxError source);
  static OrchestratorError other(BoxError source);

  Kind kind() const { return kind_; }
  const InterceptorError* as_interceptor() const { return std::get_if<InterceptorError>(&v_); }
  const TypeErasedError* as_operation() const { return std::get_if<TypeErasedError>(&v_); }
  const ConnectorError* as_connector() const { return std::get_if<ConnectorError>(&v_); }
  // The held error, moved out (the variant's value for every kind).
  std::variant<InterceptorError, TypeErasedError, BoxError, ConnectorError> into_inner() && {
    return std::move(v_);
  }

  // It has no text of its own: the display is the held error's.
  void fmt_display(std::string& out) const override;
  void fmt_debug(DebugFormatter& f) const override;
  const Error* source() const override;

 private:
  template <class T>
  OrchestratorError(Kind k, T v) : kind_(k), v_(std::move(v)) {}
  Kind kind_;
  std::variant<InterceptorError, TypeErasedError, BoxError, ConnectorError> v_;
};

enum class RewindOutcome : std::uint8_t { NotPossible, FirstAttempt, Rewound };

class InterceptorContext {
 public:
  // The operation's output (a type-erased box) or the orchestrator error that ended it.
  using OutputOrError = std::expected<TypeErasedBox, OrchestratorError>;

  explicit InterceptorContext(TypeErasedBox input);
  InterceptorContext(InterceptorContext&&) noexcept = default;
  InterceptorContext& operator=(InterceptorContext&&) noexcept = default;

  // Parts: null when absent.
  const TypeErasedBox* input() const { return opt(input_); }
  TypeErasedBox* input_mut() { return opt(input_); }
  const Request* request() const { return opt(request_); }
  Request* request_mut() { return opt(request_); }
  const Response* response() const { return opt(response_); }
  Response* response_mut() { return opt(response_); }
  const OutputOrError* output_or_error() const { return opt(output_or_error_); }
  OutputOrError* output_or_error_mut() { return opt(output_or_error_); }
  const Request* request_checkpoint() const { return opt(checkpoint_); }

  std::optional<TypeErasedBox> take_input() { return take(input_); }
  void set_input(TypeErasedBox input) { input_.emplace(std::move(input)); }
  void set_request(Request r) { request_.emplace(std::move(r)); }
  std::optional<Request> take_request() { return take(request_); }
  void set_response(Response r) { response_.emplace(std::move(r)); }
  std::optional<Response> take_response() { return take(response_); }
  // Replaces the result without a log.
  void set_output_or_error(OutputOrError r) { output_or_error_.emplace(std::move(r)); }
  std::optional<OutputOrError> take_output_or_error() { return take(output_or_error_); }

  ContextPhase phase() const { return phase_; }
  // True when the result slot holds an error.
  bool has_error() const { return output_or_error_ && !output_or_error_->has_value(); }
  bool is_failed() const { return has_error(); }

  // Stores the error as the operation's result; the phase does not change. The first failure
  // logs the transition at TRACE; an error that replaces an earlier one logs the earlier one's
  // debug form at ERROR.
  void fail(OrchestratorError error);

  // Phase moves (each logs at DEBUG). Entering BeforeTransmit also saves a checkpoint.
  void enter_serialization_phase();
  void enter_before_transmit_phase();
  void enter_transmit_phase();
  void enter_before_deserialization_phase();
  void enter_deserialization_phase();
  void enter_after_deserialization_phase();

  // Keeps a copy of the request (none when its body cannot be copied).
  void save_checkpoint();
  // Before each attempt: the first one changes nothing; later ones restore the request from the
  // checkpoint, drop the response and empty the result slot.
  RewindOutcome rewind();
  bool attempt_started() const { return attempt_started_; }

 private:
  template <class T>
  static const T* opt(const std::optional<T>& o) {
    return o ? &*o : nullptr;
  }
  template <class T>
  static T* opt(std::optional<T>& o) {
    return o ? &*o : nullptr;
  }
  template <class T>
  static std::optional<T> take(std::optional<T>& o) {
    std::optional<T> out = std::move(o);
    o.reset();
    return out;
  }

  std::optional<TypeErasedBox> input_;
  std::optional<OutputOrError> output_or_error_;
  std::optional<Request> request_;
  std::optional<Response> response_;
  ContextPhase phase_ = ContextPhase::BeforeSerialization;
  bool attempt_started_ = false;
  std::optional<Request> checkpoint_;
};

void debug_fmt(DebugFormatter& f, const InterceptorContext& c);

}  // namespace forgel
