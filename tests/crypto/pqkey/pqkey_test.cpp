// KEM and ML-DSA key methods and key encodings: argument rules, errors, round trips of the DER
// forms and the vectors' DER keys.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/core/err.h"
#include "crypto/core/mem.h"
#include "crypto/evp/evp.h"
#include "crypto/pqkey/pq_key.h"
#include "crypto/testvec/wycheproof.h"

namespace crypto {
namespace {

using testvec::from_hex;
using testvec::to_hex;
using Bytes = std::vector<std::uint8_t>;

// Returns the reason of the most recent queued error and then empties the queue. Each check
// therefore sees only the error raised by its own call; a stale entry left by an earlier failure
// would otherwise be read again.
int last_reason() {
  const std::uint32_t e = error_peek_last();
  error_queue_clear();
  return err_reason(e);
}

// Owns a key and a context the way the framework will.
struct Ctx {
  // Each Ctx allocates its own key record. The record stays detached from the context until
  // use_key, so keygen can fill it while the context still has no key.
  PqPkey* key = pq_pkey_new();
  // Both members start null. The method's init fills the data member; the key member is set only
  // by use_key or by a test assigning it directly.
  PqPkeyCtx ctx{nullptr, nullptr};
  const PqPkeyMethod* method;
  // init is checked with EXPECT rather than ASSERT because gtest's fatal assertions need a
  // void-returning function, and a constructor does not count as one.
  explicit Ctx(const PqPkeyMethod* m) : method(m) { EXPECT_EQ(m->init(&ctx), 1); }
  // The method data is cleaned up before the owned record is freed. A key that a test allocates
  // itself and places in ctx.pkey stays that test's to free.
  ~Ctx() {
    method->cleanup(&ctx);
    pq_pkey_free(key);
  }
  // After this call, operations that need a key act on the record that keygen filled.
  void use_key() { ctx.pkey = key; }
};

// Runs an encoder into a growable builder and copies the bytes out before cleanup releases the
// builder's buffer. A failing encoder yields an empty vector, which tests use to detect a refusal.
// The 64 is only the starting capacity.
Bytes encode(int (*fn)(CBB*, const PqPkey*), const PqPkey* key) {
  CBB cbb;
  cbb_init(&cbb, 64);
  Bytes out;
  if (fn(&cbb, key)) out.assign(cbb_data(&cbb), cbb_data(&cbb) + cbb_len(&cbb));
  cbb_cleanup(&cbb);
  return out;
}

// The framework's parsers; the test keeps the post-quantum key record.
PqPkey* take_record(EVP_PKEY* key) {
  // A failed parse returns null, and the parser's error is left queued for last_reason.
  if (key == nullptr) return nullptr;
  // Clearing the wrapper's key member before pkey_free keeps the record out of the wrapper's
  // reach. The caller then owns the record and frees it with pq_pkey_free.
  auto* pq = static_cast<PqPkey*>(key->key);
  key->key = nullptr;
  pkey_free(key);
  return pq;
}
// Parses public-key DER through the framework's generic parser and keeps only the post-quantum
// record; on any parse error it returns null.
PqPkey* parse_public(const Bytes& der) {
  CBS cbs;
  cbs_init(&cbs, der.data(), der.size());
  return take_record(pkey_parse_public_key(&cbs));
}
PqPkey* parse_private(const Bytes& der) {
  CBS cbs;
  cbs_init(&cbs, der.data(), der.size());
  return take_record(pkey_parse_private_key(&cbs));
}

// Each row pairs a KEM parameter-set id with the ciphertext length that set must report: 768, 1088
// and 1568 bytes. The shared secret is 32 bytes in every set.
TEST(KemKeyMethod, SizesBuffersAndRoundTrip) {
  struct {
    int id;
    std::size_t ct;
  } sets[] = {{988, 768}, {989, 1088}, {990, 1568}};
  for (const auto& s : sets) {
    Ctx c(kem_pkey_method());
    ASSERT_EQ(pkey_ctx_kem_set_params(&c.ctx, s.id), 1);
    std::size_t ct_len = 0, ss_len = 0;
    // Null output buffers turn encapsulate into a size query. It succeeds before keygen has run,
    // so no key is needed to learn the sizes.
    ASSERT_EQ(pkey_kem_encapsulate(&c.ctx, nullptr, &ct_len, nullptr, &ss_len), 1);
    EXPECT_EQ(ct_len, s.ct);
    EXPECT_EQ(ss_len, 32u);
    ASSERT_EQ(pkey_kem_keygen(&c.ctx, c.key), 1);
    c.use_key();
    Bytes ct(s.ct), ss(32), ss2(32);
    // A ciphertext buffer one byte short is refused with BUFFER_TOO_SMALL; for the 1088-byte set
    // that is 1087.
    ct_len = s.ct - 1;
    ss_len = 32;
    EXPECT_EQ(pkey_kem_encapsulate(&c.ctx, ct.data(), &ct_len, ss.data(), &ss_len), 0);
    EXPECT_EQ(last_reason(), PKEY_R_BUFFER_TOO_SMALL);
    ct_len = s.ct;
    ASSERT_EQ(pkey_kem_encapsulate(&c.ctx, ct.data(), &ct_len, ss.data(), &ss_len), 1);
    std::size_t ss2_len = 0;
    // A null secret buffer likewise makes decapsulate report only the 32-byte secret length.
    ASSERT_EQ(pkey_kem_decapsulate(&c.ctx, nullptr, &ss2_len, ct.data(), ct.size()), 1);
    EXPECT_EQ(ss2_len, 32u);
    // The ciphertext length must match exactly. One byte short here, and one byte long below, both
    // fail with INVALID_BUFFER_SIZE.
    EXPECT_EQ(pkey_kem_decapsulate(&c.ctx, ss2.data(), &ss2_len, ct.data(), s.ct - 1), 0);
    EXPECT_EQ(last_reason(), PKEY_R_INVALID_BUFFER_SIZE);
    Bytes longer = ct;
    longer.push_back(0);
    EXPECT_EQ(pkey_kem_decapsulate(&c.ctx, ss2.data(), &ss2_len, longer.data(), longer.size()), 0);
    EXPECT_EQ(last_reason(), PKEY_R_INVALID_BUFFER_SIZE);
    ASSERT_EQ(pkey_kem_decapsulate(&c.ctx, ss2.data(), &ss2_len, ct.data(), ct.size()), 1);
    EXPECT_EQ(ss2, ss);
    // A flipped ciphertext bit does not make decapsulation fail: it still returns 1 but gives a
    // different secret, so the return value cannot reveal a bad ciphertext.
    ct[0] ^= 1;
    ASSERT_EQ(pkey_kem_decapsulate(&c.ctx, ss2.data(), &ss2_len, ct.data(), ct.size()), 1);
    EXPECT_NE(ss2, ss);
  }
}

TEST(KemKeyMethod, DeterministicFormsAndMissingHalves) {
  // A context without method data: the common library's null argument (14, 67).
  PqPkeyCtx bare{nullptr, nullptr};
  std::size_t bare_ct = 0, bare_ss = 0;
  error_queue_clear();
  // Encapsulate on a context whose data was never initialised fails, even as a size query.
  EXPECT_EQ(pkey_kem_encapsulate(&bare, nullptr, &bare_ct, nullptr, &bare_ss), 0);
  // The packed code holds the library in the top byte and the reason below it: 14 << 24 | 67 =
  // 234881091.
  EXPECT_EQ(error_peek_last(), (14u << 24) | 67u);

  Ctx c(kem_pkey_method());
  ASSERT_EQ(pkey_ctx_kem_set_params(&c.ctx, 989), 1);
  // The refused id leaves the earlier choice in place; the later steps still get 989's 1184-byte
  // public keys.
  EXPECT_EQ(pkey_ctx_kem_set_params(&c.ctx, 991), 0);
  EXPECT_EQ(last_reason(), PKEY_R_UNSUPPORTED_ALGORITHM);
  std::size_t seed_len = 0;
  // A null seed turns deterministic keygen into a query of the 64-byte seed length.
  ASSERT_EQ(pkey_kem_keygen_deterministic(&c.ctx, c.key, nullptr, &seed_len), 1);
  EXPECT_EQ(seed_len, 64u);
  // The buffer holds 65 bytes so the 65-byte case fails only on its length, not by reading past
  // the buffer. Both 63 and 65 fail with INVALID_PARAMETERS.
  Bytes seed(65, 3);
  for (std::size_t bad : {std::size_t{63}, std::size_t{65}}) {
    seed_len = bad;
    EXPECT_EQ(pkey_kem_keygen_deterministic(&c.ctx, c.key, seed.data(), &seed_len), 0);
    EXPECT_EQ(last_reason(), PKEY_R_INVALID_PARAMETERS);
  }
  seed_len = 64;
  ASSERT_EQ(pkey_kem_keygen_deterministic(&c.ctx, c.key, seed.data(), &seed_len), 1);
  Bytes pk1(1184);
  std::size_t n = pk1.size();
  // n starts at 1184, this set's public key size, and is reused unchanged for the second read of
  // the same size.
  ASSERT_EQ(kem_asn1_get_pub_raw(c.key, pk1.data(), &n), 1);
  // A second keygen from the same 64 bytes must reproduce the same public key.
  ASSERT_EQ(pkey_kem_keygen_deterministic(&c.ctx, c.key, seed.data(), &seed_len), 1);
  Bytes pk2(1184);
  ASSERT_EQ(kem_asn1_get_pub_raw(c.key, pk2.data(), &n), 1);
  EXPECT_EQ(pk1, pk2);

  // Setting the parameter set once a key is present is refused.
  c.use_key();
  EXPECT_EQ(pkey_ctx_kem_set_params(&c.ctx, 989), 0);
  EXPECT_EQ(last_reason(), PKEY_R_INVALID_OPERATION);

  // The coins start at 31 bytes. The first call passes a null ciphertext, which the deterministic
  // form rejects as MISSING_PARAMETERS instead of treating it as a size query the way encapsulate
  // does.
  Bytes ct(1088), ss(32), coins(31, 1);
  std::size_t ct_len = ct.size(), ss_len = 32, coins_len = 31;
  EXPECT_EQ(pkey_kem_encapsulate_deterministic(&c.ctx, nullptr, &ct_len, ss.data(), &ss_len,
                                               coins.data(), &coins_len),
            0);
  EXPECT_EQ(last_reason(), PKEY_R_MISSING_PARAMETERS);
  // With both buffers present, 31 bytes of coins fail on their length; pushing one more byte makes
  // the required 32.
  EXPECT_EQ(pkey_kem_encapsulate_deterministic(&c.ctx, ct.data(), &ct_len, ss.data(), &ss_len,
                                               coins.data(), &coins_len),
            0);
  EXPECT_EQ(last_reason(), PKEY_R_INVALID_PARAMETERS);
  coins.push_back(2);
  coins_len = 32;
  ASSERT_EQ(pkey_kem_encapsulate_deterministic(&c.ctx, ct.data(), &ct_len, ss.data(), &ss_len,
                                               coins.data(), &coins_len),
            1);
  Bytes ct2(1088), ss2(32);
  ASSERT_EQ(pkey_kem_encapsulate_deterministic(&c.ctx, ct2.data(), &ct_len, ss2.data(), &ss_len,
                                               coins.data(), &coins_len),
            1);
  // The same key and the same coins give an identical ciphertext and secret.
  EXPECT_EQ(ct, ct2);
  EXPECT_EQ(ss, ss2);

  // A public-only key encapsulates but cannot decapsulate.
  PqPkey* pub = pkey_kem_new_raw_public_key(989, pk1.data(), pk1.size());
  ASSERT_NE(pub, nullptr);
  Ctx p(kem_pkey_method());
  p.ctx.pkey = pub;
  // ct_len still holds 1088 from the deterministic calls above.
  ASSERT_EQ(pkey_kem_encapsulate(&p.ctx, ct.data(), &ct_len, ss.data(), &ss_len), 1);
  EXPECT_EQ(pkey_kem_decapsulate(&p.ctx, ss.data(), &ss_len, ct.data(), ct.size()), 0);
  EXPECT_EQ(last_reason(), PKEY_R_NO_KEY_SET);
  pq_pkey_free(pub);
  // One byte short of the 1184-byte public key is refused.
  EXPECT_EQ(pkey_kem_new_raw_public_key(989, pk1.data(), 1183), nullptr);
  EXPECT_EQ(last_reason(), PKEY_R_INVALID_BUFFER_SIZE);

  // Null key data fails with reason 67, the same reason that was packed under library 14 for the
  // bare context.
  EXPECT_EQ(pkey_kem_new_raw_public_key(989, nullptr, 1184), nullptr);
  EXPECT_EQ(last_reason(), 67);

  // Filling a key record from a seed: packed (library, reason) codes of the common routines.
  {
    // Bound means the record's algorithm is set, and filled means kem_key_init has also run. An
    // expected packed code of 0 marks success with an empty error queue.
    struct Case {
      const char* name;
      bool bound, filled;
      std::size_t seed_len;
      std::uint32_t packed;
    } cases[] = {
        {"unbound record", false, false, 64, (14u << 24) | 67u},
        {"record already holding a key", true, true, 64, (14u << 24) | 66u},
        {"32-byte seed", true, false, 32, (14u << 24) | 69u},
        {"64-byte seed", true, false, 64, 0},
    };
    for (const Case& k : cases) {
      SCOPED_TRACE(k.name);
      // mem_zalloc zeroes the record, so an unbound record keeps a null algorithm.
      auto* rec = static_cast<KemKey*>(mem_zalloc(sizeof(KemKey)));
      if (k.bound) rec->algorithm = kem_find_by_id(989);
      if (k.filled) {
        ASSERT_EQ(kem_key_init(rec, rec->algorithm), 1);
      }
      // Cleared first so that error_peek_last reports only this call's error, or 0 when it raised
      // none.
      error_queue_clear();
      EXPECT_EQ(kem_key_set_from_seed(rec, seed.data(), k.seed_len), k.packed == 0 ? 1 : 0);
      EXPECT_EQ(error_peek_last(), k.packed);
      if (k.packed == 0) {
        // The same seed gives the same public key as the context's deterministic generation.
        EXPECT_EQ(Bytes(rec->public_key, rec->public_key + 1184), pk1);
        EXPECT_EQ(Bytes(rec->seed, rec->seed + 64), Bytes(seed.begin(), seed.begin() + 64));
      }
      kem_key_free(rec);
    }
    error_queue_clear();
  }

  // No parameter set anywhere.
  Ctx empty(kem_pkey_method());
  // A context with no set_params call cannot generate a key.
  EXPECT_EQ(pkey_kem_keygen(&empty.ctx, empty.key), 0);
  EXPECT_EQ(last_reason(), PKEY_R_NO_PARAMETERS_SET);
}

TEST(PqdsaKeyMethod, SignVerifyModesAndContext) {
  for (int id : {994, 995, 996}) {
    Ctx c(pqdsa_pkey_method());
    // The parameter set is written straight into the method's context data rather than through a
    // setter.
    static_cast<PqdsaCtxData*>(c.ctx.data)->algorithm = pqdsa_find_by_id(id);
    ASSERT_EQ(pkey_pqdsa_keygen(&c.ctx, c.key), 1);
    c.use_key();
    const std::size_t size = pqdsa_find_by_id(id)->signature_len;
    // 7 is a placeholder that the size query must overwrite with the set's signature length.
    std::size_t sig_len = 7;
    ASSERT_EQ(pkey_pqdsa_sign_message(&c.ctx, nullptr, &sig_len, nullptr, 0), 1);
    EXPECT_EQ(sig_len, size);
    // The ten spare bytes show that sign sets sig_len to the exact signature size instead of
    // leaving it at the buffer size.
    Bytes sig(size + 10);
    const Bytes msg = {1, 2, 3};
    sig_len = size - 1;
    EXPECT_EQ(pkey_pqdsa_sign_message(&c.ctx, sig.data(), &sig_len, msg.data(), msg.size()), 0);
    EXPECT_EQ(last_reason(), PKEY_R_BUFFER_TOO_SMALL);
    sig_len = sig.size();
    ASSERT_EQ(pkey_pqdsa_sign_message(&c.ctx, sig.data(), &sig_len, msg.data(), msg.size()), 1);
    EXPECT_EQ(sig_len, size);
    EXPECT_EQ(pkey_pqdsa_verify_message(&c.ctx, sig.data(), size, msg.data(), msg.size()), 1);
    // A signature one byte short fails verification with INVALID_SIGNATURE.
    EXPECT_EQ(pkey_pqdsa_verify_message(&c.ctx, sig.data(), size - 1, msg.data(), msg.size()), 0);
    EXPECT_EQ(last_reason(), PKEY_R_INVALID_SIGNATURE);

    // Context strings: 255 accepted, 256 refused leaving the old one; external mu needs none.
    const Bytes ctx255(255, 9), ctx256(256, 9);
    // A context string is a pointer and a length; 255 bytes is the largest length accepted.
    PqdsaContextString in{ctx255.data(), 255};
    ASSERT_EQ(pkey_pqdsa_ctrl(&c.ctx, kPqdsaCtrlSetContext, 0, &in), 1);
    in = {ctx256.data(), 256};
    // The getter below still reports 255 afterwards, so a refused set keeps the previous string.
    EXPECT_EQ(pkey_pqdsa_ctrl(&c.ctx, kPqdsaCtrlSetContext, 0, &in), 0);
    EXPECT_EQ(last_reason(), PKEY_R_INVALID_PARAMETERS);
    PqdsaContextString got{};
    ASSERT_EQ(pkey_pqdsa_ctrl(&c.ctx, kPqdsaCtrlGetContext, 0, &got), 1);
    EXPECT_EQ(got.len, 255u);
    EXPECT_EQ(pkey_pqdsa_ctrl(&c.ctx, 99, 0, &got), 0);
    EXPECT_EQ(last_reason(), PKEY_R_COMMAND_NOT_SUPPORTED);
    sig_len = sig.size();
    ASSERT_EQ(pkey_pqdsa_sign_message(&c.ctx, sig.data(), &sig_len, msg.data(), msg.size()), 1);
    // A copied context signs under the same string.
    PqPkeyCtx copy{c.key, nullptr};
    ASSERT_EQ(pkey_pqdsa_copy(&copy, &c.ctx), 1);
    EXPECT_EQ(pkey_pqdsa_verify_message(&copy, sig.data(), size, msg.data(), msg.size()), 1);
    pkey_pq_ctx_data_free(&copy);

    const Bytes mu(64, 5);
    sig_len = sig.size();
    // Signing a 64-byte precomputed mu is refused while a context string is set.
    EXPECT_EQ(pkey_pqdsa_sign(&c.ctx, sig.data(), &sig_len, mu.data(), 64), 0);
    EXPECT_EQ(last_reason(), PKEY_R_INVALID_OPERATION);
    in = {nullptr, 0};
    ASSERT_EQ(pkey_pqdsa_ctrl(&c.ctx, kPqdsaCtrlSetContext, 0, &in), 1);
    ASSERT_EQ(pkey_pqdsa_ctrl(&c.ctx, kPqdsaCtrlGetContext, 0, &got), 1);
    EXPECT_EQ(got.data, nullptr);
    // Once the string is cleared, mu must be exactly 64 bytes; 63 and 65 fail with
    // INVALID_BUFFER_SIZE.
    for (std::size_t bad : {std::size_t{63}, std::size_t{65}}) {
      Bytes m(bad, 5);
      EXPECT_EQ(pkey_pqdsa_sign(&c.ctx, sig.data(), &sig_len, m.data(), bad), 0);
      EXPECT_EQ(last_reason(), PKEY_R_INVALID_BUFFER_SIZE);
    }
    ASSERT_EQ(pkey_pqdsa_sign(&c.ctx, sig.data(), &sig_len, mu.data(), 64), 1);
    EXPECT_EQ(pkey_pqdsa_verify(&c.ctx, sig.data(), sig_len, mu.data(), 64), 1);
  }

  // A KEM key is the wrong type for the ML-DSA method.
  Ctx kem(kem_pkey_method());
  // A KEM key is placed into an ML-DSA context whose algorithm is already set.
  ASSERT_EQ(pkey_ctx_kem_set_params(&kem.ctx, 988), 1);
  ASSERT_EQ(pkey_kem_keygen(&kem.ctx, kem.key), 1);
  Ctx c(pqdsa_pkey_method());
  static_cast<PqdsaCtxData*>(c.ctx.data)->algorithm = mldsa44();
  c.ctx.pkey = kem.key;
  // 2420 bytes is the signature length that pqdsa_asn1_size reports for this set below.
  Bytes sig(2420);
  std::size_t sig_len = sig.size();
  EXPECT_EQ(pkey_pqdsa_sign_message(&c.ctx, sig.data(), &sig_len, sig.data(), 1), 0);
  EXPECT_EQ(last_reason(), PKEY_R_OPERATON_NOT_INITIALIZED);
}

TEST(PqEncodings, PublicAndPrivateForms) {
  // ML-DSA-44 and ML-KEM-768 public keys: prefixes fixed by the format.
  Ctx dsa(pqdsa_pkey_method());
  static_cast<PqdsaCtxData*>(dsa.ctx.data)->algorithm = mldsa44();
  ASSERT_EQ(pkey_pqdsa_keygen(&dsa.ctx, dsa.key), 1);
  // The public encoding is 1334 bytes. Only its first 22 bytes are compared, because the rest
  // varies with the key.
  Bytes spki = encode(pqdsa_asn1_pub_encode, dsa.key);
  ASSERT_EQ(spki.size(), 1334u);
  EXPECT_EQ(to_hex(Bytes(spki.begin(), spki.begin() + 22)),
            "30820532300b0609608648016503040311038205210"
            "0");
  PqPkey* back = parse_public(spki);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(pq_asn1_pub_cmp(back, dsa.key), 1);
  // For the parsed key, size reports the signature length and bits reports a bit count.
  EXPECT_EQ(pqdsa_asn1_size(back), 2420u);
  EXPECT_EQ(pqdsa_asn1_bits(back), 10496u);
  pq_pkey_free(back);

  Bytes pkcs8 = encode(pqdsa_asn1_priv_encode, dsa.key);
  // 54 bytes is the 22 compared bytes plus 32 more, the length of the ML-DSA seeds used in the
  // next test.
  ASSERT_EQ(pkcs8.size(), 54u);
  EXPECT_EQ(to_hex(Bytes(pkcs8.begin(), pkcs8.begin() + 22)),
            "3034020100300b060960864801650304031104228020");
  back = parse_private(pkcs8);
  ASSERT_NE(back, nullptr);
  // Re-encoding the parsed record reproduces the DER byte for byte, and its public key equals the
  // original's.
  EXPECT_EQ(encode(pqdsa_asn1_priv_encode, back), pkcs8);
  EXPECT_EQ(pq_asn1_pub_cmp(back, dsa.key), 1);
  pq_pkey_free(back);

  Ctx kem(kem_pkey_method());
  ASSERT_EQ(pkey_ctx_kem_set_params(&kem.ctx, 989), 1);
  ASSERT_EQ(pkey_kem_keygen(&kem.ctx, kem.key), 1);
  spki = encode(kem_asn1_pub_encode, kem.key);
  ASSERT_EQ(spki.size(), 1206u);
  EXPECT_EQ(to_hex(Bytes(spki.begin(), spki.begin() + 22)),
            "308204b2300b0609608648016503040402038204a100");
  back = parse_public(spki);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(pq_asn1_pub_cmp(back, kem.key), 1);
  EXPECT_EQ(kem_asn1_param_cmp(back, kem.key), 1);
  pq_pkey_free(back);
  pkcs8 = encode(kem_asn1_priv_encode, kem.key);
  // 86 bytes is the 22 compared bytes plus 64, the KEM seed length.
  ASSERT_EQ(pkcs8.size(), 86u);
  EXPECT_EQ(to_hex(Bytes(pkcs8.begin(), pkcs8.begin() + 22)),
            "3054020100300b060960864801650304040204428040");
  back = parse_private(pkcs8);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(encode(kem_asn1_priv_encode, back), pkcs8);
  pq_pkey_free(back);

  Ctx kem512(kem_pkey_method());
  ASSERT_EQ(pkey_ctx_kem_set_params(&kem512.ctx, 988), 1);
  ASSERT_EQ(pkey_kem_keygen(&kem512.ctx, kem512.key), 1);
  // Keys of different parameter sets differ both in the public comparison and in the parameter
  // comparison.
  EXPECT_EQ(pq_asn1_pub_cmp(kem512.key, kem.key), 0);
  EXPECT_EQ(kem_asn1_param_cmp(kem512.key, kem.key), 0);

  // NULL parameters are refused for both types.
  for (PqPkey* k : {dsa.key, kem.key}) {
    Bytes der = encode(k == dsa.key ? pqdsa_asn1_pub_encode : kem_asn1_pub_encode, k);
    // Rebuild with "05 00" after the identifier: outer and algorithm lengths grow by 2.
    Bytes alg_null = {0x30, 0x0d};
    alg_null.insert(alg_null.end(), der.begin() + 6, der.begin() + 17);
    alg_null.push_back(0x05);
    alg_null.push_back(0x00);
    Bytes body(alg_null);
    body.insert(body.end(), der.begin() + 17, der.end());
    // The body size is split into a high and a low byte after 0x82, so bodies up to 65535 bytes
    // fit.
    Bytes with_null = {0x30, 0x82, static_cast<std::uint8_t>(body.size() >> 8),
                       static_cast<std::uint8_t>(body.size())};
    with_null.insert(with_null.end(), body.begin(), body.end());
    // Both key types with NULL parameters are rejected with DECODE_ERROR.
    EXPECT_EQ(parse_public(with_null), nullptr);
    EXPECT_EQ(last_reason(), PKEY_R_DECODE_ERROR);
  }

  // The bare arc of the parameter sets (8 bytes, the entries' own identifier) reaches the entry's
  // decoder, which names no parameter set: (6, 102), public and private forms alike.
  for (const std::uint8_t arc : {0x03, 0x04}) {
    // Tag, length 8 and eight content bytes make 10 bytes, one byte shorter than the 11-byte
    // identifier used in the next test.
    const Bytes oid = {0x06, 0x08, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, arc};
    // The outer length 0x11 = 17 counts the 2-byte algorithm header, the 10-byte identifier and
    // the 5-byte bit string. The algorithm length 0x0a counts the identifier alone.
    Bytes spki = {0x30, 0x11, 0x30, 0x0a};
    spki.insert(spki.end(), oid.begin(), oid.end());
    spki.insert(spki.end(), {0x03, 0x03, 0x00, 0x01, 0x02});
    EXPECT_EQ(parse_public(spki), nullptr) << int(arc);
    EXPECT_EQ(last_reason(), 102) << int(arc);
    // The outer length 0x13 = 19 counts the 3-byte version, the 12-byte algorithm and the 4-byte
    // octet string.
    Bytes pkcs8 = {0x30, 0x13, 0x02, 0x01, 0x00, 0x30, 0x0a};
    pkcs8.insert(pkcs8.end(), oid.begin(), oid.end());
    pkcs8.insert(pkcs8.end(), {0x04, 0x02, 0x80, 0x00});
    EXPECT_EQ(parse_private(pkcs8), nullptr) << int(arc);
    EXPECT_EQ(last_reason(), 102) << int(arc);
  }
}

TEST(PqEncodings, PrivateKeyFormsAndGetters) {
  const PqdsaAlgorithm* alg = mldsa65();
  Bytes seed(32, 0x21), pk(alg->public_key_len), sk(alg->private_key_len);
  // A 32-byte seed of 0x21 gives the public key and the expanded private key that the parsed forms
  // are checked against.
  alg->method->keygen_deterministic(pk.data(), sk.data(), seed.data());
  const Bytes oid = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x03, 0x12};
  // Builds private-key DER from version 0, the fixed identifier and an octet string wrapping the
  // given bytes. cbb_flush closes the nested lengths before the data is read.
  auto pkcs8 = [&](const Bytes& choice) {
    CBB cbb, seq, a, o;
    cbb_init(&cbb, 64);
    cbb_add_asn1(&cbb, &seq, CBS_ASN1_SEQUENCE);
    cbb_add_asn1_uint64(&seq, 0);
    cbb_add_asn1(&seq, &a, CBS_ASN1_SEQUENCE);
    cbb_add_bytes(&a, oid.data(), oid.size());
    cbb_add_asn1(&seq, &o, CBS_ASN1_OCTETSTRING);
    cbb_add_bytes(&o, choice.data(), choice.size());
    cbb_flush(&cbb);
    Bytes out(cbb_data(&cbb), cbb_data(&cbb) + cbb_len(&cbb));
    cbb_cleanup(&cbb);
    return out;
  };
  // Always writes a two-byte long-form length (0x82, high byte, low byte) whatever the size; for
  // example, a 32-byte body gets 0x82 0x00 0x20.
  auto string = [](std::uint8_t tag, const Bytes& b) {
    Bytes out(4 + b.size());
    out[0] = tag;
    out[1] = 0x82;
    out[2] = static_cast<std::uint8_t>(b.size() >> 8);
    out[3] = static_cast<std::uint8_t>(b.size());
    std::copy(b.begin(), b.end(), out.begin() + 4);
    return out;
  };

