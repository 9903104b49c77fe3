// Stitched ChaCha20-Poly1305, SSE form (SSSE3 and SSE4.1): four ChaCha20 blocks per pass in the
// bulk loop with the Poly1305 blocks of the ciphertext hashed between the double rounds; short
// inputs, the start and the remainder run one to three blocks as rows. The final pieces, the
// associated data and the finishing step here serve the AVX2 form too.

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

namespace crypto {

void c20p1305_hash_ad_stitched(poly64::State* p, const std::uint8_t* ad, std::size_t ad_len) {
  alignas(16) std::uint8_t block[16] = {};
  if (ad_len == 13) {  // a TLS 1.2 record's additional data: one block, no loop
    std::memcpy(block, ad, 13);
    poly64::blocks(p, block, 1);
    return;
  }
  poly64::blocks(p, ad, ad_len / 16);
  if (const std::size_t rest = ad_len % 16) {
    std::memcpy(block, ad + (ad_len - rest), rest);
    poly64::blocks(p, block, 1);
  }
}

namespace c20p1305_sse {

using namespace chacha_simd;
using Vec = __m128i;
constexpr std::size_t kBlocks = 4;
constexpr std::size_t kRowBlocks = 1;
#define FORM_TARGET CRYPTO_TARGET("ssse3,sse4.1")

FORM_TARGET inline void setup(Vec input[16], const std::uint8_t key[32],
                              const std::uint8_t cb[16]) {
  setup4(input, key, cb);
}

FORM_TARGET inline void set_counter(Vec input[16], std::uint32_t ctr) {
  input[12] = _mm_add_epi32(_mm_set1_epi32(int(ctr)), _mm_setr_epi32(0, 1, 2, 3));
}

template <int I>
FORM_TARGET inline Vec shuffle_words(Vec x) {
  return _mm_shuffle_epi32(x, I);
}

FORM_TARGET inline void rows_init(Vec& a, Vec& b, Vec& c, Vec& d, const std::uint8_t key[32],
                                  const std::uint8_t cb[16]) {
  a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kChachaSigma));
  b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key));
  c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key + 16));
  d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cb));
}

FORM_TARGET inline Vec rows_next() { return _mm_setr_epi32(1, 0, 0, 0); }

FORM_TARGET inline void rows_store(Vec a, Vec b, Vec c, Vec d, std::uint8_t* ks) {
  _mm_store_si128(reinterpret_cast<__m128i*>(ks), a);
  _mm_store_si128(reinterpret_cast<__m128i*>(ks + 16), b);
  _mm_store_si128(reinterpret_cast<__m128i*>(ks + 32), c);
  _mm_store_si128(reinterpret_cast<__m128i*>(ks + 48), d);
}

FORM_TARGET inline void xor_vec(std::uint8_t* out, const std::uint8_t* in, const std::uint8_t* ks) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                   _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(ks))));
}

#define FORM_POLY_BLOCK poly64::block_mul
#define FORM_OPS Ops128
// The bulk pass spreads its blocks evenly over the forty quarter-round pairs: block b after pair
// 40 b / n.
constexpr std::size_t fixed_hash_slot(std::size_t b, std::size_t n) { return 40 * b / n; }
#include "crypto/cipher/internal/c20p1305_rounds_hash.inc"

// The whole-width double rounds in fixed instruction sequences, two quarter rounds at a time.
// Sixteen state words and the rotations' temporary need seventeen of the sixteen vector
// registers, so one word lives in memory: words 10 and 8 take turns, each the c word of a quarter
// round, finished seven steps of the chain before the next round reads it. Word 10 waits in
// memory from the third diagonal quarter round through the second column one, word 8 from the
// third column quarter round through the second diagonal one. The compiler's own allocation of
// the same rounds kept the whole state on the stack. Rotations: by 16 and 8 byte shuffles, by 12
// and 7 copy, shift and or (the two-operand instructions overwrite their destination).
alignas(16) constexpr std::uint8_t kRot16[16] = {2,  3,  0, 1, 6,  7,  4,  5,
                                                 10, 11, 8, 9, 14, 15, 12, 13};
alignas(16) constexpr std::uint8_t kRot8[16] = {3,  0, 1, 2,  7,  4,  5,  6,
                                                11, 8, 9, 10, 15, 12, 13, 14};

