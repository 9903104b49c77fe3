// Stitched ChaCha20-Poly1305, AVX2 form (AVX2 and BMI2: word 2 bits 5 and 8): eight ChaCha20
// blocks per pass in the bulk loop with the Poly1305 blocks of the ciphertext hashed between the
// double rounds; short inputs, the open start and the remainder run two to six blocks as rows,
// two blocks to a set. The last pieces go through the SSE form's code.

#include <immintrin.h>

#include <cstring>
#include <type_traits>
#include <utility>

#include "crypto/chacha/internal/chacha_impl.h"
#include "crypto/chacha/internal/chacha_simd_inl.h"
#include "crypto/cipher/internal/c20p1305_impl.h"
#include "crypto/core/isa.h"
#include "crypto/core/mem.h"
#include "crypto/poly1305/internal/poly1305_64_inl.h"

namespace crypto::c20p1305_avx2 {

using namespace chacha_simd;
#define FORM_TARGET CRYPTO_TARGET("avx2,bmi2")
#define CHACHA_YMM_TARGET FORM_TARGET
#include "crypto/chacha/internal/chacha_ymm_body.inc"

using Vec = __m256i;
constexpr std::size_t kBlocks = 8;
constexpr std::size_t kRowBlocks = 2;

FORM_TARGET inline void setup(Vec input[16], const std::uint8_t key[32],
                              const std::uint8_t cb[16]) {
  setup8(input, key, cb);
}

FORM_TARGET inline void set_counter(Vec input[16], std::uint32_t ctr) {
  input[12] =
      _mm256_add_epi32(_mm256_set1_epi32(int(ctr)), _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7));
}

template <int I>
FORM_TARGET inline Vec shuffle_words(Vec x) {
  return _mm256_shuffle_epi32(x, I);
}

// Rows of two blocks: the block with the set's counter in the low lane, the next in the high.
FORM_TARGET inline Vec row(const void* p) {
  return _mm256_broadcastsi128_si256(_mm_loadu_si128(static_cast<const __m128i*>(p)));
}

FORM_TARGET inline void rows_init(Vec& a, Vec& b, Vec& c, Vec& d, const std::uint8_t key[32],
                                  const std::uint8_t cb[16]) {
  a = row(kChachaSigma);
  b = row(key);
  c = row(key + 16);
  d = _mm256_add_epi32(row(cb), _mm256_setr_epi32(0, 0, 0, 0, 1, 0, 0, 0));
}

FORM_TARGET inline Vec rows_next() { return _mm256_setr_epi32(2, 0, 0, 0, 2, 0, 0, 0); }

FORM_TARGET inline void rows_store(Vec a, Vec b, Vec c, Vec d, std::uint8_t* ks) {
  _mm256_store_si256(reinterpret_cast<__m256i*>(ks), _mm256_permute2x128_si256(a, b, 0x20));
  _mm256_store_si256(reinterpret_cast<__m256i*>(ks + 32), _mm256_permute2x128_si256(c, d, 0x20));
  _mm256_store_si256(reinterpret_cast<__m256i*>(ks + 64), _mm256_permute2x128_si256(a, b, 0x31));
  _mm256_store_si256(reinterpret_cast<__m256i*>(ks + 96), _mm256_permute2x128_si256(c, d, 0x31));
}

FORM_TARGET inline void xor_vec(std::uint8_t* out, const std::uint8_t* in, const std::uint8_t* ks) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                      _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in)),
                                       _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ks))));
}

#define FORM_POLY_BLOCK poly64::block_mulx
#define FORM_OPS Ops256
// The bulk pass hashes its blocks four a double round from the first: block b after quarter-round
// pair b of the forty.
constexpr std::size_t fixed_hash_slot(std::size_t b, std::size_t) { return b; }
#include "crypto/cipher/internal/c20p1305_rounds_hash.inc"

// The whole-width double rounds in fixed instruction sequences, two quarter rounds at a time.
// Sixteen state words and the rotations' temporary need seventeen of the sixteen vector
// registers, so one word lives in memory. Every vector operation here takes two cycles before its
// result can be used, and a double round is a chain of 28 of them (the quarter round's fourteen,
// twice), so the rounds run at the speed of that chain and the word in memory must never be
// waited for: words 10 and 8 take turns, each the c word of a quarter round, which is finished
// seven steps before the next round reads it. Word 10 waits in memory from the third diagonal
// quarter round through the second column one, word 8 from the third column quarter round
// through the second diagonal one. The compiler's own allocation of the same rounds spilled several
// words a quarter round. Rotations: by 16 and 8 byte shuffles, by 12 and 7 shift-and-or.
alignas(32) constexpr std::uint8_t kRot16[32] = {2, 3,  0,  1,  6,  7, 4,  5,  10, 11, 8,
                                                 9, 14, 15, 12, 13, 2, 3,  0,  1,  6,  7,
                                                 4, 5,  10, 11, 8,  9, 14, 15, 12, 13};
