#pragma once
// Forwarding header for this wave: environment reads live in base/env.h.
#include "base/env.h"
namespace keystead {
using base::env_var, base::env_var_opt, base::EnvError;
}  // namespace keystead
