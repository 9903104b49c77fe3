// RSA key generation, round trips through every padding, the private operation's paths and
// bounds, the padding checks' edge cases and the DER codecs.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "crypto/bn/bn_codec.h"
#include "crypto/bytestring/bytestring.h"
#include "crypto/core/err.h"
#include "crypto/core/mem.h"
#include "crypto/digest/digest.h"
#include "crypto/rsa/rsa.h"

namespace crypto {
namespace {

using Bytes = std::vector<uint8_t>;

// Owns one key and frees it once; copying is deleted so no two owners free the same key.
struct Key {
  RsaKey* k = nullptr;
  explicit Key(RsaKey* key = nullptr) : k(key) {}
  ~Key() { rsa_free(k); }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
};

// Reads the reason of the most recent queued error, so it must be called right after the failing
// call it checks.
int last_reason() { return err_reason(error_peek_last()); }

// One generated 2048-bit key shared by the suite (generation is the slow part).
RsaKey* shared_key() {
  // Generated once per process and never freed. Tests that build other keys from its numbers use
  // bignum_dup, so those keys own their own copies.
  static RsaKey* key = [] {
    RsaKey* k = rsa_new();
    BigNum* e = bignum_new();
    bn_set_word(e, 65537);
    EXPECT_EQ(rsa_generate_key(k, 2048, e, nullptr, 1), 1);
    bignum_free(e);
    return k;
  }();
  return key;
}

Bytes sha256(const Bytes& msg) {
  Bytes out(32);
  digest_oneshot(msg.data(), msg.size(), out.data(), nullptr, md_sha256());
  return out;
}

TEST(RsaKeygen, ShapeOfGeneratedKey) {
  RsaKey* key = shared_key();
  EXPECT_EQ(rsa_bits(key), 2048u);
  EXPECT_EQ(BN_num_bits(key->p), 1024u);
  EXPECT_EQ(BN_num_bits(key->q), 1024u);
  // The generated key keeps the larger prime as p.
  EXPECT_GT(BN_cmp(key->p, key->q), 0);
  EXPECT_EQ(rsa_check_key(key), 1);
  EXPECT_EQ(rsa_check_key_strict(key), 1);
  EXPECT_TRUE(key->frozen);
  ASSERT_NE(key->iqmp, nullptr);
}

TEST(RsaKeygen, RefusesBadExponentsAndSizes) {
  struct Case {
    uint64_t e;
    int bits;
    int reason;
  } cases[] = {
      {1, 512, RSA_R_BAD_E_VALUE},                 // d would be 1 forever
      {65536, 512, RSA_R_BAD_E_VALUE},             // even: no prime would ever qualify
      {(1ull << 32) + 1, 512, RSA_R_BAD_E_VALUE},  // 33 bits
      {65537, 255, RSA_R_KEY_SIZE_TOO_SMALL},
  };
  for (const Case& c : cases) {
    Key key(rsa_new());
    BigNum* e = bignum_new();
    bn_set_word(e, c.e);
    EXPECT_EQ(rsa_generate_key(key.k, c.bits, e, nullptr, 0), 0) << c.e << " " << c.bits;
    EXPECT_EQ(last_reason(), c.reason);
    // A failed generation leaves the key untouched, so n is still null.
    EXPECT_EQ(key.k->n, nullptr);  // untouched on failure
    bignum_free(e);
  }
}

TEST(RsaKeygen, SmallSizesRoundDown) {
  Key key(rsa_new());
  BigNum* e = bignum_new();
  bn_set_word(e, 3);
  ASSERT_EQ(rsa_generate_key(key.k, 383, e, nullptr, 0), 1);
  // A requested size of 383 bits produces a 256-bit key.
  EXPECT_EQ(rsa_bits(key.k), 256u);
  bignum_free(e);
}

TEST(RsaRoundTrip, Pkcs1SignatureAndTamper) {
  RsaKey* key = shared_key();
  Bytes digest = sha256({'a', 'b', 'c'});
  Bytes sig(256);
  unsigned sig_len = 0;
  ASSERT_EQ(rsa_sign_pkcs1(672, digest.data(), 32, sig.data(), &sig_len, key), 1);
  ASSERT_EQ(sig_len, 256u);
  EXPECT_EQ(rsa_verify_pkcs1(672, digest.data(), 32, sig.data(), sig_len, key), 1);
  // Same-length digest named differently: the DigestInfo differs.
  EXPECT_EQ(rsa_verify_pkcs1(962, digest.data(), 32, sig.data(), sig_len, key), 0);
  EXPECT_EQ(last_reason(), RSA_R_MISMATCHED_SIGNATURE);
  // Different digest length.
  Bytes d20(20, 1);
  EXPECT_EQ(rsa_verify_pkcs1(64, d20.data(), 20, sig.data(), sig_len, key), 0);
  // A 20-byte digest under a different type fails earlier, with BAD_SIGNATURE.
  EXPECT_EQ(last_reason(), RSA_R_BAD_SIGNATURE);
  sig[100] ^= 1;
  EXPECT_EQ(rsa_verify_pkcs1(672, digest.data(), 32, sig.data(), sig_len, key), 0);
  // MD5+SHA-1 signs the bare 36 bytes; 35 are refused.
  Bytes md5sha1(36, 7);
  ASSERT_EQ(rsa_sign_pkcs1(114, md5sha1.data(), 36, sig.data(), &sig_len, key), 1);
  EXPECT_EQ(rsa_verify_pkcs1(114, md5sha1.data(), 36, sig.data(), sig_len, key), 1);
  // The bare 36-byte form has no prefix to absorb a length error, so 35 bytes are refused as an
  // invalid message length.
  EXPECT_EQ(rsa_sign_pkcs1(114, md5sha1.data(), 35, sig.data(), &sig_len, key), 0);
  EXPECT_EQ(last_reason(), RSA_R_INVALID_MESSAGE_LENGTH);
}

TEST(RsaRoundTrip, PssSaltLengths) {
  RsaKey* key = shared_key();
  Bytes digest = sha256({'x'});
  Bytes sig(256);
  size_t sig_len = 0;
  // -1 asks for a salt as long as the digest; -2 asks for the largest salt that fits.
  for (int salt : {-1, -2, 0, 20}) {
    SCOPED_TRACE(salt);
    ASSERT_EQ(rsa_sign_pss_mgf1(key, &sig_len, sig.data(), sig.size(), digest.data(), 32,
                                md_sha256(), nullptr, salt),
              1);
    EXPECT_EQ(
        rsa_verify_pss_mgf1(key, digest.data(), 32, md_sha256(), nullptr, -2, sig.data(), sig_len),
        1);
    // -1 gives 32 (the SHA-256 length). -2 gives 256 - 32 - 2 = 222 for this 2048-bit key. Any
    // other value is used as given.
    int exact = salt == -1 ? 32 : salt == -2 ? 256 - 32 - 2 : salt;
    EXPECT_EQ(rsa_verify_pss_mgf1(key, digest.data(), 32, md_sha256(), nullptr, exact, sig.data(),
                                  sig_len),
              1);
    // Naming a salt one byte longer than the real one must fail.
    EXPECT_EQ(rsa_verify_pss_mgf1(key, digest.data(), 32, md_sha256(), nullptr, exact + 1,
                                  sig.data(), sig_len),
              0);
  }
  // Digest one byte short.
  EXPECT_EQ(rsa_sign_pss_mgf1(key, &sig_len, sig.data(), sig.size(), digest.data(), 31, md_sha256(),
                              nullptr, -1),
            0);
  EXPECT_EQ(last_reason(), RSA_R_INVALID_MESSAGE_LENGTH);
}

TEST(RsaRoundTrip, EncryptDecryptEveryPadding) {
  RsaKey* key = shared_key();
  const size_t k = 256;
  Bytes ct(k), pt(k);
  size_t ct_len = 0, pt_len = 0;
  struct Case {
    int padding;
    size_t max_len;
  } cases[] = {{RSA_PKCS1_PADDING, k - 11}, {RSA_PKCS1_OAEP_PADDING, k - 42}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.padding);
    // Covers an empty message, a one-byte message and the largest one the padding allows.
    for (size_t len : {size_t{0}, size_t{1}, c.max_len}) {
      Bytes msg(len, 0x5a);
      ASSERT_EQ(rsa_encrypt_with_padding(key, &ct_len, ct.data(), k, msg.data(), len, c.padding),
                1);
      ASSERT_EQ(rsa_decrypt_with_padding(key, &pt_len, pt.data(), k, ct.data(), ct_len, c.padding),
                1);
      EXPECT_EQ(Bytes(pt.begin(), pt.begin() + pt_len), msg);
    }
    Bytes big(c.max_len + 1, 1);
    EXPECT_EQ(
        rsa_encrypt_with_padding(key, &ct_len, ct.data(), k, big.data(), big.size(), c.padding), 0);
    EXPECT_EQ(last_reason(), RSA_R_DATA_TOO_LARGE_FOR_KEY_SIZE);
  }
  // Output buffer one byte short, ciphertext one byte short.
  Bytes msg(10, 1);
  // An output capacity of k - 1 is refused with OUTPUT_BUFFER_TOO_SMALL, even though a 10-byte
  // plaintext would fit.
  EXPECT_EQ(
      rsa_decrypt_with_padding(key, &pt_len, pt.data(), k - 1, ct.data(), k, RSA_PKCS1_PADDING), 0);
  EXPECT_EQ(last_reason(), RSA_R_OUTPUT_BUFFER_TOO_SMALL);
  EXPECT_EQ(
      rsa_decrypt_with_padding(key, &pt_len, pt.data(), k, ct.data(), k - 1, RSA_PKCS1_PADDING), 0);
  // A ciphertext must be exactly the modulus length; k - 1 bytes is refused.
  EXPECT_EQ(last_reason(), RSA_R_DATA_LEN_NOT_EQUAL_TO_MOD_LEN);
}

// Raw private operation on a chosen block, then the padding check on it.
TEST(RsaPadding, Pkcs1DecryptSeparatorPosition) {
  RsaKey* key = shared_key();
  const size_t k = 256;
  Bytes pt(k);
  size_t n = 0;
  // The block is 00 02, then 0x33 filler, then a zero at sep. At sep = 9 only bytes 2 to 8 (7
  // bytes) are filler, so it is refused. At sep = 10 there are the required 8, and the message is
  // 256 - 10 - 1 = 245 bytes. At sep = k - 1 the message is empty.
  for (size_t sep : {size_t{9}, size_t{10}, k - 1}) {
    Bytes block(k, 0x33);
    block[0] = 0;
    block[1] = 2;
    block[sep] = 0;
    Bytes ct(k);
    // With no padding, the chosen block is encrypted as is, so decryption below sees exactly this
    // layout.
    ASSERT_EQ(rsa_encrypt_with_padding(key, &n, ct.data(), k, block.data(), k, RSA_NO_PADDING), 1);
    int ok = rsa_decrypt_with_padding(key, &n, pt.data(), k, ct.data(), k, RSA_PKCS1_PADDING);
    if (sep == 9) {
      EXPECT_EQ(ok, 0);
      EXPECT_EQ(last_reason(), RSA_R_PADDING_CHECK_FAILED);
    } else {
      EXPECT_EQ(ok, 1);
      EXPECT_EQ(n, k - sep - 1);
    }
  }
}

// The DigestInfo prefixes: each digest type's prefix length in front of its digest.
TEST(RsaPadding, DigestInfoPrefixes) {
  struct Row {
    int type;
    size_t digest_len, prefix_len;
  } rows[] = {{4, 16, 18},   {64, 20, 15},  {675, 28, 19}, {672, 32, 19},
              {673, 48, 19}, {674, 64, 19}, {978, 28, 19}, {962, 32, 19},
              {965, 28, 19}, {966, 32, 19}, {967, 48, 19}, {968, 64, 19}};
  // Rows give type, digest length and prefix length. The first is 18 + 16, the second 15 + 20, and
  // every other row has a 19-byte prefix.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.type);
    const std::vector<uint8_t> digest(r.digest_len, 0xAB);
    uint8_t* out = nullptr;
    size_t len = 0;
    int allocated = 0;
    ASSERT_EQ(rsa_digest_info_encode(&out, &len, &allocated, r.type, digest.data(), digest.size()),
              1);
    EXPECT_EQ(len, r.prefix_len + r.digest_len);
    EXPECT_EQ(std::memcmp(out + r.prefix_len, digest.data(), digest.size()), 0);
    // The allocated flag says whether out points at a new buffer that must be freed.
    if (allocated) mem_free(out);
    EXPECT_EQ(rsa_check_digest_length(r.type, r.digest_len), 1);
    // Clears the queue so the next check's expected error is not mixed with earlier entries.
    error_queue_clear();
    // Only the exact digest length is accepted; one byte more fails.
    EXPECT_EQ(rsa_check_digest_length(r.type, r.digest_len + 1), 0);
  }
  error_queue_clear();
}

