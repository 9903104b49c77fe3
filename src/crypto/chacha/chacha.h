#pragma once

#include <cstddef>
#include <cstdint>

namespace crypto {

// XORs the ChaCha20 key stream (RFC 8439: 256-bit key, 96-bit nonce, 32-bit block counter) into
// `in`, writing exactly in_len bytes to `out`. `in` and `out` are the same address or do not
// overlap. At the counter wrap the stream goes on from counter 0 with the same nonce.
void chacha20_ctr32(std::uint8_t* out, const std::uint8_t* in, std::size_t in_len,
                    const std::uint8_t key[32], const std::uint8_t nonce[12],
                    std::uint32_t counter);

// HChaCha20: the XChaCha20 subkey from a key and the first 16 bytes of a 24-byte nonce.
void hchacha20_subkey(std::uint8_t out[32], const std::uint8_t key[32],
                      const std::uint8_t nonce[16]);

}  // namespace crypto
