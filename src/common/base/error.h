#pragma once

// The error-value convention. Every module returns its own error type through
// std::expected<T, E>. Error types that travel as the source of another error (or that callers
// inspect through a chain) derive from keystead::Error, which gives them a display text, a
// debug text, an optional source and a type test. Plain enum errors need none of this and only
// provide their display text through a to_string/fmt::formatter of their own.

#include <fmt/core.h>

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

namespace keystead {

class Error {
 public:
  virtual ~Error() = default;

  // The text shown to users and written after "Error: ".
  [[nodiscard]] virtual std::string display() const = 0;
  // The structural text used in diagnostics; defaults to the display text.
  [[nodiscard]] virtual std::string debug() const { return display(); }
  // The lower error this one wraps, or nullptr.
  [[nodiscard]] virtual const Error* source() const noexcept { return nullptr; }
};

// The shared, immutable form in which an error is kept as another error's source.
using SharedError = std::shared_ptr<const Error>;

// Type test: the error as T when it is one, else nullptr.
template <class T>
[[nodiscard]] const T* error_as(const Error& e) noexcept {
  return dynamic_cast<const T*>(&e);
}
template <class T>
[[nodiscard]] bool error_is(const Error& e) noexcept {
  return dynamic_cast<const T*>(&e) != nullptr;
}

// The first error in the chain that starts at `e` (inclusive) which is a T, or nullptr.
template <class T>
[[nodiscard]] const T* find_in_chain(const Error& e) noexcept {
  for (const Error* cur = &e; cur != nullptr; cur = cur->source()) {
    if (const T* hit = dynamic_cast<const T*>(cur)) return hit;
  }
  return nullptr;
}

// The display texts of `e` and each of its sources, joined with `separator`.
[[nodiscard]] std::string error_chain_text(const Error& e, std::string_view separator = ": ");

// An error that is only a text with an optional source, for the cases where a module has a
// single failure with a fixed or passed-through text (operating-system messages and the like).
class MessageError : public Error {
 public:
  explicit MessageError(std::string text, SharedError source = nullptr)
      : text_(std::move(text)), source_(std::move(source)) {}

  [[nodiscard]] std::string display() const override { return text_; }
  [[nodiscard]] std::string debug() const override;
  [[nodiscard]] const Error* source() const noexcept override { return source_.get(); }
  [[nodiscard]] const SharedError& shared_source() const noexcept { return source_; }

 private:
  std::string text_;
  SharedError source_;
};

// Wraps a concrete error into the shared source form.
template <class E>
requires std::is_base_of_v<Error, std::decay_t<E>>
[[nodiscard]] SharedError share_error(E&& e) {
  return std::make_shared<const std::decay_t<E>>(std::forward<E>(e));
}

}  // namespace keystead

// `{}` gives the display text and `{:?}` the debug text of every keystead::Error.
template <class T>
struct fmt::formatter<T, char, std::enable_if_t<std::is_base_of_v<keystead::Error, T>>> {
  bool debug = false;
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '?') {
      debug = true;
      ++it;
    }
    return it;
  }
  template <class Ctx>
  auto format(const T& e, Ctx& ctx) const {
    std::string text = debug ? e.debug() : e.display();
    return fmt::format_to(ctx.out(), "{}", text);
  }
};
