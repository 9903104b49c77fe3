// Decimal and hexadecimal text to BigNum.
#include "crypto/bn/bn_codec.h"
#include "crypto/bn/internal/bn_internal.h"

namespace crypto {

namespace {

int is_decimal_digit(int c) { return c >= '0' && c <= '9'; }
int is_hex_digit(int c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
BN_ULONG hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<BN_ULONG>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<BN_ULONG>(c - 'a' + 10);
  return static_cast<BN_ULONG>(c - 'A' + 10);
}

}  // namespace

// Fills bn->d from the end of the string in 16-digit chunks, least significant word first: 17
// digits give d[0] from the last 16 and d[1] from the first one. The width may include zero high
// words, which bn_x2bn trims.
int bn_decode_hex(BigNum* bn, const char* in, int in_len) {
  if (in_len > 0x1FFFFFFF) {
    BN_PUSH(BN_R_BIGNUM_TOO_LONG);
    return 0;
  }
  if (!bn_expand_bits(bn, static_cast<uint64_t>(in_len) * 4)) return 0;
  int i = 0;
  while (in_len > 0) {
    int todo = in_len < 16 ? in_len : 16;
    BN_ULONG word = 0;
    for (int j = in_len - todo; j < in_len; j++) word = (word << 4) | hex_digit_value(in[j]);
    BN_CHECK(i < bn->dmax);
    bn->d[i++] = word;
    in_len -= todo;
  }
  bn->width = i;
  return 1;
}

// Horner's rule in base 10^19 onto a bn that starts at zero. j starts so that the first flush
// takes the in_len % 19 leading digits: for 21 digits j starts at 17, so 2 digits go first and
// then 19. A full chunk is at most 10^19 - 1 and fits one word.
int bn_decode_dec(BigNum* bn, const char* in, int in_len) {
  // Chunks of 19 digits: 10^19 is the largest power of ten below 2^64.
  constexpr BN_ULONG kTen19 = 0x8AC7230489E80000ull;
  int j = 19 - in_len % 19;
  if (j == 19) j = 0;
  BN_ULONG l = 0;
  for (int i = 0; i < in_len; i++) {
    l = l * 10 + static_cast<BN_ULONG>(in[i] - '0');
    if (++j == 19) {
      if (!bn_mul_word(bn, kTen19) || !bn_add_word(bn, l)) return 0;
      l = 0;
      j = 0;
    }
  }
  return 1;
}

// Returns the number of characters taken, sign included, or 0. Digits stop at the first character
// want_char rejects, so trailing text is ignored. With outp null only that count is returned. An
// existing *outp is reused; a BigNum made here is freed if decoding fails. "-0" gives a
// non-negative zero.
int bn_x2bn(BigNum** outp, const char* in, int (*decode)(BigNum*, const char*, int),
            int (*want_char)(int)) {
  if (in == nullptr || *in == 0) return 0;
  int neg = 0;
  if (*in == '-') {
    neg = 1;
    in++;
  }
  if (!want_char(static_cast<unsigned char>(*in))) {
    BN_PUSH(BN_R_INVALID_INPUT);
    return 0;
  }
  int num = 0;
  for (; want_char(static_cast<unsigned char>(in[num])) && num + neg < 0x7FFFFFFE; num++) {
  }
  if (outp == nullptr) return num + neg;
  BigNum* ret = *outp;
  BigNum* made = nullptr;
  if (ret == nullptr) {
    made = ret = bignum_new();
    if (ret == nullptr) return 0;
  } else {
    bignum_set_zero(ret);
  }
  if (!decode(ret, in, num)) {
    bignum_free(made);
    return 0;
  }
  bn_set_minimal_width(ret);
  if (!BN_is_zero(ret)) ret->neg = neg;
  *outp = ret;
  return num + neg;
}

// Strips the sign itself so the 0x test sees the digits, then reapplies it, because bn_x2bn gets
// no '-': "-0x1F" parses 1F as 31 and then sets neg. Returns 1, not a count.
int bn_asc2bn(BigNum** outp, const char* in) {
  const char* orig_in = in;
  if (*in == '-') in++;
  if (in[0] == '0' && (in[1] == 'X' || in[1] == 'x')) {
    if (!bn_x2bn(outp, in + 2, bn_decode_hex, is_hex_digit)) return 0;
  } else {
    if (!bn_x2bn(outp, in, bn_decode_dec, is_decimal_digit)) return 0;
  }
  if (*orig_in == '-' && !BN_is_zero(*outp)) (*outp)->neg = 1;
  return 1;
}

}  // namespace crypto