TEST(RsaPadding, Type1Checks) {
  struct Case {
    size_t ff_count;
    bool separator;
    int reason;  // 0: accepted
  } cases[] = {{8, true, 0},
               {7, true, RSA_R_BAD_PAD_BYTE_COUNT},
               {30, false, RSA_R_NULL_BEFORE_BLOCK_MISSING}};
  for (const Case& c : cases) {
    Bytes block = {0x00, 0x01};
    block.insert(block.end(), c.ff_count, 0xFF);
    if (c.separator) block.push_back(0);
    Bytes out(64);
    // Starts at 99 so that an accepted block is seen to set the length, here to 0 for an empty
    // message.
    size_t out_len = 99;
    int ok = rsa_pkcs1_type1_check(out.data(), &out_len, out.size(), block.data(), block.size());
    EXPECT_EQ(ok, c.reason == 0 ? 1 : 0);
    if (c.reason == 0) {
      EXPECT_EQ(out_len, 0u);
    }
    if (c.reason != 0) {
      EXPECT_EQ(last_reason(), c.reason);
    }
  }
  Bytes to(64), digest(53, 1);
  // A 64-byte block carries at most 64 - 11 = 53 bytes, so 54 is refused.
  EXPECT_EQ(rsa_pkcs1_type1_encode(to.data(), 64, digest.data(), 53), 1);
  EXPECT_EQ(rsa_pkcs1_type1_encode(to.data(), 64, digest.data(), 54), 0);
  EXPECT_EQ(last_reason(), RSA_R_DIGEST_TOO_BIG_FOR_RSA_KEY);
}

