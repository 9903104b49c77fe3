// ML-KEM key generation, key checks, encapsulation and decapsulation (FIPS 203 internal forms),
// compiled once per module rank, and the three parameter records with their operation tables.

#include "crypto/mlkem/mlkem.h"

#include <cstring>

#include "crypto/core/mem.h"
#include "crypto/digest/keccak.h"
#include "crypto/mlkem/internal/mlkem_poly.h"
#include "crypto/mlkem/internal/mlkem_scheme.h"
#include "crypto/rand/rand.h"

namespace crypto::mlkem {

namespace {

// K polynomials stored contiguously, so v->p can be passed as a plain array of K polynomials.
template <int K>
struct PolyVec {
  MlKemPoly p[K];
};

template <int K>
void polyvec_ntt(PolyVec<K>* v) noexcept {
  for (int i = 0; i < K; ++i) poly_ntt(&v->p[i]);
}
template <int K>
void polyvec_reduce(PolyVec<K>* v) noexcept {
  for (int i = 0; i < K; ++i) poly_reduce(&v->p[i]);
}
template <int K>
void polyvec_add(PolyVec<K>* a, const PolyVec<K>* b) noexcept {
  for (int i = 0; i < K; ++i) poly_add(&a->p[i], &b->p[i]);
}
template <int K>
void polyvec_mulcache_compute(std::int16_t* cache, const PolyVec<K>* v) noexcept {
  for (int i = 0; i < K; ++i) poly_mulcache_compute(cache + 128 * i, &v->p[i]);
}
template <int K>
void matrix_vector_mul(PolyVec<K>* out, const MlKemPoly* a, const PolyVec<K>* v,
                       const std::int16_t* cache) noexcept {
  // Row i of the row-major matrix starts at a + K·i. cache must have been computed from this same
  // v, because polyvec_basemul_acc reads v's polynomials and the cache together.
  for (int i = 0; i < K; ++i) polyvec_basemul_acc(&out->p[i], a + K * i, v->p, cache, K);
}

// Full-length comparison with no early exit: 0xFF when the buffers differ, 0 when equal.
std::uint8_t ct_differs(const std::uint8_t* a, const std::uint8_t* b, std::size_t len) noexcept {
  // Precondition: len is a multiple of 16, since each round copies 16 bytes from each buffer.
  // Every call here passes one: 32, 384·K, or a ciphertext length such as 1088 for K = 3. The two
  // accumulators are ORed together at the end, so splitting them does not change the result.
  std::uint64_t acc_even = 0, acc_odd = 0;
  for (std::size_t off = 0, blk = 0; off < len; off += 16, ++blk) {
    std::uint64_t x[2], y[2];
    std::memcpy(x, a + off, 16);
    std::memcpy(y, b + off, 16);
    const std::uint64_t d = (x[0] ^ y[0]) | (x[1] ^ y[1]);
    if (blk & 1) {
      acc_odd |= d;
    } else {
      acc_even |= d;
    }
  }
  std::uint64_t acc = acc_even | acc_odd;
  // The shifts OR every bit of the 64-bit word into the low byte, so a difference anywhere leaves
  // folded nonzero.
  acc |= acc >> 32;
  acc |= acc >> 16;
  acc |= acc >> 8;
  const std::uint32_t folded = static_cast<std::uint32_t>(acc & 0xFF);
  // E.g. folded = 4: 0 − 4 has its top bit set, so >> 31 gives 1, and 0 − 1 is all ones, which
  // truncates to 0xFF.
  std::uint32_t mask = 0u - ((0u - folded) >> 31);  // all ones when folded != 0
  mask ^= barrier32();
  return static_cast<std::uint8_t>(mask);
}

// The noise and matrix steps of K-PKE.KeyGen.
template <int K>
void pke_keypair(std::uint8_t* public_key, std::uint8_t* secret_key,
                 const std::uint8_t d[32]) noexcept {
  using P = MlKemParams<K>;
  // The input to G is d followed by the rank byte K (33 bytes). Its 64-byte output splits into rho
  // (first half) and sigma (second half).
  std::uint8_t g_in[33];
  std::uint8_t g_out[64];
  std::memcpy(g_in, d, 32);
  g_in[32] = static_cast<std::uint8_t>(K);
  sha3_512_oneshot(g_out, g_in, sizeof g_in);
  const std::uint8_t* rho = g_out;
  const std::uint8_t* sigma = g_out + 32;
  declassify(rho, 32);  // published with the key; the matrix sampler branches on it

  MlKemPoly a[K * K];
  // The untransposed matrix for key generation. Encryption regenerates the transpose from the same
  // rho taken out of the public key.
  gen_matrix(a, rho, K, false);

  PolyVec<K> s, e, t;
  // Noise comes from sigma with nonces 0..2K−1, s first and then e. For K = 2, four 192-byte
  // SHAKE256 outputs feed the eta-3 sampler. For K = 3, two four-lane calls run with the fourth
  // lane given a null output and nonce 255. For K = 4, two full groups are filled.
  if constexpr (K == 2) {
    alignas(32) std::uint8_t in[4][64];
    alignas(32) std::uint8_t out[4][192];
    for (int l = 0; l < 4; ++l) {
      std::memcpy(in[l], sigma, 32);
      in[l][32] = static_cast<std::uint8_t>(l);
    }
    shake256_multi_input(in[0], in[1], in[2], in[3], 33, out[0], out[1], out[2], out[3], 192);
    poly_cbd_eta3(&s.p[0], out[0]);
    poly_cbd_eta3(&s.p[1], out[1]);
    poly_cbd_eta3(&e.p[0], out[2]);
    poly_cbd_eta3(&e.p[1], out[3]);
    mem_cleanse(out, sizeof out);
    mem_cleanse(in, sizeof in);
  } else if constexpr (K == 3) {
    poly_getnoise_eta2_x4(&s.p[0], &s.p[1], &s.p[2], nullptr, sigma, 0, 1, 2, 255);
    poly_getnoise_eta2_x4(&e.p[0], &e.p[1], &e.p[2], nullptr, sigma, 3, 4, 5, 255);
  } else {
    poly_getnoise_eta2_x4(&s.p[0], &s.p[1], &s.p[2], &s.p[3], sigma, 0, 1, 2, 3);
    poly_getnoise_eta2_x4(&e.p[0], &e.p[1], &e.p[2], &e.p[3], sigma, 4, 5, 6, 7);
  }
  polyvec_ntt(&s);
  polyvec_ntt(&e);

  std::int16_t cache[128 * K];
  polyvec_mulcache_compute(cache, &s);
  matrix_vector_mul(&t, a, &s, cache);
  // Each accumulated row carries a factor R^-1 from polyvec_basemul_acc, and poly_tomont is
  // applied to it before e is added.
  for (int i = 0; i < K; ++i) poly_tomont(&t.p[i]);
  polyvec_add(&t, &e);
  polyvec_reduce(&t);
  polyvec_reduce(&s);

  // The secret key begins with the encoded NTT-domain s. The public key is the encoded t, followed
  // by rho at offset 384·K.
  for (int i = 0; i < K; ++i) {
    poly_tobytes(secret_key + 384 * i, &s.p[i]);
    poly_tobytes(public_key + 384 * i, &t.p[i]);
  }
  std::memcpy(public_key + P::poly_vec_bytes, rho, 32);

  mem_cleanse(cache, sizeof cache);
  mem_cleanse(&s, sizeof s);
  mem_cleanse(&t, sizeof t);
  mem_cleanse(&e, sizeof e);
  mem_cleanse(a, sizeof a);
  mem_cleanse(g_in, sizeof g_in);
  mem_cleanse(g_out, sizeof g_out);
}

// K-PKE.Encrypt of the 32-byte message m with randomness r.
template <int K>
void pke_encrypt(std::uint8_t* ciphertext, const std::uint8_t m[32], const std::uint8_t* public_key,
                 const std::uint8_t r[32]) noexcept {
  using P = MlKemParams<K>;
  PolyVec<K> t, y, e1, u;
  MlKemPoly mu, e2, v;
  std::uint8_t rho[32];
  for (int i = 0; i < K; ++i) poly_frombytes(&t.p[i], public_key + 384 * i);
  std::memcpy(rho, public_key + P::poly_vec_bytes, 32);
  poly_frommsg(&mu, m);

  MlKemPoly at[K * K];
  gen_matrix(at, rho, K, true);

  // Noise nonces follow one pattern across ranks: y takes 0..K−1, e1 takes K..2K−1 and e2 takes 2K
  // (4 for K = 2, 8 for K = 4).
  if constexpr (K == 2 || K == 4) {
    if constexpr (K == 2) {
      alignas(32) std::uint8_t in[4][64];
      alignas(32) std::uint8_t out[4][192];
      for (int l = 0; l < 4; ++l) {
        std::memcpy(in[l], r, 32);
        in[l][32] = static_cast<std::uint8_t>(l);
      }
      shake256_multi_input(in[0], in[1], in[2], in[3], 33, out[0], out[1], out[2], out[3], 192);
      poly_cbd_eta3(&y.p[0], out[0]);
      poly_cbd_eta3(&y.p[1], out[1]);
      // e1 uses eta 2 and reads only the first 128 of the 192 bytes. A SHAKE256 output is a prefix
      // of any longer output for the same input, so these bytes equal a 128-byte draw.
      poly_cbd_eta2(&e1.p[0], out[2]);
      poly_cbd_eta2(&e1.p[1], out[3]);
      mem_cleanse(out, sizeof out);
      mem_cleanse(in, sizeof in);
    } else {
      poly_getnoise_eta2_x4(&y.p[0], &y.p[1], &y.p[2], &y.p[3], r, 0, 1, 2, 3);
      poly_getnoise_eta2_x4(&e1.p[0], &e1.p[1], &e1.p[2], &e1.p[3], r, 4, 5, 6, 7);
    }
    std::uint8_t prf_in[33];
    std::uint8_t prf_out[128];
    std::memcpy(prf_in, r, 32);
    prf_in[32] = static_cast<std::uint8_t>(2 * K);
    shake256_oneshot(prf_in, sizeof prf_in, prf_out, sizeof prf_out);
    poly_cbd_eta2(&e2, prf_out);
    mem_cleanse(prf_out, sizeof prf_out);
    mem_cleanse(prf_in, sizeof prf_in);
  } else {
    poly_getnoise_eta2_x4(&y.p[0], &y.p[1], &y.p[2], nullptr, r, 0, 1, 2, 255);
    // For K = 3, the e2 draw (nonce 6) rides in the fourth lane of the e1 call.
    poly_getnoise_eta2_x4(&e1.p[0], &e1.p[1], &e1.p[2], &e2, r, 3, 4, 5, 6);
  }

  polyvec_ntt(&y);
  std::int16_t cache[128 * K];
  // One cache of ŷ serves both products: the transposed matrix times ŷ for u, and t̂ᵀ·ŷ for v.
  polyvec_mulcache_compute(cache, &y);
  matrix_vector_mul(&u, at, &y, cache);
  polyvec_basemul_acc(&v, t.p, y.p, cache, K);
  // Both products return to the normal domain before the noise and message, which are not in NTT
  // form, are added.
  for (int i = 0; i < K; ++i) poly_invntt_tomont(&u.p[i]);
  poly_invntt_tomont(&v);
  polyvec_add(&u, &e1);
  poly_add(&v, &e2);
  poly_add(&v, &mu);
  polyvec_reduce(&u);
  poly_reduce(&v);

  for (int i = 0; i < K; ++i) {
    if constexpr (P::du == 10) {
      poly_compress_d10(ciphertext + P::u_bytes * i, &u.p[i]);
    } else {
      poly_compress_d11(ciphertext + P::u_bytes * i, &u.p[i]);
    }
  }
  if constexpr (P::dv == 4) {
    poly_compress_d4(ciphertext + K * P::u_bytes, &v);
  } else {
    poly_compress_d5(ciphertext + K * P::u_bytes, &v);
  }

  mem_cleanse(cache, sizeof cache);
  mem_cleanse(&mu, sizeof mu);
  mem_cleanse(&e2, sizeof e2);
  mem_cleanse(&v, sizeof v);
  mem_cleanse(&u, sizeof u);
  mem_cleanse(&e1, sizeof e1);
  mem_cleanse(&t, sizeof t);
  mem_cleanse(&y, sizeof y);
  mem_cleanse(at, sizeof at);
  mem_cleanse(rho, sizeof rho);
}

}  // namespace

void ct_copy_if_zero(std::uint8_t* dst, const std::uint8_t* src, std::size_t len,
                     std::uint8_t condition) noexcept {
  // Any nonzero condition, e.g. 0xFF, makes −255 >> 16 stay negative, so m is all ones. A zero
  // condition gives m = 0.
  std::uint32_t m = static_cast<std::uint32_t>(-static_cast<std::int32_t>(condition) >> 16);
  m ^= barrier32();
  const std::uint8_t mask = static_cast<std::uint8_t>(m);
  // With mask all ones each byte keeps dst, and with mask zero it becomes src. Every byte is
  // written either way.
  for (std::size_t i = 0; i < len; ++i)
    dst[i] = static_cast<std::uint8_t>(src[i] ^ ((src[i] ^ dst[i]) & mask));
}

template <int K>
int keypair_from_seed(std::uint8_t* public_key, std::uint8_t* secret_key,
                      const std::uint8_t seed[64]) noexcept {
  using P = MlKemParams<K>;
  // Seed bytes 0..31 are d for K-PKE, and bytes 32..63 are z, stored last for implicit rejection.
  pke_keypair<K>(public_key, secret_key, seed);
  // The secret key layout is s (384·K bytes), then the public key, its SHA3-256 hash, and z; the
  // lengths sum to 768·K + 96.
  std::memcpy(secret_key + P::poly_vec_bytes, public_key, P::public_key_len);
  sha3_256_oneshot(public_key, P::public_key_len,
                   secret_key + P::poly_vec_bytes + P::public_key_len);
  std::memcpy(secret_key + P::secret_key_len - 32, seed + 32, 32);
  return 0;
}

template <int K>
int check_public_key(const std::uint8_t* public_key) noexcept {
  using P = MlKemParams<K>;
  PolyVec<K> t;
  std::uint8_t buf[P::poly_vec_bytes];
  // The key passes only if decoding, polyvec_reduce and re-encoding reproduce its bytes exactly,
  // so any encoding that the reduction changes is rejected. The trailing 32-byte rho is not
  // inspected.
  for (int i = 0; i < K; ++i) poly_frombytes(&t.p[i], public_key + 384 * i);
  polyvec_reduce(&t);
  for (int i = 0; i < K; ++i) poly_tobytes(buf + 384 * i, &t.p[i]);
  const std::uint8_t differs = ct_differs(buf, public_key, P::poly_vec_bytes);
  mem_cleanse(buf, sizeof buf);
  mem_cleanse(&t, sizeof t);
  // differs is 0 or 0xFF, which gives 0 or −1.
  return -static_cast<int>(differs & 1);
}

template <int K>
int check_private_key(const std::uint8_t* secret_key) noexcept {
  using P = MlKemParams<K>;
  std::uint8_t h[32];
  // Recomputes the hash of the embedded public key and compares it with the stored copy.
  sha3_256_oneshot(secret_key + P::poly_vec_bytes, P::public_key_len, h);
  const std::uint8_t differs =
      ct_differs(h, secret_key + P::poly_vec_bytes + P::public_key_len, 32);
  mem_cleanse(h, sizeof h);
  return -static_cast<int>(differs & 1);
}

template <int K>
int encapsulate_with_coins(std::uint8_t* ciphertext, std::uint8_t shared_secret[32],
                           const std::uint8_t* public_key, const std::uint8_t coins[32]) noexcept {
  using P = MlKemParams<K>;
  std::uint8_t m_h[64];
  std::uint8_t k_r[64];
  // When the check fails, nothing is written to ciphertext or shared_secret and −1 is returned.
  int ret = check_public_key<K>(public_key);
  if (ret == 0) {
    // m_h is the coins followed by H(pk). G of it yields the shared secret in k_r[0..32) and the
    // encryption randomness in k_r[32..64).
    std::memcpy(m_h, coins, 32);
    sha3_256_oneshot(public_key, P::public_key_len, m_h + 32);
    sha3_512_oneshot(k_r, m_h, sizeof m_h);
    pke_encrypt<K>(ciphertext, coins, public_key, k_r + 32);
    std::memcpy(shared_secret, k_r, 32);
  }
  mem_cleanse(k_r, sizeof k_r);
  mem_cleanse(m_h, sizeof m_h);
  return ret;
}

template <int K>
int decapsulate(std::uint8_t shared_secret[32], const std::uint8_t* ciphertext,
                const std::uint8_t* secret_key) noexcept {
  using P = MlKemParams<K>;
  // A failed hash check is the only error return. Every ciphertext, including one that fails
  // re-encryption, returns 0.
  if (check_private_key<K>(secret_key) != 0) return -1;
  const std::uint8_t* embedded_pk = secret_key + P::poly_vec_bytes;
  const std::uint8_t* stored_h = embedded_pk + P::public_key_len;
  const std::uint8_t* z = stored_h + 32;

  // K-PKE.Decrypt.
  PolyVec<K> u, s;
  MlKemPoly v, w;
  for (int i = 0; i < K; ++i) {
    if constexpr (P::du == 10) {
      poly_decompress_d10(&u.p[i], ciphertext + P::u_bytes * i);
    } else {
      poly_decompress_d11(&u.p[i], ciphertext + P::u_bytes * i);
    }
  }
  if constexpr (P::dv == 4) {
    poly_decompress_d4(&v, ciphertext + K * P::u_bytes);
  } else {
    poly_decompress_d5(&v, ciphertext + K * P::u_bytes);
  }
  // s is stored in NTT form, so only u is transformed. sᵀ·u is taken back to the normal domain and
  // subtracted from v.
  for (int i = 0; i < K; ++i) poly_frombytes(&s.p[i], secret_key + 384 * i);
  polyvec_ntt(&u);
  std::int16_t cache[128 * K];
  polyvec_mulcache_compute(cache, &u);
  polyvec_basemul_acc(&w, s.p, u.p, cache, K);
  poly_invntt_tomont(&w);
  poly_sub(&v, &w);
  poly_reduce(&v);
  std::uint8_t m_h[64];
  // poly_tomsg fills only the first 32 bytes of m_h with m′. The stored hash follows below, so the
  // input to G is m′ followed by h.
  poly_tomsg(m_h, &v);
  mem_cleanse(cache, sizeof cache);
  mem_cleanse(&w, sizeof w);
  mem_cleanse(&v, sizeof v);
  mem_cleanse(&s, sizeof s);
  mem_cleanse(&u, sizeof u);

  std::memcpy(m_h + 32, stored_h, 32);
  std::uint8_t k_r[64];
  sha3_512_oneshot(k_r, m_h, sizeof m_h);
  std::uint8_t reencrypted[P::ciphertext_len];
  // The ciphertext is accepted only if re-encrypting m′ with the embedded public key and the
  // derived randomness reproduces it byte for byte.
  pke_encrypt<K>(reencrypted, m_h, embedded_pk, k_r + 32);
  const std::uint8_t differs = ct_differs(reencrypted, ciphertext, P::ciphertext_len);

  std::uint8_t z_c[32 + P::ciphertext_len];
  std::memcpy(z_c, z, 32);
  std::memcpy(z_c + 32, ciphertext, P::ciphertext_len);
  // The rejection key SHAKE256(z ‖ c) is always computed and written first. ct_copy_if_zero then
  // replaces it with k_r's first 32 bytes only when differs is zero, so both outcomes run the same
  // instructions.
  shake256_oneshot(z_c, sizeof z_c, shared_secret, 32);
  ct_copy_if_zero(shared_secret, k_r, 32, differs);

  mem_cleanse(z_c, sizeof z_c);
  mem_cleanse(k_r, sizeof k_r);
  mem_cleanse(m_h, sizeof m_h);
  mem_cleanse(reencrypted, sizeof reencrypted);
  return 0;
}

// Explicit instantiations for ranks 2, 3 and 4. The header only declares the templates, so other
// ranks have no definitions.
#define MLKEM_INSTANTIATE(K)                                                                     \
  template int keypair_from_seed<K>(std::uint8_t*, std::uint8_t*, const std::uint8_t*) noexcept; \
  template int check_public_key<K>(const std::uint8_t*) noexcept;                                \
  template int check_private_key<K>(const std::uint8_t*) noexcept;                               \
  template int encapsulate_with_coins<K>(std::uint8_t*, std::uint8_t*, const std::uint8_t*,      \
                                         const std::uint8_t*) noexcept;                          \
  template int decapsulate<K>(std::uint8_t*, const std::uint8_t*, const std::uint8_t*) noexcept;
MLKEM_INSTANTIATE(2)
MLKEM_INSTANTIATE(3)
MLKEM_INSTANTIATE(4)
#undef MLKEM_INSTANTIATE

namespace {

// The four method-table operations of one parameter set.
template <int K>
struct Ops {
  using P = MlKemParams<K>;

