// RFC 8017 encodings between a message or digest and the raw RSA operations: PKCS #1 v1.5 type 1,
// no padding, PSS with MGF1 and OAEP with MGF1 and a label.

#include <cstring>

#include "crypto/core/ct.h"
#include "crypto/core/err.h"
#include "crypto/core/fatal.h"
#include "crypto/core/mem.h"
#include "crypto/digest/digest.h"
#include "crypto/rand/rand.h"
#include "crypto/rsa/rsa.h"
#include "crypto/rsa/rsa_internal.h"

#define RSA_PUSH(reason) CRYPTO_PUT_ERROR(::crypto::ERR_LIB_RSA, (reason))

namespace crypto {
namespace {

// The eight zero bytes that RFC 8017 puts before the message hash in PSS.
const uint8_t kPssZeroes[8] = {0, 0, 0, 0, 0, 0, 0, 0};

// H = Hash(8 zero bytes || m_hash || salt).
int pss_hash(uint8_t* out, const DigestMethod* md, const uint8_t* m_hash, size_t h_len,
             const uint8_t* salt, size_t salt_len) {
  // The context is cleaned up whether or not a step failed.
  DigestCtx ctx;
  digest_ctx_init(&ctx);
  int ok = digest_init_ex(&ctx, md) && digest_update(&ctx, kPssZeroes, sizeof(kPssZeroes)) &&
           digest_update(&ctx, m_hash, h_len) && digest_update(&ctx, salt, salt_len) &&
           digest_final_ex(&ctx, out, nullptr);
  digest_ctx_cleanup(&ctx);
  return ok;
}

}  // namespace

// Builds 00 01 FF..FF 00 || from; the 11-byte floor is three fixed bytes plus eight 0xFF. E.g.
// to_len 256 and from_len 51 give 202 bytes of 0xFF, the separator at 204 and the data at
// 205..255.
int rsa_pkcs1_type1_encode(uint8_t* to, size_t to_len, const uint8_t* from, size_t from_len) {
  if (to_len < 11) {
    RSA_PUSH(RSA_R_KEY_SIZE_TOO_SMALL);
    return 0;
  }
  if (from_len > to_len - 11) {
    RSA_PUSH(RSA_R_DIGEST_TOO_BIG_FOR_RSA_KEY);
    return 0;
  }
  to[0] = 0x00;
  to[1] = 0x01;
  std::memset(to + 2, 0xFF, to_len - 3 - from_len);
  to[to_len - from_len - 1] = 0x00;
  if (from_len > 0) std::memcpy(to + to_len - from_len, from, from_len);
  return 1;
}

// Requires 00 01, then only 0xFF bytes up to a 00 separator; what follows is copied to to.
int rsa_pkcs1_type1_check(uint8_t* to, size_t* out_len, size_t max_out, const uint8_t* from,
                          size_t from_len) {
  if (from_len < 2) {
    RSA_PUSH(RSA_R_DATA_TOO_SMALL);
    return 0;
  }
  if (from[0] != 0x00 || from[1] != 0x01) {
    RSA_PUSH(RSA_R_BLOCK_TYPE_IS_NOT_01);
    return 0;
  }
  size_t i = 2;
  for (; i < from_len; i++) {
    if (from[i] == 0xFF) continue;
    if (from[i] == 0x00) break;
    RSA_PUSH(RSA_R_BAD_FIXED_HEADER_DECRYPT);
    return 0;
  }
  if (i == from_len) {
    RSA_PUSH(RSA_R_NULL_BEFORE_BLOCK_MISSING);
    return 0;
  }
  // i is the separator's index, so i >= 10 demands at least eight 0xFF bytes; seven of them give i
  // = 9 and fail.
  if (i < 10) {
    RSA_PUSH(RSA_R_BAD_PAD_BYTE_COUNT);
    return 0;
  }
  i++;  // skip the separator
  // A separator in the last byte yields an empty message with *out_len 0.
  size_t msg_len = from_len - i;
  if (msg_len > max_out) {
    RSA_PUSH(RSA_R_DATA_TOO_LARGE);
    return 0;
  }
  if (msg_len > 0) std::memcpy(to, from + i, msg_len);
  *out_len = msg_len;
  return 1;
}

// from must fill the block exactly; shorter input is refused, not padded.
int rsa_no_padding_encode(uint8_t* to, size_t to_len, const uint8_t* from, size_t from_len) {
  if (from_len > to_len) {
    RSA_PUSH(RSA_R_DATA_TOO_LARGE_FOR_KEY_SIZE);
    return 0;
  }
  if (from_len < to_len) {
    RSA_PUSH(RSA_R_DATA_TOO_SMALL);
    return 0;
  }
  if (from_len > 0) std::memcpy(to, from, from_len);
  return 1;
}

// Writes maskedDB || H || 0xBC into em, sized to the modulus. salt_len is a length,
// RSA_PSS_SALTLEN_DIGEST (hash size) or RSA_PSS_SALTLEN_AUTO (largest that fits).
int rsa_pss_encode(const RsaKey* key, uint8_t* em, const uint8_t* m_hash, const DigestMethod* md,
                   const DigestMethod* mgf1_md, int salt_len) {
  if (mgf1_md == nullptr) mgf1_md = md;
  if (key->n == nullptr || BN_is_zero(key->n)) {
    RSA_PUSH(RSA_R_EMPTY_PUBLIC_KEY);
    return 0;
  }
  const size_t h_len = md->md_size;
  // Bits used in the top byte of emBits = modBits - 1: 2048 bits give 2047 & 7 = 7, and 2049 bits
  // give 0.
  const unsigned ms_bits = (BN_num_bits(key->n) - 1) & 7;
  size_t em_len = rsa_modulus_size(key);
  // With no bits in the top byte, a zero byte leads and the encoding takes em_len - 1 bytes: 257
  // become 1 + 256.
  if (ms_bits == 0) {
    CRYPTO_CHECK(em_len >= 1);
    *em++ = 0;
    em_len--;
  }
  if (em_len < h_len + 2) {
    RSA_PUSH(RSA_R_DATA_TOO_LARGE_FOR_KEY_SIZE);
    return 0;
  }
  size_t s_len;
  if (salt_len == RSA_PSS_SALTLEN_DIGEST) {
    s_len = h_len;
  } else if (salt_len == RSA_PSS_SALTLEN_AUTO) {
    // E.g. em_len 256 and h_len 32 give a 222-byte salt.
    s_len = em_len - h_len - 2;
  } else if (salt_len < 0) {
    RSA_PUSH(RSA_R_SLEN_CHECK_FAILED);
    return 0;
  } else {
    s_len = static_cast<size_t>(salt_len);
  }
  if (s_len > em_len - h_len - 2) {
    RSA_PUSH(RSA_R_DATA_TOO_LARGE_FOR_KEY_SIZE);
    return 0;
  }
  uint8_t* salt = nullptr;
  if (s_len > 0) {
    salt = static_cast<uint8_t*>(mem_alloc(s_len));
    if (salt == nullptr) return 0;
    rand_bytes(salt, s_len);
  }
  const size_t db_len = em_len - h_len - 1;
  uint8_t* h = em + db_len;
  int ok =
      pss_hash(h, md, m_hash, h_len, salt, s_len) && mgf1_generate(em, db_len, h, h_len, mgf1_md);
  if (ok) {
    // Index db_len - s_len - 1, just before the salt: em_len 256, h_len 32 and s_len 222 put 0x01
    // at 0 and the salt at 1..222.
    em[em_len - s_len - h_len - 2] ^= 0x01;
    for (size_t i = 0; i < s_len; i++) em[em_len - s_len - h_len - 1 + i] ^= salt[i];
    // Clears the bits above emBits so the encoding stays below the modulus.
    if (ms_bits != 0) em[0] &= static_cast<uint8_t>(0xFF >> (8 - ms_bits));
    em[em_len - 1] = 0xBC;
  }
  mem_free(salt);
  return ok;
}

// Checks em, the raw public-key result, against m_hash. A negative salt_len other than
// RSA_PSS_SALTLEN_DIGEST and not below RSA_PSS_SALTLEN_AUTO leaves s_len negative, so any
// recovered salt length passes.
int rsa_pss_verify_encoding(const RsaKey* key, const uint8_t* m_hash, const DigestMethod* md,
                            const DigestMethod* mgf1_md, const uint8_t* em, int salt_len) {
  if (mgf1_md == nullptr) mgf1_md = md;
  const size_t h_len = md->md_size;
  int s_len = salt_len;
  if (s_len == RSA_PSS_SALTLEN_DIGEST) {
    s_len = static_cast<int>(h_len);
  } else if (s_len < RSA_PSS_SALTLEN_AUTO) {
    RSA_PUSH(RSA_R_SLEN_CHECK_FAILED);
    return 0;
  }
  const unsigned ms_bits = (BN_num_bits(key->n) - 1) & 7;
  size_t em_len = rsa_modulus_size(key);
  // With ms_bits 0 the mask is 0xFF, so the whole leading byte must be zero.
  if ((em[0] & (0xFF << ms_bits)) != 0) {
    RSA_PUSH(RSA_R_FIRST_OCTET_INVALID);
    return 0;
  }
  if (ms_bits == 0) {
    em++;
    em_len--;
  }
  if (em_len < h_len + 2 || (s_len >= 0 && em_len < h_len + static_cast<size_t>(s_len) + 2)) {
    RSA_PUSH(RSA_R_DATA_TOO_LARGE);
    return 0;
  }
  if (em[em_len - 1] != 0xBC) {
    RSA_PUSH(RSA_R_LAST_OCTET_INVALID);
    return 0;
  }
  const size_t db_len = em_len - h_len - 1;
  const uint8_t* h = em + db_len;
  auto* db = static_cast<uint8_t*>(mem_alloc(db_len));
  if (db == nullptr) return 0;
  int ret = 0;
  uint8_t h2[EVP_MAX_MD_SIZE];
  size_t i = 0;
  if (!mgf1_generate(db, db_len, h, h_len, mgf1_md)) goto done;
  for (size_t j = 0; j < db_len; j++) db[j] ^= em[j];
  // After the top bits are cleared as the encoder did, the zero padding is skipped, stopping one
  // short of the end so db[i++] stays inside DB; the byte reached must be 0x01 and the salt
  // follows it.
  if (ms_bits != 0) db[0] &= static_cast<uint8_t>(0xFF >> (8 - ms_bits));
  while (i < db_len - 1 && db[i] == 0) i++;
  if (db[i++] != 0x01) {
    RSA_PUSH(RSA_R_SLEN_RECOVERY_FAILED);
    goto done;
  }
  if (s_len >= 0 && db_len - i != static_cast<size_t>(s_len)) {
    RSA_PUSH(RSA_R_SLEN_CHECK_FAILED);
    goto done;
  }
  if (md->flags & EVP_MD_FLAG_XOF) {
    CRYPTO_PUT_ERROR(ERR_LIB_DIGEST, ERR_NOT_CALLABLE);
    goto done;
  }
  if (!pss_hash(h2, md, m_hash, h_len, db + i, db_len - i)) goto done;
  if (bytes_compare_be(h2, h, h_len) != 0) {
    RSA_PUSH(RSA_R_BAD_SIGNATURE);
    goto done;
  }
  ret = 1;
done:
  mem_free(db);
  return ret;
}

// Builds 00 || maskedSeed || maskedDB, with DB = Hash(label) || zeros || 01 || from; md defaults
// to SHA-1. E.g. to_len 256 with SHA-1 (md_len 20) takes at most 214 message bytes, and db_len is
// 235.
int rsa_oaep_encode(uint8_t* to, size_t to_len, const uint8_t* from, size_t from_len,
                    const uint8_t* label, size_t label_len, const DigestMethod* md,
                    const DigestMethod* mgf1_md) {
  if (md == nullptr) md = md_sha1();
  if (mgf1_md == nullptr) mgf1_md = md;
  const size_t md_len = md->md_size;
  if (to_len < 2 * md_len + 2) {
    RSA_PUSH(RSA_R_KEY_SIZE_TOO_SMALL);
    return 0;
  }
  if (from_len > to_len - 2 * md_len - 2) {
    RSA_PUSH(RSA_R_DATA_TOO_LARGE_FOR_KEY_SIZE);
    return 0;
  }
  to[0] = 0;
  uint8_t* seed = to + 1;
  uint8_t* db = to + 1 + md_len;
  const size_t db_len = to_len - md_len - 1;
  if (!digest_oneshot(label, label_len, db, nullptr, md)) return 0;
  // E.g. db_len 235, md_len 20 and from_len 214 leave no zeros and put 0x01 at index 20.
  std::memset(db + md_len, 0, db_len - from_len - md_len - 1);
  db[db_len - from_len - 1] = 0x01;
  if (from_len > 0) std::memcpy(db + db_len - from_len, from, from_len);
  rand_bytes(seed, md_len);
  auto* mask = static_cast<uint8_t*>(mem_alloc(db_len));
  if (mask == nullptr) return 0;
  int ok = 0;
  uint8_t seed_mask[EVP_MAX_MD_SIZE];
  // The seed masks DB first, since the seed's own mask is then derived from the masked DB.
  if (mgf1_generate(mask, db_len, seed, md_len, mgf1_md)) {
    for (size_t i = 0; i < db_len; i++) db[i] ^= mask[i];
    if (mgf1_generate(seed_mask, md_len, db, db_len, mgf1_md)) {
      for (size_t i = 0; i < md_len; i++) seed[i] ^= seed_mask[i];
      ok = 1;
    }
  }
  mem_free(mask);
  // seed_mask XOR maskedSeed gives the seed back, so the copy is wiped.
  cleanse(seed_mask, sizeof(seed_mask));
  return ok;
}

int rsa_oaep_decode(uint8_t* out, size_t* out_len, size_t max_out, const uint8_t* from,
                    size_t from_len, const uint8_t* label, size_t label_len, const DigestMethod* md,
                    const DigestMethod* mgf1_md) {
  if (md == nullptr) md = md_sha1();
  if (mgf1_md == nullptr) mgf1_md = md;
  const size_t md_len = md->md_size;
  if (from_len < 2 * md_len + 2) {
    RSA_PUSH(RSA_R_OAEP_DECODING_ERROR);
    return 0;
  }
  const size_t db_len = from_len - md_len - 1;
  auto* db = static_cast<uint8_t*>(mem_alloc(db_len));
  if (db == nullptr) return 0;
  uint8_t seed[EVP_MAX_MD_SIZE];
  uint8_t l_hash[EVP_MAX_MD_SIZE];
  int ret = 0;
  const uint8_t* masked_seed = from + 1;
  const uint8_t* masked_db = from + 1 + md_len;
  // The seed comes first: its mask derives from maskedDB, and only the seed yields DB's mask.
  if (!mgf1_generate(seed, md_len, masked_db, db_len, mgf1_md)) goto done;
  for (size_t i = 0; i < md_len; i++) seed[i] ^= masked_seed[i];
  if (!mgf1_generate(db, db_len, seed, md_len, mgf1_md)) goto done;
  for (size_t i = 0; i < db_len; i++) db[i] ^= masked_db[i];
  if (!digest_oneshot(label, label_len, l_hash, nullptr, md)) goto done;
  {
    using M = ct::Mask<size_t>;
    // The checks fold into masks so timing does not reveal which one failed or where the 0x01 is:
    // a differing label hash or a nonzero first byte marks the block bad.
    M bad = M::expand(static_cast<size_t>(mem_ct_compare(db, l_hash, md_len)));
    bad = bad | M::expand(from[0]);
    M looking = M::set();
    size_t one_index = 0;
    // While looking, the first 0x01 records its index and ends the search; any other nonzero byte
    // before it marks the block bad. Still looking afterwards means there was no 0x01.
    for (size_t i = md_len; i < db_len; i++) {
      M is_one = M::is_equal(db[i], 1);
      M is_zero = M::is_zero(db[i]);
      one_index = (looking & is_one).select(i, one_index);
      bad = bad | (looking & is_one.invert() & is_zero.invert());
      looking = looking & is_one.invert();
    }
    bad = bad | looking;
    // The verdict is public from here on: one reason for every cause.
    if (internal::rsa_declassify(bad.as_bool())) {
      RSA_PUSH(RSA_R_OAEP_DECODING_ERROR);
      goto done;
    }
    // E.g. db_len 235 with the 0x01 at 25: the message starts at 26 and is 209 bytes.
    one_index = internal::rsa_declassify(one_index) + 1;
    const size_t msg_len = db_len - one_index;
    if (msg_len > max_out) {
      RSA_PUSH(RSA_R_DATA_TOO_LARGE);
      goto done;
    }
    if (msg_len > 0) std::memcpy(out, db + one_index, msg_len);
    *out_len = msg_len;
    ret = 1;
  }
done:
  cleanse(seed, sizeof(seed));
  mem_free(db);
  return ret;
}

}  // namespace crypto
