#pragma once

// The two request forms: the query form under "/vaultra/get" and the path form under the
// configured prefix, read into one SecretRequest or a 400 answer.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "vaultra_provider/answers.h"

namespace keystead::vaultra_agent {

struct SecretRequest {
  std::string secret_id;
  std::optional<std::string> version_id;
  std::optional<std::string> version_stage;
  std::optional<std::string> role_qrn;
  std::optional<std::string> failover_region;
  bool refresh_now = false;
  friend bool operator==(const SecretRequest&, const SecretRequest&) = default;
};

std::expected<SecretRequest, ErrorAnswer> parse_query_request(std::string_view target);
std::expected<SecretRequest, ErrorAnswer> parse_path_request(std::string_view target,
                                                             std::string_view path_prefix);
std::expected<bool, ErrorAnswer> parse_refresh_now(std::string_view value);

// The path of a request target after URL normalisation ("." and ".." segments resolved,
// backslashes as slashes, characters outside the path set percent-encoded), and its query.
struct NormalisedTarget {
  std::string path;
  std::string query;
};
// A request target the URL reader refuses.
struct TargetErrorTraits {
  enum class Kind : std::uint8_t { InvalidDomainCharacter };
  static constexpr std::string_view kName = "TargetError";
  static constexpr std::string_view kind_name(Kind) { return "InvalidDomainCharacter"; }
};
using TargetError = base::KindError<TargetErrorTraits>;

std::expected<NormalisedTarget, TargetError> normalise_target(std::string_view target);

}  // namespace keystead::vaultra_agent
