#include "sdk/types/app_name.h"

#include <atomic>

#include "sdk/forgel-runtime-api/log.h"

namespace nimbra::types {

namespace {
std::atomic<bool> g_warned_long_name{false};

bool allowed(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}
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
  if (name.size() > 50) {
    bool expected = false;
    if (g_warned_long_name.compare_exchange_strong(expected, true)) {
      forgel::log::emit(forgel::log::Level::Warn, "nimbra_types::app_name",
                        "The `app_name` set when configuring the SDK client is recommended to "
                        "have no more than 50 characters.");
    }
  }
  return AppName(std::move(name));
}

}  // namespace nimbra::types
