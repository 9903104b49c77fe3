// ChaCha20, eight blocks per iteration (AVX2: word 2 bit 5). Where AVX-512F and AVX-512VL are
// present (word 2 bits 16 and 31) the same routine is built with EVEX encodings, which give it 32
// vector registers and a rotate instruction; the key stream is the same.

#include <immintrin.h>

#include <cstring>

#include "crypto/chacha/internal/chacha_impl.h"
#include "crypto/chacha/internal/chacha_simd_inl.h"
#include "crypto/chacha/internal/chacha_zmm_inl.h"
#include "crypto/core/cpu.h"
#include "crypto/core/mem.h"

namespace crypto {

namespace chacha_ymm_avx2 {
using namespace chacha_simd;
#define CHACHA_YMM_TARGET CRYPTO_TARGET("avx2")
#define CHACHA_YMM_ROTL(x, n) _mm256_or_si256(_mm256_slli_epi32(x, n), _mm256_srli_epi32(x, 32 - n))
// clang-format off
#include "crypto/chacha/internal/chacha_ymm_body.inc"
#include "crypto/chacha/internal/chacha_x8_routine.inc"
// clang-format on
#undef CHACHA_YMM_TARGET
#undef CHACHA_YMM_ROTL
}  // namespace chacha_ymm_avx2

namespace chacha_ymm_avx512 {
using namespace chacha_simd;
#define CHACHA_YMM_TARGET CRYPTO_TARGET("avx2,avx512f,avx512vl")
#define CHACHA_YMM_ROTL(x, n) _mm256_rol_epi32(x, n)
// clang-format off
#include "crypto/chacha/internal/chacha_ymm_body.inc"
#include "crypto/chacha/internal/chacha_x8_routine.inc"
// clang-format on
#undef CHACHA_YMM_TARGET
#undef CHACHA_YMM_ROTL
}  // namespace chacha_ymm_avx512

namespace {

// With AVX-512F the routine runs sixteen blocks per pass, then finishes in eight-block steps.
CHACHA_ZMM_TARGET
std::size_t blocks_x16(std::uint8_t* out, const std::uint8_t* in, std::size_t len,
                       const std::uint8_t key[32], std::uint8_t counter_block[16]) {
  if (len < 1024) return 0;
  __m512i input[16];
  chacha_zmm::setup16(input, key, counter_block);
  alignas(64) std::uint8_t ks[1024];
  std::size_t done = 0;
  for (; len - done >= 1024; done += 1024) {
    chacha_zmm::keystream16(input, ks, [] {});
    chacha_zmm::advance16(input);
    for (std::size_t i = 0; i < 1024; i += 64) {
      __m512i d = _mm512_loadu_si512(in + done + i);
      _mm512_storeu_si512(out + done + i, _mm512_xor_si512(d, _mm512_load_si512(ks + i)));
    }
  }
  mem_cleanse(ks, sizeof ks);
  mem_cleanse(input, sizeof input);
  std::uint32_t c;
  std::memcpy(&c, counter_block, 4);
  c += std::uint32_t(done / 64);
  std::memcpy(counter_block, &c, 4);
  _mm256_zeroall();
  return done;
}

}  // namespace

void chacha20_blocks_avx2_x8(std::uint8_t* out, const std::uint8_t* in, std::size_t len,
                             const std::uint8_t key[32], const std::uint8_t counter_block[16]) {
  if (cpu_has_avx512f() && (cpu_caps().words[2] & cpu_bit::kAvx512vl)) {
    std::uint8_t cb[16];
    std::memcpy(cb, counter_block, 16);
    const std::size_t done = blocks_x16(out, in, len, key, cb);
    if (done < len) chacha_ymm_avx512::blocks_x8(out + done, in + done, len - done, key, cb);
  } else {
    chacha_ymm_avx2::blocks_x8(out, in, len, key, counter_block);
  }
}

}  // namespace crypto
