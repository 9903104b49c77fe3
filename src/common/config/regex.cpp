// Wraps one PCRE2 compiled pattern for yes/no matching over 8-bit UTF-8 text. The constructor
// compiles with UTF, Unicode-property and end-only-dollar options and then JIT-compiles; if
// compilation fails, it prints the PCRE2 message and aborts. The destructor frees the compiled
// code. Each call to matches creates its own match data from the pattern and frees it afterwards,
// so calls share no state beyond the compiled code.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/config/internal/regex.h"

namespace keystead::config::internal {

Pattern::Pattern(std::string_view pattern) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                        PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY, &error, &offset, nullptr);
  if (code_ == nullptr) {
    // The patterns are fixed texts; failing to compile one is a programming error.
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    std::fprintf(stderr, "internal error: pattern %.*s does not compile: %s\n",
                 static_cast<int>(pattern.size()), pattern.data(),
                 reinterpret_cast<const char*>(message));
    std::abort();
  }
  // pcre2_match runs the JIT code when it exists and interprets the pattern otherwise, so matching
  // works whichever way this step ends.
  pcre2_jit_compile(static_cast<pcre2_code*>(code_), PCRE2_JIT_COMPLETE);
}

Pattern::~Pattern() { pcre2_code_free(static_cast<pcre2_code*>(code_)); }

bool Pattern::matches(std::string_view text) const {
  auto* code = static_cast<pcre2_code*>(code_);
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(code, nullptr);
  // Invalid UTF-8 simply does not match.
  const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0,
                             data, nullptr);
  pcre2_match_data_free(data);
  // A match returns a non-negative count, and no match or an error such as bad UTF-8 returns a
  // negative code, so only a real match gives true.
  return rc >= 0;
}

}  // namespace keystead::config::internal
