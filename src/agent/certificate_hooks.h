#pragma once

// What `sgl start` plugs into the certificate provider: the certificate-service exporter per role
// and the discovery task. This is the one place where the executable assembles them.

#include "sigilon_provider/run.h"

namespace keystead::agent {

sigilon::ProviderHooks certificate_provider_hooks();

}  // namespace keystead::agent
