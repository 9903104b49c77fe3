// fmt adapter for debug forms: fmt::format("{}", forgel::dbg(x)), "{:#}" for the alternate form.
// The text is made only when the formatting runs (after a log level check, for example).
#pragma once

#include <fmt/format.h>

#include "sdk/forgel-types/debug.h"

namespace forgel {

template <class T>
struct DebugView {
  const T& value;
};

template <class T>
DebugView<T> dbg(const T& v) {
  return DebugView<T>{v};
}

}  // namespace forgel

template <class T>
struct fmt::formatter<forgel::DebugView<T>> {
  bool alternate = false;
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '#') {
      alternate = true;
      ++it;
    }
    return it;
  }
  template <class Ctx>
  auto format(const forgel::DebugView<T>& v, Ctx& ctx) const {
    std::string s = forgel::debug_string(v.value, alternate);
    return std::copy(s.begin(), s.end(), ctx.out());
  }
};
