// The metadata of a service error: code, message and extras such as the request id.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "sdk/forgel-types/debug.h"

namespace forgel {

class ErrorMetadata {
 public:
  ErrorMetadata() = default;

  ErrorMetadata& set_code(std::string code) {
    code_ = std::move(code);
    return *this;
  }
  ErrorMetadata& set_message(std::string message) {
    message_ = std::move(message);
    return *this;
  }
  // An extra under a fixed key (for example "nimbra_request_id").
  ErrorMetadata& custom(std::string_view key, std::string value);

  const std::optional<std::string>& code() const { return code_; }
  const std::optional<std::string>& message() const { return message_; }
  const std::string* extra(std::string_view key) const;
  const std::optional<std::map<std::string, std::string, std::less<>>>& extras() const {
    return extras_;
  }

  // Error { code: "...", message: "...", <key>: "..." } with absent fields left out.
  std::string to_string() const;

  friend bool operator==(const ErrorMetadata&, const ErrorMetadata&) = default;

 private:
  std::optional<std::string> code_;
  std::optional<std::string> message_;
  std::optional<std::map<std::string, std::string, std::less<>>> extras_;
};

// ErrorMetadata { code, message, extras }
void debug_fmt(DebugFormatter& f, const ErrorMetadata& m);

}  // namespace forgel