TEST(RsaPadding, OaepFailuresLookAlike) {
  RsaKey* key = shared_key();
  const size_t k = 256;
  Bytes em(k), out(k);
  size_t out_len = 0;
  Bytes msg = {1, 2, 3};
  // Encoding and decoding run without a key, so only the padding logic is tested here.
  ASSERT_EQ(rsa_oaep_encode(em.data(), k, msg.data(), msg.size(), nullptr, 0, nullptr, nullptr), 1);
  ASSERT_EQ(rsa_oaep_decode(out.data(), &out_len, k, em.data(), k, nullptr, 0, nullptr, nullptr),
            1);
  EXPECT_EQ(out_len, 3u);
  Bytes label = {9};
  EXPECT_EQ(
      rsa_oaep_decode(out.data(), &out_len, k, em.data(), k, label.data(), 1, nullptr, nullptr), 0);
  // A wrong label and the bad first byte below both give the same OAEP_DECODING_ERROR, so the
  // reason does not tell the two cases apart.
  EXPECT_EQ(last_reason(), RSA_R_OAEP_DECODING_ERROR);
  em[0] = 1;
  EXPECT_EQ(rsa_oaep_decode(out.data(), &out_len, k, em.data(), k, nullptr, 0, nullptr, nullptr),
            0);
  EXPECT_EQ(last_reason(), RSA_R_OAEP_DECODING_ERROR);
  // SHA-1 OAEP under a 2048-bit modulus carries at most 256 - 2*20 - 2 = 214 bytes.
  Bytes longest(214, 7), too_long(215, 7);
  EXPECT_EQ(
      rsa_oaep_encode(em.data(), k, longest.data(), longest.size(), nullptr, 0, nullptr, nullptr),
      1);
  EXPECT_EQ(
      rsa_oaep_encode(em.data(), k, too_long.data(), too_long.size(), nullptr, 0, nullptr, nullptr),
      0);
  EXPECT_EQ(last_reason(), 114);  // DATA_TOO_LARGE_FOR_KEY_SIZE
  (void)key;
}

