// AES-GCM AEADs: the general methods and the TLS 1.2 / TLS 1.3 record variants, whose sealing
// refuses any nonce that does not rise, so a nonce can never repeat under one key.

#include <cstring>
#include <mutex>

#include "crypto/aes/aes.h"
#include "crypto/bytestring/bytestring.h"
#include "crypto/cipher/aead.h"
#include "crypto/cipher/cipher_error.h"
#include "crypto/cipher/internal/aes_gcm_state.h"
#include "crypto/core/byteorder.h"
#include "crypto/core/mem.h"
#include "crypto/modes/gcm.h"

namespace crypto {

namespace {

// Each GCM method keeps its AesGcmCtx at the start of the context's state buffer, and these casts
// give the writable and read-only views of it.
AesGcmCtx* gcm_state(AeadCtx* ctx) { return reinterpret_cast<AesGcmCtx*>(ctx->state); }
const AesGcmCtx* gcm_state(const AeadCtx* ctx) {
  return reinterpret_cast<const AesGcmCtx*>(ctx->state);
}

// Checks the key and tag sizes before touching the state, so a failed init leaves nothing
// half-keyed. A key of 16, 24 or 32 bytes (128, 192 or 256 bits) passes. A requested tag length of
// 0 means the full 16 bytes, 1 to 16 is kept as asked, and anything above 16 fails.
int aes_gcm_key_setup(AesGcmCtx* st, std::size_t* out_tag_len, const std::uint8_t* key,
                      std::size_t key_len, std::size_t requested_tag_len) {
  const std::size_t bits = key_len * 8;
  if (bits != 128 && bits != 192 && bits != 256) {
    CIPHER_PUT_ERROR(CIPHER_R_BAD_KEY_LENGTH);
    return 0;
  }
  std::size_t t = requested_tag_len == 0 ? 16 : requested_tag_len;
  if (t > 16) {
    CIPHER_PUT_ERROR(CIPHER_R_TAG_TOO_LARGE);
    return 0;
  }
  // Expands the key into the AES schedule and the GHASH key. The returned counter routine may be
  // null, and gcm_crypt then takes the generic path.
  st->ctr = aes_ctr_set_key(&st->ks, &st->gcm_key, nullptr, key, key_len);
  *out_tag_len = t;
  return 1;
}

int aes_gcm_init(AeadCtx* ctx, const std::uint8_t* key, std::size_t key_len,
                 std::size_t requested_tag_len) {
  std::size_t t;
  if (!aes_gcm_key_setup(gcm_state(ctx), &t, key, key_len, requested_tag_len)) return 0;
  // t is at most 16 here, so narrowing it to uint8 loses nothing.
  ctx->tag_len = std::uint8_t(t);
  return 1;
}

int aes_gcm_tls12_init(AeadCtx* ctx, const std::uint8_t* key, std::size_t key_len,
                       std::size_t requested_tag_len) {
  // Resets the nonce floor, so a freshly keyed context accepts any first nonce whose tail is below
  // the maximum.
  reinterpret_cast<AesGcmTls12Ctx*>(ctx->state)->min_next_nonce = 0;
  return aes_gcm_init(ctx, key, key_len, requested_tag_len);
}

int aes_gcm_tls13_init(AeadCtx* ctx, const std::uint8_t* key, std::size_t key_len,
                       std::size_t requested_tag_len) {
  auto* st = reinterpret_cast<AesGcmTls13Ctx*>(ctx->state);
  // Setting first to 1 makes the next seal capture its nonce tail as the mask.
  st->min_next_nonce = 0;
  st->first = 1;
  return aes_gcm_init(ctx, key, key_len, requested_tag_len);
}

int gcm_crypt(GcmCtx* gcm, const AesGcmCtx* st, const std::uint8_t* in, std::uint8_t* out,
              std::size_t len, bool enc) {
  // With a 32-bit counter routine the bulk path is used; otherwise the block-at-a-time routines
  // run.
  if (st->ctr)
    return enc ? gcm_encrypt_ctr32(gcm, &st->ks, in, out, len, st->ctr)
               : gcm_decrypt_ctr32(gcm, &st->ks, in, out, len, st->ctr);
  return enc ? gcm_encrypt(gcm, &st->ks, in, out, len) : gcm_decrypt(gcm, &st->ks, in, out, len);
}

// Builds a fresh GcmCtx on the stack for each call from the precomputed key, so the keyed state is
// only read and one context serves any number of nonces. The ciphertext of in goes to out. The
// ciphertext of extra_in goes to the start of out_tag, with the tag after it, so *out_tag_len is
// extra_in_len + tag_len.
int aes_gcm_seal_impl(const AesGcmCtx* st, std::uint8_t* out, std::uint8_t* out_tag,
                      std::size_t* out_tag_len, std::size_t max_out_tag_len,
                      const std::uint8_t* nonce, std::size_t nonce_len, const std::uint8_t* in,
                      std::size_t in_len, const std::uint8_t* extra_in, std::size_t extra_in_len,
                      const std::uint8_t* ad, std::size_t ad_len, std::size_t tag_len) {
  // Guards the sum used below against size_t wraparound: extra_in_len = SIZE_MAX with tag_len 16
  // would wrap to 15 and pass the buffer check.
  if (extra_in_len + tag_len < tag_len) {
    CIPHER_PUT_ERROR(CIPHER_R_TOO_LARGE);
    return 0;
  }
  if (max_out_tag_len < extra_in_len + tag_len) {
    CIPHER_PUT_ERROR(CIPHER_R_BUFFER_TOO_SMALL);
    return 0;
  }
  if (nonce_len == 0) {
    CIPHER_PUT_ERROR(CIPHER_R_INVALID_NONCE_SIZE);
    return 0;
  }
  GcmCtx gcm;
  std::memset(&gcm, 0, sizeof gcm);
  std::memcpy(&gcm.key, &st->gcm_key, sizeof gcm.key);
  // Any non-zero nonce length is accepted; the GCM layer derives the initial counter block from
  // it.
  gcm_set_iv(&gcm, &st->ks, nonce, nonce_len);
  int ok = 1;
  if (ad_len > 0 && !gcm_add_aad(&gcm, ad, ad_len)) ok = 0;
  if (ok && !gcm_crypt(&gcm, st, in, out, in_len, true)) ok = 0;
  // extra_in is encrypted by continuing the same key stream and GHASH state as in, so the tag
  // covers both as one ciphertext.
  if (ok && extra_in_len && !gcm_crypt(&gcm, st, extra_in, out_tag, extra_in_len, true)) ok = 0;
  if (ok) {
    gcm_finish(&gcm);
    // Copies only the first tag_len bytes of the 16-byte tag, which gives truncated tags when init
    // asked for fewer.
    std::memcpy(out_tag + extra_in_len, gcm.Xi, tag_len);
    *out_tag_len = extra_in_len + tag_len;
  }
  // Wipes the per-call GHASH state and counters whether the seal succeeded or failed.
  mem_cleanse(&gcm, sizeof gcm);
  return ok;
}

int aes_gcm_open_impl(const AesGcmCtx* st, std::uint8_t* out, const std::uint8_t* nonce,
                      std::size_t nonce_len, const std::uint8_t* in, std::size_t in_len,
                      const std::uint8_t* in_tag, std::size_t in_tag_len, const std::uint8_t* ad,
                      std::size_t ad_len, std::size_t tag_len) {
  if (nonce_len == 0) {
    CIPHER_PUT_ERROR(CIPHER_R_INVALID_NONCE_SIZE);
    return 0;
  }
  // The tag must have exactly the length fixed at init: a 12-byte tag against a 16-byte context
  // fails before any decryption.
  if (in_tag_len != tag_len) {
    CIPHER_PUT_ERROR(CIPHER_R_BAD_DECRYPT);
    return 0;
  }
  GcmCtx gcm;
  std::memset(&gcm, 0, sizeof gcm);
  std::memcpy(&gcm.key, &st->gcm_key, sizeof gcm.key);
  gcm_set_iv(&gcm, &st->ks, nonce, nonce_len);
  // Decryption writes plaintext to out before the tag is checked, so on a 0 return the caller must
  // discard out.
  int ok = gcm_add_aad(&gcm, ad, ad_len) && gcm_crypt(&gcm, st, in, out, in_len, false);
  if (ok) {
    gcm_finish(&gcm);
    // Compares in constant time, so the time taken does not depend on how many tag bytes match.
    if (mem_ct_compare(gcm.Xi, in_tag, tag_len) != 0) {
      CIPHER_PUT_ERROR(CIPHER_R_BAD_DECRYPT);
      ok = 0;
    }
  }
  mem_cleanse(&gcm, sizeof gcm);
  return ok;
}

int aes_gcm_seal_scatter(AeadCtx* ctx, std::uint8_t* out, std::uint8_t* out_tag,
                         std::size_t* out_tag_len, std::size_t max_out_tag_len,
                         const std::uint8_t* nonce, std::size_t nonce_len, const std::uint8_t* in,
                         std::size_t in_len, const std::uint8_t* extra_in, std::size_t extra_in_len,
                         const std::uint8_t* ad, std::size_t ad_len) {
  return aes_gcm_seal_impl(gcm_state(ctx), out, out_tag, out_tag_len, max_out_tag_len, nonce,
                           nonce_len, in, in_len, extra_in, extra_in_len, ad, ad_len, ctx->tag_len);
}

int aes_gcm_open_gather(const AeadCtx* ctx, std::uint8_t* out, const std::uint8_t* nonce,
                        std::size_t nonce_len, const std::uint8_t* in, std::size_t in_len,
                        const std::uint8_t* in_tag, std::size_t in_tag_len, const std::uint8_t* ad,
                        std::size_t ad_len) {
  return aes_gcm_open_impl(gcm_state(ctx), out, nonce, nonce_len, in, in_len, in_tag, in_tag_len,
                           ad, ad_len, ctx->tag_len);
}

// Reads bytes 4 to 11 of the 12-byte nonce as a big-endian 64-bit value. The first four bytes play
// no part in the ordering check.
std::uint64_t nonce_tail(const std::uint8_t* nonce) { return load_be64(nonce + 4); }

int aes_gcm_tls12_seal_scatter(AeadCtx* ctx, std::uint8_t* out, std::uint8_t* out_tag,
                               std::size_t* out_tag_len, std::size_t max_out_tag_len,
                               const std::uint8_t* nonce, std::size_t nonce_len,
                               const std::uint8_t* in, std::size_t in_len,
                               const std::uint8_t* extra_in, std::size_t extra_in_len,
                               const std::uint8_t* ad, std::size_t ad_len) {
  auto* st = reinterpret_cast<AesGcmTls12Ctx*>(ctx->state);
  if (nonce_len != 12) {
    CIPHER_PUT_ERROR(CIPHER_R_UNSUPPORTED_NONCE_SIZE);
    return 0;
  }
  const std::uint64_t n = nonce_tail(nonce);
  // Rejects any tail that is not above every tail used before. With min_next_nonce at 5, tail 4
  // fails, while tail 5 passes and raises the floor to 6. UINT64_MAX is refused because n + 1
  // would wrap to 0 and reopen every nonce.
  if (n == UINT64_MAX || n < st->min_next_nonce) {
    CIPHER_PUT_ERROR(CIPHER_R_INVALID_NONCE);
    return 0;
  }
  // The floor is raised before sealing, so a nonce counts as used even if the seal below then
  // fails.
  st->min_next_nonce = n + 1;
  return aes_gcm_seal_impl(&st->gcm, out, out_tag, out_tag_len, max_out_tag_len, nonce, nonce_len,
                           in, in_len, extra_in, extra_in_len, ad, ad_len, ctx->tag_len);
}

int aes_gcm_tls13_seal_scatter(AeadCtx* ctx, std::uint8_t* out, std::uint8_t* out_tag,
                               std::size_t* out_tag_len, std::size_t max_out_tag_len,
                               const std::uint8_t* nonce, std::size_t nonce_len,
                               const std::uint8_t* in, std::size_t in_len,
                               const std::uint8_t* extra_in, std::size_t extra_in_len,
                               const std::uint8_t* ad, std::size_t ad_len) {
  auto* st = reinterpret_cast<AesGcmTls13Ctx*>(ctx->state);
  if (nonce_len != 12) {
    CIPHER_PUT_ERROR(CIPHER_R_UNSUPPORTED_NONCE_SIZE);
    return 0;
  }
  const std::uint64_t v = nonce_tail(nonce);
  // The first sealed nonce's tail becomes the mask, so sequence numbers are measured against it: a
  // first tail v0 gives s = 0, and a later tail v0 ^ 3 gives s = 3.
  if (st->first) {
    st->mask = v;
    st->first = 0;
  }
  const std::uint64_t s = v ^ st->mask;
  // Applies the same rising-nonce rule as TLS 1.2, but to the unmasked sequence number s.
  if (s == UINT64_MAX || s < st->min_next_nonce) {
    CIPHER_PUT_ERROR(CIPHER_R_INVALID_NONCE);
    return 0;
  }
  st->min_next_nonce = s + 1;
  return aes_gcm_seal_impl(&st->gcm, out, out_tag, out_tag_len, max_out_tag_len, nonce, nonce_len,
                           in, in_len, extra_in, extra_in_len, ad, ad_len, ctx->tag_len);
}

// DER: SEQUENCE { INTEGER 1, INTEGER min_next_nonce, INTEGER mask, BOOLEAN first }. The key is
// never serialised: the receiver initialises with the key, then restores the counters.
int aes_gcm_tls13_serialize_state(const AeadCtx* ctx, CBB* cbb) {
  // The first INTEGER is a format version, and deserialize accepts only 1.
  const auto* st = reinterpret_cast<const AesGcmTls13Ctx*>(ctx->state);
  CBB seq;
  if (!cbb_add_asn1(cbb, &seq, CBS_ASN1_SEQUENCE) || !cbb_add_asn1_uint64(&seq, 1) ||
      !cbb_add_asn1_uint64(&seq, st->min_next_nonce) || !cbb_add_asn1_uint64(&seq, st->mask) ||
      !cbb_add_asn1_bool(&seq, st->first ? 1 : 0) || !cbb_flush(cbb)) {
    // Every builder failure is reported as an allocation failure.
    CIPHER_PUT_ERROR(ERR_ALLOC_FAILED);
    return 0;
  }
  return 1;
}

// Expects init to have set the key already. Restores only the two counters and the first flag,
// reading the fields in the order serialize writes them.
int aes_gcm_tls13_deserialize_state(AeadCtx* ctx, CBS* cbs) {
  auto* st = reinterpret_cast<AesGcmTls13Ctx*>(ctx->state);
  CBS seq;
  std::uint64_t version, v;
  int first;
  if (!cbs_get_asn1(cbs, &seq, CBS_ASN1_SEQUENCE) || !cbs_get_asn1_uint64(&seq, &version) ||
      version != 1 || !cbs_get_asn1_uint64(&seq, &v)) {
    CIPHER_PUT_ERROR(CIPHER_R_SERIALIZATION_INVALID_EVP_AEAD_CTX);
    return 0;
  }
  st->min_next_nonce = v;
  if (!cbs_get_asn1_uint64(&seq, &v)) {
    CIPHER_PUT_ERROR(CIPHER_R_SERIALIZATION_INVALID_EVP_AEAD_CTX);
    return 0;
  }
  st->mask = v;
  if (!cbs_get_asn1_bool(&seq, &first)) {
    CIPHER_PUT_ERROR(CIPHER_R_SERIALIZATION_INVALID_EVP_AEAD_CTX);
    return 0;
  }
  st->first = first ? 1 : 0;
  return 1;
}

// Holds one AeadMethod per public getter; the records are filled once and only read after that.
struct GcmRecords {
  AeadMethod aes_128_gcm, aes_256_gcm, aes_128_tls12, aes_256_tls12, aes_128_tls13, aes_256_tls13;
};

GcmRecords g_records;
std::once_flag g_records_once;

// Zero-initialises the record first, so init_with_direction and open stay null, and so do the
// state hooks for records other than TLS 1.3. Every record uses 12-byte nonces, 16 bytes of
// overhead and a tag of up to 16 bytes.
AeadMethod make_record(std::uint8_t key_len, std::uint16_t id,
                       int (*init)(AeadCtx*, const std::uint8_t*, std::size_t, std::size_t),
                       decltype(AeadMethod::seal_scatter) seal, bool tls13) {
  AeadMethod m{};
  m.key_len = key_len;
  m.nonce_len = 12;
  m.overhead = 16;
  m.max_tag_len = 16;
  m.id = id;
  m.extra_in_supported = 1;
  m.init = init;
  m.cleanup = noop_cleanup;
  m.seal_scatter = seal;
  m.open_gather = aes_gcm_open_gather;
  if (tls13) {
    m.serialize_state = aes_gcm_tls13_serialize_state;
    m.deserialize_state = aes_gcm_tls13_deserialize_state;
  }
  return m;
}

const GcmRecords& records() {
  // call_once fills every record exactly once even when several threads make the first call
  // together, and each thread returning from it sees the finished records.
  std::call_once(g_records_once, [] {
    g_records.aes_128_gcm = make_record(16, 16, aes_gcm_init, aes_gcm_seal_scatter, false);
    g_records.aes_256_gcm = make_record(32, 18, aes_gcm_init, aes_gcm_seal_scatter, false);
    g_records.aes_128_tls12 =
        make_record(16, 21, aes_gcm_tls12_init, aes_gcm_tls12_seal_scatter, false);
    g_records.aes_256_tls12 =
        make_record(32, 22, aes_gcm_tls12_init, aes_gcm_tls12_seal_scatter, false);
    g_records.aes_128_tls13 =
        make_record(16, 23, aes_gcm_tls13_init, aes_gcm_tls13_seal_scatter, true);
    g_records.aes_256_tls13 =
        make_record(32, 24, aes_gcm_tls13_init, aes_gcm_tls13_seal_scatter, true);
  });
  return g_records;
}

}  // namespace

// Each getter goes through records(), so the first use of any of them fills all six records.
const AeadMethod* aead_aes_128_gcm() { return &records().aes_128_gcm; }
const AeadMethod* aead_aes_256_gcm() { return &records().aes_256_gcm; }
const AeadMethod* aead_aes_128_gcm_tls12() { return &records().aes_128_tls12; }
const AeadMethod* aead_aes_256_gcm_tls12() { return &records().aes_256_tls12; }
const AeadMethod* aead_aes_128_gcm_tls13() { return &records().aes_128_tls13; }
const AeadMethod* aead_aes_256_gcm_tls13() { return &records().aes_256_tls13; }

}  // namespace crypto
