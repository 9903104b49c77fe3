#pragma once

// Key objects, key methods and key encodings of the lattice schemes: the "KEM" key type (970,
// ML-KEM) and the "PQ DSA" key type (993, ML-DSA).
//
// The public-key framework (crypto/evp) holds a `PqPkey` as the key record of its types 970 and
// 993 and forwards its context hooks to `kem_pkey_method()` / `pqdsa_pkey_method()` over a
// `PqPkeyCtx` (the framework context's key mirrored into it); SubjectPublicKeyInfo and PKCS #8
// parsing go through the framework's parsers, which call the decoders below. Every operation
// returns 1 on success and 0 on failure with one error pushed (library 6, the reasons below), as
// the framework's slots do.

#include <cstddef>
#include <cstdint>

#include "crypto/bytestring/bytestring.h"
#include "crypto/mldsa/mldsa.h"
#include "crypto/mlkem/mlkem.h"

namespace crypto {

inline constexpr int kPkeyKem = 970;
inline constexpr int kPkeyPqdsa = 993;

// Reasons of the public key routines (library 6) used by these methods.
enum PkeyReason : int {
  PKEY_R_BUFFER_TOO_SMALL = 100,
  PKEY_R_COMMAND_NOT_SUPPORTED = 101,
  PKEY_R_DECODE_ERROR = 102,
  PKEY_R_ENCODE_ERROR = 105,
  PKEY_R_INVALID_OPERATION = 114,
  PKEY_R_MISSING_PARAMETERS = 118,
  PKEY_R_NO_KEY_SET = 120,
  PKEY_R_NO_PARAMETERS_SET = 124,
  PKEY_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE = 125,
  PKEY_R_OPERATON_NOT_INITIALIZED = 126,
  PKEY_R_UNSUPPORTED_ALGORITHM = 128,
  PKEY_R_NOT_A_PRIVATE_KEY = 130,
  PKEY_R_INVALID_SIGNATURE = 131,
  PKEY_R_INVALID_PARAMETERS = 133,
  PKEY_R_INVALID_BUFFER_SIZE = 137,
};

// Key objects. Both share one layout (parameter record, public key, private or secret key,
// seed); absent halves are null. Buffers come from mem_alloc and are zeroed when released.
struct KemKey {
  const KemAlgorithm* algorithm;
  std::uint8_t* public_key;
  std::uint8_t* secret_key;
  std::uint8_t* seed;  // d ‖ z, 64 bytes, when the key was made from a seed
};
struct PqdsaKey {
  const PqdsaAlgorithm* algorithm;
  std::uint8_t* public_key;
  std::uint8_t* private_key;  // the expanded FIPS 204 encoding
  std::uint8_t* seed;         // ξ, 32 bytes, when the key was made from a seed
};

// Stand-ins for the framework's key and key context (see above).
struct PqPkey {
  int type;   // 0 (empty), kPkeyKem or kPkeyPqdsa
  void* key;  // KemKey* or PqdsaKey*, owned
};
struct PqPkeyCtx {
  PqPkey* pkey;  // the context's key, or null; not owned
  void* data;    // method data (KemCtxData / PqdsaCtxData), owned
};

struct KemCtxData {
  const KemAlgorithm* algorithm;
};
struct PqdsaCtxData {
  const PqdsaAlgorithm* algorithm;
  std::uint8_t context[255];
  std::size_t context_len;
};

// Key and context helpers.
PqPkey* pq_pkey_new() noexcept;
void pq_pkey_free(PqPkey* pkey) noexcept;  // releases the key object with its type's free
// Empty key object of the parameter set `id` (988-990 KEM, 994-996 ML-DSA) bound to `pkey`.
int pkey_kem_set_params_from_id(PqPkey* pkey, int id) noexcept;
int pkey_pqdsa_set_params_from_id(PqPkey* pkey, int id) noexcept;
// KEM key holding only the given raw public key.
PqPkey* pkey_kem_new_raw_public_key(int id, const std::uint8_t* bytes, std::size_t len) noexcept;
// Selects the parameter set on a KEM context that has no key yet.
int pkey_ctx_kem_set_params(PqPkeyCtx* ctx, int id) noexcept;

// Key-object routines.
int kem_key_init(KemKey* key, const KemAlgorithm* alg) noexcept;  // binds, allocates both halves
void kem_key_free(KemKey* key) noexcept;                          // also serves PqdsaKey
// Forgets the parameter set and releases (zeroed) and nulls the three buffers.
void pq_key_clear(KemKey* key) noexcept;
// Fills an empty key bound to a parameter set from its 64-byte seed (common library reasons: 67
// unbound, 66 a half already present, 69 another length; 68 when generation fails).
int kem_key_set_from_seed(KemKey* key, const std::uint8_t* seed, std::size_t len) noexcept;
int kem_key_set_raw_public_key(KemKey* key, const std::uint8_t* bytes, std::size_t len) noexcept;
int kem_key_set_raw_secret_key(KemKey* key, const std::uint8_t* bytes, std::size_t len) noexcept;
int pqdsa_key_set_from_seed(PqdsaKey* key, const std::uint8_t* seed, std::size_t len) noexcept;
int pqdsa_key_set_from_expanded(PqdsaKey* key, const std::uint8_t* bytes, std::size_t len) noexcept;
int pqdsa_key_set_from_seed_and_expanded(PqdsaKey* key, const std::uint8_t* seed,
                                         std::size_t seed_len, const std::uint8_t* expanded,
                                         std::size_t expanded_len) noexcept;
int pqdsa_key_set_raw_public_key(PqdsaKey* key, const std::uint8_t* bytes,
                                 std::size_t len) noexcept;

// KEM key method (type 970).
int pkey_kem_init(PqPkeyCtx* ctx) noexcept;
void pkey_pq_ctx_data_free(PqPkeyCtx* ctx) noexcept;
int pkey_kem_keygen(PqPkeyCtx* ctx, PqPkey* out) noexcept;
int pkey_kem_keygen_deterministic(PqPkeyCtx* ctx, PqPkey* out, const std::uint8_t* seed,
                                  std::size_t* seed_len) noexcept;
int pkey_kem_encapsulate(PqPkeyCtx* ctx, std::uint8_t* ciphertext, std::size_t* ciphertext_len,
                         std::uint8_t* shared_secret, std::size_t* shared_secret_len) noexcept;
int pkey_kem_encapsulate_deterministic(PqPkeyCtx* ctx, std::uint8_t* ciphertext,
                                       std::size_t* ciphertext_len, std::uint8_t* shared_secret,
                                       std::size_t* shared_secret_len, const std::uint8_t* seed,
                                       std::size_t* seed_len) noexcept;
int pkey_kem_decapsulate(PqPkeyCtx* ctx, std::uint8_t* shared_secret,
                         std::size_t* shared_secret_len, const std::uint8_t* ciphertext,
                         std::size_t ciphertext_len) noexcept;

// ML-DSA key method (type 993).
inline constexpr int kPqdsaCtrlSetContext = 3;
inline constexpr int kPqdsaCtrlGetContext = 4;
struct PqdsaContextString {
  const std::uint8_t* data;
  std::size_t len;
};
int pkey_pqdsa_init(PqPkeyCtx* ctx) noexcept;
int pkey_pqdsa_copy(PqPkeyCtx* dst, const PqPkeyCtx* src) noexcept;
int pkey_pqdsa_keygen(PqPkeyCtx* ctx, PqPkey* out) noexcept;
// `sign`/`verify` take a 64-byte external mu; the `_message` forms the whole message.
int pkey_pqdsa_sign(PqPkeyCtx* ctx, std::uint8_t* sig, std::size_t* sig_len,
                    const std::uint8_t* tbs, std::size_t tbs_len) noexcept;
int pkey_pqdsa_sign_message(PqPkeyCtx* ctx, std::uint8_t* sig, std::size_t* sig_len,
                            const std::uint8_t* msg, std::size_t msg_len) noexcept;
int pkey_pqdsa_verify(PqPkeyCtx* ctx, const std::uint8_t* sig, std::size_t sig_len,
                      const std::uint8_t* tbs, std::size_t tbs_len) noexcept;
int pkey_pqdsa_verify_message(PqPkeyCtx* ctx, const std::uint8_t* sig, std::size_t sig_len,
                              const std::uint8_t* msg, std::size_t msg_len) noexcept;
// Command 3 sets the context string from a PqdsaContextString at p2; command 4 reads it back.
int pkey_pqdsa_ctrl(PqPkeyCtx* ctx, int command, int p1, void* p2) noexcept;

// The slots of the two key methods, in the framework's order of the slots they fill.
struct PqPkeyMethod {
  int pkey_id;
  int (*init)(PqPkeyCtx*);
  int (*copy)(PqPkeyCtx*, const PqPkeyCtx*);
  void (*cleanup)(PqPkeyCtx*);
  int (*keygen)(PqPkeyCtx*, PqPkey*);
  int (*sign)(PqPkeyCtx*, std::uint8_t*, std::size_t*, const std::uint8_t*, std::size_t);
  int (*sign_message)(PqPkeyCtx*, std::uint8_t*, std::size_t*, const std::uint8_t*, std::size_t);
  int (*verify)(PqPkeyCtx*, const std::uint8_t*, std::size_t, const std::uint8_t*, std::size_t);
  int (*verify_message)(PqPkeyCtx*, const std::uint8_t*, std::size_t, const std::uint8_t*,
                        std::size_t);
  int (*ctrl)(PqPkeyCtx*, int, int, void*);
  int (*keygen_deterministic)(PqPkeyCtx*, PqPkey*, const std::uint8_t*, std::size_t*);
  int (*encapsulate_deterministic)(PqPkeyCtx*, std::uint8_t*, std::size_t*, std::uint8_t*,
                                   std::size_t*, const std::uint8_t*, std::size_t*);
  int (*encapsulate)(PqPkeyCtx*, std::uint8_t*, std::size_t*, std::uint8_t*, std::size_t*);
  int (*decapsulate)(PqPkeyCtx*, std::uint8_t*, std::size_t*, const std::uint8_t*, std::size_t);
};
const PqPkeyMethod* kem_pkey_method() noexcept;
const PqPkeyMethod* pqdsa_pkey_method() noexcept;

// Key encodings. Decoders take the AlgorithmIdentifier's OBJECT IDENTIFIER contents, its
// parameters (must be absent) and the key bytes (the BIT STRING contents after the unused-bits
// octet, or the PrivateKeyInfo's OCTET STRING contents).
int pqdsa_asn1_pub_decode(PqPkey* out, const CBS* oid, const CBS* params, const CBS* key) noexcept;
int kem_asn1_pub_decode(PqPkey* out, const CBS* oid, const CBS* params, const CBS* key) noexcept;
int pqdsa_asn1_pub_encode(CBB* out, const PqPkey* key) noexcept;
int kem_asn1_pub_encode(CBB* out, const PqPkey* key) noexcept;
int pqdsa_asn1_priv_decode(PqPkey* out, const CBS* oid, const CBS* params, const CBS* key) noexcept;
int kem_asn1_priv_decode(PqPkey* out, const CBS* oid, const CBS* params, const CBS* key) noexcept;
int pqdsa_asn1_priv_encode(CBB* out, const PqPkey* key) noexcept;
int kem_asn1_priv_encode(CBB* out, const PqPkey* key) noexcept;
int pqdsa_asn1_get_priv_raw(const PqPkey* key, std::uint8_t* out, std::size_t* out_len) noexcept;
int pqdsa_asn1_get_pub_raw(const PqPkey* key, std::uint8_t* out, std::size_t* out_len) noexcept;
int pqdsa_asn1_get_priv_seed(const PqPkey* key, std::uint8_t* out, std::size_t* out_len) noexcept;
int kem_asn1_get_priv_raw(const PqPkey* key, std::uint8_t* out, std::size_t* out_len) noexcept;
int kem_asn1_get_pub_raw(const PqPkey* key, std::uint8_t* out, std::size_t* out_len) noexcept;
int kem_asn1_get_priv_seed(const PqPkey* key, std::uint8_t* out, std::size_t* out_len) noexcept;
int pq_asn1_pub_cmp(const PqPkey* a, const PqPkey* b) noexcept;
int kem_asn1_param_cmp(const PqPkey* a, const PqPkey* b) noexcept;
std::size_t pqdsa_asn1_size(const PqPkey* key) noexcept;
std::size_t pqdsa_asn1_bits(const PqPkey* key) noexcept;
void pq_asn1_free(PqPkey* key) noexcept;

}  // namespace crypto
