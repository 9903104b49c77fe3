#pragma once
// The program's TLS runs on this library through an OpenSSL provider built into the program. The
// rest of the program reaches it here: the library context its TLS contexts are created in, the
// refusal of an OpenSSL configuration file that is not a regular file, and the counts of work
// done through the provider. The provider library (keystead_crypto_provider)
// implements both; a caller links it.

#include "crypto/provider/provider.h"

namespace crypto::api {

using crypto::provider_stats;
using crypto::ProviderStats;
using crypto::refuse_irregular_openssl_config;
using crypto::tls_library_context;

}  // namespace crypto::api
