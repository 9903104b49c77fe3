// RSA in the provider: key management for rsaEncryption and RSASSA-PSS keys (import and export of
// the key's numbers, generation) and PKCS #1 v1.5 and PSS signatures (PSS only for RSASSA-PSS
// keys), on a digest or on a message hashed with our digests. Peer certificates' RSA keys come here
// after OpenSSL's decoder reads them, so ECDHE-RSA handshakes and RSA certificate chains are
// verified with our RSA code.

// Our headers first: OpenSSL defines some of the same names as macros.
#include "crypto/api/api.h"
#include "crypto/api/symmetric.h"
#include "crypto/bn/bignum.h"
#include "crypto/core/mem.h"
#include "crypto/digest/digest.h"
#include "crypto/rsa/rsa.h"

#include "crypto/provider/provider_internal.h"

#include <openssl/bn.h>
#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/params.h>

#include <strings.h>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace crypto::prov {
namespace {

// ---------------------------------------------------------------------------------------------
// Numbers between OpenSSL's parameters and our big numbers, through big-endian bytes.

// Reads parameter `name` into a new big number; *out stays null when the parameter is absent.
int read_bn(const OSSL_PARAM params[], const char* name, BigNum** out) {
  *out = nullptr;
  // Absence is success with *out null, so callers tell a missing value from a malformed one by the
  // return value alone.
  const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, name);
  if (p == nullptr) return 1;
  BIGNUM* v = nullptr;
  // OSSL_PARAM_get_BN allocates v because it starts null; v is cleared and freed once its bytes
  // are copied out, and the byte buffer is wiped, so the value lives on only in our big number.
  if (!OSSL_PARAM_get_BN(p, &v)) return 0;
  std::vector<std::uint8_t> bytes(static_cast<size_t>(BN_num_bytes(v)));
  BN_bn2bin(v, bytes.data());
  BN_clear_free(v);
  *out = bn_from_be_bytes(bytes.data(), bytes.size(), nullptr);
  wipe(bytes.data(), bytes.size());
  return *out != nullptr;
}

// Pushes `v` (when present) as parameter `name`.
int push_bn(OSSL_PARAM_BLD* bld, const char* name, const BigNum* v, std::vector<BIGNUM*>* keep) {
  // An absent value is skipped and counts as success, which keeps optional fields out of an export
  // without a check at each caller.
  if (v == nullptr) return 1;
  std::vector<std::uint8_t> bytes(BN_num_bytes(v) + 1);
  // Only the n bytes bn_to_be_bytes reports are loaded into the BIGNUM; the spare byte of the
  // buffer is not read.
  const size_t n = bn_to_be_bytes(v, bytes.data());
  BIGNUM* b = BN_secure_new();
  if (b == nullptr) return 0;
  // The BIGNUM goes into keep before use because the builder only records the pointer until
  // OSSL_PARAM_BLD_to_param copies it; rsakm_export clears and frees every kept number afterwards,
  // also when a later push fails.
  keep->push_back(b);
  const bool ok = BN_bin2bn(bytes.data(), static_cast<int>(n), b) != nullptr &&
                  OSSL_PARAM_BLD_push_BN(bld, name, b);
  wipe(bytes.data(), bytes.size());
  return ok;
}

bool has_public(const RsaKey* key) {
  return key != nullptr && key->n != nullptr && key->e != nullptr;
}
// A private key needs n and d; e is not checked here, so a key can pass this test while failing
// has_public.
bool has_private(const RsaKey* key) {
  return key != nullptr && key->n != nullptr && key->d != nullptr;
}