  // Returns 1 on success and 0 otherwise. The lengths are in-out: capacities on entry and exact
  // sizes on success, and a buffer that is too small leaves everything unwritten. seed must hold
  // 64 bytes.
  static int keygen_deterministic(std::uint8_t* pk, std::size_t* pk_len, std::uint8_t* sk,
                                  std::size_t* sk_len, const std::uint8_t* seed) {
    if (pk == nullptr || sk == nullptr || pk_len == nullptr || sk_len == nullptr) return 0;
    if (*pk_len < P::public_key_len || *sk_len < P::secret_key_len) return 0;
    keypair_from_seed<K>(pk, sk, seed);
    *pk_len = P::public_key_len;
    *sk_len = P::secret_key_len;
    return 1;
  }

  static int encaps_deterministic(std::uint8_t* ct, std::size_t* ct_len, std::uint8_t* ss,
                                  std::size_t* ss_len, const std::uint8_t* pk,
                                  const std::uint8_t* coins) {
    if (ct == nullptr || ss == nullptr || ct_len == nullptr || ss_len == nullptr) return 0;
    if (*ct_len < P::ciphertext_len || *ss_len < 32) return 0;
    // A public key that fails check_public_key makes this return 0, with ct, ss and the lengths
    // untouched.
    if (encapsulate_with_coins<K>(ct, ss, pk, coins) != 0) return 0;
    *ct_len = P::ciphertext_len;
    *ss_len = 32;
    return 1;
  }