// A modulus of 2049 bits leaves no bits in the encoded message's first byte: it is written as
// 0x00 and verification demands that.
TEST(RsaPadding, PssModulusOneBitOverBytes) {
  // The key holds only n. Encoding and checking the encoding do not touch the private numbers.
  RsaKey* key = rsa_new();
  ASSERT_NE(key, nullptr);
  key->n = bignum_new();
  ASSERT_EQ(bn_set_bit(key->n, 2048), 1);
  // n = 2^2048 + 1 has 2049 bits, so the encoded message is 257 bytes with no usable bits in its
  // first byte.
  ASSERT_EQ(bn_set_bit(key->n, 0), 1);
  const Bytes digest = sha256({'p'});
  Bytes em(257, 0xAA);
  ASSERT_EQ(rsa_pss_encode(key, em.data(), digest.data(), md_sha256(), nullptr, 20), 1);
  EXPECT_EQ(em[0], 0x00);
  // The last byte is the 0xBC trailer.
  EXPECT_EQ(em[256], 0xBC);
  EXPECT_EQ(rsa_pss_verify_encoding(key, digest.data(), md_sha256(), nullptr, em.data(), 20), 1);
  // Any set bit in the first byte is refused, since that byte must be zero for this modulus size.
  em[0] = 0x01;
  error_queue_clear();
  EXPECT_EQ(rsa_pss_verify_encoding(key, digest.data(), md_sha256(), nullptr, em.data(), 20), 0);
  EXPECT_EQ(last_reason(), 122);  // FIRST_OCTET_INVALID
  rsa_free(key);
  error_queue_clear();
}