// Security strength of a modulus size, in the steps of NIST SP 800-57.
int security_bits(unsigned bits) {
  // Worked values: a 2048-bit modulus gives 112, 3072 and 4096 both give 128, and anything under
  // 1024 gives 0.
  if (bits >= 15360) return 256;
  if (bits >= 7680) return 192;
  if (bits >= 3072) return 128;
  if (bits >= 2048) return 112;
  if (bits >= 1024) return 80;
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Key management

void* rsakm_new(void*) { return rsa_new(); }
void rsakm_free(void* vkey) {
  if (vkey != nullptr) rsa_free(static_cast<RsaKey*>(vkey));
}
// Keys never change after import or generation, so a copy is another reference.
void* rsakm_dup(const void* vkey, int) {
  auto* key = const_cast<RsaKey*>(static_cast<const RsaKey*>(vkey));
  if (key == nullptr) return nullptr;
  // The caller gets the same object with one more reference; the selection is ignored, so a dup
  // asked for the public half alone still carries the private numbers.
  rsa_up_ref(key);
  return key;
}
int rsakm_has(const void* vkey, int selection) {
  const auto* key = static_cast<const RsaKey*>(vkey);
  if (key == nullptr) return 0;
  if ((selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) != 0 && !has_public(key)) return 0;
  if ((selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) != 0 && !has_private(key)) return 0;
  return 1;
}
int rsakm_match(const void* va, const void* vb, int selection) {
  const auto* a = static_cast<const RsaKey*>(va);
  const auto* b = static_cast<const RsaKey*>(vb);
  if ((selection & OSSL_KEYMGMT_SELECT_KEYPAIR) == 0) return 1;
  // Only n and e are compared, so a private selection matches a public-only key with the same
  // modulus and exponent; a key lacking either public number never matches.
  if (!has_public(a) || !has_public(b)) return 0;
  return BN_cmp(a->n, b->n) == 0 && BN_cmp(a->e, b->e) == 0;
}

int rsakm_import(void* vkey, int selection, const OSSL_PARAM params[]) {
  auto* key = static_cast<RsaKey*>(vkey);
  if (key == nullptr || (selection & OSSL_KEYMGMT_SELECT_KEYPAIR) == 0) return 0;
  if (key->n != nullptr) return 0;  // import fills a fresh key only
  const bool want_private = (selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) != 0;
  BigNum *n = nullptr, *e = nullptr, *d = nullptr;
  // n and e are required, d is read only for a private selection; a parse failure frees what was
  // read, and d never needs freeing there because it is read last.
  if (!read_bn(params, OSSL_PKEY_PARAM_RSA_N, &n) || !read_bn(params, OSSL_PKEY_PARAM_RSA_E, &e) ||
      n == nullptr || e == nullptr ||
      (want_private && !read_bn(params, OSSL_PKEY_PARAM_RSA_D, &d))) {
    bignum_free(n);
    bignum_free(e);
    return 0;
  }
  // Moduli longer than RSA_MAX_MODULUS_BITS are refused before the key takes them; on success
  // rsa_set0_key holds n, e and d, so only the failure path frees them.
  if (BN_num_bits(n) > RSA_MAX_MODULUS_BITS || !rsa_set0_key(key, n, e, d)) {
    bignum_free(n);
    bignum_free(e);
    bignum_free(d);
    return 0;
  }
  // A public import ends here, and so does a private selection whose parameters carry no d: it
  // yields a public-only key.
  if (d == nullptr) return 1;
  // The CRT values are optional; a two-prime key gives all five or none.
  BigNum *p, *q, *dmp1, *dmq1, *iqmp;
  bool ok = read_bn(params, OSSL_PKEY_PARAM_RSA_FACTOR1, &p) &&
            read_bn(params, OSSL_PKEY_PARAM_RSA_FACTOR2, &q) &&
            read_bn(params, OSSL_PKEY_PARAM_RSA_EXPONENT1, &dmp1) &&
            read_bn(params, OSSL_PKEY_PARAM_RSA_EXPONENT2, &dmq1) &&
            read_bn(params, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, &iqmp);
  if (!ok) return 0;
  // Counts the CRT values given: all five are set together, none leaves the key with n, e and d
  // only, and any other count, such as p and q without the exponents, fails the import.
  const int present =
      (p != nullptr) + (q != nullptr) + (dmp1 != nullptr) + (dmq1 != nullptr) + (iqmp != nullptr);
  if (present == 5 && rsa_set0_factors(key, p, q) && rsa_set0_crt_params(key, dmp1, dmq1, iqmp)) {
    return 1;
  }
  if (present == 0) return 1;
  for (BigNum* v : {p, q, dmp1, dmq1, iqmp}) bignum_free(v);
  return 0;
}

int rsakm_export(void* vkey, int selection, OSSL_CALLBACK* cb, void* cbarg) {
  auto* key = static_cast<RsaKey*>(vkey);
  // The private exponent is added only when asked for and present, and the CRT values only when
  // all five are present, the same sets rsakm_import accepts.
  if (!has_public(key) || (selection & OSSL_KEYMGMT_SELECT_KEYPAIR) == 0) return 0;
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  if (bld == nullptr) return 0;
  std::vector<BIGNUM*> keep;
  bool ok = push_bn(bld, OSSL_PKEY_PARAM_RSA_N, key->n, &keep) &&
            push_bn(bld, OSSL_PKEY_PARAM_RSA_E, key->e, &keep);
  if (ok && (selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) != 0 && key->d != nullptr) {
    ok = push_bn(bld, OSSL_PKEY_PARAM_RSA_D, key->d, &keep);
    if (ok && key->p != nullptr && key->q != nullptr && key->dmp1 != nullptr &&
        key->dmq1 != nullptr && key->iqmp != nullptr) {
      ok = push_bn(bld, OSSL_PKEY_PARAM_RSA_FACTOR1, key->p, &keep) &&
           push_bn(bld, OSSL_PKEY_PARAM_RSA_FACTOR2, key->q, &keep) &&
           push_bn(bld, OSSL_PKEY_PARAM_RSA_EXPONENT1, key->dmp1, &keep) &&
           push_bn(bld, OSSL_PKEY_PARAM_RSA_EXPONENT2, key->dmq1, &keep) &&
           push_bn(bld, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, key->iqmp, &keep);
    }
  }
  // The callback sees the parameters only during the call; afterwards the array, the builder and
  // every kept BIGNUM are freed, the numbers cleared first.
  OSSL_PARAM* params = ok ? OSSL_PARAM_BLD_to_param(bld) : nullptr;
  const int ret = params != nullptr && cb(params, cbarg);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  for (BIGNUM* b : keep) BN_clear_free(b);
  return ret;
}

// One list serves both import and export types; a selection without either key half gets null, as
// import and export refuse such selections.
const OSSL_PARAM* rsakm_key_types(int selection) {
  static const OSSL_PARAM kParams[] = {OSSL_PARAM_BN(OSSL_PKEY_PARAM_RSA_N, nullptr, 0),
                                       OSSL_PARAM_BN(OSSL_PKEY_PARAM_RSA_E, nullptr, 0),
                                       OSSL_PARAM_BN(OSSL_PKEY_PARAM_RSA_D, nullptr, 0),
                                       OSSL_PARAM_BN(OSSL_PKEY_PARAM_RSA_FACTOR1, nullptr, 0),
                                       OSSL_PARAM_BN(OSSL_PKEY_PARAM_RSA_FACTOR2, nullptr, 0),
                                       OSSL_PARAM_BN(OSSL_PKEY_PARAM_RSA_EXPONENT1, nullptr, 0),
                                       OSSL_PARAM_BN(OSSL_PKEY_PARAM_RSA_EXPONENT2, nullptr, 0),
                                       OSSL_PARAM_BN(OSSL_PKEY_PARAM_RSA_COEFFICIENT1, nullptr, 0),
                                       OSSL_PARAM_END};
  return (selection & OSSL_KEYMGMT_SELECT_KEYPAIR) != 0 ? kParams : nullptr;
}

int rsakm_get_params(void* vkey, OSSL_PARAM params[]) {
  auto* key = static_cast<RsaKey*>(vkey);
  if (!has_public(key)) return 0;
  // Every answer derives from the key: max-size is the modulus in bytes, also the signature length
  // rsasig_sign reports, and a 3072-bit key reports 128 security bits.
  const unsigned bits = rsa_bits(key);
  OSSL_PARAM* p;
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_BITS)) != nullptr &&
      !OSSL_PARAM_set_int(p, static_cast<int>(bits)))
    return 0;
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_SECURITY_BITS)) != nullptr &&
      !OSSL_PARAM_set_int(p, security_bits(bits)))
    return 0;
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_MAX_SIZE)) != nullptr &&
      !OSSL_PARAM_set_int(p, static_cast<int>(rsa_modulus_size(key))))
    return 0;
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_DEFAULT_DIGEST)) != nullptr &&
      !OSSL_PARAM_set_utf8_string(p, "SHA256"))
    return 0;
  return 1;
}
const OSSL_PARAM* rsakm_gettable_params(void*) {
  static const OSSL_PARAM kParams[] = {
      OSSL_PARAM_int(OSSL_PKEY_PARAM_BITS, nullptr),
      OSSL_PARAM_int(OSSL_PKEY_PARAM_SECURITY_BITS, nullptr),
      OSSL_PARAM_int(OSSL_PKEY_PARAM_MAX_SIZE, nullptr),
      OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_DEFAULT_DIGEST, nullptr, 0), OSSL_PARAM_END};
  return kParams;
}

