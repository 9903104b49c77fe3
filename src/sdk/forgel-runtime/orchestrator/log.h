#pragma once

// The driver's records on the SDK's log facade. The driver's steps run inside the facade's
// task-carried spans (log_span.h): every record written inside an operation, by the driver, the
// interceptor context or an interceptor, carries the operation's span chain.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sdk/forgel-runtime-api/log.h"

namespace forgel::orchestrator::log {

using forgel::log::Level;
using Fields = std::vector<std::pair<std::string_view, std::string>>;

using forgel::log::enabled;

void write(Level level, std::string_view target, std::string_view message, Fields fields = {});

// Targets of the driver's records.
inline constexpr std::string_view kOrchestrator = "nimbra_forgel_runtime::client::orchestrator";
inline constexpr std::string_view kAuth = "nimbra_forgel_runtime::client::orchestrator::auth";
inline constexpr std::string_view kEndpoints =
    "nimbra_forgel_runtime::client::orchestrator::endpoints";
inline constexpr std::string_view kHttp = "nimbra_forgel_runtime::client::orchestrator::http";
inline constexpr std::string_view kInterceptors = "nimbra_forgel_runtime::client::interceptors";
inline constexpr std::string_view kContentLength =
    "nimbra_forgel_runtime::client::http::body::content_length_enforcement";

}  // namespace forgel::orchestrator::log
