/*
 * Decrypts a passphrase-protected PKCS #8 private key PEM into plain DER and re-encodes it; also
 * splits certificate PEM text into DER blocks. certificate_material_from_export drives the key
 * path. pem_decode yields one DER SEQUENCE, and decrypt_private_key_pem walks the PBES2 structure.
 * parse_kdf and parse_prf read the PBKDF2 or scrypt parameters, and check_kdf_work bounds the
 * derivation's cost before any derivation starts. aes_cbc_decrypt and is_private_key_info check
 * the result before pem_encode_crlf writes it as CRLF PEM. certificate_ders_from_pem returns one
 * entry per certificate block, empty where a block did not decode.
 */
#include "sigilon_provider/key_material.h"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "base/utf8.h"
#include "crypto/api/api.h"
#include "crypto/api/der.h"
#include "crypto/api/symmetric.h"
#include "crypto/core/mem.h"
#include "sdk/forgel-types/base64.h"

namespace keystead::sigilon {

namespace {

using Bytes = std::vector<std::uint8_t>;

using Der = crypto::api::DerReader;

// Memory cap of one scrypt derivation: admits N = 2^15, r = 8 (32 MiB) with room to spare.
constexpr std::uint64_t kScryptMaxMemory = 64ull * 1024 * 1024;
// Work caps of one derivation, about a second each on current hardware. The key carries its own
// parameters, so without them a hostile export could hold a certificate's task for hours while
// staying inside the memory cap. Real exports stay far below: scrypt N = 2^14 to 2^17 with
// r = 8, p = 1; PBKDF2 a few thousand iterations.
constexpr std::uint64_t kMaxScryptWork = std::uint64_t{1} << 20;  // N * r * p
// Example: AES-256 with a SHA-256 PRF is one 32-byte block, allowing up to 2,000,000 iterations.
// With the SHA-1 default, the 32-byte key needs two 20-byte blocks, which halves the limit to
// 1,000,000.
constexpr std::uint64_t kMaxPbkdf2Work = 2'000'000;               // iterations * output blocks

// These are OID contents bytes, compared with the reader's OID bytes without tag or length. The
// Prefix constants end one byte short, and oid_has_prefix_plus_one reads that last byte out.
constexpr std::uint8_t kOidPbes2[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x05, 0x0D};
constexpr std::uint8_t kOidPbes1Prefix[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x05};
constexpr std::uint8_t kOidPbkdf2[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x05, 0x0C};
constexpr std::uint8_t kOidScrypt[] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0xDA, 0x47, 0x04, 0x0B};
constexpr std::uint8_t kOidHmacPrefix[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02};
constexpr std::uint8_t kOidAesPrefix[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01};

bool oid_is(const Der& oid, std::span<const std::uint8_t> want) { return oid.equals(want); }

// Matches only an OID exactly one byte longer than the prefix and writes that byte to *last; on a
// mismatch, *last is left untouched. A final arc encoded in two bytes never matches.
bool oid_has_prefix_plus_one(const Der& oid, std::span<const std::uint8_t> prefix,
                             std::uint8_t* last) {
  if (oid.size() != prefix.size() + 1) return false;
  if (std::memcmp(oid.data(), prefix.data(), prefix.size()) != 0) return false;
  *last = oid.data()[prefix.size()];
  return true;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// Removes ASCII white space only. It is applied to a PEM body, which holds base64 text.
std::string strip_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (!is_space(c)) out.push_back(c);
  return out;
}

// `text` without any Unicode white space (no-break and line separators too, which a certificate
// pasted through a document can carry); ill-formed bytes are kept, so decoding then fails.
std::string strip_unicode_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      if (!is_space(text[i])) out.push_back(text[i]);
      ++i;
      continue;
    }
    // The sequence length comes from the lead byte alone. A stray continuation byte gets length 2,
    // fails the validity check and is kept as one byte, as is a sequence cut off by the end of the
    // text.
    const std::size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    const std::string_view seq = text.substr(i, len);
    if (seq.size() == len && base::is_valid_utf8(seq)) {
      std::size_t pos = 0;
      if (!base::is_unicode_white_space(base::decode_utf8_at(seq, pos))) out.append(seq);
      i += len;
    } else {
      out.push_back(text[i]);
      ++i;
    }
  }
  return out;
}

std::unexpected<KeyMaterialError> fail(KeyMaterialError::Kind kind, std::string message) {
  return std::unexpected(KeyMaterialError(kind, std::move(message)));
}

