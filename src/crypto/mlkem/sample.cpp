// ML-KEM sampling (matrix expansion, centred binomial noise) and the byte encodings of keys,
// ciphertexts and messages.

#include <bit>
#include <cstring>

#include "crypto/core/byteorder.h"
#include "crypto/core/mem.h"
#include "crypto/digest/keccak.h"
#include "crypto/mlkem/internal/mlkem_poly.h"

namespace crypto::mlkem {

namespace {

constexpr std::size_t kShake128Rate = 168;
constexpr std::size_t kFirstSqueeze = 3 * kShake128Rate;  // 504 bytes, 336 candidates

std::uint32_t load24(const std::uint8_t* p) noexcept {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16;
}

}  // namespace

unsigned rej_uniform(std::int16_t* r, unsigned target, unsigned filled, const std::uint8_t* buf,
                     std::size_t len) noexcept {
  std::size_t pos = 0;
  // Four groups (eight candidates) per twelve bytes while eight more values cannot reach the
  // target. Each candidate is stored at the next free slot whether it is accepted or not, and the
  // count moves on only when it is: the same values in the same slots as the plain loop below,
  // without a branch on the random data. A rejected store lands in a slot below the target that a
  // later value overwrites.
  const auto take4 = [&](std::uint64_t x) {
    for (int j = 0; j < 4; ++j) {
      const std::uint32_t d = static_cast<std::uint32_t>(x >> (12 * j)) & 0xFFF;
      r[filled] = static_cast<std::int16_t>(d);
      filled += (d - kQ) >> 31;  // 1 when d < q: d − q wraps
    }
  };
  while (filled + 8 <= target && pos + 12 <= len) {
    const std::uint64_t lo = load_le64(buf + pos);
    const std::uint64_t hi = load_le32(buf + pos + 8);
    pos += 12;
    take4(lo);
    take4((lo >> 48) | (hi << 16));
  }
  while (filled + 4 <= target && pos + 8 <= len) {
    take4(load_le64(buf + pos));
    pos += 6;
  }
  while (filled < target && pos + 3 <= len) {
    const unsigned d1 = (buf[pos] | (unsigned{buf[pos + 1]} << 8)) & 0xFFF;
    const unsigned d2 = (buf[pos + 1] >> 4) | (unsigned{buf[pos + 2]} << 4);
    pos += 3;
    if (d1 < kQ) r[filled++] = static_cast<std::int16_t>(d1);
    if (filled < target && d2 < kQ) r[filled++] = static_cast<std::int16_t>(d2);
  }
  return filled;
}

void sample_ntt(MlKemPoly* p, const std::uint8_t seed[34]) noexcept {
  KeccakState ctx;
  shake128_init(&ctx);
  sha3_update(&ctx, seed, 34);
  std::uint8_t buf[kFirstSqueeze];
  shake_squeeze(buf, &ctx, kFirstSqueeze);
  unsigned n = rej_uniform(p->c, kN, 0, buf, kFirstSqueeze);
  while (n < kN) {
    shake_squeeze(buf, &ctx, kShake128Rate);
    n = rej_uniform(p->c, kN, n, buf, kShake128Rate);
  }
  mem_cleanse(buf, sizeof buf);
  mem_cleanse(&ctx, sizeof ctx);
}

void sample_ntt_x4(MlKemPoly* p0, MlKemPoly* p1, MlKemPoly* p2, MlKemPoly* p3,
                   const std::uint8_t seeds[256]) noexcept {
  std::uint64_t A[4][25] = {};
  MlKemPoly* p[4] = {p0, p1, p2, p3};
  alignas(32) std::uint8_t buf[4][kFirstSqueeze];
  keccak_absorb_x4(A, seeds, seeds + 64, seeds + 128, seeds + 192, 34, kShake128Rate, 0x1F);
  keccak_squeeze_blocks_x4(A, buf[0], buf[1], buf[2], buf[3], 3, kShake128Rate);
  unsigned n[4];
  for (int l = 0; l < 4; ++l) n[l] = rej_uniform(p[l]->c, kN, 0, buf[l], kFirstSqueeze);
  while (n[0] < kN || n[1] < kN || n[2] < kN || n[3] < kN) {
    keccak_squeeze_blocks_x4(A, buf[0], buf[1], buf[2], buf[3], 1, kShake128Rate);
    for (int l = 0; l < 4; ++l) n[l] = rej_uniform(p[l]->c, kN, n[l], buf[l], kShake128Rate);
  }
  mem_cleanse(buf, sizeof buf);
  mem_cleanse(A, sizeof A);
}

void gen_matrix(MlKemPoly* a, const std::uint8_t rho[32], int k, bool transposed) noexcept {
  alignas(32) std::uint8_t seeds[256];
  const int total = k * k;
  auto fill_seed = [&](std::uint8_t* s, int entry) {
    const int i = entry / k, j = entry % k;
    std::memcpy(s, rho, 32);
    s[32] = static_cast<std::uint8_t>(transposed ? i : j);
    s[33] = static_cast<std::uint8_t>(transposed ? j : i);
  };
  int e = 0;
  for (; e + 4 <= total; e += 4) {
    for (int l = 0; l < 4; ++l) fill_seed(seeds + 64 * l, e + l);
    sample_ntt_x4(&a[e], &a[e + 1], &a[e + 2], &a[e + 3], seeds);
  }
  for (; e < total; ++e) {
    fill_seed(seeds, e);
    sample_ntt(&a[e], seeds);
  }
  mem_cleanse(seeds, sizeof seeds);
}

void poly_cbd_eta2(MlKemPoly* p, const std::uint8_t buf[128]) noexcept {
  // Each 4-bit group of the little-endian words is one coefficient (bits 0-1 minus bits 2-3),
  // so the words can be taken a byte at a time: byte i holds coefficients 2i and 2i + 1. The
  // compiler vectorises this form.
  for (int i = 0; i < 128; ++i) {
    const unsigned d = (buf[i] & 0x55u) + ((buf[i] >> 1) & 0x55u);
    p->c[2 * i] =
        static_cast<std::int16_t>(static_cast<int>(d & 3) - static_cast<int>((d >> 2) & 3));
    p->c[2 * i + 1] =
        static_cast<std::int16_t>(static_cast<int>((d >> 4) & 3) - static_cast<int>((d >> 6) & 3));
  }
}

void poly_cbd_eta3(MlKemPoly* p, const std::uint8_t buf[192]) noexcept {
  for (int i = 0; i < 64; ++i) {
    const std::uint32_t t = load24(buf + 3 * i);
    const std::uint32_t d = (t & 0x249249u) + ((t >> 1) & 0x249249u) + ((t >> 2) & 0x249249u);
    for (int j = 0; j < 4; ++j) {
      const std::int16_t a = static_cast<std::int16_t>((d >> (6 * j)) & 7);
      const std::int16_t b = static_cast<std::int16_t>((d >> (6 * j + 3)) & 7);
      p->c[4 * i + j] = static_cast<std::int16_t>(a - b);
    }
  }
}

void poly_getnoise_eta2_x4(MlKemPoly* p0, MlKemPoly* p1, MlKemPoly* p2, MlKemPoly* p3,
                           const std::uint8_t seed[32], std::uint8_t n0, std::uint8_t n1,
                           std::uint8_t n2, std::uint8_t n3) noexcept {
  alignas(32) std::uint8_t in[4][64];
  alignas(32) std::uint8_t out[4][128];
  const std::uint8_t nonces[4] = {n0, n1, n2, n3};
  for (int l = 0; l < 4; ++l) {
    std::memcpy(in[l], seed, 32);
    in[l][32] = nonces[l];
  }
  shake256_multi_input(in[0], in[1], in[2], in[3], 33, out[0], out[1], out[2], out[3], 128);
  poly_cbd_eta2(p0, out[0]);
  poly_cbd_eta2(p1, out[1]);
  poly_cbd_eta2(p2, out[2]);
  if (p3 != nullptr) poly_cbd_eta2(p3, out[3]);
  mem_cleanse(out, sizeof out);
  mem_cleanse(in, sizeof in);
}

// Four 12-bit fields (48 bits, little-endian) and four 16-bit lanes of a 64-bit word, both ways:
// the encodings below move four coefficients with a handful of shifts and masks.
namespace {

// On one word or on each word of a two-word vector (bits 48 and up of x are ignored).
template <typename W>
constexpr W spread12(W x) noexcept {
  return (x & 0xFFF) | ((x << 4) & 0xFFF0000) | ((x << 8) & 0xFFF00000000) |
         ((x << 12) & 0xFFF000000000000);
}
template <typename W>
constexpr W gather12(W w) noexcept {
  return (w & 0xFFF) | ((w >> 4) & 0xFFF000) | ((w >> 8) & 0xFFF000000) |
         ((w >> 12) & 0xFFF000000000);
}

// Four coefficients as the 16-bit lanes of one word, lane 0 lowest: on a little-endian machine
// that is the coefficients' own memory, moved in one piece. (Only the big-endian branches below
// call them.)
[[maybe_unused]] inline std::uint64_t load4(const std::int16_t* c) noexcept {
  if constexpr (std::endian::native == std::endian::little) {
    std::uint64_t w;
    std::memcpy(&w, c, sizeof w);
    return w;
  } else {
    std::uint64_t w = 0;
    for (int j = 0; j < 4; ++j) w |= std::uint64_t{static_cast<std::uint16_t>(c[j])} << (16 * j);
    return w;
  }
}
[[maybe_unused]] inline void store4(std::int16_t* c, std::uint64_t w) noexcept {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(c, &w, sizeof w);
  } else {
    for (int j = 0; j < 4; ++j) c[j] = static_cast<std::int16_t>(w >> (16 * j));
  }
}

}  // namespace

