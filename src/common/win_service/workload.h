#pragma once

// What the service host runs: a capability's workload and its result.

#include <expected>
#include <functional>
#include <string_view>

#include "base/asio_fwd.h"
#include "base/error.h"
#include "base/error_format.h"

namespace async {
class BlockingPool;
}

namespace keystead::win_service {

// The outcome of a capability run: success or a displayable error.
using WorkloadResult = std::expected<void, base::SharedError>;

// The capability's run: an operation that the host drives and may abandon at any await.
using RunFuture = base::Awaitable<WorkloadResult>;

// The one-shot start function of a capability: called at most once, after logging is up,
// on the runtime, with the runtime's blocking pool; returns the run without starting it.
using Workload = std::move_only_function<RunFuture(const async::BlockingPool&)>;

enum class ServiceKind { Sgl = 0, Vaultra = 1 };

// "NimbraKeystead-SGL" / "NimbraKeystead-Vaultra".
[[nodiscard]] std::string_view service_name(ServiceKind kind) noexcept;
// "sgl_provider" / "vaultra_provider": the stem of the capability's log files.
[[nodiscard]] std::string_view log_name(ServiceKind kind) noexcept;

// The target of every log record of the service host.
inline constexpr std::string_view kLogTarget = "nimbra_keystead_common::win_service";

}  // namespace keystead::win_service
