#pragma once

// Auth orchestration: the choice of the auth scheme among the operation's options, the identity
// for it through the identity cache, and (on the legacy path) the endpoint resolved on the way;
// then signing with the chosen scheme's signer.

#include <expected>
#include <memory>
#include <string_view>
#include <vector>

#include "base/asio_fwd.h"
#include "sdk/forgel-runtime-api/auth.h"
#include "sdk/forgel-runtime-api/components.h"
#include "sdk/forgel-runtime-api/context.h"
#include "sdk/forgel-runtime-api/identity.h"
#include "sdk/forgel-runtime-api/runtime_components.h"
#include "sdk/forgel-runtime/orchestrator/log.h"
#include "sdk/forgel-types/config_bag.h"

namespace forgel {
class Endpoint;
}

namespace forgel::orchestrator {

struct AuthStepResult {
  AuthSchemeId scheme_id;
  Identity identity;
  // Present on the legacy path only.
  std::shared_ptr<const Endpoint> endpoint;
};

// Takes references: await at once; do not spawn.
base::Awaitable<std::expected<AuthStepResult, BoxError>> orchestrate_auth(
    const RuntimeComponents& components, ConfigBag& config);

// Options whose scheme id is preferred first, in preference order (a later listing of an id
// wins), then the others in their own order.
std::vector<AuthSchemeOption> reorder_by_preference(std::vector<AuthSchemeOption> options,
                                                    const std::vector<AuthSchemeId>& preference);

VoidResult sign_request(const AuthSchemeId& scheme_id, const Identity& identity,
                        InterceptorContext& ctx, const RuntimeComponents& components,
                        const ConfigBag& config);

// The preferred order of auth scheme ids (stored by the client's configuration).
struct AuthSchemePreference {
  static constexpr std::string_view kTypeName =
      "nimbra_forgel_runtime_api::client::auth::AuthSchemePreference";
  std::vector<AuthSchemeId> preference_list;
};
void debug_fmt(DebugFormatter& f, const AuthSchemePreference& p);

}  // namespace forgel::orchestrator
