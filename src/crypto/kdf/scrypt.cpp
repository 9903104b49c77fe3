/*
 * Implements scrypt. PBKDF2-HMAC-SHA256 with one iteration expands password and salt into p blocks
 * of 128 r bytes, and ROMix mixes each block in place over a table of n blocks. A second
 * one-iteration PBKDF2, with the mixed blocks as salt, yields the output. One allocation holds B,
 * the table V and two work blocks, which every ROMix call reuses in turn.
 */
#include <cstring>
#include <new>

#include "crypto/core/byteorder.h"
#include "crypto/core/err.h"
#include "crypto/core/mem.h"
#include "crypto/kdf/kdf.h"

namespace crypto {

namespace {

// Only called with shift counts 7, 9, 13 and 18, so neither shift reaches 32.
constexpr std::uint32_t rotl(std::uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

// Salsa20/8 core on one 16-word block, in place.
void salsa20_8(std::uint32_t b[16]) {
  std::uint32_t x[16];
  std::memcpy(x, b, sizeof x);
  // Four passes, each a column round followed by a row round, give the eight rounds; the input is
  // then added back word by word.
  for (int i = 0; i < 8; i += 2) {
    x[4] ^= rotl(x[0] + x[12], 7);
    x[8] ^= rotl(x[4] + x[0], 9);
    x[12] ^= rotl(x[8] + x[4], 13);
    x[0] ^= rotl(x[12] + x[8], 18);
    x[9] ^= rotl(x[5] + x[1], 7);
    x[13] ^= rotl(x[9] + x[5], 9);
    x[1] ^= rotl(x[13] + x[9], 13);
    x[5] ^= rotl(x[1] + x[13], 18);
    x[14] ^= rotl(x[10] + x[6], 7);
    x[2] ^= rotl(x[14] + x[10], 9);
    x[6] ^= rotl(x[2] + x[14], 13);
    x[10] ^= rotl(x[6] + x[2], 18);
    x[3] ^= rotl(x[15] + x[11], 7);
    x[7] ^= rotl(x[3] + x[15], 9);
    x[11] ^= rotl(x[7] + x[3], 13);
    x[15] ^= rotl(x[11] + x[7], 18);
    x[1] ^= rotl(x[0] + x[3], 7);
    x[2] ^= rotl(x[1] + x[0], 9);
    x[3] ^= rotl(x[2] + x[1], 13);
    x[0] ^= rotl(x[3] + x[2], 18);
    x[6] ^= rotl(x[5] + x[4], 7);
    x[7] ^= rotl(x[6] + x[5], 9);
    x[4] ^= rotl(x[7] + x[6], 13);
    x[5] ^= rotl(x[4] + x[7], 18);
    x[11] ^= rotl(x[10] + x[9], 7);
    x[8] ^= rotl(x[11] + x[10], 9);
    x[9] ^= rotl(x[8] + x[11], 13);
    x[10] ^= rotl(x[9] + x[8], 18);
    x[12] ^= rotl(x[15] + x[14], 7);
    x[13] ^= rotl(x[12] + x[15], 9);
    x[14] ^= rotl(x[13] + x[12], 13);
    x[15] ^= rotl(x[14] + x[13], 18);
  }
  for (int i = 0; i < 16; ++i) b[i] += x[i];
  cleanse(x, sizeof x);
}

// BlockMix over 2r 16-word blocks of `in` into `out` (even outputs first, then odd ones).
void block_mix(const std::uint32_t* in, std::uint32_t* out, std::uint64_t r) {
  std::uint32_t x[16];
  // X starts as the last 16-word block of the input.
  std::memcpy(x, in + (2 * r - 1) * 16, sizeof x);
  for (std::uint64_t i = 0; i < 2 * r; ++i) {
    for (int k = 0; k < 16; ++k) x[k] ^= in[i * 16 + k];
    salsa20_8(x);
    // Output positions interleave: even i goes to i/2 and odd i to r + i/2. With r = 2, inputs 0,
    // 1, 2, 3 land at 0, 2, 1, 3.
    std::memcpy(out + ((i & 1) * r + i / 2) * 16, x, sizeof x);
  }
  cleanse(x, sizeof x);
}

// ROMix of one 32 r-word block `b`, in place; `v` holds n such blocks and `x`, `y` one each.
void ro_mix(std::uint32_t* b, std::uint64_t n, std::uint64_t r, std::uint32_t* v, std::uint32_t* x,
            std::uint32_t* y) {
  const std::uint64_t words = 32 * r;
  std::memcpy(x, b, words * 4);
  // The first pass stores each successive state in V before mixing it.
  for (std::uint64_t i = 0; i < n; ++i) {
    std::memcpy(v + i * words, x, words * 4);
    block_mix(x, y, r);
    std::memcpy(x, y, words * 4);
  }
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint32_t* last = x + (2 * r - 1) * 16;
    // The index is the 64-bit value formed from the first two words of the last 16-word block,
    // masked to below n; the mask works because n is a power of two.
    const std::uint64_t j = ((std::uint64_t{last[1]} << 32) | last[0]) & (n - 1);
    for (std::uint64_t k = 0; k < words; ++k) x[k] ^= v[j * words + k];
    block_mix(x, y, r);
    std::memcpy(x, y, words * 4);
  }
  std::memcpy(b, x, words * 4);
}

bool params_ok(std::uint64_t n, std::uint64_t r, std::uint64_t p, std::uint64_t max_memory) {
  if (r == 0 || p == 0 || n < 2 || (n & (n - 1)) != 0) return false;
  // N below 2^(16 r); from r = 4 on every 64-bit N is.
  if (r < 4 && n >= (std::uint64_t{1} << (16 * r))) return false;
  const unsigned __int128 rp = static_cast<unsigned __int128>(r) * p;
  if (rp >= (std::uint64_t{1} << 30)) return false;
  // 128 r (n + p + 2) bytes is exactly what scrypt_derive allocates: p blocks for B, n for V and
  // two work blocks. For example, n = 16384, r = 8, p = 1 needs 16,780,288 bytes, below the 32 MiB
  // default. The 128-bit arithmetic keeps the product from wrapping, and the SIZE_MAX / 2 cap
  // keeps the later size_t products in range.
  const unsigned __int128 memory = static_cast<unsigned __int128>(128) * r * (n + p + 2);
  return memory <= max_memory && memory <= SIZE_MAX / 2;
}

}  // namespace

int scrypt_derive(const std::uint8_t* password, std::size_t password_len, const std::uint8_t* salt,
                  std::size_t salt_len, std::uint64_t n, std::uint64_t r, std::uint64_t p,
                  std::uint64_t max_memory, std::uint8_t* out, std::size_t out_len) noexcept {
  if (max_memory == 0) max_memory = SCRYPT_DEFAULT_MAX_MEMORY;
  // The output is limited as in PBKDF2 with SHA-256: at most 2^32 - 1 blocks of 32 bytes.
  if (!params_ok(n, r, p, max_memory) || out_len / 32 + (out_len % 32 != 0) > 0xFFFFFFFFull) {
    if (out != nullptr) cleanse(out, out_len);
    CRYPTO_PUT_ERROR(ERR_LIB_EVP, KDF_R_INVALID_PARAMETERS);
    return 0;
  }
  const std::size_t words = 32 * r;  // one ROMix block
  const std::size_t b_words = words * p, v_words = words * n, total = b_words + v_words + 2 * words;
  auto* mem = static_cast<std::uint32_t*>(mem_alloc(total * 4));
  if (mem == nullptr) {
    cleanse(out, out_len);
    CRYPTO_PUT_ERROR(ERR_LIB_EVP, KDF_R_MEMORY_LIMIT_EXCEEDED);
    return 0;
  }
  std::uint32_t* b = mem;
  std::uint32_t* v = b + b_words;
  std::uint32_t* x = v + v_words;
  std::uint32_t* y = x + words;
  auto* b_bytes = reinterpret_cast<std::uint8_t*>(b);
  const DigestMethod* sha256 = md_sha256();
  bool ok =
      pbkdf2_hmac(sha256, password, password_len, salt, salt_len, 1, b_bytes, b_words * 4) == 1;
  if (ok) {
    // Converts the PBKDF2 bytes into native words in place. Word i occupies exactly bytes 4i to 4i
    // + 3, so each read happens before the only write to those bytes.
    for (std::size_t i = 0; i < b_words; ++i) b[i] = load_le32(b_bytes + 4 * i);
    for (std::uint64_t i = 0; i < p; ++i) ro_mix(b + i * words, n, r, v, x, y);
    for (std::size_t i = 0; i < b_words; ++i) {
      const std::uint32_t w = b[i];
      store_le32(b_bytes + 4 * i, w);
    }
    ok = pbkdf2_hmac(sha256, password, password_len, b_bytes, b_words * 4, 1, out, out_len) == 1;
  }
  // mem_free zeroes the whole block (B, V and the two work blocks) before releasing it.
  mem_free(mem);
  if (!ok) {
    cleanse(out, out_len);
    return 0;
  }
  return 1;
}

}  // namespace crypto
