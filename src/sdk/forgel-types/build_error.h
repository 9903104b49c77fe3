// Errors of request building and body serialization, and of base64 decoding.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sdk/forgel-types/date_time.h"
#include "sdk/forgel-types/debug.h"
#include "sdk/forgel-types/error.h"

namespace forgel {

class SerializationError final : public Error {
 public:
  // Keeps only a view of union_name, so the name must live at least as long as the error.
  static SerializationError unknown_variant(std::string_view union_name) {
    SerializationError e;
    e.union_ = union_name;
    return e;
  }
  static SerializationError date_time_format(DateTimeFormatError cause) {
    SerializationError e;
    e.cause_ = std::move(cause);
    return e;
  }
  // The two named constructors decide the case: only date_time_format sets cause_, so no cause
  // means an unknown variant.
  bool is_unknown_variant() const { return !cause_.has_value(); }
  void fmt_display(std::string& out) const override;
  void fmt_debug(DebugFormatter& f) const override;
  // Only a date-time failure has a source; an unknown variant returns null.
  const Error* source() const override { return cause_ ? &*cause_ : nullptr; }

 private:
  SerializationError() = default;
  std::string_view union_;
  std::optional<DateTimeFormatError> cause_;
};

// InvalidField and MissingField use field_ and details_. SerializationError and Other use source_
// instead.
class BuildError final : public Error {
 public:
  enum class Kind : std::uint8_t { InvalidField, MissingField, SerializationError, Other };
  static BuildError invalid_field(std::string_view field, std::string details);
  static BuildError missing_field(std::string_view field, std::string details);
  static BuildError serialization_error(SerializationError e);
  static BuildError other(BoxError source);

  Kind kind() const { return kind_; }
  std::string_view field() const { return field_; }
  const std::string& details() const { return details_; }
  void fmt_display(std::string& out) const override;
  void fmt_debug(DebugFormatter& f) const override;
  const Error* source() const override { return source_.get(); }

 private:
  // Private, so every BuildError comes from one of the four named constructors.
  BuildError(Kind k) : kind_(k) {}
  Kind kind_;
  std::string_view field_;
  std::string details_;
  // other() moves its BoxError straight into this member.
  std::shared_ptr<Error> source_;
};

// Has no fields, so it carries neither an input position nor a cause.
class DecodeError final : public Error {
 public:
  void fmt_display(std::string& out) const override { out += "failed to decode base64"; }
  void fmt_debug(DebugFormatter& f) const override { f.write("DecodeError"); }
};

}  // namespace forgel
