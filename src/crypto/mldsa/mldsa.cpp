// ML-DSA key generation, signing and verification (FIPS 204 internal forms), compiled once per
// parameter set, and the three parameter records with their operation tables.

#include "crypto/mldsa/mldsa.h"

#include <cstring>

#include "crypto/core/mem.h"
#include "crypto/digest/keccak.h"
#include "crypto/mldsa/internal/mldsa_poly.h"
#include "crypto/mldsa/internal/mldsa_scheme.h"
#include "crypto/rand/rand.h"

namespace crypto::mldsa {

namespace {

// Picks the 3-bit packer (pack<3, 2>) when eta is 2 and the 4-bit packer (pack<4, 4>) otherwise.
// The choice is made at compile time, so each parameter set compiles only one branch.
template <int Set>
void pack_eta(std::uint8_t* out, const MlDsaPoly* p) noexcept {
  if constexpr (MlDsaParams<Set>::eta == 2) {
    pack_eta2(out, p);
  } else {
    pack_eta4(out, p);
  }
}
template <int Set>
void unpack_eta(MlDsaPoly* p, const std::uint8_t* in) noexcept {
  if constexpr (MlDsaParams<Set>::eta == 2) {
    unpack_eta2(p, in);
  } else {
    unpack_eta4(p, in);
  }
}
// When gamma1_bits is 17, z is stored in 18 bits per coefficient (576 bytes). Otherwise it uses 20
// bits (640 bytes), as the packers in pack.cpp define.
template <int Set>
void pack_z(std::uint8_t* out, const MlDsaPoly* p) noexcept {
  if constexpr (MlDsaParams<Set>::gamma1_bits == 17) {
    pack_z17(out, p);
  } else {
    pack_z19(out, p);
  }
}
template <int Set>
void unpack_z(MlDsaPoly* p, const std::uint8_t* in) noexcept {
  if constexpr (MlDsaParams<Set>::gamma1_bits == 17) {
    unpack_z17(p, in);
  } else {
    unpack_z19(p, in);
  }
}
// kGamma2Small gives 6 bits per w1 coefficient (192 bytes); the other gamma2 gives 4 bits (128
// bytes). The same packing feeds the challenge hash in both signing and verification, so the two
// must agree.
template <int Set>
void pack_w1(std::uint8_t* out, const MlDsaPoly* p) noexcept {
  if constexpr (MlDsaParams<Set>::gamma2 == kGamma2Small) {
    pack_w1_6bit(out, p);
  } else {
    pack_w1_4bit(out, p);
  }
}

// A rejection verdict is public: the attempt is retried openly, as the scheme prescribes.
std::int32_t public_verdict(std::int32_t v) noexcept {
  // Only the 0 / −1 verdict is passed through declassify. The polynomial the verdict was computed
  // from is not.
  declassify(&v, sizeof v);
  return v;
}

// 0xFF.. when the buffers differ, 0 when equal; reads every byte.
std::int32_t ct_differs(const std::uint8_t* a, const std::uint8_t* b, std::size_t len) noexcept {
  // acc ORs the XOR of every byte pair, so no early exit depends on where the buffers differ.
  std::uint32_t acc = 0;
  for (std::size_t i = 0; i < len; ++i) acc |= a[i] ^ b[i];
  // Worked example: acc = 0x04 gives 0u − 4 = 0xFFFFFFFC; shifting right by 31 gives 1, and
  // negating gives −1 (all ones). acc = 0 stays 0 through every step.
  return barrier_mask(-static_cast<std::int32_t>((0u - acc) >> 31));
}

// s1 (l polynomials) then s2 (k polynomials) from ρ′ with nonces 0 … l + k − 1, four per call.
// ML-DSA-65 and -87 fill their odd group of three with a spare lane of nonce 255 in the second
// call, whose output is discarded; no polynomial of the key uses nonce 255.
template <int Set>
void expand_s(MlDsaPoly* s1, MlDsaPoly* s2, const std::uint8_t rho_prime[64]) noexcept {
  constexpr int eta = MlDsaParams<Set>::eta;
  MlDsaPoly spare;
  // ML-DSA-44 has l + k = 8, which fills exactly two calls, so it needs no spare lane.
  if constexpr (Set == 44) {
    expand_s_x4(&s1[0], &s1[1], &s1[2], &s1[3], rho_prime, eta, 0, 1, 2, 3);
    expand_s_x4(&s2[0], &s2[1], &s2[2], &s2[3], rho_prime, eta, 4, 5, 6, 7);
  } else if constexpr (Set == 65) {
    expand_s_x4(&s1[0], &s1[1], &s1[2], &s1[3], rho_prime, eta, 0, 1, 2, 3);
    expand_s_x4(&s1[4], &s2[0], &s2[1], &spare, rho_prime, eta, 4, 5, 6, 255);
    expand_s_x4(&s2[2], &s2[3], &s2[4], &s2[5], rho_prime, eta, 7, 8, 9, 10);
  } else {
    expand_s_x4(&s1[0], &s1[1], &s1[2], &s1[3], rho_prime, eta, 0, 1, 2, 3);
    expand_s_x4(&s1[4], &s1[5], &s1[6], &spare, rho_prime, eta, 4, 5, 6, 255);
    expand_s_x4(&s2[0], &s2[1], &s2[2], &s2[3], rho_prime, eta, 7, 8, 9, 10);
    expand_s_x4(&s2[4], &s2[5], &s2[6], &s2[7], rho_prime, eta, 11, 12, 13, 14);
  }
  // spare holds output sampled from ρ′, so it is wiped before returning.
  mem_cleanse(&spare, sizeof spare);
}

// t = A·s1 + s2 split into t1 (packed into the public key after ρ) and t0 (packed at t0_out).
template <int Set>
void compute_t(std::uint8_t* t1_out, std::uint8_t* t0_out, const MlDsaPoly* s1_hat,
               const MlDsaPoly* s2, const std::uint8_t rho[32]) noexcept {
  using P = MlDsaParams<Set>;
  // The matrix is per thread and outlives the call, so it is rebuilt from ρ on each call and wiped
  // at the end.
  static thread_local MlDsaPoly a[P::k * P::l];
  expand_a(a, rho, P::k, P::l);
  MlDsaPoly t, t1, t0;
  for (int i = 0; i < P::k; ++i) {
    // s1_hat must already be in NTT form; keypair_from_seed and derive_public_key transform s1
    // before calling. Row i of A is dotted with s1_hat, then brought back to normal form.
    matrix_row_product(&t, &a[P::l * i], s1_hat, P::l);
    poly_inverse_ntt(&t);
    // s2 stays in normal form, so it is added only after the inverse NTT. caddq then makes the sum
    // nonnegative for power2round.
    for (int j = 0; j < kN; ++j) t.c[j] = caddq(reduce32(t.c[j] + s2[i].c[j]));
    for (int j = 0; j < kN; ++j) power2round(&t1.c[j], &t0.c[j], t.c[j]);
    // Row i takes 320 bytes of t1 (10 bits × 256 / 8) and 416 bytes of t0 (13 bits × 256 / 8).
    pack_t1(t1_out + 320 * i, &t1);
    pack_t0(t0_out + 416 * i, &t0);
  }
  mem_cleanse(&t, sizeof t);
  mem_cleanse(&t1, sizeof t1);
  mem_cleanse(&t0, sizeof t0);
  mem_cleanse(a, sizeof a);
}

// Working set of one signing call. sign_internal fills a, s1, s2 and t0 once. Each sign_attempt
// overwrites y, y_hat, w0, w1, c and tmp, and wipes them before returning.
template <int Set>
struct SignState {
  using P = MlDsaParams<Set>;
  MlDsaPoly a[P::k * P::l];
  // All three vectors are in NTT form, set up by sign_internal from the packed private key.
  MlDsaPoly s1[P::l], s2[P::k], t0[P::k];
  // y is the mask in normal form and y_hat is its NTT. w0 first holds A·y, then the low parts from
  // decompose, and finally r0 + c·t0 for the hints. w1 holds the high parts.
  MlDsaPoly y[P::l], y_hat[P::l], w0[P::k], w1[P::k];
  MlDsaPoly c, tmp;
};

// One attempt of the signing loop: 0 with a complete signature, −1 when rejected.
template <int Set>
int sign_attempt(std::uint8_t* sig, const std::uint8_t mu[64], const std::uint8_t rho2[64],
                 std::uint16_t attempt, SignState<Set>* st) noexcept {
  using P = MlDsaParams<Set>;
  using S = MlDsaSizes<Set>;
  // Each attempt consumes l mask nonces starting at attempt·l. For example, ML-DSA-65 (l = 5) on
  // attempt 3 uses nonces 15 to 19.
  const std::uint16_t kappa = static_cast<std::uint16_t>(attempt * P::l);
  auto n = [kappa](int r) { return static_cast<std::uint16_t>(kappa + r); };
  if constexpr (Set == 44) {
    expand_mask_x4(&st->y[0], &st->y[1], &st->y[2], &st->y[3], rho2, 17, n(0), n(1), n(2), n(3));
  } else if constexpr (Set == 65) {
    expand_mask_x4(&st->y[0], &st->y[1], &st->y[2], &st->y[3], rho2, 19, n(0), n(1), n(2), n(3));
    expand_mask(&st->y[4], rho2, 19, n(4));
  } else {
    // ML-DSA-87 splits its seven mask polynomials 3 + 4. The first call's fourth lane writes into
    // tmp with nonce 255, and tmp is overwritten later in the attempt.
    expand_mask_x4(&st->y[0], &st->y[1], &st->y[2], &st->tmp, rho2, 19, n(0), n(1), n(2), 255);
    expand_mask_x4(&st->y[3], &st->y[4], &st->y[5], &st->y[6], rho2, 19, n(3), n(4), n(5), n(6));
  }
  for (int i = 0; i < P::l; ++i) {
    // y is kept in normal form because z = y + c·s1 is formed after the inverse NTT. Only the copy
    // is transformed.
    st->y_hat[i] = st->y[i];
    poly_ntt(&st->y_hat[i]);
  }
  for (int i = 0; i < P::k; ++i) {
    matrix_row_product(&st->w0[i], &st->a[P::l * i], st->y_hat, P::l);
    poly_inverse_ntt(&st->w0[i]);
    // The coefficient is made nonnegative before decompose. decompose takes w by value, so writing
    // w0 back into the same coefficient is harmless.
    poly_caddq(&st->w0[i]);
    for (int j = 0; j < kN; ++j)
      decompose<P::gamma2>(&st->w1[i].c[j], &st->w0[i].c[j], st->w0[i].c[j]);
    // The signature buffer doubles as scratch space for all k packed w1 rows. The rows are hashed
    // at the next step and later overwritten by c̃, z and the hints.
    pack_w1<Set>(sig + S::w1_bytes * i, &st->w1[i]);
  }
  std::uint8_t c_tilde[P::c_tilde_len];
  // c̃ = SHAKE256(μ ‖ packed w1), truncated to c_tilde_len bytes.
  shake256_concat(c_tilde, sizeof c_tilde, mu, 64, sig, P::k * S::w1_bytes, nullptr, 0);
  declassify(c_tilde, sizeof c_tilde);  // published in the signature
  sample_in_ball(&st->c, c_tilde, sizeof c_tilde, P::tau);
  // c is moved to NTT form so that each product below is a pointwise multiplication.
  poly_ntt(&st->c);

  int result = 0;
  // z = y + c·s1, checked and packed polynomial by polynomial.
  for (int i = 0; i < P::l && result == 0; ++i) {
    st->tmp = st->s1[i];
    poly_pointwise_mul(&st->tmp, &st->c);
    poly_inverse_ntt(&st->tmp);
    for (int j = 0; j < kN; ++j) st->tmp.c[j] = reduce32(st->tmp.c[j] + st->y[i].c[j]);
    // Any z coefficient with absolute value ≥ γ1 − β rejects the attempt. Only polynomials that
    // pass are packed, at offset c_tilde_len + z_bytes·i.
    if (public_verdict(poly_check_norm(&st->tmp, S::gamma1 - P::beta)) != 0) {
      result = -1;
    } else {
      pack_z<Set>(sig + P::c_tilde_len + S::z_bytes * i, &st->tmp);
    }
  }
  // r0 = w0 − c·s2 and c·t0, row by row; w0 becomes r0 + c·t0 for the hints.
  for (int i = 0; i < P::k && result == 0; ++i) {
    st->tmp = st->s2[i];
    poly_pointwise_mul(&st->tmp, &st->c);
    poly_inverse_ntt(&st->tmp);
    // Both operands are in normal form here. w0 still holds the centred low part from decompose.
    for (int j = 0; j < kN; ++j) st->w0[i].c[j] = reduce32(st->w0[i].c[j] - st->tmp.c[j]);
    // The attempt is rejected when ‖r0‖∞ ≥ γ2 − β, or at the next check when ‖c·t0‖∞ ≥ γ2.
    if (public_verdict(poly_check_norm(&st->w0[i], P::gamma2 - P::beta)) != 0) {
      result = -1;
      break;
    }
    st->tmp = st->t0[i];
    poly_pointwise_mul(&st->tmp, &st->c);
    poly_inverse_ntt(&st->tmp);
    poly_reduce32(&st->tmp);
    if (public_verdict(poly_check_norm(&st->tmp, P::gamma2)) != 0) {
      result = -1;
      break;
    }
    // The sum is not reduced. Both parts passed their bounds, so each coefficient stays below 2·γ2
    // in magnitude.
    for (int j = 0; j < kN; ++j) st->w0[i].c[j] += st->tmp.c[j];
  }
  if (result == 0) {
    // c̃ goes at offset 0, ahead of z; the hints start at hint_offset.
    std::memcpy(sig, c_tilde, sizeof c_tilde);
    // make_hints returns −1 when more than omega hints are needed, which also rejects the attempt.
    result = make_hints<Set>(sig + S::hint_offset, st->w0, st->w1);
  }
  // Only per-attempt values are wiped here. a, s1, s2 and t0 are reused by later attempts and
  // wiped by sign_internal.
  mem_cleanse(st->y, sizeof st->y);
  mem_cleanse(st->y_hat, sizeof st->y_hat);
  mem_cleanse(st->w0, sizeof st->w0);
  mem_cleanse(st->w1, sizeof st->w1);
  mem_cleanse(&st->c, sizeof st->c);
  mem_cleanse(&st->tmp, sizeof st->tmp);
  mem_cleanse(c_tilde, sizeof c_tilde);
  return result;
}

}  // namespace

// Writes omega bytes of hint positions followed by k cumulative counts. Example: row 0 has hints
// at 3 and 7 and row 1 has none, giving hints[0] = 3, hints[1] = 7, hints[omega] = 2 and
// hints[omega + 1] = 2. Returns −1 once a hint would exceed omega; the buffer is then only partly
// written.
template <int Set>
int make_hints(std::uint8_t* hints, const MlDsaPoly* v, const MlDsaPoly* w1) noexcept {
  using P = MlDsaParams<Set>;
  // Zeroing leaves unused position slots at 0, which decode_hints requires.
  std::memset(hints, 0, P::omega + P::k);
  int count = 0;
  for (int i = 0; i < P::k; ++i) {
    for (int j = 0; j < kN; ++j) {
      // The hint bit is formed without branches, then declassified: the signature publishes it.
      const std::int64_t x = v[i].c[j];
      const std::uint32_t u = static_cast<std::uint32_t>(x + P::gamma2);
      const std::uint32_t w = static_cast<std::uint32_t>(w1[i].c[j]);
      // The 64-bit sign bits flag x > γ2 (first term) or x < −γ2 (second term).
      const std::uint64_t outside =
          static_cast<std::uint64_t>(((P::gamma2 - x) >> 63) | ((x + P::gamma2) >> 63)) & 1;
      // at_low is 1 exactly when u is 0, that is x = −γ2. That case sets a hint only if the
      // matching w1 coefficient is nonzero.
      const std::uint32_t at_low = 1u ^ ((u | (0u - u)) >> 31);
      const std::uint32_t w1_nonzero = (w | (0u - w)) >> 31;
      std::uint32_t hint = static_cast<std::uint32_t>(outside) | (at_low & w1_nonzero);
      declassify(&hint, sizeof hint);
      if (hint != 0) {
        if (count == P::omega) return -1;
        hints[count++] = static_cast<std::uint8_t>(j);
      }
    }
    // Stores the running total after row i, so row i owns the positions from the previous count up
    // to this one.
    hints[P::omega + i] = static_cast<std::uint8_t>(count);
  }
  return 0;
}

// Inverse of make_hints, returning 0 or −1. Any −1 may leave h partly filled. It rejects four
// cases: counts that decrease, counts above omega, positions within a row that do not strictly
// increase, and nonzero unused slots.
template <int Set>
int decode_hints(MlDsaPoly* h, const std::uint8_t* hints) noexcept {
  using P = MlDsaParams<Set>;
  unsigned start = 0;
  for (int i = 0; i < P::k; ++i) {
    // Each row is cleared before its positions are set, so only listed coefficients become 1.
    std::memset(&h[i], 0, sizeof h[i]);
    const unsigned end = hints[P::omega + i];
    if (end < start || end > static_cast<unsigned>(P::omega)) return -1;
    for (unsigned p = start; p < end; ++p) {
      // Strict increase rejects duplicates and reordering, so a given hint set has only one
      // accepted byte form.
      if (p > start && hints[p] <= hints[p - 1]) return -1;
      h[i].c[hints[p]] = 1;
    }
    start = end;
  }
  // Slots past the final count must be zero, matching the zeroing in make_hints.
  for (unsigned p = start; p < static_cast<unsigned>(P::omega); ++p)
    if (hints[p] != 0) return -1;
  return 0;
}

template <int Set>
int keypair_from_seed(std::uint8_t* public_key, std::uint8_t* private_key,
                      const std::uint8_t seed[32]) noexcept {
  using P = MlDsaParams<Set>;
  using S = MlDsaSizes<Set>;
  // Hashes seed ‖ k ‖ l (34 bytes) to 128 bytes, split as ρ (32 bytes), ρ′ (64 bytes) and K (32
  // bytes).
  std::uint8_t in[34];
  std::uint8_t out[128];
  std::memcpy(in, seed, 32);
  in[32] = P::k;
  in[33] = P::l;
  shake256_oneshot(in, sizeof in, out, sizeof out);
  const std::uint8_t* rho = out;
  const std::uint8_t* rho_prime = out + 32;
  const std::uint8_t* key = out + 96;

  MlDsaPoly s1[P::l], s2[P::k];
  expand_s<Set>(s1, s2, rho_prime);
  for (int i = 0; i < P::l; ++i)
    pack_eta<Set>(private_key + S::s1_offset + S::eta_bytes * i, &s1[i]);
  for (int i = 0; i < P::l; ++i) poly_ntt(&s1[i]);
  // The public key is ρ followed by the packed t1 rows. t0 goes straight into the private key at
  // t0_offset.
  std::memcpy(public_key, rho, 32);
  compute_t<Set>(public_key + 32, private_key + S::t0_offset, s1, s2, rho);
  std::uint8_t tr[64];
  // tr hashes the finished public key, so it must come after compute_t.
  shake256_oneshot(public_key, S::public_key_len, tr, sizeof tr);
  // The private key begins ρ ‖ K ‖ tr at offsets 0, 32 and 64. s1, s2 and t0 follow at their
  // offsets.
  std::memcpy(private_key, rho, 32);
  std::memcpy(private_key + 32, key, 32);
  std::memcpy(private_key + 64, tr, 64);
  for (int i = 0; i < P::k; ++i)
    pack_eta<Set>(private_key + S::s2_offset + S::eta_bytes * i, &s2[i]);

  mem_cleanse(s1, sizeof s1);
  mem_cleanse(s2, sizeof s2);
  mem_cleanse(tr, sizeof tr);
  mem_cleanse(in, sizeof in);
  mem_cleanse(out, sizeof out);
  return 0;
}

// Returns 0 with sig_len set on success. It returns −4 with sig_len 0 and a zeroed signature when
// every one of max_attempts attempts is rejected.
template <int Set>
int sign_internal(std::uint8_t* sig, std::size_t* sig_len, const std::uint8_t* msg,
                  std::size_t msg_len, const std::uint8_t* prefix, std::size_t prefix_len,
                  const std::uint8_t rnd[32], const std::uint8_t* private_key,
                  bool external_mu) noexcept {
  using P = MlDsaParams<Set>;
  using S = MlDsaSizes<Set>;
  // rho ‖ K ‖ tr ‖ mu ‖ rho″: 32 + 32 + 64 + 64 + 64 bytes.
  std::uint8_t keys[256];
  std::uint8_t* rho = keys;
  std::uint8_t* key = keys + 32;
  std::uint8_t* tr = keys + 64;
  std::uint8_t* mu = keys + 128;
  std::uint8_t* rho2 = keys + 192;
  // Only ρ, K and tr (128 bytes) are copied; μ and ρ″ are derived below.
  std::memcpy(keys, private_key, 128);

  // The matrix and vectors take up to ~110 KiB for ML-DSA-87: kept off the caller's stack.
  static thread_local SignState<Set> st;
  // The key vectors are unpacked and transformed once per call and shared by all attempts.
  for (int i = 0; i < P::l; ++i) {
    unpack_eta<Set>(&st.s1[i], private_key + S::s1_offset + S::eta_bytes * i);
    poly_ntt(&st.s1[i]);
  }
  for (int i = 0; i < P::k; ++i) {
    unpack_eta<Set>(&st.s2[i], private_key + S::s2_offset + S::eta_bytes * i);
    poly_ntt(&st.s2[i]);
    unpack_t0(&st.t0[i], private_key + S::t0_offset + 416 * i);
    poly_ntt(&st.t0[i]);
  }
  if (external_mu) {
    // In the external form, msg is the caller's 64-byte μ and prefix is ignored.
    std::memcpy(mu, msg, 64);
  } else {
    // μ = SHAKE256(tr ‖ prefix ‖ msg) with a 64-byte output.
    shake256_concat(mu, 64, tr, 64, prefix, prefix_len, msg, msg_len);
  }
  // ρ″ = SHAKE256(K ‖ rnd ‖ μ) seeds the masks of every attempt. Attempts differ only by their
  // nonce range.
  shake256_concat(rho2, 64, key, 32, rnd, 32, mu, 64);
  expand_a(st.a, rho, P::k, P::l);

  int result = -4;
  for (int attempt = 0; attempt < P::max_attempts; ++attempt) {
    if (sign_attempt<Set>(sig, mu, rho2, static_cast<std::uint16_t>(attempt), &st) == 0) {
      result = 0;
      break;
    }
  }
  // The failure branch matches the header's promise: length 0 and signature_len zero bytes.
  if (result == 0) {
    *sig_len = S::signature_len;
  } else {
    *sig_len = 0;
    std::memset(sig, 0, S::signature_len);
  }
  mem_cleanse(st.s1, sizeof st.s1);
  mem_cleanse(st.s2, sizeof st.s2);
  mem_cleanse(st.t0, sizeof st.t0);
  mem_cleanse(st.a, sizeof st.a);
  mem_cleanse(keys, sizeof keys);
  return result;
}

// Returns 0 for a valid signature and −1 otherwise, including for a wrong sig_len.
template <int Set>
int verify_internal(const std::uint8_t* sig, std::size_t sig_len, const std::uint8_t* msg,
                    std::size_t msg_len, const std::uint8_t* prefix, std::size_t prefix_len,
                    const std::uint8_t* public_key, bool external_mu) noexcept {
  using P = MlDsaParams<Set>;
  using S = MlDsaSizes<Set>;
  // The length is checked before any byte of sig is read.
  if (sig_len != S::signature_len) return -1;
  struct VerifyState {
    MlDsaPoly a[P::k * P::l];
    MlDsaPoly z[P::l], h[P::k];
    MlDsaPoly c, w, t1;
  };
  // The polynomials live per thread, off the stack. They are wiped on every path after the length
  // check.
  static thread_local VerifyState st;
  std::uint8_t c_tilde[P::c_tilde_len], c_tilde2[P::c_tilde_len];
  std::uint8_t mu[64];
  std::uint8_t w1_packed[P::k * S::w1_bytes];
  int result = -1;
  std::memcpy(c_tilde, sig, sizeof c_tilde);
  for (int i = 0; i < P::l; ++i) unpack_z<Set>(&st.z[i], sig + P::c_tilde_len + S::z_bytes * i);
  // && short-circuits, so hints are decoded only when z passes the γ1 − β bound. A failure of
  // either leaves result at −1.
  if (polyvec_check_norm(st.z, P::l, S::gamma1 - P::beta) == 0 &&
      decode_hints<Set>(st.h, sig + S::hint_offset) == 0) {
    if (external_mu) {
      std::memcpy(mu, msg, 64);
    } else {
      std::uint8_t tr[64];
      // The verifier recomputes tr from the public key, where the signer read it from the private
      // key.
      shake256_oneshot(public_key, S::public_key_len, tr, sizeof tr);
      shake256_concat(mu, 64, tr, 64, prefix, prefix_len, msg, msg_len);
      mem_cleanse(tr, sizeof tr);
    }
    for (int i = 0; i < P::l; ++i) poly_ntt(&st.z[i]);
    // ρ is the first 32 bytes of the public key, so the pointer is passed directly.
    expand_a(st.a, public_key, P::k, P::l);
    sample_in_ball(&st.c, c_tilde, sizeof c_tilde, P::tau);
    poly_ntt(&st.c);
    for (int i = 0; i < P::k; ++i) {
      matrix_row_product(&st.w, &st.a[P::l * i], st.z, P::l);
      unpack_t1(&st.t1, public_key + 32 + 320 * i);
      // Multiplies t1 by 2^13, restoring the scale of the 13 low bits that power2round split off.
      for (auto& x : st.t1.c) x <<= 13;
      poly_ntt(&st.t1);
      poly_pointwise_mul(&st.t1, &st.c);
      // A·z − c·t1·2^13 is formed in the NTT domain and brought back to normal form only once per
      // row.
      for (int j = 0; j < kN; ++j) st.w.c[j] = reduce32(st.w.c[j] - st.t1.c[j]);
      poly_inverse_ntt(&st.w);
      poly_caddq(&st.w);
      // The hint bit for each coefficient moves the recovered high part w1′, which is packed
      // exactly as the signer packed w1.
      for (int j = 0; j < kN; ++j) st.w.c[j] = use_hint<P::gamma2>(st.w.c[j], st.h[i].c[j]);
      pack_w1<Set>(w1_packed + S::w1_bytes * i, &st.w);
    }
    shake256_concat(c_tilde2, sizeof c_tilde2, mu, 64, w1_packed, sizeof w1_packed, nullptr, 0);
    // Valid only when the recomputed challenge hash equals the c̃ carried in the signature.
    result = ct_differs(c_tilde, c_tilde2, sizeof c_tilde) == 0 ? 0 : -1;
  }
  mem_cleanse(&st, sizeof st);
  mem_cleanse(c_tilde, sizeof c_tilde);
  mem_cleanse(c_tilde2, sizeof c_tilde2);
  mem_cleanse(mu, sizeof mu);
  mem_cleanse(w1_packed, sizeof w1_packed);
  return result;
}

// Returns −1 and a zeroed public key when s1 or s2 is out of range, or when the stored t0 or tr
// does not match. Every check runs before the verdict is taken.
template <int Set>
int derive_public_key(std::uint8_t* public_key, const std::uint8_t* private_key) noexcept {
  using P = MlDsaParams<Set>;
  using S = MlDsaSizes<Set>;
  // The local copy supplies ρ at offset 0 and the stored tr at offset 64.
  std::uint8_t keys[128];
  std::memcpy(keys, private_key, 128);
  const std::uint8_t* rho = keys;
  const std::uint8_t* tr = keys + 64;
  MlDsaPoly s1[P::l], s2[P::k];
  for (int i = 0; i < P::l; ++i)
    unpack_eta<Set>(&s1[i], private_key + S::s1_offset + S::eta_bytes * i);
  for (int i = 0; i < P::k; ++i)
    unpack_eta<Set>(&s2[i], private_key + S::s2_offset + S::eta_bytes * i);
  // A bound of eta + 1 rejects any coefficient outside [−eta, eta]. unpack_eta2 can yield values
  // down to 2 − 7 = −5.
  std::int32_t bad = polyvec_check_norm(s1, P::l, P::eta + 1);
  for (int i = 0; i < P::k; ++i) bad |= poly_check_norm(&s2[i], P::eta + 1);
  for (int i = 0; i < P::l; ++i) poly_ntt(&s1[i]);
  std::memcpy(public_key, rho, 32);
  std::uint8_t t0[416 * P::k];
  // t0 is recomputed into a local buffer and compared with the stored one, instead of being
  // written out.
  compute_t<Set>(public_key + 32, t0, s1, s2, rho);
  bad |= ct_differs(t0, private_key + S::t0_offset, sizeof t0);
  std::uint8_t tr2[64];
  shake256_oneshot(public_key, S::public_key_len, tr2, sizeof tr2);
  bad |= ct_differs(tr, tr2, sizeof tr2);
  // Any nonzero mask from the three checks zeroes the whole public key.
  if (bad != 0) std::memset(public_key, 0, S::public_key_len);
  mem_cleanse(t0, sizeof t0);
  mem_cleanse(s1, sizeof s1);
  mem_cleanse(s2, sizeof s2);
  mem_cleanse(keys, sizeof keys);
  mem_cleanse(tr2, sizeof tr2);
  return bad != 0 ? -1 : 0;
}

// Explicit instantiations for the three sets, so that other translation units can link to these
// templates defined only here.
#define MLDSA_INSTANTIATE(SET)                                                                     \
  template int make_hints<SET>(std::uint8_t*, const MlDsaPoly*, const MlDsaPoly*) noexcept;        \
  template int decode_hints<SET>(MlDsaPoly*, const std::uint8_t*) noexcept;                        \
  template int keypair_from_seed<SET>(std::uint8_t*, std::uint8_t*, const std::uint8_t*) noexcept; \
  template int sign_internal<SET>(std::uint8_t*, std::size_t*, const std::uint8_t*, std::size_t,   \
                                  const std::uint8_t*, std::size_t, const std::uint8_t*,           \
                                  const std::uint8_t*, bool) noexcept;                             \
  template int verify_internal<SET>(const std::uint8_t*, std::size_t, const std::uint8_t*,         \
                                    std::size_t, const std::uint8_t*, std::size_t,                 \
                                    const std::uint8_t*, bool) noexcept;                           \
  template int derive_public_key<SET>(std::uint8_t*, const std::uint8_t*) noexcept;
MLDSA_INSTANTIATE(44)
MLDSA_INSTANTIATE(65)
MLDSA_INSTANTIATE(87)
#undef MLDSA_INSTANTIATE

namespace {

// Adapts the templates to the 1-success / 0-failure convention of PqdsaMethod for one parameter
// set.
template <int Set>
struct Ops {
  using S = MlDsaSizes<Set>;

