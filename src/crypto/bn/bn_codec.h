#pragma once
// BigNum text forms: decimal and hexadecimal (with "0x"/"0X" prefix), optional leading "-".

#include "crypto/bn/bignum.h"

namespace crypto {

// Parses text into *out (a new heap number when *out is nullptr). Returns 1 or 0.
int bn_asc2bn(BigNum** out, const char* text);
// Shared decoder: returns the number of characters consumed (sign included), or 0. With out
// nullptr only the length is returned.
int bn_x2bn(BigNum** out, const char* text, int (*decode)(BigNum*, const char*, int),
            int (*want_char)(int));
int bn_decode_dec(BigNum* bn, const char* digits, int count);
int bn_decode_hex(BigNum* bn, const char* digits, int count);

}  // namespace crypto
