#include "crypto/digest/keccak.h"

#include <bit>
#include <cstring>

#include "crypto/core/byteorder.h"
#include "crypto/core/fatal.h"
#include "crypto/core/mem.h"

namespace crypto {

namespace {

constexpr std::uint64_t kIotas[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL};

inline std::uint64_t rotl(std::uint64_t x, unsigned n) { return (x << n) | (x >> ((64 - n) & 63)); }

}  // namespace

namespace {

// One round with every loop unrolled, so the 25 lanes live in registers and all indices fold.
__attribute__((always_inline)) inline void round_impl(std::uint64_t* __restrict out,
                                                      const std::uint64_t* __restrict in,
                                                      std::uint64_t iota) {
  static constexpr unsigned kRho[25] = {0,  1,  62, 28, 27, 36, 44, 6,  55, 20, 3,  10, 43,
                                        25, 39, 41, 45, 15, 21, 8,  18, 2,  61, 56, 14};
  std::uint64_t C[5], D[5], B[25];
#pragma GCC unroll 5
  for (int x = 0; x < 5; ++x) C[x] = in[x] ^ in[x + 5] ^ in[x + 10] ^ in[x + 15] ^ in[x + 20];
#pragma GCC unroll 5
  for (int x = 0; x < 5; ++x) D[x] = C[(x + 4) % 5] ^ rotl(C[(x + 1) % 5], 1);
    // theta, rho and pi: B[y, 2x + 3y] = rot(A[x, y] ^ D[x], r[x, y]).
#pragma GCC unroll 5
  for (int y = 0; y < 5; ++y) {
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) {
      const int i = x + 5 * y;
      B[y + 5 * ((2 * x + 3 * y) % 5)] = rotl(in[i] ^ D[x], kRho[i]);
    }
  }
  // chi and iota.
#pragma GCC unroll 5
  for (int y = 0; y < 5; ++y) {
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) {
      out[x + 5 * y] = B[x + 5 * y] ^ (~B[(x + 1) % 5 + 5 * y] & B[(x + 2) % 5 + 5 * y]);
    }
  }
  out[0] ^= iota;
}

}  // namespace

void keccak_round(std::uint64_t out[25], const std::uint64_t in[25], unsigned round) noexcept {
  CRYPTO_CHECK(round < 24);
  round_impl(out, in, kIotas[round]);
}