  static int keygen(std::uint8_t* pk, std::uint8_t* sk, std::uint8_t* seed) {
    // The random seed is written into the caller's buffer before the keys are derived from it.
    rand_bytes_with_additional(seed, 32, nullptr, 0);
    keypair_from_seed<Set>(pk, sk, seed);
    // keypair_from_seed has no failure path in the code above.
    return 1;
  }
  static int keygen_deterministic(std::uint8_t* pk, std::uint8_t* sk, const std::uint8_t* seed) {
    keypair_from_seed<Set>(pk, sk, seed);
    return 1;
  }
  static int sign(const std::uint8_t* sk, std::uint8_t* sig, std::size_t* sig_len,
                  const std::uint8_t* msg, std::size_t msg_len, const std::uint8_t* context,
                  std::size_t context_len) {
    // The context length must fit in the single byte prefix[1].
    if (context_len > 255) {
      *sig_len = 0;
      std::memset(sig, 0, S::signature_len);
      return 0;
    }
    // The prefix is 0 ‖ len ‖ context, and its length passed on is context_len + 2.
    std::uint8_t prefix[257 + 75] = {};
    prefix[0] = 0;
    prefix[1] = static_cast<std::uint8_t>(context_len);
    if (context_len > 0) std::memcpy(prefix + 2, context, context_len);
    std::uint8_t rnd[32];
    rand_bytes_with_additional(rnd, sizeof rnd, nullptr, 0);
    const int r =
        sign_internal<Set>(sig, sig_len, msg, msg_len, prefix, context_len + 2, rnd, sk, false);
    mem_cleanse(rnd, sizeof rnd);
    mem_cleanse(prefix, sizeof prefix);
    return r == 0 ? 1 : 0;
  }
  static int sign_external_mu(const std::uint8_t* sk, std::uint8_t* sig, std::size_t* sig_len,
                              const std::uint8_t* mu) {
    std::uint8_t rnd[32];
    rand_bytes_with_additional(rnd, sizeof rnd, nullptr, 0);
    // μ travels in the msg argument with length 64 and no prefix.
    const int r = sign_internal<Set>(sig, sig_len, mu, 64, nullptr, 0, rnd, sk, true);
    mem_cleanse(rnd, sizeof rnd);
    return r == 0 ? 1 : 0;
  }
  static int verify(const std::uint8_t* pk, const std::uint8_t* sig, std::size_t sig_len,
                    const std::uint8_t* msg, std::size_t msg_len, const std::uint8_t* context,
                    std::size_t context_len) {
    if (context_len > 255) return 0;
    std::uint8_t prefix[257 + 75] = {};
    // prefix[0] is left at its zero initialisation, so it matches the signer's prefix byte.
    prefix[1] = static_cast<std::uint8_t>(context_len);
    if (context_len > 0) std::memcpy(prefix + 2, context, context_len);
    const int r =
        verify_internal<Set>(sig, sig_len, msg, msg_len, prefix, context_len + 2, pk, false);
    mem_cleanse(prefix, sizeof prefix);
    return r == 0 ? 1 : 0;
  }
  static int verify_external_mu(const std::uint8_t* pk, const std::uint8_t* sig,
                                std::size_t sig_len, const std::uint8_t* mu) {
    return verify_internal<Set>(sig, sig_len, mu, 64, nullptr, 0, pk, true) == 0 ? 1 : 0;
  }
  static int public_from_private(std::uint8_t* pk, const std::uint8_t* sk) {
    return derive_public_key<Set>(pk, sk) == 0 ? 1 : 0;
  }