// One PEM block: label and body bytes.
struct PemBlock {
  std::string label;
  crypto::SecureBuffer der;
};

// Only the first BEGIN boundary counts; text before it and text after the matching END are
// ignored.
std::expected<PemBlock, KeyMaterialError> pem_decode(std::string_view text) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kDashes = "-----";
  auto begin = text.find(kBegin);
  if (begin == std::string_view::npos)
    return fail(KeyMaterialError::Kind::Malformed, "no PEM begin boundary");
  auto label_start = begin + kBegin.size();
  auto label_end = text.find(kDashes, label_start);
  if (label_end == std::string_view::npos)
    return fail(KeyMaterialError::Kind::Malformed, "malformed PEM begin boundary");
  std::string label(text.substr(label_start, label_end - label_start));
  // A label that runs across a line break, for example "-----BEGIN KEY" with its closing dashes
  // missing, is refused rather than matched against a later "-----".
  if (label.find('\n') != std::string::npos)
    return fail(KeyMaterialError::Kind::Malformed, "malformed PEM begin boundary");
  auto body_start = label_end + kDashes.size();
  // END must repeat the BEGIN label exactly, so "BEGIN ENCRYPTED PRIVATE KEY" closed by "END
  // PRIVATE KEY" fails.
  std::string end_marker = "-----END " + label + "-----";
  auto end = text.find(end_marker, body_start);
  if (end == std::string_view::npos)
    return fail(KeyMaterialError::Kind::Malformed, "no matching PEM end boundary");
  std::string body = strip_space(text.substr(body_start, end - body_start));
  auto decoded = forgel::base64::decode_secure(body);
  // The base64 text encodes the key material, so it is wiped as soon as decoding returns, before
  // the failure check.
  SecretString::wipe(body);
  if (!decoded) return fail(KeyMaterialError::Kind::Malformed, "invalid base64 in PEM body");
  crypto::SecureBuffer der(std::move(*decoded));
  // Exactly one DER SEQUENCE, nothing after it.
  Der cbs(der), seq;
  // Trailing bytes after the SEQUENCE are refused, which lets decrypt_private_key_pem skip the
  // end-of-input check on its outer reader.
  if (!cbs.read(Der::kSequence, seq) || cbs.size() != 0)
    return fail(KeyMaterialError::Kind::Malformed, "PEM body is not one DER SEQUENCE");
  return PemBlock{std::move(label), std::move(der)};
}

// Only the fields of the chosen kind are set: salt, iterations, prf and prf_size for PBKDF2, and
// salt, n, r and p for scrypt. The SHA-1 defaults stand when a PBKDF2 structure omits its PRF.
// key_length is set only when the structure carries one.
struct KdfParams {
  enum class Kind { Pbkdf2, Scrypt } kind = Kind::Pbkdf2;
  Bytes salt;
  std::uint64_t iterations = 0;
  crypto::api::DigestAlg prf = crypto::api::DigestAlg::kSha1;
  std::size_t prf_size = 20;  // output bytes of the pseudo-random function's hash
  std::uint64_t n = 0, r = 0, p = 0;
  std::optional<std::uint64_t> key_length;
};

struct Prf {
  crypto::api::DigestAlg md;
  std::size_t size;
};

std::expected<Prf, KeyMaterialError> parse_prf(Der* params) {
  Der alg, oid, null_param;
  // The PRF AlgorithmIdentifier must hold an OID one byte past the HMAC prefix, then NULL, and
  // nothing else.
  if (!params->read(Der::kSequence, alg) || !alg.read(Der::kObject, oid))
    return fail(KeyMaterialError::Kind::Malformed, "invalid PBKDF2 PRF identifier");
  std::uint8_t last = 0;
  if (!oid_has_prefix_plus_one(oid, kOidHmacPrefix, &last))
    return fail(KeyMaterialError::Kind::Unsupported, "unsupported PBKDF2 PRF");
  Prf prf{crypto::api::DigestAlg::kSha1, 0};
  // The final OID byte picks the digest and its output size. For example, 0x09 gives SHA-256 with
  // 32-byte blocks, which check_kdf_work later uses.
  switch (last) {
    case 0x07:
      prf = {crypto::api::DigestAlg::kSha1, 20};
      break;
    case 0x08:
      prf = {crypto::api::DigestAlg::kSha224, 28};
      break;
    case 0x09:
      prf = {crypto::api::DigestAlg::kSha256, 32};
      break;
    case 0x0A:
      prf = {crypto::api::DigestAlg::kSha384, 48};
      break;
    case 0x0B:
      prf = {crypto::api::DigestAlg::kSha512, 64};
      break;
    default:
      return fail(KeyMaterialError::Kind::Unsupported, "unsupported PBKDF2 PRF");
  }
  // A named function carries a NULL parameter, and nothing else.
  if (!alg.read(Der::kNull, null_param) || null_param.size() != 0 || alg.size() != 0)
    return fail(KeyMaterialError::Kind::Malformed, "invalid PBKDF2 PRF parameters");
  return prf;
}

