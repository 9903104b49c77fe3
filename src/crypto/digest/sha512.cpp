#include <cstring>

#include "crypto/core/cpu.h"
#include "crypto/core/mem.h"
#include "crypto/digest/internal/sha_impl.h"
#include "crypto/digest/internal/sha_rounds.h"
#include "crypto/digest/sha.h"

namespace crypto {

namespace internal {

const std::uint64_t kSha512K[80] = {
    0x428a2f98d728ae22ULL, 0x7137449123ef65cdULL, 0xb5c0fbcfec4d3b2fULL, 0xe9b5dba58189dbbcULL,
    0x3956c25bf348b538ULL, 0x59f111f1b605d019ULL, 0x923f82a4af194f9bULL, 0xab1c5ed5da6d8118ULL,
    0xd807aa98a3030242ULL, 0x12835b0145706fbeULL, 0x243185be4ee4b28cULL, 0x550c7dc3d5ffb4e2ULL,
    0x72be5d74f27b896fULL, 0x80deb1fe3b1696b1ULL, 0x9bdc06a725c71235ULL, 0xc19bf174cf692694ULL,
    0xe49b69c19ef14ad2ULL, 0xefbe4786384f25e3ULL, 0x0fc19dc68b8cd5b5ULL, 0x240ca1cc77ac9c65ULL,
    0x2de92c6f592b0275ULL, 0x4a7484aa6ea6e483ULL, 0x5cb0a9dcbd41fbd4ULL, 0x76f988da831153b5ULL,
    0x983e5152ee66dfabULL, 0xa831c66d2db43210ULL, 0xb00327c898fb213fULL, 0xbf597fc7beef0ee4ULL,
    0xc6e00bf33da88fc2ULL, 0xd5a79147930aa725ULL, 0x06ca6351e003826fULL, 0x142929670a0e6e70ULL,
    0x27b70a8546d22ffcULL, 0x2e1b21385c26c926ULL, 0x4d2c6dfc5ac42aedULL, 0x53380d139d95b3dfULL,
    0x650a73548baf63deULL, 0x766a0abb3c77b2a8ULL, 0x81c2c92e47edaee6ULL, 0x92722c851482353bULL,
    0xa2bfe8a14cf10364ULL, 0xa81a664bbc423001ULL, 0xc24b8b70d0f89791ULL, 0xc76c51a30654be30ULL,
    0xd192e819d6ef5218ULL, 0xd69906245565a910ULL, 0xf40e35855771202aULL, 0x106aa07032bbd1b8ULL,
    0x19a4c116b8d2d0c8ULL, 0x1e376c085141ab53ULL, 0x2748774cdf8eeb99ULL, 0x34b0bcb5e19b48a8ULL,
    0x391c0cb3c5c95a63ULL, 0x4ed8aa4ae3418acbULL, 0x5b9cca4f7763e373ULL, 0x682e6ff3d6b2b8a3ULL,
    0x748f82ee5defb2fcULL, 0x78a5636f43172f60ULL, 0x84c87814a1f0ab72ULL, 0x8cc702081a6439ecULL,
    0x90befffa23631e28ULL, 0xa4506cebde82bde9ULL, 0xbef9a3f7b2c67915ULL, 0xc67178f2e372532bULL,
    0xca273eceea26619cULL, 0xd186b8c721c0c207ULL, 0xeada7dd6cde0eb1eULL, 0xf57d4f7fee6ed178ULL,
    0x06f067aa72176fbaULL, 0x0a637dc5a2c898a6ULL, 0x113f9804bef90daeULL, 0x1b710b35131c471bULL,
    0x28db77f523047d84ULL, 0x32caab7b40c72493ULL, 0x3c9ebe0a15c9bebcULL, 0x431d67c49c100d4cULL,
    0x4cc5d4becb3e42b6ULL, 0x597f299cfc657e2aULL, 0x5fcb6fab3ad6faecULL, 0x6c44198c4a475817ULL};

// The portable routine is written out in assembly (x86-64 base instructions only) so that the
// register allocation is ours: with sixteen general-purpose registers and two-operand
// instructions, the copies and reloads around each round decide its speed. The compiler's own
// allocation of the same rounds took 4,336 instructions a block, 1,207 of them register copies;
// this one takes 3,417, with 529 copies. A round issues 28 instructions (23 operations, 5 copies)
// and its share of the schedule 17 more (13 operations, 2 loads, 2 copies).
//
// The copies are spent where they shorten a chain: Sigma1 in the form below (two copies, four
// steps) keeps e's chain at six steps; the fully nested form (one copy) made it seven and was 2-3%
// slower on a core not shared with another thread. The schedule runs four rounds ahead, its
// instructions interleaved one for one with the round's last seventeen: computed at the top of
// each round instead, the block was 7% slower, and interleaved with the first seventeen, 1-2%.
//
// Registers: the working variables A..H, whose roles rotate by one each round; X and Y, which
// carry a ^ b from one round to the next, where it is b ^ c for Maj; T1 and T2 for the round;
// S1 and S2 for the message schedule (S2 holds the block's address until the words are loaded).
// The sixteen-word schedule window lives in the 128 bytes at the stack pointer, which the block
// moves down by 256 bytes (past the red zone the compiler may be using) and restores at its end.
//
// Round i adds W[i] + K[i] into h, then Ch(e, f, g) = g ^ (e & (f ^ g)) and
// Sigma1(e) = ror14(e ^ ror4(e) ^ ror27(e)) into h; h into d makes the next e. Maj(a, b, c) =
// b ^ ((a ^ b) & (b ^ c)) goes into h before Sigma0(a) = ror28(ror6(ror5(a) ^ a) ^ a), which
// comes last because it has the longest chain; h is then the next a. Between the round's
// instructions runs the schedule of W[i + 4] (rounds 12 to 75), added into its window slot in two
// steps: W[j - 16] + sigma1(W[j - 2]) + W[j - 7], then sigma0(W[j - 15]).
// clang-format off
#define SHA512_OP(r) "%[" #r "]"
#define SHA512_W(j) "8*((" #j ")&15)(%%rsp)"
#define SHA512_K(i) "8*(" #i ")+%[K]"

// Piece k (1 to 17) of the schedule of word j, or nothing.
#define SHA512_SCHED(k, j) SHA512_SCHED_##k(j)
#define SHA512_NONE(k, j)
#define SHA512_SCHED_1(j) "mov " SHA512_W(j + 14) ", %[S1]\n\t"
#define SHA512_SCHED_2(j) "mov %[S1], %[S2]\n\t"
#define SHA512_SCHED_3(j) "ror $42, %[S1]\n\t"
#define SHA512_SCHED_4(j) "xor %[S2], %[S1]\n\t"
#define SHA512_SCHED_5(j) "shr $6, %[S2]\n\t"
#define SHA512_SCHED_6(j) "ror $19, %[S1]\n\t"
#define SHA512_SCHED_7(j) "xor %[S2], %[S1]\n\t"
#define SHA512_SCHED_8(j) "add " SHA512_W(j + 9) ", %[S1]\n\t"
#define SHA512_SCHED_9(j) "add %[S1], " SHA512_W(j) "\n\t"
#define SHA512_SCHED_10(j) "mov " SHA512_W(j + 1) ", %[S1]\n\t"
#define SHA512_SCHED_11(j) "mov %[S1], %[S2]\n\t"
#define SHA512_SCHED_12(j) "ror $7, %[S1]\n\t"
#define SHA512_SCHED_13(j) "xor %[S2], %[S1]\n\t"
#define SHA512_SCHED_14(j) "shr $7, %[S2]\n\t"
#define SHA512_SCHED_15(j) "ror $1, %[S1]\n\t"
#define SHA512_SCHED_16(j) "xor %[S2], %[S1]\n\t"
#define SHA512_SCHED_17(j) "add %[S1], " SHA512_W(j) "\n\t"

// One round; S is SHA512_SCHED or SHA512_NONE.
#define SHA512_GP_ROUND(i, a, b, c, d, e, f, g, h, x, y, S)                \
  "add " SHA512_W(i) ", " SHA512_OP(h) "\n\t"                             \
  "add " SHA512_K(i) ", " SHA512_OP(h) "\n\t"                             \
  "mov " SHA512_OP(f) ", %[T1]\n\t"                                       \
  "xor " SHA512_OP(g) ", %[T1]\n\t"                                       \
  "and " SHA512_OP(e) ", %[T1]\n\t"                                       \
  "xor " SHA512_OP(g) ", %[T1]\n\t"                                       \
  "add %[T1], " SHA512_OP(h) "\n\t"                                       \
  "mov " SHA512_OP(e) ", %[T1]\n\t"                                       \
  "ror $4, %[T1]\n\t"                                                     \
  "mov " SHA512_OP(e) ", %[T2]\n\t"                                       \
  "ror $27, %[T2]\n\t"                                                    \
  "xor " SHA512_OP(e) ", %[T1]\n\t"                         S(1, i + 4)   \
  "xor %[T2], %[T1]\n\t"                                    S(2, i + 4)   \
  "ror $14, %[T1]\n\t"                                      S(3, i + 4)   \
  "add %[T1], " SHA512_OP(h) "\n\t"                         S(4, i + 4)   \
  "add " SHA512_OP(h) ", " SHA512_OP(d) "\n\t"              S(5, i + 4)   \
  "mov " SHA512_OP(a) ", %[T1]\n\t"                         S(6, i + 4)   \
  "ror $5, %[T1]\n\t"                                       S(7, i + 4)   \
  "xor " SHA512_OP(a) ", %[T1]\n\t"                         S(8, i + 4)   \
  "ror $6, %[T1]\n\t"                                       S(9, i + 4)   \
  "xor " SHA512_OP(a) ", %[T1]\n\t"                         S(10, i + 4)  \
  "ror $28, %[T1]\n\t"                                      S(11, i + 4)  \
  "mov " SHA512_OP(a) ", " SHA512_OP(x) "\n\t"              S(12, i + 4)  \
  "xor " SHA512_OP(b) ", " SHA512_OP(x) "\n\t"              S(13, i + 4)  \
  "and " SHA512_OP(x) ", " SHA512_OP(y) "\n\t"              S(14, i + 4)  \
  "xor " SHA512_OP(b) ", " SHA512_OP(y) "\n\t"              S(15, i + 4)  \
  "add " SHA512_OP(y) ", " SHA512_OP(h) "\n\t"              S(16, i + 4)  \
  "add %[T1], " SHA512_OP(h) "\n\t"                         S(17, i + 4)

// Eight rounds bring the roles back; the first four use schedule S, the last four T.
#define SHA512_GP_EIGHT(i, S, T)                          \
  SHA512_GP_ROUND(i + 0, A, B, C, D, E, F, G, H, X, Y, S) \
  SHA512_GP_ROUND(i + 1, H, A, B, C, D, E, F, G, Y, X, S) \
  SHA512_GP_ROUND(i + 2, G, H, A, B, C, D, E, F, X, Y, S) \
  SHA512_GP_ROUND(i + 3, F, G, H, A, B, C, D, E, Y, X, S) \
  SHA512_GP_ROUND(i + 4, E, F, G, H, A, B, C, D, X, Y, T) \
  SHA512_GP_ROUND(i + 5, D, E, F, G, H, A, B, C, Y, X, T) \
  SHA512_GP_ROUND(i + 6, C, D, E, F, G, H, A, B, X, Y, T) \
  SHA512_GP_ROUND(i + 7, B, C, D, E, F, G, H, A, Y, X, T)

// Message word j, byte-swapped, into its window slot; and the slot wiped (S1 is zero then).
#define SHA512_LOAD(j) "mov 8*" #j "(%[S2]), %[S1]\n\t" "bswap %[S1]\n\t" "mov %[S1], 8*" #j "(%%rsp)\n\t"
#define SHA512_WIPE(j) "mov %[S1], 8*" #j "(%%rsp)\n\t"
#define SHA512_SIXTEEN(M) M(0) M(1) M(2) M(3) M(4) M(5) M(6) M(7) \
  M(8) M(9) M(10) M(11) M(12) M(13) M(14) M(15)

// General-purpose registers only, one block per iteration, all 80 rounds unrolled, the message
// words loaded with byte swaps; the window is wiped after each block.
void sha512_block_generic(std::uint64_t h[8], const std::uint8_t* data, std::size_t num) noexcept {
  for (; num > 0; --num, data += 128) {
    std::uint64_t A = h[0], B = h[1], C = h[2], D = h[3], E = h[4], F = h[5], G = h[6], H = h[7];
    std::uint64_t X, Y = B ^ C, T1, T2, S1, S2 = reinterpret_cast<std::uintptr_t>(data);
    asm("sub $256, %%rsp\n\t"
        SHA512_SIXTEEN(SHA512_LOAD)
        SHA512_GP_EIGHT(0, SHA512_NONE, SHA512_NONE)
        SHA512_GP_EIGHT(8, SHA512_NONE, SHA512_SCHED)
        SHA512_GP_EIGHT(16, SHA512_SCHED, SHA512_SCHED)
        SHA512_GP_EIGHT(24, SHA512_SCHED, SHA512_SCHED)
        SHA512_GP_EIGHT(32, SHA512_SCHED, SHA512_SCHED)
        SHA512_GP_EIGHT(40, SHA512_SCHED, SHA512_SCHED)
        SHA512_GP_EIGHT(48, SHA512_SCHED, SHA512_SCHED)
        SHA512_GP_EIGHT(56, SHA512_SCHED, SHA512_SCHED)
        SHA512_GP_EIGHT(64, SHA512_SCHED, SHA512_SCHED)
        SHA512_GP_EIGHT(72, SHA512_SCHED, SHA512_NONE)
        "xor %[S1], %[S1]\n\t"
        SHA512_SIXTEEN(SHA512_WIPE)
        "add $256, %%rsp"
        : [A] "+r"(A), [B] "+r"(B), [C] "+r"(C), [D] "+r"(D), [E] "+r"(E), [F] "+r"(F),
          [G] "+r"(G), [H] "+r"(H), [X] "=&r"(X), [Y] "+r"(Y), [T1] "=&r"(T1), [T2] "=&r"(T2),
          [S1] "=&r"(S1), [S2] "+r"(S2)
        : [K] "m"(kSha512K)
        : "cc", "memory");  // "memory": the block is read through S2
    sha_feed_forward(h, A, B, C, D, E, F, G, H);
  }
}
// clang-format on

// AVX with SSSE3 on Intel; otherwise portable.
void sha512_block(std::uint64_t h[8], const std::uint8_t* data, std::size_t num) noexcept {
  if (cpu_has_avx() && cpu_has_ssse3() && cpu_is_intel()) return sha512_block_avx(h, data, num);
  sha512_block_generic(h, data, num);
}

}  // namespace internal

using namespace internal;

const char* sha512_impl_name() noexcept {
  return cpu_has_avx() && cpu_has_ssse3() && cpu_is_intel() ? "avx" : "generic";
}

namespace {
int sha512_family_init(Sha512State* s, const std::uint64_t iv[8], std::uint32_t md_len) {
  std::memset(s, 0, sizeof *s);
  std::memcpy(s->h, iv, 64);
  s->md_len = md_len;
  return 1;
}
}  // namespace

int sha384_init(Sha512State* s) noexcept {
  static constexpr std::uint64_t iv[8] = {
      0xcbbb9d5dc1059ed8ULL, 0x629a292a367cd507ULL, 0x9159015a3070dd17ULL, 0x152fecd8f70e5939ULL,
      0x67332667ffc00b31ULL, 0x8eb44a8768581511ULL, 0xdb0c2e0d64f98fa7ULL, 0x47b5481dbefa4fa4ULL};
  return sha512_family_init(s, iv, SHA384_DIGEST_LENGTH);
}

int sha512_init(Sha512State* s) noexcept {
  static constexpr std::uint64_t iv[8] = {
      0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL, 0xa54ff53a5f1d36f1ULL,
      0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL, 0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL};
  return sha512_family_init(s, iv, SHA512_DIGEST_LENGTH);
}

int sha512_224_init(Sha512State* s) noexcept {
  static constexpr std::uint64_t iv[8] = {
      0x8c3d37c819544da2ULL, 0x73e1996689dcd4d6ULL, 0x1dfab7ae32ff9c82ULL, 0x679dd514582f9fcfULL,
      0x0f6d2b697bd44da8ULL, 0x77e36f7304c48942ULL, 0x3f9d85a86a1d36c8ULL, 0x1112e6ad91d692a1ULL};
  return sha512_family_init(s, iv, SHA512_224_DIGEST_LENGTH);
}

int sha512_256_init(Sha512State* s) noexcept {
  static constexpr std::uint64_t iv[8] = {
      0x22312194fc2bf72cULL, 0x9f555fa3c84c64c2ULL, 0x2393b86b6f53b151ULL, 0x963877195940eabdULL,
      0x96283ee2a88effe3ULL, 0xbe5e1e2553863992ULL, 0x2b0199fc2c85b8aaULL, 0x0eb72ddc81c52ca2ULL};
  return sha512_family_init(s, iv, SHA512_256_DIGEST_LENGTH);
}

int sha512_update(Sha512State* s, const void* in_data, std::size_t len) noexcept {
  if (len == 0) return 1;
  const auto* in = static_cast<const std::uint8_t*>(in_data);
  const std::uint64_t lo = s->len_lo + (static_cast<std::uint64_t>(len) << 3);
  if (lo < s->len_lo) ++s->len_hi;
  s->len_hi += static_cast<std::uint64_t>(len) >> 61;
  s->len_lo = lo;
  if (s->num != 0) {
    const std::size_t n = s->num;
    if (len < 128 - n) {
      std::memcpy(s->data + n, in, len);
      s->num += static_cast<std::uint32_t>(len);
      return 1;
    }
    std::memcpy(s->data + n, in, 128 - n);
    sha512_block(s->h, s->data, 1);
    in += 128 - n;
    len -= 128 - n;
    s->num = 0;
    std::memset(s->data, 0, 128);
  }
  if (const std::size_t blocks = len / 128) {
    sha512_block(s->h, in, blocks);
    in += blocks * 128;
    len -= blocks * 128;
  }
  if (len != 0) {
    std::memcpy(s->data, in, len);
    s->num = static_cast<std::uint32_t>(len);
  }
  return 1;
}

int sha512_final_impl(std::uint8_t* out, std::size_t len, Sha512State* s) noexcept {
  std::size_t n = s->num;
  s->data[n++] = 0x80;
  if (n > 112) {
    std::memset(s->data + n, 0, 128 - n);
    sha512_block(s->h, s->data, 1);
    n = 0;
  }
  std::memset(s->data + n, 0, 112 - n);
  store_be64(s->data + 112, s->len_hi);
  store_be64(s->data + 120, s->len_lo);
  sha512_block(s->h, s->data, 1);
  s->num = 0;
  cleanse(s->data, sizeof s->data);
  if (out == nullptr) return 0;
  for (std::size_t i = 0; i < len / 8; ++i) store_be64(out + 8 * i, s->h[i]);
  if (len % 8 != 0) {
    std::uint8_t last[8];
    store_be64(last, s->h[len / 8]);
    std::memcpy(out + (len / 8) * 8, last, len % 8);
  }
  return 1;
}

int sha384_final(std::uint8_t out[SHA384_DIGEST_LENGTH], Sha512State* s) noexcept {
  if (s->md_len != SHA384_DIGEST_LENGTH) return 0;
  return sha512_final_impl(out, SHA384_DIGEST_LENGTH, s);
}

int sha512_final(std::uint8_t out[SHA512_DIGEST_LENGTH], Sha512State* s) noexcept {
  return sha512_final_impl(out, s->md_len, s);
}

int sha512_224_final(std::uint8_t out[SHA512_224_DIGEST_LENGTH], Sha512State* s) noexcept {
  if (s->md_len != SHA512_224_DIGEST_LENGTH) return 0;
  return sha512_final_impl(out, SHA512_224_DIGEST_LENGTH, s);
}

int sha512_256_final(std::uint8_t out[SHA512_256_DIGEST_LENGTH], Sha512State* s) noexcept {
  if (s->md_len != SHA512_256_DIGEST_LENGTH) return 0;
  return sha512_final_impl(out, SHA512_256_DIGEST_LENGTH, s);
}

int sha512_get_state(const Sha512State* s, std::uint8_t out[64], std::uint64_t* bits) noexcept {
  if (s->len_hi != 0 || s->len_lo % 1024 != 0) return 0;
  for (int i = 0; i < 8; ++i) store_be64(out + 8 * i, s->h[i]);
  *bits = s->len_lo;
  return 1;
}

int sha512_family_init_from_state(Sha512State* s, std::uint32_t md_len, const std::uint8_t in[64],
                                  std::uint64_t bits) noexcept {
  if (bits % 1024 != 0) return 0;
  std::memset(s, 0, sizeof *s);
  for (int i = 0; i < 8; ++i) s->h[i] = load_be64(in + 8 * i);
  s->len_lo = bits;
  s->md_len = md_len;
  return 1;
}

int sha384_init_from_state(Sha512State* s, const std::uint8_t in[64], std::uint64_t bits) noexcept {
  return sha512_family_init_from_state(s, SHA384_DIGEST_LENGTH, in, bits);
}
int sha512_init_from_state(Sha512State* s, const std::uint8_t in[64], std::uint64_t bits) noexcept {
  return sha512_family_init_from_state(s, SHA512_DIGEST_LENGTH, in, bits);
}
int sha512_224_init_from_state(Sha512State* s, const std::uint8_t in[64],
                               std::uint64_t bits) noexcept {
  return sha512_family_init_from_state(s, SHA512_224_DIGEST_LENGTH, in, bits);
}
int sha512_256_init_from_state(Sha512State* s, const std::uint8_t in[64],
                               std::uint64_t bits) noexcept {
  return sha512_family_init_from_state(s, SHA512_256_DIGEST_LENGTH, in, bits);
}

namespace {
std::uint8_t* sha512_family_oneshot(int (*init)(Sha512State*), std::size_t md_len, const void* data,
                                    std::size_t len, std::uint8_t* out) {
  Sha512State s;
  init(&s);
  sha512_update(&s, data, len);
  sha512_final_impl(out, md_len, &s);
  cleanse(&s, sizeof s);
  return out;
}
}  // namespace

std::uint8_t* sha384_oneshot(const void* data, std::size_t len,
                             std::uint8_t out[SHA384_DIGEST_LENGTH]) noexcept {
  return sha512_family_oneshot(sha384_init, SHA384_DIGEST_LENGTH, data, len, out);
}

std::uint8_t* sha512_oneshot(const void* data, std::size_t len,
                             std::uint8_t out[SHA512_DIGEST_LENGTH]) noexcept {
  return sha512_family_oneshot(sha512_init, SHA512_DIGEST_LENGTH, data, len, out);
}

}  // namespace crypto
