#pragma once

// The error of one operation call as its caller receives it, the stop point of a run, and the
// time-out settings and error of the operation and of each attempt.

#include <cstdint>
#include <expected>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "sdk/forgel-runtime-api/context.h"
#include "sdk/forgel-runtime-api/errors.h"
#include "sdk/forgel-runtime-api/http.h"
#include "sdk/forgel-runtime-api/time.h"
#include "sdk/forgel-types/duration.h"
#include "sdk/forgel-types/error.h"
#include "sdk/forgel-types/error_metadata.h"
#include "sdk/forgel-types/type_erased.h"

namespace forgel::orchestrator {

// Where an operation run may stop early. Every operation of the program runs with None.
enum class StopPoint : std::uint8_t { None, BeforeTransmit };

namespace detail {
inline const Error& service_error_view(const TypeErasedError& e) { return e.as_error(); }
inline const Error& service_error_view(const Error& e) { return e; }
inline void service_error_debug(DebugFormatter& f, const TypeErasedError& e) { debug_fmt(f, e); }
inline void service_error_debug(DebugFormatter& f, const Error& e) { e.fmt_debug(f); }

// A type-erased service error seen as a plain boxed error.
class ErasedServiceError final : public Error {
 public:
  explicit ErasedServiceError(TypeErasedError e) : e_(std::move(e)) {}
  void fmt_display(std::string& out) const override { e_.as_error().fmt_display(out); }
  void fmt_debug(DebugFormatter& f) const override { debug_fmt(f, e_); }
  const Error* source() const override { return e_.as_error().source(); }

 private:
  TypeErasedError e_;
};

inline BoxError box_service_error(TypeErasedError e) {
  return std::make_unique<ErasedServiceError>(std::move(e));
}
template <class E>
requires std::is_base_of_v<Error, E> BoxError box_service_error(E e) {
  return std::make_unique<E>(std::move(e));
}
}  // namespace detail

// What every operation's call error tells without knowing the operation: which of the five ways
// the call failed, the connector error of a dispatch failure, and the service's error metadata
// and answer status when the service answered. Callers classify failures through it instead of
// naming each operation's error type.
class OperationFailure : public Error {
 public:
  // In the order of OperationCallError's variants.
  enum class Kind : std::uint8_t {
    ConstructionFailure,
    TimeoutError,
    DispatchFailure,
    ResponseError,
    ServiceError
  };
  virtual Kind kind() const = 0;
  // The connector error of a DispatchFailure.
  virtual const ConnectorError* connector_error() const = 0;
  // The error metadata of a ServiceError whose error carries it.
  virtual const ErrorMetadata* service_metadata() const = 0;
  // The HTTP status of a ResponseError's or ServiceError's answer.
  virtual std::optional<std::uint16_t> answer_status() const = 0;
  // The operation as the service names it ("GetSecretValue"); empty for the driver's own form.
  virtual std::string_view operation_name() const = 0;
};

// Generic over the service error E: the driver reports TypeErasedError, a typed operation its
// own error type.
template <class E>
class OperationCallError final : public OperationFailure {
 public:
  struct ConstructionFailure {
    BoxError source;
  };
  struct TimeoutError {
    BoxError source;
  };
  struct DispatchFailure {
    ConnectorError source;
  };
  struct ResponseError {
    BoxError source;
    Response raw;
  };
  struct ServiceError {
    E source;
    Response raw;
  };
  using Variant =
      std::variant<ConstructionFailure, TimeoutError, DispatchFailure, ResponseError, ServiceError>;

  static OperationCallError construction_failure(BoxError source) {
    return OperationCallError(ConstructionFailure{std::move(source)});
  }
  static OperationCallError timeout_error(BoxError source) {
    return OperationCallError(TimeoutError{std::move(source)});
  }
  static OperationCallError dispatch_failure(ConnectorError source) {
    return OperationCallError(DispatchFailure{std::move(source)});
  }
  static OperationCallError response_error(BoxError source, Response raw) {
    return OperationCallError(ResponseError{std::move(source), std::move(raw)});
  }
  static OperationCallError service_error(E source, Response raw) {
    return OperationCallError(ServiceError{std::move(source), std::move(raw)});
  }

  explicit OperationCallError(Variant v) : v_(std::move(v)) {}
  OperationCallError(OperationCallError&&) noexcept = default;
  OperationCallError& operator=(OperationCallError&&) noexcept = default;

  const Variant& variant() const { return v_; }
  Variant& variant() { return v_; }
  Variant into_variant() && { return std::move(v_); }
  template <class V>
  const V* as() const {
    return std::get_if<V>(&v_);
  }
  template <class V>
  V* as_mut() {
    return std::get_if<V>(&v_);
  }
  // The service error of a ServiceError.
  const E* as_service_error() const {
    const ServiceError* s = std::get_if<ServiceError>(&v_);
    return s ? &s->source : nullptr;
  }
  // The raw response of a ResponseError or ServiceError.
  const Response* raw_response() const {
    if (const auto* r = std::get_if<ResponseError>(&v_)) return &r->raw;
    if (const auto* s = std::get_if<ServiceError>(&v_)) return &s->raw;
    return nullptr;
  }

  Kind kind() const override { return static_cast<Kind>(v_.index()); }
  const ConnectorError* connector_error() const override {
    const auto* d = std::get_if<DispatchFailure>(&v_);
    return d ? &d->source : nullptr;
  }
  const ErrorMetadata* service_metadata() const override {
    if constexpr (requires(const E& e) {
                    { e.meta() } -> std::convertible_to<const ErrorMetadata&>;
                  }) {
      if (const E* e = as_service_error()) return &e->meta();
    }
    return nullptr;
  }
  std::optional<std::uint16_t> answer_status() const override {
    if (const Response* r = raw_response()) return r->status.as_u16();
    return std::nullopt;
  }
  std::string_view operation_name() const override {
    if constexpr (requires { E::operation_name(); }) {
      return E::operation_name();
    } else {
      return {};
    }
  }

