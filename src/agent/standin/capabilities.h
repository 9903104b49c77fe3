#pragma once

// Stand-in run of the secret-store agent until it exists: it serves nothing, waits for the
// shutdown token and logs its shutdown line.

#include "common/base/shutdown_token.h"
#include "common/config/config.h"
#include "common/win_service/workload.h"

namespace keystead::standin {

win_service::RunFuture run_vaultra_agent(config::ValidatedConfig config, ShutdownToken token);

}  // namespace keystead::standin
