/*
 * Holds the out-of-line parts of the type-erased containers: the process-ending path for broken
 * invariants, and the debug printers for TypeId and both containers.
 */
#include "sdk/forgel-types/type_erased.h"

#include <cstdio>

namespace forgel {

void invariant_failed(std::string_view message) {
  // The length is given explicitly because the view need not end in a null byte; stderr is flushed
  // before aborting.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

void debug_fmt(DebugFormatter& f, const TypeId& id) {
  char buf[40];
  // hi and then lo, each as 16 hex digits: "0x" plus 32 digits and a null fits in 40 bytes.
  std::snprintf(buf, sizeof buf, "0x%016llx%016llx", static_cast<unsigned long long>(id.hi),
                static_cast<unsigned long long>(id.lo));
  DebugTuple(f, "TypeId").field_raw(buf).finish();
}

void debug_fmt(DebugFormatter& f, const TypeErasedBox& b) {
  f.write(b.cloneable() ? "TypeErasedBox[Clone]:" : "TypeErasedBox[!Clone]:");
  b.fmt_value(f);
}

void debug_fmt(DebugFormatter& f, const TypeErasedError& e) {
  f.write("TypeErasedError:");
  e.as_error().fmt_debug(f);
}

}  // namespace forgel
