/*
 * Implements the origin accessors, the debug form of an origin, and the user-agent text of
 * framework metadata.
 */
#include "sdk/types/origin.h"

namespace nimbra::types {

std::optional<OriginKind> Origin::kind() const {
  // Lumet and Unknown store Shared only as filler, so they report no kind.
  switch (inner_) {
    case Inner::ProfileFile:
    case Inner::EnvironmentVariable:
    case Inner::Programmatic:
      return kind_;
    default:
      return std::nullopt;
  }
}

void debug_fmt(forgel::DebugFormatter& f, Origin o) {
  struct InnerFmt {
    static void fmt(const void* p, forgel::DebugFormatter& f) {
      Origin o = *static_cast<const Origin*>(p);
      // Indexed by Inner, so the order must follow the enum.
      static constexpr std::string_view kNames[] = {"Lumet", "ProfileFile", "EnvironmentVariable",
                                                    "Programmatic", "Unknown"};
      std::string_view name = kNames[static_cast<int>(o.inner())];
      // A variant with a kind prints as a tuple such as ProfileFile(Shared); the others print
      // bare, such as Lumet.
      if (auto k = o.kind()) {
        forgel::DebugTuple(f, name)
            .field_raw(*k == OriginKind::Shared ? "Shared" : "Service")
            .finish();
      } else {
        f.write(name);
      }
    }
  };
  forgel::DebugStruct(f, "Origin").field_erased("inner", &o, &InnerFmt::fmt).finish();
}

std::string FrameworkMetadata::to_string() const {
  // Name foo with version 1.2 gives lib/foo/1.2; with no version it gives lib/foo.
  std::string out = "lib/" + name_;
  if (version_) out += "/" + *version_;
  return out;
}

void debug_fmt(forgel::DebugFormatter& f, const FrameworkMetadata& m) {
  forgel::DebugStruct(f, "FrameworkMetadata")
      .field("name", m.name())
      .field("version", m.version())
      .finish();
}

}  // namespace nimbra::types