// Generation starts at a 2048-bit modulus with exponent 65537 and changes only through
// rsakm_gen_set_params.
struct RsaGen {
  int selection;
  size_t bits = 2048;
  std::uint64_t e = 65537;
};
int rsakm_gen_set_params(void* vgen, const OSSL_PARAM params[]) {
  auto* gen = static_cast<RsaGen*>(vgen);
  const OSSL_PARAM* p;
  // The size must lie from 2048 bits to RSA_MAX_MODULUS_BITS; a request for 1024 bits fails the
  // call.
  if ((p = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_RSA_BITS)) != nullptr &&
      (!OSSL_PARAM_get_size_t(p, &gen->bits) || gen->bits < 2048 ||
       gen->bits > RSA_MAX_MODULUS_BITS))
    return 0;
  if ((p = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_RSA_PRIMES)) != nullptr) {
    size_t primes = 0;
    // Only two-prime keys are generated; any other prime count fails.
    if (!OSSL_PARAM_get_size_t(p, &primes) || primes != 2) return 0;
  }
  if ((p = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_RSA_E)) != nullptr) {
    BIGNUM* e = nullptr;
    if (!OSSL_PARAM_get_BN(p, &e)) return 0;
    // An exponent wider than 64 bits becomes 0 so the next check rejects it; of the rest only odd
    // values of at least 3 pass, so 1 and 65536 fail while 3 and 65537 pass.
    const bool fits = BN_num_bits(e) <= 64;
    gen->e = fits ? BN_get_word(e) : 0;
    BN_free(e);
    if (gen->e < 3 || (gen->e & 1) == 0) return 0;
  }
  return 1;
}
void* rsakm_gen_init(void*, int selection, const OSSL_PARAM params[]) {
  auto* gen = new (std::nothrow) RsaGen{selection};
  // Parameters are applied at once, and a bad one deletes the context so gen_init returns null.
  if (gen != nullptr && !rsakm_gen_set_params(gen, params)) {
    delete gen;
    return nullptr;
  }
  return gen;
}
const OSSL_PARAM* rsakm_gen_settable_params(void*, void*) {
  static const OSSL_PARAM kParams[] = {OSSL_PARAM_size_t(OSSL_PKEY_PARAM_RSA_BITS, nullptr),
                                       OSSL_PARAM_size_t(OSSL_PKEY_PARAM_RSA_PRIMES, nullptr),
                                       OSSL_PARAM_BN(OSSL_PKEY_PARAM_RSA_E, nullptr, 0),
                                       OSSL_PARAM_END};
  return kParams;
}
void* rsakm_gen(void* vgen, OSSL_CALLBACK*, void*) {
  auto* gen = static_cast<RsaGen*>(vgen);
  // Without a key-pair selection nothing is generated and null is returned.
  if ((gen->selection & OSSL_KEYMGMT_SELECT_KEYPAIR) == 0) return nullptr;
  RsaKey* key = rsa_new();
  BigNum* e = bignum_new();
  // The exponent is a temporary big number freed whatever happens; the key is freed only on
  // failure, and on success it goes to the caller with the counter raised.
  const bool ok = key != nullptr && e != nullptr && bn_set_word(e, gen->e) &&
                  rsa_generate_key(key, static_cast<int>(gen->bits), e, nullptr, 0);
  bignum_free(e);
  if (!ok) {
    if (key != nullptr) rsa_free(key);
    return nullptr;
  }
  bump(g_counters.key_generations);
  return key;
}
void rsakm_gen_cleanup(void* vgen) { delete static_cast<RsaGen*>(vgen); }
const char* rsakm_query_operation_name(int) { return "RSA"; }
// RSASSA-PSS keys hold the same numbers; their signatures are PSS only. The key's PSS
// restrictions, when the decoder passes them, are not kept: the handshake and the certificate's
// own signature algorithm name the digest and salt of each signature.
const char* rsapsskm_query_operation_name(int) { return "RSA-PSS"; }

