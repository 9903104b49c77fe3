// Ed25519, Ed25519ph and X25519 key methods, raw import / export and RFC 8410 public keys.
#include "crypto/curve25519/curve25519_pkey.h"

#include <cstring>
#include <new>

#include "crypto/bytestring/bytestring.h"
#include "crypto/core/err.h"
#include "crypto/core/mem.h"
#include "crypto/core/obj.h"
#include "crypto/curve25519/curve25519.h"
#include "crypto/digest/digest.h"

namespace crypto {

namespace {

// These bytes are the same contents as the ED25519 and X25519 rows of the object table.
constexpr uint8_t kOidEd25519[] = {0x2b, 0x65, 0x70};
constexpr uint8_t kOidX25519[] = {0x2b, 0x65, 0x6e};

// Pushes an EVP-library error and returns 0, so a caller can write return fail(reason).
int fail(int reason) {
  CRYPTO_PUT_ERROR(ERR_LIB_EVP, reason);
  return 0;
}

// Ed25519ph keys count as Ed keys here. A null key counts as neither type.
bool is_ed(const CurveKey* k) {
  return k != nullptr && (k->type == PKEY_ED25519 || k->type == PKEY_ED25519PH);
}
bool is_x(const CurveKey* k) { return k != nullptr && k->type == PKEY_X25519; }

// Offsets of the halves in the record.
const uint8_t* public_half(const CurveKey* k) {
  // Layout of the 64 raw bytes: X25519 keeps the public key first and the private key at offset
  // 32, while Ed keys keep the private part first and the public key at offset 32.
  return k->type == PKEY_X25519 ? k->raw.bytes : k->raw.bytes + 32;
}
const uint8_t* private_half(const CurveKey* k) {
  return k->type == PKEY_X25519 ? k->raw.bytes + 32 : k->raw.bytes;
}

// Drops any EC state and wipes the old record before the new one, including its has_private flag,
// is copied in.
void install(CurveKey* key, int type, const Raw25519Key& raw) {
  ec_key_clear(&key->ec);
  mem_cleanse(&key->raw, sizeof(key->raw));
  key->type = type;
  key->raw = raw;
}

// Methods without per-context data have nothing to copy.
int copy_returns_one(CurvePkeyCtx*, const CurvePkeyCtx*) { return 1; }

// ---- Ed25519
// --------------------------------------------------------------------------------------

int ed25519_keygen(CurvePkeyCtx*, CurveKey* out) {
  // The stack copy holds private material, so it is wiped once install has copied it into the key.
  Raw25519Key raw{};
  uint8_t pub[32];
  ed25519_generate_key_pair(pub, raw.bytes);
  raw.has_private = 1;
  install(out, PKEY_ED25519, raw);
  mem_cleanse(&raw, sizeof(raw));
  return 1;
}

int ed25519_sign_msg(CurvePkeyCtx* ctx, uint8_t* sig, size_t* sig_len, const uint8_t* msg,
                     size_t msg_len) {
  // Signing needs an Ed key that holds its private half. A public-only key fails here.
  if (!is_ed(ctx->key) || !ctx->key->raw.has_private) return fail(pkey_reason::kNotAPrivateKey);
  // With a null buffer, the call only reports the signature size, 64 bytes.
  if (sig == nullptr) {
    *sig_len = 64;
    return 1;
  }
  if (*sig_len < 64) return fail(pkey_reason::kBufferTooSmall);
  if (!ed25519_sign_message(Ed25519Variant::kPure, sig, msg, msg_len, ctx->key->raw.bytes, nullptr,
                            0)) {
    return 0;
  }
  *sig_len = 64;
  return 1;
}

int ed25519_verify_msg(CurvePkeyCtx* ctx, const uint8_t* sig, size_t sig_len, const uint8_t* msg,
                       size_t msg_len) {
  // Wrong key type, wrong signature length and a bad signature all report the same
  // invalid-signature reason. Only the public half is used.
  if (!is_ed(ctx->key) || sig_len != 64 ||
      !ed25519_verify_signature(Ed25519Variant::kPure, msg, msg_len, sig, public_half(ctx->key),
                                nullptr, 0)) {
    return fail(pkey_reason::kInvalidSignature);
  }
  return 1;
}

// ---- Ed25519ph
// ------------------------------------------------------------------------------------

struct Ed25519phData {
  // Holds up to 255 context bytes, enforced by the set-context control.
  uint8_t context[256];
  uint64_t context_len;
};

int ph_init(CurvePkeyCtx* ctx) {
  // Value-initialization starts with an empty context.
  ctx->data = new (std::nothrow) Ed25519phData{};
  return ctx->data != nullptr;
}

int ph_copy(CurvePkeyCtx* dst, const CurvePkeyCtx* src) {
  auto* d = new (std::nothrow) Ed25519phData{};
  if (d == nullptr) return 0;
  // dst owns d before src is checked, so cleanup of dst frees it even when the copy fails.
  dst->data = d;
  if (src->data == nullptr) {
    CRYPTO_PUT_ERROR(ERR_LIB_CRYPTO, ERR_NULL_ARGUMENT);
    return 0;
  }
  *d = *static_cast<const Ed25519phData*>(src->data);
  return 1;
}

void ph_cleanup(CurvePkeyCtx* ctx) {
  auto* d = static_cast<Ed25519phData*>(ctx->data);
  // The context is wiped before it is freed. Deleting null does nothing.
  if (d != nullptr) mem_cleanse(d, sizeof(*d));
  delete d;
}

int ph_ctrl(CurvePkeyCtx* ctx, int command, int, void* p2) {
  auto* d = static_cast<Ed25519phData*>(ctx->data);
  switch (command) {
    case PKEY_CTRL_MD: {
      auto* md = static_cast<const DigestMethod*>(p2);
      // Only SHA-512 is accepted, and nothing is stored: the pre-hash step is fixed.
      if (md == nullptr || digest_method_id(md) != NID_sha512) {
        return fail(pkey_reason::kCommandNotSupported);
      }
      return 1;
    }
    case PKEY_CTRL_SET_CONTEXT: {
      auto* bytes = static_cast<const CurveBytes*>(p2);
      if (bytes == nullptr || d == nullptr || bytes->len > 255 ||
          (bytes->len != 0 && bytes->data == nullptr)) {
        return fail(pkey_reason::kInvalidParameters);
      }
      // Wipes the old context first, so a shorter new one leaves no trace of the old bytes. For
      // example, replacing 10 bytes with 3 leaves bytes 3..9 zero.
      mem_cleanse(d->context, 255);
      if (bytes->len != 0) std::memcpy(d->context, bytes->data, bytes->len);
      d->context_len = bytes->len;
      return 1;
    }
    case PKEY_CTRL_GET_CONTEXT: {
      auto* bytes = static_cast<CurveBytes*>(p2);
      if (bytes == nullptr || d == nullptr) return 0;
      // Returns a pointer into the context data, not a copy, so it stays valid only until the
      // context changes or the context data is cleaned up. An empty context gives null.
      bytes->data = d->context_len != 0 ? d->context : nullptr;
      bytes->len = d->context_len;
      return 1;
    }
    default:
      return fail(pkey_reason::kCommandNotSupported);
  }
}

int ph_sign(CurvePkeyCtx* ctx, uint8_t* sig, size_t* sig_len, const uint8_t* digest,
            size_t digest_len) {
  if (!is_ed(ctx->key) || !ctx->key->raw.has_private) return fail(pkey_reason::kNotAPrivateKey);
  // The size query happens before the context data is checked.
  if (sig == nullptr) {
    *sig_len = 64;
    return 1;
  }
  // A pre-hash shorter than 64 bytes is reported with the buffer-too-small reason.
  if (*sig_len < 64 || digest_len < 64) return fail(pkey_reason::kBufferTooSmall);
  auto* d = static_cast<Ed25519phData*>(ctx->data);
  if (d == nullptr) {
    CRYPTO_PUT_ERROR(ERR_LIB_CRYPTO, ERR_NULL_ARGUMENT);
    return 0;
  }
  // Only the first 64 bytes of a longer input are the pre-hash.
  if (!ed25519_sign_message(Ed25519Variant::kPrehash, sig, digest, 64, ctx->key->raw.bytes,
                            d->context, d->context_len)) {
    return 0;
  }
  *sig_len = 64;
  return 1;
}

int ph_verify(CurvePkeyCtx* ctx, const uint8_t* sig, size_t sig_len, const uint8_t* digest,
              size_t digest_len) {
  auto* d = static_cast<Ed25519phData*>(ctx->data);
  if (d == nullptr) {
    CRYPTO_PUT_ERROR(ERR_LIB_CRYPTO, ERR_NULL_ARGUMENT);
    return 0;
  }
  // The same rules as ph_sign apply: a 64-byte signature, at least 64 pre-hash bytes of which only
  // the first 64 are used, and the stored context.
  if (!is_ed(ctx->key) || sig_len != 64 || digest_len < 64 ||
      !ed25519_verify_signature(Ed25519Variant::kPrehash, digest, 64, sig, public_half(ctx->key),
                                d->context, d->context_len)) {
    return fail(pkey_reason::kInvalidSignature);
  }
  return 1;
}

// ---- X25519
// ---------------------------------------------------------------------------------------

int x25519_keygen(CurvePkeyCtx*, CurveKey* out) {
  Raw25519Key raw{};
  // Public key into bytes 0..31 and private key into 32..63, following the X25519 layout.
  x25519_generate_key_pair(raw.bytes, raw.bytes + 32);
  raw.has_private = 1;
  install(out, PKEY_X25519, raw);
  mem_cleanse(&raw, sizeof(raw));
  return 1;
}

int x25519_derive(CurvePkeyCtx* ctx, uint8_t* out, size_t* out_len) {
  // Both the own key and the peer key must be X25519, and only the own key needs its private half.
  if (!is_x(ctx->key) || !is_x(ctx->peer_key)) return fail(pkey_reason::kKeysNotSet);
  if (!ctx->key->raw.has_private) return fail(pkey_reason::kNotAPrivateKey);
  if (out == nullptr) {
    *out_len = 32;
    return 1;
  }
  if (*out_len < 32) return fail(pkey_reason::kBufferTooSmall);
  // A compute failure is reported as a bad peer key.
  if (!x25519_compute_shared(out, private_half(ctx->key), public_half(ctx->peer_key))) {
    return fail(pkey_reason::kInvalidPeerKey);
  }
  *out_len = 32;
  return 1;
}

int x25519_ctrl(CurvePkeyCtx*, int command, int, void*) {
  // The peer-key command is accepted without doing anything; every other command fails.
  if (command == PKEY_CTRL_PEER_KEY) return 1;
  return fail(pkey_reason::kCommandNotSupported);
}

// Positional initializers in the order of the CurvePkeyMethod fields. Ed25519 fills only copy,
// keygen, message signing and message verification.
const CurvePkeyMethod kEd25519 = {
    PKEY_ED25519,     nullptr, copy_returns_one,   nullptr, ed25519_keygen, nullptr,
    ed25519_sign_msg, nullptr, ed25519_verify_msg, nullptr, nullptr,        nullptr,
    nullptr};
// Ed25519ph has no keygen entry. Its init, copy and cleanup entries manage the context data, and
// its sign and verify entries take a pre-hash.
const CurvePkeyMethod kEd25519ph = {PKEY_ED25519PH, ph_init, ph_copy,   ph_cleanup, nullptr,
                                    ph_sign,        nullptr, ph_verify, nullptr,    nullptr,
                                    nullptr,        ph_ctrl, nullptr};
// X25519 fills copy, keygen, derive and ctrl.
const CurvePkeyMethod kX25519 = {PKEY_X25519, nullptr,     copy_returns_one, nullptr, x25519_keygen,
                                 nullptr,     nullptr,     nullptr,          nullptr, x25519_derive,
                                 nullptr,     x25519_ctrl, nullptr};

int set_priv(CurveKey* key, int type, const uint8_t* priv, size_t priv_len, const uint8_t* pub,
             size_t pub_len) {
  // Both halves must be exactly 32 bytes. A 31-byte private key fails before any derivation.
  if (priv_len != 32 || (pub != nullptr && pub_len != 32)) return fail(pkey_reason::kDecodeError);
  Raw25519Key raw{};
  uint8_t derived[32];
  // X25519 stores the private key at offset 32 and derives the public key into bytes 0..31. Ed
  // derives the whole pair from the 32-byte seed.
  if (type == PKEY_X25519) {
    std::memcpy(raw.bytes + 32, priv, 32);
    x25519_derive_public(raw.bytes, priv);
    std::memcpy(derived, raw.bytes, 32);
  } else {
    ed25519_key_pair_from_seed(derived, raw.bytes, priv);
  }
  raw.has_private = 1;
  // A supplied public key must equal the derived one. On a mismatch, the key is left unchanged and
  // the local copy is wiped.
  if (pub != nullptr && std::memcmp(pub, derived, 32) != 0) {
    mem_cleanse(&raw, sizeof(raw));
    return fail(pkey_reason::kDecodeError);
  }
  install(key, type, raw);
  mem_cleanse(&raw, sizeof(raw));
  return 1;
}

int set_pub(CurveKey* key, int type, const uint8_t* pub, size_t pub_len) {
  if (pub_len != 32) return fail(pkey_reason::kDecodeError);
  Raw25519Key raw{};
  // The private half stays zero and has_private stays 0, so the key can verify or act as a peer
  // but cannot sign or derive.
  std::memcpy(type == PKEY_X25519 ? raw.bytes : raw.bytes + 32, pub, 32);
  install(key, type, raw);
  return 1;
}

}  // namespace

const CurvePkeyMethod* ed25519_pkey_method() { return &kEd25519; }
const CurvePkeyMethod* ed25519ph_pkey_method() { return &kEd25519ph; }
const CurvePkeyMethod* x25519_pkey_method() { return &kX25519; }

int ed25519_set_priv_raw(CurveKey* key, const uint8_t* priv, size_t priv_len, const uint8_t* pub,
                         size_t pub_len) {
  return set_priv(key, PKEY_ED25519, priv, priv_len, pub, pub_len);
}
int ed25519_set_pub_raw(CurveKey* key, const uint8_t* pub, size_t pub_len) {
  return set_pub(key, PKEY_ED25519, pub, pub_len);
}
int x25519_set_priv_raw(CurveKey* key, const uint8_t* priv, size_t priv_len, const uint8_t* pub,
                        size_t pub_len) {
  return set_priv(key, PKEY_X25519, priv, priv_len, pub, pub_len);
}
int x25519_set_pub_raw(CurveKey* key, const uint8_t* pub, size_t pub_len) {
  return set_pub(key, PKEY_X25519, pub, pub_len);
}

// With a null out, only the length 32 is reported and *len is not read.
int raw25519_get_priv(const CurveKey* key, uint8_t* out, size_t* len) {
  if (!(is_ed(key) || is_x(key)) || !key->raw.has_private) {
    return fail(pkey_reason::kNotAPrivateKey);
  }
  if (out != nullptr) {
    if (*len < 32) return fail(pkey_reason::kBufferTooSmall);
    std::memcpy(out, private_half(key), 32);
  }
  *len = 32;
  return 1;
}

int raw25519_get_pub(const CurveKey* key, uint8_t* out, size_t* len) {
  // Public-only keys qualify here. A wrong type is reported as a decode error.
  if (!(is_ed(key) || is_x(key))) return fail(pkey_reason::kDecodeError);
  if (out != nullptr) {
    if (*len < 32) return fail(pkey_reason::kBufferTooSmall);
    std::memcpy(out, public_half(key), 32);
  }
  *len = 32;
  return 1;
}

int raw25519_pub_encode(const CurveKey* key, uint8_t* out, size_t out_cap, size_t* out_len) {
  if (!(is_ed(key) || is_x(key))) return fail(pkey_reason::kDecodeError);
  // Ed25519ph keys are encoded under the Ed25519 OID.
  const uint8_t* oid = is_x(key) ? kOidX25519 : kOidEd25519;
  CBB cbb, spki, alg, obj, bits;
  // Writes SEQUENCE { SEQUENCE { OID }, BIT STRING with 0 unused bits and 32 key bytes }, which is
  // 44 bytes in all: 2-byte header plus 7 for the algorithm plus 35 for the bit string. Any write
  // failure, such as a short buffer, is reported as buffer too small.
  if (!cbb_init_fixed(&cbb, out, out_cap) || !cbb_add_asn1(&cbb, &spki, CBS_ASN1_SEQUENCE) ||
      !cbb_add_asn1(&spki, &alg, CBS_ASN1_SEQUENCE) || !cbb_add_asn1(&alg, &obj, CBS_ASN1_OBJECT) ||
      !cbb_add_bytes(&obj, oid, 3) || !cbb_add_asn1(&spki, &bits, CBS_ASN1_BITSTRING) ||
      !cbb_add_u8(&bits, 0) || !cbb_add_bytes(&bits, public_half(key), 32) || !cbb_flush(&cbb)) {
    cbb_cleanup(&cbb);
    return fail(pkey_reason::kBufferTooSmall);
  }
  *out_len = cbb_len(&cbb);
  cbb_cleanup(&cbb);
  return 1;
}

int raw25519_pub_decode(CurveKey* key, const uint8_t* der, size_t der_len) {
  CBS in, spki, alg, oid, bits;
  uint8_t unused = 1;
  cbs_init(&in, der, der_len);
  // Rejects trailing bytes after the outer sequence or the key, algorithm parameters, nonzero
  // unused bits, and OIDs that are not 3 bytes long. set_pub then requires exactly 32 key bytes.
  if (!cbs_get_asn1(&in, &spki, CBS_ASN1_SEQUENCE) || in.len != 0 ||
      !cbs_get_asn1(&spki, &alg, CBS_ASN1_SEQUENCE) || !cbs_get_asn1(&alg, &oid, CBS_ASN1_OBJECT) ||
      alg.len != 0 ||  // no parameters
      !cbs_get_asn1(&spki, &bits, CBS_ASN1_BITSTRING) || spki.len != 0 ||
      !cbs_get_u8(&bits, &unused) || unused != 0 || oid.len != 3) {
    return fail(pkey_reason::kDecodeError);
  }
  if (std::memcmp(oid.data, kOidEd25519, 3) == 0) {
    // A decoded Ed key always gets the plain Ed25519 type, never Ed25519ph.
    return set_pub(key, PKEY_ED25519, bits.data, bits.len);
  }
  if (std::memcmp(oid.data, kOidX25519, 3) == 0) {
    return set_pub(key, PKEY_X25519, bits.data, bits.len);
  }
  return fail(pkey_reason::kDecodeError);
}

int raw25519_priv_encode(const CurveKey* key, bool with_public, uint8_t* out, size_t out_cap,
                         size_t* out_len) {
  if (!(is_ed(key) || is_x(key)) || !key->raw.has_private) {
    return fail(pkey_reason::kNotAPrivateKey);
  }
  const uint8_t* oid = is_x(key) ? kOidX25519 : kOidEd25519;
  CBB cbb, seq, alg, obj, outer, inner, pub;
  // Writes version 1 when the public key is included and 0 otherwise, then the algorithm, then the
  // private key as an OCTET STRING nested in an OCTET STRING. Without the public key this is 48
  // bytes.
  int ok = cbb_init_fixed(&cbb, out, out_cap) && cbb_add_asn1(&cbb, &seq, CBS_ASN1_SEQUENCE) &&
           cbb_add_asn1_uint64(&seq, with_public ? 1 : 0) &&
           cbb_add_asn1(&seq, &alg, CBS_ASN1_SEQUENCE) &&
           cbb_add_asn1(&alg, &obj, CBS_ASN1_OBJECT) && cbb_add_bytes(&obj, oid, 3) &&
           cbb_add_asn1(&seq, &outer, CBS_ASN1_OCTETSTRING) &&
           cbb_add_asn1(&outer, &inner, CBS_ASN1_OCTETSTRING) &&
           cbb_add_bytes(&inner, private_half(key), 32);
  if (ok && with_public) {
    // The [1] field holds a zero unused-bits byte and the 32-byte public key, which adds 35 bytes
    // for 83 in all.
    ok = cbb_add_asn1(&seq, &pub, CBS_ASN1_CONTEXT_SPECIFIC | 1) && cbb_add_u8(&pub, 0) &&
         cbb_add_bytes(&pub, public_half(key), 32);
  }
  if (!ok || !cbb_flush(&cbb)) {
    cbb_cleanup(&cbb);
    return fail(pkey_reason::kBufferTooSmall);
  }
  *out_len = cbb_len(&cbb);
  cbb_cleanup(&cbb);
  return 1;
}

int raw25519_priv_decode(CurveKey* key, const uint8_t* der, size_t der_len) {
  CBS in, seq, alg, oid, outer, inner, pub;
  // Starting at 2 means a version left unread would fail the version > 1 check.
  uint64_t version = 2;
  int has_pub = 0;
  uint8_t unused = 1;
  cbs_init(&in, der, der_len);
  if (!cbs_get_asn1(&in, &seq, CBS_ASN1_SEQUENCE) || in.len != 0 ||
      !cbs_get_asn1_uint64(&seq, &version) || version > 1 ||
      !cbs_get_asn1(&seq, &alg, CBS_ASN1_SEQUENCE) || !cbs_get_asn1(&alg, &oid, CBS_ASN1_OBJECT) ||
      alg.len != 0 || oid.len != 3 || !cbs_get_asn1(&seq, &outer, CBS_ASN1_OCTETSTRING) ||
      !cbs_get_asn1(&outer, &inner, CBS_ASN1_OCTETSTRING) || outer.len != 0 ||
      // Optional [0] attributes (skipped), then the [1] public key of version 1 only.
      !cbs_get_optional_asn1(&seq, nullptr, nullptr,
                             CBS_ASN1_CONTEXT_SPECIFIC | CBS_ASN1_CONSTRUCTED | 0) ||
      !cbs_get_optional_asn1(&seq, &pub, &has_pub, CBS_ASN1_CONTEXT_SPECIFIC | 1) ||
      (has_pub && (version != 1 || !cbs_get_u8(&pub, &unused) || unused != 0)) || seq.len != 0) {
    return fail(pkey_reason::kDecodeError);
  }
  int type;
  if (std::memcmp(oid.data, kOidEd25519, 3) == 0) {
    type = PKEY_ED25519;
  } else if (std::memcmp(oid.data, kOidX25519, 3) == 0) {
    type = PKEY_X25519;
  } else {
    return fail(pkey_reason::kDecodeError);
  }
  // set_priv checks that the private key is 32 bytes and the public key is 32 after its leading
  // byte, and that the public key matches the one derived from the private key.
  return set_priv(key, type, inner.data, inner.len, has_pub ? pub.data : nullptr,
                  has_pub ? pub.len : 0);
}

}  // namespace crypto
