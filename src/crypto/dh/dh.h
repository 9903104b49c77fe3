#pragma once
// Finite-field Diffie-Hellman (PKCS #3 groups): the key record with its lazily built Montgomery
// context, the group check, peer-value and result checks, key-pair generation, the shared secret
// (unpadded and padded), safe-prime parameter generation and the DHParameter DER form. Every
// routine returns 1 (or an object) on success and 0 (or nullptr) on failure with one error
// recorded under ERR_LIB_DH; the shared-secret functions return -1 on failure.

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

enum DhReason : int {
  DH_R_BN_FAILURE = 3,
  DH_R_BAD_GENERATOR = 100,
  DH_R_INVALID_PUBKEY = 101,
  DH_R_MODULUS_TOO_LARGE = 102,
  DH_R_NO_PRIVATE_VALUE = 103,
  DH_R_DECODE_ERROR = 104,
  DH_R_ENCODE_ERROR = 105,
  DH_R_INVALID_PARAMETERS = 107,
};

inline constexpr unsigned DH_MAX_MODULUS_BITS = 10000;

// Peer-value check flags.
inline constexpr uint32_t DH_CHECK_PUBKEY_TOO_SMALL = 0x01;
inline constexpr uint32_t DH_CHECK_PUBKEY_TOO_LARGE = 0x02;
inline constexpr uint32_t DH_CHECK_PUBKEY_INVALID = 0x04;

struct DhKey {
  BigNum* p;
  BigNum* g;
  BigNum* q;
  BigNum* pub_key;
  BigNum* priv_key;
  uint32_t priv_length;    // bits of generated private values without q; 0: the default
  std::shared_mutex lock;  // guards mont_p
  MontCtx* mont_p;
  int flags;
  std::atomic<uint32_t> ref_count;
};

DhKey* dh_new();
void dh_up_ref(DhKey* key);
void dh_free(DhKey* key);
unsigned dh_bits(const DhKey* key);
size_t dh_size(const DhKey* key);
// Takes ownership of the numbers given (nullptr keeps the current one); drops mont_p.
int dh_set_group(DhKey* key, BigNum* p, BigNum* q, BigNum* g);

int dh_check_modulus(const DhKey* key);
// Returns 0 only when the group check or an exponentiation fails; the flags carry the verdict.
int dh_check_peer_value(const DhKey* key, const BigNum* value, uint32_t* flags);
int dh_generate_key(DhKey* key);
// out = peer^x mod p, with the peer and result checks.
int dh_compute_raw(DhKey* key, BigNum* out, const BigNum* peer, BnCtx* ctx);
// The shared secret as minimal big-endian bytes (out holds dh_size bytes); length or -1.
int dh_compute_shared(uint8_t* out, const BigNum* peer, DhKey* key);
// Exactly dh_size bytes, zero-padded at the front; dh_size or -1.
int dh_compute_shared_padded(uint8_t* out, const BigNum* peer, DhKey* key);

int dh_generate_parameters(DhKey* key, int prime_bits, int generator, BnGencb* cb);
int dh_marshal_parameters(CBB* builder, const DhKey* key);
DhKey* dh_parse_parameters(CBS* reader);

}  // namespace crypto