// ---------------------------------------------------------------------------------------------
// Signatures

struct RsaSigOp {
  RsaKey* key = nullptr;  // a reference of our own
  bool signing = false;
  // Reset by each init: PSS for an RSASSA-PSS key, PKCS #1 v1.5 otherwise.
  int padding = RSA_PKCS1_PADDING;
  // Null until a digest parameter or a digest-sign init sets it, and sign and verify fail while it
  // is null; rsasig_init does not clear it, so a later init keeps the previous digest unless
  // another is given.
  const DigestMethod* md = nullptr;
  const DigestMethod* mgf1_md = nullptr;  // null: the signature digest
  // Either a byte count or one of OpenSSL's negative markers; with salt_max set it holds the auto
  // marker.
  int salt_len = RSA_PSS_SALTLEN_DIGEST;
  bool salt_max = false;                   // "max": the longest salt the modulus allows
  bool pss_key = false;                    // an RSASSA-PSS key: PSS padding only
  std::optional<api::DigestContext> hash;  // the message's digest while it is fed
};

// The new key is referenced before the old one is released, so setting the key the operation
// already holds never drops its last reference; null only releases.
void set_key(RsaSigOp* op, RsaKey* key) {
  if (key != nullptr) rsa_up_ref(key);
  if (op->key != nullptr) rsa_free(op->key);
  op->key = key;
}

void* rsasig_newctx(void*, const char*) { return new (std::nothrow) RsaSigOp; }
void* rsapss_newctx(void* provctx, const char* propq) {
  auto* op = static_cast<RsaSigOp*>(rsasig_newctx(provctx, propq));
  // This flag makes rsasig_init start with PSS padding and rsasig_set_ctx_params refuse any other
  // padding.
  if (op != nullptr) op->pss_key = true;
  return op;
}
void rsasig_freectx(void* vctx) {
  auto* op = static_cast<RsaSigOp*>(vctx);
  if (op == nullptr) return;
  // The context's key reference is released through set_key before the context goes.
  set_key(op, nullptr);
  delete op;
}
void* rsasig_dupctx(void* vctx) {
  auto* src = static_cast<RsaSigOp*>(vctx);
  auto* op = static_cast<RsaSigOp*>(rsasig_newctx(nullptr, nullptr));
  if (op == nullptr) return nullptr;
  // The copy takes a key reference of its own and the settings field by field; a running hash is
  // copy-constructed into it.
  set_key(op, src->key);
  op->pss_key = src->pss_key;
  op->signing = src->signing;
  op->padding = src->padding;
  op->md = src->md;
  op->mgf1_md = src->mgf1_md;
  op->salt_len = src->salt_len;
  op->salt_max = src->salt_max;
  if (src->hash) op->hash.emplace(*src->hash);
  return op;
}

// The padding as OpenSSL passes it: a number or a name.
int read_padding(const OSSL_PARAM* p, int* out) {
  // A string must be "pkcs1" or "pss" in any letter case; any other name fails. An integer is
  // stored as given, and a number rsasig_sign and rsasig_verify do not handle fails only when they
  // run.
  if (p->data_type == OSSL_PARAM_UTF8_STRING) {
    const char* name = nullptr;
    if (!OSSL_PARAM_get_utf8_string_ptr(p, &name)) return 0;
    if (strcasecmp(name, "pkcs1") == 0) {
      *out = RSA_PKCS1_PADDING;
    } else if (strcasecmp(name, "pss") == 0) {
      *out = RSA_PKCS1_PSS_PADDING;
    } else {
      return 0;
    }
    return 1;
  }
  return OSSL_PARAM_get_int(p, out);
}

