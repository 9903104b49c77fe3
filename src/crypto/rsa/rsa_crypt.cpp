// Public-key encryption and private-key decryption of a message with a padding mode.

#include <cstring>

#include "crypto/core/ct.h"
#include "crypto/core/err.h"
#include "crypto/core/mem.h"
#include "crypto/rand/rand.h"
#include "crypto/rsa/rsa.h"
#include "crypto/rsa/rsa_internal.h"

#define RSA_PUSH(reason) CRYPTO_PUT_ERROR(::crypto::ERR_LIB_RSA, (reason))

namespace crypto {
namespace {

// Method hooks take their length as int, so inputs of 2^31 bytes or more are refused. A negative
// hook result is a failure with *out_len zeroed.
int call_hook(int (*hook)(int, const uint8_t*, uint8_t*, RsaKey*, int), RsaKey* key,
              size_t* out_len, uint8_t* out, const uint8_t* in, size_t in_len, int padding) {
  if (in_len >= (size_t{1} << 31)) {
    RSA_PUSH(ERR_OVERFLOW);
    *out_len = 0;
    return 0;
  }
  int r = hook(static_cast<int>(in_len), in, out, key, padding);
  if (r < 0) {
    *out_len = 0;
    return 0;
  }
  *out_len = static_cast<size_t>(r);
  return 1;
}

// EME-PKCS1-v1_5 encoding: 00 02 PS 00 M with PS non-zero random bytes.
int pkcs1_type2_encode(uint8_t* to, size_t to_len, const uint8_t* from, size_t from_len) {
  // Eleven bytes is the smallest block: 00, 02, eight padding bytes and the 00 separator. Checking
  // it first also keeps to_len - 11 from wrapping around.
  if (to_len < 11) {
    RSA_PUSH(RSA_R_KEY_SIZE_TOO_SMALL);
    return 0;
  }
  if (from_len > to_len - 11) {
    RSA_PUSH(RSA_R_DATA_TOO_LARGE_FOR_KEY_SIZE);
    return 0;
  }
  // Example: to_len 256 and from_len 200 give ps_len 53, and 2 + 53 + 1 + 200 = 256.
  const size_t ps_len = to_len - 3 - from_len;
  to[0] = 0x00;
  to[1] = 0x02;
  uint8_t* ps = to + 2;
  rand_bytes(ps, ps_len);
  // Zero bytes are redrawn until non-zero, since a zero inside PS would be read as the separator.
  for (size_t i = 0; i < ps_len; i++) {
    while (ps[i] == 0) rand_bytes(ps + i, 1);
  }
  to[2 + ps_len] = 0x00;
  if (from_len > 0) std::memcpy(to + 3 + ps_len, from, from_len);
  return 1;
}

// Checks an EME-PKCS1-v1_5 block without branches on its bytes; only the verdict (and with it the
// message length) is revealed, once, at the end.
int pkcs1_type2_check(uint8_t* out, size_t* out_len, size_t max_out, const uint8_t* from,
                      size_t from_len) {
  if (from_len == 0) {
    RSA_PUSH(RSA_R_EMPTY_PUBLIC_KEY);
    return 0;
  }
  if (from_len < 11) {
    RSA_PUSH(RSA_R_KEY_SIZE_TOO_SMALL);
    return 0;
  }
  using M = ct::Mask<size_t>;
  // Masks are all-ones for true. good, looking and zero_index are updated on every byte, with no
  // branch on the decrypted data.
  M good = M::is_zero(from[0]) & M::is_equal(from[1], 2);
  M looking = M::set();
  size_t zero_index = 0;
  // zero_index ends as the first zero at or after index 2; looking stays set until one is found.
  for (size_t i = 2; i < from_len; i++) {
    M is_zero = M::is_zero(from[i]);
    zero_index = (looking & is_zero).select(i, zero_index);
    looking = looking & is_zero.invert();
  }
  // The block is valid only if a zero was found at index 10 or later, giving at least eight
  // padding bytes (indices 2..9). Example: from_len 128 with the zero at index 10 gives msg_index
  // 11 and msg_len 117.
  good = good & looking.invert() & M::is_lte(10, zero_index);
  if (!internal::rsa_declassify(good.as_bool())) {
    RSA_PUSH(RSA_R_PKCS_DECODING_ERROR);
    return 0;
  }
  // A well-formed block's message length is what the caller receives anyway.
  const size_t msg_index = internal::rsa_declassify(zero_index) + 1;
  const size_t msg_len = from_len - msg_index;
  if (msg_len > max_out) {
    RSA_PUSH(RSA_R_DATA_TOO_LARGE);
    return 0;
  }
  if (msg_len > 0) std::memcpy(out, from + msg_index, msg_len);
  *out_len = msg_len;
  return 1;
}

}  // namespace

int rsa_encrypt_with_padding(RsaKey* key, size_t* out_len, uint8_t* out, size_t max_out,
                             const uint8_t* in, size_t in_len, int padding) {
  // A method hook takes over completely and skips the key, size and buffer checks below.
  if (key->method->encrypt_hook != nullptr) {
    return call_hook(key->method->encrypt_hook, key, out_len, out, in, in_len, padding);
  }
  if (key->n == nullptr || key->e == nullptr) {
    RSA_PUSH(RSA_R_VALUE_MISSING);
    return 0;
  }
  if (!rsa_check_public_key(key)) return 0;
  // Every padding mode fills exactly k bytes of em, and the ciphertext is always k bytes.
  const size_t k = rsa_modulus_size(key);
  if (max_out < k) {
    RSA_PUSH(RSA_R_OUTPUT_BUFFER_TOO_SMALL);
    return 0;
  }
  BnCtx* ctx = bn_ctx_new();
  auto* em = static_cast<uint8_t*>(mem_alloc(k));
  int ret = 0;
  if (ctx == nullptr || em == nullptr) goto done;
  switch (padding) {
    case RSA_PKCS1_PADDING:
      ret = pkcs1_type2_encode(em, k, in, in_len);
      break;
    case RSA_NO_PADDING:
      ret = rsa_no_padding_encode(em, k, in, in_len);
      break;
    case RSA_PKCS1_OAEP_PADDING:
      ret = rsa_oaep_encode(em, k, in, in_len, nullptr, 0, nullptr, nullptr);
      break;
    default:
      RSA_PUSH(RSA_R_UNKNOWN_PADDING_TYPE);
  }
  if (!ret) goto done;
  // ret is cleared so that a failed public transform returns 0 even though padding succeeded.
  ret = 0;
  if (!rsa_public_transform(key, out, em, k, ctx)) goto done;
  *out_len = k;
  ret = 1;
done:
  bn_ctx_free(ctx);
  mem_free(em);
  return ret;
}

int rsa_decrypt_with_padding(RsaKey* key, size_t* out_len, uint8_t* out, size_t max_out,
                             const uint8_t* in, size_t in_len, int padding) {
  if (key->method->decrypt_hook != nullptr) {
    return call_hook(key->method->decrypt_hook, key, out_len, out, in, in_len, padding);
  }
  return rsa_decrypt_with_padding_default(key, out_len, out, max_out, in, in_len, padding);
}

int rsa_decrypt_with_padding_default(RsaKey* key, size_t* out_len, uint8_t* out, size_t max_out,
                                     const uint8_t* in, size_t in_len, int padding) {
  const size_t k = rsa_modulus_size(key);
  if (max_out < k) {
    RSA_PUSH(RSA_R_OUTPUT_BUFFER_TOO_SMALL);
    return 0;
  }
  // Without padding, the result goes straight into out, which max_out >= k makes large enough.
  // Otherwise a k-byte scratch buffer holds the padded block and is freed at done.
  uint8_t* buf = padding == RSA_NO_PADDING ? out : static_cast<uint8_t*>(mem_alloc(k));
  if (buf == nullptr) return 0;
  int ret = 0;
  if (in_len != k) {
    RSA_PUSH(RSA_R_DATA_LEN_NOT_EQUAL_TO_MOD_LEN);
    goto done;
  }
  if (!rsa_private_transform(key, buf, in, k)) goto done;
  switch (padding) {
    case RSA_PKCS1_PADDING:
      ret = pkcs1_type2_check(out, out_len, max_out, buf, k);
      // A generic RSA_R_PADDING_CHECK_FAILED is pushed on top of the checker's own reason.
      if (!ret) RSA_PUSH(RSA_R_PADDING_CHECK_FAILED);
      break;
    case RSA_NO_PADDING:
      *out_len = k;
      ret = 1;
      break;
    case RSA_PKCS1_OAEP_PADDING:
      ret = rsa_oaep_decode(out, out_len, max_out, buf, k, nullptr, 0, nullptr, nullptr);
      if (!ret) RSA_PUSH(RSA_R_PADDING_CHECK_FAILED);
      break;
    default:
      RSA_PUSH(RSA_R_UNKNOWN_PADDING_TYPE);
  }
done:
  if (buf != out) mem_free(buf);
  return ret;
}

}  // namespace crypto
