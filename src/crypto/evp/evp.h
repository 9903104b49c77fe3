#pragma once
// The public-key framework: one reference-counted key object (EVP_PKEY) per key of any type,
// bound to the type's static KeyMethod (codecs and sizes), and operation contexts (PKeyCtx) bound
// to the type's PKeyCtxMethod (key generation, signing, verification, encryption, decryption,
// derivation, controls). Key types plug in by filling the two records; the generic checks (the
// operation state machine and the control gate) live here.
//
// Every routine returns 1 (or an object) on success and 0 (or nullptr) on failure, with one error
// recorded under ERR_LIB_EVP unless a hook recorded its own.

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace crypto {

struct CBB;
struct CBS;
struct DigestMethod;
struct RsaKey;

// Key type ids.
inline constexpr int EVP_PKEY_NONE = 0;
inline constexpr int EVP_PKEY_RSA = 6;
inline constexpr int EVP_PKEY_RSA_PSS = 912;
inline constexpr int EVP_PKEY_EC = 408;
inline constexpr int EVP_PKEY_X25519 = 948;
inline constexpr int EVP_PKEY_ED25519 = 949;
inline constexpr int EVP_PKEY_ED25519PH = 997;
inline constexpr int EVP_PKEY_DH = 28;
inline constexpr int EVP_PKEY_DSA = 116;
inline constexpr int EVP_PKEY_HMAC = 855;
inline constexpr int EVP_PKEY_HKDF = 969;
inline constexpr int EVP_PKEY_KEM = 970;
inline constexpr int EVP_PKEY_PQDSA = 993;

// Operation codes (bit values; masks are ORs of them).
inline constexpr int EVP_PKEY_OP_KEYGEN = 4;
inline constexpr int EVP_PKEY_OP_SIGN = 8;
inline constexpr int EVP_PKEY_OP_VERIFY = 16;
inline constexpr int EVP_PKEY_OP_VERIFYRECOVER = 32;
inline constexpr int EVP_PKEY_OP_ENCRYPT = 64;
inline constexpr int EVP_PKEY_OP_DECRYPT = 128;
inline constexpr int EVP_PKEY_OP_DERIVE = 256;
inline constexpr int EVP_PKEY_OP_PARAMGEN = 512;

// Control commands fixed by the framework (types define the rest).
inline constexpr int EVP_PKEY_CTRL_MD = 1;
inline constexpr int EVP_PKEY_CTRL_GET_MD = 2;
inline constexpr int EVP_PKEY_CTRL_PEER_KEY = 3;
inline constexpr int EVP_PKEY_CTRL_RSA_PADDING = 4097;
inline constexpr int EVP_PKEY_CTRL_GET_RSA_PADDING = 4098;
inline constexpr int EVP_PKEY_CTRL_RSA_PSS_SALTLEN = 4099;
inline constexpr int EVP_PKEY_CTRL_GET_RSA_PSS_SALTLEN = 4100;
inline constexpr int EVP_PKEY_CTRL_RSA_KEYGEN_BITS = 4101;
inline constexpr int EVP_PKEY_CTRL_RSA_KEYGEN_PUBEXP = 4102;
inline constexpr int EVP_PKEY_CTRL_RSA_OAEP_MD = 4103;
inline constexpr int EVP_PKEY_CTRL_GET_RSA_OAEP_MD = 4104;
inline constexpr int EVP_PKEY_CTRL_RSA_MGF1_MD = 4105;
inline constexpr int EVP_PKEY_CTRL_GET_RSA_MGF1_MD = 4106;
inline constexpr int EVP_PKEY_CTRL_RSA_OAEP_LABEL = 4107;
inline constexpr int EVP_PKEY_CTRL_GET_RSA_OAEP_LABEL = 4108;
inline constexpr int EVP_PKEY_CTRL_HKDF_MODE = 4110;
inline constexpr int EVP_PKEY_CTRL_DH_PAD = 4115;
inline constexpr int EVP_PKEY_CTRL_DH_PARAMGEN_PRIME_LEN = 4116;
inline constexpr int EVP_PKEY_CTRL_DH_PARAMGEN_GENERATOR = 4117;
inline constexpr int EVP_PKEY_CTRL_DSA_PARAMGEN_BITS = 4119;
inline constexpr int EVP_PKEY_CTRL_DSA_PARAMGEN_Q_BITS = 4120;
inline constexpr int EVP_PKEY_CTRL_DSA_PARAMGEN_MD = 4121;
inline constexpr int EVP_PKEY_CTRL_HKDF_MD = 4111;
inline constexpr int EVP_PKEY_CTRL_HKDF_KEY = 4112;
inline constexpr int EVP_PKEY_CTRL_HKDF_SALT = 4113;
inline constexpr int EVP_PKEY_CTRL_HKDF_INFO = 4114;

// Reasons of the public-key routines (library 6).
enum EvpReason : int {
  EVP_R_BUFFER_TOO_SMALL = 100,
  EVP_R_COMMAND_NOT_SUPPORTED = 101,
  EVP_R_DECODE_ERR = 102,
  EVP_R_DIFFERENT_KEY_TYPES = 103,
  EVP_R_DIFFERENT_PARAMETERS = 104,
  EVP_R_ENCODE_ERR = 105,
  EVP_R_EXPECTING_A_EC_KEY_KEY = 106,
  EVP_R_EXPECTING_AN_RSA_KEY = 107,
  EVP_R_EXPECTING_A_DSA_KEY = 108,
  EVP_R_ILLEGAL_OR_UNSUPPORTED_PADDING_MODE = 109,
  EVP_R_INVALID_DIGEST_TYPE = 111,
  EVP_R_INVALID_KEYBITS = 112,
  EVP_R_INVALID_MGF1_MD = 113,
  EVP_R_INVALID_OPERATION = 114,
  EVP_R_INVALID_PADDING_MODE = 115,
  EVP_R_INVALID_PSS_SALTLEN = 116,
  EVP_R_KEYS_NOT_SET = 117,
  EVP_R_MISSING_PARAMETERS = 118,
  EVP_R_NO_DEFAULT_DIGEST = 119,
  EVP_R_NO_KEY_SET = 120,
  EVP_R_NO_OPERATION_SET = 123,
  EVP_R_NO_PARAMETERS_SET = 124,
  EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE = 125,
  EVP_R_OPERATON_NOT_INITIALIZED = 126,
  EVP_R_UNSUPPORTED_ALGORITHM_EVP = 128,
  EVP_R_NOT_A_PRIVATE_KEY = 130,
  EVP_R_INVALID_SIGNATURE = 131,
  EVP_R_INVALID_PARAMETERS = 133,
  EVP_R_INVALID_PEER_KEY = 134,
  EVP_R_INVALID_BUFFER_SIZE = 137,
  EVP_R_INVALID_PSS_MD = 500,
};

struct EVP_PKEY;
struct PKeyCtx;

// Codec and key hooks of one key type (absent hooks: not supported).
struct KeyMethod {
  int type_id;
  uint8_t oid[11];
  uint8_t oid_len;
  const char* short_name;
  const char* description;
  int (*decode_public)(EVP_PKEY* out, CBS* oid, CBS* params, CBS* key);
  int (*encode_public)(CBB* out, const EVP_PKEY* key);
  int (*compare_public)(const EVP_PKEY* a, const EVP_PKEY* b);
  int (*decode_private)(EVP_PKEY* out, CBS* oid, CBS* params, CBS* key, CBS* pubkey);
  int (*encode_private)(CBB* out, const EVP_PKEY* key);
  int (*is_opaque)(const EVP_PKEY* key);
  size_t (*output_size)(const EVP_PKEY* key);
  int (*key_bits)(const EVP_PKEY* key);
  void (*free_key)(EVP_PKEY* key);
  // Key types whose codecs read the whole SubjectPublicKeyInfo / PrivateKeyInfo element (the curve
  // types) set these; the framework then hands them the element instead of its pieces.
  int (*decode_public_der)(EVP_PKEY* out, const uint8_t* der, size_t len);
  int (*decode_private_der)(EVP_PKEY* out, const uint8_t* der, size_t len);
  // Raw private key in and out (the HMAC type).
  int (*set_priv_raw)(EVP_PKEY* key, const uint8_t* bytes, size_t len);
  int (*get_priv_raw)(const EVP_PKEY* key, uint8_t* out, size_t* out_len);
  // Domain parameters (the finite-field and curve types; null for the others).
  // parameters_missing(key): 1 when the key lacks its parameters, else 0.
  // copy_parameters(to, from): gives `to` (bound to this type, with or without a key record) a
  //   copy of `from`'s parameters; 1/0, MISSING_PARAMETERS when `from` has none.
  // compare_parameters(a, b): 1 equal, 0 different, negative when they cannot be compared.
  int (*parameters_missing)(const EVP_PKEY* key);
  int (*copy_parameters)(EVP_PKEY* to, const EVP_PKEY* from);
  int (*compare_parameters)(const EVP_PKEY* a, const EVP_PKEY* b);
  // Raw public key in and out (the 25519 types): set binds a public-only key record; get with a
  // null buffer reports the length.
  int (*set_raw_public)(EVP_PKEY* key, const uint8_t* bytes, size_t len);
  int (*get_raw_public)(const EVP_PKEY* key, uint8_t* out, size_t* out_len);
  // PrivateKeyInfo version 1 with the [1] public key (the 25519 types).
  int (*encode_private_with_public)(CBB* out, const EVP_PKEY* key);
  // The seed a lattice key was generated from (null buffer: length only).
  int (*get_private_seed)(const EVP_PKEY* key, uint8_t* out, size_t* out_len);
};

// Operation hooks of one key type.
struct PKeyCtxMethod {
  int type_id;
  int (*init)(PKeyCtx* ctx);
  int (*copy)(PKeyCtx* dst, PKeyCtx* src);
  void (*cleanup)(PKeyCtx* ctx);
  int (*keygen)(PKeyCtx* ctx, EVP_PKEY* out);
  int (*sign_init)(PKeyCtx* ctx);
  int (*sign)(PKeyCtx* ctx, uint8_t* sig, size_t* sig_len, const uint8_t* in, size_t in_len);
  int (*verify_init)(PKeyCtx* ctx);
  int (*verify)(PKeyCtx* ctx, const uint8_t* sig, size_t sig_len, const uint8_t* in, size_t in_len);
  int (*verify_recover)(PKeyCtx* ctx, uint8_t* out, size_t* out_len, const uint8_t* sig,
                        size_t sig_len);
  int (*encrypt)(PKeyCtx* ctx, uint8_t* out, size_t* out_len, const uint8_t* in, size_t in_len);
  int (*decrypt)(PKeyCtx* ctx, uint8_t* out, size_t* out_len, const uint8_t* in, size_t in_len);
  int (*derive)(PKeyCtx* ctx, uint8_t* out, size_t* out_len);
  int (*ctrl)(PKeyCtx* ctx, int command, int p1, void* p2);
  int (*ctrl_str)(PKeyCtx* ctx, const char* name, const char* value);
  // Key types that sign the whole message (Ed25519, ML-DSA) instead of a digest.
  int (*sign_message)(PKeyCtx* ctx, uint8_t* sig, size_t* sig_len, const uint8_t* msg,
                      size_t msg_len);
  int (*verify_message)(PKeyCtx* ctx, const uint8_t* sig, size_t sig_len, const uint8_t* msg,
                        size_t msg_len);
  // KEM key types.
  int (*encapsulate)(PKeyCtx* ctx, uint8_t* ct, size_t* ct_len, uint8_t* ss, size_t* ss_len);
  int (*decapsulate)(PKeyCtx* ctx, uint8_t* ss, size_t* ss_len, const uint8_t* ct, size_t ct_len);
  // Parameter generation: paramgen(ctx, out) makes a key record of the type holding new domain
  // parameters only (settings from the context's data), binds it to `out` and returns 1; on
  // failure it releases what it made and returns 0. Runs under operation 512 (pkey_paramgen).
  // Progress reports go to ctx->gen_callback through pkey_ctx_gencb when the context has one.
  int (*paramgen)(PKeyCtx* ctx, EVP_PKEY* out);
  // KEM key generation from a caller's seed: with a null seed only *seed_len is reported (and
  // `out` may be null); otherwise *seed_len must be the parameter set's seed length.
  int (*keygen_deterministic)(PKeyCtx* ctx, EVP_PKEY* out, const uint8_t* seed, size_t* seed_len);
  // KEM encapsulation from a caller's seed; null outputs and seed ask for the three lengths.
  int (*encapsulate_deterministic)(PKeyCtx* ctx, uint8_t* ct, size_t* ct_len, uint8_t* ss,
                                   size_t* ss_len, const uint8_t* seed, size_t* seed_len);
};

struct EVP_PKEY {
  std::atomic<uint32_t> ref_count;
  int type_id;
  void* key;
  const KeyMethod* key_method;
};

struct PKeyCtx {
  const PKeyCtxMethod* method;
  void* engine;
  EVP_PKEY* pkey;
  EVP_PKEY* peer_key;
  int operation;
  void* data;
  void* app_data;
  // Progress of key generation: the callback (null: none) and the last (event, counter) report,
  // written just before the callback runs.
  int (*gen_callback)(PKeyCtx* ctx);
  int progress_info[2];
};

struct BnGencb;
// A progress record for the big-number generation code that stores each (event, counter) report
// in ctx->progress_info and returns ctx->gen_callback(ctx); `storage` holds it. Null when the
// context has no callback (then no progress record is passed).
BnGencb* pkey_ctx_gencb(PKeyCtx* ctx, BnGencb* storage);

// ---- Key objects --------------------------------------------------------------------------------
EVP_PKEY* pkey_new();
int pkey_up_ref(EVP_PKEY* key);
void pkey_free(EVP_PKEY* key);
int pkey_id(const EVP_PKEY* key);
int evp_pkey_set_type(EVP_PKEY* key, int type_id);
int pkey_assign(EVP_PKEY* key, int type_id, void* record);
int evp_pkey_assign_rsa(EVP_PKEY* key, RsaKey* rsa);
RsaKey* pkey_get0_rsa(const EVP_PKEY* key);
struct DsaKey;
struct DhKey;
// The DSA and DH assign operations take the record over (0 for a null record) and bind the type.
int pkey_assign_dsa(EVP_PKEY* key, DsaKey* dsa);
int pkey_assign_dh(EVP_PKEY* key, DhKey* dh);
DsaKey* pkey_get0_dsa(const EVP_PKEY* key);
struct EcKey;
// The EC key record of a type-408 object (EXPECTING_A_EC_KEY_KEY otherwise); no reference.
EcKey* pkey_get0_ec_key(const EVP_PKEY* key);
// Makes `key` an EC key (type 408) holding `ec` (a key from ec_key_new); 0 for a null `ec`. The
// object keeps the EC key inside its own key record, so it takes the key's contents and releases
// the caller's reference: `ec` must not be used afterwards, and pkey_get0_ec_key returns the
// object's record, not `ec`. A finish hook of the key's method runs when the object releases it.
int evp_pkey_assign_ec_key(EVP_PKEY* key, EcKey* ec);
// As evp_pkey_assign_ec_key, but the caller keeps `ec`: the object holds a copy of it taken now
// (later changes to `ec` do not reach the object).
int pkey_set1_ec_key(EVP_PKEY* key, EcKey* ec);
// A public key of type 948, 949 or 997 from its raw bytes (UNSUPPORTED_ALGORITHM for any other
// type); `engine` is ignored.
EVP_PKEY* pkey_new_raw_key(int type_id, void* engine, const uint8_t* bytes, size_t len);
// The raw public key (a null `out` asks for the length); OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE
// for keys without one.
int pkey_key_method_hook(const EVP_PKEY* key, uint8_t* out, size_t* out_len);
int pkey_bits(const EVP_PKEY* key);
size_t pkey_size(const EVP_PKEY* key);
// 1 equal, 0 different, negative: not comparable.
int pkey_cmp(const EVP_PKEY* a, const EVP_PKEY* b);
const KeyMethod* key_method_find(int type_id);

// ---- Key encodings ------------------------------------------------------------------------------
EVP_PKEY* pkey_parse_public_key(CBS* cbs);
int pkey_marshal_public_key(CBB* cbb, const EVP_PKEY* key);
EVP_PKEY* pkey_parse_private_key(CBS* cbs);
int pkey_marshal_private_key(CBB* cbb, const EVP_PKEY* key);
// PrivateKeyInfo version 1 with the public key; UNSUPPORTED_ALGORITHM for types without the form.
int pkey_marshal_private_key_with_public(CBB* cbb, const EVP_PKEY* key);
// The generation seed of a lattice key (a null `out` asks for the length);
// OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE for types without seeds.
int pkey_get_private_seed(const EVP_PKEY* key, uint8_t* out, size_t* out_len);

// ---- Contexts -----------------------------------------------------------------------------------
PKeyCtx* pkey_ctx_new(EVP_PKEY* key, void* engine);
PKeyCtx* pkey_ctx_new_id(int type_id, void* engine);
PKeyCtx* pkey_ctx_dup(PKeyCtx* ctx);
void pkey_ctx_free(PKeyCtx* ctx);
int pkey_ctx_ctrl(PKeyCtx* ctx, int type_id, int op_mask, int command, int p1, void* p2);
int pkey_ctx_ctrl_str(PKeyCtx* ctx, const char* name, const char* value);
int pkey_ctx_md(PKeyCtx* ctx, int op_mask, int command, const char* name);
int pkey_ctx_set_md(PKeyCtx* ctx, const DigestMethod* md);
int pkey_ctx_set_rsa_padding(PKeyCtx* ctx, int mode);
// The curve EC key generation uses (curve id), for key or parameter generation.
int pkey_ctx_set_ec_curve(PKeyCtx* ctx, int curve_id);
int pkey_ctx_set_rsa_pss_saltlen(PKeyCtx* ctx, int salt_len);
int pkey_ctx_set_rsa_mgf1_md(PKeyCtx* ctx, const DigestMethod* md);
int pkey_ctx_set_rsa_oaep_md(PKeyCtx* ctx, const DigestMethod* md);

int pkey_keygen_init(PKeyCtx* ctx);
int pkey_keygen(PKeyCtx* ctx, EVP_PKEY** out);
// Parameter generation (operation 512): the same rules as key generation, through `paramgen`.
int pkey_paramgen_init(PKeyCtx* ctx);
int pkey_paramgen(PKeyCtx* ctx, EVP_PKEY** out);
// Gives `to` the parameters of `from`: binds an unbound `to` to from's type; when `to` lacks
// parameters they are copied, otherwise they must already be equal (DIFFERENT_PARAMETERS).
int pkey_copy_parameters(EVP_PKEY* to, const EVP_PKEY* from);
// 1 when the key's type has parameters and the key lacks them.
int pkey_missing_parameters(const EVP_PKEY* key);
// 1 equal, 0 different, negative: not comparable (different types, or no parameters).
int pkey_cmp_parameters(const EVP_PKEY* a, const EVP_PKEY* b);
int pkey_sign_init(PKeyCtx* ctx);
int pkey_sign(PKeyCtx* ctx, uint8_t* sig, size_t* sig_len, const uint8_t* digest,
              size_t digest_len);
int pkey_verify_init(PKeyCtx* ctx);
int pkey_verify(PKeyCtx* ctx, const uint8_t* sig, size_t sig_len, const uint8_t* digest,
                size_t digest_len);
int pkey_verify_recover_init(PKeyCtx* ctx);
int pkey_verify_recover(PKeyCtx* ctx, uint8_t* out, size_t* out_len, const uint8_t* sig,
                        size_t sig_len);
int pkey_encrypt_init(PKeyCtx* ctx);
int pkey_encrypt(PKeyCtx* ctx, uint8_t* out, size_t* out_len, const uint8_t* in, size_t in_len);
int pkey_decrypt_init(PKeyCtx* ctx);
int pkey_decrypt(PKeyCtx* ctx, uint8_t* out, size_t* out_len, const uint8_t* in, size_t in_len);
int pkey_derive_init(PKeyCtx* ctx);
int pkey_derive_set_peer(PKeyCtx* ctx, EVP_PKEY* peer);
int pkey_derive(PKeyCtx* ctx, uint8_t* out, size_t* out_len);

// ---- Digest-then-sign ---------------------------------------------------------------------------
// The digest context owns a public-key context for `key` (released with the digest context);
// `out_pctx`, when given, receives it for further controls (padding, salt length). Key types
// that sign digests need `md`; Ed25519 takes none. Finals work on a copy, so the context stays
// usable. A null signature buffer asks for the signature length.
struct DigestCtx;
int digest_sign_init(DigestCtx* ctx, PKeyCtx** out_pctx, const DigestMethod* md, void* engine,
                     EVP_PKEY* key);
int digest_verify_init(DigestCtx* ctx, PKeyCtx** out_pctx, const DigestMethod* md, void* engine,
                       EVP_PKEY* key);
int digest_sign_final(DigestCtx* ctx, uint8_t* sig, size_t* sig_len);
int digest_sign_oneshot(DigestCtx* ctx, uint8_t* sig, size_t* sig_len, const uint8_t* msg,
                        size_t msg_len);
// 1 when the signature is valid, 0 otherwise.
int digest_verify_final(DigestCtx* ctx, const uint8_t* sig, size_t sig_len);
int digest_verify_oneshot(DigestCtx* ctx, const uint8_t* sig, size_t sig_len, const uint8_t* msg,
                          size_t msg_len);
// ---- KEM ----------------------------------------------------------------------------------------
// Encapsulation to the context's public key and decapsulation with its secret key; a null output
// asks for the lengths. No operation state is checked (the hooks check the key).
int pkey_encapsulate(PKeyCtx* ctx, uint8_t* ct, size_t* ct_len, uint8_t* ss, size_t* ss_len);
// Key generation from a caller's seed, under the rules of pkey_keygen (operation 4, output object
// handling); a null `seed` only reports the seed length in *seed_len.
int pkey_keygen_deterministic(PKeyCtx* ctx, EVP_PKEY** out, const uint8_t* seed, size_t* seed_len);
// Encapsulation from a caller's seed, under the rules of pkey_encapsulate.
int pkey_encapsulate_deterministic(PKeyCtx* ctx, uint8_t* ct, size_t* ct_len, uint8_t* ss,
                                   size_t* ss_len, const uint8_t* seed, size_t* seed_len);
int pkey_decapsulate(PKeyCtx* ctx, uint8_t* ss, size_t* ss_len, const uint8_t* ct, size_t ct_len);
// A KEM key object bound to ML-KEM parameter set `id` (988, 989, 990) without key bytes.
EVP_PKEY* pkey_kem_new(int id);
// A PQ DSA key object bound to ML-DSA parameter set `id` (994, 995, 996) without key bytes; a
// context on it generates keys of that set.
EVP_PKEY* pkey_pqdsa_new(int id);
// A public-only KEM key from the raw encapsulation key (exactly the set's public length).
EVP_PKEY* pkey_kem_new_raw_public(int id, const uint8_t* bytes, size_t len);
// An existing object rebound to a fresh key record of the KEM (988-990) or ML-DSA (994-996)
// parameter set `id`; its previous key is released. UNSUPPORTED_ALGORITHM for other ids.
int pkey_kem_set_params(EVP_PKEY* key, int id);
int pkey_pqdsa_set_params(EVP_PKEY* key, int id);
// The parameter set key generation uses, on a KEM context created by type (not from a key).
int pkey_ctx_kem_set_params(PKeyCtx* ctx, int id);

// A key of the post-quantum signature type with an ML-DSA parameter set (994, 995, 996).
bool pkey_is_mldsa(const EVP_PKEY* key);
// The parameter-set id of a post-quantum key (0 when none).
int pkey_pq_params_id(const EVP_PKEY* key);

// The lattice types (KEM 970, PQ DSA 993): the key record is a PqPkey (crypto/pqkey/pq_key.h).
const KeyMethod* pq_key_method(int type_id);
const KeyMethod* pq_key_method_for_oid(const uint8_t* oid, size_t len);
const PKeyCtxMethod* pq_pkey_ctx_method(int type_id);

// ---- HKDF (969) and HMAC (855)
// ------------------------------------------------------------------- HKDF contexts are made from
// the type id (pkey_ctx_new_id) and started with pkey_derive_init; these send views over the
// caller's bytes (key, salt, info appended) to such contexts only.
const PKeyCtxMethod* hkdf_pkey_ctx_method();
int hkdf_ctx_set_key(PKeyCtx* ctx, const uint8_t* key, size_t len);
int hkdf_ctx_set_salt(PKeyCtx* ctx, const uint8_t* salt, size_t len);
int hkdf_ctx_add_info(PKeyCtx* ctx, const uint8_t* info, size_t len);
const KeyMethod* hmac_key_method();
// Operation contexts of type 855: key generation from a pending key ("key"/"hexkey", control
// 4118) and HMAC signing through digest-then-sign.
const PKeyCtxMethod* hmac_pkey_ctx_method();
// The digest context's side of HMAC signing: marks `ctx` (flags 0x800) and installs the HMAC
// update, which feeds the HMAC state of the bound context; the final writes the MAC.
void hmac_digest_install(DigestCtx* ctx);
int hmac_digest_update(DigestCtx* ctx, const void* data, size_t len);
int hmac_digest_final(DigestCtx* ctx, uint8_t* out, unsigned* out_len);
// A key object of `type_id` holding a raw private key (types whose method takes one: HMAC).
EVP_PKEY* pkey_new_raw_private_key(int type_id, const uint8_t* bytes, size_t len);
// The raw private key: a null `out` asks for the length; a shorter buffer fails.
int pkey_get_raw_private_key(const EVP_PKEY* key, uint8_t* out, size_t* out_len);

// ---- Key printing -------------------------------------------------------------------------------
// RSA, DSA, EC and PQ DSA keys in a fixed human-readable form (other types: a line saying the
// algorithm is unsupported). 1/0; what was written before a failed write stays.
struct Bio;
struct BigNum;
int pkey_print_public(Bio* bio, const EVP_PKEY* key, unsigned indent);
int pkey_print_private(Bio* bio, const EVP_PKEY* key, unsigned indent);
int pkey_print_params(Bio* bio, const EVP_PKEY* key, unsigned indent);
// "label value (0xhex)" for values that fit 64 bits, else the label and a hex dump.
int print_bignum(Bio* bio, const char* label, const BigNum* v, unsigned indent);
// Bytes as "xx:" groups, 15 to a line, each line indented by indent + 4.
int print_hex_dump(Bio* bio, const uint8_t* bytes, size_t n, unsigned indent);

// DH (type 28): the key record is a DhKey (crypto/dh/dh.h).
const KeyMethod* dh_key_method();
const PKeyCtxMethod* dh_pkey_ctx_method();

// DSA (type 116): the key record is a DsaKey (crypto/dsa/dsa.h).
const KeyMethod* dsa_key_method();
const PKeyCtxMethod* dsa_pkey_ctx_method();

// The RSA method records (types 6 and 912).
const KeyMethod* rsa_key_method();
const KeyMethod* rsa_pss_key_method();
const PKeyCtxMethod* rsa_pkey_ctx_method();
const PKeyCtxMethod* rsa_pss_pkey_ctx_method();

// The curve types (EC 408, X25519 948, Ed25519 949, Ed25519ph 997): the key record is a CurveKey
// (crypto/ec/curve_pkey.h) and the context hooks forward to the curve code's CurvePkeyMethod.
const KeyMethod* curve_key_method(int type_id);
const PKeyCtxMethod* curve_pkey_ctx_method(int type_id);

}  // namespace crypto
