// `{}` gives the display text of a base::Error and `{:?}` its debug form, in fmt calls.
#pragma once

#include <fmt/core.h>

#include <string>
#include <type_traits>

#include "base/error.h"

template <class T>
struct fmt::formatter<T, char, std::enable_if_t<std::is_base_of_v<base::Error, T>>> {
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
    std::string text = debug ? base::debug_string(e) : e.to_string();
    return fmt::format_to(ctx.out(), "{}", text);
  }
};