std::expected<KdfParams, KeyMaterialError> parse_kdf(Der* kdf_alg) {
  Der oid, params, salt;
  // kdf_alg must be exactly one OID followed by one parameter SEQUENCE.
  if (!kdf_alg->read(Der::kObject, oid) || !kdf_alg->read(Der::kSequence, params) ||
      kdf_alg->size() != 0)
    return fail(KeyMaterialError::Kind::Malformed, "invalid key derivation identifier");
  KdfParams out;
  if (oid_is(oid, kOidPbkdf2)) {
    out.kind = KdfParams::Kind::Pbkdf2;
    // The other-source form of the salt (an AlgorithmIdentifier) is refused.
    if (!params.read(Der::kOctetString, salt))
      return fail(KeyMaterialError::Kind::Unsupported, "unsupported PBKDF2 salt");
    if (!params.read_uint64(out.iterations) || out.iterations == 0)
      return fail(KeyMaterialError::Kind::Malformed, "invalid PBKDF2 iteration count");
    // The optional key length is told apart from the optional PRF by its INTEGER tag. A PRF
    // SEQUENCE directly after the iteration count goes to parse_prf.
    if (params.next_is(Der::kInteger)) {
      std::uint64_t len = 0;
      if (!params.read_uint64(len))
        return fail(KeyMaterialError::Kind::Malformed, "invalid PBKDF2 key length");
      out.key_length = len;
    }
    out.prf = crypto::api::DigestAlg::kSha1;
    if (params.size() != 0) {
      auto prf = parse_prf(&params);
      if (!prf) return std::unexpected(prf.error());
      out.prf = prf->md;
      out.prf_size = prf->size;
    }
    if (params.size() != 0)
      return fail(KeyMaterialError::Kind::Malformed, "invalid PBKDF2 parameters");
  } else if (oid_is(oid, kOidScrypt)) {
    out.kind = KdfParams::Kind::Scrypt;
    if (!params.read(Der::kOctetString, salt) || !params.read_uint64(out.n) ||
        !params.read_uint64(out.r) || !params.read_uint64(out.p))
      return fail(KeyMaterialError::Kind::Malformed, "invalid scrypt parameters");
    if (params.next_is(Der::kInteger)) {
      std::uint64_t len = 0;
      if (!params.read_uint64(len))
        return fail(KeyMaterialError::Kind::Malformed, "invalid scrypt key length");
      out.key_length = len;
    }
    if (params.size() != 0)
      return fail(KeyMaterialError::Kind::Malformed, "invalid scrypt parameters");
    const auto n = out.n, r = out.r, p = out.p;
    // N must be a nonzero power of two: 1024 passes, while 1000 fails because 1000 & 999 is
    // nonzero. The N < 2^(16 r) bound is tested only for r below 4, where the shift stays under 64
    // bits; r = 1 requires N below 65536.
    bool ok = n >= 1 && (n & (n - 1)) == 0 && r >= 1 && p >= 1;
    // N below 2^(16 r).
    if (ok && r < 4) ok = n < (std::uint64_t{1} << (16 * r));
    // r p at most 2^30 - 1; N r 128 and p r 128 within 64 bits.
    if (ok) {
      // The products are formed in 128 bits, so they cannot wrap before the comparisons.
      unsigned __int128 rp = static_cast<unsigned __int128>(r) * p;
      unsigned __int128 nr = static_cast<unsigned __int128>(n) * r * 128;
      unsigned __int128 pr = static_cast<unsigned __int128>(p) * r * 128;
      ok = rp <= (1u << 30) - 1 && nr <= UINT64_MAX && pr <= UINT64_MAX;
    }
    if (!ok) return fail(KeyMaterialError::Kind::Malformed, "invalid scrypt parameters");
  } else {
    return fail(KeyMaterialError::Kind::Unsupported, "unsupported key derivation function");
  }
  // The salt is copied into the result for either function, only after all checks have passed.
  out.salt.assign(salt.data(), salt.data() + salt.size());
  return out;
}

