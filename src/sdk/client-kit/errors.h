#pragma once

// Error answers of the JSON protocols and the retry classification every service client shares:
// reading the error code and message of an answer, matching the code against an operation's
// modelled errors, and the classifiers that judge an attempt by error code and by transport
// failure.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/forgel-json/deserialize.h"
#include "sdk/forgel-runtime-api/context.h"
#include "sdk/forgel-runtime-api/http.h"
#include "sdk/forgel-runtime-api/retry.h"
#include "sdk/forgel-runtime/instances/classifiers.h"
#include "sdk/forgel-runtime/instances/service_errors.h"
#include "sdk/forgel-types/error_metadata.h"
#include "sdk/types/request_id.h"

namespace nimbra::kit {

// Cut at the first ':', then keep what follows the first '#'.
std::string_view sanitize_error_code(std::string_view code);

// The code (header "x-qeln-errortype" wins over the body's "code", then "__type") and the
// message ("message", "Message" or "errorMessage", the last present wins) of a JSON error
// answer; keys compared raw, only string values count.
std::expected<forgel::ErrorMetadata, forgel::json::DeserializeError> parse_error_metadata(
    std::string_view body, const forgel::Headers& headers);

// The "Message" member of a modelled error body (keys unescaped), nothing when absent or null.
std::expected<std::optional<std::string>, forgel::json::DeserializeError> read_error_shape(
    std::string_view body, std::string_view message_member = "Message");

// An error tag whose exceptions carry members beyond the message reads them with
//   static std::expected<SharedExceptionMembers, BoxError> read_members(code, body);
// (none for a variant without any).
template <class Tag>
concept HasModelledMembers = requires(std::string_view s) {
  {Tag::read_members(s, s)};
};

// Reads no members.
struct NoMembers {
  std::expected<forgel::instances::SharedExceptionMembers, forgel::BoxError> operator()(
      std::string_view) const {
    return nullptr;
  }
};

// The operation error for an error answer whose metadata (code, message, request id) has been
// read: a modelled variant when the code is one of the operation's wire codes, its message read
// from the body by `read_message` (the metadata's message when the body has none) and its
// further members by `read_members(code)`, else Unhandled. Never fails.
template <class Err, class ReadMessage, class ReadMembers = NoMembers>
Err dispatch_modelled(forgel::ErrorMetadata meta, ReadMessage&& read_message,
                      ReadMembers&& read_members = {}) {
  if (!meta.code()) {
    return Err::unhandled(std::make_unique<forgel::ErrorMetadata>(meta), forgel::ErrorMetadata());
  }
  bool modelled = false;
  for (std::size_t i = 0; i < Err::kModelled; ++i) modelled |= Err::wire_code(i) == *meta.code();
  if (!modelled) {
    auto copy = std::make_unique<forgel::ErrorMetadata>(meta);
    return Err::unhandled(std::move(copy), std::move(meta));
  }
  std::expected<std::optional<std::string>, forgel::BoxError> shape = read_message();
  if (!shape) return Err::unhandled(std::move(shape).error(), forgel::ErrorMetadata());
  std::optional<std::string> message = std::move(*shape);
  if (!message) message = meta.message();
  const std::string code = *meta.code();
  auto members = read_members(std::string_view(code));
  if (!members) return Err::unhandled(std::move(members).error(), forgel::ErrorMetadata());
  return *Err::for_code(code, std::move(message), std::move(meta), std::move(*members));
}

// The operation error of a JSON error answer. Never fails.
template <class Err>
Err dispatch_json_error(const forgel::Headers& headers, std::string_view body,
                        std::string_view message_member = "Message") {
  auto meta = parse_error_metadata(body, headers);
  if (!meta) {
    return Err::unhandled(std::make_unique<forgel::json::DeserializeError>(std::move(meta).error()),
                          forgel::ErrorMetadata());
  }
  types::apply_request_id(*meta, headers);
  return dispatch_modelled<Err>(
      std::move(*meta),
      [&]() -> std::expected<std::optional<std::string>, forgel::BoxError> {
        auto shape = read_error_shape(body, message_member);
        if (!shape) {
          return std::unexpected(
              std::make_unique<forgel::json::DeserializeError>(std::move(shape).error()));
        }
        return std::move(*shape);
      },
      [&](std::string_view code)
          -> std::expected<forgel::instances::SharedExceptionMembers, forgel::BoxError> {
        if constexpr (HasModelledMembers<typename Err::tag_type>) {
          return Err::tag_type::read_members(code, body);
        } else {
          return nullptr;
        }
      });
}

// ---- Retry classification -----------------------------------------------------------------

// The codes that mean throttling and the codes that mean a transient fault.
std::span<const std::string_view> throttling_error_codes();
std::span<const std::string_view> transient_error_codes();

// "x-qel-retry-after" read as milliseconds: an optional '+' and decimal digits that fit 64 bits;
// anything else gives nothing. The delay is exactly that many milliseconds; bounding it is the
// retry strategy's (its maximum back-off or back-off window). Only a value beyond the clock's
// range is held at the longest duration the clock can count.
std::optional<forgel::Duration> parse_retry_after(std::string_view value);

// The operation error's code, when the context holds an operation error of type `Err`.
template <class Err>
const std::optional<std::string>* operation_error_code(const forgel::InterceptorContext& ctx) {
  const auto* outcome = ctx.output_or_error();
  if (outcome == nullptr || outcome->has_value()) return nullptr;
  const forgel::TypeErasedError* op = outcome->error().as_operation();
  if (op == nullptr) return nullptr;
  const Err* err = op->template downcast_ref<Err>();
  return err == nullptr ? nullptr : &err->code();
}

// The code-and-delay verdict shared by the error-code classifiers.
forgel::RetryAction classify_error_code(const forgel::InterceptorContext& ctx,
                                        const std::optional<std::string>* code);

// "NIMBRA Error Code" (priority 9): throttling and transient codes of the operation's errors,
// with the server's delay.
// The debug form's marker of an operation error type: "PhantomData<" its full path ">".
std::string phantom_marker(std::string_view error_path);

template <class Err>
class ErrorCodeClassifier final : public forgel::RetryClassifier {
 public:
  explicit ErrorCodeClassifier(std::string_view error_path = {})
      : marker_(phantom_marker(error_path)) {}
  void fmt_debug(forgel::DebugFormatter& f) const override {
    forgel::DebugStruct(f, "NimbraErrorCodeClassifier")
        .field("throttling_errors", throttling_error_codes())
        .field("transient_errors", transient_error_codes())
        .field_raw("_inner", marker_)
        .finish();
  }
  forgel::RetryAction classify_retry(const forgel::InterceptorContext& ctx) const override {
    return classify_error_code(ctx, operation_error_code<Err>(ctx));
  }
  std::string_view name() const override { return "NIMBRA Error Code"; }
  forgel::RetryClassifierPriority priority() const override {
    return forgel::RetryClassifierPriority::custom(9);
  }