  // The variant's source, boxed; a ResponseError's or ServiceError's raw response is dropped.
  BoxError into_source() && {
    return std::visit(
        [](auto&& v) -> BoxError {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, DispatchFailure>) {
            return std::make_unique<ConnectorError>(std::move(v.source));
          } else if constexpr (std::is_same_v<V, ServiceError>) {
            return detail::box_service_error(std::move(v.source));
          } else {
            return std::move(v.source);
          }
        },
        std::move(v_));
  }

  // The same error with `f` applied to the service error of a ServiceError; every other variant
  // and the raw response move over unchanged.
  template <class F>
  auto map_service_error(F&& f) && -> OperationCallError<std::invoke_result_t<F, E>> {
    using E2 = std::invoke_result_t<F, E>;
    using Out = OperationCallError<E2>;
    return std::visit(
        [&](auto&& v) -> Out {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, ServiceError>) {
            return Out::service_error(f(std::move(v.source)), std::move(v.raw));
          } else if constexpr (std::is_same_v<V, ConstructionFailure>) {
            return Out::construction_failure(std::move(v.source));
          } else if constexpr (std::is_same_v<V, TimeoutError>) {
            return Out::timeout_error(std::move(v.source));
          } else if constexpr (std::is_same_v<V, DispatchFailure>) {
            return Out::dispatch_failure(std::move(v.source));
          } else {
            return Out::response_error(std::move(v.source), std::move(v.raw));
          }
        },
        std::move(v_));
  }

  void fmt_display(std::string& out) const override {
    static constexpr std::string_view kTexts[] = {"failed to construct request",
                                                  "request has timed out", "dispatch failure",
                                                  "response error", "service error"};
    out += kTexts[v_.index()];
  }
  void fmt_debug(DebugFormatter& f) const override {
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, ConstructionFailure>) {
            wrap(f, "ConstructionFailure",
                 [&] { DebugStruct(f, "ConstructionFailure").field("source", v.source).finish(); });
          } else if constexpr (std::is_same_v<V, TimeoutError>) {
            wrap(f, "TimeoutError",
                 [&] { DebugStruct(f, "TimeoutError").field("source", v.source).finish(); });
          } else if constexpr (std::is_same_v<V, DispatchFailure>) {
            wrap(f, "DispatchFailure", [&] {
              DebugStruct(f, "DispatchFailure")
                  .field_erased("source", &v.source,
                                [](const void* p, DebugFormatter& fm) {
                                  static_cast<const ConnectorError*>(p)->fmt_debug(fm);
                                })
                  .finish();
            });
          } else if constexpr (std::is_same_v<V, ResponseError>) {
            wrap(f, "ResponseError", [&] {
              DebugStruct(f, "ResponseError")
                  .field("source", v.source)
                  .field("raw", v.raw)
                  .finish();
            });
          } else {
            wrap(f, "ServiceError", [&] {
              DebugStruct(f, "ServiceError")
                  .field_erased("source", &v.source,
                                [](const void* p, DebugFormatter& fm) {
                                  detail::service_error_debug(fm, *static_cast<const E*>(p));
                                })
                  .field("raw", v.raw)
                  .finish();
            });
          }
        },
        v_);
  }
  const Error* source() const override {
    return std::visit(
        [](const auto& v) -> const Error* {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, DispatchFailure>) {
            return &v.source;
          } else if constexpr (std::is_same_v<V, ServiceError>) {
            return &detail::service_error_view(v.source);
          } else {
            return v.source.get();
          }
        },
        v_);
  }

 private:
  // A one-field tuple around the variant's record, so that the alternate form breaks, indents
  // and ends the field with a comma like every other tuple.
  template <class Fn>
  static void wrap(DebugFormatter& f, std::string_view name, Fn&& inner) {
    DebugTuple(f, name)
        .field_erased(&inner,
                      [](const void* p, DebugFormatter&) {
                        (*static_cast<const std::remove_reference_t<Fn>*>(p))();
                      })
        .finish();
  }

  Variant v_;
};

// The driver's form, whose service error is type-erased.
using SdkError = OperationCallError<TypeErasedError>;

enum class TimeoutKind : std::uint8_t { Operation, OperationAttempt };
void debug_fmt(DebugFormatter& f, TimeoutKind k);

// The time-out a future runs under; it applies only with both a sleep and a duration.
struct MaybeTimeoutConfig {
  std::optional<SharedAsyncSleep> sleep_impl;
  std::optional<Duration> timeout;
  TimeoutKind timeout_kind = TimeoutKind::Operation;
};
void debug_fmt(DebugFormatter& f, const MaybeTimeoutConfig& c);

class MaybeTimeoutError final : public Error {
 public:
  MaybeTimeoutError(TimeoutKind kind, Duration duration) : kind_(kind), duration_(duration) {}
  TimeoutKind kind() const { return kind_; }
  Duration duration() const { return duration_; }
  void fmt_display(std::string& out) const override;
  void fmt_debug(DebugFormatter& f) const override;

 private:
  TimeoutKind kind_;
  Duration duration_;
};

// Turns the recorded error into the caller's error by the phase in which the operation stopped.
SdkError phase_response_check(OrchestratorError error, ContextPhase phase,
                              std::optional<Response> response);

// Consumes the context: its output, or the converted error.
std::expected<TypeErasedBox, SdkError> finalize(InterceptorContext&& ctx);

}  // namespace forgel::orchestrator
