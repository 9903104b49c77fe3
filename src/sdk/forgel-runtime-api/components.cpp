/*
 * These are the non-inline helpers of the component interfaces. They build the display text of a
 * connector's metadata. They give the default non-streaming deserialization, which calls the
 * config-taking form. They dispatch a SharedConfigValidator to either its function pointer or its
 * shared validator object.
 */
#include "sdk/forgel-runtime-api/components.h"

#include "sdk/forgel-runtime-api/runtime_components.h"

namespace forgel {

std::string to_string(const ConnectorMetadata& m) {
  // For example, name "x" and version "1.0" give "http#x-1.0"; with no version the result is
  // "http#x".
  std::string out = "http#" + m.name;
  if (m.version) out += "-" + *m.version;
  return out;
}

void debug_fmt(DebugFormatter& f, const ConnectorMetadata& m) {
  DebugStruct(f, "ConnectorMetadata").field("name", m.name).field("version", m.version).finish();
}

ResponseDeserializer::Result ResponseDeserializer::deserialize_nonstreaming(
    const Response& response) const {
  // The bag is new and empty, so the override sees none of the operation's configuration.
  ConfigBag fresh;
  return deserialize_nonstreaming_with_config(response, fresh);
}

VoidResult SharedConfigValidator::validate_base_client_config(
    const RuntimeComponentsBuilder& components, const ConfigBag& config) const {
  // Index 0 of the variant is the shared object, so anything that is not a function pointer goes
  // there.
  if (const auto* fn = std::get_if<BaseCheck>(&inner_)) return (*fn)(components, config);
  return std::get<0>(inner_)->validate_base_client_config(components, config);
}

VoidResult SharedConfigValidator::validate_final_config(const RuntimeComponents& components,
                                                        const ConfigBag& config) const {
  // The function form only takes part in the base-client check, so the final check passes.
  if (is_function()) return {};
  return std::get<0>(inner_)->validate_final_config(components, config);
}

void debug_fmt(DebugFormatter& f, const SharedConfigValidator& v) {
  // Only the form is shown, never the validator's contents.
  DebugStruct(f, "SharedConfigValidator")
      .field_raw("inner", v.is_function() ? "StaticFn" : "Shared")
      .finish();
}

}  // namespace forgel
