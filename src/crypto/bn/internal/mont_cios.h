#pragma once
// The word-serial Montgomery multiplication shared by the portable and MULX kernels (included
// only by their .cpp files, so each is compiled for its own instruction set). One pass over the
// temporary per word of b: both products a*b_i and m*n are accumulated and the temporary is
// shifted down by one word in the same loop.

#include <cstddef>

#include "crypto/bn/bignum.h"

namespace crypto::internal {

// rp = MM(ap, bp) with the masked final subtraction; t holds num + 1 words. No branch or address
// depends on the values.
__attribute__((always_inline)) inline void mont_mul_fused(BN_ULONG* rp, const BN_ULONG* ap,
                                                          const BN_ULONG* bp, const BN_ULONG* np,
                                                          BN_ULONG k0, size_t num, BN_ULONG* t) {
  using u128 = unsigned __int128;
  for (size_t j = 0; j <= num; j++) t[j] = 0;
  for (size_t i = 0; i < num; i++) {
    BN_ULONG bi = bp[i];
    u128 p = static_cast<u128>(ap[0]) * bi + t[0];
    BN_ULONG lo = static_cast<BN_ULONG>(p);
    BN_ULONG c1 = static_cast<BN_ULONG>(p >> 64);
    BN_ULONG m = lo * k0;
    u128 q = static_cast<u128>(np[0]) * m + lo;
    BN_ULONG c2 = static_cast<BN_ULONG>(q >> 64);
    for (size_t j = 1; j < num; j++) {
      p = static_cast<u128>(ap[j]) * bi + t[j] + c1;
      c1 = static_cast<BN_ULONG>(p >> 64);
      q = static_cast<u128>(np[j]) * m + static_cast<BN_ULONG>(p) + c2;
      c2 = static_cast<BN_ULONG>(q >> 64);
      t[j - 1] = static_cast<BN_ULONG>(q);
    }
    p = static_cast<u128>(t[num]) + c1;
    q = static_cast<u128>(static_cast<BN_ULONG>(p)) + c2;
    t[num - 1] = static_cast<BN_ULONG>(q);
    t[num] = static_cast<BN_ULONG>(p >> 64) + static_cast<BN_ULONG>(q >> 64);
  }
  // t < 2^(64*num) + n: subtract n once under a mask (all ones exactly when t < n).
  BN_ULONG borrow = 0;
  for (size_t j = 0; j < num; j++) {
    u128 d = static_cast<u128>(t[j]) - np[j] - borrow;
    rp[j] = static_cast<BN_ULONG>(d);
    borrow = static_cast<BN_ULONG>(d >> 64) & 1;
  }
  BN_ULONG mask = t[num] - borrow;
  for (size_t j = 0; j < num; j++) rp[j] = (t[j] & mask) | (rp[j] & ~mask);
}

// Montgomery reduction of 2*num words t (changed) into rp, with the masked subtraction.
__attribute__((always_inline)) inline void mont_reduce_fused(BN_ULONG* rp, BN_ULONG* t,
                                                             const BN_ULONG* np, BN_ULONG k0,
                                                             size_t num) {
  using u128 = unsigned __int128;
  BN_ULONG carry = 0;
  for (size_t i = 0; i < num; i++) {
    BN_ULONG m = t[i] * k0;
    BN_ULONG c = 0;
    for (size_t j = 0; j < num; j++) {
      u128 s = static_cast<u128>(np[j]) * m + t[i + j] + c;
      t[i + j] = static_cast<BN_ULONG>(s);
      c = static_cast<BN_ULONG>(s >> 64);
    }
    u128 s = static_cast<u128>(t[i + num]) + c + carry;
    t[i + num] = static_cast<BN_ULONG>(s);
    carry = static_cast<BN_ULONG>(s >> 64);
  }
  BN_ULONG borrow = 0;
  for (size_t j = 0; j < num; j++) {
    u128 d = static_cast<u128>(t[num + j]) - np[j] - borrow;
    rp[j] = static_cast<BN_ULONG>(d);
    borrow = static_cast<BN_ULONG>(d >> 64) & 1;
  }
  BN_ULONG mask = carry - borrow;
  for (size_t j = 0; j < num; j++) rp[j] = (t[num + j] & mask) | (rp[j] & ~mask);
}

// Square of num words into 2*num words: cross products once, doubled, plus the diagonal.
__attribute__((always_inline)) inline void sqr_words_fused(BN_ULONG* r, const BN_ULONG* a,
                                                           size_t num) {
  using u128 = unsigned __int128;
  size_t max = 2 * num;
  for (size_t i = 0; i < max; i++) r[i] = 0;
  for (size_t i = 0; i + 1 < num; i++) {
    BN_ULONG ai = a[i];
    BN_ULONG c = 0;
    for (size_t j = i + 1; j < num; j++) {
      u128 s = static_cast<u128>(a[j]) * ai + r[i + j] + c;
      r[i + j] = static_cast<BN_ULONG>(s);
      c = static_cast<BN_ULONG>(s >> 64);
    }
    r[i + num] = c;
  }
  BN_ULONG top = 0;
  BN_ULONG carry = 0;
  for (size_t i = 0; i < num; i++) {
    u128 sq = static_cast<u128>(a[i]) * a[i];
    // r[2i..2i+1] = 2 * r[2i..2i+1] + sq + carry
    BN_ULONG r0 = r[2 * i], r1 = r[2 * i + 1];
    BN_ULONG d0 = (r0 << 1) | top;
    BN_ULONG d1 = (r1 << 1) | (r0 >> 63);
    top = r1 >> 63;
    u128 s = static_cast<u128>(d0) + static_cast<BN_ULONG>(sq) + carry;
    r[2 * i] = static_cast<BN_ULONG>(s);
    s = static_cast<u128>(d1) + static_cast<BN_ULONG>(sq >> 64) + static_cast<BN_ULONG>(s >> 64);
    r[2 * i + 1] = static_cast<BN_ULONG>(s);
    carry = static_cast<BN_ULONG>(s >> 64);
  }
}

}  // namespace crypto::internal
