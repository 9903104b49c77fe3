// Stitched ChaCha20-Poly1305, AVX2 form (AVX2 and BMI2: word 2 bits 5 and 8): eight ChaCha20
// blocks per pass with the Poly1305 blocks of the ciphertext hashed between the double rounds.
// With AVX-512F and AVX-512VL (word 2 bits 16, 31) the same form is built with EVEX encodings.

#include <immintrin.h>

#include <cstring>

#include "crypto/chacha/internal/chacha_simd_inl.h"
#include "crypto/chacha/internal/chacha_zmm_inl.h"
#include "crypto/cipher/internal/c20p1305_impl.h"
#include "crypto/core/cpu.h"
#include "crypto/core/isa.h"
#include "crypto/core/mem.h"
#include "crypto/poly1305/internal/poly1305_64_inl.h"

namespace crypto {

namespace c20p1305_ymm_avx2 {
using namespace chacha_simd;
#define FORM_TARGET CRYPTO_TARGET("avx2,bmi2")
#define CHACHA_YMM_TARGET CRYPTO_TARGET("avx2,bmi2")
#define CHACHA_YMM_ROTL(x, n) _mm256_or_si256(_mm256_slli_epi32(x, n), _mm256_srli_epi32(x, 32 - n))
#include "crypto/cipher/internal/c20p1305_avx2_form.inc"
#undef FORM_TARGET
#undef CHACHA_YMM_TARGET
#undef CHACHA_YMM_ROTL
}  // namespace c20p1305_ymm_avx2

namespace c20p1305_ymm_avx512 {
using namespace chacha_simd;
#define FORM_TARGET CRYPTO_TARGET("avx2,bmi2,avx512f,avx512vl")
#define CHACHA_YMM_TARGET CRYPTO_TARGET("avx2,bmi2,avx512f,avx512vl")
#define CHACHA_YMM_ROTL(x, n) _mm256_rol_epi32(x, n)
#include "crypto/cipher/internal/c20p1305_avx2_form.inc"
#undef FORM_TARGET
#undef CHACHA_YMM_TARGET
#undef CHACHA_YMM_ROTL
}  // namespace c20p1305_ymm_avx512

// Sixteen blocks a pass on 512-bit vectors, for messages long enough to fill them.
namespace c20p1305_zmm {
using Vec = __m512i;
constexpr std::size_t kBlocks = 16;
#define FORM_TARGET CHACHA_ZMM_TARGET

FORM_TARGET inline void setup(Vec input[16], const std::uint8_t key[32],
                              const std::uint8_t cb[16]) {
  chacha_zmm::setup16(input, key, cb);
}
FORM_TARGET inline void advance(Vec input[16]) { chacha_zmm::advance16(input); }

FORM_TARGET void keystream_hash(const Vec input[16], std::uint8_t* ks, poly64::State* p,
                                const std::uint8_t* pending, std::size_t n) {
  if (!p) {
    chacha_zmm::keystream16(input, ks, [] {});
    return;
  }
  // One Poly1305 block after each quarter round (64 blocks fit in the 80 slots); the state stays
  // in registers.
  poly64::State st = *p;
  std::size_t done = 0;
  chacha_zmm::keystream16(input, ks, [&] {
    if (done < n) {
      poly64::blocks(&st, pending + 16 * done, 1);
      ++done;
    }
  });
  poly64::blocks(&st, pending + 16 * done, n - done);
  *p = st;
}

#include "crypto/cipher/internal/c20p1305_stitched_body.inc"
#undef FORM_TARGET
}  // namespace c20p1305_zmm

namespace c20p1305_avx2 {

namespace {
bool evex() { return cpu_has_avx512f() && (cpu_caps().words[2] & cpu_bit::kAvx512vl); }
}  // namespace

void seal(std::uint8_t* out, const std::uint8_t* in, std::size_t in_len, const std::uint8_t* ad,
          std::size_t ad_len, ChaChaPolyStitchedData* data) {
  if (evex() && in_len >= 960)
    c20p1305_zmm::seal(out, in, in_len, ad, ad_len, data);
  else if (evex())
    c20p1305_ymm_avx512::seal(out, in, in_len, ad, ad_len, data);
  else
    c20p1305_ymm_avx2::seal(out, in, in_len, ad, ad_len, data);
}

void open(std::uint8_t* out, const std::uint8_t* in, std::size_t in_len, const std::uint8_t* ad,
          std::size_t ad_len, ChaChaPolyStitchedData* data) {
  if (evex() && in_len >= 960)
    c20p1305_zmm::open(out, in, in_len, ad, ad_len, data);
  else if (evex())
    c20p1305_ymm_avx512::open(out, in, in_len, ad, ad_len, data);
  else
    c20p1305_ymm_avx2::open(out, in, in_len, ad, ad_len, data);
}

}  // namespace c20p1305_avx2
}  // namespace crypto
