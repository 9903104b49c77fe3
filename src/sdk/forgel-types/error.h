// The error interface of the SDK: a display text, a debug form and an optional source error,
// and the helpers that write an error together with its chain of causes.
#pragma once

#include <memory>
#include <string>

#include "sdk/forgel-types/debug.h"

namespace forgel {

class Error {
 public:
  virtual ~Error() = default;
  // The message of this error alone (no causes).
  virtual void fmt_display(std::string& out) const = 0;
  virtual void fmt_debug(DebugFormatter& f) const = 0;
  // The error that caused this one, or null.
  virtual const Error* source() const { return nullptr; }

  std::string to_string() const {
    std::string out;
    fmt_display(out);
    return out;
  }
};

using BoxError = std::unique_ptr<Error>;

inline void debug_fmt(DebugFormatter& f, const Error& e) { e.fmt_debug(f); }

// An error made of a fixed message only (its debug form is the quoted message).
class MessageError final : public Error {
 public:
  explicit MessageError(std::string message) : message_(std::move(message)) {}
  void fmt_display(std::string& out) const override { out += message_; }
  void fmt_debug(DebugFormatter& f) const override { f.write_quoted(message_); }
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

inline BoxError box_error(std::string message) {
  return std::make_unique<MessageError>(std::move(message));
}

// The error's display text, then ": " and the next source's, down the whole chain.
void write_err(std::string& out, const Error& e);
std::string error_chain_text(const Error& e);

// write_err of the error, then " (", its debug form and ")"; for logs and messages.
std::string error_context_display(const Error& e);

struct ErrorContextDisplay {
  const Error& error;
  std::string to_string() const { return error_context_display(error); }
};

}  // namespace forgel