alignas(32) constexpr std::uint8_t kRot8[32] = {3,  0,  1,  2,  7,  4,  5,  6,  11, 8, 9,
                                                10, 15, 12, 13, 14, 3,  0,  1,  2,  7, 4,
                                                5,  6,  11, 8,  9,  10, 15, 12, 13, 14};

#define C20P_OP(op, x, y, z) op " %[" #x "], %[" #y "], %[" #z "]\n\t"
#define C20P_ROTL(x, left, right)                                              \
  "vpsrld $" #right ", %[" #x "], %[t]\n\tvpslld $" #left ", %[" #x "], %[" #x \
  "]\n\t"                                                                      \
  "vpor %[t], %[" #x "], %[" #x "]\n\t"
// Quarter rounds on (a, b, c, d) and (e, f, g, h), step by step.
#define C20P_QR2(a, b, c, d, e, f, g, h)                                                         \
  C20P_OP("vpaddd", b, a, a)                                                                     \
  C20P_OP("vpaddd", f, e, e)                                                                     \
  C20P_OP("vpxor", a, d, d)                                                                      \
  C20P_OP("vpxor", e, h, h)                                                                      \
  C20P_OP("vpshufb", r16, d, d)                                                                  \
  C20P_OP("vpshufb", r16, h, h)                                                                  \
  C20P_OP("vpaddd", d, c, c)                                                                     \
  C20P_OP("vpaddd", h, g, g)                                                                     \
  C20P_OP("vpxor", c, b, b)                                                                      \
  C20P_OP("vpxor", g, f, f) C20P_ROTL(b, 12, 20) C20P_ROTL(f, 12, 20) C20P_OP("vpaddd", b, a, a) \
      C20P_OP("vpaddd", f, e, e) C20P_OP("vpxor", a, d, d) C20P_OP("vpxor", e, h, h)             \
          C20P_OP("vpshufb", r8, d, d) C20P_OP("vpshufb", r8, h, h) C20P_OP("vpaddd", d, c, c)   \
              C20P_OP("vpaddd", h, g, g) C20P_OP("vpxor", c, b, b) C20P_OP("vpxor", g, f, f)     \
                  C20P_ROTL(b, 7, 25) C20P_ROTL(f, 7, 25)
// Exchanges the word in register operand x with the one in memory.
#define C20P_SWAP(x) \
  "vmovdqa %[" #x "], %[t]\n\tvmovdqa %[slot], %[" #x "]\n\tvmovdqa %[t], %[slot]\n\t"
#define C20P_OPERANDS(p0, p1, p2, p3, q0, q1, q2, q3)                                   \
  : [a] "+x"(p0), [b] "+x"(p1), [c] "+x"(p2), [d] "+x"(p3), [e] "+x"(q0), [f] "+x"(q1),        \
    [g] "+x"(q2), [h] "+x"(q3), [t] "=&x"(t), [slot] "+m"(slot)                                 \
  : [r16] "m"(*reinterpret_cast<const __m256i*>(kRot16)),                                       \
    [r8] "m"(*reinterpret_cast<const __m256i*>(kRot8))