void poly_tobytes(std::uint8_t out[384], const MlKemPoly* p) noexcept {
  // Eight coefficients (a two-word vector of four each) give twelve bytes: each word's 48 bits
  // are written as eight bytes, the second word's over the first's two zero bytes. The last
  // group is written in a 32-bit and a 64-bit piece so that nothing lands past the end.
  typedef std::uint64_t Words2 __attribute__((vector_size(16)));
  for (int i = 0; i < 32; ++i) {
    Words2 w;
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(&w, p->c + 8 * i, sizeof w);
    } else {
      w = Words2{load4(p->c + 8 * i), load4(p->c + 8 * i + 4)};
    }
    w = gather12(w);
    if (i < 31) {
      store_le64(out + 12 * i, w[0]);
      store_le64(out + 12 * i + 6, w[1]);
    } else {
      store_le64(out + 12 * i, w[0] | (w[1] << 48));
      store_le32(out + 12 * i + 8, static_cast<std::uint32_t>(w[1] >> 16));
    }
  }
}

void poly_frombytes(MlKemPoly* p, const std::uint8_t in[384]) noexcept {
  // Eight coefficients per twelve bytes: the two 6-byte halves side by side in a two-word vector,
  // spread to 16-bit lanes together.
  typedef std::uint64_t Words2 __attribute__((vector_size(16)));
  for (int i = 0; i < 32; ++i) {
    const std::uint64_t lo = load_le64(in + 12 * i);
    // The last half is read ending at the last byte, not past it.
    const std::uint64_t hi = i < 31 ? load_le64(in + 12 * i + 6) : load_le64(in + 376) >> 16;
    const Words2 w = spread12(Words2{lo, hi});
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(p->c + 8 * i, &w, sizeof w);
    } else {
      store4(p->c + 8 * i, w[0]);
      store4(p->c + 8 * i + 4, w[1]);
    }
  }
}