// The PSS salt length as a number, or one of "digest", "max", "auto" (OpenSSL's numbers -1, -3,
// -2 for the same).
int read_salt_len(RsaSigOp* op, const OSSL_PARAM* p) {
  int v = 0;
  if (p->data_type == OSSL_PARAM_UTF8_STRING) {
    const char* name = nullptr;
    if (!OSSL_PARAM_get_utf8_string_ptr(p, &name)) return 0;
    if (strcmp(name, "digest") == 0) {
      v = -1;
    } else if (strcmp(name, "auto") == 0) {
      v = -2;
    } else if (strcmp(name, "max") == 0) {
      v = -3;
    } else {
      char* end = nullptr;
      long n = std::strtol(name, &end, 10);
      // A plain decimal from 0 to 4096 with nothing after the digits is also taken, so "32" gives
      // 32 while "32x" or "-1" fail.
      if (end == name || *end != '\0' || n < 0 || n > 4096) return 0;
      v = static_cast<int>(n);
    }
  } else if (!OSSL_PARAM_get_int(p, &v)) {
    return 0;
  }
  // Numbers below -3 are none of the named markers and fail.
  if (v < -3) return 0;
  // "max" (-3) is kept as a flag beside the auto marker, and rsasig_verify turns the flag into an
  // exact length through max_salt_len; "digest" and "auto" pass through as -1 and -2.
  op->salt_max = v == -3;
  // Our signer reads "auto" as the longest salt; a verifier reads it as any length.
  op->salt_len = v == -3 ? RSA_PSS_SALTLEN_AUTO : v;
  return 1;
}

int rsasig_set_ctx_params(void* vctx, const OSSL_PARAM params[]) {
  auto* op = static_cast<RsaSigOp*>(vctx);
  // rsasig_init passes its params straight here, so a null list must succeed.
  if (params == nullptr) return 1;
  const OSSL_PARAM* p;
  if (OSSL_PARAM_locate_const(params, OSSL_SIGNATURE_PARAM_DIGEST) != nullptr && op->hash)
    return 0;  // the digest cannot change once hashing started
  if (!read_digest_param(params, &op->md)) return 0;
  // Settings are applied one at a time, so a failure part-way leaves the earlier ones set; on an
  // RSASSA-PSS key any padding but PSS is refused.
  if ((p = OSSL_PARAM_locate_const(params, OSSL_SIGNATURE_PARAM_PAD_MODE)) != nullptr &&
      (!read_padding(p, &op->padding) || (op->pss_key && op->padding != RSA_PKCS1_PSS_PADDING)))
    return 0;
  if ((p = OSSL_PARAM_locate_const(params, OSSL_SIGNATURE_PARAM_PSS_SALTLEN)) != nullptr &&
      !read_salt_len(op, p))
    return 0;
  // The MGF1 digest must be one digest_for_name knows; while unset, null keeps meaning the
  // signature digest.
  if ((p = OSSL_PARAM_locate_const(params, OSSL_SIGNATURE_PARAM_MGF1_DIGEST)) != nullptr) {
    const char* name = nullptr;
    if (!OSSL_PARAM_get_utf8_string_ptr(p, &name)) return 0;
    op->mgf1_md = digest_for_name(name);
    if (op->mgf1_md == nullptr) return 0;
  }
  return 1;
}
const OSSL_PARAM* rsasig_settable_ctx_params(void*, void*) {
  static const OSSL_PARAM kParams[] = {
      OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_DIGEST, nullptr, 0),
      OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_PROPERTIES, nullptr, 0),
      OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_PAD_MODE, nullptr, 0),
      OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_MGF1_DIGEST, nullptr, 0),
      OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_PSS_SALTLEN, nullptr, 0),
      OSSL_PARAM_END};
  return kParams;
}

// DER AlgorithmIdentifier of sha{1,256,384,512}WithRSAEncryption (PKCS #1 v1.5 only), for
// certificate and request signing.
int rsasig_get_ctx_params(void* vctx, OSSL_PARAM params[]) {
  auto* op = static_cast<RsaSigOp*>(vctx);
  OSSL_PARAM* p;
  // An identifier exists only for PKCS #1 v1.5 with SHA-1, SHA-256, SHA-384 or SHA-512: byte 12 of
  // the template is replaced per digest, and any other digest or padding fails the call.
  if ((p = OSSL_PARAM_locate(params, OSSL_SIGNATURE_PARAM_ALGORITHM_ID)) != nullptr) {
    unsigned char der[] = {0x30, 0x0d, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86,
                           0xf7, 0x0d, 0x01, 0x01, 0x00, 0x05, 0x00};
    if (op->padding != RSA_PKCS1_PADDING) return 0;
    if (op->md == md_sha1()) {
      der[12] = 0x05;
    } else if (op->md == md_sha256()) {
      der[12] = 0x0b;
    } else if (op->md == md_sha384()) {
      der[12] = 0x0c;
    } else if (op->md == md_sha512()) {
      der[12] = 0x0d;
    } else {
      return 0;
    }
    if (!OSSL_PARAM_set_octet_string(p, der, sizeof(der))) return 0;
  }
  // The padding is reported as a number even when it was set by name.
  if ((p = OSSL_PARAM_locate(params, OSSL_SIGNATURE_PARAM_PAD_MODE)) != nullptr &&
      !OSSL_PARAM_set_int(p, op->padding))
    return 0;
  return 1;
}
const OSSL_PARAM* rsasig_gettable_ctx_params(void*, void*) {
  static const OSSL_PARAM kParams[] = {
      OSSL_PARAM_octet_string(OSSL_SIGNATURE_PARAM_ALGORITHM_ID, nullptr, 0),
      OSSL_PARAM_int(OSSL_SIGNATURE_PARAM_PAD_MODE, nullptr), OSSL_PARAM_END};
  return kParams;
}

