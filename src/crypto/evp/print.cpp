// Key printers: RSA, DSA, EC and PQ DSA keys in a fixed human-readable form on a byte stream.

#include <cinttypes>
#include <cstring>
#include <vector>

#include "crypto/bio/bio.h"
#include "crypto/core/err.h"
#include "crypto/core/mem.h"
#include "crypto/dsa/dsa.h"
#include "crypto/ec/curve_pkey.h"
#include "crypto/ec/ec.h"
#include "crypto/evp/evp.h"
#include "crypto/pqkey/pq_key.h"
#include "crypto/rsa/rsa.h"

namespace crypto {

namespace {

// Passed as the limit argument of every bio_indent call in these printers, so nested lines share
// one bound.
constexpr unsigned kMaxIndent = 128;

// ---- RSA ----------------------------------------------------------------------------------------

int rsa_print(Bio* bio, const RsaKey* rsa, unsigned indent, bool want_private) {
  // Width of the modulus in bits; 0 when the key has no modulus, so a key holding only some fields
  // still prints a header.
  const int bits = rsa->n != nullptr ? static_cast<int>(BN_num_bits(rsa->n)) : 0;
  if (!bio_indent(bio, indent, kMaxIndent)) return 0;
  // The private form, with lowercase labels and a fixed count of two primes, is chosen only when d
  // exists. With want_private set but no d, the header and labels take the public form, yet the
  // private fields below are still attempted and print_bignum skips each absent one.
  const bool priv = want_private && rsa->d != nullptr;
  if (priv) {
    if (bio_printf(bio, "Private-Key: (%d bit, %d primes)\n", bits, 2) <= 0) return 0;
  } else if (bio_printf(bio, "Public-Key: (%d bit)\n", bits) <= 0) {
    return 0;
  }
  if (!print_bignum(bio, priv ? "modulus:" : "Modulus:", rsa->n, indent) ||
      !print_bignum(bio, priv ? "publicExponent:" : "Exponent:", rsa->e, indent)) {
    return 0;
  }
  if (!want_private) return 1;
  return print_bignum(bio, "privateExponent:", rsa->d, indent) &&
         print_bignum(bio, "prime1:", rsa->p, indent) &&
         print_bignum(bio, "prime2:", rsa->q, indent) &&
         print_bignum(bio, "exponent1:", rsa->dmp1, indent) &&
         print_bignum(bio, "exponent2:", rsa->dmq1, indent) &&
         print_bignum(bio, "coefficient:", rsa->iqmp, indent);
}

// ---- DSA (mode 0 parameters, 1 public, 2 private) -----------------------------------------------

int dsa_print(Bio* bio, const DsaKey* dsa, unsigned indent, int mode) {
  // mode indexes this table directly, so callers must pass 0, 1 or 2.
  static const char* const kTitles[] = {"DSA-Parameters", "Public-Key", "Private-Key"};
  const unsigned bits = dsa->p != nullptr ? BN_num_bits(dsa->p) : 0;
  if (!bio_indent(bio, indent, kMaxIndent) ||
      bio_printf(bio, "%s: (%u bit)\n", kTitles[mode], bits) <= 0) {
    return 0;
  }
  // Fields print in the order priv, pub, P, Q, G. Parameters mode shows only the group, public
  // mode adds pub, and private mode also puts priv first; absent fields are skipped by
  // print_bignum.
  return (mode != 2 || print_bignum(bio, "priv:", dsa->priv_key, indent)) &&
         (mode == 0 || print_bignum(bio, "pub:", dsa->pub_key, indent)) &&
         print_bignum(bio, "P:", dsa->p, indent) && print_bignum(bio, "Q:", dsa->q, indent) &&
         print_bignum(bio, "G:", dsa->g, indent);
}

// ---- EC (mode 0 parameters, 1 public, 2 private) ------------------------------------------------

int ec_print(Bio* bio, const EVP_PKEY* key, unsigned indent, int mode) {
  const auto* ck = static_cast<const CurveKey*>(key->key);
  if (ck == nullptr || ck->ec.group == nullptr) {
    CRYPTO_PUT_ERROR(ERR_LIB_EVP, ERR_NULL_ARGUMENT);
    return 0;
  }
  const EcKey& ec = ck->ec;
  static const char* const kTitles[] = {"ECDSA-Parameters", "Public-Key", "Private-Key"};
  // Only the NIST curves have a short name here; others (secp256k1) print as unknown.
  const char* curve = "unknown curve";
  // A group without a name fails every comparison and keeps the unknown label.
  for (const char* name : {"P-224", "P-256", "P-384", "P-521"}) {
    if (ec.group->name != nullptr && std::strcmp(ec.group->name, name) == 0) curve = name;
  }
  if (!bio_indent(bio, indent, kMaxIndent) ||
      bio_printf(bio, "%s: (%s)\n", kTitles[mode], curve) <= 0) {
    return 0;
  }
  // Private mode on a key without a private scalar prints no priv line but still goes on to the
  // public point.
  if (mode == 2 && ec.has_private) {
    // The scalar is written into an order-sized big-endian buffer and turned into a BigNum for
    // printing. The buffer is wiped straight after, so the secret bytes do not stay in memory.
    std::vector<uint8_t> d(ec.group->order_bytes);
    ec_scalar_to_bytes(ec.group, d.data(), &ec.priv);
    BigNum* v = bn_from_be_bytes(d.data(), d.size(), nullptr);
    cleanse(d.data(), d.size());
    const int ok = v != nullptr && print_bignum(bio, "priv:", v, indent);
    bignum_free(v);
    if (!ok) return 0;
  }
  // Parameters mode stops after the header line, and so does a key with no public point.
  if (mode == 0 || !ec.has_public) return 1;
  // The point is shown in the form the key keeps (as read: compressed, uncompressed or hybrid).
  const int kept = ec_key_get_point_form(&ec);
  // A kept form of 2 selects compressed, 6 selects hybrid, and any other value selects
  // uncompressed.
  const EcPointForm form = kept == 2   ? EcPointForm::kCompressed
                           : kept == 6 ? EcPointForm::kHybrid
                                       : EcPointForm::kUncompressed;
  // Sized for the longest form, one prefix byte plus two coordinates: 1 + 2*32 = 65 bytes for a
  // 32-byte field. A compressed point fills only the first n bytes, and only those n are dumped.
  std::vector<uint8_t> point(1 + 2 * ec.group->field_bytes);
  const size_t n = ec_point_to_octets(ec.group, &ec.pub, form, point.data(), point.size());
  // A zero length from the encoder means the point could not be written.
  if (n == 0) return 0;
  return bio_indent(bio, indent, kMaxIndent) && bio_puts(bio, "pub:") > 0 &&
         print_hex_dump(bio, point.data(), n, indent);
}

// ---- PQ DSA -------------------------------------------------------------------------------------

int pqdsa_print(Bio* bio, const EVP_PKEY* key, unsigned indent, bool priv) {
  const auto* pq = static_cast<const PqPkey*>(key->key);
  const auto* k = pq != nullptr ? static_cast<const PqdsaKey*>(pq->key) : nullptr;
  if (k == nullptr || k->algorithm == nullptr) {
    CRYPTO_PUT_ERROR(ERR_LIB_EVP, ERR_NULL_ARGUMENT);
    return 0;
  }
  // The reported size is the raw key length in bits; a 100-byte key prints as 800 bit.
  const size_t len = priv ? k->algorithm->private_key_len : k->algorithm->public_key_len;
  const uint8_t* bytes = priv ? k->private_key : k->public_key;
  // A missing key half fails without adding an error entry.
  if (bytes == nullptr) return 0;
  if (!bio_indent(bio, indent, kMaxIndent) ||
      bio_printf(bio, "%s: (%d bit)\n", priv ? "Private-Key" : "Public-Key",
                 static_cast<int>(8 * len)) <= 0) {
    return 0;
  }
  return print_hex_dump(bio, bytes, len, indent);
}

// mode: 0 parameters, 1 public, 2 private.
int print_key(Bio* bio, const EVP_PKEY* key, unsigned indent, int mode) {
  // RSA and PQ DSA have no parameter printer, so for them mode 0 falls through to the unsupported
  // line, as unknown types do.
  switch (key->type_id) {
    case EVP_PKEY_RSA:
      if (mode == 0) break;
      return rsa_print(bio, static_cast<const RsaKey*>(key->key), indent, mode == 2);
    case EVP_PKEY_DSA:
      return dsa_print(bio, static_cast<const DsaKey*>(key->key), indent, mode);
    case EVP_PKEY_EC:
      return ec_print(bio, key, indent, mode);
    case EVP_PKEY_PQDSA:
      if (mode == 0) break;
      return pqdsa_print(bio, key, indent, mode == 2);
    default:
      break;
  }
  // No printer for this type: say so in the output.
  const char* what = mode == 0 ? "Parameters" : mode == 1 ? "Public Key" : "Private Key";
  return bio_indent(bio, indent, kMaxIndent) &&
         bio_printf(bio, "%s algorithm unsupported\n", what) > 0;
}

}  // namespace

int print_hex_dump(Bio* bio, const uint8_t* bytes, size_t n, unsigned indent) {
  for (size_t i = 0; i < n; i++) {
    // A line break and an indent four columns deeper come before every run of 15 bytes, the first
    // run included. The dump therefore starts on the line after its label, and a 16-byte input
    // gives lines of 15 and 1.
    if (i % 15 == 0 && (bio_puts(bio, "\n") <= 0 || !bio_indent(bio, indent + 4, kMaxIndent))) {
      return 0;
    }
    // Every byte but the last is followed by a colon, even at the end of a line.
    if (bio_printf(bio, "%02x%s", bytes[i], i + 1 == n ? "" : ":") <= 0) return 0;
  }
  return bio_puts(bio, "\n") > 0;
}

int print_bignum(Bio* bio, const char* label, const BigNum* v, unsigned indent) {
  // An absent field prints nothing and counts as success, which lets callers chain fields a key
  // may lack.
  if (v == nullptr) return 1;
  if (!bio_indent(bio, indent, kMaxIndent)) return 0;
  if (BN_is_zero(v)) return bio_printf(bio, "%s 0\n", label) > 0;
  const char* sign = BN_is_negative(v) ? "-" : "";
  uint64_t small = 0;
  // Values that bn_get_u64 accepts print on one line in decimal and hex, with the sign repeated
  // before both.
  if (bn_get_u64(v, &small)) {
    return bio_printf(bio, "%s %s%" PRIu64 " (%s0x%" PRIx64 ")\n", label, sign, small, sign,
                      small) > 0;
  }
  // Larger values print as a hex dump under the label; a negative one is marked with "(Negative)"
  // rather than a minus sign.
  if (bio_printf(bio, "%s%s", label, BN_is_negative(v) ? " (Negative)" : "") <= 0) return 0;
  // One spare byte in front, left zero by the vector, for use as a leading 00.
  std::vector<uint8_t> bytes(1 + BN_num_bytes(v));
  const size_t len = bn_to_be_bytes(v, bytes.data() + 1);
  // When the top magnitude byte has its high bit set, the dump starts one byte earlier to include
  // the zero. For example, 0x80 0x01 prints as 00:80:01.
  const bool lead = (bytes[1] & 0x80) != 0;
  return print_hex_dump(bio, bytes.data() + (lead ? 0 : 1), len + (lead ? 1 : 0), indent);
}

// Public, private and parameter printing map to modes 1, 2 and 0 of print_key.
int pkey_print_public(Bio* bio, const EVP_PKEY* key, unsigned indent) {
  return print_key(bio, key, indent, 1);
}
int pkey_print_private(Bio* bio, const EVP_PKEY* key, unsigned indent) {
  return print_key(bio, key, indent, 2);
}
int pkey_print_params(Bio* bio, const EVP_PKEY* key, unsigned indent) {
  return print_key(bio, key, indent, 0);
}

}  // namespace crypto
