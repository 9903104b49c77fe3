// Random big numbers, Miller-Rabin primality testing, trial division and prime generation.
#include "crypto/bn/prime.h"

#include <array>
#include <cstdlib>
#include <cstring>

#include "crypto/bn/internal/bn_internal.h"
#include "crypto/bn/internal/words.h"
#include "crypto/bn/number_theory.h"

namespace crypto {

namespace {

// Builds the first 1024 primes at compile time, trial-dividing each n by the primes found so far.
// The static_assert below pins the last entry at 8161.
constexpr std::array<uint16_t, 1024> make_small_primes() {
  std::array<uint16_t, 1024> out{};
  size_t count = 0;
  for (uint32_t n = 2; count < out.size(); n++) {
    bool prime = true;
    // Division stops once p*p exceeds n. For n=25, the divisors tried are 2, 3 and 5, and 5
    // divides it.
    for (size_t i = 0; i < count && static_cast<uint32_t>(out[i]) * out[i] <= n; i++) {
      if (n % out[i] == 0) {
        prime = false;
        break;
      }
    }
    if (prime) out[count++] = static_cast<uint16_t>(n);
  }
  return out;
}

constexpr std::array<uint16_t, 1024> kSmallPrimes = make_small_primes();
static_assert(kSmallPrimes[1023] == 8161);

// The all-zero buffer is passed as the additional input to bn_random_bytes wherever a caller
// supplies none.
constexpr uint8_t kZeroInput[32] = {};
// bn_primality_test always runs at least this many Miller-Rabin rounds, whatever checks asks for.
constexpr int kPrimeChecksBlinded = 16;

// Numbers wider than 16 words are sieved with all 1024 primes; smaller ones use only the first
// 512.
size_t num_trial_division_primes(const BigNum* n) { return n->width > 16 ? 1024 : 512; }

}  // namespace

// Sixteen P64 blocks of 64 entries each copy all 1024 compile-time primes into the exported table.
const uint16_t bn_small_primes[1024] = {
#define P(i) kSmallPrimes[i]
#define P8(i) P(i), P(i + 1), P(i + 2), P(i + 3), P(i + 4), P(i + 5), P(i + 6), P(i + 7)
#define P64(i) \
  P8(i), P8(i + 8), P8(i + 16), P8(i + 24), P8(i + 32), P8(i + 40), P8(i + 48), P8(i + 56)
    P64(0),   P64(64),  P64(128), P64(192), P64(256), P64(320), P64(384), P64(448),
    P64(512), P64(576), P64(640), P64(704), P64(768), P64(832), P64(896), P64(960),
#undef P64
#undef P8
#undef P
};

// ---- Callbacks ----------------------------------------------------------------------------------

BnGencb* bn_gencb_new() {
  // calloc leaves type at 0, so bn_gencb_call returns 0 for this callback until a type is set.
  auto* cb = static_cast<BnGencb*>(std::calloc(1, sizeof(BnGencb)));
  if (cb == nullptr) BN_PUSH(BN_R_ALLOC_FAILED);
  return cb;
}

void bn_gencb_free(BnGencb* cb) { std::free(cb); }

// A null callback means continue. Type 1 passes on the callback's result, type 2 ignores it, and
// any other type returns 0; callers in this file treat a 0 result as failure.
int bn_gencb_call(BnGencb* cb, int event, int n) {
  if (cb == nullptr) return 1;
  switch (cb->type) {
    case 1:
      return cb->callback(event, n, cb);
    case 2:
      cb->callback(event, n, cb);
      return 1;
    default:
      return 0;
  }
}

// ---- Random numbers -----------------------------------------------------------------------------

int bn_rand(BigNum* rnd, int bits, int top, int bottom) {
  if (rnd == nullptr) return 0;
  if (top != -1 && top != 0 && top != 1) {
    BN_PUSH(BN_R_NOT_CALLABLE);
    return 0;
  }
  if (bottom != 0 && bottom != 1) {
    BN_PUSH(BN_R_NOT_CALLABLE);
    return 0;
  }
  if (bits < 0 || bits >= 0x7FFFFFC1) {
    BN_PUSH(BN_R_BIGNUM_TOO_LONG);
    return 0;
  }
  if (bits == 0) {
    bignum_set_zero(rnd);
    return 1;
  }
  // bit is the index of the highest wanted bit within the top word. For bits=65 that gives 2
  // words, bit 0 and mask 1; for bits=64 it gives 1 word, bit 63 and an all-ones mask, which
  // avoids a 64-bit shift.
  size_t words = (static_cast<size_t>(bits) + 63) / 64;
  int bit = (bits - 1) % 64;
  BN_ULONG mask = bit < 63 ? (BN_ULONG{1} << (bit + 1)) - 1 : ~BN_ULONG{0};
  if (!bn_expand_words(rnd, words)) return 0;
  internal::bn_random_bytes(reinterpret_cast<uint8_t*>(rnd->d), words * sizeof(BN_ULONG),
                            kZeroInput, 0);
  rnd->d[words - 1] &= mask;
  if (top != -1) {
    if (top == 1 && bits > 1) {
      // With bit 0 the two top bits straddle words: for bits=65, d[1] gets bit 0 and d[0] gets bit
      // 63. bits>1 guarantees the lower word exists.
      if (bit == 0) {
        rnd->d[words - 1] |= 1;
        rnd->d[words - 2] |= BN_ULONG{1} << 63;
      } else {
        // For bits=10, bit is 9 and bits 8 and 9 are set.
        rnd->d[words - 1] |= BN_ULONG{3} << (bit - 1);
      }
    } else {
      rnd->d[words - 1] |= BN_ULONG{1} << bit;
    }
  }
  if (bottom == 1) rnd->d[0] |= 1;
  rnd->neg = 0;
  // The width counts whole words, so with top=-1 the top word may be zero.
  rnd->width = static_cast<int>(words);
  return 1;
}

// Returns 1 exactly when min_inclusive <= a < max_exclusive, combining word masks instead of
// branching on the values. The value counts as below the minimum only when min is nonzero, every
// word above a[0] is zero and a[0] is less than min.
int bn_in_range_words(const BN_ULONG* a, BN_ULONG min_inclusive, const BN_ULONG* max_exclusive,
                      size_t len) {
  BN_ULONG mask = ~BN_ULONG{0};
  for (size_t i = 1; i < len; i++) mask &= ct_is_zero_w(a[i]);
  BN_ULONG a0_below = len == 0 ? ~BN_ULONG{0} : ct_lt_w(a[0], min_inclusive);
  BN_ULONG below_min = ct_is_nonzero_w(min_inclusive) & mask & a0_below;
  BN_ULONG below_max = static_cast<BN_ULONG>(0) -
                       static_cast<BN_ULONG>(bn_cmp_words_ct(a, len, max_exclusive, len) < 0);
  return static_cast<int>(below_max & ~below_min & 1);
}

namespace {

// Word count and top-word mask of a range bound; 0 words on an empty range.
int range_shape(size_t* out_words, BN_ULONG* out_mask, BN_ULONG min_inclusive,
                const BN_ULONG* max_exclusive, size_t len) {
  size_t words = len;
  while (words > 0 && max_exclusive[words - 1] == 0) words--;
  if (words == 0 || (words == 1 && max_exclusive[0] <= min_inclusive)) {
    BN_PUSH(BN_R_INVALID_RANGE);
    return 0;
  }
  BN_ULONG mask = max_exclusive[words - 1];
  // Smears the top word's highest set bit downward, so a top word of 0b1010 gives a mask of
  // 0b1111. Masked draws then have at most the bound's bit length.
  mask |= mask >> 1;
  mask |= mask >> 2;
  mask |= mask >> 4;
  mask |= mask >> 8;
  mask |= mask >> 16;
  mask |= mask >> 32;
  *out_words = words;
  *out_mask = mask;
  return 1;
}

}  // namespace

int bn_rand_range_words(BN_ULONG* out, BN_ULONG min_inclusive, const BN_ULONG* max_exclusive,
                        size_t len, const uint8_t user_input[32]) {
  size_t words;
  BN_ULONG mask;
  if (!range_shape(&words, &mask, min_inclusive, max_exclusive, len)) return 0;
  BN_CHECK(user_input != nullptr);
  // Words above the trimmed length are zeroed once, because each draw writes only the low words.
  for (size_t i = words; i < len; i++) out[i] = 0;
  // Rejection sampling: each try draws fresh bytes mixed with user_input and stops at the first
  // in-range value; after 99 misses it fails.
  for (int count = 0; count < 99; count++) {
    internal::bn_random_bytes(reinterpret_cast<uint8_t*>(out), words * sizeof(BN_ULONG), user_input,
                              1);
    out[words - 1] &= mask;
    if (bn_in_range_words(out, min_inclusive, max_exclusive, words)) return 1;
  }
  BN_PUSH(BN_R_TOO_MANY_ITERATIONS);
  return 0;
}

int bn_rand_range(BigNum* r, BN_ULONG min_inclusive, const BigNum* max_exclusive) {
  if (!bn_expand_words(r, static_cast<size_t>(max_exclusive->width)) ||
      !bn_rand_range_words(r->d, min_inclusive, max_exclusive->d,
                           static_cast<size_t>(max_exclusive->width), kZeroInput)) {
    return 0;
  }
  r->neg = 0;
  // The result keeps the bound's full width, including any leading zero words.
  r->width = max_exclusive->width;
  return 1;
}

int bn_rand_secret_range(BigNum* r, int* is_uniform, BN_ULONG min_inclusive,
                         const BigNum* max_exclusive) {
  size_t words;
  BN_ULONG mask;
  if (!range_shape(&words, &mask, min_inclusive, max_exclusive->d,
                   static_cast<size_t>(max_exclusive->width))) {
    return 0;
  }
  // Forcing clears the top bit of the mask, so a single-word range needs min <= mask>>1. For
  // max=10 the mask is 15, so min=8 is rejected.
  if (words == 1 && min_inclusive > mask >> 1) {
    BN_PUSH(BN_R_INVALID_RANGE);
    return 0;
  }
  if (!bn_expand_words(r, words)) return 0;
  internal::bn_random_bytes(reinterpret_cast<uint8_t*>(r->d), words * sizeof(BN_ULONG), kZeroInput,
                            0);
  r->d[words - 1] &= mask;
  *is_uniform = bn_in_range_words(r->d, min_inclusive, max_exclusive->d, words);
  // When out of range, force the value into [min, mask/2] without a branch.
  BN_ULONG in_range = BN_ULONG{0} - static_cast<BN_ULONG>(*is_uniform);
  // OR-ing min into d[0] keeps the value at least min, and clearing the bound's top bit keeps it
  // below max. The draw happens once, so timing does not depend on whether the first draw hit.
  r->d[0] |= min_inclusive & ~in_range;
  r->d[words - 1] &= ct_select_w(in_range, ~BN_ULONG{0}, mask >> 1);
  BN_CHECK_CT(bn_in_range_words(r->d, min_inclusive, max_exclusive->d, words));
  r->neg = 0;
  r->width = static_cast<int>(words);
  return 1;
}

// ---- Primality ----------------------------------------------------------------------------------

int bn_primality_checks_for_bits(int bits) {
  // Fewer rounds are required as the input grows; a 2048-bit input needs 4.
  if (bits > 3746) return 3;
  if (bits > 1344) return 4;
  if (bits > 475) return 5;
  if (bits > 399) return 6;
  if (bits > 346) return 7;
  if (bits >= 308) return 8;
  if (bits >= 55) return 27;
  return 34;
}

int bn_trial_division(uint16_t* prime, const BigNum* bn) {
  size_t n = num_trial_division_primes(bn);
  // Index 0, the prime 2, is skipped. A hit may be bn itself, so callers compare against the
  // returned prime.
  for (size_t i = 1; i < n; i++) {
    if (bn_mod_u16_ct(bn, bn_small_primes[i]) == 0) {
      *prime = bn_small_primes[i];
      return 1;
    }
  }
  return 0;
}

int bn_miller_rabin_iteration(const MillerRabinState* state, int* is_possibly_prime,
                              const BigNum* b, const MontCtx* mont, BnCtx* ctx) {
  int ret = 0;
  bn_ctx_start(ctx);
  BigNum* z = bn_ctx_get(ctx);
  if (z == nullptr || !bn_mod_exp_mont_consttime(z, b, state->m, &mont->N, ctx, mont) ||
      !bn_to_montgomery(z, z, mont, ctx)) {
    goto err;
  }
  {
    // z is b^m in Montgomery form. one_mont and w1_mont are 1 and w-1 in that form, so they are
    // compared directly without conversion.
    BN_ULONG possibly = BN_ULONG{0} - static_cast<BN_ULONG>(bn_equal_ct(z, state->one_mont) |
                                                            bn_equal_ct(z, state->w1_mont));
    // The loop bound is the public w_bits, not the secret a. Both breaks require possibly to still
    // be clear, so once z has reached w-1 the squaring runs to the end.
    for (int j = 1; j < state->w_bits; j++) {
      // Stopping early only reveals that w is composite.
      if ((ct_eq_w(static_cast<BN_ULONG>(j), static_cast<BN_ULONG>(state->a)) & ~possibly) != 0) {
        break;
      }
      if (!bn_mod_mul_montgomery(z, z, z, mont, ctx)) goto err;
      possibly |= BN_ULONG{0} - static_cast<BN_ULONG>(bn_equal_ct(z, state->w1_mont));
      if (((BN_ULONG{0} - static_cast<BN_ULONG>(bn_equal_ct(z, state->one_mont))) & ~possibly) !=
          0) {
        break;
      }
    }
    *is_possibly_prime = static_cast<int>(possibly & 1);
  }
  ret = 1;
err:
  bn_ctx_end(ctx);
  return ret;
}

int bn_primality_test(int* is_prime, const BigNum* w, int checks, BnCtx* ctx, int do_trial_division,
                      BnGencb* cb) {
  *is_prime = 0;
  // Values up to 1 are reported as not prime with a successful return.
  if (BN_cmp(w, bignum_value_one()) <= 0) return 1;
  if (!BN_is_odd(w)) {
    *is_prime = bn_is_word(w, 2);
    return 1;
  }
  if (bn_is_word(w, 3)) {
    *is_prime = 1;
    return 1;
  }
  if (do_trial_division) {
    uint16_t prime;
    if (bn_trial_division(&prime, w)) {
      *is_prime = bn_is_word(w, prime);
      return 1;
    }
    // Event 1 with -1 reports that trial division passed; a 0 result aborts the test.
    if (!bn_gencb_call(cb, 1, -1)) return 0;
  }
  if (checks == 0) checks = bn_primality_checks_for_bits(static_cast<int>(BN_num_bits(w)));

  BnCtx* new_ctx = nullptr;
  if (ctx == nullptr) {
    new_ctx = bn_ctx_new();
    if (new_ctx == nullptr) return 0;
    ctx = new_ctx;
  }
  int ret = 0;
  MontCtx* mont = nullptr;
  bn_ctx_start(ctx);
  BigNum* b = bn_ctx_get(ctx);
  MillerRabinState state;
  state.w1 = bn_ctx_get(ctx);
  state.m = bn_ctx_get(ctx);
  state.one_mont = bn_ctx_get(ctx);
  state.w1_mont = bn_ctx_get(ctx);
  if (b == nullptr || state.w1_mont == nullptr) goto err;
  mont = mont_ctx_new_ct(w, ctx);
  if (mont == nullptr || !bn_usub_ct(state.w1, w, bignum_value_one())) goto err;
  // w-1 is split as m*2^a; for w=13 this gives w1=12, a=2 and m=3.
  state.a = bn_count_low_zero_bits(state.w1);
  if (!bn_rshift_secret_shift(state.m, state.w1, static_cast<unsigned>(state.a), ctx)) goto err;
  state.w_bits = static_cast<int>(BN_num_bits(w));
  // w1_mont is w minus the Montgomery form of 1, which is the Montgomery form of w-1.
  if (!bn_one_to_montgomery(state.one_mont, mont, ctx) ||
      !bn_usub_ct(state.w1_mont, w, state.one_mont)) {
    goto err;
  }
  {
    int uniform_iterations = 0;
    // At least kPrimeChecksBlinded rounds always run, and more continue until checks rounds have
    // had uniform bases. Non-uniform bases are still tested but do not count toward checks.
    for (int i = 1; i <= kPrimeChecksBlinded || uniform_iterations < checks; i++) {
      int is_uniform;
      if (!bn_rand_secret_range(b, &is_uniform, 2, state.w1)) goto err;
      uniform_iterations += is_uniform;
      int possibly_prime = 0;
      if (!bn_miller_rabin_iteration(&state, &possibly_prime, b, mont, ctx)) goto err;
      if (!possibly_prime) {
        *is_prime = 0;
        ret = 1;
        goto err;
      }
      // Event 1 reports each passed round as i-1; a 0 result ends the test with failure.
      if (!bn_gencb_call(cb, 1, i - 1)) goto err;
    }
    BN_CHECK(uniform_iterations >= checks);
  }
  *is_prime = 1;
  ret = 1;
err:
  mont_ctx_free(mont);
  bn_ctx_end(ctx);
  // Only a context created here is freed; a caller's ctx is left alone.
  bn_ctx_free(new_ctx);
  return ret;
}

int bn_is_prime_fasttest(const BigNum* w, int checks, BnCtx* ctx, int do_trial_division,
                         BnGencb* cb) {
  int is_prime;
  // Returns -1 on error, otherwise 0 or 1.
  if (!bn_primality_test(&is_prime, w, checks, ctx, do_trial_division, cb)) return -1;
  return is_prime;
}

int bn_enhanced_miller_rabin(int* status, const BigNum* w, int iterations, BnCtx* ctx,
                             BnGencb* cb) {
  // Requires an odd w above 3. Unlike bn_primality_test, this path uses variable-time arithmetic.
  if (BN_is_negative(w) || !BN_is_odd(w) || BN_cmp(w, bignum_value_one()) <= 0 ||
      bn_is_word(w, 3)) {
    BN_PUSH(BN_R_INVALID_INPUT);
    return 0;
  }
  if (iterations == 0) iterations = bn_primality_checks_for_bits(static_cast<int>(BN_num_bits(w)));
  int ret = 0;
  MontCtx* mont = nullptr;
  bn_ctx_start(ctx);
  BigNum* w1 = bn_ctx_get(ctx);
  BigNum* m = bn_ctx_get(ctx);
  BigNum* b = bn_ctx_get(ctx);
  BigNum* g = bn_ctx_get(ctx);
  BigNum* z = bn_ctx_get(ctx);
  BigNum* x = bn_ctx_get(ctx);
  BigNum* x1 = bn_ctx_get(ctx);
  if (x1 == nullptr || !bignum_copy(w1, w) || !bn_sub_word(w1, 1)) goto err;
  {
    int a = 0;
    while (!bn_is_bit_set(w1, a)) a++;
    if (!bn_rshift(m, w1, a)) goto err;
    mont = mont_ctx_new_for_modulus(w, ctx);
    if (mont == nullptr) goto err;
    for (int i = 1; i <= iterations; i++) {
      if (!bn_rand_range(b, 2, w1) || !bn_gcd(g, b, w, ctx)) goto err;
      // status 1 means a base sharing a factor greater than 1 with w was drawn.
      if (BN_cmp(g, bignum_value_one()) > 0) {
        *status = 1;
        ret = 1;
        goto err;
      }
      if (!bn_mod_exp_mont(z, b, m, w, ctx, mont)) goto err;
      bool passed = bignum_is_one(z) || BN_cmp(z, w1) == 0;
      bool composite = false;
      if (!passed) {
        int j = 1;
        for (; j < a; j++) {
          if (!bignum_copy(x, z) || !bn_mod_mul(z, x, x, w, ctx)) goto err;
          if (BN_cmp(z, w1) == 0) {
            passed = true;
            break;
          }
          if (bignum_is_one(z)) {
            composite = true;
            break;
          }
        }
        if (!passed && !composite) {
          if (!bignum_copy(x, z) || !bn_mod_mul(z, x, x, w, ctx)) goto err;
          // If the final square is not 1, x takes that square. The gcd of x-1 with w then picks
          // status 1 when it exceeds 1 and status 2 otherwise.
          if (!bignum_is_one(z) && !bignum_copy(x, z)) goto err;
        }
        if (!passed) {
          if (!bignum_copy(x1, x) || !bn_sub_word(x1, 1) || !bn_gcd(g, x1, w, ctx)) goto err;
          *status = BN_cmp(g, bignum_value_one()) > 0 ? 1 : 2;
          ret = 1;
          goto err;
        }
      }
      if (!bn_gencb_call(cb, 1, i - 1)) goto err;
    }
  }
  *status = 0;
  ret = 1;
err:
  mont_ctx_free(mont);
  bn_ctx_end(ctx);
  return ret;
}

// ---- Generation ---------------------------------------------------------------------------------

int bn_probable_prime_dh_safe(BigNum* p, int bits, const BigNum* add, const BigNum* rem,
                              BnCtx* ctx) {
  int ret = 0;
  bn_ctx_start(ctx);
  BigNum* t1 = bn_ctx_get(ctx);
  BigNum* q = bn_ctx_get(ctx);
  BigNum* qadd = bn_ctx_get(ctx);
  // q is a random odd number of bits-1 bits, reduced to a multiple of add/2 and then raised by 1
  // or by rem/2. This makes p=2q+1 congruent to 1 or to rem modulo add.
  if (qadd == nullptr || !bn_rshift1(qadd, add) || !bn_rand(q, bits - 1, 0, 1) ||
      !bn_div(nullptr, t1, q, qadd, ctx) || !bn_sub(q, q, t1)) {
    goto err;
  }
  if (rem == nullptr) {
    if (!bn_add_word(q, 1)) goto err;
  } else {
    if (!bn_rshift1(t1, rem) || !bn_add(q, q, t1)) goto err;
  }
  if (!bn_lshift1(p, q) || !bn_add_word(p, 1)) goto err;
  {
    size_t n = num_trial_division_primes(p);
  loop:
    for (size_t i = 1; i < n; i++) {
      if (bn_mod_u16_ct(p, bn_small_primes[i]) == 0 || bn_mod_u16_ct(q, bn_small_primes[i]) == 0) {
        // Stepping p by add and q by add/2 together keeps p=2q+1. For add=24, 2(q+12)+1 equals
        // p+24. The sieve then restarts from the first odd prime.
        if (!bn_add(p, p, add) || !bn_add(q, q, qadd)) goto err;
        goto loop;
      }
    }
  }
  ret = 1;
err:
  bn_ctx_end(ctx);
  return ret;
}

namespace {

int probable_prime_dh(BigNum* rnd, int bits, const BigNum* add, const BigNum* rem, BnCtx* ctx) {
  int ret = 0;
  bn_ctx_start(ctx);
  BigNum* t1 = bn_ctx_get(ctx);
  if (t1 == nullptr || !bn_rand(rnd, bits, 0, 1) || !bn_div(nullptr, t1, rnd, add, ctx) ||
      !bn_sub(rnd, rnd, t1)) {
    goto err;
  }
  if (rem == nullptr) {
    if (!bn_add_word(rnd, 1)) goto err;
  } else {
    if (!bn_add(rnd, rnd, rem)) goto err;
  }
  {
    size_t n = num_trial_division_primes(rnd);
  loop:
    for (size_t i = 1; i < n; i++) {
      // A residue of 0 or 1 modulo any sieving prime rejects the candidate, which then steps by
      // add while keeping its residue modulo add.
      if (bn_mod_u16_ct(rnd, bn_small_primes[i]) <= 1) {
        if (!bn_add(rnd, rnd, add)) goto err;
        goto loop;
      }
    }
  }
  ret = 1;
err:
  bn_ctx_end(ctx);
  return ret;
}

}  // namespace

int bn_generate_prime(BigNum* ret, int bits, int safe, const BigNum* add, const BigNum* rem,
                      BnGencb* cb) {
  // Two bits is too small for a safe prime, so that case is rejected with the same error.
  if (bits < 2 || (bits == 2 && safe)) {
    BN_PUSH(BN_R_BITS_TOO_SMALL);
    return 0;
  }
  int checks = bn_primality_checks_for_bits(bits);
  BnCtx* ctx = bn_ctx_new();
  if (ctx == nullptr) return 0;
  int found = 0;
  bn_ctx_start(ctx);
  BigNum* t = bn_ctx_get(ctx);
  if (t == nullptr) goto err;
  for (int c = 0;; c++) {
    if (add == nullptr) {
      uint16_t prime;
      do {
        // Candidates with their top two bits set and the low bit set are redrawn until trial
        // division finds no factor other than the candidate itself.
        if (!bn_rand(ret, bits, 1, 1)) goto err;
      } while (bn_trial_division(&prime, ret) && !bn_is_word(ret, prime));
    } else if (!safe) {
      if (!probable_prime_dh(ret, bits, add, rem, ctx)) goto err;
    } else {
      if (!bn_probable_prime_dh_safe(ret, bits, add, rem, ctx)) goto err;
    }
    // Event 0 reports the candidate count c; a 0 result from the callback aborts generation.
    if (!bn_gencb_call(cb, 0, c)) goto err;
    if (!safe) {
      int is_prime;
      if (!bn_primality_test(&is_prime, ret, checks, ctx, 0, cb)) goto err;
      if (is_prime) break;
      continue;
    }
    // t = (ret-1)/2 because ret is odd. Each round tests both ret and t with checks=1, but each
    // call still runs at least kPrimeChecksBlinded rounds.
    if (!bn_rshift1(t, ret)) goto err;
    bool all_passed = true;
    for (int i = 0; i < checks; i++) {
      int is_prime;
      if (!bn_primality_test(&is_prime, ret, 1, ctx, 0, nullptr)) goto err;
      if (!is_prime) {
        all_passed = false;
        break;
      }
      if (!bn_primality_test(&is_prime, t, 1, ctx, 0, nullptr)) goto err;
      if (!is_prime) {
        all_passed = false;
        break;
      }
      if (!bn_gencb_call(cb, 1, i)) goto err;
    }
    if (all_passed) break;
  }
  found = 1;
err:
  bn_ctx_end(ctx);
  // The result stays in ret; the context is freed on success and on failure.
  bn_ctx_free(ctx);
  return found;
}

}  // namespace crypto