  // Seed of 31 or 33 bytes.
  for (std::size_t n : {std::size_t{31}, std::size_t{33}}) {
    // Tag 0x80 with a one-byte length, followed by n bytes of 1. Both 31 and 33 fail on their
    // size.
    Bytes s = {0x80, static_cast<std::uint8_t>(n)};
    s.resize(2 + n, 1);
    EXPECT_EQ(parse_private(pkcs8(s)), nullptr);
    EXPECT_EQ(last_reason(), PKEY_R_INVALID_BUFFER_SIZE);
  }
  // Expanded key: signs, but has no seed to write.
  PqPkey* expanded = parse_private(pkcs8(string(0x04, sk)));
  ASSERT_NE(expanded, nullptr);
  {
    Ctx c(pqdsa_pkey_method());
    c.ctx.pkey = expanded;
    Bytes sig(alg->signature_len);
    std::size_t sig_len = sig.size();
    // The first four seed bytes serve as the message.
    ASSERT_EQ(pkey_pqdsa_sign_message(&c.ctx, sig.data(), &sig_len, seed.data(), 4), 1);
    EXPECT_EQ(pkey_pqdsa_verify_message(&c.ctx, sig.data(), sig_len, seed.data(), 4), 1);
  }
  // With no seed stored, the record cannot be written back, so the encoder fails with
  // NOT_A_PRIVATE_KEY.
  EXPECT_TRUE(encode(pqdsa_asn1_priv_encode, expanded).empty());
  EXPECT_EQ(last_reason(), PKEY_R_NOT_A_PRIVATE_KEY);
  std::size_t n = 32;
  Bytes out(alg->private_key_len);
  EXPECT_EQ(pqdsa_asn1_get_priv_seed(expanded, out.data(), &n), 0);
  EXPECT_EQ(last_reason(), PKEY_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE);
  n = out.size();
  // The raw getter still returns the expanded key exactly as it was parsed.
  ASSERT_EQ(pqdsa_asn1_get_priv_raw(expanded, out.data(), &n), 1);
  EXPECT_EQ(out, sk);
  pq_pkey_free(expanded);
  // One t0 byte changed: inconsistent.
  Bytes bad = sk;
  // Flipping one bit near the end makes the parse fail, because the parser checks that the key's
  // parts agree.
  bad[alg->private_key_len - 5] ^= 1;
  EXPECT_EQ(parse_private(pkcs8(string(0x04, bad))), nullptr);
  EXPECT_EQ(last_reason(), PKEY_R_DECODE_ERROR);
  // Combined form: matching parts accepted, parts of different key pairs refused.
  Bytes both = string(0x04, seed);
  // Turns the seed's four-byte header into the short form: the tag, then length 0x20 = 32, with
  // the two long-form bytes dropped.
  both[1] = 0x20;
  both.erase(both.begin() + 2, both.begin() + 4);
  Bytes inner = both;
  Bytes sk_str = string(0x04, sk);
  inner.insert(inner.end(), sk_str.begin(), sk_str.end());
  // The combined form is a SEQUENCE holding the seed and then the expanded key; matching halves
  // parse.
  PqPkey* combined = parse_private(pkcs8(string(0x30, inner)));
  ASSERT_NE(combined, nullptr);
  pq_pkey_free(combined);
  Bytes other_pk(alg->public_key_len), other_sk(alg->private_key_len), other_seed(32, 0x22);
  // A seed of 0x22 yields an expanded key that does not belong to the 0x21 seed, so the combined
  // parse fails with DECODE_ERROR.
  alg->method->keygen_deterministic(other_pk.data(), other_sk.data(), other_seed.data());
  inner = both;
  sk_str = string(0x04, other_sk);
  inner.insert(inner.end(), sk_str.begin(), sk_str.end());
  EXPECT_EQ(parse_private(pkcs8(string(0x30, inner))), nullptr);
  EXPECT_EQ(last_reason(), PKEY_R_DECODE_ERROR);

