#pragma once
// RSA: the key record with its lazily built caches, the raw public and private operations (CRT,
// blinding, fault check), PKCS #1 v1.5 signatures, the padding schemes (type 1, PSS, OAEP, the
// PKCS #1 v1.5 encryption block), key generation and the DER forms of the keys and of the PSS
// parameters.
//
// Every routine returns 1 (or an object) on success and 0 (or nullptr) on failure, with one error
// recorded under ERR_LIB_RSA (or ERR_LIB_EVP for the PSS parameter routines) for the calling
// thread.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <shared_mutex>

#include "crypto/bn/bignum.h"
#include "crypto/bn/mont.h"
#include "crypto/bn/prime.h"

namespace crypto {

struct CBB;
struct CBS;
struct DigestMethod;

// Reasons of the RSA routines (library 4).
enum RsaReason : int {
  RSA_R_BN_FAILURE = 3,
  RSA_R_BAD_ENCODING = 100,
  RSA_R_BAD_E_VALUE = 101,
  RSA_R_BAD_FIXED_HEADER_DECRYPT = 102,
  RSA_R_BAD_PAD_BYTE_COUNT = 103,
  RSA_R_BAD_RSA_PARAMETERS = 104,
  RSA_R_BAD_SIGNATURE = 105,
  RSA_R_BAD_VERSION = 106,
  RSA_R_BLOCK_TYPE_IS_NOT_01 = 107,
  RSA_R_CRT_VALUES_INCORRECT = 111,
  RSA_R_DATA_LEN_NOT_EQUAL_TO_MOD_LEN = 112,
  RSA_R_DATA_TOO_LARGE = 113,
  RSA_R_DATA_TOO_LARGE_FOR_KEY_SIZE = 114,
  RSA_R_DATA_TOO_LARGE_FOR_MODULUS = 115,
  RSA_R_DATA_TOO_SMALL = 116,
  RSA_R_DIGEST_TOO_BIG_FOR_RSA_KEY = 118,
  RSA_R_D_E_NOT_CONGRUENT_TO_1 = 119,
  RSA_R_EMPTY_PUBLIC_KEY = 120,
  RSA_R_ENCODE_ERROR = 121,
  RSA_R_FIRST_OCTET_INVALID = 122,
  RSA_R_INTERNAL_ERROR = 124,
  RSA_R_INVALID_MESSAGE_LENGTH = 125,
  RSA_R_KEY_SIZE_TOO_SMALL = 126,
  RSA_R_LAST_OCTET_INVALID = 127,
  RSA_R_MODULUS_TOO_LARGE = 128,
  RSA_R_NO_PUBLIC_EXPONENT = 130,
  RSA_R_NULL_BEFORE_BLOCK_MISSING = 131,
  RSA_R_N_NOT_EQUAL_P_Q = 132,
  RSA_R_OAEP_DECODING_ERROR = 133,
  RSA_R_OUTPUT_BUFFER_TOO_SMALL = 135,
  RSA_R_PADDING_CHECK_FAILED = 136,
  RSA_R_PKCS_DECODING_ERROR = 137,
  RSA_R_SLEN_CHECK_FAILED = 138,
  RSA_R_SLEN_RECOVERY_FAILED = 139,
  RSA_R_TOO_LONG = 140,
  RSA_R_TOO_MANY_ITERATIONS = 141,
  RSA_R_UNKNOWN_ALGORITHM_TYPE = 142,
  RSA_R_UNKNOWN_PADDING_TYPE = 143,
  RSA_R_VALUE_MISSING = 144,
  RSA_R_PUBLIC_KEY_VALIDATION_FAILED = 146,
  RSA_R_MISMATCHED_SIGNATURE = 248,
};

// Reasons of the public-key routines (library 6) used by the PSS parameter routines.
inline constexpr int EVP_R_DECODE_ERROR = 102;
inline constexpr int EVP_R_UNSUPPORTED_ALGORITHM = 128;
inline constexpr int EVP_R_INVALID_PSS_SALT_LEN = 501;
inline constexpr int EVP_R_INVALID_PSS_TRAILER_FIELD = 502;

// Padding modes.
inline constexpr int RSA_PKCS1_PADDING = 1;
inline constexpr int RSA_NO_PADDING = 3;
inline constexpr int RSA_PKCS1_OAEP_PADDING = 4;
inline constexpr int RSA_PKCS1_PSS_PADDING = 6;

// PSS salt-length arguments.
inline constexpr int RSA_PSS_SALTLEN_DIGEST = -1;
inline constexpr int RSA_PSS_SALTLEN_AUTO = -2;

// Key flags.
inline constexpr int RSA_FLAG_OPAQUE = 0x01;
inline constexpr int RSA_FLAG_NO_BLINDING = 0x08;
inline constexpr int RSA_FLAG_NO_PUBLIC_EXPONENT = 0x40;
inline constexpr int RSA_FLAG_LARGE_PUBLIC_EXPONENT = 0x80;

inline constexpr size_t MAX_BLINDINGS_PER_RSA = 1024;
inline constexpr unsigned RSA_MAX_MODULUS_BITS = 16384;

// Digest type id of the 36-byte MD5 || SHA-1 concatenation (TLS 1.0 / 1.1 signatures).
inline constexpr int RSA_MD5_SHA1_TYPE = 114;

struct RsaKey;

// Hooks of a key whose material lives elsewhere. A present hook replaces the built-in operation.
struct RsaMethod {
  void* app_data;
  int (*init_hook)(RsaKey* key);
  int (*finish_hook)(RsaKey* key);
  size_t (*size_hook)(const RsaKey* key);
  int (*sign_hook)(int type, const uint8_t* digest, unsigned digest_len, uint8_t* sig,
                   unsigned* sig_len, const RsaKey* key);
  int (*sign_raw_hook)(int in_len, const uint8_t* in, uint8_t* out, RsaKey* key, int padding);
  int (*verify_raw_hook)(int in_len, const uint8_t* in, uint8_t* out, RsaKey* key, int padding);
  int (*decrypt_hook)(int in_len, const uint8_t* in, uint8_t* out, RsaKey* key, int padding);
  int (*encrypt_hook)(int in_len, const uint8_t* in, uint8_t* out, RsaKey* key, int padding);
  int (*private_transform_hook)(RsaKey* key, uint8_t* out, const uint8_t* in, size_t len);
  int flags;
};

// Restrictions of an RSA-PSS key; an absent field means the DER default (SHA-1, MGF1 with SHA-1,
// salt length 20, trailer field 1).
struct RsaPssParams {
  int* hash_algorithm;  // digest id
  struct MaskGen {
    int* algorithm;  // 911 (MGF1) when parsed; absent when created
    int* hash;       // digest id
  } * mask_gen_algorithm;
  int64_t* salt_length;
  int64_t* trailer_field;
};

// One blinding pair, both in Montgomery form: A = r^e R mod n, Ai = r^-1 R mod n.
struct RsaBlinding {
  BigNum* A;
  BigNum* Ai;
  unsigned counter;
};

struct RsaKey {
  const RsaMethod* method;
  BigNum* n;
  BigNum* e;
  BigNum* d;
  BigNum* p;
  BigNum* q;
  BigNum* dmp1;
  BigNum* dmq1;
  BigNum* iqmp;
  RsaPssParams* pss_params;
  void* ex_data;
  std::atomic<uint32_t> ref_count;
  int flags;
  std::shared_mutex lock;
  // Caches, built on first use under `lock`.
  MontCtx* mont_n;
  MontCtx* mont_p;
  MontCtx* mont_q;
  BigNum* d_padded;
  BigNum* dmp1_padded;
  BigNum* dmq1_padded;
  BigNum* iqmp_mont;
  size_t num_blindings;
  RsaBlinding** blindings;
  uint8_t* blindings_inuse;
  uint64_t blinding_generation;
  bool frozen;
};

// ---- Key object ---------------------------------------------------------------------------------
RsaKey* rsa_new();
// `engine` is a record whose first member is a method pointer, or nullptr.
RsaKey* rsa_new_with_engine(const void* engine);
void rsa_free(RsaKey* key);
void rsa_up_ref(RsaKey* key);
unsigned rsa_bits(const RsaKey* key);
size_t rsa_modulus_size(const RsaKey* key);
int rsa_is_opaque(const RsaKey* key);
void rsa_invalidate_cache(RsaKey* key);
// Takes ownership of the numbers passed (nullptr keeps the current one). For tests and importers.
int rsa_set0_key(RsaKey* key, BigNum* n, BigNum* e, BigNum* d);
int rsa_set0_factors(RsaKey* key, BigNum* p, BigNum* q);
int rsa_set0_crt_params(RsaKey* key, BigNum* dmp1, BigNum* dmq1, BigNum* iqmp);

// 0 public, 1 n/e/d, 2 n/e/d/p/q, 3 full CRT, 4 n/d only, 5 any other combination.
int rsa_classify_components(const RsaKey* key);
int rsa_check_public_key(const RsaKey* key);
int rsa_check_key(const RsaKey* key);
int rsa_check_key_strict(const RsaKey* key);
int rsa_pairwise_test(RsaKey* key);
// Builds the Montgomery contexts, padded exponents and iqmp (when missing) once; freezes the key.
int rsa_prepare_private(RsaKey* key, BnCtx* ctx);

// ---- Raw operations -----------------------------------------------------------------------------
int rsa_private_transform(RsaKey* key, uint8_t* out, const uint8_t* in, size_t len);
int rsa_private_transform_default(RsaKey* key, uint8_t* out, const uint8_t* in, size_t len);
int rsa_sign_raw(RsaKey* key, size_t* out_len, uint8_t* out, size_t max_out, const uint8_t* in,
                 size_t in_len, int padding);
int rsa_sign_raw_default(RsaKey* key, size_t* out_len, uint8_t* out, size_t max_out,
                         const uint8_t* in, size_t in_len, int padding);
int rsa_verify_raw(RsaKey* key, size_t* out_len, uint8_t* out, size_t max_out, const uint8_t* in,
                   size_t in_len, int padding);

// ---- PKCS #1 v1.5 signatures --------------------------------------------------------------------
int rsa_sign_pkcs1(int type, const uint8_t* digest, size_t digest_len, uint8_t* sig,
                   unsigned* sig_len, RsaKey* key);
int rsa_verify_pkcs1(int type, const uint8_t* digest, size_t digest_len, const uint8_t* sig,
                     size_t sig_len, RsaKey* key);
int rsa_digest_info_encode(uint8_t** out, size_t* out_len, int* is_allocated, int type,
                           const uint8_t* digest, size_t digest_len);
int rsa_check_digest_length(int type, size_t digest_len);
// 0 when equal, else a[i] - b[i] at the lowest differing index; reads every byte.
int bytes_compare_be(const uint8_t* a, const uint8_t* b, size_t len);

// ---- PSS signatures over a digest (sign: private operation; verify: public) ---------------------
int rsa_sign_pss_mgf1(RsaKey* key, size_t* out_len, uint8_t* out, size_t max_out,
                      const uint8_t* digest, size_t digest_len, const DigestMethod* md,
                      const DigestMethod* mgf1_md, int salt_len);
int rsa_verify_pss_mgf1(RsaKey* key, const uint8_t* digest, size_t digest_len,
                        const DigestMethod* md, const DigestMethod* mgf1_md, int salt_len,
                        const uint8_t* sig, size_t sig_len);

// ---- Paddings -----------------------------------------------------------------------------------
int rsa_pkcs1_type1_encode(uint8_t* to, size_t to_len, const uint8_t* from, size_t from_len);
int rsa_pkcs1_type1_check(uint8_t* to, size_t* out_len, size_t max_out, const uint8_t* from,
                          size_t from_len);
int rsa_no_padding_encode(uint8_t* to, size_t to_len, const uint8_t* from, size_t from_len);
int rsa_pss_encode(const RsaKey* key, uint8_t* em, const uint8_t* m_hash, const DigestMethod* md,
                   const DigestMethod* mgf1_md, int salt_len);
int rsa_pss_verify_encoding(const RsaKey* key, const uint8_t* m_hash, const DigestMethod* md,
                            const DigestMethod* mgf1_md, const uint8_t* em, int salt_len);
int rsa_oaep_encode(uint8_t* to, size_t to_len, const uint8_t* from, size_t from_len,
                    const uint8_t* label, size_t label_len, const DigestMethod* md,
                    const DigestMethod* mgf1_md);
int rsa_oaep_decode(uint8_t* out, size_t* out_len, size_t max_out, const uint8_t* from,
                    size_t from_len, const uint8_t* label, size_t label_len, const DigestMethod* md,
                    const DigestMethod* mgf1_md);

// ---- Encryption and decryption ------------------------------------------------------------------
int rsa_encrypt_with_padding(RsaKey* key, size_t* out_len, uint8_t* out, size_t max_out,
                             const uint8_t* in, size_t in_len, int padding);
int rsa_decrypt_with_padding(RsaKey* key, size_t* out_len, uint8_t* out, size_t max_out,
                             const uint8_t* in, size_t in_len, int padding);
int rsa_decrypt_with_padding_default(RsaKey* key, size_t* out_len, uint8_t* out, size_t max_out,
                                     const uint8_t* in, size_t in_len, int padding);

// ---- Key generation -----------------------------------------------------------------------------
// e must be odd and at least 3; bits is rounded down to a multiple of 128 (at least 256).
int rsa_generate_key(RsaKey* key, int bits, const BigNum* e, BnGencb* cb, int strict);

// ---- DER ----------------------------------------------------------------------------------------
RsaKey* rsa_parse_public_key(CBS* reader);
RsaKey* rsa_public_key_from_der(const uint8_t* der, size_t len);
RsaKey* rsa_parse_private_key(CBS* reader);
RsaKey* rsa_private_key_from_der(const uint8_t* der, size_t len);
int rsa_marshal_public_key(CBB* builder, const RsaKey* key);
int rsa_marshal_private_key(CBB* builder, const RsaKey* key);
int rsa_public_key_to_der(uint8_t** out, size_t* out_len, const RsaKey* key);

int rsa_pss_params_create(const DigestMethod* md, const DigestMethod* mgf1_md, int salt_len,
                          RsaPssParams** out);
void rsa_pss_params_free(RsaPssParams* params);
int rsa_pss_params_get_digests(const RsaPssParams* params, const DigestMethod** out_md,
                               const DigestMethod** out_mgf1_md, int* out_salt_len);
int rsa_pss_params_parse(CBS* reader, RsaPssParams** out);

// SubjectPublicKeyInfo / PrivateKeyInfo for rsaEncryption (type 6) and RSASSA-PSS (type 912).
// *out_type receives 6 or 912. An RSA-PSS key keeps its parameters in pss_params.
inline constexpr int PKEY_RSA = 6;
inline constexpr int PKEY_RSA_PSS = 912;
RsaKey* rsa_spki_decode(const uint8_t* der, size_t len, int* out_type);
RsaKey* rsa_pkcs8_decode(const uint8_t* der, size_t len, int* out_type);
int rsa_spki_encode(CBB* builder, const RsaKey* key);
int rsa_pkcs8_encode(CBB* builder, const RsaKey* key);

}  // namespace crypto