namespace {

// The lane-complementing form keeps lanes 1, 2, 8, 12, 17 and 20 inverted for the whole
// permutation. With them inverted, chi's a ^ (~b & c) terms become plain AND/OR terms in all but
// one or two places a row, which saves most of the NOT instructions of the textbook round.
//
// Lane names: the first letter is the row (b, g, k, m, s for y = 0..4), the second the column
// (a, e, i, o, u for x = 0..4); lane x + 5y of the array is named by row y, column x.
//
// In three rows one complemented value serves two of chi's terms. The empty asm hides the NOT from
// the compiler, which otherwise rewrites ~b ^ x as ~(b ^ x) and so computes the complement twice:
// three instructions a round more, and the round is bound by how many it can issue.
inline std::uint64_t shared_not(std::uint64_t v) {
  v = ~v;
  asm("" : "+r"(v));
  return v;
}

// One round from the X lanes into the Y lanes for complemented inputs and outputs. The column
// parities Ca..Cu of the input arrive precomputed, and the round leaves those of its output in
// them, so theta never re-reads the lanes. The rows go in the order m, g, s, k, b: the same work,
// and the order with which the compiler needs the fewest spills and copies.
#define KECCAK_ROUND(X, Y, rc)                                                               \
  do {                                                                                       \
    const std::uint64_t Da = Cu ^ rotl(Ce, 1), De = Ca ^ rotl(Ci, 1), Di = Ce ^ rotl(Co, 1), \
                        Do = Ci ^ rotl(Cu, 1), Du = Co ^ rotl(Ca, 1);                        \
    std::uint64_t B0, B1, B2, B3, B4, nB;                                                    \
    B0 = rotl(X##bu ^ Du, 27);                                                               \
    B1 = rotl(X##ga ^ Da, 36);                                                               \
    B2 = rotl(X##ke ^ De, 10);                                                               \
    B3 = rotl(X##mi ^ Di, 15);                                                               \
    B4 = rotl(X##so ^ Do, 56);                                                               \
    Y##ma = B0 ^ (B1 & B2);                                                                  \
    Y##me = B1 ^ (B2 | B3);                                                                  \
    nB = shared_not(B3);                                                                     \
    Y##mi = B2 ^ (nB | B4);                                                                  \
    Y##mo = nB ^ (B4 & B0);                                                                  \
    Y##mu = B4 ^ (B0 | B1);                                                                  \
    Ca = Y##ma, Ce = Y##me, Ci = Y##mi, Co = Y##mo, Cu = Y##mu;                              \
    B0 = rotl(X##bo ^ Do, 28);                                                               \
    B1 = rotl(X##gu ^ Du, 20);                                                               \
    B2 = rotl(X##ka ^ Da, 3);                                                                \
    B3 = rotl(X##me ^ De, 45);                                                               \
    B4 = rotl(X##si ^ Di, 61);                                                               \
    Y##ga = B0 ^ (B1 | B2);                                                                  \
    Y##ge = B1 ^ (B2 & B3);                                                                  \
    Y##gi = B2 ^ (B3 | ~B4);                                                                 \
    Y##go = B3 ^ (B4 | B0);                                                                  \
    Y##gu = B4 ^ (B0 & B1);                                                                  \
    Ca ^= Y##ga, Ce ^= Y##ge, Ci ^= Y##gi, Co ^= Y##go, Cu ^= Y##gu;                         \
    B0 = rotl(X##bi ^ Di, 62);                                                               \
    B1 = rotl(X##go ^ Do, 55);                                                               \
    B2 = rotl(X##ku ^ Du, 39);                                                               \
    B3 = rotl(X##ma ^ Da, 41);                                                               \
    B4 = rotl(X##se ^ De, 2);                                                                \
    nB = shared_not(B1);                                                                     \
    Y##sa = B0 ^ (nB & B2);                                                                  \
    Y##se = nB ^ (B2 | B3);                                                                  \
    Y##si = B2 ^ (B3 & B4);                                                                  \
    Y##so = B3 ^ (B4 | B0);                                                                  \
    Y##su = B4 ^ (B0 & B1);                                                                  \
    Ca ^= Y##sa, Ce ^= Y##se, Ci ^= Y##si, Co ^= Y##so, Cu ^= Y##su;                         \
    B0 = rotl(X##be ^ De, 1);                                                                \
    B1 = rotl(X##gi ^ Di, 6);                                                                \
    B2 = rotl(X##ko ^ Do, 25);                                                               \
    B3 = rotl(X##mu ^ Du, 8);                                                                \
    B4 = rotl(X##sa ^ Da, 18);                                                               \
    Y##ka = B0 ^ (B1 | B2);                                                                  \
    Y##ke = B1 ^ (B2 & B3);                                                                  \
    nB = shared_not(B3);                                                                     \
    Y##ki = B2 ^ (nB & B4);                                                                  \
    Y##ko = nB ^ (B4 | B0);                                                                  \
    Y##ku = B4 ^ (B0 & B1);                                                                  \
    Ca ^= Y##ka, Ce ^= Y##ke, Ci ^= Y##ki, Co ^= Y##ko, Cu ^= Y##ku;                         \
    B0 = X##ba ^ Da;                                                                         \
    B1 = rotl(X##ge ^ De, 44);                                                               \
    B2 = rotl(X##ki ^ Di, 43);                                                               \
    B3 = rotl(X##mo ^ Do, 21);                                                               \
    B4 = rotl(X##su ^ Du, 14);                                                               \
    Y##ba = B0 ^ (B1 | B2) ^ (rc);                                                           \
    Y##be = B1 ^ (~B2 | B3);                                                                 \
    Y##bi = B2 ^ (B3 & B4);                                                                  \
    Y##bo = B3 ^ (B4 | B0);                                                                  \
    Y##bu = B4 ^ (B0 & B1);                                                                  \
    Ca ^= Y##ba, Ce ^= Y##be, Ci ^= Y##bi, Co ^= Y##bo, Cu ^= Y##bu;                         \
  } while (0)

#define KECCAK_LANES(P)                                                                      \
  P##ba, P##be, P##bi, P##bo, P##bu, P##ga, P##ge, P##gi, P##go, P##gu, P##ka, P##ke, P##ki, \
      P##ko, P##ku, P##ma, P##me, P##mi, P##mo, P##mu, P##sa, P##se, P##si, P##so, P##su

// Loads the lanes of A into the local variables aba..asu, complementing lanes 1, 2, 8, 12, 17
// and 20, and stores them back undoing the complement.
#define KECCAK_LOAD(A)                                                                      \
  std::uint64_t aba = (A)[0], abe = ~(A)[1], abi = ~(A)[2], abo = (A)[3], abu = (A)[4],     \
                aga = (A)[5], age = (A)[6], agi = (A)[7], ago = ~(A)[8], agu = (A)[9],      \
                aka = (A)[10], ake = (A)[11], aki = ~(A)[12], ako = (A)[13], aku = (A)[14], \
                ama = (A)[15], ame = (A)[16], ami = ~(A)[17], amo = (A)[18], amu = (A)[19], \
                asa = ~(A)[20], ase = (A)[21], asi = (A)[22], aso = (A)[23], asu = (A)[24];
#define KECCAK_STORE(A) \
  do {                  \
    (A)[0] = aba;       \
    (A)[1] = ~abe;      \
    (A)[2] = ~abi;      \
    (A)[3] = abo;       \
    (A)[4] = abu;       \
    (A)[5] = aga;       \
    (A)[6] = age;       \
    (A)[7] = agi;       \
    (A)[8] = ~ago;      \
    (A)[9] = agu;       \
    (A)[10] = aka;      \
    (A)[11] = ake;      \
    (A)[12] = ~aki;     \
    (A)[13] = ako;      \
    (A)[14] = aku;      \
    (A)[15] = ama;      \
    (A)[16] = ame;      \
    (A)[17] = ~ami;     \
    (A)[18] = amo;      \
    (A)[19] = amu;      \
    (A)[20] = ~asa;     \
    (A)[21] = ase;      \
    (A)[22] = asi;      \
    (A)[23] = aso;      \
    (A)[24] = asu;      \
  } while (0)

// Twelve pairs of rounds on the local lanes, the first of each pair from the lanes into a scratch
// set e.. and the second back; both sets are local variables so the compiler keeps what it can in
// registers.
#define KECCAK_PERMUTE_LOCALS()                                                       \
  do {                                                                                \
    std::uint64_t KECCAK_LANES(e);                                                    \
    std::uint64_t Ca = aba ^ aga ^ aka ^ ama ^ asa, Ce = abe ^ age ^ ake ^ ame ^ ase, \
                  Ci = abi ^ agi ^ aki ^ ami ^ asi, Co = abo ^ ago ^ ako ^ amo ^ aso, \
                  Cu = abu ^ agu ^ aku ^ amu ^ asu;                                   \
    for (unsigned r = 0; r < 24; r += 2) {                                            \
      KECCAK_ROUND(a, e, kIotas[r]);                                                  \
      KECCAK_ROUND(e, a, kIotas[r + 1]);                                              \
    }                                                                                 \
  } while (0)

}  // namespace

void keccak_f1600(std::uint64_t A[25]) noexcept {
  KECCAK_LOAD(A);
  KECCAK_PERMUTE_LOCALS();
  KECCAK_STORE(A);
}

void keccak_xor_in(std::uint64_t A[25], const std::uint8_t* data, std::size_t len) noexcept {
  CRYPTO_CHECK(len % 8 == 0 && len <= SHA3_MAX_BLOCKSIZE);
  for (std::size_t i = 0; i < len / 8; ++i) A[i] ^= load_le64(data + 8 * i);
}

void keccak_extract_bytes(const std::uint64_t A[25], std::uint8_t* out, std::size_t len) noexcept {
  CRYPTO_CHECK(len <= SHA3_MAX_BLOCKSIZE);
  std::size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    // The lanes' memory is already the little-endian byte string: the whole lanes in one copy.
    i = len & ~std::size_t{7};
    std::memcpy(out, A, i);
  } else {
    for (; i + 8 <= len; i += 8) store_le64(out + i, A[i / 8]);
  }
  if (i < len) {
    std::uint64_t lane = A[i / 8];
    for (; i < len; ++i, lane >>= 8) out[i] = static_cast<std::uint8_t>(lane);
  }
}

std::size_t keccak_absorb_blocks(std::uint64_t A[25], const std::uint8_t* data, std::size_t len,
                                 std::size_t rate) noexcept {
  CRYPTO_CHECK(rate % 8 == 0 && rate < 200);
  if (rate < 64) {
    while (len >= rate) {
      keccak_xor_in(A, data, rate);
      keccak_f1600(A);
      data += rate;
      len -= rate;
    }
    return len;
  }
  if (len < rate) return len;
  // The lanes stay in local variables from one block to the next. Every rate the digests use is
  // at least 72 bytes; the lanes past the eighth are taken when the rate covers them.
  KECCAK_LOAD(A);
  do {
    const std::size_t lanes = rate / 8;
    aba ^= load_le64(data), abe ^= load_le64(data + 8), abi ^= load_le64(data + 16);
    abo ^= load_le64(data + 24), abu ^= load_le64(data + 32), aga ^= load_le64(data + 40);
    age ^= load_le64(data + 48), agi ^= load_le64(data + 56);
    if (lanes > 8) ago ^= load_le64(data + 64);
    if (lanes > 9) agu ^= load_le64(data + 72);
    if (lanes > 10) aka ^= load_le64(data + 80);
    if (lanes > 11) ake ^= load_le64(data + 88);
    if (lanes > 12) aki ^= load_le64(data + 96);
    if (lanes > 13) ako ^= load_le64(data + 104);
    if (lanes > 14) aku ^= load_le64(data + 112);
    if (lanes > 15) ama ^= load_le64(data + 120);
    if (lanes > 16) ame ^= load_le64(data + 128);
    if (lanes > 17) ami ^= load_le64(data + 136);
    if (lanes > 18) amo ^= load_le64(data + 144);
    if (lanes > 19) amu ^= load_le64(data + 152);
    if (lanes > 20) asa ^= load_le64(data + 160);
    if (lanes > 21) ase ^= load_le64(data + 168);
    if (lanes > 22) asi ^= load_le64(data + 176);
    if (lanes > 23) aso ^= load_le64(data + 184);
    KECCAK_PERMUTE_LOCALS();
    data += rate;
    len -= rate;
  } while (len >= rate);
  KECCAK_STORE(A);
  return len;
}

void keccak_squeeze(std::uint64_t A[25], std::uint8_t* out, std::size_t len, std::size_t rate,
                    int permute_first) noexcept {
  CRYPTO_CHECK(rate % 8 == 0 && rate < 200);
  while (len > 0) {
    if (permute_first) keccak_f1600(A);
    std::size_t n = len < rate ? len : rate;
    keccak_extract_bytes(A, out, n);
    out += n;
    len -= n;
    permute_first = 1;
  }
}

int keccak_init(KeccakState* ctx, std::size_t rate, std::size_t md_size,
                std::uint8_t pad) noexcept {
  if (ctx == nullptr) return 0;
  std::memset(ctx->A, 0, sizeof ctx->A);
  ctx->block_size = rate;
  ctx->md_size = md_size;
  ctx->buf_load = 0;
  ctx->pad = pad;
  ctx->state = KECCAK_ABSORBING;
  return 1;
}

int keccak_absorb(KeccakState* ctx, const std::uint8_t* data, std::size_t len) noexcept {
  if (ctx->state != KECCAK_ABSORBING) return 0;
  const std::size_t rate = ctx->block_size;
  if (ctx->buf_load != 0) {
    std::size_t room = rate - ctx->buf_load;
    if (len < room) {
      std::memcpy(ctx->buf + ctx->buf_load, data, len);
      ctx->buf_load += len;
      return 1;
    }
    std::memcpy(ctx->buf + ctx->buf_load, data, room);
    keccak_xor_in(ctx->A, ctx->buf, rate);
    keccak_f1600(ctx->A);
    data += room;
    len -= room;
    ctx->buf_load = 0;
  }
  std::size_t rest = len >= rate ? keccak_absorb_blocks(ctx->A, data, len, rate) : len;
  std::memcpy(ctx->buf, data + (len - rest), rest);
  ctx->buf_load = rest;
  return 1;
}

int keccak_finalize(std::uint8_t* /*out*/, KeccakState* ctx) noexcept {
  if (ctx->state != KECCAK_ABSORBING) return 0;
  const std::size_t rate = ctx->block_size;
  std::memset(ctx->buf + ctx->buf_load, 0, rate - ctx->buf_load);
  ctx->buf[ctx->buf_load] = ctx->pad;
  ctx->buf[rate - 1] |= 0x80;
  keccak_xor_in(ctx->A, ctx->buf, rate);
  keccak_f1600(ctx->A);
  ctx->buf_load = 0;
  return 1;
}

int shake_squeeze(std::uint8_t* out, KeccakState* ctx, std::size_t len) noexcept {
  if (out == nullptr || ctx == nullptr) return 0;
  ctx->md_size = len;
  if (len == 0) return 1;
  if (ctx->state == KECCAK_FINISHED) return 0;
  if (ctx->state == KECCAK_ABSORBING && !keccak_finalize(out, ctx)) return 0;
  const std::size_t rate = ctx->block_size;
  if (ctx->buf_load != 0) {
    const std::uint8_t* left = ctx->buf + (rate - ctx->buf_load);
    if (ctx->buf_load >= len) {
      std::memcpy(out, left, len);
      ctx->buf_load -= len;
      return 1;
    }
    std::memcpy(out, left, ctx->buf_load);
    out += ctx->buf_load;
    len -= ctx->buf_load;
    ctx->buf_load = 0;
  }
  if (len > rate) {
    std::size_t whole = len - len % rate;
    keccak_squeeze(ctx->A, out, whole, rate, ctx->state);
    ctx->state = KECCAK_SQUEEZING;
    out += whole;
    len -= whole;
  }
  if (len > 0) {
    keccak_squeeze(ctx->A, ctx->buf, rate, rate, ctx->state);
    std::memcpy(out, ctx->buf, len);
    ctx->state = KECCAK_SQUEEZING;
    ctx->buf_load = rate - len;
  }
  return 1;
}

int sha3_224_init(KeccakState* ctx) noexcept { return keccak_init(ctx, 144, 28, 0x06); }
int sha3_256_init(KeccakState* ctx) noexcept { return keccak_init(ctx, 136, 32, 0x06); }
int sha3_384_init(KeccakState* ctx) noexcept { return keccak_init(ctx, 104, 48, 0x06); }
int sha3_512_init(KeccakState* ctx) noexcept { return keccak_init(ctx, 72, 64, 0x06); }
int shake128_init(KeccakState* ctx) noexcept { return keccak_init(ctx, 168, 0, 0x1F); }
int shake256_init(KeccakState* ctx) noexcept { return keccak_init(ctx, 136, 0, 0x1F); }

int sha3_update(KeccakState* ctx, const void* data, std::size_t len) noexcept {
  if (ctx == nullptr) return 0;
  if (data == nullptr && len != 0) return 0;
  if (len == 0) return 1;
  return keccak_absorb(ctx, static_cast<const std::uint8_t*>(data), len);
}

int sha3_final(std::uint8_t* out, KeccakState* ctx) noexcept {
  if (out == nullptr || ctx == nullptr) return 0;
  if (ctx->md_size == 0) return 1;
  if (!keccak_finalize(out, ctx)) return 0;
  keccak_squeeze(ctx->A, out, ctx->md_size, ctx->block_size, 0);
  ctx->state = KECCAK_FINISHED;
  return 1;
}

int shake_final(std::uint8_t* out, KeccakState* ctx, std::size_t len) noexcept {
  if (out == nullptr || ctx == nullptr) return 0;
  ctx->md_size = len;
  if (len == 0) return 1;
  if (!keccak_finalize(out, ctx)) return 0;
  keccak_squeeze(ctx->A, out, len, ctx->block_size, 0);
  ctx->state = KECCAK_FINISHED;
  return 1;
}

std::uint8_t* sha3_256_oneshot(const std::uint8_t* data, std::size_t len,
                               std::uint8_t out[32]) noexcept {
  KeccakState ctx;
  sha3_256_init(&ctx);
  std::uint8_t* result = nullptr;
  if (out != nullptr && sha3_update(&ctx, data, len) && sha3_final(out, &ctx)) result = out;
  cleanse(&ctx, sizeof ctx);
  return result;
}

std::uint8_t* shake256_oneshot(const std::uint8_t* data, std::size_t len, std::uint8_t* out,
                               std::size_t out_len) noexcept {
  if (out == nullptr) return nullptr;
  KeccakState ctx;
  shake256_init(&ctx);
  std::uint8_t* result = nullptr;
  if (sha3_update(&ctx, data, len) && shake_final(out, &ctx, out_len)) result = out;
  cleanse(&ctx, sizeof ctx);
  return result;
}

namespace {

// The four lane sets are permuted one after the other by the same portable permutation.
void keccak_f1600_x4(std::uint64_t A[4][25]) noexcept {
  for (int k = 0; k < 4; ++k) keccak_f1600(A[k]);
}

}  // namespace

void keccak_absorb_x4(std::uint64_t A[4][25], const std::uint8_t* in0, const std::uint8_t* in1,
                      const std::uint8_t* in2, const std::uint8_t* in3, std::size_t len,
                      std::size_t rate, std::uint8_t pad) noexcept {
  CRYPTO_CHECK(rate % 8 == 0 && rate <= SHA3_MAX_BLOCKSIZE);
  const std::uint8_t* in[4] = {in0, in1, in2, in3};
  while (len >= rate) {
    for (int k = 0; k < 4; ++k) {
      keccak_xor_in(A[k], in[k], rate);
      in[k] += rate;
    }
    keccak_f1600_x4(A);
    len -= rate;
  }
  // The final block of each input: its tail, the domain byte, zeros, and 0x80 in the last byte.
  // Each 8-byte word of the block is put together in a register, stored once and XORed in from
  // the same register, so no word is read back from the stack right after being written in
  // pieces (which the processor cannot forward from the separate byte stores).
  std::uint64_t blocks[4][SHA3_MAX_BLOCKSIZE / 8];
  const std::size_t lanes = rate / 8, full = len / 8, rest = len % 8;
  for (int k = 0; k < 4; ++k) {
    std::size_t i = 0;
    for (; i < full; ++i) {
      const std::uint64_t w = load_le64(in[k] + 8 * i);
      blocks[k][i] = w;
      A[k][i] ^= w;
    }
    std::uint64_t w = std::uint64_t{pad} << (8 * rest);
    for (std::size_t b = 0; b < rest; ++b) w |= std::uint64_t{in[k][8 * i + b]} << (8 * b);
    for (; i < lanes; ++i, w = 0) {
      if (i == lanes - 1) w |= std::uint64_t{0x80} << 56;
      blocks[k][i] = w;
      A[k][i] ^= w;
    }
  }
  cleanse(blocks, sizeof blocks);
}

void keccak_squeeze_blocks_x4(std::uint64_t A[4][25], std::uint8_t* out0, std::uint8_t* out1,
                              std::uint8_t* out2, std::uint8_t* out3, std::size_t num_blocks,
                              std::size_t rate) noexcept {
  std::uint8_t* out[4] = {out0, out1, out2, out3};
  for (std::size_t b = 0; b < num_blocks; ++b) {
    keccak_f1600_x4(A);
    for (int k = 0; k < 4; ++k) {
      keccak_extract_bytes(A[k], out[k], rate);
      out[k] += rate;
    }
  }
}

int shake256_multi_input(const std::uint8_t* in0, const std::uint8_t* in1, const std::uint8_t* in2,
                         const std::uint8_t* in3, std::size_t in_len, std::uint8_t* out0,
                         std::uint8_t* out1, std::uint8_t* out2, std::uint8_t* out3,
                         std::size_t out_len) noexcept {
  constexpr std::size_t kRate = 136;
  std::uint64_t A[4][25] = {};
  keccak_absorb_x4(A, in0, in1, in2, in3, in_len, kRate, 0x1F);
  const std::size_t blocks = out_len / kRate;
  keccak_squeeze_blocks_x4(A, out0, out1, out2, out3, blocks, kRate);
  const std::size_t rest = out_len % kRate;
  if (rest != 0) {
    std::uint8_t* out[4] = {out0, out1, out2, out3};
    std::uint8_t scratch[4][kRate];
    keccak_f1600_x4(A);
    for (int k = 0; k < 4; ++k) {
      keccak_extract_bytes(A[k], scratch[k], kRate);
      std::memcpy(out[k] + blocks * kRate, scratch[k], rest);
    }
    cleanse(scratch, sizeof scratch);
  }
  cleanse(A, sizeof A);
  return 1;
}

}  // namespace crypto