  static int encaps(std::uint8_t* ct, std::size_t* ct_len, std::uint8_t* ss, std::size_t* ss_len,
                    const std::uint8_t* pk) {
    std::uint8_t coins[32];
    // Takes fresh 32-byte coins from the generator and wipes them after use. All argument checking
    // happens in the deterministic path.
    rand_bytes_with_additional(coins, sizeof coins, nullptr, 0);
    const int ret = encaps_deterministic(ct, ct_len, ss, ss_len, pk, coins);
    mem_cleanse(coins, sizeof coins);
    return ret;
  }

  static int decaps(std::uint8_t* ss, std::size_t* ss_len, const std::uint8_t* ct,
                    const std::uint8_t* sk) {
    // Only a missing or too-small output is rejected here. A ciphertext that fails re-encryption
    // still returns 1, with the implicit-rejection secret in ss.
    if (ss == nullptr || ss_len == nullptr || *ss_len < 32) return 0;
    if (decapsulate<K>(ss, ct, sk) != 0) return 0;
    *ss_len = 32;
    return 1;
  }

  // Positional initializer, so its order must match the field order of KemMethod.
  static constexpr KemMethod kMethod = {keygen_deterministic, encaps_deterministic, encaps, decaps};
};

constexpr std::uint8_t kOid512[9] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x04, 0x01};
constexpr std::uint8_t kOid768[9] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x04, 0x02};
constexpr std::uint8_t kOid1024[9] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x04, 0x03};

