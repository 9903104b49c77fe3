// SHA extension block routines: SHA-1 (capability word 2 bit 29 with SSSE3) and SHA-256 (word 2
// bit 29). Every processor with the SHA extensions has SSE4.1, which the state shuffles use.
#include <immintrin.h>

#include "crypto/core/isa.h"
#include "crypto/core/mem.h"
#include "crypto/digest/internal/legacy_sse.h"
#include "crypto/digest/internal/sha_impl.h"

namespace crypto::internal {

// Runs 64 SHA-256 rounds per 64-byte block with the state kept packed as ABEF and CDGH across all
// blocks, so h is read once before the loop and written once after it; with num zero the loop is
// skipped and the state is only repacked and stored back.
CRYPTO_TARGET("sha,sse4.1,ssse3")
void sha256_block_shaext(std::uint32_t h[8], const std::uint8_t* data, std::size_t num) noexcept {
  prepare_legacy_sse();
  // Byte shuffle applied to every 16-byte chunk of the block as it is loaded into M.
  const __m128i mask = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i tmp = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h)), 0xB1);
  __m128i state1 =
      _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h + 4)), 0x1B);
  __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);  // ABEF
  state1 = _mm_blend_epi16(state1, tmp, 0xF0);       // CDGH

  for (; num > 0; --num, data += 64) {
    // The packed state from before the block, added back once its 64 rounds are done.
    const __m128i abef_save = state0, cdgh_save = state1;
    __m128i M[4];
    for (int k = 0; k < 4; ++k) {
      M[k] =
          _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * k)), mask);
    }
#pragma GCC unroll 16
    // Group g runs four rounds: msg holds four schedule words plus their constants, the first
    // rnds2 consumes its low two, and the shuffle brings the high two down for the second. M is a
    // ring of four groups: groups 0 to 3 come from the block, and groups 4 to 15 are built in the
    // slot whose words the rounds have already used, so no schedule word is kept longer than four
    // groups.
    for (int g = 0; g < 16; ++g) {
      __m128i msg = _mm_add_epi32(
          M[g % 4], _mm_loadu_si128(reinterpret_cast<const __m128i*>(kSha256K + 4 * g)));
      state1 = _mm_sha256rnds2_epu32(state1, state0, msg);
      if (g >= 3 && g <= 14) {
        __m128i& next = M[(g + 1) % 4];
        // Slot (g + 1) % 4 holds the msg1 output for group g + 1; adding the four words that start
        // one past group g - 1's first word (the W[t - 7] terms), then msg2 with group g, finishes
        // it.
        next = _mm_add_epi32(next, _mm_alignr_epi8(M[g % 4], M[(g + 3) % 4], 4));
        next = _mm_sha256msg2_epu32(next, M[g % 4]);
      }
      msg = _mm_shuffle_epi32(msg, 0x0E);
      state0 = _mm_sha256rnds2_epu32(state0, state1, msg);
      // Starts group g + 3 in the slot of group g - 1; this must come after the alignr above,
      // which still reads that slot in the same iteration.
      if (g >= 1 && g <= 12) M[(g + 3) % 4] = _mm_sha256msg1_epu32(M[(g + 3) % 4], M[g % 4]);
    }
    state0 = _mm_add_epi32(state0, abef_save);
    state1 = _mm_add_epi32(state1, cdgh_save);
  }
  // Undoes the load-time packing once, after the last block.
  tmp = _mm_shuffle_epi32(state0, 0x1B);        // FEBA
  state1 = _mm_shuffle_epi32(state1, 0xB1);     // DCHG
  state0 = _mm_blend_epi16(tmp, state1, 0xF0);  // DCBA
  state1 = _mm_alignr_epi8(state1, tmp, 8);     // HGFE
  _mm_storeu_si128(reinterpret_cast<__m128i*>(h), state0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(h + 4), state1);
}

