#pragma once
// Arbitrary-precision signed integers (BigNum), scratch contexts, multiplication, division and
// modular arithmetic.
//
// Two families live side by side. Variable-width operations (bn_add, bn_sub, bn_lshift, ...) return
// minimal-width results and may take value-dependent time: use them for public values only. The
// constant-time family (suffix _ct, the word-array primitives in internal/words.h, BN_ucmp,
// bn_equal_ct, ...) treats widths as public and word values as secret.
//
// Every operation that can fail returns 0 (or nullptr) and records one error (library 3, the
// reason codes below) for the calling thread; see bn_error.h.

#include <cstddef>
#include <cstdint>

namespace crypto {

using BN_ULONG = uint64_t;
inline constexpr int BN_BITS2 = 64;
// Largest word array a BigNum may own (536,870,848 bits).
inline constexpr int BN_MAX_WORDS = 0x7FFFFF;

inline constexpr int BN_FLG_MALLOCED = 1;     // record allocated by bignum_new
inline constexpr int BN_FLG_STATIC_DATA = 2;  // d is static storage: never grown or freed

struct BigNum {
  BN_ULONG* d;  // least significant word first
  int width;    // words that make up the value; 0 means zero
  int dmax;     // words allocated in d
  int neg;      // 1 when negative
  int flags;
};

// ---- Record lifecycle and setters -------------------------------------------------------------
BigNum* bignum_new();
void bignum_init(BigNum* bn);
void bignum_free(BigNum* bn);
BigNum* bignum_copy(BigNum* dst, const BigNum* src);
BigNum* bignum_dup(const BigNum* src);
void bignum_set_zero(BigNum* bn);
int bignum_one(BigNum* bn);
int bn_set_word(BigNum* bn, BN_ULONG w);
int bn_set_words(BigNum* bn, const BN_ULONG* words, size_t n);
int bn_get_u64(const BigNum* bn, uint64_t* out);
const BigNum* bignum_value_one();

// ---- Width management -------------------------------------------------------------------------
int bn_expand_words(BigNum* bn, size_t n);
int bn_expand_bits(BigNum* bn, uint64_t bits);
int bn_resize_words(BigNum* bn, size_t n);
void bn_set_minimal_width(BigNum* bn);
int bn_minimal_width(const BigNum* bn);
int bn_fits_in_words(const BigNum* bn, size_t n);
int bn_copy_words(BN_ULONG* out, size_t n, const BigNum* bn);

// ---- Byte conversion (big-endian) -------------------------------------------------------------
BigNum* bn_from_be_bytes(const uint8_t* bytes, size_t len, BigNum* bn);
size_t bn_to_be_bytes(const BigNum* bn, uint8_t* out);
int bn_to_be_bytes_padded(uint8_t* out, size_t len, const BigNum* bn);
void bn_be_bytes_to_words(BN_ULONG* out, size_t out_len, const uint8_t* in, size_t in_len);
void bn_words_to_be_bytes(uint8_t* out, size_t out_len, const BN_ULONG* in, size_t in_len);
void bn_assert_fits_in_bytes(const BigNum* bn, size_t n);

// ---- Comparisons and predicates ---------------------------------------------------------------
int bn_cmp_words_ct(const BN_ULONG* a, size_t a_len, const BN_ULONG* b, size_t b_len);
int BN_ucmp(const BigNum* a, const BigNum* b);
int BN_cmp(const BigNum* a, const BigNum* b);
int bn_equal_ct(const BigNum* a, const BigNum* b);
int bn_abs_is_word(const BigNum* a, BN_ULONG w);
int bn_is_word(const BigNum* a, BN_ULONG w);
int BN_is_zero(const BigNum* a);
int bignum_is_one(const BigNum* a);
int BN_is_odd(const BigNum* a);
int BN_is_negative(const BigNum* a);
unsigned BN_num_bits(const BigNum* a);
unsigned BN_num_bytes(const BigNum* a);
unsigned bn_word_bits(BN_ULONG w);

// ---- Addition and subtraction -----------------------------------------------------------------
int bn_uadd_ct(BigNum* r, const BigNum* a, const BigNum* b);
int bn_usub_ct(BigNum* r, const BigNum* a, const BigNum* b);
int bignum_usub_minimal(BigNum* r, const BigNum* a, const BigNum* b);
int bn_add(BigNum* r, const BigNum* a, const BigNum* b);
int bn_sub(BigNum* r, const BigNum* a, const BigNum* b);
int bn_add_word(BigNum* a, BN_ULONG w);
int bn_sub_word(BigNum* a, BN_ULONG w);

// ---- Shifts and bits --------------------------------------------------------------------------
int bn_lshift(BigNum* r, const BigNum* a, int n);
int bn_lshift1(BigNum* r, const BigNum* a);
int bn_rshift(BigNum* r, const BigNum* a, int n);
int bn_rshift1(BigNum* r, const BigNum* a);
int bn_set_bit(BigNum* a, int n);
int bn_clear_bit(BigNum* a, int n);
int bn_is_bit_set(const BigNum* a, int n);
int bn_mask_bits(BigNum* a, int n);
int bn_count_low_zero_bits(const BigNum* a);

// ---- Scratch contexts -------------------------------------------------------------------------
struct BnCtx;
BnCtx* bn_ctx_new();
void bn_ctx_free(BnCtx* ctx);
void bn_ctx_start(BnCtx* ctx);
BigNum* bn_ctx_get(BnCtx* ctx);
void bn_ctx_end(BnCtx* ctx);

int bn_rshift_secret_shift(BigNum* r, const BigNum* a, unsigned n, BnCtx* ctx);

// ---- Multiplication and squaring --------------------------------------------------------------
int bn_mul(BigNum* r, const BigNum* a, const BigNum* b, BnCtx* ctx);
int bn_mul_ct(BigNum* r, const BigNum* a, const BigNum* b, BnCtx* ctx);
int bn_sqr(BigNum* r, const BigNum* a, BnCtx* ctx);
int bn_mul_word(BigNum* a, BN_ULONG w);

// ---- Division and modular arithmetic ----------------------------------------------------------
int bn_div(BigNum* quotient, BigNum* remainder, const BigNum* numerator, const BigNum* divisor,
           BnCtx* ctx);
BN_ULONG bn_div_words(BN_ULONG h, BN_ULONG l, BN_ULONG d);
int bn_div_ct(BigNum* quotient, BigNum* remainder, const BigNum* numerator, const BigNum* divisor,
              unsigned divisor_min_bits, BnCtx* ctx);
int bn_nnmod(BigNum* r, const BigNum* m, const BigNum* d, BnCtx* ctx);
int bn_mod_mul(BigNum* r, const BigNum* a, const BigNum* b, const BigNum* m, BnCtx* ctx);
int bn_mod_sqr(BigNum* r, const BigNum* a, const BigNum* m, BnCtx* ctx);
int bn_mod_add_ct(BigNum* r, const BigNum* a, const BigNum* b, const BigNum* m, BnCtx* ctx);
int bn_mod_sub_ct(BigNum* r, const BigNum* a, const BigNum* b, const BigNum* m, BnCtx* ctx);
int bn_mod_lshift_ct(BigNum* r, const BigNum* a, int n, const BigNum* m, BnCtx* ctx);
BigNum* bn_resized_from_ctx(const BigNum* bn, size_t n, BnCtx* ctx);
uint16_t bn_mod_u16_ct(const BigNum* bn, uint16_t d);
// (r * 2^32 + a) mod d with the magic numbers p = bn_word_bits(d - 1) and m of d.
uint16_t bn_mod_u16_step(uint32_t r, uint32_t a, uint16_t d, uint32_t p, uint32_t m);

}  // namespace crypto