// Big-endian encoding of bn, left-padded with zeros to len bytes.
Bytes be(const BigNum* bn, size_t len) {
  Bytes out(len);
  bn_to_be_bytes_padded(out.data(), len, bn);
  return out;
}

TEST(RsaPrivate, InputBoundsAndPathsAgree) {
  RsaKey* key = shared_key();
  const size_t k = 256;
  Bytes out(k);
  BigNum* v = bignum_new();
  // 0, 1, n - 1 and n are refused; 2 and n - 2 are accepted.
  struct Case {
    // In the cases below, which = 1 with value 0 means n itself.
    int which;  // 0: small value, 1: n - delta
    uint64_t value;
    bool ok;
  } cases[] = {{0, 0, false}, {0, 1, false}, {0, 2, true},
               {1, 1, false}, {1, 0, false}, {1, 2, true}};
  for (const Case& c : cases) {
    if (c.which == 0) {
      bn_set_word(v, c.value);
    } else {
      bignum_copy(v, key->n);
      bn_sub_word(v, c.value);
    }
    Bytes in = be(v, k);
    EXPECT_EQ(rsa_private_transform(key, out.data(), in.data(), k), c.ok ? 1 : 0) << c.value;
    if (!c.ok) {
      EXPECT_EQ(last_reason(), RSA_R_DATA_TOO_LARGE_FOR_MODULUS);
    }
  }

  // The same key without CRT values (non-CRT path) and without blinding gives the same result.
  Key plain(rsa_new());
  plain.k->n = bignum_dup(key->n);
  plain.k->e = bignum_dup(key->e);
  plain.k->d = bignum_dup(key->d);
  Key unblinded(rsa_new());
  unblinded.k->n = bignum_dup(key->n);
  unblinded.k->e = bignum_dup(key->e);
  unblinded.k->d = bignum_dup(key->d);
  unblinded.k->p = bignum_dup(key->p);
  unblinded.k->q = bignum_dup(key->q);
  unblinded.k->dmp1 = bignum_dup(key->dmp1);
  unblinded.k->dmq1 = bignum_dup(key->dmq1);
  unblinded.k->iqmp = bignum_dup(key->iqmp);
  unblinded.k->flags |= RSA_FLAG_NO_BLINDING;
  Bytes a(k), b(k), c(k);
  for (int i = 0; i < 40; i++) {  // past one blinding refresh
    Bytes in(k, static_cast<uint8_t>(i + 1));
    // A first byte of 0x12 keeps the input below a 2048-bit n, whose top byte is at least 0x80.
    in[0] = 0x12;
    ASSERT_EQ(rsa_private_transform(key, a.data(), in.data(), k), 1);
    ASSERT_EQ(rsa_private_transform(plain.k, b.data(), in.data(), k), 1);
    ASSERT_EQ(rsa_private_transform(unblinded.k, c.data(), in.data(), k), 1);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, c);
  }
  bignum_free(v);
}