#define C20P_OP(op, x, y) op " %[" #x "], %[" #y "]\n\t"
#define C20P_ROTL(x, left, right)                                                \
  "movdqa %[" #x "], %[t]\n\tpsrld $" #right ", %[t]\n\tpslld $" #left ", %[" #x \
  "]\n\tpor %[t], %[" #x "]\n\t"
// Quarter rounds on (a, b, c, d) and (e, f, g, h), step by step.
// clang-format off
#define C20P_QR2(a, b, c, d, e, f, g, h) \
  C20P_OP("paddd", b, a) \
  C20P_OP("paddd", f, e) \
  C20P_OP("pxor", a, d) \
  C20P_OP("pxor", e, h) \
  C20P_OP("pshufb", r16, d) \
  C20P_OP("pshufb", r16, h) \
  C20P_OP("paddd", d, c) \
  C20P_OP("paddd", h, g) \
  C20P_OP("pxor", c, b) \
  C20P_OP("pxor", g, f) \
  C20P_ROTL(b, 12, 20) \
  C20P_ROTL(f, 12, 20) \
  C20P_OP("paddd", b, a) \
  C20P_OP("paddd", f, e) \
  C20P_OP("pxor", a, d) \
  C20P_OP("pxor", e, h) \
  C20P_OP("pshufb", r8, d) \
  C20P_OP("pshufb", r8, h) \
  C20P_OP("paddd", d, c) \
  C20P_OP("paddd", h, g) \
  C20P_OP("pxor", c, b) \
  C20P_OP("pxor", g, f) \
  C20P_ROTL(b, 7, 25) \
  C20P_ROTL(f, 7, 25)
// clang-format on
// Exchanges the word in register operand x with the one in memory.
#define C20P_SWAP(x) \
  "movdqa %[" #x "], %[t]\n\tmovdqa %[slot], %[" #x "]\n\tmovdqa %[t], %[slot]\n\t"
#define C20P_OPERANDS(p0, p1, p2, p3, q0, q1, q2, q3)                                   \
  : [a] "+x"(p0), [b] "+x"(p1), [c] "+x"(p2), [d] "+x"(p3), [e] "+x"(q0), [f] "+x"(q1), \
    [g] "+x"(q2), [h] "+x"(q3), [t] "=&x"(t), [slot] "+m"(slot)                          \
  : [r16] "m"(*reinterpret_cast<const __m128i*>(kRot16)),                                \
    [r8] "m"(*reinterpret_cast<const __m128i*>(kRot8))

// A whole-width pass: the state from input straight into registers, the rounds with the n blocks
// at pending hashed between them, then per group of four words the input added back and the
// words turned into block order in registers; sink(offset, v) takes each 16 bytes of key stream,
// offset into the 256 bytes.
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
  // Words w..w+3 of the four blocks: after the transpose v_j holds them for block j.
  auto emit = [&](Vec v0, Vec v1, Vec v2, Vec v3, std::size_t off) FORM_TARGET
      __attribute__((always_inline)) {
    transpose4(v0, v1, v2, v3);
    sink(off, v0);
    sink(64 + off, v1);
    sink(128 + off, v2);
    sink(192 + off, v3);
  };
  emit(_mm_add_epi32(x0, input[0]), _mm_add_epi32(x1, input[1]), _mm_add_epi32(x2, input[2]),
       _mm_add_epi32(x3, input[3]), 0);
  emit(_mm_add_epi32(x4, input[4]), _mm_add_epi32(x5, input[5]), _mm_add_epi32(x6, input[6]),
       _mm_add_epi32(x7, input[7]), 16);
  emit(_mm_add_epi32(xs, input[8]), _mm_add_epi32(x9, input[9]), _mm_add_epi32(slot, input[10]),
       _mm_add_epi32(x11, input[11]), 32);
  emit(_mm_add_epi32(x12, input[12]), _mm_add_epi32(x13, input[13]), _mm_add_epi32(x14, input[14]),
       _mm_add_epi32(x15, input[15]), 48);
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
        _mm_store_si128(reinterpret_cast<__m128i*>(ks + off), v);
      });
}

// A bulk pass: the key stream goes straight from the registers onto in, 256 bytes into out,
// while the N blocks at pending are hashed.
template <std::size_t N>
FORM_TARGET void keystream_xor_hash(const Vec input[16], std::uint8_t* out, const std::uint8_t* in,
                                    poly64::State* p, const std::uint8_t* pending) {
  whole_pass<N>(
      input, p, pending, N, [&](std::size_t off, Vec v) FORM_TARGET __attribute__((always_inline)) {
        const Vec m = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + off));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + off), _mm_xor_si128(m, v));
      });
}