// The work a derivation of `key_size` bytes would take, bounded before any derivation starts
// and whatever library then derives.
std::expected<void, KeyMaterialError> check_kdf_work(const KdfParams& kdf, std::size_t key_size) {
  if (kdf.kind == KdfParams::Kind::Pbkdf2) {
    // This is key_size rounded up to whole PRF outputs. Callers pass 16, 24 or 32, so it is at
    // least 1. Dividing the limit, instead of multiplying the iteration count, keeps huge counts
    // from overflowing.
    const std::uint64_t blocks = (key_size + kdf.prf_size - 1) / kdf.prf_size;
    if (kdf.iterations > kMaxPbkdf2Work / blocks)
      return fail(KeyMaterialError::Kind::Malformed,
                  fmt::format("invalid PBKDF2 parameters: {} iterations of {} output block(s) "
                              "exceed the work limit "
                              "of {}",
                              kdf.iterations, blocks, kMaxPbkdf2Work));
    return {};
  }
  // n, r and p are each at least 1 here, so each is at most their product.
  const unsigned __int128 work = static_cast<unsigned __int128>(kdf.n) * kdf.r * kdf.p;
  // Example: N = 2^17, r = 8, p = 1 gives exactly 2^20 and passes, while N = 2^18 with the same r
  // and p is refused.
  if (work > kMaxScryptWork)
    return fail(
        KeyMaterialError::Kind::Malformed,
        fmt::format(
            "invalid scrypt parameters: N = {}, r = {}, p = {} exceed the work limit N*r*p <= {}",
            kdf.n, kdf.r, kdf.p, kMaxScryptWork));
  return {};
}

// AES-CBC decryption and PKCS #7 padding removal.
std::expected<crypto::SecureBuffer, KeyMaterialError> aes_cbc_decrypt(
    std::span<const std::uint8_t> key, const std::array<std::uint8_t, 16>& iv,
    std::span<const std::uint8_t> data) {
  // CBC works on whole 16-byte blocks, and empty data has no padding byte to read.
  if (data.empty() || data.size() % 16 != 0)
    return fail(KeyMaterialError::Kind::Malformed,
                "encrypted data is not a whole number of blocks");
  crypto::SecureBuffer plain(data.size());
  // Any failure of the library call is reported under this message.
  if (!crypto::api::aes_cbc_decrypt(key, iv, data, plain))
    return fail(KeyMaterialError::Kind::Malformed, "invalid AES key size");
  auto& pt = plain;
  // PKCS #7 padding: the last byte n, from 1 to 16, must fill the last n bytes. Data is at least
  // 16 bytes, so size minus pad never underflows. A plaintext ending 03 03 03 loses three bytes,
  // while a last byte of 0 or 17 is refused.
  std::uint8_t pad = pt.back();
  bool bad = pad == 0 || pad > 16;
  if (!bad)
    for (std::size_t i = pt.size() - pad; i < pt.size(); ++i) bad |= pt[i] != pad;
  // A wrong key usually fails this check and is reported as BadDecrypt. When the padding passes by
  // chance, is_private_key_info in the caller still checks the structure.
  if (bad)
    return fail(KeyMaterialError::Kind::BadDecrypt,
                "bad decrypt (wrong passphrase or corrupt data)");
  // The padding bytes are zeroed before the buffer is shrunk past them.
  crypto::cleanse(pt.data() + pt.size() - pad, pad);
  pt.resize(pt.size() - pad);
  return plain;
}

// PrivateKeyInfo (RFC 5958): version, algorithm, private key, optional [0] attributes and
// [1] public key; exactly one SEQUENCE.
bool is_private_key_info(std::span<const std::uint8_t> der) {
  // This is the last check that decryption produced a key, since padding alone accepts a wrong key
  // whenever the last decrypted byte happens to be 1.
  Der cbs(der), seq, alg, key, any;
  if (!cbs.read(Der::kSequence, seq) || cbs.size() != 0) return false;
  std::uint64_t version = 0;
  // Only version 0 or 1 is accepted. The algorithm SEQUENCE must start with an OID, and its
  // parameters are not checked.
  if (!seq.read_uint64(version) || version > 1) return false;
  if (!seq.read(Der::kSequence, alg)) return false;
  if (!alg.read(Der::kObject, any)) return false;
  if (!seq.read(Der::kOctetString, key)) return false;
  bool present = false;
  // [0] is constructed and [1] primitive. Each may be absent, but only in this order.
  if (!seq.read_optional(Der::kContextSpecific | Der::kConstructed | 0, any, present)) return false;
  if (!seq.read_optional(Der::kContextSpecific | 1, any, present)) return false;
  return seq.size() == 0;
}

}  // namespace