// One group of four SHA-1 rounds; G is the group number 0..19 (the round function is G / 5).
#define SHA1_GROUP(G)                                                                   \
  do {                                                                                  \
    __m128i& cur = M[(G) % 4];                                                          \
    __m128i& e_use = ((G) % 2 == 0) ? e0 : e1;                                          \
    __m128i& e_other = ((G) % 2 == 0) ? e1 : e0;                                        \
    if ((G) == 0) {                                                                     \
      e_use = _mm_add_epi32(e_use, cur);                                                \
    } else {                                                                            \
      e_use = _mm_sha1nexte_epu32(e_use, cur);                                          \
    }                                                                                   \
    e_other = abcd;                                                                     \
    if ((G) >= 3 && (G) <= 18) {                                                        \
      M[((G) + 1) % 4] = _mm_sha1msg2_epu32(M[((G) + 1) % 4], cur);                     \
    }                                                                                   \
    abcd = _mm_sha1rnds4_epu32(abcd, e_use, (G) / 5);                                   \
    if ((G) >= 1 && (G) <= 16) {                                                        \
      M[((G) + 3) % 4] = _mm_sha1msg1_epu32(M[((G) + 3) % 4], cur);                     \
    }                                                                                   \
    if ((G) >= 2 && (G) <= 17) M[((G) + 2) % 4] = _mm_xor_si128(M[((G) + 2) % 4], cur); \
  } while (0)

// Runs 80 SHA-1 rounds per 64-byte block as twenty four-round groups; abcd and the E lane in e0
// carry the state across blocks, so h is read before the loop and written after it.
CRYPTO_TARGET("sha,sse4.1,ssse3")
void sha1_block_shaext(std::uint32_t h[5], const std::uint8_t* data, std::size_t num) noexcept {
  prepare_legacy_sse();
  const __m128i mask = _mm_set_epi64x(0x0001020304050607ULL, 0x08090a0b0c0d0e0fULL);
  __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h)), 0x1B);
  // E sits in the top lane, where the SHA-1 round instructions take it, and is read back from lane
  // 3 at the end.
  __m128i e0 = _mm_set_epi32(static_cast<int>(h[4]), 0, 0, 0);
  // Left unset here because group 0 writes it (its e_other) before group 1 reads it.
  __m128i e1;
  for (; num > 0; --num, data += 64) {
    // At the start of a block E is in e0, so only e0 needs saving.
    const __m128i abcd_save = abcd, e0_save = e0;
    __m128i M[4];
    for (int k = 0; k < 4; ++k) {
      M[k] =
          _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * k)), mask);
    }
    // Groups alternate e0 and e1: each copies abcd from before its rounds into the other register,
    // from which the next group's sha1nexte derives that group's E and adds its message words;
    // group 0 adds its words straight to the E carried in. Words for groups 4 to 19 are built in
    // the ring M by msg1 (groups 1 to 16), xor (2 to 17) and msg2 (3 to 18).
    SHA1_GROUP(0);
    SHA1_GROUP(1);
    SHA1_GROUP(2);
    SHA1_GROUP(3);
    SHA1_GROUP(4);
    SHA1_GROUP(5);
    SHA1_GROUP(6);
    SHA1_GROUP(7);
    SHA1_GROUP(8);
    SHA1_GROUP(9);
    SHA1_GROUP(10);
    SHA1_GROUP(11);
    SHA1_GROUP(12);
    SHA1_GROUP(13);
    SHA1_GROUP(14);
    SHA1_GROUP(15);
    SHA1_GROUP(16);
    SHA1_GROUP(17);
    SHA1_GROUP(18);
    SHA1_GROUP(19);
    // Group 19 left the abcd from before it in e0, so sha1nexte turns that into the final E and
    // adds the saved E, which is E's feed-forward.
    e0 = _mm_sha1nexte_epu32(e0, e0_save);
    abcd = _mm_add_epi32(abcd, abcd_save);
  }
  abcd = _mm_shuffle_epi32(abcd, 0x1B);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(h), abcd);
  h[4] = static_cast<std::uint32_t>(_mm_extract_epi32(e0, 3));
}

#undef SHA1_GROUP

}  // namespace crypto::internal
