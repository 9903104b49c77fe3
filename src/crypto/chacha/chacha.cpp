/*
 * Implements ChaCha20 in counter mode and HChaCha20. chacha20_ctr32 packs the counter and nonce
 * into a 16-byte counter block. It cuts the input where the 32-bit block counter would wrap and
 * passes each chunk to a block routine chosen by chacha20_choose from the chunk size and CPU
 * features. The portable routine and hchacha20_subkey build the same 16-word state of constants,
 * key and counter or nonce, and both run it through double_rounds.
 */
#include "crypto/chacha/chacha.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crypto/chacha/internal/chacha_impl.h"
#include "crypto/core/byteorder.h"
#include "crypto/core/cpu.h"
#include "crypto/core/fatal.h"
#include "crypto/core/mem.h"

namespace crypto {

namespace {

// n must lie in 1..31, because n = 0 would shift by 32; every call here uses 16, 12, 8 or 7.
inline std::uint32_t rotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

#define QR(a, b, c, d) \
  a += b;              \
  d ^= a;              \
  d = rotl(d, 16);     \
  c += d;              \
  b ^= c;              \
  b = rotl(b, 12);     \
  a += b;              \
  d ^= a;              \
  d = rotl(d, 8);      \
  c += d;              \
  b ^= c;              \
  b = rotl(b, 7);

// Each pass is one column round and one diagonal round, so 10 passes give ChaCha20's 20 rounds.
inline void double_rounds(std::uint32_t x[16]) {
  for (int i = 0; i < 10; i++) {
    QR(x[0], x[4], x[8], x[12]);
    QR(x[1], x[5], x[9], x[13]);
    QR(x[2], x[6], x[10], x[14]);
    QR(x[3], x[7], x[11], x[15]);
    QR(x[0], x[5], x[10], x[15]);
    QR(x[1], x[6], x[11], x[12]);
    QR(x[2], x[7], x[8], x[13]);
    QR(x[3], x[4], x[9], x[14]);
  }
}

// Treats both ranges as half-open and lets empty ranges never alias; for example a = 100 with 10
// bytes and b = 105 with 10 bytes overlap, since 100 < 115 and 105 < 110.
bool buffers_alias(const std::uint8_t* a, std::size_t a_len, const std::uint8_t* b,
                   std::size_t b_len) {
  if (a_len == 0 || b_len == 0) return false;
  auto x = reinterpret_cast<std::uintptr_t>(a), y = reinterpret_cast<std::uintptr_t>(b);
  return x < y + b_len && y < x + a_len;
}

}  // namespace

void chacha20_blocks_scalar(std::uint8_t* out, const std::uint8_t* in, std::size_t len,
                            const std::uint8_t key[32], const std::uint8_t counter_block[16]) {
  std::uint32_t input[16];
  // State layout: words 0-3 are the constants, 4-11 the key, 12 the block counter and 13-15 the
  // nonce.
  for (int i = 0; i < 4; i++) input[i] = kChachaSigma[i];
  for (int i = 0; i < 8; i++) input[4 + i] = load_le32(key + 4 * i);
  for (int i = 0; i < 4; i++) input[12 + i] = load_le32(counter_block + 4 * i);
  std::uint8_t buf[64];
  while (len > 0) {
    std::uint32_t x[16];
    std::memcpy(x, input, sizeof x);
    double_rounds(x);
    // Feed-forward: adding the input state back is what makes the output a block of key stream
    // rather than a reversible permutation.
    for (int i = 0; i < 16; i++) {
      std::uint32_t v = x[i] + input[i];
      std::memcpy(buf + 4 * i, &v, 4);
    }
    // Only the last block can be partial; len = 100 gives one 64-byte block and then 36 bytes.
    const std::size_t n = len < 64 ? len : 64;
    for (std::size_t i = 0; i < n; i++) out[i] = in[i] ^ buf[i];
    // Only word 12 moves. chacha20_ctr32 sizes chunks so that no used block passes 2^32 - 1; at
    // most the increment after the final block wraps.
    input[12]++;
    out += n;
    in += n;
    len -= n;
  }
  // Wipes the key stream and key words off the stack.
  mem_cleanse(buf, sizeof buf);
  mem_cleanse(input, sizeof input);
}

ChachaBlocksFn chacha20_choose(std::size_t todo) {
  if (todo > 128 && cpu_has_avx2()) return chacha20_blocks_avx2_x8;
  if (todo > 128 && cpu_has_ssse3() && (todo > 192 || cpu_has_xsave() || !cpu_has_movbe()))
    return chacha20_blocks_ssse3_x4;
  if (todo > 128 && cpu_has_ssse3()) return chacha20_blocks_ssse3;
  return chacha20_blocks_scalar;
}

const char* chacha20_routine_name(ChachaBlocksFn fn) {
  if (fn == chacha20_blocks_avx2_x8) return "avx2_x8";
  if (fn == chacha20_blocks_ssse3_x4) return "ssse3_x4";
  if (fn == chacha20_blocks_ssse3) return "ssse3";
  return "scalar";
}

void chacha20_ctr32(std::uint8_t* out, const std::uint8_t* in, std::size_t in_len,
                    const std::uint8_t key[32], const std::uint8_t nonce[12],
                    std::uint32_t counter) {
  // The output must start exactly at `in` or share no byte with it.
  CRYPTO_CHECK(!buffers_alias(out, in_len, in, in_len) || in == out);
  std::uint8_t cb[16];
  // Counter goes in bytes 0-3 and the nonce in bytes 4-15, matching words 12-15 of the state.
  std::memcpy(cb, &counter, 4);
  std::memcpy(cb + 4, nonce, 12);
  while (in_len > 0) {
    // Bytes left before the counter wraps, computed in 64 bits: counter 0 gives 2^38 bytes and
    // counter 0xFFFFFFFF gives 64.
    const std::uint64_t room = std::uint64_t(64) * ((std::uint64_t(1) << 32) - counter);
    const std::size_t todo = in_len < room ? in_len : std::size_t(room);
    chacha20_choose(todo)(out, in, todo, key, cb);
    in += todo;
    out += todo;
    in_len -= todo;
    // A second pass happens only when the first chunk reached the wrap, so the next block is
    // counter 0.
    counter = 0;
    std::memset(cb, 0, 4);
  }
}

// Unlike a block, the result skips the feed-forward addition and keeps only words 0-3 and 12-15 of
// the permuted state.
void hchacha20_subkey(std::uint8_t out[32], const std::uint8_t key[32],
                      const std::uint8_t nonce[16]) {
  std::uint32_t x[16];
  for (int i = 0; i < 4; i++) x[i] = kChachaSigma[i];
  for (int i = 0; i < 8; i++) x[4 + i] = load_le32(key + 4 * i);
  for (int i = 0; i < 4; i++) x[12 + i] = load_le32(nonce + 4 * i);
  double_rounds(x);
  std::memcpy(out, x, 16);
  std::memcpy(out + 16, x + 12, 16);
  mem_cleanse(x, sizeof x);
}

}  // namespace crypto