  // The order is positional and must follow the PqdsaMethod fields: keygen, keygen_deterministic,
  // sign_with_context, sign_external_mu, verify_with_context, verify_external_mu,
  // public_from_private.
  static constexpr PqdsaMethod kMethod = {keygen,
                                          keygen_deterministic,
                                          sign,
                                          sign_external_mu,
                                          verify,
                                          verify_external_mu,
                                          public_from_private};
};

// Nine content bytes each, matching the oid_len of 9 set in make_algorithm.
constexpr std::uint8_t kOid44[9] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x03, 0x11};
constexpr std::uint8_t kOid65[9] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x03, 0x12};
constexpr std::uint8_t kOid87[9] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x03, 0x13};

template <int Set>
constexpr PqdsaAlgorithm make_algorithm(int id, const std::uint8_t* oid, const char* name) {
  using S = MlDsaSizes<Set>;
  // The initialiser is positional in PqdsaAlgorithm field order. The literals are oid_len 9,
  // keygen_seed_len 32, sign_seed_len 32 (the rnd size) and external_mu_len 64.
  return PqdsaAlgorithm{id,
                        oid,
                        9,
                        name,
                        S::public_key_len,
                        S::private_key_len,
                        S::signature_len,
                        32,
                        32,
                        64,
                        &Ops<Set>::kMethod};
}