int rsasig_init(RsaSigOp* op, void* vkey, bool signing, const OSSL_PARAM params[]) {
  auto* key = static_cast<RsaKey*>(vkey);
  // A null key is allowed only to re-initialize an operation that already holds one, which then
  // keeps it; otherwise signing needs n and d, verifying n and e.
  if (key == nullptr && op->key == nullptr) return 0;
  if (key != nullptr) {
    if (!(signing ? has_private(key) : has_public(key))) return 0;
    set_key(op, key);
  }
  op->signing = signing;
  // Each init drops any running hash and resets padding, MGF1 digest and salt before the caller's
  // parameters are applied, so only the key and the digest carry over from an earlier use.
  op->hash.reset();
  op->padding = op->pss_key ? RSA_PKCS1_PSS_PADDING : RSA_PKCS1_PADDING;
  op->mgf1_md = nullptr;
  // Unset: the digest length; "auto" lets a verifier accept any length.
  op->salt_len = RSA_PSS_SALTLEN_DIGEST;
  op->salt_max = false;
  return rsasig_set_ctx_params(op, params);
}
int rsasig_sign_init(void* vctx, void* vkey, const OSSL_PARAM params[]) {
  return rsasig_init(static_cast<RsaSigOp*>(vctx), vkey, true, params);
}
int rsasig_verify_init(void* vctx, void* vkey, const OSSL_PARAM params[]) {
  return rsasig_init(static_cast<RsaSigOp*>(vctx), vkey, false, params);
}

// The salt length to check when verifying with "max": the longest the modulus allows.
int max_salt_len(const RsaSigOp* op) {
  // Worked example: a 2048-bit modulus with SHA-256 gives em_bits 2047, em_len 256 and a salt of
  // 256 - 32 - 2 = 222 bytes.
  const unsigned em_bits = rsa_bits(op->key) - 1;
  const int em_len = static_cast<int>((em_bits + 7) / 8);
  return em_len - static_cast<int>(op->md->md_size) - 2;
}

// The interface's parameter set for a check, or null when the operation's settings have none (a
// PSS salt of another length or MGF1 over another digest, SHA-224, MD5-SHA1).
const api::RsaParameters* interface_params(const RsaSigOp* op) {
  // The length passed is the method's own, so the identifier comes from the method; an
  // unrecognised digest means no parameter set.
  const std::optional<api::DigestAlg> alg = digest_alg_of(op->md, op->md->md_size);
  if (!alg) return nullptr;
  using api::DigestAlg;
  // For PKCS #1 v1.5 the set follows the digest alone: SHA-384 maps to the 2048 to 8192 set, and
  // SHA-1, SHA-256 and SHA-512 to the 1024 to 8192 legacy sets.
  if (op->padding == RSA_PKCS1_PADDING) {
    switch (*alg) {
      case DigestAlg::kSha1:
        return &api::RSA_PKCS1_1024_8192_SHA1_FOR_LEGACY_USE_ONLY;
      case DigestAlg::kSha256:
        return &api::RSA_PKCS1_1024_8192_SHA256_FOR_LEGACY_USE_ONLY;
      case DigestAlg::kSha384:
        return &api::RSA_PKCS1_2048_8192_SHA384;
      case DigestAlg::kSha512:
        return &api::RSA_PKCS1_1024_8192_SHA512_FOR_LEGACY_USE_ONLY;
      default:
        return nullptr;
    }
  }
  // Example: PSS with SHA-256, the salt left unset or set to 32, and MGF1 unset or SHA-256 picks
  // the SHA-256 set; a salt of 20 or "max" gives null, and the caller verifies through
  // rsa_verify_pss_mgf1 instead.
  const bool tls_pss = op->padding == RSA_PKCS1_PSS_PADDING && !op->salt_max &&
                       (op->salt_len == RSA_PSS_SALTLEN_DIGEST ||
                        op->salt_len == static_cast<int>(op->md->md_size)) &&
                       (op->mgf1_md == nullptr || op->mgf1_md == op->md);
  if (!tls_pss) return nullptr;
  switch (*alg) {
    case DigestAlg::kSha256:
      return &api::RSA_PSS_2048_8192_SHA256;
    case DigestAlg::kSha384:
      return &api::RSA_PSS_2048_8192_SHA384;
    case DigestAlg::kSha512:
      return &api::RSA_PSS_2048_8192_SHA512;
    default:
      return nullptr;
  }
}

