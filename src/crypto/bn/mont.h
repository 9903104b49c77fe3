#pragma once
// Montgomery arithmetic modulo an odd number and the modular exponentiations built on it.
//
// bn_mod_exp_mont is a sliding-window exponentiation whose time depends on the exponent (public
// exponents only); bn_mod_exp_mont_consttime uses a fixed 5-bit window and constant-time table
// reads for secret bases and exponents (the exponent's width is public).

#include <cstdint>
#include <shared_mutex>

#include "crypto/bn/bignum.h"

namespace crypto {

// A modulus may have at most this many words (65,536 bits).
inline constexpr int BN_MONTGOMERY_MAX_WORDS = 1024;

struct MontCtx {
  BigNum RR;       // R^2 mod N with width exactly N.width, R = 2^(64 * N.width)
  BigNum N;        // odd positive modulus, minimal width
  BN_ULONG n0[2];  // n0[0] = -N^-1 mod 2^64; n0[1] = 0
};

MontCtx* mont_ctx_new_for_modulus(const BigNum* n, BnCtx* ctx);
MontCtx* mont_ctx_new_ct(const BigNum* n, BnCtx* ctx);
int mont_ctx_set(MontCtx* mont, const BigNum* n, BnCtx* ctx);
int mont_ctx_set_n_and_n0(MontCtx* mont, const BigNum* n);
int mont_ctx_set_rr_ct(MontCtx* mont, BnCtx* ctx);
MontCtx* mont_ctx_copy(MontCtx* to, const MontCtx* from);
void mont_ctx_free(MontCtx* mont);
// Lazily shared context: creates *slot once under the lock's exclusive mode.
int mont_ctx_set_locked(MontCtx** slot, std::shared_mutex* lock, const BigNum* n, BnCtx* ctx);

BN_ULONG bn_mont_n0(BN_ULONG n);

int bn_to_montgomery(BigNum* r, const BigNum* a, const MontCtx* mont, BnCtx* ctx);
int bn_from_montgomery(BigNum* r, BigNum* t, const MontCtx* mont);
int bn_from_montgomery_copy(BigNum* r, const BigNum* a, const MontCtx* mont, BnCtx* ctx);
int bn_from_montgomery_in_place(BN_ULONG* r, size_t num_r, BN_ULONG* a, size_t num_a,
                                const MontCtx* mont);
int bn_one_to_montgomery(BigNum* r, const MontCtx* mont, BnCtx* ctx);
int bn_mod_mul_montgomery(BigNum* r, const BigNum* a, const BigNum* b, const MontCtx* mont,
                          BnCtx* ctx);
int bn_mont_mul_words_dispatch(BN_ULONG* rp, const BN_ULONG* ap, const BN_ULONG* bp,
                               const BN_ULONG* np, const BN_ULONG* n0, size_t num);

int bn_window_bits_for_exponent(unsigned bits);
// b = entry idx of a table of 2^window entries of top words each, stored one after another;
// every entry is read. b's width becomes top, its sign is left alone.
int bn_copy_from_table(BigNum* b, int top, const BN_ULONG* table, int idx, int window);
int bn_mod_exp_mont(BigNum* rr, const BigNum* a, const BigNum* p, const BigNum* m, BnCtx* ctx,
                    const MontCtx* mont);
int bn_mod_exp_mont_consttime(BigNum* rr, const BigNum* a, const BigNum* p, const BigNum* m,
                              BnCtx* ctx, const MontCtx* mont);
int bn_mod_exp_mont_consttime_x2(BigNum* rr1, const BigNum* a1, const BigNum* p1, const BigNum* m1,
                                 const MontCtx* mont1, BigNum* rr2, const BigNum* a2,
                                 const BigNum* p2, const BigNum* m2, const MontCtx* mont2,
                                 BnCtx* ctx);
int bn_mod_exp2_mont(BigNum* rr, const BigNum* a1, const BigNum* p1, const BigNum* a2,
                     const BigNum* p2, const BigNum* m, BnCtx* ctx, const MontCtx* mont);

// Name of the word kernel that bn_mont_mul_words_dispatch picks for a multiplication (not a
// squaring) of num words on this processor, for tests and benchmarks.
const char* bn_mont_impl_name(size_t num);

}  // namespace crypto
