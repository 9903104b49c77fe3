// Diffie-Hellman: the group and peer checks, the shared secret in both forms, the parameter DER,
// and the framework type 28 (SubjectPublicKeyInfo, derive, controls).

#include "crypto/dh/dh.h"

#include <gtest/gtest.h>

#include <vector>

#include "crypto/bn/bn_codec.h"
#include "crypto/bytestring/bytestring.h"
#include "crypto/core/err.h"
#include "crypto/core/mem.h"
#include "crypto/evp/evp.h"

namespace crypto {
namespace {

using Bytes = std::vector<uint8_t>;

// The 1024-bit safe-prime group of RFC 2409 (second Oakley group), g = 2.
constexpr const char* kP =
    "0xFFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E"
    "3404DDEF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5C"
    "B6F406B7EDEE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381FFFFFFFFFFFFFFFF";

BigNum* number(const char* text) {
  BigNum* v = nullptr;
  EXPECT_EQ(bn_asc2bn(&v, text) != 0, true);
  return v;
}

// A key on the group; with_q also sets q = (p - 1) / 2.
DhKey* group_key(bool with_q) {
  DhKey* key = dh_new();
  BigNum* p = number(kP);
  BigNum* q = nullptr;
  if (with_q) {
    q = bignum_dup(p);
    bn_rshift1(q, q);
  }
  BigNum* g = number("2");
  EXPECT_EQ(dh_set_group(key, p, q, g), 1);
  return key;
}

int last_reason() { return err_reason(error_peek_last()); }

TEST(Dh, GroupAndPeerChecks) {
  DhKey* key = group_key(true);
  EXPECT_EQ(dh_check_modulus(key), 1);
  // g = 0, g = p, an even p, q larger than p: refused; q = p passes.
  struct Case {
    const char* g;
    bool even_p;
    bool big_q;
    bool q_is_p;
    int ok;
  } cases[] = {{"0", false, false, false, 0},
               {nullptr, false, false, false, 0},
               {"2", true, false, false, 0},
               {"2", false, true, false, 0},
               {"2", false, false, true, 1}};
  for (const Case& c : cases) {
    DhKey* k = dh_new();
    BigNum* p = number(kP);
    BigNum* g = c.g != nullptr ? number(c.g) : bignum_dup(p);
    BigNum* q = nullptr;
    if (c.even_p) bn_add_word(p, 1);
    if (c.big_q) {
      q = bignum_dup(p);
      bn_add_word(q, 2);
    }
    if (c.q_is_p) q = bignum_dup(p);
    dh_set_group(k, p, q, g);
    error_queue_clear();
    EXPECT_EQ(dh_check_modulus(k), c.ok);
    if (c.ok == 0) {
      EXPECT_EQ(last_reason(), DH_R_INVALID_PARAMETERS);
    }
    dh_free(k);
  }
  // Peer values: 0 and 1 too small, p - 1 and p too large, 3 outside the subgroup (2 is a
  // quadratic residue for this p, 3 is not... checked through the flag alone).
  ASSERT_EQ(dh_generate_key(key), 1);
  BigNum* v = bignum_new();
  BigNum* out = bignum_new();
  BnCtx* ctx = bn_ctx_new();
  struct Peer {
    int which;  // 0: "0", 1: "1", 2: p - 1, 3: p
    uint32_t flag;
  } peers[] = {{0, DH_CHECK_PUBKEY_TOO_SMALL},
               {1, DH_CHECK_PUBKEY_TOO_SMALL},
               {2, DH_CHECK_PUBKEY_TOO_LARGE},
               {3, DH_CHECK_PUBKEY_TOO_LARGE}};
  for (const Peer& pr : peers) {
    if (pr.which < 2) {
      bn_set_word(v, static_cast<BN_ULONG>(pr.which));
    } else {
      bignum_copy(v, key->p);
      if (pr.which == 2) bn_sub_word(v, 1);
    }
    uint32_t flags = 0;
    ASSERT_EQ(dh_check_peer_value(key, v, &flags), 1);
    EXPECT_NE(flags & pr.flag, 0u);
    error_queue_clear();
    EXPECT_EQ(dh_compute_raw(key, out, v, ctx), 0);
    EXPECT_EQ(last_reason(), DH_R_INVALID_PUBKEY);
  }
  // A value of order 2q (not in the subgroup of order q).
  uint32_t flags = 0;
  bignum_copy(v, key->p);
  bn_sub_word(v, 2);  // p - 2 = -2 mod p: -1 is a non-residue, so -2 is outside the subgroup
  ASSERT_EQ(dh_check_peer_value(key, v, &flags), 1);
  EXPECT_EQ(flags, DH_CHECK_PUBKEY_INVALID);
  bn_ctx_free(ctx);
  bignum_free(v);
  bignum_free(out);
  dh_free(key);
}

TEST(Dh, SharedSecretsAndParameterDer) {
  DhKey* a = group_key(true);
  DhKey* b = group_key(true);
  ASSERT_EQ(dh_generate_key(a), 1);
  ASSERT_EQ(dh_generate_key(b), 1);
  Bytes s1(dh_size(a)), s2(dh_size(a)), padded(dh_size(a));
  const int n1 = dh_compute_shared(s1.data(), b->pub_key, a);
  const int n2 = dh_compute_shared(s2.data(), a->pub_key, b);
  ASSERT_GT(n1, 0);
  ASSERT_EQ(n1, n2);
  EXPECT_EQ(s1, s2);
  ASSERT_EQ(dh_compute_shared_padded(padded.data(), b->pub_key, a), static_cast<int>(dh_size(a)));
  // The padded form is the unpadded one with zeros in front.
  const size_t lead = dh_size(a) - static_cast<size_t>(n1);
  EXPECT_EQ(Bytes(padded.begin() + lead, padded.end()), Bytes(s1.begin(), s1.begin() + n1));
  EXPECT_EQ(Bytes(padded.begin(), padded.begin() + lead), Bytes(lead, 0));

  // privateValueLength: 2^32 - 1 parses, 2^32 does not.
  for (uint64_t len : {uint64_t{0xffffffff}, uint64_t{0x100000000}}) {
    a->priv_length = 0;
    CBB cbb, seq;
    ASSERT_EQ(cbb_init(&cbb, 0), 1);
    ASSERT_EQ(cbb_add_asn1(&cbb, &seq, CBS_ASN1_SEQUENCE), 1);
    ASSERT_EQ(bn_marshal_asn1(&seq, a->p), 1);
    ASSERT_EQ(bn_marshal_asn1(&seq, a->g), 1);
    ASSERT_EQ(cbb_add_asn1_uint64(&seq, len), 1);
    uint8_t* der = nullptr;
    size_t der_len = 0;
    ASSERT_EQ(cbb_finish(&cbb, &der, &der_len), 1);
    CBS cbs;
    cbs_init(&cbs, der, der_len);
    DhKey* parsed = dh_parse_parameters(&cbs);
    EXPECT_EQ(parsed != nullptr, len == 0xffffffff);
    if (parsed != nullptr) {
      EXPECT_EQ(parsed->priv_length, 0xffffffffu);
    }
    dh_free(parsed);
    mem_free(der);
  }
  error_queue_clear();
  DhKey* gen = dh_new();
  EXPECT_EQ(dh_generate_parameters(gen, 512, 1, nullptr), 0);
  EXPECT_EQ(dh_generate_parameters(gen, 10001, 2, nullptr), 0);
  dh_free(gen);
  dh_free(a);
  dh_free(b);
  error_queue_clear();
}

TEST(Dh, FrameworkType) {
  // Two keys through keygen on a parameters-only key object, SPKI round trip, padded derive.
  EVP_PKEY* params = pkey_new();
  DhKey* pk = group_key(false);
  ASSERT_EQ(evp_pkey_set_type(params, EVP_PKEY_DH), 1);
  params->key = pk;
  EVP_PKEY* keys[2] = {nullptr, nullptr};
  for (auto& k : keys) {
    PKeyCtx* gen = pkey_ctx_new(params, nullptr);
    ASSERT_EQ(pkey_keygen_init(gen), 1);
    ASSERT_EQ(pkey_keygen(gen, &k), 1);
    pkey_ctx_free(gen);
  }
  CBB cbb;
  uint8_t* der = nullptr;
  size_t der_len = 0;
  ASSERT_EQ(cbb_init(&cbb, 0), 1);
  ASSERT_EQ(pkey_marshal_public_key(&cbb, keys[1]), 1);
  ASSERT_EQ(cbb_finish(&cbb, &der, &der_len), 1);
  CBS cbs;
  cbs_init(&cbs, der, der_len);
  EVP_PKEY* peer = pkey_parse_public_key(&cbs);
  mem_free(der);
  ASSERT_NE(peer, nullptr);
  EXPECT_EQ(pkey_cmp(peer, keys[1]), 1);

  PKeyCtx* ctx = pkey_ctx_new(keys[0], nullptr);
  ASSERT_EQ(pkey_derive_init(ctx), 1);
  ASSERT_EQ(pkey_derive_set_peer(ctx, peer), 1);
  EXPECT_EQ(pkey_ctx_ctrl_str(ctx, "dh_pad", "1"), 1);
  size_t len = 0;
  ASSERT_EQ(pkey_derive(ctx, nullptr, &len), 1);
  EXPECT_EQ(len, 128u);
  Bytes secret(len);
  ASSERT_EQ(pkey_derive(ctx, secret.data(), &len), 1);
  EXPECT_EQ(len, 128u);
  error_queue_clear();
  EXPECT_EQ(pkey_ctx_ctrl_str(ctx, "dh_paramgen_prime_len", "abc"), 0);
  EXPECT_EQ(last_reason(), EVP_R_INVALID_OPERATION);
  // The value is read first, whatever the name: an unknown name with a number is -2 and no
  // error, with a value that is not a number 0 and INVALID_OPERATION (114).
  error_queue_clear();
  EXPECT_EQ(pkey_ctx_ctrl_str(ctx, "dh_unknown", "5"), -2);
  EXPECT_EQ(error_peek_last(), 0u);
  EXPECT_EQ(pkey_ctx_ctrl_str(ctx, "dh_unknown", "abc"), 0);
  EXPECT_EQ(error_peek_last(), (6u << 24) | 114u);
  error_queue_clear();
  PKeyCtx* copy = pkey_ctx_dup(ctx);
  ASSERT_NE(copy, nullptr);
  Bytes again(128);
  len = again.size();
  ASSERT_EQ(pkey_derive(copy, again.data(), &len), 1);  // keeps pad
  EXPECT_EQ(len, 128u);
  EXPECT_EQ(again, secret);
  pkey_ctx_free(copy);
  pkey_ctx_free(ctx);
  pkey_free(peer);
  for (auto* k : keys) pkey_free(k);
  pkey_free(params);
  error_queue_clear();
}

}  // namespace
}  // namespace crypto