#include "crypto/cipher/internal/c20p1305_stitched_body.inc"
#undef FORM_OPS

namespace {

// kByteMasks[n]: the first n bytes set, the rest clear.
struct ByteMasks {
  alignas(16) std::uint8_t m[16][16];
};
constexpr ByteMasks make_byte_masks() {
  ByteMasks t{};
  for (int n = 0; n < 16; n++)
    for (int i = 0; i < 16; i++) t.m[n][i] = i < n ? 0xff : 0;
  return t;
}
constexpr ByteMasks kByteMasks = make_byte_masks();

}  // namespace

FORM_TARGET void open_pieces(poly64::State* p, std::uint8_t* out, const std::uint8_t* in,
                             std::size_t n, const std::uint8_t* ks) {
  for (; n >= 16; n -= 16, out += 16, in += 16, ks += 16) xor_vec(out, in, ks);
  if (n) {
    alignas(16) std::uint8_t block[16] = {};
    std::memcpy(block, in, n);
    const Vec c = _mm_load_si128(reinterpret_cast<const __m128i*>(block));
    hash_blocks(p, block, 1);
    _mm_store_si128(reinterpret_cast<__m128i*>(block),
                    _mm_xor_si128(c, _mm_loadu_si128(reinterpret_cast<const __m128i*>(ks))));
    std::memcpy(out, block, n);
    mem_cleanse(block, sizeof block);
  }
}

FORM_TARGET void seal_pieces(poly64::State* p, std::uint8_t* out, const std::uint8_t* in,
                             std::size_t n, const std::uint8_t* ks, ChaChaPolyStitchedData* data) {
  for (; n >= 16; n -= 16, out += 16, in += 16, ks += 16) {
    xor_vec(out, in, ks);
    hash_blocks(p, out, 1);
  }
  const std::uint8_t* extra = data->extra_ciphertext;
  std::size_t extra_len = data->extra_ciphertext_len;
  alignas(16) std::uint8_t block[16] = {};
  if (n) {
    std::memcpy(block, in, n);
    Vec c = _mm_xor_si128(_mm_load_si128(reinterpret_cast<const __m128i*>(block)),
                          _mm_loadu_si128(reinterpret_cast<const __m128i*>(ks)));
    _mm_store_si128(reinterpret_cast<__m128i*>(block), c);
    std::memcpy(out, block, n);
    // Beyond n bytes the vector holds key stream: masked off before hashing. The extra
    // ciphertext, if any, completes the block.
    c = _mm_and_si128(c, _mm_load_si128(reinterpret_cast<const __m128i*>(kByteMasks.m[n])));
    _mm_store_si128(reinterpret_cast<__m128i*>(block), c);
    const std::size_t take = extra_len < 16 - n ? extra_len : 16 - n;
    if (take) std::memcpy(block + n, extra, take);
    extra += take;
    extra_len -= take;
    hash_blocks(p, block, 1);
  }
  hash_blocks(p, extra, extra_len / 16);
  extra += extra_len & ~std::size_t(15);
  extra_len &= 15;
  if (extra_len) {
    std::memset(block, 0, sizeof block);
    std::memcpy(block, extra, extra_len);
    extra += extra_len;
    extra_len = 0;
    hash_blocks(p, block, 1);
  }
  data->extra_ciphertext = extra;
  data->extra_ciphertext_len = extra_len;
  mem_cleanse(block, sizeof block);
}

FORM_TARGET void finish_tag(poly64::State* p, std::uint64_t ad_len, std::uint64_t ct_len,
                            ChaChaPolyStitchedData* data) {
  std::uint8_t block[16];
  std::memcpy(block, &ad_len, 8);
  std::memcpy(block + 8, &ct_len, 8);
  hash_blocks(p, block, 1);
  poly64::finish(p, data->key);
}

namespace {

#include "crypto/cipher/internal/c20p1305_tails.inc"

}  // namespace

