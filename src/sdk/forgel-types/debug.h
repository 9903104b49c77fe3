#pragma once
// The SDK writes debug forms with the program's one engine (base/debug.h) under its own
// namespace.
#include "base/debug.h"
namespace forgel {
using base::debug_fmt, base::debug_list, base::debug_quoted, base::debug_string, base::DebugBytes,
    base::Debuggable, base::DebugFormatter, base::DebugList, base::DebugMap, base::DebugQuoted,
    base::DebugRaw, base::DebugStruct, base::DebugTuple, base::display_f64, base::kRedacted,
    base::kRedactedField, base::kSensitiveField, base::kSensitiveRedacted,
    base::redacted_length_text;
namespace detail {
using base::detail::debug_thunk, base::detail::DebugFn;
}  // namespace detail

// A field whose form is written on the spot by a callable, through the same formatter (so the
// alternate flag reaches it): wrappers a type does not keep as members, forms chosen at print time.
template <class Fn>
struct DebugWith {
  Fn fn;
};
template <class Fn>
DebugWith(Fn) -> DebugWith<Fn>;
template <class Fn>
void debug_fmt(DebugFormatter& f, const DebugWith<Fn>& d) {
  d.fn(f);
}

}  // namespace forgel
