#pragma once
// BigNum text forms (decimal, and hexadecimal with a "0x"/"0X" prefix, optional leading "-") and
// the DER INTEGER form. DER writing accepts only non-negative values and writes the minimal
// encoding; DER reading accepts only minimal, non-negative encodings.

#include "crypto/bn/bignum.h"

namespace crypto {

struct CBB;
struct CBS;

// Parses text into *out (a new heap number when *out is nullptr). Returns 1 or 0.
int bn_asc2bn(BigNum** out, const char* text);
// Shared decoder: returns the number of characters consumed (sign included), or 0. With out
// nullptr only the length is returned.
int bn_x2bn(BigNum** out, const char* text, int (*decode)(BigNum*, const char*, int),
            int (*want_char)(int));
int bn_decode_dec(BigNum* bn, const char* digits, int count);
int bn_decode_hex(BigNum* bn, const char* digits, int count);

// Reserves len bytes in the builder and writes bn there as exactly len big-endian bytes.
int bn_to_cbb_padded(CBB* builder, size_t len, const BigNum* bn);
// Appends bn as a DER INTEGER.
int bn_marshal_asn1(CBB* builder, const BigNum* bn);
// Reads one DER INTEGER into bn.
int bn_parse_asn1_unsigned(CBS* reader, BigNum* bn);

}  // namespace crypto