TEST(RsaPrivate, FaultIsCaught) {
  // A wrong dmp1 (CRT half corrupted) must not release a result.
  RsaKey* src = shared_key();
  Key bad(rsa_new());
  bad.k->n = bignum_dup(src->n);
  bad.k->e = bignum_dup(src->e);
  bad.k->d = bignum_dup(src->d);
  bad.k->p = bignum_dup(src->p);
  bad.k->q = bignum_dup(src->q);
  bad.k->dmp1 = bignum_dup(src->dmp1);
  // dmp1 + 2 gives a wrong half-result, which the consistency check must catch.
  bn_add_word(bad.k->dmp1, 2);
  bad.k->dmq1 = bignum_dup(src->dmq1);
  bad.k->iqmp = bignum_dup(src->iqmp);
  Bytes in(256, 0x42), out(256, 0);
  EXPECT_EQ(rsa_private_transform(bad.k, out.data(), in.data(), 256), 0);
  EXPECT_EQ(last_reason(), ERR_INTERNAL);
  // The output buffer is still all zero, so nothing from the faulty result was written.
  EXPECT_EQ(out, Bytes(256, 0));
}

TEST(RsaPrivate, NoPublicExponent) {
  RsaKey* src = shared_key();
  Key key(rsa_new());
  key.k->n = bignum_dup(src->n);
  key.k->d = bignum_dup(src->d);
  Bytes in(256, 0x42), out(256);
  EXPECT_EQ(rsa_private_transform(key.k, out.data(), in.data(), 256), 0);
  // Without e the operation is refused unless the key is flagged as having no public exponent, as
  // below.
  EXPECT_EQ(last_reason(), RSA_R_NO_PUBLIC_EXPONENT);
  key.k->flags |= RSA_FLAG_NO_PUBLIC_EXPONENT;
  EXPECT_EQ(rsa_private_transform(key.k, out.data(), in.data(), 256), 1);
}

TEST(RsaChecks, PublicKeyLimits) {
  struct Case {
    uint64_t e;
    int flags;
    bool ok;
  } cases[] = {{65537, 0, true},
               {3, 0, true},
               {(1ull << 33) - 1, 0, true},
               {1, 0, false},
               {4, 0, false},
               {(1ull << 34) - 1, 0, false},
               {(1ull << 34) - 1, RSA_FLAG_LARGE_PUBLIC_EXPONENT, true}};
  for (const Case& c : cases) {
    Key key(rsa_new());
    key.k->n = bignum_dup(shared_key()->n);
    key.k->e = bignum_new();
    bn_set_word(key.k->e, c.e);
    key.k->flags = c.flags;
    EXPECT_EQ(rsa_check_public_key(key.k), c.ok ? 1 : 0) << c.e;
    if (!c.ok) {
      EXPECT_EQ(last_reason(), RSA_R_BAD_E_VALUE);
    }
  }
  Key even(rsa_new());
  even.k->n = bignum_dup(shared_key()->n);
  // An odd n plus 1 is even, which the public check refuses with BAD_RSA_PARAMETERS.
  bn_add_word(even.k->n, 1);
  even.k->e = bignum_dup(shared_key()->e);
  EXPECT_EQ(rsa_check_public_key(even.k), 0);
  EXPECT_EQ(last_reason(), RSA_R_BAD_RSA_PARAMETERS);
}