FORM_TARGET void seal(std::uint8_t* out, const std::uint8_t* in, std::size_t len,
                      const std::uint8_t* ad, std::size_t ad_len, ChaChaPolyStitchedData* data) {
  const std::uint64_t extra_len = data->extra_ciphertext_len;
  alignas(32) std::uint8_t ks[kChunk];
  poly64::State p;
  Vec input[16];
  std::uint32_t ctr = data->counter;
  if (len <= 128) {
    // The key block and two message blocks at once.
    rows_keystream<3>(data->key, data->nonce, ctr, ks, nullptr, nullptr, 0);
    poly64::init(&p, ks);
    c20p1305_hash_ad_stitched(&p, ad, ad_len);
    seal_tail(&p, out, in, len, ks + 64, data);
  } else {
    // The key and three blocks of key stream: two written now, the third when more follows.
    std::uint8_t cb[16];
    counter_block(cb, ctr, data->nonce);
    setup(input, data->key, cb);
    keystream_hash(input, ks, nullptr, nullptr, 0);
    ctr += kBlocks;
    poly64::init(&p, ks);
    c20p1305_hash_ad_stitched(&p, ad, ad_len);
    xor_bytes(out, in, ks + 64, 128);
    if (len <= 192) {
      hash_blocks(&p, out, 8);
      seal_pieces(&p, out + 128, in + 128, len - 128, ks + 192, data);
    } else {
      xor_bytes(out + 128, in + 128, ks + 192, 64);
      std::size_t pos = 192;
      const std::uint8_t* pending = out;
      std::size_t pending_n = 12;
      bool finished = false;
      while (len - pos > 192) {
        set_counter(input, ctr);
        if (len - pos >= kChunk) {
          if (pending_n == 12)
            keystream_xor_hash<12>(input, out + pos, in + pos, &p, pending);
          else
            keystream_xor_hash<16>(input, out + pos, in + pos, &p, pending);
          ctr += kBlocks;
          pending = out + pos;
          pending_n = kChunk / 16;
          pos += kChunk;
        } else {
          keystream_hash(input, ks, &p, pending, pending_n);
          ctr += kBlocks;
          // 193 to 255 bytes: three blocks at once, the rest through the pieces.
          xor_bytes(out + pos, in + pos, ks, 192);
          hash_blocks(&p, out + pos, 12);
          seal_pieces(&p, out + pos + 192, in + pos + 192, len - pos - 192, ks + 192, data);
          finished = true;
          break;
        }
      }
      if (!finished) {
        if (const std::size_t rest = len - pos) {
          remainder_keystream(input, data, ctr, rest, ks, &p, pending, pending_n);
          seal_tail(&p, out + pos, in + pos, rest, ks, data);
        } else {
          hash_blocks(&p, pending, pending_n);
          seal_pieces(&p, nullptr, nullptr, 0, nullptr, data);
        }
      }
    }
  }
  finish_tag(&p, ad_len, len + extra_len, data);
  mem_cleanse(ks, sizeof ks);
  mem_cleanse(&p, sizeof p);
  mem_cleanse(input, sizeof input);
}

FORM_TARGET void open(std::uint8_t* out, const std::uint8_t* in, std::size_t len,
                      const std::uint8_t* ad, std::size_t ad_len, ChaChaPolyStitchedData* data) {
  alignas(32) std::uint8_t ks[kChunk];
  poly64::State p;
  Vec input[16];
  std::uint32_t ctr = data->counter;
  if (len <= 128) {
    rows_keystream<3>(data->key, data->nonce, ctr, ks, nullptr, nullptr, 0);
    poly64::init(&p, ks);
    c20p1305_hash_ad_stitched(&p, ad, ad_len);
    hash_blocks(&p, in, len / 16);  // hashed before writing: the buffers may be the same
    open_tail(&p, out, in, len, ks + 64);
  } else {
    rows_keystream<1>(data->key, data->nonce, ctr, ks, nullptr, nullptr, 0);
    ctr += 1;
    poly64::init(&p, ks);
    c20p1305_hash_ad_stitched(&p, ad, ad_len);
    std::uint8_t cb[16];
    counter_block(cb, ctr, data->nonce);
    setup(input, data->key, cb);
    std::size_t pos = 0;
    while (len - pos >= kChunk) {
      set_counter(input, ctr);
      keystream_xor_hash<16>(input, out + pos, in + pos, &p, in + pos);
      ctr += kBlocks;
      pos += kChunk;
    }
    if (const std::size_t rest = len - pos) {
      remainder_keystream(input, data, ctr, rest, ks, &p, in + pos, rest / 16);
      open_tail(&p, out + pos, in + pos, rest, ks);
    }
  }
  finish_tag(&p, ad_len, len, data);
  mem_cleanse(ks, sizeof ks);
  mem_cleanse(&p, sizeof p);
  mem_cleanse(input, sizeof input);
}

#undef FORM_POLY_BLOCK
#undef FORM_TARGET

}  // namespace c20p1305_sse
}  // namespace crypto