template <int K>
constexpr KemAlgorithm make_algorithm(int id, const std::uint8_t* oid, const char* name) {
  using P = MlKemParams<K>;
  // 9 is the byte length of each OID array above. The literals 32, 64 and 32 agree with the
  // 32-byte shared secret and coins and the 64-byte key-generation seed used by Ops.
  return KemAlgorithm{id,
                      oid,
                      9,
                      name,
                      P::public_key_len,
                      P::secret_key_len,
                      P::ciphertext_len,
                      32,
                      64,
                      32,
                      &Ops<K>::kMethod};
}

constexpr KemAlgorithm kMlKem512 = make_algorithm<2>(kNidMlKem512, kOid512, "MLKEM512 ");
constexpr KemAlgorithm kMlKem768 = make_algorithm<3>(kNidMlKem768, kOid768, "MLKEM768 ");
constexpr KemAlgorithm kMlKem1024 = make_algorithm<4>(kNidMlKem1024, kOid1024, "MLKEM1024 ");

}  // namespace

}  // namespace crypto::mlkem

namespace crypto {

const KemAlgorithm* mlkem512() noexcept { return &mlkem::kMlKem512; }
const KemAlgorithm* mlkem768() noexcept { return &mlkem::kMlKem768; }
const KemAlgorithm* mlkem1024() noexcept { return &mlkem::kMlKem1024; }

// Maps an algorithm id to its static record, and returns nullptr for an unknown id.
const KemAlgorithm* kem_find_by_id(int id) noexcept {
  switch (id) {
    case kNidMlKem512:
      return mlkem512();
    case kNidMlKem768:
      return mlkem768();
    case kNidMlKem1024:
      return mlkem1024();
    default:
      return nullptr;
  }
}

}  // namespace crypto
