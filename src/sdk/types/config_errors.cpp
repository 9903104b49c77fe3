/*
 * Formats the configuration errors as display text and as structured debug output.
 * InvalidValueError picks its message and debug name by kind. RetryConfigError is built only
 * through factories, which attach the wrapped cause for the two kinds that have one, and its debug
 * form nests that cause under the kind. EnvConfigError appends the property source to the wrapped
 * error's own text, and ProfileFileLoadError names the read or parse variant from its flag.
 */
#include "sdk/types/config_errors.h"

namespace nimbra::types {

using forgel::DebugStruct;
using forgel::DebugTuple;

void InvalidValueError::fmt_display(std::string& out) const {
  switch (kind_) {
    case Kind::Boolean:
      out += value_ + " is not a valid boolean";
      return;
    case Kind::Uint:
      out += value_ + " is not a valid u32";
      return;
    case Kind::Url:
      out += value_ + " is not a valid URL";
      return;
    case Kind::AuthSchemeNamesCsv:
      out += "Not a valid comma-separated auth scheme names: " + value_;
      return;
    case Kind::SigningRegionSet:
      out += "Not a valid signing region set: " + value_;
      return;
  }
}

void InvalidValueError::fmt_debug(forgel::DebugFormatter& f) const {
  // Indexed by the Kind value, so the order must match the enum: Boolean is 0 and maps to
  // InvalidBooleanValue, and SigningRegionSet is 4 and maps to InvalidSigningRegionSet.
  static constexpr std::string_view kNames[] = {"InvalidBooleanValue", "InvalidUintValue",
                                                "InvalidUrlValue", "InvalidAuthSchemeNamesCsv",
                                                "InvalidSigningRegionSet"};
  DebugStruct(f, kNames[static_cast<int>(kind_)]).field("value", value_).finish();
}

RetryConfigError RetryConfigError::invalid_retry_mode(forgel::RetryModeParseError e) {
  RetryConfigError r(Kind::InvalidRetryMode);
  // The parse error moves into shared ownership, so copies of this error share the one cause that
  // source() returns.
  r.source_ = std::make_shared<forgel::RetryModeParseError>(std::move(e));
  return r;
}
RetryConfigError RetryConfigError::max_attempts_must_not_be_zero() {
  return RetryConfigError(Kind::MaxAttemptsMustNotBeZero);
}
RetryConfigError RetryConfigError::failed_to_parse_max_attempts(
    std::shared_ptr<const forgel::Error> e) {
  RetryConfigError r(Kind::FailedToParseMaxAttempts);
  r.source_ = std::move(e);
  return r;
}

void RetryConfigError::fmt_display(std::string& out) const {
  switch (kind_) {
    // This text and the FailedToParseMaxAttempts text leave the cause out; callers reach the cause
    // through source().
    case Kind::InvalidRetryMode:
      out += "invalid retry configuration";
      return;
    case Kind::MaxAttemptsMustNotBeZero:
      out +=
          "invalid configuration: It is invalid to set max attempts to 0. Unset it or set it to "
          "an integer greater than or equal to one.";
      return;
    case Kind::FailedToParseMaxAttempts:
      out += "failed to parse max attempts";
      return;
  }
}

void RetryConfigError::fmt_debug(forgel::DebugFormatter& f) const {
  // field_erased takes an untyped pointer and a plain function, so the lambda cannot capture; this
  // struct carries the error across that boundary.
  struct KindView {
    const RetryConfigError& e;
  };
  KindView v{*this};
  DebugStruct(f, "RetryConfigError")
      .field_erased(
          "kind", &v,
          [](const void* p, forgel::DebugFormatter& f) {
            const auto& e = static_cast<const KindView*>(p)->e;
            switch (e.kind()) {
              case Kind::InvalidRetryMode:
                // Dereferences the stored cause, so the cause's own debug form appears nested
                // under the kind.
                DebugStruct(f, "InvalidRetryMode").field("source", *e.source()).finish();
                return;
              case Kind::MaxAttemptsMustNotBeZero:
                f.write("MaxAttemptsMustNotBeZero");
                return;
              case Kind::FailedToParseMaxAttempts:
                DebugStruct(f, "FailedToParseMaxAttempts").field("source", *e.source()).finish();
                return;
            }
          })
      .finish();
}

void EnvConfigError::fmt_display(std::string& out) const {
  // For example, an InvalidValueError on maybe from the source env var X reads "maybe is not a
  // valid boolean. source: env var X".
  err_->fmt_display(out);
  out += ". source: ";
  out += property_source_;
}

void EnvConfigError::fmt_debug(forgel::DebugFormatter& f) const {
  DebugStruct(f, "EnvConfigError")
      .field("property_source", property_source_)
      .field("err", *err_)
      .finish();
}

void CouldNotReadConfigFile::fmt_display(std::string& out) const {
  out += "could not read file `" + path_ + "`";
}

void CouldNotReadConfigFile::fmt_debug(forgel::DebugFormatter& f) const {
  // The cause is written raw, as the platform's text, not as a quoted string.
  DebugStruct(f, "CouldNotReadConfigFile").field("path", path_).field_raw("cause", cause_).finish();
}

void EnvConfigParseError::fmt_display(std::string& out) const {
  out += "error parsing " + path_ + " on line " + std::to_string(line_number_) + ":\n  " + message_;
}

void EnvConfigParseError::fmt_debug(forgel::DebugFormatter& f) const {
  // Groups line and path into a nested Location struct in the debug form, while the display form
  // keeps them flat.
  struct Loc {
    std::size_t line;
    const std::string& path;
  };
  Loc loc{line_number_, path_};
  DebugStruct(f, "EnvConfigParseError")
      .field_erased(
          "location", &loc,
          [](const void* p, forgel::DebugFormatter& f) {
            const auto& l = *static_cast<const Loc*>(p);
            DebugStruct(f, "Location").field("line_number", l.line).field("path", l.path).finish();
          })
      .field("message", message_)
      .finish();
}

void ProfileFileLoadError::fmt_display(std::string& out) const {
  // Only the variant is named here; the wrapped error's details are reached through source().
  out += parse_ ? "could not parse profile file" : "could not read file";
}

void ProfileFileLoadError::fmt_debug(forgel::DebugFormatter& f) const {
  DebugTuple(f, parse_ ? "ParseError" : "CouldNotReadFile").field(*inner_).finish();
}

}  // namespace nimbra::types