int rsasig_sign(void* vctx, unsigned char* sig, size_t* siglen, size_t sigsize,
                const unsigned char* tbs, size_t tbslen) {
  auto* op = static_cast<RsaSigOp*>(vctx);
  if (op->key == nullptr || !op->signing) return 0;
  // The size query needs no digest and reports the modulus in bytes, e.g. 256 for a 2048-bit key;
  // a real signature needs tbs of exactly the digest's length, 32 bytes for SHA-256.
  const size_t k = rsa_modulus_size(op->key);
  if (sig == nullptr) {
    *siglen = k;
    return 1;
  }
  // A digest is required: raw PKCS #1 signing of caller-formatted data is not offered.
  if (op->md == nullptr || tbslen != op->md->md_size || sigsize < k) return 0;
  // The counter moves before signing, so a failed signature is still counted.
  bump(g_counters.signatures);
  if (op->padding == RSA_PKCS1_PADDING) {
    unsigned n = 0;
    // The library signer takes the digest's identifier and reports the length as an unsigned,
    // copied out to siglen.
    if (!rsa_sign_pkcs1(op->md->id, tbs, tbslen, sig, &n, op->key)) return 0;
    *siglen = n;
    return 1;
  }
  if (op->padding == RSA_PKCS1_PSS_PADDING) {
    // PSS signing gets the MGF1 digest, null meaning the signature digest, and the salt setting,
    // which for "max" is the auto marker.
    return rsa_sign_pss_mgf1(op->key, siglen, sig, sigsize, tbs, tbslen, op->md, op->mgf1_md,
                             op->salt_len);
  }
  return 0;
}
int rsasig_verify(void* vctx, const unsigned char* sig, size_t siglen, const unsigned char* tbs,
                  size_t tbslen) {
  auto* op = static_cast<RsaSigOp*>(vctx);
  // A digest must be set and tbs must be exactly its length; the counter moves before the
  // signature itself is looked at.
  if (op->key == nullptr || op->md == nullptr || tbslen != op->md->md_size) return 0;
  bump(g_counters.verifications);
  // What TLS and certificates use goes through the interface's parameter sets: PKCS #1 v1.5, and
  // PSS with MGF1 over the same digest and a salt as long as it.
  if (const api::RsaParameters* params = interface_params(op)) {
    std::uint8_t* der = nullptr;
    size_t der_len = 0;
    // The interface takes the public key as DER, so it is encoded here and freed with the
    // library's allocator after the check, whether it passed or not.
    if (!rsa_public_key_to_der(&der, &der_len, op->key)) return 0;
    const bool ok = api::rsa_verify_digest_with_params(*params, params->digest, {der, der_len},
                                                       {tbs, tbslen}, {sig, siglen});
    mem_free(der);
    return ok;
  }
  // Settings with no interface set fall back to the library's own checks, such as PKCS #1 v1.5
  // over SHA-224.
  if (op->padding == RSA_PKCS1_PADDING) {
    return rsa_verify_pkcs1(op->md->id, tbs, tbslen, sig, siglen, op->key);
  }
  if (op->padding == RSA_PKCS1_PSS_PADDING) {
    // With "max" the exact longest salt is computed from the modulus; otherwise the stored length
    // or marker is passed on.
    const int salt = op->salt_max ? max_salt_len(op) : op->salt_len;
    return rsa_verify_pss_mgf1(op->key, tbs, tbslen, op->md, op->mgf1_md, salt, sig, siglen);
  }
  return 0;
}

int rsasig_digest_init(RsaSigOp* op, const char* mdname, void* vkey, bool signing,
                       const OSSL_PARAM params[]) {
  if (!rsasig_init(op, vkey, signing, params)) return 0;
  // A digest named by the caller overrides one from params; an empty name counts as none.
  if (mdname != nullptr && mdname[0] != '\0') {
    op->md = digest_for_name(mdname);
    if (op->md == nullptr) return 0;
  }
  // SHA-256 applies only when no digest was ever set on this context: a digest from an earlier
  // init survives, because rsasig_init does not clear op->md.
  if (op->md == nullptr) op->md = md_sha256();
  // Length 0 makes the method alone identify the digest; one with no interface identifier fails
  // the init, so streaming works only with digests the interface can hash.
  const std::optional<api::DigestAlg> alg = digest_alg_of(op->md, 0);
  if (!alg) return 0;
  op->hash.emplace(*alg);
  return 1;
}
int rsasig_digest_sign_init(void* vctx, const char* mdname, void* vkey, const OSSL_PARAM params[]) {
  return rsasig_digest_init(static_cast<RsaSigOp*>(vctx), mdname, vkey, true, params);
}
int rsasig_digest_verify_init(void* vctx, const char* mdname, void* vkey,
                              const OSSL_PARAM params[]) {
  return rsasig_digest_init(static_cast<RsaSigOp*>(vctx), mdname, vkey, false, params);
}
int rsasig_digest_update(void* vctx, const unsigned char* data, size_t len) {
  auto* op = static_cast<RsaSigOp*>(vctx);
  if (!op->hash) return 0;
  op->hash->update({data, len});
  return 1;
}
int rsasig_digest_sign_final(void* vctx, unsigned char* sig, size_t* siglen, size_t sigsize) {
  auto* op = static_cast<RsaSigOp*>(vctx);
  if (!op->hash) return 0;
  if (sig == nullptr) {  // size query: the hash stays open
    *siglen = rsa_modulus_size(op->key);
    return 1;
  }
  // The hash is finished and dropped before signing, so each digest-sign init yields one
  // signature, and a further final fails until the next init.
  const std::vector<std::uint8_t> digest = op->hash->finish();
  op->hash.reset();
  return rsasig_sign(op, sig, siglen, sigsize, digest.data(), digest.size());
}
int rsasig_digest_verify_final(void* vctx, const unsigned char* sig, size_t siglen) {
  auto* op = static_cast<RsaSigOp*>(vctx);
  if (!op->hash) return 0;
  // As with signing, the hash is consumed here, and the digest is then checked exactly as a
  // one-shot rsasig_verify would check it.
  const std::vector<std::uint8_t> digest = op->hash->finish();
  op->hash.reset();
  return rsasig_verify(op, sig, siglen, digest.data(), digest.size());
}

