#pragma once
// Operation methods of the curve key types (EC 408, X25519 948, Ed25519 949, Ed25519ph 997) in
// the slot order of the library's public-key method table, over a small context record. The
// public-key framework adopts these by pointing its own method table slots at the same routines
// (the context record maps onto its operation context: method, operation code, key, peer key,
// method data); until then tests and callers drive them through CurvePkeyCtx directly.

#include <cstddef>
#include <cstdint>

#include "crypto/ec/ec.h"

namespace crypto {

inline constexpr int PKEY_EC = 408;
inline constexpr int PKEY_X25519 = 948;
inline constexpr int PKEY_ED25519 = 949;
inline constexpr int PKEY_ED25519PH = 997;

// Operation codes held in the context (one at a time).
inline constexpr int PKEY_OP_KEYGEN = 4;
inline constexpr int PKEY_OP_SIGN = 8;
inline constexpr int PKEY_OP_VERIFY = 16;
inline constexpr int PKEY_OP_DERIVE = 256;
inline constexpr int PKEY_OP_PARAMGEN = 512;

// Control commands.
inline constexpr int PKEY_CTRL_MD = 1;        // p2: const DigestMethod*
inline constexpr int PKEY_CTRL_GET_MD = 2;    // p2: const DigestMethod**
inline constexpr int PKEY_CTRL_PEER_KEY = 3;  // p1 0 before, 1 after the peer is stored
// Ed25519ph reuses 3 and 4 for its context string (p2: CurveBytes*).
inline constexpr int PKEY_CTRL_SET_CONTEXT = 3;
inline constexpr int PKEY_CTRL_GET_CONTEXT = 4;
inline constexpr int PKEY_CTRL_EC_PARAMGEN_CURVE_NID = 4109;

// Reasons of the public-key routines (ERR_LIB_EVP) these methods record.
namespace pkey_reason {
inline constexpr int kBufferTooSmall = 100;
inline constexpr int kCommandNotSupported = 101;
inline constexpr int kDecodeError = 102;
inline constexpr int kIllegalOrUnsupportedPaddingMode = 109;
inline constexpr int kInvalidDigestType = 111;
inline constexpr int kInvalidOperation = 114;
inline constexpr int kKeysNotSet = 117;
inline constexpr int kNoOperationSet = 123;
inline constexpr int kNoParametersSet = 124;
inline constexpr int kNotAPrivateKey = 130;
inline constexpr int kInvalidSignature = 131;
inline constexpr int kInvalidParameters = 133;
inline constexpr int kInvalidPeerKey = 134;
inline constexpr int kInternalError = 68;
}  // namespace pkey_reason

// The shared 65-byte record of the 25519 key types. Ed25519/Ed25519ph: seed || public key.
// X25519: public value || private scalar (stored unclamped). has_private: 0 or 1.
struct Raw25519Key {
  uint8_t bytes[64];
  uint8_t has_private;
};

// Key data: `ec` for type 408, `raw` for the 25519 types.
struct CurveKey {
  int type = 0;
  EcKey ec;
  Raw25519Key raw{};
};

struct CurvePkeyMethod;

struct CurvePkeyCtx {
  const CurvePkeyMethod* method = nullptr;
  int operation = 0;
  CurveKey* key = nullptr;       // not owned
  CurveKey* peer_key = nullptr;  // not owned
  void* data = nullptr;          // method data, created by init / copy, released by cleanup
};

// A (pointer, length) pair for the Ed25519ph context-string controls.
struct CurveBytes {
  const uint8_t* data;
  size_t len;
};

// Slots in the framework's order; a null slot is not supported. Results: 1 success, 0 failure
// (ctrl: -2 unsupported; ctrl_str: -2 unknown name).
struct CurvePkeyMethod {
  int pkey_id;
  int (*init)(CurvePkeyCtx* ctx);
  int (*copy)(CurvePkeyCtx* dst, const CurvePkeyCtx* src);
  void (*cleanup)(CurvePkeyCtx* ctx);
  int (*keygen)(CurvePkeyCtx* ctx, CurveKey* out);
  int (*sign)(CurvePkeyCtx* ctx, uint8_t* sig, size_t* sig_len, const uint8_t* digest,
              size_t digest_len);
  int (*sign_message)(CurvePkeyCtx* ctx, uint8_t* sig, size_t* sig_len, const uint8_t* msg,
                      size_t msg_len);
  int (*verify)(CurvePkeyCtx* ctx, const uint8_t* sig, size_t sig_len, const uint8_t* digest,
                size_t digest_len);
  int (*verify_message)(CurvePkeyCtx* ctx, const uint8_t* sig, size_t sig_len, const uint8_t* msg,
                        size_t msg_len);
  int (*derive)(CurvePkeyCtx* ctx, uint8_t* out, size_t* out_len);
  int (*paramgen)(CurvePkeyCtx* ctx, CurveKey* out);
  int (*ctrl)(CurvePkeyCtx* ctx, int command, int p1, void* p2);
  int (*ctrl_str)(CurvePkeyCtx* ctx, const char* name, const char* value);
};

// The EC method (id 408): keygen, paramgen, DER ECDSA sign / strict verify, ECDH derive, ctrl
// (digest, curve), ctrl_str ("ec_paramgen_curve", "ec_param_enc").
const CurvePkeyMethod* ec_pkey_method();

// Builds a context for a method and runs its init slot (nullptr on failure); frees it again.
CurvePkeyCtx* curve_pkey_ctx_new(const CurvePkeyMethod* method, CurveKey* key);
void curve_pkey_ctx_free(CurvePkeyCtx* ctx);

}  // namespace crypto
