// ML-DSA rounding (Power2Round, Decompose, UseHint) and the bit-packing formats of keys and
// signatures. Every format is a little-endian bit string, coefficient 0 in the low bits of byte 0.

#include <cstring>

#include "crypto/mldsa/internal/mldsa_poly.h"

namespace crypto::mldsa {

namespace {

// Stores offset − c (or c when Offset is 0) in Bits bits per coefficient.
template <int Bits, std::int32_t Offset>
void pack(std::uint8_t* out, const MlDsaPoly* p) noexcept {
  // acc is a bit queue that is flushed a whole byte at a time. 256·Bits is always a multiple of 8,
  // so no partial byte is left: for example, Bits = 10 gives exactly 320 bytes.
  std::uint64_t acc = 0;
  int have = 0;
  std::size_t pos = 0;
  for (int i = 0; i < kN; ++i) {
    // Offset − c maps a signed range onto nonnegative values. For t0, with Offset 4096 and c in
    // (−4096, 4096], the stored value lies in [0, 8191], which fits 13 bits.
    const std::uint32_t v = static_cast<std::uint32_t>(Offset == 0 ? p->c[i] : Offset - p->c[i]);
    acc |= std::uint64_t{v & ((1u << Bits) - 1)} << have;
    have += Bits;
    while (have >= 8) {
      out[pos++] = static_cast<std::uint8_t>(acc);
      acc >>= 8;
      have -= 8;
    }
  }
}

template <int Bits, std::int32_t Offset>
void unpack(MlDsaPoly* p, const std::uint8_t* in) noexcept {
  std::uint64_t acc = 0;
  int have = 0;
  std::size_t pos = 0;
  for (int i = 0; i < kN; ++i) {
    // Reads exactly 256·Bits / 8 bytes. Decoded values are not range-checked here;
    // derive_public_key and verify_internal apply norm checks afterwards.
    while (have < Bits) {
      acc |= std::uint64_t{in[pos++]} << have;
      have += 8;
    }
    const std::int32_t v = static_cast<std::int32_t>(acc & ((1u << Bits) - 1));
    acc >>= Bits;
    have -= Bits;
    p->c[i] = Offset == 0 ? v : Offset - v;
  }
}

}  // namespace

void power2round(std::int32_t* t1, std::int32_t* t0, std::int32_t t) noexcept {
  *t1 = (t + (1 << 12) - 1) >> 13;
  *t0 = t - (*t1 << 13);
}

template <std::int32_t Gamma2>
void decompose(std::int32_t* w1, std::int32_t* w0, std::int32_t w) noexcept {
  std::int32_t a1 = (w + 127) >> 7;
  if constexpr (Gamma2 == kGamma2Small) {
    a1 = (a1 * 11275 + (1 << 23)) >> 24;
    // 44 wraps to 0: mask is all ones exactly when a1 < 44.
    a1 &= barrier_mask((a1 - 44) >> 31);
  } else {
    a1 = (a1 * 1025 + (1 << 21)) >> 22;
    // Masking with 15 wraps a1 = 16 back to 0, keeping w1 in 0 … 15.
    a1 &= 15;
  }
  std::int32_t a0 = w - a1 * 2 * Gamma2;
  // Subtracts q when a0 exceeds (q − 1) / 2, so w0 comes out centred.
  a0 -= barrier_mask(((kQ - 1) / 2 - a0) >> 31) & kQ;
  *w1 = a1;
  *w0 = a0;
}

template <std::int32_t Gamma2>
std::int32_t use_hint(std::int32_t w, int hint) noexcept {
  // m is the number of possible w1 values, and the hint moves w1 by one, wrapping modulo m.
  constexpr std::int32_t m = (kQ - 1) / (2 * Gamma2);
  std::int32_t w1, w0;
  decompose<Gamma2>(&w1, &w0, w);
  if (hint == 0) return w1;
  // Worked example: w1 = m − 1 with w0 > 0 and hint 1 wraps to 0. w1 = 0 with w0 ≤ 0 wraps to m −
  // 1.
  if (w0 > 0) return w1 == m - 1 ? 0 : w1 + 1;
  return w1 == 0 ? m - 1 : w1 - 1;
}

template void decompose<kGamma2Small>(std::int32_t*, std::int32_t*, std::int32_t) noexcept;
template void decompose<kGamma2Large>(std::int32_t*, std::int32_t*, std::int32_t) noexcept;
template std::int32_t use_hint<kGamma2Small>(std::int32_t, int) noexcept;
template std::int32_t use_hint<kGamma2Large>(std::int32_t, int) noexcept;

void pack_t1(std::uint8_t out[320], const MlDsaPoly* p) noexcept { pack<10, 0>(out, p); }
void unpack_t1(MlDsaPoly* p, const std::uint8_t in[320]) noexcept { unpack<10, 0>(p, in); }
void pack_t0(std::uint8_t out[416], const MlDsaPoly* p) noexcept { pack<13, 1 << 12>(out, p); }
void unpack_t0(MlDsaPoly* p, const std::uint8_t in[416]) noexcept { unpack<13, 1 << 12>(p, in); }
void pack_eta2(std::uint8_t out[96], const MlDsaPoly* p) noexcept { pack<3, 2>(out, p); }
void unpack_eta2(MlDsaPoly* p, const std::uint8_t in[96]) noexcept { unpack<3, 2>(p, in); }
void pack_eta4(std::uint8_t out[128], const MlDsaPoly* p) noexcept { pack<4, 4>(out, p); }
void unpack_eta4(MlDsaPoly* p, const std::uint8_t in[128]) noexcept { unpack<4, 4>(p, in); }
void pack_z17(std::uint8_t out[576], const MlDsaPoly* p) noexcept { pack<18, 1 << 17>(out, p); }
void unpack_z17(MlDsaPoly* p, const std::uint8_t in[576]) noexcept { unpack<18, 1 << 17>(p, in); }
void pack_z19(std::uint8_t out[640], const MlDsaPoly* p) noexcept { pack<20, 1 << 19>(out, p); }
void unpack_z19(MlDsaPoly* p, const std::uint8_t in[640]) noexcept { unpack<20, 1 << 19>(p, in); }
void pack_w1_6bit(std::uint8_t out[192], const MlDsaPoly* p) noexcept { pack<6, 0>(out, p); }
void pack_w1_4bit(std::uint8_t out[128], const MlDsaPoly* p) noexcept { pack<4, 0>(out, p); }

}  // namespace crypto::mldsa
