// placeholder
#include "crypto/modes/internal/ghash_impl.h"
namespace crypto {
std::size_t aes_gcm_stitched_encrypt(const std::uint8_t*, std::uint8_t*, std::size_t,
                                     const AesKey*, std::uint8_t*, const GhashEntry*,
                                     std::uint8_t*) { return 0; }
std::size_t aes_gcm_stitched_decrypt(const std::uint8_t*, std::uint8_t*, std::size_t,
                                     const AesKey*, std::uint8_t*, const GhashEntry*,
                                     std::uint8_t*) { return 0; }
}