// A whole-width pass: the state from input straight into registers, the rounds with the n blocks
// at pending hashed between them, the input added back and the words turned into block order in
// registers; sink(offset, v) takes each 32 bytes of key stream, offset into the 512 bytes.
template <std::size_t N, class Sink>
FORM_TARGET __attribute__((always_inline)) inline void whole_pass(const Vec input[16],
                                                                  poly64::State* p,
                                                                  const std::uint8_t* pending,
                                                                  std::size_t n, Sink sink) {
  Vec x0 = input[0], x1 = input[1], x2 = input[2], x3 = input[3], x4 = input[4], x5 = input[5];
  Vec x6 = input[6], x7 = input[7], x9 = input[9], x11 = input[11], x12 = input[12];
  Vec x13 = input[13], x14 = input[14], x15 = input[15], t;
  // xs holds word 8 or word 10, the other one is in memory.
  Vec xs = input[8], slot = input[10];
  auto double_round = [&](auto hash) FORM_TARGET __attribute__((always_inline)) {
    asm(C20P_QR2(a, b, c, d, e, f, g, h) C20P_OPERANDS(x0, x4, xs, x12, x1, x5, x9, x13));
    hash(std::integral_constant<int, 0>());
    asm(C20P_SWAP(c) C20P_QR2(a, b, c, d, e, f, g, h)
            C20P_OPERANDS(x2, x6, xs, x14, x3, x7, x11, x15));
    hash(std::integral_constant<int, 1>());
    asm(C20P_QR2(a, b, c, d, e, f, g, h) C20P_OPERANDS(x0, x5, xs, x15, x1, x6, x11, x12));
    hash(std::integral_constant<int, 2>());
    asm(C20P_SWAP(c) C20P_QR2(a, b, c, d, e, f, g, h)
            C20P_OPERANDS(x2, x7, xs, x13, x3, x4, x9, x14));
    hash(std::integral_constant<int, 3>());
  };
  if constexpr (N == kAnyCount)
    hashed_double_rounds(double_round, p, pending, n);
  else
    fixed_hashed_double_rounds<N>(double_round, p, pending);
  // Words w..w+3 and w+4..w+7 of the eight blocks: after the transposes a_j holds words w..w+3 of
  // block 2j in its low half and of block 2j + 1 in its high half, b_j the next four words.
  auto emit = [&](Vec a0, Vec a1, Vec a2, Vec a3, Vec b0, Vec b1, Vec b2, Vec b3, std::size_t off)
      FORM_TARGET __attribute__((always_inline)) {
    transpose4(a0, a1, a2, a3);
    transpose4(b0, b1, b2, b3);
    const Vec a[4] = {a0, a1, a2, a3}, b[4] = {b0, b1, b2, b3};
#pragma GCC unroll 4
    for (int j = 0; j < 4; j++) {
      sink(128 * j + off, _mm256_permute2x128_si256(a[j], b[j], 0x20));
      sink(128 * j + 64 + off, _mm256_permute2x128_si256(a[j], b[j], 0x31));
    }
  };
  emit(_mm256_add_epi32(x0, input[0]), _mm256_add_epi32(x1, input[1]),
       _mm256_add_epi32(x2, input[2]), _mm256_add_epi32(x3, input[3]),
       _mm256_add_epi32(x4, input[4]), _mm256_add_epi32(x5, input[5]),
       _mm256_add_epi32(x6, input[6]), _mm256_add_epi32(x7, input[7]), 0);
  emit(_mm256_add_epi32(xs, input[8]), _mm256_add_epi32(x9, input[9]),
       _mm256_add_epi32(slot, input[10]), _mm256_add_epi32(x11, input[11]),
       _mm256_add_epi32(x12, input[12]), _mm256_add_epi32(x13, input[13]),
       _mm256_add_epi32(x14, input[14]), _mm256_add_epi32(x15, input[15]), 32);
}

#undef C20P_OPERANDS
#undef C20P_SWAP
#undef C20P_QR2
#undef C20P_ROTL
#undef C20P_OP

FORM_TARGET void keystream_hash(const Vec input[16], std::uint8_t* ks, poly64::State* p,
                                const std::uint8_t* pending, std::size_t n) {
  whole_pass<kAnyCount>(
      input, p, pending, n, [&](std::size_t off, Vec v) FORM_TARGET __attribute__((always_inline)) {
        _mm256_store_si256(reinterpret_cast<__m256i*>(ks + off), v);
      });
}

// A bulk pass: the key stream goes straight from the registers onto in, 512 bytes into out,
// while the N blocks at pending are hashed.
template <std::size_t N>
FORM_TARGET void keystream_xor_hash(const Vec input[16], std::uint8_t* out, const std::uint8_t* in,
                                    poly64::State* p, const std::uint8_t* pending) {
  whole_pass<N>(
      input, p, pending, N, [&](std::size_t off, Vec v) FORM_TARGET __attribute__((always_inline)) {
        const Vec m = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + off));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + off), _mm256_xor_si256(m, v));
      });
}

#include "crypto/cipher/internal/c20p1305_stitched_body.inc"
#undef FORM_OPS

namespace {

// 32-byte pieces, then the SSE form's 16-byte and last pieces.
FORM_TARGET void open_pieces(poly64::State* p, std::uint8_t* out, const std::uint8_t* in,
                             std::size_t n, const std::uint8_t* ks) {
  for (; n >= 32; n -= 32, out += 32, in += 32, ks += 32) xor_vec(out, in, ks);
  _mm256_zeroupper();
  c20p1305_sse::open_pieces(p, out, in, n, ks);
}

FORM_TARGET void seal_pieces(poly64::State* p, std::uint8_t* out, const std::uint8_t* in,
                             std::size_t n, const std::uint8_t* ks, ChaChaPolyStitchedData* data) {
  for (; n >= 32; n -= 32, out += 32, in += 32, ks += 32) {
    xor_vec(out, in, ks);
    hash_blocks(p, out, 2);
  }
  _mm256_zeroupper();
  c20p1305_sse::seal_pieces(p, out, in, n, ks, data);
}

#include "crypto/cipher/internal/c20p1305_tails.inc"

FORM_TARGET void short_keystream(const ChaChaPolyStitchedData* data, std::size_t len,
                                 std::uint8_t* ks) {
  if (len <= 192)
    rows_keystream<2>(data->key, data->nonce, data->counter, ks, nullptr, nullptr, 0);
  else
    rows_keystream<3>(data->key, data->nonce, data->counter, ks, nullptr, nullptr, 0);
}

}  // namespace

