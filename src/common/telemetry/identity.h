// Host identity detection: the Zephra function environment, the Dockra task metadata endpoint,
// the Podana service-account token files and the Vexo instance identity document, asked in this
// order; the first source that applies decides.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/future.h"
#include "common/telemetry/payload.h"

namespace keystead::telemetry {

inline constexpr std::string_view kIdentityUnavailable =
    "Cannot determine host identity, telemetry disabled. Ensure Lumet is accessible or running on "
    "supported Nimbra compute.";
inline constexpr std::string_view kIdentityTarget = "nimbra_keystead_common::telemetry::identity";

// The container agent's well-known link-local metadata address.
inline constexpr std::string_view kTaskMetadataAddress = "169.254.170.2";

struct PartialIdentity {
  std::string host_id;
  std::string region;
  std::optional<std::string> network_mode;
  DeploymentType deployment_type = DeploymentType::Other;
};

// Result of the instance metadata call: the answer text, an error text, or nothing in time.
struct InstanceDocumentAnswer {
  std::optional<std::string> text;
  std::string error;
  bool timed_out = false;
};

// Where detection looks; the defaults are the real host's. Tests point them at local stand-ins.
struct IdentitySources {
  // Reads an environment variable; nothing when unset or not valid UTF-8.
  std::function<std::optional<std::string>(const char*)> env;
  // The task metadata endpoint (the address is never taken from the variable).
  std::string task_metadata_host = std::string(kTaskMetadataAddress);
  std::uint16_t task_metadata_port = 80;
  std::chrono::milliseconds task_metadata_timeout{2000};
  std::vector<std::string> token_files;
  // Asks the instance metadata service for the identity document.
  std::function<async::Future<InstanceDocumentAnswer>()> instance_document;
  // Bounds the whole document call (token request, retries and reading included).
  std::chrono::milliseconds instance_document_limit{3000};

  static IdentitySources system();
};

bool metadata_disabled(const IdentitySources& sources);
std::optional<PartialIdentity> identity_from_document(std::string_view text);
std::optional<PartialIdentity> identity_from_task(std::string_view body);
std::optional<std::string> task_metadata_path(std::string_view variable);
std::optional<PartialIdentity> identity_from_token_claims(std::string_view payload);
std::optional<std::string> region_from_issuer_host(std::string_view host);

// One detection; never fails, logs its sources' failures at DEBUG.
async::Future<std::optional<HostIdentity>> probe_identity(IdentitySources sources);

// The process's one identity: detected once, kept for the run; a failed detection is not
// repeated for 900 seconds. A failed detection is logged at WARN as "Telemetry identity: {}"
// under `log_target`, the module of the holder's owner.
class IdentityHolder {
 public:
  using Probe = std::function<async::Future<std::optional<HostIdentity>>()>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit IdentityHolder(Probe probe, Clock clock = &std::chrono::steady_clock::now,
                          std::string_view log_target = kIdentityTarget);

  async::Future<std::optional<HostIdentity>> get();

 private:
  Probe probe_;
  Clock clock_;
  std::string_view log_target_;
  struct State;
  std::shared_ptr<State> state_;
};

// Lower-case hyphenated random version-4 UUID from the system random source.
std::string random_uuid_v4();

}  // namespace keystead::telemetry
