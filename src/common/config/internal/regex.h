#pragma once

// A PCRE2 pattern compiled once (UTF, Unicode classes, `$` only at the very end) and matched
// against whole texts.

#include <string_view>

namespace keystead::config::internal {

class Pattern {
 public:
  explicit Pattern(std::string_view pattern);
  ~Pattern();
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // True when the pattern matches `text` (the pattern carries its own anchors).
  bool matches(std::string_view text) const;

 private:
  void* code_;  // pcre2_code*
};

}  // namespace keystead::config::internal
