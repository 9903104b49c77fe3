#pragma once

// The ChaCha20 block routines, for the dispatcher and the tests. All share one signature and
// never get length 0: (out, in, len, key, counter block = LE32 counter || nonce).

#include <cstddef>
#include <cstdint>

namespace crypto {

void chacha20_blocks_scalar(std::uint8_t* out, const std::uint8_t* in, std::size_t len,
                            const std::uint8_t key[32], const std::uint8_t counter_block[16]);
void chacha20_blocks_ssse3(std::uint8_t* out, const std::uint8_t* in, std::size_t len,
                           const std::uint8_t key[32], const std::uint8_t counter_block[16]);
void chacha20_blocks_ssse3_x4(std::uint8_t* out, const std::uint8_t* in, std::size_t len,
                              const std::uint8_t key[32], const std::uint8_t counter_block[16]);
void chacha20_blocks_avx2_x8(std::uint8_t* out, const std::uint8_t* in, std::size_t len,
                             const std::uint8_t key[32], const std::uint8_t counter_block[16]);

using ChachaBlocksFn = void (*)(std::uint8_t*, const std::uint8_t*, std::size_t,
                                const std::uint8_t*, const std::uint8_t*);

// The routine chacha20_ctr32 picks for a chunk of `todo` bytes under the current capabilities.
ChachaBlocksFn chacha20_choose(std::size_t todo);
const char* chacha20_routine_name(ChachaBlocksFn fn);

inline constexpr std::uint32_t kChachaSigma[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};

}  // namespace crypto
