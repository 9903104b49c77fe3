// BigNum as fixed-length big-endian bytes in a builder and as a DER INTEGER.
#include "crypto/bn/bn_codec.h"
#include "crypto/bn/internal/bn_internal.h"
#include "crypto/bytestring/bytestring.h"

namespace crypto {

int bn_to_cbb_padded(CBB* builder, size_t len, const BigNum* bn) {
  uint8_t* ptr;
  return cbb_add_space(builder, &ptr, len) && bn_to_be_bytes_padded(ptr, len, bn);
}

int bn_marshal_asn1(CBB* builder, const BigNum* bn) {
  if (BN_is_negative(bn)) {
    BN_PUSH(BN_R_NEGATIVE_NUMBER);
    return 0;
  }
  CBB child;
  // A value whose top bit falls on a byte boundary (zero included) needs a leading zero byte to
  // stay positive.
  if (!cbb_add_asn1(builder, &child, CBS_ASN1_INTEGER) ||
      (BN_num_bits(bn) % 8 == 0 && !cbb_add_u8(&child, 0x00)) ||
      !bn_to_cbb_padded(&child, BN_num_bytes(bn), bn) || !cbb_flush(builder)) {
    BN_PUSH(BN_R_ENCODE_ERROR);
    return 0;
  }
  return 1;
}

int bn_parse_asn1_unsigned(CBS* reader, BigNum* bn) {
  CBS child;
  int is_negative;
  if (!cbs_get_asn1(reader, &child, CBS_ASN1_INTEGER) ||
      !cbs_is_valid_asn1_integer(&child, &is_negative)) {
    BN_PUSH(BN_R_BAD_ENCODING);
    return 0;
  }
  if (is_negative) {
    BN_PUSH(BN_R_NEGATIVE_NUMBER);
    return 0;
  }
  return bn_from_be_bytes(child.data, child.len, bn) != nullptr;
}

}  // namespace crypto
