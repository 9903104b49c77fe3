/*
 * Formats the build and serialization errors as display text and as debug output, and builds
 * BuildError values through named constructors. Each constructor sets the kind and only the fields
 * that kind reads. Display text is a one-line message that leaves out any source error. Debug
 * output nests the kind as a variant with its fields, and any source is printed through its own
 * debug formatter.
 */
#include "sdk/forgel-types/build_error.h"

namespace forgel {

// A present cause_ marks a date-time format failure, and an absent one marks an unknown union
// variant. The cause's own text is not appended here; callers reach it through source().
void SerializationError::fmt_display(std::string& out) const {
  if (cause_) {
    out += "failed to serialize timestamp";
    return;
  }
  // union_ is a view of the name passed to unknown_variant, so that text must outlive this error.
  out += "Cannot serialize `";
  out += union_;
  out +=
      "::Unknown`. Unknown union variants cannot be serialized. This can occur when "
      "round-tripping a response from the server that was not recognized by the SDK. Consider "
      "upgrading to the latest version of the SDK.";
}

// Prints as one of two variants, e.g. DateTimeFormatError { cause: ... } or
// CannotSerializeUnknownVariant("Name").
void SerializationError::fmt_debug(DebugFormatter& f) const {
  if (cause_) {
    DebugStruct(f, "DateTimeFormatError").field("cause", *cause_).finish();
  } else {
    DebugTuple(f, "CannotSerializeUnknownVariant").field(DebugQuoted{union_}).finish();
  }
}

BuildError BuildError::invalid_field(std::string_view field, std::string details) {
  BuildError e(Kind::InvalidField);
  // field_ is a string_view of the caller's text and does not own it, so that text must outlive
  // the error.
  e.field_ = field;
  e.details_ = std::move(details);
  return e;
}

BuildError BuildError::missing_field(std::string_view field, std::string details) {
  BuildError e(Kind::MissingField);
  e.field_ = field;
  e.details_ = std::move(details);
  return e;
}

BuildError BuildError::serialization_error(SerializationError s) {
  BuildError e(Kind::SerializationError);
  // Boxed in a shared_ptr<Error>, so source() can hand it out as an Error* and copies of the
  // BuildError share it.
  e.source_ = std::make_shared<SerializationError>(std::move(s));
  return e;
}

BuildError BuildError::other(BoxError source) {
  BuildError e(Kind::Other);
  e.source_ = std::move(source);
  return e;
}

// Example: invalid_field("name", "too long") gives "invalid field in input: name (details: too
// long)", and missing_field("bucket", "required") gives "bucket was missing: required".
void BuildError::fmt_display(std::string& out) const {
  switch (kind_) {
    case Kind::InvalidField:
      out += "invalid field in input: ";
      out += field_;
      out += " (details: ";
      out += details_;
      out += ")";
      return;
    case Kind::MissingField:
      out += field_;
      out += " was missing: ";
      out += details_;
      return;
    case Kind::SerializationError:
      out += "failed to serialize input";
      return;
    case Kind::Other:
      out += "error during request construction";
      return;
  }
}

void BuildError::fmt_debug(DebugFormatter& f) const {
  // field_erased takes an untyped pointer and a print function. KindView carries this error to
  // KindFmt, so the kind prints as a nested variant, e.g. BuildError { kind: MissingField { field:
  // "x", details: "..." } }.
  struct KindView {
    const BuildError& e;
  };
  struct KindFmt {
    static void fmt(const void* p, DebugFormatter& f) {
      const BuildError& e = static_cast<const KindView*>(p)->e;
      switch (e.kind_) {
        case Kind::InvalidField:
        case Kind::MissingField:
          DebugStruct(f, e.kind_ == Kind::InvalidField ? "InvalidField" : "MissingField")
              .field("field", DebugQuoted{e.field_})
              .field("details", e.details_)
              .finish();
          return;
        case Kind::SerializationError:
          // The named constructors set source_ for the SerializationError and Other kinds, and
          // this dereference relies on that.
          DebugTuple(f, "SerializationError").field(*e.source_).finish();
          return;
        case Kind::Other:
          DebugTuple(f, "Other").field(*e.source_).finish();
          return;
      }
    }
  };
  KindView v{*this};
  DebugStruct(f, "BuildError").field_erased("kind", &v, &KindFmt::fmt).finish();
}

}  // namespace forgel