// RSA keys and RSASSA-PSS keys share one key management, and their signatures one operation:
// the tables differ only in the operation-name query (keys) and in the new context, which fixes
// PSS padding for RSASSA-PSS keys (signatures).
RsaDispatchTable rsa_keymgmt_functions(Fn query_operation_name) {
  // Seventeen entries and the terminator fill the 18 slots of RsaDispatchTable; adding an entry
  // means raising that array size.
  return {{{OSSL_FUNC_KEYMGMT_NEW, fn(rsakm_new)},
           {OSSL_FUNC_KEYMGMT_FREE, fn(rsakm_free)},
           {OSSL_FUNC_KEYMGMT_DUP, fn(rsakm_dup)},
           {OSSL_FUNC_KEYMGMT_HAS, fn(rsakm_has)},
           {OSSL_FUNC_KEYMGMT_MATCH, fn(rsakm_match)},
           {OSSL_FUNC_KEYMGMT_IMPORT, fn(rsakm_import)},
           {OSSL_FUNC_KEYMGMT_IMPORT_TYPES, fn(rsakm_key_types)},
           {OSSL_FUNC_KEYMGMT_EXPORT, fn(rsakm_export)},
           {OSSL_FUNC_KEYMGMT_EXPORT_TYPES, fn(rsakm_key_types)},
           {OSSL_FUNC_KEYMGMT_GET_PARAMS, fn(rsakm_get_params)},
           {OSSL_FUNC_KEYMGMT_GETTABLE_PARAMS, fn(rsakm_gettable_params)},
           {OSSL_FUNC_KEYMGMT_GEN_INIT, fn(rsakm_gen_init)},
           {OSSL_FUNC_KEYMGMT_GEN_SET_PARAMS, fn(rsakm_gen_set_params)},
           {OSSL_FUNC_KEYMGMT_GEN_SETTABLE_PARAMS, fn(rsakm_gen_settable_params)},
           {OSSL_FUNC_KEYMGMT_GEN, fn(rsakm_gen)},
           {OSSL_FUNC_KEYMGMT_GEN_CLEANUP, fn(rsakm_gen_cleanup)},
           {OSSL_FUNC_KEYMGMT_QUERY_OPERATION_NAME, query_operation_name},
           {0, nullptr}}};
}

RsaDispatchTable rsa_signature_functions(Fn newctx) {
  // The same count holds here: seventeen functions and the terminator. Only the new-context entry
  // differs between the two tables, and it decides whether contexts serve RSASSA-PSS keys.
  return {{{OSSL_FUNC_SIGNATURE_NEWCTX, newctx},
           {OSSL_FUNC_SIGNATURE_FREECTX, fn(rsasig_freectx)},
           {OSSL_FUNC_SIGNATURE_DUPCTX, fn(rsasig_dupctx)},
           {OSSL_FUNC_SIGNATURE_SIGN_INIT, fn(rsasig_sign_init)},
           {OSSL_FUNC_SIGNATURE_SIGN, fn(rsasig_sign)},
           {OSSL_FUNC_SIGNATURE_VERIFY_INIT, fn(rsasig_verify_init)},
           {OSSL_FUNC_SIGNATURE_VERIFY, fn(rsasig_verify)},
           {OSSL_FUNC_SIGNATURE_DIGEST_SIGN_INIT, fn(rsasig_digest_sign_init)},
           {OSSL_FUNC_SIGNATURE_DIGEST_SIGN_UPDATE, fn(rsasig_digest_update)},
           {OSSL_FUNC_SIGNATURE_DIGEST_SIGN_FINAL, fn(rsasig_digest_sign_final)},
           {OSSL_FUNC_SIGNATURE_DIGEST_VERIFY_INIT, fn(rsasig_digest_verify_init)},
           {OSSL_FUNC_SIGNATURE_DIGEST_VERIFY_UPDATE, fn(rsasig_digest_update)},
           {OSSL_FUNC_SIGNATURE_DIGEST_VERIFY_FINAL, fn(rsasig_digest_verify_final)},
           {OSSL_FUNC_SIGNATURE_SET_CTX_PARAMS, fn(rsasig_set_ctx_params)},
           {OSSL_FUNC_SIGNATURE_SETTABLE_CTX_PARAMS, fn(rsasig_settable_ctx_params)},
           {OSSL_FUNC_SIGNATURE_GET_CTX_PARAMS, fn(rsasig_get_ctx_params)},
           {OSSL_FUNC_SIGNATURE_GETTABLE_CTX_PARAMS, fn(rsasig_gettable_ctx_params)},
           {0, nullptr}}};
}

}  // namespace

const RsaDispatchTable kRsaKeymgmtFunctions = rsa_keymgmt_functions(fn(rsakm_query_operation_name));
// rsaEncryption keys get contexts that allow both paddings, PKCS #1 v1.5 by default.
const RsaDispatchTable kRsaSignatureFunctions = rsa_signature_functions(fn(rsasig_newctx));
const RsaDispatchTable kRsaPssKeymgmtFunctions =
    rsa_keymgmt_functions(fn(rsapsskm_query_operation_name));
// RSASSA-PSS keys reuse every function but report RSA-PSS as the operation name and get contexts
// held to PSS padding.
const RsaDispatchTable kRsaPssSignatureFunctions = rsa_signature_functions(fn(rsapss_newctx));

}  // namespace crypto::prov
