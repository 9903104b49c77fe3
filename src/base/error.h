// The error-value convention of the whole program. Every module returns its own error type
// through std::expected<T, E>. A plain text (`std::expected<T, std::string>`) never crosses a
// library's boundary: it loses its cause and can only be told apart from another by its words. A
// function private to one source file may return a text that its caller folds into the module's
// error at once. Error types that travel as the source of another error, or that
// callers inspect through a chain, derive from base::Error: a display text (the message of this
// error alone), a debug form and an optional source. Plain enum errors need none of this and only
// give their display text through a to_string/fmt::formatter of their own.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/debug.h"

namespace base {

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

// An error owned by one holder, and the shared, immutable form kept as another error's source.
using BoxError = std::unique_ptr<Error>;
using SharedError = std::shared_ptr<const Error>;

// An error made of a message and an optional source: operating-system messages, fixed texts and
// the like. Its debug form is the quoted message, or `MessageError { message: "..", source: .. }`
// when it has a source.
class MessageError : public Error {
 public:
  explicit MessageError(std::string message, SharedError source = nullptr)
      : message_(std::move(message)), source_(std::move(source)) {}
  void fmt_display(std::string& out) const override { out += message_; }
  void fmt_debug(DebugFormatter& f) const override;
  const Error* source() const override { return source_.get(); }
  const std::string& message() const { return message_; }
  const SharedError& shared_source() const { return source_; }

 private:
  std::string message_;
  SharedError source_;
};

inline BoxError box_error(std::string message) {
  return std::make_unique<MessageError>(std::move(message));
}

// A module's error for the common case: a kind its callers act on, the message of this error alone
// and the error that caused it. `Traits` gives the type's debug name and its kinds' names:
//
//   struct TelemetryErrorTraits {
//     enum class Kind : std::uint8_t { InvalidRecord, Serialization };
//     static constexpr std::string_view kName = "TelemetryError";
//     static std::string_view kind_name(Kind k);  // "InvalidRecord", ...
//   };
//   using TelemetryError = base::KindError<TelemetryErrorTraits>;
//
// The text users see is the whole chain, `text()`: the message, then ": " and each cause's.
template <class Traits>
class KindError : public Error {
 public:
  using Kind = typename Traits::Kind;

  KindError(Kind kind, std::string message, SharedError source = nullptr)
      : kind_(kind), message_(std::move(message)), source_(std::move(source)) {}

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  const SharedError& shared_source() const { return source_; }
  // The message and every cause's, joined by ": ".
  std::string text() const;

  void fmt_display(std::string& out) const override { out += message_; }
  void fmt_debug(DebugFormatter& f) const override {
    DebugStruct s(f, Traits::kName);
    s.field("kind", DebugRaw{Traits::kind_name(kind_)}).field("message", message_);
    if (source_) s.field("source", *source_);
    s.finish();
  }
  const Error* source() const override { return source_.get(); }

 private:
  Kind kind_;
  std::string message_;
  SharedError source_;
};

// Wraps a concrete error into the shared source form.
template <class E>
requires std::is_base_of_v<Error, std::decay_t<E>> SharedError share_error(E&& e) {
  return std::make_shared<const std::decay_t<E>>(std::forward<E>(e));
}

// Type tests: the error as T when it is one, else null; and the first error in the chain that
// starts at `e` (inclusive) which is a T.
template <class T>
const T* error_as(const Error& e) {
  return dynamic_cast<const T*>(&e);
}
template <class T>
bool error_is(const Error& e) {
  return dynamic_cast<const T*>(&e) != nullptr;
}
template <class T>
const T* find_in_chain(const Error& e) {
  for (const Error* cur = &e; cur != nullptr; cur = cur->source()) {
    if (const T* hit = dynamic_cast<const T*>(cur)) return hit;
  }
  return nullptr;
}

// The error's display text, then the separator and the next source's, down the whole chain.
void write_err(std::string& out, const Error& e, std::string_view separator = ": ");
std::string error_chain_text(const Error& e, std::string_view separator = ": ");

// write_err of the error, then " (", its debug form and ")"; for logs and messages.
std::string error_context_display(const Error& e);

template <class Traits>
std::string KindError<Traits>::text() const {
  return error_chain_text(*this);
}

// A cause known only by its text (an error type of another convention) as a shared source.
inline SharedError text_source(std::string text) {
  return std::make_shared<const MessageError>(std::move(text));
}

struct ErrorContextDisplay {
  const Error& error;
  std::string to_string() const { return error_context_display(error); }
};

}  // namespace base