// The records have static storage, so the pointers handed out below remain valid for the program's
// lifetime.
constexpr PqdsaAlgorithm kMlDsa44 = make_algorithm<44>(kNidMlDsa44, kOid44, "MLDSA44");
constexpr PqdsaAlgorithm kMlDsa65 = make_algorithm<65>(kNidMlDsa65, kOid65, "MLDSA65");
constexpr PqdsaAlgorithm kMlDsa87 = make_algorithm<87>(kNidMlDsa87, kOid87, "MLDSA87");

}  // namespace

}  // namespace crypto::mldsa

namespace crypto {

const PqdsaAlgorithm* mldsa44() noexcept { return &mldsa::kMlDsa44; }
const PqdsaAlgorithm* mldsa65() noexcept { return &mldsa::kMlDsa65; }
const PqdsaAlgorithm* mldsa87() noexcept { return &mldsa::kMlDsa87; }

// Maps the three ids to their records; any other id gets nullptr.
const PqdsaAlgorithm* pqdsa_find_by_id(int id) noexcept {
  switch (id) {
    case kNidMlDsa44:
      return mldsa44();
    case kNidMlDsa65:
      return mldsa65();
    case kNidMlDsa87:
      return mldsa87();
    default:
      return nullptr;
  }
}

}  // namespace crypto
