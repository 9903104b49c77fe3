#pragma once

// Credentials hold their secrets in the SDK's one wiping text type.
#include "sdk/forgel-types/secret_string.h"

namespace nimbra {

using forgel::SecretString;

}  // namespace nimbra