TEST(RsaDer, RoundTripsAndEdgeCases) {
  RsaKey* key = shared_key();
  CBB cbb;
  uint8_t* der = nullptr;
  size_t len = 0;
  ASSERT_EQ(cbb_init(&cbb, 0), 1);
  ASSERT_EQ(rsa_marshal_private_key(&cbb, key), 1);
  ASSERT_EQ(cbb_finish(&cbb, &der, &len), 1);
  Bytes priv(der, der + len);
  mem_free(der);
  Key parsed(rsa_private_key_from_der(priv.data(), priv.size()));
  ASSERT_NE(parsed.k, nullptr);
  EXPECT_EQ(BN_cmp(parsed.k->d, key->d), 0);

  ASSERT_EQ(rsa_public_key_to_der(&der, &len, key), 1);
  Bytes pub(der, der + len);
  mem_free(der);
  Key pk(rsa_public_key_from_der(pub.data(), pub.size()));
  ASSERT_NE(pk.k, nullptr);
  // A trailing byte: refused by the whole-input reader, left in place by the stream reader.
  Bytes trailing = pub;
  trailing.push_back(0);
  EXPECT_EQ(rsa_public_key_from_der(trailing.data(), trailing.size()), nullptr);
  CBS cbs;
  cbs_init(&cbs, trailing.data(), trailing.size());
  Key streamed(rsa_parse_public_key(&cbs));
  EXPECT_NE(streamed.k, nullptr);
  // The stream reader consumed the key and left the trailing byte in cbs.
  EXPECT_EQ(cbs.len, 1u);

  // Version 1 is refused.
  Bytes v1 = priv;
  // If the SEQUENCE length byte has its top bit set, (v1[1] & 0x7f) length bytes follow. For a key
  // this size that is 0x82, so the version INTEGER starts at offset 4.
  size_t version_at = v1[1] & 0x80 ? 2 + (v1[1] & 0x7f) : 2;
  ASSERT_EQ(v1[version_at], 0x02);
  // Overwrites the version's value byte, which follows its tag and its one-byte length.
  v1[version_at + 2] = 1;
  EXPECT_EQ(rsa_private_key_from_der(v1.data(), v1.size()), nullptr);
  EXPECT_EQ(last_reason(), RSA_R_BAD_VERSION);

  // A private exponent that does not match the primes.
  Key broken(rsa_private_key_from_der(priv.data(), priv.size()));
  // The changed d still marshals, but parsing checks it against the primes and refuses the key.
  bn_add_word(broken.k->d, 2);
  ASSERT_EQ(cbb_init(&cbb, 0), 1);
  ASSERT_EQ(rsa_marshal_private_key(&cbb, broken.k), 1);
  ASSERT_EQ(cbb_finish(&cbb, &der, &len), 1);
  EXPECT_EQ(rsa_private_key_from_der(der, len), nullptr);
  EXPECT_EQ(last_reason(), RSA_R_BAD_RSA_PARAMETERS);
  mem_free(der);

  // PKCS #8 and SubjectPublicKeyInfo round trips.
  ASSERT_EQ(cbb_init(&cbb, 0), 1);
  ASSERT_EQ(rsa_pkcs8_encode(&cbb, key), 1);
  ASSERT_EQ(cbb_finish(&cbb, &der, &len), 1);
  int type = 0;
  Key p8(rsa_pkcs8_decode(der, len, &type));
  EXPECT_NE(p8.k, nullptr);
  // Decoding also reports the key type it found.
  EXPECT_EQ(type, PKEY_RSA);
  mem_free(der);
  ASSERT_EQ(cbb_init(&cbb, 0), 1);
  ASSERT_EQ(rsa_spki_encode(&cbb, key), 1);
  ASSERT_EQ(cbb_finish(&cbb, &der, &len), 1);
  Key spki(rsa_spki_decode(der, len, &type));
  EXPECT_NE(spki.k, nullptr);
  mem_free(der);
}

TEST(RsaDer, KeyWithoutPublicExponent) {
  // SEQUENCE { 0, n, 0, d, 0, 0, 0, 0, 0 } with small public numbers.
  Bytes der = {0x30, 0x1b, 0x02, 0x01, 0x00, 0x02, 0x02, 0x0c, 0xa1, 0x02, 0x01,
               0x00, 0x02, 0x02, 0x01, 0x01, 0x02, 0x01, 0x00, 0x02, 0x01, 0x00,
               0x02, 0x01, 0x00, 0x02, 0x01, 0x00, 0x02, 0x01, 0x00};
  // Sets the SEQUENCE length from the vector's size (31 bytes gives 29), so the header always
  // matches the contents.
  der[1] = static_cast<uint8_t>(der.size() - 2);
  Key key(rsa_private_key_from_der(der.data(), der.size()));
  ASSERT_NE(key.k, nullptr);
  EXPECT_EQ(key.k->e, nullptr);
  // A key parsed without e is flagged so, and the marshaller refuses to write it back out.
  EXPECT_NE(key.k->flags & RSA_FLAG_NO_PUBLIC_EXPONENT, 0);
  CBB cbb;
  ASSERT_EQ(cbb_init(&cbb, 0), 1);
  EXPECT_EQ(rsa_marshal_private_key(&cbb, key.k), 0);
  cbb_cleanup(&cbb);
}

