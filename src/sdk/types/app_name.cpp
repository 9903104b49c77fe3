#include "sdk/types/app_name.h"

#include <atomic>

namespace nimbra::types {

namespace {
std::atomic<bool> g_warned_long_name{false};
std::atomic<AppNameWarningSink> g_sink{nullptr};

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

void set_app_name_warning_sink(AppNameWarningSink sink) { g_sink.store(sink); }

std::expected<AppName, InvalidAppName> AppName::create(std::string name) {
  if (name.empty()) return std::unexpected(InvalidAppName());
  for (char c : name)
    if (!allowed(c)) return std::unexpected(InvalidAppName());
  if (name.size() > 50) {
    bool expected = false;
    if (g_warned_long_name.compare_exchange_strong(expected, true)) {
      if (auto sink = g_sink.load()) {
        sink(
            "The `app_name` set when configuring the SDK client is recommended to have no more "
            "than 50 characters.");
      }
    }
  }
  return AppName(std::move(name));
}

}  // namespace nimbra::types
