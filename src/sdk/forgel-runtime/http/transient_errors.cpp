/*
 * Decides a retry verdict from an attempt's failure by looking only at orchestrator time-outs and
 * connector errors.
 */
#include "sdk/forgel-runtime/http/transient_errors.h"

#include "sdk/forgel-runtime-api/context.h"

namespace forgel {

RetryAction TransientErrorClassifier::classify_retry(const InterceptorContext& ctx) const {
  const auto* outcome = ctx.output_or_error();
  // No outcome yet, or a successful one, gives no verdict.
  if (outcome == nullptr || outcome->has_value()) return RetryAction::no_action_indicated();
  const OrchestratorError& error = outcome->error();
  if (error.kind() == OrchestratorError::Kind::Timeout) return RetryAction::transient_error();
  const ConnectorError* connector = error.as_connector();
  if (connector == nullptr) return RetryAction::no_action_indicated();
  if (connector->is_timeout() || connector->is_io()) return RetryAction::transient_error();
  // A connector error that is neither a time-out nor I/O may still carry its own retry kind, which
  // is passed through as is.
  if (connector->retry_kind()) return RetryAction::retryable_error(*connector->retry_kind());
  return RetryAction::no_action_indicated();
}

}  // namespace forgel