// The passphrase is the base64 text of 32 random bytes. An RNG failure is returned as a Random
// error, and no passphrase is produced.
std::expected<SecretString, KeyMaterialError> generate_export_passphrase() {
  crypto::SecureBuffer raw(32);
  if (!crypto::api::rand_fill(raw))
    return fail(KeyMaterialError::Kind::Random, "failed to generate random bytes");
  return SecretString(forgel::base64::encode(raw));
}

std::expected<crypto::SecureBuffer, KeyMaterialError> decrypt_private_key_pem(
    std::string_view pem, std::string_view password) {
  auto block = pem_decode(pem);
  if (!block) return std::unexpected(block.error());
  // The label must match exactly, so an unencrypted "PRIVATE KEY" block is refused.
  if (block->label != "ENCRYPTED PRIVATE KEY")
    return fail(KeyMaterialError::Kind::Malformed,
                "expected an ENCRYPTED PRIVATE KEY PEM block, found " + block->label);
  const crypto::SecureBuffer& der = block->der;
  // The layout walked is EncryptedPrivateKeyInfo SEQUENCE { algorithm SEQUENCE { OID, PBES2
  // SEQUENCE { kdf SEQUENCE, cipher SEQUENCE } }, encrypted OCTET STRING }. There is no end check
  // on cbs because pem_decode already refused trailing bytes.
  Der cbs(der), epki, alg, oid, pbes2, kdf_alg, enc_alg, enc_oid, iv, data;
  if (!cbs.read(Der::kSequence, epki) || !epki.read(Der::kSequence, alg) ||
      !alg.read(Der::kObject, oid))
    return fail(KeyMaterialError::Kind::Malformed, "invalid EncryptedPrivateKeyInfo");
  // PBES1 OIDs get their own message; both cases are Unsupported.
  if (!oid_is(oid, kOidPbes2)) {
    std::uint8_t last = 0;
    if (oid_has_prefix_plus_one(oid, kOidPbes1Prefix, &last))
      return fail(KeyMaterialError::Kind::Unsupported, "PBES1 encryption is not supported");
    return fail(KeyMaterialError::Kind::Unsupported, "unsupported encryption scheme");
  }
  if (!alg.read(Der::kSequence, pbes2) || alg.size() != 0 || !pbes2.read(Der::kSequence, kdf_alg) ||
      !pbes2.read(Der::kSequence, enc_alg) || pbes2.size() != 0 ||
      !epki.read(Der::kOctetString, data) || epki.size() != 0)
    return fail(KeyMaterialError::Kind::Malformed, "invalid EncryptedPrivateKeyInfo");
  auto kdf = parse_kdf(&kdf_alg);
  if (!kdf) return std::unexpected(kdf.error());
  std::uint8_t cipher_id = 0;
  if (!enc_alg.read(Der::kObject, enc_oid) ||
      !oid_has_prefix_plus_one(enc_oid, kOidAesPrefix, &cipher_id))
    return fail(KeyMaterialError::Kind::Unsupported, "unsupported cipher");
  std::size_t key_size = 0;
  // The final byte of the AES OID fixes the key size; any other final byte is Unsupported.
  switch (cipher_id) {
    case 0x02:
      key_size = 16;
      break;
    case 0x16:
      key_size = 24;
      break;
    case 0x2A:
      key_size = 32;
      break;
    default:
      return fail(KeyMaterialError::Kind::Unsupported, "unsupported cipher");
  }
  if (!enc_alg.read(Der::kOctetString, iv) || iv.size() != 16 || enc_alg.size() != 0)
    return fail(KeyMaterialError::Kind::Malformed, "invalid cipher parameters");
  // A key length given in the KDF parameters must equal the cipher's: 16 with AES-256 is refused.
  if (kdf->key_length && *kdf->key_length != key_size)
    return fail(KeyMaterialError::Kind::Malformed, "invalid key derivation parameters: key length");
  // The check runs before derivation, so an oversized cost is refused without being spent.
  if (auto work = check_kdf_work(*kdf, key_size); !work) return std::unexpected(work.error());

  // The password's bytes go to the KDF exactly as given.
  const auto pass = std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(password.data()), password.size());
  // scrypt is also passed the 64 MiB memory cap.
  auto key = kdf->kind == KdfParams::Kind::Pbkdf2
                 ? crypto::api::pbkdf2(kdf->prf, pass, kdf->salt, kdf->iterations, key_size)
                 : crypto::api::scrypt(pass, kdf->salt, kdf->n, kdf->r, kdf->p, kScryptMaxMemory,
                                       key_size);
  if (!key) return fail(KeyMaterialError::Kind::Derivation, "key derivation failed");
  std::array<std::uint8_t, 16> ivb{};
  std::memcpy(ivb.data(), iv.data(), 16);
  auto plain = aes_cbc_decrypt(*key, ivb, std::span<const std::uint8_t>(data.data(), data.size()));
  if (!plain) return std::unexpected(plain.error());
  if (!is_private_key_info(*plain))
    return fail(KeyMaterialError::Kind::Malformed,
                "decrypted data is not a PKCS #8 PrivateKeyInfo");
  return std::move(*plain);
}

