#pragma once

#include "sdk/forgel-types/debug.h"

namespace forgel {

// Debug form of every pluggable component (and of its plain shared handle): the object's own
// `fmt_debug`.
template <class T>
requires requires(const T& t, DebugFormatter& f) { t.fmt_debug(f); }
void debug_fmt(DebugFormatter& f, const T& component) { component.fmt_debug(f); }

}  // namespace forgel
