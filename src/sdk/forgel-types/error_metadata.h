// The metadata of a service error: code, message and extras such as the request id.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "sdk/forgel-types/debug.h"
#include "sdk/forgel-types/error.h"

namespace forgel {

// Also an error value of its own (no source): its display is the "Error { .. }" text.
class ErrorMetadata final : public Error {
 public:
  ErrorMetadata() = default;
  ErrorMetadata(const ErrorMetadata&) = default;
  ErrorMetadata(ErrorMetadata&&) = default;
  ErrorMetadata& operator=(const ErrorMetadata&) = default;
  ErrorMetadata& operator=(ErrorMetadata&&) = default;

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
  void fmt_display(std::string& out) const override { out += to_string(); }
  void fmt_debug(DebugFormatter& f) const override;

  friend bool operator==(const ErrorMetadata& a, const ErrorMetadata& b) {
    return a.code_ == b.code_ && a.message_ == b.message_ && a.extras_ == b.extras_;
  }

 private:
  std::optional<std::string> code_;
  std::optional<std::string> message_;
  std::optional<std::map<std::string, std::string, std::less<>>> extras_;
};

}  // namespace forgel
