/*
 * Parses and prints AccountIdEndpointMode through one name table whose order matches the enum's
 * values 0 to 2. Parsing ignores ASCII case, so "Required" gives index 2, and the parse error
 * lists every valid name. Debug output uses capitalized variant names.
 */
#include "sdk/types/account_id_endpoint_mode.h"

#include "sdk/forgel-types/internal/text.h"

namespace nimbra::types {

namespace {
constexpr std::string_view kNames[] = {"preferred", "disabled", "required"};
}

void AccountIdEndpointModeParseError::fmt_display(std::string& out) const {
  out += "error parsing string `";
  out += mode_string_;
  out += "` as `AccountIdEndpointMode`, valid options are: ";
  forgel::DebugFormatter f(out, true);
  forgel::DebugList l(f);
  for (auto n : kNames) l.entry(n);
  l.finish();
}

void AccountIdEndpointModeParseError::fmt_debug(forgel::DebugFormatter& f) const {
  forgel::DebugStruct(f, "AccountIdEndpointModeParseError")
      .field("mode_string", mode_string_)
      .finish();
}

std::expected<AccountIdEndpointMode, AccountIdEndpointModeParseError>
account_id_endpoint_mode_from_str(std::string_view text) {
  // The count of 3 is the length of kNames.
  for (int i = 0; i < 3; ++i) {
    if (forgel::internal::eq_ignore_ascii_case(text, kNames[i])) {
      // The matching index is cast straight to the enum, so the table order has to stay in step
      // with the enum's values.
      return static_cast<AccountIdEndpointMode>(i);
    }
  }
  return std::unexpected(AccountIdEndpointModeParseError(std::string(text)));
}

// Prints the lowercase wire name, which is the same text that parsing accepts.
std::string_view to_string(AccountIdEndpointMode m) { return kNames[static_cast<int>(m)]; }

void debug_fmt(forgel::DebugFormatter& f, AccountIdEndpointMode m) {
  static constexpr std::string_view kVariants[] = {"Preferred", "Disabled", "Required"};
  f.write(kVariants[static_cast<int>(m)]);
}

}  // namespace nimbra::types
