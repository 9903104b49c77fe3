// The small error types of the runtime interfaces: interceptor hook failures, connector and DNS
// failures, endpoint resolution failures and shape serialization failures.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "sdk/forgel-runtime-api/connection.h"
#include "sdk/forgel-types/debug.h"
#include "sdk/forgel-types/error.h"
#include "sdk/forgel-types/retry_config.h"

namespace forgel {

// The interceptor hooks in the order in which an operation reaches them; hook k is bit k of an
// interceptor's hook word.
enum class Hook : std::uint8_t {
  ReadBeforeExecution,
  ModifyBeforeSerialization,
  ReadBeforeSerialization,
  ReadAfterSerialization,
  ModifyBeforeRetryLoop,
  ReadBeforeAttempt,
  ModifyBeforeSigning,
  ReadBeforeSigning,
  ReadAfterSigning,
  ModifyBeforeTransmit,
  ReadBeforeTransmit,
  ReadAfterTransmit,
  ModifyBeforeDeserialization,
  ReadBeforeDeserialization,
  ReadAfterDeserialization,
  ModifyBeforeAttemptCompletion,
  ReadAfterAttempt,
  ModifyBeforeCompletion,
  ReadAfterExecution,
};
inline constexpr int kHookCount = 19;
constexpr std::uint32_t hook_bit(Hook h) { return 1u << static_cast<unsigned>(h); }
// The hook's name as written in code ("read_before_execution").
std::string_view hook_name(Hook h);

enum class InterceptorErrorKind : std::uint8_t {
  // The 19 hook kinds, in hook order (same values as Hook).
  ReadBeforeExecution,
  ModifyBeforeSerialization,
  ReadBeforeSerialization,
  ReadAfterSerialization,
  ModifyBeforeRetryLoop,
  ReadBeforeAttempt,
  ModifyBeforeSigning,
  ReadBeforeSigning,
  ReadAfterSigning,
  ModifyBeforeTransmit,
  ReadBeforeTransmit,
  ReadAfterTransmit,
  ModifyBeforeDeserialization,
  ReadBeforeDeserialization,
  ReadAfterDeserialization,
  ModifyBeforeAttemptCompletion,
  ReadAfterAttempt,
  ModifyBeforeCompletion,
  ReadAfterExecution,
  // Access to a part of the context that does not exist at that point.
  InvalidRequestAccess,
  InvalidResponseAccess,
  InvalidInputAccess,
  InvalidOutputAccess,
};

class InterceptorError final : public Error {
 public:
  // A failed hook: the interceptor's name and the hook's own error.
  static InterceptorError hook(Hook hook, std::optional<std::string> interceptor_name,
                               BoxError source);
  static InterceptorError access(InterceptorErrorKind kind);

  InterceptorErrorKind kind() const { return kind_; }
  const std::optional<std::string>& interceptor_name() const { return name_; }
  void fmt_display(std::string& out) const override;
  void fmt_debug(DebugFormatter& f) const override;
  const Error* source() const override { return source_.get(); }
  BoxError take_source() { return std::move(source_); }

 private:
  InterceptorError(InterceptorErrorKind kind, std::optional<std::string> name, BoxError source)
      : kind_(kind), name_(std::move(name)), source_(std::move(source)) {}
  InterceptorErrorKind kind_;
  std::optional<std::string> name_;
  BoxError source_;
};

enum class ConnectorErrorKind : std::uint8_t { Timeout, User, Io, Other };

// What is known of the connection a failed request used.
struct ConnectionStatus {
  enum class State : std::uint8_t { Unknown, NeverConnected, Connected };
  State state = State::Unknown;
  std::optional<ConnectionMetadata> metadata;  // when Connected
};

// A failure of the HTTP connector. The other kind may carry a retry classification.
class ConnectorError final : public Error {
 public:
  static ConnectorError timeout(BoxError source);
  static ConnectorError user(BoxError source);
  static ConnectorError io(BoxError source);
  static ConnectorError other(BoxError source, std::optional<ErrorKind> kind);

  ConnectorError& never_connected();
  ConnectorError& with_connection(ConnectionMetadata metadata);

  ConnectorErrorKind kind() const { return kind_; }
  std::optional<ErrorKind> retry_kind() const { return retry_kind_; }
  bool is_timeout() const { return kind_ == ConnectorErrorKind::Timeout; }
  bool is_io() const { return kind_ == ConnectorErrorKind::Io; }
  bool is_user() const { return kind_ == ConnectorErrorKind::User; }
  bool is_other() const { return kind_ == ConnectorErrorKind::Other; }
  const ConnectionStatus& connection() const { return connection_; }
  void fmt_display(std::string& out) const override;
  void fmt_debug(DebugFormatter& f) const override;
  const Error* source() const override { return source_.get(); }
  BoxError take_source() { return std::move(source_); }

 private:
  ConnectorError(ConnectorErrorKind kind, BoxError source, std::optional<ErrorKind> retry_kind)
      : kind_(kind), source_(std::move(source)), retry_kind_(retry_kind) {}
  ConnectorErrorKind kind_;
  BoxError source_;
  std::optional<ErrorKind> retry_kind_;
  ConnectionStatus connection_;
};

class ResolveDnsError final : public Error {
 public:
  explicit ResolveDnsError(BoxError source) : source_(std::move(source)) {}
  void fmt_display(std::string& out) const override { out += "failed to perform DNS lookup"; }
  void fmt_debug(DebugFormatter& f) const override;
  const Error* source() const override { return source_.get(); }

 private:
  BoxError source_;
};

// An error made of a message and an optional source; its display is the message alone.
class ResolveEndpointError final : public Error {
 public:
  explicit ResolveEndpointError(std::string message) : message_(std::move(message)) {}
  static ResolveEndpointError from_source(std::string_view message, BoxError source) {
    ResolveEndpointError e{std::string(message)};
    e.source_ = std::move(source);
    return e;
  }
  ResolveEndpointError attach_source(BoxError source) && {
    source_ = std::move(source);
    return std::move(*this);
  }
  const std::string& message() const { return message_; }
  void fmt_display(std::string& out) const override { out += message_; }
  void fmt_debug(DebugFormatter& f) const override;
  const Error* source() const override { return source_.get(); }

 private:
  std::string message_;
  BoxError source_;
};

enum class ShapeSerializationErrorKind : std::uint8_t {
  TypeMismatch,
  MissingMember,
  UnknownMember,
  InvalidInput,
  UnsupportedOperation,
  WriteFailed,
  Custom,
};

class ShapeSerializationError final : public Error {
 public:
  ShapeSerializationError(ShapeSerializationErrorKind kind, std::string text)
      : kind_(kind), text_(std::move(text)) {}
  ShapeSerializationErrorKind kind() const { return kind_; }
  void fmt_display(std::string& out) const override;
  void fmt_debug(DebugFormatter& f) const override;

 private:
  ShapeSerializationErrorKind kind_;
  std::string text_;
};

}  // namespace forgel
