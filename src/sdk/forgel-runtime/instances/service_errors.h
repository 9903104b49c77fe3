#pragma once

// The shape shared by the operation errors of the service clients: modelled exceptions, each a
// record with an optional message and the error's metadata, and `Unhandled` for every other
// error, with its underlying error and metadata. The error's code is the metadata's code of the
// variant it holds.

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "sdk/forgel-types/error.h"
#include "sdk/forgel-types/error_metadata.h"
#include "sdk/forgel-types/retry_config.h"

namespace forgel::instances {

// What a service models of an exception beyond its message (OAuth error fields, throttling
// reasons): read from the error body, printed in the debug form around `message`, reached by the
// service's typed accessors. Never part of the display text.
class ExceptionMembers {
 public:
  virtual ~ExceptionMembers() = default;
  virtual void fmt_before_message(DebugStruct&) const {}
  virtual void fmt_after_message(DebugStruct&) const {}
};
using SharedExceptionMembers = std::shared_ptr<const ExceptionMembers>;

// One modelled exception: "Name" or "Name: message" (a service may display a longer name).
class ExceptionRecord final : public Error {
 public:
  ExceptionRecord(std::string_view name, std::optional<std::string> message, ErrorMetadata meta,
                  std::string_view display_name = {}, SharedExceptionMembers members = nullptr)
      : name_(name),
        display_(display_name.empty() ? name : display_name),
        message_(std::move(message)),
        meta_(std::move(meta)),
        members_(std::move(members)) {}
  std::string_view name() const { return name_; }
  const std::optional<std::string>& message() const { return message_; }
  const ErrorMetadata& meta() const { return meta_; }
  // The service's further members, when it models any for this exception.
  const ExceptionMembers* members() const { return members_.get(); }
  void fmt_display(std::string& out) const override;
  void fmt_debug(DebugFormatter& f) const override;

 private:
  std::string_view name_;
  std::string_view display_;
  std::optional<std::string> message_;
  ErrorMetadata meta_;
  SharedExceptionMembers members_;
};

namespace detail {
template <class Tag>
concept HasWireCodes = requires {
  Tag::kCodes;
};
template <class Tag>
concept HasDisplayNames = requires {
  Tag::kDisplay;
};
template <class Tag>
concept HasRetryKinds = requires {
  Tag::kRetryable;
};
}  // namespace detail

// An error that is none of the modelled exceptions: "unhandled error" or "unhandled error (CODE)".
class UnhandledError final : public Error {
 public:
  UnhandledError(BoxError source, ErrorMetadata meta)
      : source_(std::move(source)), meta_(std::move(meta)) {}
  const ErrorMetadata& meta() const { return meta_; }
  void fmt_display(std::string& out) const override;
  void fmt_debug(DebugFormatter& f) const override;
  const Error* source() const override { return source_.get(); }

 private:
  BoxError source_;
  ErrorMetadata meta_;
};

// An operation's error; `Tag::kVariants` names its modelled exceptions in declaration order.
// Optional: `Tag::kOperation`, the operation's name; and, each in the same order: `Tag::kCodes`,
// the wire codes when they differ from the names; `Tag::kDisplay`, display names when they differ;
// `Tag::kRetryable`, the retry kind a variant is modelled with (std::nullopt for none).
template <class Tag>
class OperationError final : public Error {
 public:
  using tag_type = Tag;
  static constexpr std::size_t kModelled = Tag::kVariants.size();
  // The modelled exceptions' names, in declaration order.
  static constexpr const auto& variants() { return Tag::kVariants; }
  // The operation's name, when the tag gives it.
  static constexpr std::string_view operation_name() {
    if constexpr (requires { Tag::kOperation; }) {
      return Tag::kOperation;
    } else {
      return {};
    }
  }

