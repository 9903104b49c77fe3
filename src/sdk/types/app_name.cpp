/*
 * Validates an application name: it must not be empty, and every byte must pass the HTTP
 * token-character test. A name over 50 bytes is still accepted, but the first such name triggers
 * one warning for the whole process, guarded by an atomic flag.
 */
#include "sdk/types/app_name.h"

#include <atomic>

#include "base/ascii.h"
#include "sdk/forgel-runtime-api/log.h"

namespace nimbra::types {

namespace {
std::atomic<bool> g_warned_long_name{false};

// An app name is an HTTP token.
bool allowed(char c) { return base::is_tchar(static_cast<unsigned char>(c)); }
}  // namespace

void InvalidAppName::fmt_display(std::string& out) const {
  out +=
      "The app name can only have alphanumeric characters, or any of '!' |  '#' |  '$' |  '%' |  "
      "'&' |  '\\'' |  '*' |  '+' |  '-' | '.' |  '^' |  '_' |  '`' |  '|' |  '~'";
}

std::expected<AppName, InvalidAppName> AppName::create(std::string name) {
  if (name.empty()) return std::unexpected(InvalidAppName());
  for (char c : name)
    if (!allowed(c)) return std::unexpected(InvalidAppName());
  // The length check runs only after every character has passed, so an invalid long name returns
  // the error and logs nothing.
  if (name.size() > 50) {
    bool expected = false;
    // Only the caller that flips the flag from false to true logs, so concurrent callers still
    // produce a single warning.
    if (g_warned_long_name.compare_exchange_strong(expected, true)) {
      forgel::log::emit(forgel::log::Level::Warn, "nimbra_types::app_name",
                        "The `app_name` set when configuring the SDK client is recommended to "
                        "have no more than 50 characters.");
    }
  }
  return AppName(std::move(name));
}

}  // namespace nimbra::types
