/*
 * Debug formatting for the orchestrator's config-bag values. Resolver parameters print their
 * erased inner value, endpoint parameters also print their typed properties as a map, markers
 * print their names, and a loaded request body prints only its size.
 */
#include "sdk/forgel-runtime/orchestrator/params.h"

#include <cctype>

namespace forgel {

void debug_fmt(DebugFormatter& f, const AuthSchemeOptionResolverParams& p) {
  DebugTuple(f, "AuthSchemeOptionResolverParams").field(p.inner()).finish();
}

void debug_fmt(DebugFormatter& f, const EndpointResolverParams& p) {
  // Wraps the property list's address so the type-erased callback, which receives only a void
  // pointer, can cast it back and walk the pairs.
  struct Props {
    const std::vector<std::pair<TypeId, TypeErasedBox>>* items;
  };
  Props props{&p.properties()};
  DebugStruct(f, "EndpointResolverParams")
      .field("inner", p.inner())
      .field_erased("property", &props,
                    [](const void* v, DebugFormatter& fm) {
                      // A map keyed by the stored value's type, as the params hold it.
                      const auto* ps = static_cast<const Props*>(v);
                      DebugMap m(fm);
                      for (const auto& [id, box] : *ps->items) m.entry(id, box);
                      m.finish();
                    })
      .finish();
}

}  // namespace forgel

namespace forgel::orchestrator {

void debug_fmt(DebugFormatter& f, const AuthSchemeAndEndpointOrchestrationV2&) {
  f.write("AuthSchemeAndEndpointOrchestrationV2");
}
void debug_fmt(DebugFormatter& f, const SensitiveOutput&) { f.write("SensitiveOutput"); }
void debug_fmt(DebugFormatter& f, const EndpointPrefix& p) {
  DebugTuple(f, "EndpointPrefix").field(p.prefix).finish();
}
void debug_fmt(DebugFormatter& f, const RequestBodyLoad& s) {
  // There is no default case, so a state outside the three listed writes nothing.
  switch (s.state) {
    case RequestBodyLoad::State::NotNeeded:
      f.write("NotNeeded");
      break;
    case RequestBodyLoad::State::Requested:
      f.write("Requested");
      break;
    case RequestBodyLoad::State::Loaded:
      // Only the byte count is written, for example "Loaded(<12 bytes>)", so this formatter never
      // writes the body's contents.
      DebugTuple(f, "Loaded").field_raw("<" + std::to_string(s.loaded.size()) + " bytes>").finish();
      break;
  }
}
void debug_fmt(DebugFormatter& f, const Metadata& m) {
  DebugStruct(f, "Metadata").field("operation", m.operation).field("service", m.service).finish();
}

}  // namespace forgel::orchestrator