std::string pem_encode_crlf(std::string_view label, std::span<const std::uint8_t> der) {
  std::string b64 = forgel::base64::encode(der);
  std::string out;
  out.reserve(b64.size() + b64.size() / 64 * 2 + 2 * label.size() + 48);
  out += "-----BEGIN ";
  out += label;
  out += "-----\r\n";
  for (std::size_t i = 0; i < b64.size(); i += 64) {
    out.append(b64, i, 64);
    out += "\r\n";
  }
  out += "-----END ";
  out += label;
  out += "-----\r\n";
  SecretString::wipe(b64);
  return out;
}

std::expected<CertificateMaterial, KeyMaterialError> certificate_material_from_export(
    ExportedCertificate exported, std::string_view passphrase) {
  // The key is checked and decrypted before the certificate fields, so when several things are
  // wrong the key's error is the one returned.
  if (!exported.private_key)
    return fail(KeyMaterialError::Kind::MissingField, "missing private key field");
  auto der = decrypt_private_key_pem(exported.private_key->view(), passphrase);
  // The original error is kept as the cause under the Decryption kind.
  if (!der)
    return std::unexpected(KeyMaterialError(KeyMaterialError::Kind::Decryption,
                                            "failed to decrypt private key",
                                            base::share_error(std::move(der.error()))));
  SecretString key_pem(pem_encode_crlf("PRIVATE KEY", *der));
  *der = crypto::SecureBuffer();  // released (and zeroed) now, not with the function's end
  if (!exported.certificate)
    return fail(KeyMaterialError::Kind::MissingField, "missing certificate field");
  if (!exported.certificate_chain)
    return fail(KeyMaterialError::Kind::MissingField, "missing certificate chain field");
  return CertificateMaterial{std::move(*exported.certificate),
                             std::move(*exported.certificate_chain), std::move(key_pem)};
}

// The outer optional is empty when there is no END marker, and the caller then skips the block.
// The inner optional is empty when the base64 fails, decodes to nothing or exceeds 16384 bytes; it
// is kept as an invalid entry. Unicode spaces are stripped before decoding.
std::optional<std::optional<std::vector<std::uint8_t>>> decode_certificate_block(
    std::string_view block) {
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  auto end = block.find(kEnd);
  if (end == std::string_view::npos) return std::nullopt;
  auto decoded = forgel::base64::decode(strip_unicode_space(block.substr(0, end)));
  if (!decoded || decoded->empty() || decoded->size() > 16384)
    return std::optional<std::vector<std::uint8_t>>{};
  return std::optional<std::vector<std::uint8_t>>{std::move(*decoded)};
}

std::vector<std::optional<std::vector<std::uint8_t>>> certificate_ders_from_pem(
    std::string_view pem) {
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  std::vector<std::optional<std::vector<std::uint8_t>>> out;
  auto pos = pem.find(kBegin);
  while (pos != std::string_view::npos) {
    auto start = pos + kBegin.size();
    // A block runs to the next BEGIN or to the end of the text. decode_certificate_block then cuts
    // it at its own END marker.
    auto next = pem.find(kBegin, start);
    auto block =
        pem.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start);
    // Blocks without END vanish, shifting later entries forward, while blocks with bad content
    // stay as empty entries. Example: [good, bad base64, no END, good] gives [der, empty, der].
    if (auto entry = decode_certificate_block(block)) out.push_back(std::move(*entry));
    pos = next;
  }
  return out;
}

}  // namespace keystead::sigilon