  // A modelled exception by name; an unknown name gives nothing.
  static std::optional<OperationError> modelled(std::string_view name,
                                                std::optional<std::string> message,
                                                ErrorMetadata meta) {
    for (std::string_view v : Tag::kVariants) {
      if (v == name) return OperationError(ExceptionRecord(v, std::move(message), std::move(meta)));
    }
    return std::nullopt;
  }
  // The modelled exception whose wire code this is (exact comparison); nothing otherwise.
  static std::optional<OperationError> for_code(std::string_view code,
                                                std::optional<std::string> message,
                                                ErrorMetadata meta,
                                                SharedExceptionMembers members = nullptr) {
    for (std::size_t i = 0; i < kModelled; ++i) {
      if (wire_code(i) != code) continue;
      std::string_view display;
      if constexpr (detail::HasDisplayNames<Tag>) display = Tag::kDisplay[i];
      return OperationError(ExceptionRecord(Tag::kVariants[i], std::move(message), std::move(meta),
                                            display, std::move(members)));
    }
    return std::nullopt;
  }
  static constexpr std::string_view wire_code(std::size_t i) {
    if constexpr (detail::HasWireCodes<Tag>) {
      return Tag::kCodes[i];
    } else {
      return Tag::kVariants[i];
    }
  }
  // The retry kind the variant is modelled with; none for Unhandled and unless the service says.
  std::optional<ErrorKind> retryable_error_kind() const {
    if constexpr (detail::HasRetryKinds<Tag>) {
      if (is_unhandled()) return std::nullopt;
      for (std::size_t i = 0; i < kModelled; ++i) {
        if (Tag::kVariants[i] == variant_name()) return Tag::kRetryable[i];
      }
    }
    return std::nullopt;
  }
  static OperationError unhandled(BoxError source, ErrorMetadata meta) {
    return OperationError(UnhandledError(std::move(source), std::move(meta)));
  }

  bool is_unhandled() const { return v_.index() == 1; }
  // The modelled variant's name, or "Unhandled".
  std::string_view variant_name() const {
    return is_unhandled() ? std::string_view("Unhandled") : std::get<0>(v_).name();
  }
  const ExceptionRecord* as_modelled() const { return std::get_if<0>(&v_); }
  const ErrorMetadata& meta() const {
    return is_unhandled() ? std::get<1>(v_).meta() : std::get<0>(v_).meta();
  }
  const std::optional<std::string>& code() const { return meta().code(); }

  void fmt_display(std::string& out) const override {
    if (is_unhandled()) {
      std::get<1>(v_).fmt_display(out);
    } else {
      std::get<0>(v_).fmt_display(out);
    }
  }
  // The variant as a one-field tuple around its record (so the alternate form breaks and
  // indents it like every other tuple).
  void fmt_debug(DebugFormatter& f) const override {
    DebugTuple(f, variant_name())
        .field_erased(this,
                      [](const void* p, DebugFormatter& fm) {
                        const auto& self = *static_cast<const OperationError*>(p);
                        if (self.is_unhandled()) {
                          std::get<1>(self.v_).fmt_debug(fm);
                        } else {
                          std::get<0>(self.v_).fmt_debug(fm);
                        }
                      })
        .finish();
  }
  // A modelled variant's source is the record it holds; Unhandled's is the record's source.
  const Error* source() const override {
    if (is_unhandled()) return std::get<1>(v_).source();
    return &std::get<0>(v_);
  }

 private:
  explicit OperationError(ExceptionRecord r) : v_(std::in_place_index<0>, std::move(r)) {}
  explicit OperationError(UnhandledError u) : v_(std::in_place_index<1>, std::move(u)) {}
  std::variant<ExceptionRecord, UnhandledError> v_;
};

// The service's error code that `e` itself carries: the code of error metadata, of a modelled or
// unhandled service exception, or of an operation call's service error. Nothing for any other
// error (its sources are not looked at).
std::optional<std::string_view> service_error_code(const Error& e);

}  // namespace forgel::instances