void poly_compress_d4(std::uint8_t out[128], const MlKemPoly* p) noexcept {
  for (int i = 0; i < 128; ++i) {
    const std::uint32_t a = compress_d4(static_cast<std::uint16_t>(p->c[2 * i]));
    const std::uint32_t b = compress_d4(static_cast<std::uint16_t>(p->c[2 * i + 1]));
    out[i] = static_cast<std::uint8_t>(a | (b << 4));
  }
}

void poly_compress_d5(std::uint8_t out[160], const MlKemPoly* p) noexcept {
  for (int i = 0; i < 32; ++i) {
    std::uint64_t acc = 0;
    for (int j = 0; j < 8; ++j)
      acc |= std::uint64_t{compress_d5(static_cast<std::uint16_t>(p->c[8 * i + j]))} << (5 * j);
    for (int b = 0; b < 5; ++b) out[5 * i + b] = static_cast<std::uint8_t>(acc >> (8 * b));
  }
}

void poly_compress_d10(std::uint8_t out[320], const MlKemPoly* p) noexcept {
  for (int i = 0; i < 64; ++i) {
    std::uint64_t acc = 0;
    for (int j = 0; j < 4; ++j)
      acc |= std::uint64_t{compress_d10(static_cast<std::uint16_t>(p->c[4 * i + j]))} << (10 * j);
    for (int b = 0; b < 5; ++b) out[5 * i + b] = static_cast<std::uint8_t>(acc >> (8 * b));
  }
}

void poly_compress_d11(std::uint8_t out[352], const MlKemPoly* p) noexcept {
  for (int i = 0; i < 32; ++i) {
    // Eight 11-bit values, 88 bits: two words.
    std::uint64_t lo = 0, hi = 0;
    for (int j = 0; j < 8; ++j) {
      const std::uint64_t v = compress_d11(static_cast<std::uint16_t>(p->c[8 * i + j]));
      const int shift = 11 * j;
      if (shift < 64) {
        lo |= v << shift;
        if (shift + 11 > 64) hi |= v >> (64 - shift);
      } else {
        hi |= v << (shift - 64);
      }
    }
    for (int b = 0; b < 8; ++b) out[11 * i + b] = static_cast<std::uint8_t>(lo >> (8 * b));
    for (int b = 0; b < 3; ++b) out[11 * i + 8 + b] = static_cast<std::uint8_t>(hi >> (8 * b));
  }
}

