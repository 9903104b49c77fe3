#pragma once

// Stand-in run of the certificate automation, until it exists: serves nothing, waits for the
// shutdown token and logs its shutdown lines.

#include "common/base/shutdown_token.h"
#include "common/config/config.h"
#include "common/win_service/workload.h"

namespace keystead::standin {

win_service::RunFuture run_certificate_provider(config::ValidatedConfig config,
                                                ShutdownToken token);

}  // namespace keystead::standin
