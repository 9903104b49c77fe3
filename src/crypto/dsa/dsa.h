#pragma once
// DSA (FIPS 186): the key record with its lazily built Montgomery contexts, the validity check,
// key-pair generation, signing with a random nonce, verification and the DER forms of signatures
// and parameters (RFC 3279). Every routine returns 1 (or an object) on success and 0 (or nullptr)
// on failure with one error recorded under ERR_LIB_DSA.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <shared_mutex>

#include "crypto/bn/bignum.h"
#include "crypto/bn/mont.h"

namespace crypto {

struct CBB;
struct CBS;
struct DigestMethod;
struct BnGencb;

enum DsaReason : int {
  DSA_R_BN_FAILURE = 3,
  DSA_R_BAD_Q_VALUE = 100,
  DSA_R_MISSING_PARAMETERS = 101,
  DSA_R_MODULUS_TOO_LARGE = 102,
  DSA_R_DECODE_ERROR = 105,
  DSA_R_ENCODE_ERROR = 106,
  DSA_R_INVALID_PARAMETERS = 107,
  DSA_R_TOO_MANY_ITERATIONS = 108,
};

inline constexpr unsigned DSA_MAX_MODULUS_BITS = 10000;

struct DsaKey {
  BigNum* p;
  BigNum* q;
  BigNum* g;
  BigNum* pub_key;
  BigNum* priv_key;
  std::shared_mutex lock;  // guards the lazy creation of mont_p and mont_q
  MontCtx* mont_p;
  MontCtx* mont_q;
  std::atomic<uint32_t> ref_count;
};

struct DsaSig {
  BigNum* r;
  BigNum* s;
};

DsaKey* dsa_new();
void dsa_up_ref(DsaKey* key);
void dsa_free(DsaKey* key);
DsaSig* dsa_sig_new();
void dsa_sig_free(DsaSig* sig);

int dsa_check_key(const DsaKey* key);
// FIPS 186-2 appendix 2.2 with `md` (SHA-1, SHA-224 or SHA-256; q gets its output size in bits):
// p of `bits` rounded up to a multiple of 64 (at least 512). A given seed shorter than the digest
// fails; a longer one is cut. Reports the counter and h when asked.
int dsa_generate_parameters(DsaKey* key, unsigned bits, const DigestMethod* md, const uint8_t* seed,
                            size_t seed_len, int* counter_out, unsigned long* h_out, BnGencb* cb);
// Largest DER signature length for the key's q; 0 without q.
size_t dsa_size(const DsaKey* key);
int dsa_generate_key(DsaKey* key);
// The public value g^x mod p of the key's private value (constant time), into key->pub_key.
int dsa_compute_public(DsaKey* key);

DsaSig* dsa_sign(const uint8_t* digest, size_t digest_len, DsaKey* key);
// 1 when the check could run, with *valid = 1 for a good signature.
int dsa_check_signature(int* valid, const uint8_t* digest, size_t digest_len, const DsaSig* sig,
                        DsaKey* key);
// 1 good, 0 bad, -1 error.
int dsa_verify(const uint8_t* digest, size_t digest_len, const DsaSig* sig, DsaKey* key);

int dsa_sig_marshal(CBB* builder, const DsaSig* sig);
DsaSig* dsa_sig_parse(CBS* reader);
int dsa_marshal_parameters(CBB* builder, const DsaKey* key);
DsaKey* dsa_parse_parameters(CBS* reader);

}  // namespace crypto
