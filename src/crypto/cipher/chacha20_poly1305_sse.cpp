// Stitched ChaCha20-Poly1305, SSE form (SSSE3 and SSE4.1): four ChaCha20 blocks per pass in the
// bulk loop with the Poly1305 blocks of the ciphertext hashed between the double rounds; short
// inputs, the start and the remainder run one to three blocks as rows. The final pieces, the
// associated data and the finishing step here serve the AVX2 form too.

#include <immintrin.h>

#include <cstring>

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

#define FORM_POLY_BLOCK poly64::block
#define FORM_OPS Ops128
#define FORM_ROUNDS_PRAGMA
#include "crypto/cipher/internal/c20p1305_rounds_hash.inc"
#undef FORM_ROUNDS_PRAGMA

FORM_TARGET void keystream_hash(const Vec input[16], std::uint8_t* ks, poly64::State* p,
                                const std::uint8_t* pending, std::size_t n) {
  __m128i x[16];
  for (int i = 0; i < 16; i++) x[i] = input[i];
  rounds_hash(x, p, pending, n);
  for (int i = 0; i < 16; i++) x[i] = _mm_add_epi32(x[i], input[i]);
  for (int g = 0; g < 16; g += 4) transpose4(x[g], x[g + 1], x[g + 2], x[g + 3]);
  for (int j = 0; j < 4; j++)
    for (int q = 0; q < 4; q++)
      _mm_store_si128(reinterpret_cast<__m128i*>(ks + 64 * j + 16 * q), x[4 * q + j]);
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
        keystream_hash(input, ks, &p, pending, pending_n);
        ctr += kBlocks;
        pending = out + pos;
        if (len - pos >= kChunk) {
          xor_bytes(out + pos, in + pos, ks, kChunk);
          pending_n = kChunk / 16;
          pos += kChunk;
        } else {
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
      keystream_hash(input, ks, &p, in + pos, kChunk / 16);
      ctr += kBlocks;
      xor_bytes(out + pos, in + pos, ks, kChunk);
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
