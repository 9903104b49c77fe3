// RSA (type 6) and RSA-PSS (type 912) in the public-key framework: key codecs and the operation
// context with its padding, digest and PSS settings.

#include <cstdlib>
#include <cstring>
#include <utility>

#include "crypto/bn/bn_codec.h"
#include "crypto/bn/prime.h"
#include "crypto/bytestring/bytestring.h"
#include "crypto/core/err.h"
#include "crypto/core/mem.h"
#include "crypto/digest/digest.h"
#include "crypto/evp/evp.h"
#include "crypto/evp/pkey_hooks.h"
#include "crypto/rsa/rsa.h"

#define EVP_PUSH(reason) CRYPTO_PUT_ERROR(::crypto::ERR_LIB_EVP, (reason))
#define RSA_PUSH(reason) CRYPTO_PUT_ERROR(::crypto::ERR_LIB_RSA, (reason))

namespace crypto {
namespace {

// Key record of an RSA or RSA-PSS object. There is no null check, so callers need an object that
// holds a key.
RsaKey* rsa_of(const EVP_PKEY* key) { return static_cast<RsaKey*>(key->key); }

// ---- Key method hooks ---------------------------------------------------------------------------

int rsa_decode_public(EVP_PKEY* out, CBS*, CBS*, CBS* key_bits) {
  // The object id and parameters are not checked here. The key bits must parse as an RSA public
  // key and be consumed completely, so trailing bytes fail the decode.
  RsaKey* rsa = rsa_parse_public_key(key_bits);
  if (rsa == nullptr || key_bits->len != 0) {
    EVP_PUSH(EVP_R_DECODE_ERR);
    rsa_free(rsa);
    return 0;
  }
  return evp_pkey_assign_rsa(out, rsa);
}

// The PSS parameters are parsed first and held in pss until they are handed to the key. From that
// handoff on, the last failure path frees rsa and not pss.
int rsa_pss_decode(EVP_PKEY* out, CBS* params, CBS* bits, bool private_key) {
  RsaPssParams* pss = nullptr;
  if (!rsa_pss_params_parse(params, &pss)) {
    EVP_PUSH(EVP_R_DECODE_ERR);
    return 0;
  }
  RsaKey* rsa = private_key ? rsa_parse_private_key(bits) : rsa_parse_public_key(bits);
  if (rsa == nullptr) {
    EVP_PUSH(EVP_R_DECODE_ERR);
    rsa_pss_params_free(pss);
    return 0;
  }
  rsa->pss_params = pss;
  if (bits->len != 0 || !pkey_assign(out, EVP_PKEY_RSA_PSS, rsa)) {
    EVP_PUSH(EVP_R_DECODE_ERR);
    rsa_free(rsa);
    return 0;
  }
  return 1;
}

int rsa_pss_decode_public(EVP_PKEY* out, CBS*, CBS* params, CBS* bits) {
  return rsa_pss_decode(out, params, bits, false);
}

int rsa_pss_decode_private(EVP_PKEY* out, CBS*, CBS* params, CBS* bits, CBS*) {
  return rsa_pss_decode(out, params, bits, true);
}

// Returns only 0 or 1, whatever value the encoder returns.
int rsa_encode_public(CBB* out, const EVP_PKEY* key) {
  if (!rsa_spki_encode(out, rsa_of(key))) return 0;
  return 1;
}

// Two public keys match only when both the modulus and the public exponent are equal.
int rsa_compare_public(const EVP_PKEY* a, const EVP_PKEY* b) {
  const RsaKey* x = rsa_of(a);
  const RsaKey* y = rsa_of(b);
  return BN_cmp(x->n, y->n) == 0 && BN_cmp(x->e, y->e) == 0;
}

// The algorithm parameters must be exactly one empty ASN.1 NULL with nothing after it, and there
// must be no separate public key field. The private key octets must then be consumed in full.
int rsa_decode_private(EVP_PKEY* out, CBS*, CBS* params, CBS* octets, CBS* pubkey) {
  CBS null_param;
  if (pubkey != nullptr || !cbs_get_asn1(params, &null_param, CBS_ASN1_NULL) ||
      null_param.len != 0 || params->len != 0) {
    EVP_PUSH(EVP_R_DECODE_ERR);
    return 0;
  }
  RsaKey* rsa = rsa_parse_private_key(octets);
  if (rsa == nullptr || octets->len != 0) {
    EVP_PUSH(EVP_R_DECODE_ERR);
    rsa_free(rsa);
    return 0;
  }
  return evp_pkey_assign_rsa(out, rsa);
}

int rsa_encode_private(CBB* out, const EVP_PKEY* key) { return rsa_pkcs8_encode(out, rsa_of(key)); }
int rsa_opaque(const EVP_PKEY* key) { return rsa_is_opaque(rsa_of(key)); }
size_t rsa_output_size(const EVP_PKEY* key) { return rsa_modulus_size(rsa_of(key)); }
int rsa_key_bits(const EVP_PKEY* key) { return static_cast<int>(rsa_bits(rsa_of(key))); }
// Nulls key->key so the object does not keep a pointer to the freed key.
void rsa_free_key(EVP_PKEY* key) {
  rsa_free(rsa_of(key));
  key->key = nullptr;
}

// Positional initialiser in KeyMethod's declaration order; the slots after the key-bit hook are
// left zero.
const KeyMethod kRsaKeyMethod = {EVP_PKEY_RSA,
                                 {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01},
                                 9,
                                 "RSA",
                                 "Karvel RSA method",
                                 rsa_decode_public,
                                 rsa_encode_public,
                                 rsa_compare_public,
                                 rsa_decode_private,
                                 rsa_encode_private,
                                 rsa_opaque,
                                 rsa_output_size,
                                 rsa_key_bits,
                                 rsa_free_key};

// RSA-PSS keys can be read but not written.
const KeyMethod kRsaPssKeyMethod = {EVP_PKEY_RSA_PSS,
                                    {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x0a},
                                    9,
                                    "RSA-PSS",
                                    "Karvel RSA-PSS method",
                                    rsa_pss_decode_public,
                                    nullptr,
                                    rsa_compare_public,
                                    rsa_pss_decode_private,
                                    nullptr,
                                    rsa_opaque,
                                    rsa_output_size,
                                    rsa_key_bits,
                                    rsa_free_key};

// ---- Context data -------------------------------------------------------------------------------

struct RsaPkeyCtxData {
  // Modulus size for key generation: 2048 from init unless a control changes it.
  int gen_bits;
  // Public exponent for generation, owned by the context. It is null until set, and keygen fills
  // it with 65537 and keeps it for later calls.
  BigNum* gen_pub_exponent;
  // Current padding mode: PSS for RSA-PSS contexts, PKCS #1 v1.5 otherwise at init.
  int padding_mode;
  // Signing digest, which is also the OAEP digest; null selects the raw, no-digest operations.
  const DigestMethod* md;
  // MGF1 digest for PSS and OAEP. While it is null, the get control reports md in its place.
  const DigestMethod* mgf1_md;
  // Requested PSS salt: a byte length or one of the negative RSA_PSS_SALTLEN_ values.
  int pss_salt_len;
  // -1 means unrestricted. Otherwise it is the salt from the key's fixed PSS parameters, used as a
  // floor by the salt control.
  int pss_min_salt_len;
  // Work buffer of k bytes (the modulus size) for raw verification, recovery and OAEP. It is
  // allocated lazily and kept until cleanup.
  uint8_t* scratch;
  // OAEP label owned by the context; the label control replaces it and frees the old one.
  uint8_t* oaep_label;
  size_t oaep_label_len;
};

RsaPkeyCtxData* data_of(PKeyCtx* ctx) { return static_cast<RsaPkeyCtxData*>(ctx->data); }
int ctx_type(const PKeyCtx* ctx) { return ctx->method->type_id; }
size_t ctx_k(const PKeyCtx* ctx) { return pkey_size(ctx->pkey); }

// Allocates the work buffer on first use, sized from the key attached at that time; later calls
// reuse it. Fails when the key size k is 0.
int ensure_scratch(PKeyCtx* ctx) {
  RsaPkeyCtxData* d = data_of(ctx);
  if (d->scratch != nullptr) return 1;
  size_t k = ctx_k(ctx);
  if (k == 0) return 0;
  d->scratch = static_cast<uint8_t*>(mem_alloc(k));
  return d->scratch != nullptr;
}

// Zero-filling leaves the digests, exponent, work buffer and label null.
int rsa_ctx_init(PKeyCtx* ctx) {
  auto* d = static_cast<RsaPkeyCtxData*>(mem_zalloc(sizeof(RsaPkeyCtxData)));
  if (d == nullptr) return 0;
  d->gen_bits = 2048;
  d->padding_mode = ctx_type(ctx) == EVP_PKEY_RSA_PSS ? RSA_PKCS1_PSS_PADDING : RSA_PKCS1_PADDING;
  d->pss_salt_len = RSA_PSS_SALTLEN_AUTO;
  d->pss_min_salt_len = -1;
  ctx->data = d;
  return 1;
}

void rsa_ctx_cleanup(PKeyCtx* ctx) {
  RsaPkeyCtxData* d = data_of(ctx);
  if (d == nullptr) return;
  bignum_free(d->gen_pub_exponent);
  mem_free(d->scratch);
  mem_free(d->oaep_label);
  mem_free(d);
  ctx->data = nullptr;
}

// Rebuilds dst with defaults, then copies the settings. The exponent and label are duplicated so
// each context owns its own, while the work buffer is not copied and is reallocated on first use.
// On a failed duplicate, the partly filled data stays attached to dst.
int rsa_ctx_copy(PKeyCtx* dst, PKeyCtx* src) {
  if (!rsa_ctx_init(dst)) return 0;
  RsaPkeyCtxData* d = data_of(dst);
  const RsaPkeyCtxData* s = data_of(src);
  d->gen_bits = s->gen_bits;
  if (s->gen_pub_exponent != nullptr &&
      (d->gen_pub_exponent = bignum_dup(s->gen_pub_exponent)) == nullptr) {
    return 0;
  }
  d->padding_mode = s->padding_mode;
  d->md = s->md;
  d->mgf1_md = s->mgf1_md;
  d->pss_salt_len = s->pss_salt_len;
  d->pss_min_salt_len = s->pss_min_salt_len;
  if (s->oaep_label != nullptr) {
    d->oaep_label = static_cast<uint8_t*>(mem_dup(s->oaep_label, s->oaep_label_len));
    if (d->oaep_label == nullptr) return 0;
    d->oaep_label_len = s->oaep_label_len;
  }
  return 1;
}

// Stores each (event, counter) report in the context, then asks the context's callback whether
// to go on.
int progress_trampoline(int event, int n, BnGencb* cb) {
  auto* ctx = static_cast<PKeyCtx*>(cb->arg);
  ctx->progress_info[0] = event;
  ctx->progress_info[1] = n;
  return ctx->gen_callback(ctx);
}

// Generation takes its bits and exponent from the context. For RSA-PSS it also records the
// context's digests and salt as the new key's PSS parameters. The new key is freed when generation
// or assignment fails.
int rsa_ctx_keygen(PKeyCtx* ctx, EVP_PKEY* out) {
  RsaPkeyCtxData* d = data_of(ctx);
  if (d->gen_pub_exponent == nullptr) {
    d->gen_pub_exponent = bignum_new();
    if (d->gen_pub_exponent == nullptr || !bn_set_word(d->gen_pub_exponent, 65537)) return 0;
  }
  RsaKey* rsa = rsa_new();
  if (rsa == nullptr) return 0;
  // Progress reports reach the context's callback only when it has one.
  BnGencb progress{1, ctx, progress_trampoline};
  if (!rsa_generate_key(rsa, d->gen_bits, d->gen_pub_exponent,
                        ctx->gen_callback != nullptr ? &progress : nullptr, 0)) {
    rsa_free(rsa);
    return 0;
  }
  if (ctx_type(ctx) == EVP_PKEY_RSA_PSS) {
    if (!rsa_pss_params_create(d->md, d->mgf1_md, d->pss_salt_len, &rsa->pss_params) ||
        !pkey_assign(out, EVP_PKEY_RSA_PSS, rsa)) {
      rsa_free(rsa);
      return 0;
    }
    return 1;
  }
  if (!evp_pkey_assign_rsa(out, rsa)) {
    rsa_free(rsa);
    return 0;
  }
  return 1;
}

int rsa_ctx_sign(PKeyCtx* ctx, uint8_t* sig, size_t* sig_len, const uint8_t* in, size_t in_len) {
  RsaPkeyCtxData* d = data_of(ctx);
  RsaKey* rsa = rsa_of(ctx->pkey);
  const size_t k = ctx_k(ctx);
  // A non-negative result from size_query_or_room ends the call with that result. Signing
  // continues only on a negative result, with *sig_len then giving the room in sig.
  if (const int done = pkey_hooks::size_query_or_room(sig, sig_len, k); done >= 0) return done;
  // Without a digest, the input is padded and signed as given, under the current padding mode.
  if (d->md == nullptr)
    return rsa_sign_raw(rsa, sig_len, sig, *sig_len, in, in_len, d->padding_mode);
  if (d->padding_mode == RSA_PKCS1_PADDING) {
    unsigned len = 0;
    // The PKCS #1 v1.5 signer reports its length through an unsigned, which is copied back into
    // the size_t.
    if (!rsa_sign_pkcs1(d->md->id, in, in_len, sig, &len, rsa)) return 0;
    *sig_len = len;
    return 1;
  }
  if (d->padding_mode == RSA_PKCS1_PSS_PADDING) {
    return rsa_sign_pss_mgf1(rsa, sig_len, sig, *sig_len, in, in_len, d->md, d->mgf1_md,
                             d->pss_salt_len);
  }
  // Other padding modes with a digest set fail.
  return 0;
}

int rsa_ctx_verify(PKeyCtx* ctx, const uint8_t* sig, size_t sig_len, const uint8_t* in,
                   size_t in_len) {
  RsaPkeyCtxData* d = data_of(ctx);
  RsaKey* rsa = rsa_of(ctx->pkey);
  const size_t k = ctx_k(ctx);
  // Raw verification recovers the payload into the work buffer, then requires it to equal in
  // exactly: the same length and a constant-time byte match.
  if (d->md == nullptr) {
    size_t out_len = 0;
    if (!ensure_scratch(ctx) ||
        !rsa_verify_raw(rsa, &out_len, d->scratch, k, sig, sig_len, d->padding_mode)) {
      return 0;
    }
    return out_len == in_len && mem_ct_compare(d->scratch, in, in_len) == 0;
  }
  if (d->padding_mode == RSA_PKCS1_PADDING) {
    return rsa_verify_pkcs1(d->md->id, in, in_len, sig, sig_len, rsa);
  }
  if (d->padding_mode == RSA_PKCS1_PSS_PADDING) {
    return rsa_verify_pss_mgf1(rsa, in, in_len, d->md, d->mgf1_md, d->pss_salt_len, sig, sig_len);
  }
  return 0;
}

// Signature recovery: the padded block as is, or with a digest set the signed digest of a
// PKCS #1 v1.5 signature whose DigestInfo prefix names that digest.
int rsa_ctx_verify_recover(PKeyCtx* ctx, uint8_t* out, size_t* out_len, const uint8_t* sig,
                           size_t sig_len) {
  RsaPkeyCtxData* d = data_of(ctx);
  RsaKey* rsa = rsa_of(ctx->pkey);
  const size_t k = ctx_k(ctx);
  if (const int done = pkey_hooks::size_query_or_room(out, out_len, k); done >= 0) return done;
  if (d->md == nullptr) {
    return rsa_verify_raw(rsa, out_len, out, *out_len, sig, sig_len, d->padding_mode);
  }
  // Recovery with a digest works only under PKCS #1 v1.5 padding.
  if (d->padding_mode != RSA_PKCS1_PADDING || !ensure_scratch(ctx)) return 0;
  const size_t hash_len = d->md->md_size;
  // The DigestInfo is built over a zero-filled digest only to learn its prefix and total length;
  // the digest bytes themselves are never compared. Digests longer than 64 bytes are refused.
  uint8_t zeros[64] = {};
  if (hash_len > sizeof(zeros)) return 0;
  uint8_t* prefix = nullptr;
  size_t prefix_len = 0;
  int allocated = 0;
  if (!rsa_digest_info_encode(&prefix, &prefix_len, &allocated, d->md->id, zeros, hash_len)) {
    return 0;
  }
  size_t rec_len = 0;
  // The recovered block must be exactly as long as the encoding and must match every byte before
  // the digest. For a 32-byte digest and a 51-byte encoding, bytes 0..18 are compared and bytes
  // 19..50 are copied to out.
  int ok = rsa_verify_raw(rsa, &rec_len, d->scratch, k, sig, sig_len, RSA_PKCS1_PADDING) &&
           rec_len == prefix_len && mem_ct_compare(d->scratch, prefix, prefix_len - hash_len) == 0;
  if (ok) {
    std::memcpy(out, d->scratch + prefix_len - hash_len, hash_len);
    *out_len = hash_len;
  }
  // The encoder reports through allocated whether prefix is a new buffer that must be freed.
  if (allocated) mem_free(prefix);
  return ok;
}

int rsa_ctx_encrypt(PKeyCtx* ctx, uint8_t* out, size_t* out_len, const uint8_t* in, size_t in_len) {
  RsaPkeyCtxData* d = data_of(ctx);
  RsaKey* rsa = rsa_of(ctx->pkey);
  const size_t k = ctx_k(ctx);
  if (const int done = pkey_hooks::size_query_or_room(out, out_len, k); done >= 0) return done;
  // Modes other than OAEP are padded inside the RSA layer.
  if (d->padding_mode != RSA_PKCS1_OAEP_PADDING) {
    return rsa_encrypt_with_padding(rsa, out_len, out, *out_len, in, in_len, d->padding_mode);
  }
  // OAEP is encoded here into a k-byte block in the work buffer, using the label and both digests.
  // That block is then encrypted with no further padding.
  return ensure_scratch(ctx) &&
         rsa_oaep_encode(d->scratch, k, in, in_len, d->oaep_label, d->oaep_label_len, d->md,
                         d->mgf1_md) &&
         rsa_encrypt_with_padding(rsa, out_len, out, *out_len, d->scratch, k, RSA_NO_PADDING);
}

int rsa_ctx_decrypt(PKeyCtx* ctx, uint8_t* out, size_t* out_len, const uint8_t* in, size_t in_len) {
  RsaPkeyCtxData* d = data_of(ctx);
  RsaKey* rsa = rsa_of(ctx->pkey);
  const size_t k = ctx_k(ctx);
  if (const int done = pkey_hooks::size_query_or_room(out, out_len, k); done >= 0) return done;
  if (d->padding_mode != RSA_PKCS1_OAEP_PADDING) {
    return rsa_decrypt_with_padding(rsa, out_len, out, *out_len, in, in_len, d->padding_mode);
  }
  // Decryption reverses the order: a raw decrypt into the work buffer, then OAEP decoding into
  // out.
  size_t raw_len = 0;
  return ensure_scratch(ctx) &&
         rsa_decrypt_with_padding(rsa, &raw_len, d->scratch, k, in, in_len, RSA_NO_PADDING) &&
         rsa_oaep_decode(out, out_len, *out_len, d->scratch, raw_len, d->oaep_label,
                         d->oaep_label_len, d->md, d->mgf1_md);
}

// Applies a key's fixed PSS parameters to a signing or verifying context.
int rsa_pss_ctx_setup(PKeyCtx* ctx) {
  // Runs before signing and verifying on RSA-PSS contexts. A key without PSS parameters leaves the
  // context unrestricted. Otherwise the key's digests and salt are loaded, and the salt also
  // becomes the floor.
  if (ctx->pkey == nullptr) return 0;
  RsaKey* rsa = rsa_of(ctx->pkey);
  if (rsa->pss_params == nullptr) return 1;
  const DigestMethod* md = nullptr;
  const DigestMethod* mgf1 = nullptr;
  int salt = 0;
  if (!rsa_pss_params_get_digests(rsa->pss_params, &md, &mgf1, &salt)) return 0;
  // Largest salt the key allows: k minus the digest size minus 2, and one less when the modulus
  // bit count is 1 mod 8. For 2048 bits with a 32-byte digest: 256 - 32 - 2 = 222. For 2049 bits
  // with k = 257 it is 223, then 222.
  long max_salt = static_cast<long>(ctx_k(ctx)) - static_cast<long>(md->md_size) - 2;
  if ((rsa_bits(rsa) & 7) == 1) max_salt--;
  if (salt > max_salt) {
    EVP_PUSH(EVP_R_INVALID_PSS_SALT_LEN);
    return 0;
  }
  RsaPkeyCtxData* d = data_of(ctx);
  d->md = md;
  d->mgf1_md = mgf1;
  d->pss_salt_len = salt;
  d->pss_min_salt_len = salt;
  return 1;
}

// True once rsa_pss_ctx_setup has loaded key parameters into an RSA-PSS context; plain RSA
// contexts are never restricted.
bool pss_restricted(PKeyCtx* ctx) {
  return ctx_type(ctx) == EVP_PKEY_RSA_PSS && data_of(ctx)->pss_min_salt_len != -1;
}

int rsa_ctx_ctrl(PKeyCtx* ctx, int command, int p1, void* p2) {
  RsaPkeyCtxData* d = data_of(ctx);
  switch (command) {
    case EVP_PKEY_CTRL_MD: {
      auto* md = static_cast<const DigestMethod*>(p2);
      // A digest cannot be combined with no padding. Once restricted, the digest can only be set
      // again to the key's own digest, matched by id.
      if (md != nullptr && d->padding_mode == RSA_NO_PADDING) {
        EVP_PUSH(EVP_R_INVALID_PADDING_MODE);
        return 0;
      }
      if (pss_restricted(ctx) && (md == nullptr || d->md == nullptr || md->id != d->md->id)) {
        EVP_PUSH(EVP_R_INVALID_PSS_MD);
        return 0;
      }
      d->md = md;
      return 1;
    }
    // The get commands write through p2, which must point at a variable of the matching type.
    case EVP_PKEY_CTRL_GET_MD:
      *static_cast<const DigestMethod**>(p2) = d->md;
      return 1;
    case EVP_PKEY_CTRL_RSA_PADDING: {
      // Only four modes are known. "None" requires that no digest is set, PSS requires a sign or
      // verify operation, and OAEP an encrypt or decrypt one. RSA-PSS contexts accept PSS only.
      const int mode = p1;
      bool ok = mode == RSA_PKCS1_PADDING || mode == RSA_NO_PADDING ||
                mode == RSA_PKCS1_OAEP_PADDING || mode == RSA_PKCS1_PSS_PADDING;
      if (ok && mode == RSA_NO_PADDING && d->md != nullptr) {
        EVP_PUSH(EVP_R_INVALID_PADDING_MODE);
        ok = false;
      }
      if (ok && mode == RSA_PKCS1_PSS_PADDING &&
          (ctx->operation & (EVP_PKEY_OP_SIGN | EVP_PKEY_OP_VERIFY)) == 0) {
        ok = false;
      }
      if (ok && mode == RSA_PKCS1_OAEP_PADDING &&
          (ctx->operation & (EVP_PKEY_OP_ENCRYPT | EVP_PKEY_OP_DECRYPT)) == 0) {
        ok = false;
      }
      if (ok && ctx_type(ctx) == EVP_PKEY_RSA_PSS && mode != RSA_PKCS1_PSS_PADDING) ok = false;
      if (!ok) {
        EVP_PUSH(EVP_R_ILLEGAL_OR_UNSUPPORTED_PADDING_MODE);
        return 0;
      }
      // PSS and OAEP get SHA-1 as their digest when none has been chosen yet; an existing digest
      // is kept.
      if ((mode == RSA_PKCS1_OAEP_PADDING || mode == RSA_PKCS1_PSS_PADDING) && d->md == nullptr) {
        d->md = md_sha1();
      }
      d->padding_mode = mode;
      return 1;
    }
    case EVP_PKEY_CTRL_GET_RSA_PADDING:
      *static_cast<int*>(p2) = d->padding_mode;
      return 1;
    // Requires PSS padding. Values below RSA_PSS_SALTLEN_AUTO fail without pushing an error. On a
    // restricted context, a digest-sized salt is refused when the floor exceeds the digest size,
    // and a fixed length below the floor is refused; other negative special values pass.
    case EVP_PKEY_CTRL_RSA_PSS_SALTLEN:
      if (d->padding_mode != RSA_PKCS1_PSS_PADDING) {
        EVP_PUSH(EVP_R_INVALID_PSS_SALTLEN);
        return 0;
      }
      if (p1 < RSA_PSS_SALTLEN_AUTO) return 0;
      if (pss_restricted(ctx)) {
        const int min = d->pss_min_salt_len;
        if ((p1 == RSA_PSS_SALTLEN_DIGEST && d->md != nullptr &&
             min > static_cast<int>(d->md->md_size)) ||
            (p1 >= 0 && p1 < min)) {
          EVP_PUSH(EVP_R_INVALID_PSS_SALTLEN);
          return 0;
        }
      }
      d->pss_salt_len = p1;
      return 1;
    case EVP_PKEY_CTRL_GET_RSA_PSS_SALTLEN:
      if (d->padding_mode != RSA_PKCS1_PSS_PADDING) {
        EVP_PUSH(EVP_R_INVALID_PSS_SALTLEN);
        return 0;
      }
      *static_cast<int*>(p2) = d->pss_salt_len;
      return 1;
    case EVP_PKEY_CTRL_RSA_KEYGEN_BITS:
      // Key sizes below 256 bits are refused.
      if (p1 < 256) {
        EVP_PUSH(EVP_R_INVALID_KEYBITS);
        return 0;
      }
      d->gen_bits = p1;
      return 1;
    case EVP_PKEY_CTRL_RSA_KEYGEN_PUBEXP:
      // The context takes ownership of the BigNum in p2 and frees the previous one. A null p2
      // fails with no change.
      if (p2 == nullptr) return 0;
      bignum_free(d->gen_pub_exponent);
      d->gen_pub_exponent = static_cast<BigNum*>(p2);
      return 1;
    // The OAEP digest shares the field with the signing digest, so setting one changes the other.
    case EVP_PKEY_CTRL_RSA_OAEP_MD:
    case EVP_PKEY_CTRL_GET_RSA_OAEP_MD:
      if (d->padding_mode != RSA_PKCS1_OAEP_PADDING) {
        EVP_PUSH(EVP_R_INVALID_PADDING_MODE);
        return 0;
      }
      if (command == EVP_PKEY_CTRL_GET_RSA_OAEP_MD) {
        *static_cast<const DigestMethod**>(p2) = d->md;
      } else {
        d->md = static_cast<const DigestMethod*>(p2);
      }
      return 1;
    case EVP_PKEY_CTRL_RSA_MGF1_MD:
    case EVP_PKEY_CTRL_GET_RSA_MGF1_MD: {
      // Allowed only under OAEP or PSS padding. On a restricted context, only the key's own MGF1
      // digest can be set.
      if (d->padding_mode != RSA_PKCS1_OAEP_PADDING && d->padding_mode != RSA_PKCS1_PSS_PADDING) {
        EVP_PUSH(EVP_R_INVALID_MGF1_MD);
        return 0;
      }
      if (command == EVP_PKEY_CTRL_GET_RSA_MGF1_MD) {
        *static_cast<const DigestMethod**>(p2) = d->mgf1_md != nullptr ? d->mgf1_md : d->md;
        return 1;
      }
      auto* md = static_cast<const DigestMethod*>(p2);
      if (pss_restricted(ctx) &&
          (md == nullptr || d->mgf1_md == nullptr || md->id != d->mgf1_md->id)) {
        EVP_PUSH(EVP_R_INVALID_MGF1_MD);
        return 0;
      }
      d->mgf1_md = md;
      return 1;
    }
    case EVP_PKEY_CTRL_RSA_OAEP_LABEL: {
      // Requires OAEP padding. On success the previous label is freed and the new one is kept
      // without copying.
      if (d->padding_mode != RSA_PKCS1_OAEP_PADDING) {
        EVP_PUSH(EVP_R_INVALID_PADDING_MODE);
        return 0;
      }
      // The pointer is a (label, length) pair whose label buffer the context takes over.
      auto* pair = static_cast<std::pair<uint8_t*, size_t>*>(p2);
      mem_free(d->oaep_label);
      d->oaep_label = pair->first;
      d->oaep_label_len = pair->second;
      return 1;
    }
    case EVP_PKEY_CTRL_GET_RSA_OAEP_LABEL:
      if (d->padding_mode != RSA_PKCS1_OAEP_PADDING) {
        EVP_PUSH(EVP_R_INVALID_PADDING_MODE);
        return 0;
      }
      // The CBS views the context's own buffer, which stays valid until the label is replaced or
      // the context is cleaned up.
      cbs_init(static_cast<CBS*>(p2), d->oaep_label, d->oaep_label_len);
      return 1;
    // Unknown commands return 0, while the string control returns -2 for unknown names.
    default:
      EVP_PUSH(EVP_R_COMMAND_NOT_SUPPORTED);
      return 0;
  }
}

int rsa_ctx_ctrl_str(PKeyCtx* ctx, const char* name, const char* value) {
  if (value == nullptr) {
    RSA_PUSH(RSA_R_VALUE_MISSING);
    return 0;
  }
  // Both "oaep" and "oeap" select OAEP. An unknown mode name gives -2.
  if (std::strcmp(name, "rsa_padding_mode") == 0) {
    int mode;
    if (std::strcmp(value, "pkcs1") == 0) {
      mode = RSA_PKCS1_PADDING;
    } else if (std::strcmp(value, "none") == 0) {
      mode = RSA_NO_PADDING;
    } else if (std::strcmp(value, "oaep") == 0 || std::strcmp(value, "oeap") == 0) {
      mode = RSA_PKCS1_OAEP_PADDING;
    } else if (std::strcmp(value, "pss") == 0) {
      mode = RSA_PKCS1_PSS_PADDING;
    } else {
      RSA_PUSH(RSA_R_UNKNOWN_PADDING_TYPE);
      return -2;
    }
    return pkey_ctx_set_rsa_padding(ctx, mode);
  }
  if (std::strcmp(name, "rsa_pss_saltlen") == 0) {
    long salt;
    // "digest" and "-1" select a digest-sized salt. Any other text must start with a decimal
    // number in 0..0x7FFFFFFF.
    if (std::strcmp(value, "digest") == 0 || std::strcmp(value, "-1") == 0) {
      salt = RSA_PSS_SALTLEN_DIGEST;
    } else {
      char* end = nullptr;
      salt = std::strtol(value, &end, 10);
      if (end == value || salt < 0 || salt > 0x7FFFFFFF) {
        EVP_PUSH(EVP_R_NO_PARAMETERS_SET);
        return -2;
      }
    }
    return pkey_ctx_set_rsa_pss_saltlen(ctx, static_cast<int>(salt));
  }
  if (std::strcmp(name, "rsa_keygen_bits") == 0) {
    char* end = nullptr;
    long bits = std::strtol(value, &end, 10);
    // The bit count must be positive and fit an int; the 256-bit floor is left to the control.
    if (end == value || bits <= 0 || bits > 0x7FFFFFFF) {
      EVP_PUSH(EVP_R_NO_PARAMETERS_SET);
      return -2;
    }
    return pkey_ctx_ctrl(ctx, -1, EVP_PKEY_OP_KEYGEN, EVP_PKEY_CTRL_RSA_KEYGEN_BITS,
                         static_cast<int>(bits), nullptr);
  }
  if (std::strcmp(name, "rsa_keygen_pubexp") == 0) {
    BigNum* e = nullptr;
    if (!bn_asc2bn(&e, value)) return -2;
    // The parsed exponent passes to the context only on success; on failure it is freed here.
    const int ret =
        pkey_ctx_ctrl(ctx, -1, EVP_PKEY_OP_KEYGEN, EVP_PKEY_CTRL_RSA_KEYGEN_PUBEXP, 0, e);
    if (ret <= 0) bignum_free(e);
    return ret;
  }
  if (std::strcmp(name, "rsa_mgf1_md") == 0) {
    return pkey_ctx_md(ctx, 0xF8, EVP_PKEY_CTRL_RSA_MGF1_MD, value);
  }
  if (std::strcmp(name, "rsa_oaep_md") == 0) {
    return pkey_ctx_md(ctx, EVP_PKEY_OP_ENCRYPT | EVP_PKEY_OP_DECRYPT, EVP_PKEY_CTRL_RSA_OAEP_MD,
                       value);
  }
  if (std::strcmp(name, "rsa_oaep_label") == 0) {
    std::pair<uint8_t*, size_t> label{nullptr, 0};
    // The decoded hex label goes to the context on success and is freed here otherwise.
    label.first = hex_to_bytes(value, &label.second);
    if (label.first == nullptr) return 0;
    const int ret = pkey_ctx_ctrl(ctx, EVP_PKEY_RSA, EVP_PKEY_OP_ENCRYPT | EVP_PKEY_OP_DECRYPT,
                                  EVP_PKEY_CTRL_RSA_OAEP_LABEL, 0, &label);
    if (ret <= 0) mem_free(label.first);
    return ret;
  }
  // Unknown names give -2.
  return -2;
}

// Positional table; RSA contexts also fill verify-recover, encrypt and decrypt.
const PKeyCtxMethod kRsaCtxMethod = {
    EVP_PKEY_RSA,    rsa_ctx_init,    rsa_ctx_copy, rsa_ctx_cleanup, rsa_ctx_keygen,
    nullptr,         rsa_ctx_sign,    nullptr,      rsa_ctx_verify,  rsa_ctx_verify_recover,
    rsa_ctx_encrypt, rsa_ctx_decrypt, nullptr,      rsa_ctx_ctrl,    rsa_ctx_ctrl_str};

// RSA-PSS contexts run rsa_pss_ctx_setup in the slots just before sign and verify, and have no
// verify-recover, encrypt or decrypt hooks.
const PKeyCtxMethod kRsaPssCtxMethod = {
    EVP_PKEY_RSA_PSS,  rsa_ctx_init, rsa_ctx_copy,      rsa_ctx_cleanup, rsa_ctx_keygen,
    rsa_pss_ctx_setup, rsa_ctx_sign, rsa_pss_ctx_setup, rsa_ctx_verify,  nullptr,
    nullptr,           nullptr,      nullptr,           rsa_ctx_ctrl,    rsa_ctx_ctrl_str};

}  // namespace

const KeyMethod* rsa_key_method() { return &kRsaKeyMethod; }
const KeyMethod* rsa_pss_key_method() { return &kRsaPssKeyMethod; }
const PKeyCtxMethod* rsa_pkey_ctx_method() { return &kRsaCtxMethod; }
const PKeyCtxMethod* rsa_pss_pkey_ctx_method() { return &kRsaPssCtxMethod; }

}  // namespace crypto