 private:
  std::string marker_;
};

// "Retryable Forgel Errors" (priority 20): time-outs, unreadable answers and transport faults.
class TransientErrorClassifier final : public forgel::RetryClassifier {
 public:
  explicit TransientErrorClassifier(std::string_view error_path = {})
      : marker_(phantom_marker(error_path)) {}
  void fmt_debug(forgel::DebugFormatter& f) const override {
    forgel::DebugStruct(f, "TransientErrorClassifier").field_raw("_inner", marker_).finish();
  }
  forgel::RetryAction classify_retry(const forgel::InterceptorContext& ctx) const override;
  std::string_view name() const override { return "Retryable Forgel Errors"; }
  forgel::RetryClassifierPriority priority() const override {
    return forgel::RetryClassifierPriority::transient_error_classifier();
  }

 private:
  std::string marker_;
};

// The classifiers every operation carries: transport faults, errors modelled as retryable, and
// the error-code verdict over the operation's error type (`error_path`, its full path).
template <class Err>
std::vector<forgel::SharedRetryClassifier> operation_classifiers(std::string_view error_path = {}) {
  return {std::make_shared<TransientErrorClassifier>(error_path),
          std::make_shared<forgel::instances::ModeledAsRetryableClassifier<Err>>(
              std::string(error_path)),
          std::make_shared<ErrorCodeClassifier<Err>>(error_path)};
}

}  // namespace nimbra::kit