TEST(RsaPssParams, ParseTable) {
  // [0] SHA-256 with NULL, [1] MGF1 SHA-256, [2] 32.
  const Bytes full = {0x30, 0x34, 0xa0, 0x0f, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48,
                      0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0xa1, 0x1c, 0x30,
                      0x1a, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01,
                      0x08, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03,
                      0x04, 0x02, 0x01, 0x05, 0x00, 0xa2, 0x03, 0x02, 0x01, 0x20};
  struct Case {
    const char* name;
    Bytes der;
    bool ok;
    const DigestMethod* md;
    int salt;
  } cases[] = {
      {"empty sequence", {0x30, 0x00}, true, md_sha1(), 20},
      {"full", full, true, md_sha256(), 32},
      {"sha256 without NULL",
       {0x30, 0x0f, 0xa0, 0x0d, 0x30, 0x0b, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04,
        0x02, 0x01},
       true,
       md_sha256(),
       20},
      {"non-NULL parameter",
       {0x30, 0x12, 0xa0, 0x10, 0x30, 0x0e, 0x06, 0x09, 0x60, 0x86,
        0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x02, 0x01, 0x00},
       false,
       nullptr,
       0},
      {"salt -1", {0x30, 0x05, 0xa2, 0x03, 0x02, 0x01, 0xff}, false, nullptr, 0},
      {"trailer 2", {0x30, 0x05, 0xa3, 0x03, 0x02, 0x01, 0x02}, false, nullptr, 0},
      {"[2] before [0]",
       {0x30, 0x14, 0xa2, 0x03, 0x02, 0x01, 0x20, 0xa0, 0x0d, 0x30, 0x0b,
        0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01},
       false,
       nullptr,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CBS cbs;
    cbs_init(&cbs, c.der.data(), c.der.size());
    RsaPssParams* params = nullptr;
    int ok = rsa_pss_params_parse(&cbs, &params);
    // ASSERT stops the whole test at the first case that does not parse as expected.
    ASSERT_EQ(ok, c.ok ? 1 : 0);
    if (!c.ok) continue;
    const DigestMethod* md = nullptr;
    const DigestMethod* mgf1 = nullptr;
    int salt = 0;
    ASSERT_EQ(rsa_pss_params_get_digests(params, &md, &mgf1, &salt), 1);
    EXPECT_EQ(md, c.md);
    // MGF1 follows only when [1] names it; otherwise it stays at the SHA-1 default.
    EXPECT_EQ(mgf1, c.der == full ? md_sha256() : md_sha1());
    EXPECT_EQ(salt, c.salt);
    rsa_pss_params_free(params);
  }
  // Empty input: no restriction, nothing created.
  CBS empty;
  cbs_init(&empty, nullptr, 0);
  RsaPssParams* none = nullptr;
  EXPECT_EQ(rsa_pss_params_parse(&empty, &none), 1);
  // Empty input means no restriction: parsing succeeds and creates no object.
  EXPECT_EQ(none, nullptr);
  // SHA-1 everywhere with salt 20 leaves every field absent.
  RsaPssParams* created = nullptr;
  ASSERT_EQ(rsa_pss_params_create(md_sha1(), md_sha1(), 20, &created), 1);
  ASSERT_NE(created, nullptr);
  // Values equal to the defaults are left absent, so all three fields stay null.
  EXPECT_EQ(created->hash_algorithm, nullptr);
  EXPECT_EQ(created->mask_gen_algorithm, nullptr);
  EXPECT_EQ(created->salt_length, nullptr);
  rsa_pss_params_free(created);
}

}  // namespace
}  // namespace crypto
