#pragma once

// The agent's request gate: what a request gets before any secret is looked up. It checks the
// connection count, the forwarding header and the token header, the method, and routes the
// target; the answer is either a fixed one or the secret request to fetch. Pure: the server
// reads the request, writes the answer and the log line.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vaultra_provider/parse.h"

namespace keystead::vaultra_agent {

// The gate's fixed settings, from the configuration and the token read at start.
struct GateSettings {
  std::string ssrf_token;
  std::vector<std::string> ssrf_headers;
  std::string path_prefix;
  std::uint64_t max_conn = 0;
};

// One request as the gate sees it. `headers` in the order received (names in any case);
// `connections` counts the open connections including this one.
using GateHeaders = std::vector<std::pair<std::string_view, std::string_view>>;
struct GateRequest {
  std::string_view method;
  std::string_view target;
  const GateHeaders* headers = nullptr;
  std::uint64_t connections = 0;
};

struct GateAnswer {
  unsigned status = 500;
  std::string body;
  friend bool operator==(const GateAnswer&, const GateAnswer&) = default;
};

// Why a request was refused, for the server's error log line.
enum class GateRefusal : std::uint8_t { None, Forwarded, TokenMismatch, MissingHeader };

struct GateOutcome {
  // A fixed answer, or the secret request to fetch.
  std::variant<GateAnswer, SecretRequest> result;
  GateRefusal refusal = GateRefusal::None;
};

GateOutcome gate_request(const GateSettings& settings, const GateRequest& request);

// The path of a target: up to its query, "/" when empty.
std::string_view target_path(std::string_view target);

}  // namespace keystead::vaultra_agent
