/*
 * Implements the construction and formatting of the runtime's small error types. InterceptorError
 * reuses the Hook numbering for its first 19 kinds, so the Hook-indexed name table and the
 * kind-indexed debug table must keep the enum orders. Display text is a short message per kind.
 * Debug output goes through DebugStruct and DebugTuple, with nested values written by callbacks so
 * that the formatter's alternate form indents them. A ConnectorError is built by a kind factory
 * and can then be given a connection status through chained calls.
 */
#include "sdk/forgel-runtime-api/errors.h"

#include <array>

namespace forgel {

namespace {

// Indexed by Hook's value; the order and the count kHookCount must match the enum.
constexpr std::array<std::string_view, kHookCount> kHookNames = {
    "read_before_execution",
    "modify_before_serialization",
    "read_before_serialization",
    "read_after_serialization",
    "modify_before_retry_loop",
    "read_before_attempt",
    "modify_before_signing",
    "read_before_signing",
    "read_after_signing",
    "modify_before_transmit",
    "read_before_transmit",
    "read_after_transmit",
    "modify_before_deserialization",
    "read_before_deserialization",
    "read_after_deserialization",
    "modify_before_attempt_completion",
    "read_after_attempt",
    "modify_before_completion",
    "read_after_execution",
};

// Indexed by InterceptorErrorKind's value: the 19 hook kinds come first, then the 4 access kinds.
constexpr std::array<std::string_view, 23> kInterceptorKindNames = {
    "ReadBeforeExecution",
    "ModifyBeforeSerialization",
    "ReadBeforeSerialization",
    "ReadAfterSerialization",
    "ModifyBeforeRetryLoop",
    "ReadBeforeAttempt",
    "ModifyBeforeSigning",
    "ReadBeforeSigning",
    "ReadAfterSigning",
    "ModifyBeforeTransmit",
    "ReadBeforeTransmit",
    "ReadAfterTransmit",
    "ModifyBeforeDeserialization",
    "ReadBeforeDeserialization",
    "ReadAfterDeserialization",
    "ModifyBeforeAttemptCompletion",
    "ReadAfterAttempt",
    "ModifyBeforeCompletion",
    "ReadAfterExecution",
    "InvalidRequestAccess",
    "InvalidResponseAccess",
    "InvalidInputAccess",
    "InvalidOutputAccess",
};

// Prints the source as Some(error) when the box holds one, and as None otherwise.
void source_field(DebugStruct& s, const BoxError& source) {
  if (source) {
    s.field_erased("source", source.get(), [](const void* p, DebugFormatter& f) {
      DebugTuple(f, "Some").field(*static_cast<const Error*>(p)).finish();
    });
  } else {
    s.field_raw("source", "None");
  }
}

}  // namespace

std::string_view hook_name(Hook h) { return kHookNames[static_cast<std::size_t>(h)]; }

InterceptorError InterceptorError::hook(Hook hook, std::optional<std::string> interceptor_name,
                                        BoxError source) {
  // The cast keeps the number: Hook and the first 19 InterceptorErrorKind values match, so
  // ModifyBeforeSigning, for example, maps to the kind of the same name.
  return InterceptorError(static_cast<InterceptorErrorKind>(hook), std::move(interceptor_name),
                          std::move(source));
}

InterceptorError InterceptorError::access(InterceptorErrorKind kind) {
  // Access errors carry neither an interceptor name nor a source.
  return InterceptorError(kind, std::nullopt, nullptr);
}

// Access kinds return their fixed text. Only hook kinds reach the code below, so the cast to Hook
// stays within kHookNames.
void InterceptorError::fmt_display(std::string& out) const {
  switch (kind_) {
    case InterceptorErrorKind::InvalidRequestAccess:
      out += "tried to access the request before request serialization";
      return;
    case InterceptorErrorKind::InvalidResponseAccess:
      out += "tried to access the response before transmitting a request";
      return;
    case InterceptorErrorKind::InvalidInputAccess:
      out += "tried to access the input after request serialization";
      return;
    case InterceptorErrorKind::InvalidOutputAccess:
      out += "tried to access the output before response deserialization";
      return;
    default:
      break;
  }
  // Example: name "auth" with ModifyBeforeSigning gives "auth modify_before_signing interceptor
  // encountered an error"; without a name, the text starts with the space.
  if (name_) out += *name_;
  out += ' ';
  // The attempt hook's text has always been written with this capital letter.
  out += kind_ == InterceptorErrorKind::ReadBeforeAttempt ? std::string_view("read_Before_attempt")
                                                          : hook_name(static_cast<Hook>(kind_));
  out += " interceptor encountered an error";
}

void InterceptorError::fmt_debug(DebugFormatter& f) const {
  DebugStruct s(f, "InterceptorError");
  s.field_raw("kind", kInterceptorKindNames[static_cast<std::size_t>(kind_)]);
  s.field("interceptor_name", name_);
  source_field(s, source_);
  s.finish();
}

// The kind factories leave the connection status Unknown; only Other takes a retry classification.
ConnectorError ConnectorError::timeout(BoxError source) {
  return ConnectorError(ConnectorErrorKind::Timeout, std::move(source), std::nullopt);
}
ConnectorError ConnectorError::user(BoxError source) {
  return ConnectorError(ConnectorErrorKind::User, std::move(source), std::nullopt);
}
ConnectorError ConnectorError::io(BoxError source) {
  return ConnectorError(ConnectorErrorKind::Io, std::move(source), std::nullopt);
}
ConnectorError ConnectorError::other(BoxError source, std::optional<ErrorKind> kind) {
  return ConnectorError(ConnectorErrorKind::Other, std::move(source), kind);
}

// Both status setters return the error for chaining and overwrite any earlier status.
ConnectorError& ConnectorError::never_connected() {
  connection_ = ConnectionStatus{ConnectionStatus::State::NeverConnected, std::nullopt};
  return *this;
}

ConnectorError& ConnectorError::with_connection(ConnectionMetadata metadata) {
  connection_ = ConnectionStatus{ConnectionStatus::State::Connected, std::move(metadata)};
  return *this;
}

// Only the kind's word is written; the source is reached through source().
void ConnectorError::fmt_display(std::string& out) const {
  switch (kind_) {
    case ConnectorErrorKind::Timeout:
      out += "timeout";
      return;
    case ConnectorErrorKind::User:
      out += "user error";
      return;
    case ConnectorErrorKind::Io:
      out += "io error";
      return;
    case ConnectorErrorKind::Other:
      out += "other";
      return;
  }
}

void ConnectorError::fmt_debug(DebugFormatter& f) const {
  // Written through the formatter (not as pre-made text) so that the alternate form breaks and
  // indents the kind and the connection like every other nested value.
  DebugStruct s(f, "ConnectorError");
  s.field_erased("kind", this, [](const void* p, DebugFormatter& f) {
    const auto& e = *static_cast<const ConnectorError*>(p);
    switch (e.kind_) {
      case ConnectorErrorKind::Timeout:
        f.write("Timeout");
        return;
      case ConnectorErrorKind::User:
        f.write("User");
        return;
      case ConnectorErrorKind::Io:
        f.write("Io");
        return;
      case ConnectorErrorKind::Other:
        // Only Other shows its optional retry classification, wrapped in an Other tuple.
        DebugTuple(f, "Other").field(e.retry_kind_).finish();
        return;
    }
  });
  if (source_) {
    s.field("source", *source_);
  } else {
    s.field_raw("source", "None");
  }
  s.field_erased("connection", &connection_, [](const void* p, DebugFormatter& f) {
    const auto& c = *static_cast<const ConnectionStatus*>(p);
    switch (c.state) {
      case ConnectionStatus::State::Unknown:
        f.write("Unknown");
        return;
      case ConnectionStatus::State::NeverConnected:
        f.write("NeverConnected");
        return;
      case ConnectionStatus::State::Connected:
        // with_connection is the only setter of Connected and always stores metadata, so the
        // dereference has a value in this case.
        DebugTuple(f, "Connected").field(*c.metadata).finish();
        return;
    }
  });
  s.finish();
}

void ResolveDnsError::fmt_debug(DebugFormatter& f) const {
  DebugStruct s(f, "ResolveDnsError");
  // Unlike source_field, this prints the source bare, without a Some wrapper.
  if (source_) {
    s.field("source", *source_);
  } else {
    s.field_raw("source", "None");
  }
  s.finish();
}

void ResolveEndpointError::fmt_debug(DebugFormatter& f) const {
  DebugStruct s(f, "ResolveEndpointError");
  s.field("message", message_);
  source_field(s, source_);
  s.finish();
}

// Each kind adds a prefix before the text, and Custom writes the text alone. For example,
// MissingMember with "id" gives "missing required member: id".
void ShapeSerializationError::fmt_display(std::string& out) const {
  switch (kind_) {
    case ShapeSerializationErrorKind::TypeMismatch:
      out += "type mismatch: ";
      break;
    case ShapeSerializationErrorKind::MissingMember:
      out += "missing required member: ";
      break;
    case ShapeSerializationErrorKind::UnknownMember:
      out += "unknown member: ";
      break;
    case ShapeSerializationErrorKind::InvalidInput:
      out += "invalid input: ";
      break;
    case ShapeSerializationErrorKind::UnsupportedOperation:
      out += "unsupported operation: ";
      break;
    case ShapeSerializationErrorKind::WriteFailed:
      out += "write failed: ";
      break;
    case ShapeSerializationErrorKind::Custom:
      break;
  }
  out += text_;
}

void ShapeSerializationError::fmt_debug(DebugFormatter& f) const {
  // Prints a struct named after the kind; the two member kinds call the text member_name, and the
  // rest call it message.
  switch (kind_) {
    case ShapeSerializationErrorKind::TypeMismatch:
      DebugStruct(f, "TypeMismatch").field("message", text_).finish();
      return;
    case ShapeSerializationErrorKind::MissingMember:
      DebugStruct(f, "MissingMember").field("member_name", text_).finish();
      return;
    case ShapeSerializationErrorKind::UnknownMember:
      DebugStruct(f, "UnknownMember").field("member_name", text_).finish();
      return;
    case ShapeSerializationErrorKind::InvalidInput:
      DebugStruct(f, "InvalidInput").field("message", text_).finish();
      return;
    case ShapeSerializationErrorKind::UnsupportedOperation:
      DebugStruct(f, "UnsupportedOperation").field("message", text_).finish();
      return;
    case ShapeSerializationErrorKind::WriteFailed:
      DebugStruct(f, "WriteFailed").field("message", text_).finish();
      return;
    case ShapeSerializationErrorKind::Custom:
      DebugStruct(f, "Custom").field("message", text_).finish();
      return;
  }
}

}  // namespace forgel
