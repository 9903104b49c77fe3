/*
 * Builds the agent's JSON error bodies, escaping the type and message as JSON strings.
 */
#include "vaultra_provider/answers.h"

#include "vaultra_caching/record.h"

namespace keystead::vaultra_agent {

namespace {
constexpr std::string_view kInternal = R"({"__type":"InternalFailure"})";
}

std::string error_body(std::string_view type, std::string_view message) {
  // Both cases share the one fixed body, so an InternalFailure never carries a message.
  if (message.empty() || type == "InternalFailure") return std::string(kInternal);
  std::string out = "{\"__type\":";
  nimbra::caching::write_json_string(out, type);
  out += ",\"message\":";
  nimbra::caching::write_json_string(out, message);
  out += '}';
  return out;
}

ErrorAnswer internal_failure() { return ErrorAnswer{std::string(kInternal), 500}; }

}  // namespace keystead::vaultra_agent