void poly_decompress_d4(MlKemPoly* p, const std::uint8_t in[128]) noexcept {
  for (int i = 0; i < 128; ++i) {
    p->c[2 * i] = decompress<4>(in[i] & 15u);
    p->c[2 * i + 1] = decompress<4>(in[i] >> 4);
  }
}

void poly_decompress_d5(MlKemPoly* p, const std::uint8_t in[160]) noexcept {
  for (int i = 0; i < 32; ++i) {
    std::uint64_t acc = 0;
    for (int b = 0; b < 5; ++b) acc |= std::uint64_t{in[5 * i + b]} << (8 * b);
    for (int j = 0; j < 8; ++j)
      p->c[8 * i + j] = decompress<5>(static_cast<std::uint32_t>(acc >> (5 * j)) & 31u);
  }
}

void poly_decompress_d10(MlKemPoly* p, const std::uint8_t in[320]) noexcept {
  for (int i = 0; i < 64; ++i) {
    std::uint64_t acc = 0;
    for (int b = 0; b < 5; ++b) acc |= std::uint64_t{in[5 * i + b]} << (8 * b);
    for (int j = 0; j < 4; ++j)
      p->c[4 * i + j] = decompress<10>(static_cast<std::uint32_t>(acc >> (10 * j)) & 1023u);
  }
}

void poly_decompress_d11(MlKemPoly* p, const std::uint8_t in[352]) noexcept {
  for (int i = 0; i < 32; ++i) {
    std::uint64_t lo = 0, hi = 0;
    for (int b = 0; b < 8; ++b) lo |= std::uint64_t{in[11 * i + b]} << (8 * b);
    for (int b = 0; b < 3; ++b) hi |= std::uint64_t{in[11 * i + 8 + b]} << (8 * b);
    for (int j = 0; j < 8; ++j) {
      const int shift = 11 * j;
      std::uint64_t v;
      if (shift + 11 <= 64) {
        v = lo >> shift;
      } else if (shift < 64) {
        v = (lo >> shift) | (hi << (64 - shift));
      } else {
        v = hi >> (shift - 64);
      }
      p->c[8 * i + j] = decompress<11>(static_cast<std::uint32_t>(v) & 2047u);
    }
  }
}

void poly_tomsg(std::uint8_t out[32], const MlKemPoly* p) noexcept {
  for (int i = 0; i < 32; ++i) {
    std::uint32_t byte = 0;
    for (int j = 0; j < 8; ++j)
      byte |= compress_d1(static_cast<std::uint16_t>(p->c[8 * i + j])) << j;
    out[i] = static_cast<std::uint8_t>(byte);
  }
}

void poly_frommsg(MlKemPoly* p, const std::uint8_t in[32]) noexcept {
  // Byte i gives coefficients 8i … 8i + 7, eight 16-bit lanes: lane j keeps bit j of the byte,
  // the multiplication (modulo 2^16) moves it to the lane's top bit and the arithmetic shift
  // spreads it over the lane, the mask of that bit. The compiler maps the lanes onto vector
  // registers.
  typedef std::uint16_t Bits8 __attribute__((vector_size(16)));
  typedef std::int16_t Lanes8 __attribute__((vector_size(16)));
  const std::int16_t hide = static_cast<std::int16_t>(barrier32() >> 16);
  const Bits8 bit = {1, 2, 4, 8, 16, 32, 64, 128};
  const Bits8 to_top = {32768, 16384, 8192, 4096, 2048, 1024, 512, 256};
  for (int i = 0; i < 32; ++i) {
    const std::uint16_t b = in[i];
    const Bits8 top = (Bits8{b, b, b, b, b, b, b, b} & bit) * to_top;
    Lanes8 mask = reinterpret_cast<Lanes8>(top) >> 15;
    mask ^= hide;
    const Lanes8 c = mask & static_cast<std::int16_t>((kQ + 1) / 2);
    std::memcpy(p->c + 8 * i, &c, sizeof c);
  }
}

void sha3_512_oneshot(std::uint8_t out[64], const std::uint8_t* in, std::size_t len) noexcept {
  KeccakState ctx;
  sha3_512_init(&ctx);
  if (sha3_update(&ctx, in, len)) sha3_final(out, &ctx);
  mem_cleanse(&ctx, sizeof ctx);
}

}  // namespace crypto::mlkem
