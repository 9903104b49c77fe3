#pragma once

// The default runtime plugins every client starts from: HTTP client, identity cache, retry
// configuration with the standard retry strategy and its quota interceptor, sleep, time source,
// time-outs, content-length enforcement and stalled-stream protection, chosen by the client's
// behaviour version; and the validators that refuse a configuration that cannot work.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sdk/forgel-runtime-api/components.h"
#include "sdk/forgel-runtime-api/runtime_components.h"
#include "sdk/forgel-types/behavior_version.h"
#include "sdk/forgel-types/config_bag.h"

namespace forgel::orchestrator {

// Makes the default HTTPS client in place of the pooled client of forgel-http-client (tests,
// embedders). A factory that returns nothing leaves the HTTP client plugin out.
using DefaultHttpsClientFactory = std::function<std::optional<SharedHttpClient>(BehaviorVersion)>;

struct DefaultPluginSettings {
  // Required: the name of the retry partition that the retry plugin registers.
  std::optional<std::string> retry_partition_name;
  // True for the generated clients of the cloud's services, false for hand-built operations.
  bool cloud_sdk_client = false;
  // Absent means the newest.
  std::optional<BehaviorVersion> behavior_version;
  // Empty means the pooled HTTPS client.
  DefaultHttpsClientFactory https_client_factory = {};
};

std::vector<SharedRuntimePlugin> default_plugins(DefaultPluginSettings settings);

VoidResult retry_config_validator(const RuntimeComponentsBuilder& components,
                                  const ConfigBag& config);
VoidResult timeout_config_validator(const RuntimeComponentsBuilder& components,
                                    const ConfigBag& config);
VoidResult stalled_stream_protection_validator(const RuntimeComponentsBuilder& components,
                                               const ConfigBag& config);

}  // namespace forgel::orchestrator