FORM_TARGET void seal(std::uint8_t* out, const std::uint8_t* in, std::size_t len,
                      const std::uint8_t* ad, std::size_t ad_len, ChaChaPolyStitchedData* data) {
  const std::uint64_t extra_len = data->extra_ciphertext_len;
  alignas(32) std::uint8_t ks[kChunk];
  poly64::State p;
  Vec input[16];
  if (len <= 320) {
    short_keystream(data, len, ks);
    poly64::init(&p, ks);
    _mm256_zeroupper();
    c20p1305_hash_ad_stitched(&p, ad, ad_len);
    seal_tail(&p, out, in, len, ks + 64, data);
  } else {
    // The key and seven blocks of key stream: five written now, two more when over 128 bytes
    // follow them.
    std::uint32_t ctr = data->counter;
    std::uint8_t cb[16];
    counter_block(cb, ctr, data->nonce);
    setup(input, data->key, cb);
    keystream_hash(input, ks, nullptr, nullptr, 0);
    ctr += kBlocks;
    poly64::init(&p, ks);
    _mm256_zeroupper();
    c20p1305_hash_ad_stitched(&p, ad, ad_len);
    xor_bytes(out, in, ks + 64, 320);
    if (len - 320 <= 128) {
      hash_blocks(&p, out, 20);
      seal_pieces(&p, out + 320, in + 320, len - 320, ks + 384, data);
    } else {
      xor_bytes(out + 320, in + 320, ks + 384, 128);
      std::size_t pos = 448;
      const std::uint8_t* pending = out;
      std::size_t pending_n = 28;
      while (len - pos > kChunk) {
        set_counter(input, ctr);
        if (pending_n == 28)
          keystream_xor_hash<28>(input, out + pos, in + pos, &p, pending);
        else
          keystream_xor_hash<32>(input, out + pos, in + pos, &p, pending);
        ctr += kBlocks;
        pending = out + pos;
        pending_n = kChunk / 16;
        pos += kChunk;
      }
      const std::size_t rest = len - pos;  // 1 to 512
      remainder_keystream(input, data, ctr, rest, ks, &p, pending, pending_n);
      seal_tail(&p, out + pos, in + pos, rest, ks, data);
    }
  }
  c20p1305_sse::finish_tag(&p, ad_len, len + extra_len, data);
  mem_cleanse(ks, sizeof ks);
  mem_cleanse(&p, sizeof p);
  mem_cleanse(input, sizeof input);
}

FORM_TARGET void open(std::uint8_t* out, const std::uint8_t* in, std::size_t len,
                      const std::uint8_t* ad, std::size_t ad_len, ChaChaPolyStitchedData* data) {
  alignas(32) std::uint8_t ks[kChunk];
  poly64::State p;
  Vec input[16];
  if (len <= 320) {
    short_keystream(data, len, ks);
    poly64::init(&p, ks);
    _mm256_zeroupper();
    c20p1305_hash_ad_stitched(&p, ad, ad_len);
    hash_blocks(&p, in, len / 16);  // hashed before writing: the buffers may be the same
    open_tail(&p, out, in, len, ks + 64);
  } else {
    // The key and the first 64 bytes.
    std::uint32_t ctr = data->counter;
    rows_keystream<1>(data->key, data->nonce, ctr, ks, nullptr, nullptr, 0);
    ctr += 2;
    poly64::init(&p, ks);
    _mm256_zeroupper();
    c20p1305_hash_ad_stitched(&p, ad, ad_len);
    hash_blocks(&p, in, 4);
    xor_bytes(out, in, ks + 64, 64);
    std::uint8_t cb[16];
    counter_block(cb, ctr, data->nonce);
    setup(input, data->key, cb);
    std::size_t pos = 64;
    while (len - pos >= kChunk) {
      set_counter(input, ctr);
      keystream_xor_hash<32>(input, out + pos, in + pos, &p, in + pos);
      ctr += kBlocks;
      pos += kChunk;
    }
    if (const std::size_t rest = len - pos) {
      remainder_keystream(input, data, ctr, rest, ks, &p, in + pos, rest / 16);
      open_tail(&p, out + pos, in + pos, rest, ks);
    }
  }
  c20p1305_sse::finish_tag(&p, ad_len, len, data);
  mem_cleanse(ks, sizeof ks);
  mem_cleanse(&p, sizeof p);
  mem_cleanse(input, sizeof input);
}

#undef CHACHA_YMM_TARGET
#undef FORM_POLY_BLOCK
#undef FORM_TARGET

}  // namespace crypto::c20p1305_avx2
