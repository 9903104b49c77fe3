#pragma once

// The agent's refusals and failures: a status and a body, the JSON error body and the fixed
// 500 answer.

#include <cstdint>
#include <string>
#include <string_view>

namespace keystead::vaultra_agent {

struct ErrorAnswer {
  std::string body;
  std::uint16_t status = 500;
  friend bool operator==(const ErrorAnswer&, const ErrorAnswer&) = default;
};

// {"__type":type,"message":message}, or {"__type":"InternalFailure"} when the message is empty
// or the type is "InternalFailure".
std::string error_body(std::string_view type, std::string_view message);
ErrorAnswer internal_failure();

}  // namespace keystead::vaultra_agent
