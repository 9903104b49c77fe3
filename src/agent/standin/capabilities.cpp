/*
 * Two workload runners that do no work of their own. Each one suspends until the shutdown token
 * fires, writes its shutdown log lines under the provider's log targets, and then completes with a
 * default workload result.
 */
#include "agent/standin/capabilities.h"

#include "async/coro.h"
#include "common/base/shutdown_wait.h"
#include "common/logging/log.h"

namespace keystead::standin {

win_service::RunFuture run_vaultra_agent(config::ValidatedConfig config, ShutdownToken token) {
  // The wait is built into a named local before it is awaited, following the g++ 12 rule in
  // coro.h.
  auto stop = wait_for_shutdown(token);
  co_await std::move(stop);
  logging::info("nimbra_vaultra_provider::server", "Vaultra workload shutting down");
  co_return win_service::WorkloadResult{};
}

win_service::RunFuture run_certificate_provider(config::ValidatedConfig config,
                                                ShutdownToken token) {
  auto stop = wait_for_shutdown(token);
  co_await std::move(stop);
  logging::info("nimbra_sigilon_provider::scheduler", "SGL Scheduler shutting down");
  logging::info("nimbra_sigilon_provider::run", "SGL provider stopped");
  co_return win_service::WorkloadResult{};
}

}  // namespace keystead::standin
