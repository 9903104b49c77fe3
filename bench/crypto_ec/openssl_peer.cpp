/*
 * Wraps OpenSSL's curve operations so that only the operation itself is timed.
 * openssl_curve_op_new makes the keys and contexts, and for the signature and verification ops it
 * also makes one signature. openssl_curve_op_run then repeats the chosen op on that state, and
 * openssl_curve_op_free releases it. Calls must go in that order, on one object.
 */
#include "crypto_ec/openssl_peer.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

struct OpenSslCurveOp {
  std::string op;
  EVP_PKEY* key = nullptr;
  EVP_PKEY* peer = nullptr;
  EVP_PKEY_CTX* ctx = nullptr;
  EVP_MD_CTX* md_ctx = nullptr;
  // The 32 bytes signed as a digest for ECDSA, and as the message for Ed25519.
  std::vector<unsigned char> digest = std::vector<unsigned char>(32, 0x42);
  std::vector<unsigned char> sig;
  // Scratch output for signatures and shared secrets; each call passes its full size as the
  // length.
  unsigned char out[200];
};

namespace {

EVP_PKEY* keygen(const char* type, const char* curve) {
  // A non-null curve gives an EC key on that named curve; otherwise the key type is looked up by
  // name.
  if (curve != nullptr) return EVP_EC_gen(curve);
  return EVP_PKEY_Q_keygen(nullptr, nullptr, type);
}

void must(int ok) {
  // EVP calls report failure as 0 or a negative value, so setup failures abort rather than get
  // timed.
  if (ok <= 0) std::abort();
}

}  // namespace

OpenSslCurveOp* openssl_curve_op_new(const char* op, const char* curve) {
  auto* o = new OpenSslCurveOp;
  o->op = op;
  // `ec` holds for "ecdsa_sign", "ecdsa_verify" and "ecdh". Without it, "x25519" picks X25519 and
  // every other op picks ED25519.
  const bool ec = std::strncmp(op, "ecd", 3) == 0;
  const char* type = o->op == "x25519" ? "X25519" : "ED25519";
  o->key = keygen(type, ec ? curve : nullptr);
  if (o->op == "ecdsa_sign" || o->op == "ecdsa_verify") {
    o->ctx = EVP_PKEY_CTX_new(o->key, nullptr);
    must(EVP_PKEY_sign_init(o->ctx));
    size_t len = sizeof(o->out);
    must(EVP_PKEY_sign(o->ctx, o->out, &len, o->digest.data(), o->digest.size()));
    o->sig.assign(o->out, o->out + len);
    // The context is switched from signing to verifying, so that run can verify the signature just
    // made.
    if (o->op == "ecdsa_verify") must(EVP_PKEY_verify_init(o->ctx));
  } else if (o->op == "ecdh" || o->op == "x25519") {
    o->peer = keygen(type, ec ? curve : nullptr);
    o->ctx = EVP_PKEY_CTX_new(o->key, nullptr);
    must(EVP_PKEY_derive_init(o->ctx));
    must(EVP_PKEY_derive_set_peer(o->ctx, o->peer));
  } else {
    // The Ed25519 path signs the message in one call, with no separate digest.
    o->md_ctx = EVP_MD_CTX_new();
    size_t len = sizeof(o->out);
    must(EVP_DigestSignInit(o->md_ctx, nullptr, nullptr, nullptr, o->key));
    must(EVP_DigestSign(o->md_ctx, o->out, &len, o->digest.data(), o->digest.size()));
    o->sig.assign(o->out, o->out + len);
  }
  return o;
}

int openssl_curve_op_run(OpenSslCurveOp* o) {
  // Reset on each call, because sign and derive overwrite it with the length written.
  size_t len = sizeof(o->out);
  if (o->op == "ecdsa_sign") {
    return EVP_PKEY_sign(o->ctx, o->out, &len, o->digest.data(), o->digest.size());
  }
  if (o->op == "ecdsa_verify") {
    return EVP_PKEY_verify(o->ctx, o->sig.data(), o->sig.size(), o->digest.data(),
                           o->digest.size());
  }
  if (o->op == "ecdh" || o->op == "x25519") return EVP_PKEY_derive(o->ctx, o->out, &len);
  if (o->op == "ed25519_sign") {
    // The context is reset and re-initialised before each call, so each timed Ed25519 operation
    // includes its init.
    EVP_MD_CTX_reset(o->md_ctx);
    if (EVP_DigestSignInit(o->md_ctx, nullptr, nullptr, nullptr, o->key) <= 0) return 0;
    return EVP_DigestSign(o->md_ctx, o->out, &len, o->digest.data(), o->digest.size());
  }
  // Any op not matched above is treated as "ed25519_verify".
  EVP_MD_CTX_reset(o->md_ctx);
  if (EVP_DigestVerifyInit(o->md_ctx, nullptr, nullptr, nullptr, o->key) <= 0) return 0;
  return EVP_DigestVerify(o->md_ctx, o->sig.data(), o->sig.size(), o->digest.data(),
                          o->digest.size());
}

void openssl_curve_op_free(OpenSslCurveOp* o) {
  // OpenSSL's free functions ignore null, so fields never set by this op need no check.
  EVP_PKEY_CTX_free(o->ctx);
  EVP_MD_CTX_free(o->md_ctx);
  EVP_PKEY_free(o->key);
  EVP_PKEY_free(o->peer);
  delete o;
}
