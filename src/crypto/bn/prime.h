#pragma once
// Random numbers of a given length or in a range, Miller-Rabin primality testing, trial division
// and prime generation. All randomness comes from the library's random generator.

#include <cstddef>
#include <cstdint>

#include "crypto/bn/bignum.h"
#include "crypto/bn/mont.h"

namespace crypto {

// Progress callback record. type 1: the callback's result is returned; type 2: it is ignored.
struct BnGencb {
  uint8_t type;
  void* arg;
  int (*callback)(int event, int n, BnGencb* cb);
};

BnGencb* bn_gencb_new();
void bn_gencb_free(BnGencb* cb);
int bn_gencb_call(BnGencb* cb, int event, int n);

// top: -1 none, 0 top bit set, 1 two top bits set; bottom: 0 none, 1 odd.
int bn_rand(BigNum* rnd, int bits, int top, int bottom);
int bn_rand_range(BigNum* r, BN_ULONG min_inclusive, const BigNum* max_exclusive);
int bn_rand_range_words(BN_ULONG* out, BN_ULONG min_inclusive, const BN_ULONG* max_exclusive,
                        size_t len, const uint8_t user_input[32]);
int bn_rand_secret_range(BigNum* r, int* is_uniform, BN_ULONG min_inclusive,
                         const BigNum* max_exclusive);
int bn_in_range_words(const BN_ULONG* a, BN_ULONG min_inclusive, const BN_ULONG* max_exclusive,
                      size_t len);

// The first 1024 primes (2 .. 8161).
extern const uint16_t bn_small_primes[1024];

int bn_primality_checks_for_bits(int bits);
int bn_primality_test(int* is_prime, const BigNum* w, int checks, BnCtx* ctx, int do_trial_division,
                      BnGencb* cb);
int bn_is_prime_fasttest(const BigNum* w, int checks, BnCtx* ctx, int do_trial_division,
                         BnGencb* cb);

struct MillerRabinState {
  BigNum* w1;
  BigNum* m;
  BigNum* one_mont;
  BigNum* w1_mont;
  int w_bits;
  int a;
};
int bn_miller_rabin_iteration(const MillerRabinState* state, int* is_possibly_prime,
                              const BigNum* b, const MontCtx* mont, BnCtx* ctx);

// status: 0 probable prime, 1 composite with a factor found, 2 composite, not a prime power.
int bn_enhanced_miller_rabin(int* status, const BigNum* w, int iterations, BnCtx* ctx, BnGencb* cb);
int bn_trial_division(uint16_t* prime, const BigNum* bn);
int bn_generate_prime(BigNum* ret, int bits, int safe, const BigNum* add, const BigNum* rem,
                      BnGencb* cb);
int bn_probable_prime_dh_safe(BigNum* p, int bits, const BigNum* add, const BigNum* rem,
                              BnCtx* ctx);

}  // namespace crypto
