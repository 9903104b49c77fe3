/*
 * Decides, without any I/O, what a request gets before a secret is looked up: either a fixed
 * status and body, or a parsed SecretRequest. gate_request runs its checks in a fixed order
 * (connection count, forwarding header, configured token headers, method, route), and the first
 * check that fails sets the answer and the refusal reason. Header lookup ignores letter case and
 * takes the first match. Routing looks only at the path part of the target, while the parsers
 * receive the whole target so they can read its query.
 */
#include "vaultra_provider/gate.h"

#include "base/ascii.h"
#include "vaultra_provider/agent.h"

namespace keystead::vaultra_agent {

namespace {

// The first value of the header `name` (any letter case).
const std::string_view* find_header(const GateRequest& r, std::string_view name) {
  // A null header list counts as no headers, so every lookup misses.
  if (r.headers == nullptr) return nullptr;
  for (const auto& [n, v] : *r.headers) {
    if (base::ascii_iequals(n, name)) return &v;
  }
  return nullptr;
}

GateOutcome answer(unsigned status, std::string_view body,
                   GateRefusal refusal = GateRefusal::None) {
  return GateOutcome{GateAnswer{status, std::string(body)}, refusal};
}

// A parse error keeps its own status and body, and its refusal stays None.
GateOutcome from_parse(std::expected<SecretRequest, ErrorAnswer> parsed) {
  if (!parsed)
    return GateOutcome{GateAnswer{parsed.error().status, std::move(parsed.error().body)}};
  return GateOutcome{std::move(*parsed)};
}

}  // namespace

std::string_view target_path(std::string_view target) {
  std::string_view p = target.substr(0, target.find('?'));
  // For example "/ping?x" gives "/ping", and "?a=1" gives an empty path, which becomes "/".
  return p.empty() ? std::string_view("/") : p;
}

GateOutcome gate_request(const GateSettings& s, const GateRequest& r) {
  const std::string_view path = target_path(r.target);
  // Health checks get a little room past the limit so that a busy agent still answers them.
  const std::uint64_t allowance = path == "/ping" ? 3 : 1;
  // The count includes this request. With max_conn 10, /ping is refused at 14 connections and
  // other paths at 12.
  if (r.connections > s.max_conn + allowance) return answer(429, "Connection limit exceeded");
  if (path != "/ping") {
    // This check runs before the token check, so a forwarded request is refused as Forwarded even
    // when it carries a valid token.
    if (find_header(r, "X-Forwarded-For") != nullptr) {
      return answer(400, "Forwarded", GateRefusal::Forwarded);
    }
    bool present = false;
    bool matched = false;
    // Any one configured header that carries the token admits the request. `present` separates a
    // wrong value from no header at all.
    for (const auto& name : s.ssrf_headers) {
      // A configured name that is not a header name (a token) is never found.
      if (!base::is_token(name)) continue;
      const std::string_view* value = find_header(r, name);
      if (value == nullptr) continue;
      present = true;
      if (token_equals(*value, s.ssrf_token)) {
        matched = true;
        break;
      }
    }
    // With no usable header names configured, every request other than /ping is refused as
    // MissingHeader.
    if (!matched) {
      return answer(403, "Bad Token",
                    present ? GateRefusal::TokenMismatch : GateRefusal::MissingHeader);
    }
  }
  // The method is checked after the token, so an unauthorised non-GET request gets 403, while a
  // POST to /ping gets 405.
  if (r.method != "GET") return answer(405, "Not allowed");
  // The exact paths are tested before the prefix, so they win even when the prefix would also
  // match them.
  if (path == "/vaultra/get") return from_parse(parse_query_request(r.target));
  if (path == "/ping") return answer(200, "healthy");
  if (path.starts_with(s.path_prefix))
    return from_parse(parse_path_request(r.target, s.path_prefix));
  return answer(404, "Not found");
}

}  // namespace keystead::vaultra_agent