  // ML-KEM expanded form: no public key, size still reported; written back expanded.
  const KemAlgorithm* kalg = mlkem768();
  Bytes kseed(64, 4), kpk(kalg->public_key_len), ksk(kalg->secret_key_len);
  std::size_t a = kpk.size(), b = ksk.size();
  kalg->method->keygen_deterministic(kpk.data(), &a, ksk.data(), &b, kseed.data());
  // Bytes 2 and 3 are zero placeholders for the outer length, patched once everything after them
  // has been appended.
  Bytes kem_pkcs8 = {0x30, 0x82, 0,    0,    0x02, 0x01, 0x00, 0x30, 0x0b, 0x06,
                     0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x04, 0x02};
  Bytes inner_k = string(0x04, ksk);
  // The expanded KEM key is an octet string nested inside the private-key octet string.
  Bytes outer_k = string(0x04, inner_k);
  kem_pkcs8.insert(kem_pkcs8.end(), outer_k.begin(), outer_k.end());
  // The outer length leaves out the 4-byte header itself.
  kem_pkcs8[2] = static_cast<std::uint8_t>((kem_pkcs8.size() - 4) >> 8);
  kem_pkcs8[3] = static_cast<std::uint8_t>(kem_pkcs8.size() - 4);
  PqPkey* kkey = parse_private(kem_pkcs8);
  ASSERT_NE(kkey, nullptr);
  n = 0;
  // The size query succeeds and reports the public key length even though the record holds no
  // public key; only the copy below fails.
  ASSERT_EQ(kem_asn1_get_pub_raw(kkey, nullptr, &n), 1);
  EXPECT_EQ(n, kalg->public_key_len);
  Bytes kout(kalg->public_key_len);
  EXPECT_EQ(kem_asn1_get_pub_raw(kkey, kout.data(), &n), 0);
  EXPECT_EQ(last_reason(), PKEY_R_NO_KEY_SET);
  // Re-encoding writes the expanded form back, identical to the DER that was parsed.
  EXPECT_EQ(encode(kem_asn1_priv_encode, kkey), kem_pkcs8);
  pq_pkey_free(kkey);
}

TEST(PqEncodings, WycheproofDerKeys) {
  auto verify = testvec::load_wycheproof("mldsa_65_verify_test.json");
  int parsed = 0;
  for (const auto& g : verify.groups) {
    const Bytes pk = g.hex("publicKey");
    PqPkey* key = parse_public(g.hex("publicKeyDer"));
    // A group whose raw key is not the ML-DSA-65 public key length must fail to parse. Its error
    // is cleared so it cannot leak into later reason checks.
    if (pk.size() != mldsa65()->public_key_len) {
      EXPECT_EQ(key, nullptr);
      error_queue_clear();
      continue;
    }
    ASSERT_NE(key, nullptr);
    Bytes raw(pk.size());
    std::size_t n = raw.size();
    ASSERT_EQ(pqdsa_asn1_get_pub_raw(key, raw.data(), &n), 1);
    EXPECT_EQ(raw, pk);
    pq_pkey_free(key);
    ++parsed;
  }
  // Fails if every group in the file was skipped.
  EXPECT_GT(parsed, 0);
  auto sign = testvec::load_wycheproof("mldsa_65_sign_seed_test.json");
  parsed = 0;
  for (const auto& g : sign.groups) {
    if (!g.has("privateKeyPkcs8")) continue;
    PqPkey* key = parse_private(g.hex("privateKeyPkcs8"));
    // Only a 32-byte seed makes a valid key; a group with any other seed length must fail to
    // parse.
    if (g.hex("privateSeed").size() != 32) {
      EXPECT_EQ(key, nullptr);
      error_queue_clear();
      continue;
    }
    ASSERT_NE(key, nullptr);
    Bytes raw(mldsa65()->public_key_len);
    std::size_t n = raw.size();
    ASSERT_EQ(pqdsa_asn1_get_pub_raw(key, raw.data(), &n), 1);
    // The key parsed from the vector's DER yields the vector's public key, and encoding it back
    // gives the vector's DER unchanged.
    EXPECT_EQ(to_hex(raw), g.str("publicKey"));
    EXPECT_EQ(encode(pqdsa_asn1_priv_encode, key), g.hex("privateKeyPkcs8"));
    pq_pkey_free(key);
    ++parsed;
  }
  EXPECT_GT(parsed, 0);
}

}  // namespace
}  // namespace crypto
