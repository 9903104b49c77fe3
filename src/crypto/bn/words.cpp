// Portable word-array primitives and the schoolbook, comba and Karatsuba products.
#include "crypto/bn/internal/words.h"

#include <cstring>

#include "crypto/bn/internal/bn_internal.h"

namespace crypto {

using u128 = unsigned __int128;

// Each word takes a[i] + b[i] + carry, at most 2^65 - 1, so the carry out is 0 or 1. r may be a or
// b, because each index is read before it is written.
BN_ULONG bn_add_words(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b, size_t n) {
  BN_ULONG carry = 0;
  for (size_t i = 0; i < n; i++) {
    u128 t = static_cast<u128>(a[i]) + b[i] + carry;
    r[i] = static_cast<BN_ULONG>(t);
    carry = static_cast<BN_ULONG>(t >> 64);
  }
  return carry;
}

// When a[i] < b[i] + borrow, the 128-bit value wraps and its high half is all ones, so & 1 gives
// the borrow. Example: a = 0, b = 1 gives r = 2^64 - 1 with borrow 1.
BN_ULONG bn_sub_words(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b, size_t n) {
  BN_ULONG borrow = 0;
  for (size_t i = 0; i < n; i++) {
    u128 t = static_cast<u128>(a[i]) - b[i] - borrow;
    r[i] = static_cast<BN_ULONG>(t);
    borrow = static_cast<BN_ULONG>(t >> 64) & 1;
  }
  return borrow;
}

// As the callers use it, an all-ones mask takes a[i] and a zero mask takes b[i], word by word
// without branching on the mask.
void bn_select_words(BN_ULONG* r, BN_ULONG mask, const BN_ULONG* a, const BN_ULONG* b, size_t n) {
  for (size_t i = 0; i < n; i++) {
    r[i] = ct_select_w(mask, a[i], b[i]);
  }
}

// Subtracts over cl shared words, then over |dl| words that only one operand has. With dl < 0, b
// is longer and a counts as zero there; with dl > 0, a is longer. r needs cl + |dl| words, and the
// final borrow is returned.
BN_ULONG bn_sub_part_words(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b, int cl, int dl) {
  BN_CHECK(cl >= 0);
  BN_ULONG borrow = bn_sub_words(r, a, b, static_cast<size_t>(cl));
  if (dl == 0) return borrow;
  r += cl;
  a += cl;
  b += cl;
  if (dl < 0) {
    for (int i = 0; i < -dl; i++) {
      u128 t = static_cast<u128>(0) - b[i] - borrow;
      r[i] = static_cast<BN_ULONG>(t);
      borrow = static_cast<BN_ULONG>(t >> 64) & 1;
    }
  } else {
    for (int i = 0; i < dl; i++) {
      u128 t = static_cast<u128>(a[i]) - borrow;
      r[i] = static_cast<BN_ULONG>(t);
      borrow = static_cast<BN_ULONG>(t >> 64) & 1;
    }
  }
  return borrow;
}

// Stores |a - b|. tmp gets a - b and r gets b - a, and r is kept only when a - b borrowed.
// Example: a = 3, b = 5 gives borrow 1, so r = 2 and the returned mask is all ones, marking a < b.
BN_ULONG bn_abs_sub_part_words(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b, int cl, int dl,
                               BN_ULONG* tmp) {
  BN_ULONG borrow = bn_sub_part_words(tmp, a, b, cl, dl);
  bn_sub_part_words(r, b, a, cl, -dl);
  int r_len = cl + (dl < 0 ? -dl : dl);
  BN_ULONG mask = 0 - borrow;
  bn_select_words(r, mask, r, tmp, static_cast<size_t>(r_len));
  return mask;
}

// a[i] * w + carry is at most 2^128 - 2^64, so the high half always fits the next carry.
BN_ULONG bn_mul_words(BN_ULONG* r, const BN_ULONG* a, size_t n, BN_ULONG w) {
  BN_ULONG carry = 0;
  for (size_t i = 0; i < n; i++) {
    u128 t = static_cast<u128>(a[i]) * w + carry;
    r[i] = static_cast<BN_ULONG>(t);
    carry = static_cast<BN_ULONG>(t >> 64);
  }
  return carry;
}

// a[i] * w + r[i] + carry is at most (2^64 - 1)^2 + 2(2^64 - 1) = 2^128 - 1, which fits exactly in
// 128 bits.
BN_ULONG bn_mul_add_words(BN_ULONG* r, const BN_ULONG* a, size_t n, BN_ULONG w) {
  BN_ULONG carry = 0;
#if defined(__x86_64__)
  // Base x86-64 MUL with add-with-carry, four words per loop pass, then single words: each
  // 128-bit sum a[i] w + r[i] + carry is formed in rdx:rax.
  size_t blocks = n / 4;
  // blocks counts four-word passes and tail counts the leftover words; either loop is skipped when
  // its count is zero.
  size_t tail = n % 4;
#define BN_MULADD_STEP(off)  \
  "movq " off                \
  "(%[a]), %%rax\n\t"        \
  "mulq %[w]\n\t"            \
  "addq %[carry], %%rax\n\t" \
  "adcq $0, %%rdx\n\t"       \
  "addq " off                \
  "(%[r]), %%rax\n\t"        \
  "adcq $0, %%rdx\n\t"       \
  "movq %%rax, " off         \
  "(%[r])\n\t"               \
  "movq %%rdx, %[carry]\n\t"
  // a and r advance inside the assembly, so they are declared as outputs. The memory clobber tells
  // the compiler that r[] was written.
  __asm__ volatile(
      "testq %[blocks], %[blocks]\n\t"
      "jz 2f\n\t"
      "1:\n\t" BN_MULADD_STEP("0") BN_MULADD_STEP("8") BN_MULADD_STEP("16") BN_MULADD_STEP("24")
      "leaq 32(%[a]), %[a]\n\t"
      "leaq 32(%[r]), %[r]\n\t"
      "decq %[blocks]\n\t"
      "jnz 1b\n\t"
      "2:\n\t"
      "testq %[tail], %[tail]\n\t"
      "jz 4f\n\t"
      "3:\n\t" BN_MULADD_STEP("0")
      "leaq 8(%[a]), %[a]\n\t"
      "leaq 8(%[r]), %[r]\n\t"
      "decq %[tail]\n\t"
      "jnz 3b\n\t"
      "4:\n\t"
      : [carry] "+r"(carry), [a] "+r"(a), [r] "+r"(r), [blocks] "+r"(blocks), [tail] "+r"(tail)
      : [w] "r"(w)
      : "rax", "rdx", "cc", "memory");
#undef BN_MULADD_STEP
#else
  for (size_t i = 0; i < n; i++) {
    u128 t = static_cast<u128>(a[i]) * w + r[i] + carry;
    r[i] = static_cast<BN_ULONG>(t);
    carry = static_cast<BN_ULONG>(t >> 64);
  }
#endif
  return carry;
}

// Shifts right by n bits: whole words first, then bits. sb = 0 has its own branch because shifting
// by 64 - 0 would be undefined. Example: n = 70 gives sw = 1, sb = 6, so r[i] = a[i+1] >> 6 |
// a[i+2] << 58. r may be a, since reads run at or ahead of writes.
void bn_rshift_words(BN_ULONG* r, const BN_ULONG* a, unsigned n, size_t num) {
  size_t sw = n / 64;
  unsigned sb = n % 64;
  if (sw >= num) {
    for (size_t i = 0; i < num; i++) r[i] = 0;
    return;
  }
  if (sb == 0) {
    for (size_t i = 0; i < num - sw; i++) r[i] = a[i + sw];
  } else {
    for (size_t i = 0; i + 1 < num - sw; i++) {
      r[i] = (a[i + sw] >> sb) | (a[i + sw + 1] << (64 - sb));
    }
    r[num - sw - 1] = a[num - 1] >> sb;
  }
  for (size_t i = num - sw; i < num; i++) r[i] = 0;
}

// Bit 0 of each higher word drops into bit 63 of the word below. num = 0 does nothing.
void bn_rshift1_words(BN_ULONG* r, const BN_ULONG* a, size_t num) {
  if (num == 0) return;
  for (size_t i = 0; i + 1 < num; i++) {
    r[i] = (a[i] >> 1) | (a[i + 1] << 63);
  }
  r[num - 1] = a[num - 1] >> 1;
}

// Subtracts m once unless the value carry:a is below m. This requires carry:a < 2m with carry 0 or
// 1. Example: carry 1 and a borrow leaves 0, so the difference is kept. r must differ from a
// because a is read again after r is written.
BN_ULONG bn_reduce_once(BN_ULONG* r, const BN_ULONG* a, BN_ULONG carry, const BN_ULONG* m,
                        size_t num) {
  BN_CHECK(r != a);
  carry -= bn_sub_words(r, a, m, num);
  // carry is now 0 (subtraction kept) or all ones (a was below m).
  BN_CHECK_CT(carry == 0 || carry == ~BN_ULONG{0});
  bn_select_words(r, carry, a, r, num);
  return carry;
}

// Same as bn_reduce_once, but the difference goes to tmp and r is overwritten only when it is
// kept.
BN_ULONG bn_reduce_once_in_place(BN_ULONG* r, BN_ULONG carry, const BN_ULONG* m, BN_ULONG* tmp,
                                 size_t num) {
  carry -= bn_sub_words(tmp, r, m, num);
  BN_CHECK_CT(carry == 0 || carry == ~BN_ULONG{0});
  bn_select_words(r, carry, r, tmp, num);
  return carry;
}

// ---- Products -----------------------------------------------------------------------------------

namespace {

// Column-wise product of two n-word arrays with a three-word accumulator.
template <int N>
inline void mul_comba(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b) {
  // c0:c1:c2 holds the running column sum. After each column c0 goes out and the accumulator
  // shifts down one word. r must not overlap a or b, because inputs are still read after low words
  // of r are written.
  BN_ULONG c0 = 0, c1 = 0, c2 = 0;
  for (int k = 0; k < 2 * N - 1; k++) {
    // Column k takes the valid pairs i + j = k. Example N = 4, k = 5: i runs 2..3, giving (2,3)
    // and (3,2).
    int lo = k < N ? 0 : k - N + 1;
    int hi = k < N ? k : N - 1;
    for (int i = lo; i <= hi; i++) {
      u128 p = static_cast<u128>(a[i]) * b[k - i];
      u128 s = static_cast<u128>(c0) + static_cast<BN_ULONG>(p);
      c0 = static_cast<BN_ULONG>(s);
      s = static_cast<u128>(c1) + static_cast<BN_ULONG>(p >> 64) + static_cast<BN_ULONG>(s >> 64);
      c1 = static_cast<BN_ULONG>(s);
      c2 += static_cast<BN_ULONG>(s >> 64);
    }
    r[k] = c0;
    c0 = c1;
    c1 = c2;
    c2 = 0;
  }
  r[2 * N - 1] = c0;
}

template <int N>
inline void sqr_comba(BN_ULONG* r, const BN_ULONG* a) {
  // Stopping at i > j walks only half of each column, so a[i]*a[j] and a[j]*a[i] are counted by
  // adding the product twice.
  BN_ULONG c0 = 0, c1 = 0, c2 = 0;
  auto add = [&](u128 p) {
    u128 s = static_cast<u128>(c0) + static_cast<BN_ULONG>(p);
    c0 = static_cast<BN_ULONG>(s);
    s = static_cast<u128>(c1) + static_cast<BN_ULONG>(p >> 64) + static_cast<BN_ULONG>(s >> 64);
    c1 = static_cast<BN_ULONG>(s);
    c2 += static_cast<BN_ULONG>(s >> 64);
  };
  for (int k = 0; k < 2 * N - 1; k++) {
    int lo = k < N ? 0 : k - N + 1;
    int hi = k < N ? k : N - 1;
    for (int i = lo; i <= hi; i++) {
      int j = k - i;
      if (i > j) break;
      u128 p = static_cast<u128>(a[i]) * a[j];
      add(p);
      if (i != j) add(p);  // cross products twice, diagonal once
    }
    r[k] = c0;
    c0 = c1;
    c1 = c2;
    c2 = 0;
  }
  r[2 * N - 1] = c0;
}

// Below these sizes the recursive routines fall back to the schoolbook loops.
constexpr int kMulRecursiveSizeNormal = 16;
constexpr int kSqrRecursiveSizeNormal = 16;

}  // namespace

void bn_mul_comba4(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b) { mul_comba<4>(r, a, b); }
void bn_mul_comba8(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b) { mul_comba<8>(r, a, b); }
void bn_sqr_comba4(BN_ULONG* r, const BN_ULONG* a) { sqr_comba<4>(r, a); }
void bn_sqr_comba8(BN_ULONG* r, const BN_ULONG* a) { sqr_comba<8>(r, a); }

// The swap makes a the longer operand. Row 0 is written with bn_mul_words, and each later row is
// accumulated one word further up. Each row's top word lands at r[na + i], so r gets na + nb
// words.
void bn_mul_normal(BN_ULONG* r, const BN_ULONG* a, int na, const BN_ULONG* b, int nb) {
  if (na < nb) {
    int itmp = na;
    na = nb;
    nb = itmp;
    const BN_ULONG* ltmp = a;
    a = b;
    b = ltmp;
  }
  BN_ULONG* rr = &r[na];
  // An empty b gives a zero product, and only the na words are cleared.
  if (nb <= 0) {
    std::memset(r, 0, sizeof(BN_ULONG) * static_cast<size_t>(na));
    return;
  }
  rr[0] = bn_mul_words(r, a, static_cast<size_t>(na), b[0]);
  for (int i = 1; i < nb; i++) {
    r[na + i] = bn_mul_add_words(r + i, a, static_cast<size_t>(na), b[i]);
  }
}

namespace {

// Adds the carry c of a Karatsuba step into the top n words r[n + s .. 2s) of its 2s-word
// result; the full product fits, so nothing carries out.
void add_carry_to_top(BN_ULONG* r, int n, int s, BN_ULONG c) {
  // The full product fits in 2s words, so the carry must be spent by the top word; the check
  // asserts this.
  for (int i = n + s; i < s + s; i++) {
    BN_ULONG old = r[i];
    r[i] = old + c;
    c = static_cast<BN_ULONG>(r[i] < old);
  }
  BN_CHECK(c == 0);
}

// Combines the three half products of a Karatsuba step over s = 2n words of r.
void karatsuba_combine(BN_ULONG* r, BN_ULONG* t, int n, BN_ULONG neg) {
  // r holds a0*b0 low and a1*b1 high, and t[s..2s) holds |a0 - a1| * |b1 - b0|. The middle term is
  // a0b0 + a1b1 plus or minus that product, picked by neg. t[2s..3s) is filled before t[s..2s) is
  // overwritten, and t needs 3s words here.
  int s = 2 * n;
  BN_ULONG c = bn_add_words(t, r, &r[s], static_cast<size_t>(s));
  BN_ULONG c_neg = c - bn_sub_words(&t[s * 2], t, &t[s], static_cast<size_t>(s));
  BN_ULONG c_pos = c + bn_add_words(&t[s], t, &t[s], static_cast<size_t>(s));
  bn_select_words(&t[s], neg, &t[s * 2], &t[s], static_cast<size_t>(s));
  c = ct_select_w(neg, c_neg, c_pos);
  c += bn_add_words(&r[n], &r[n], &t[s], static_cast<size_t>(s));
  add_carry_to_top(r, n, s, c);
}

}  // namespace

// a and b have s + dna and s + dnb words, where dna, dnb are -8..0 and s is a power of two.
// Example: s = 16, dna = -3 gives n = 8 and a top half of 5 words.
void bn_mul_recursive(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b, int s, int dna, int dnb,
                      BN_ULONG* t) {
  BN_CHECK(s != 0 && (s & (s - 1)) == 0);
  BN_CHECK(-8 <= dna && dna <= 0 && -8 <= dnb && dnb <= 0);
  if (s == 8 && dna == 0 && dnb == 0) {
    bn_mul_comba8(r, a, b);
    return;
  }
  if (s < kMulRecursiveSizeNormal) {
    bn_mul_normal(r, a, s + dna, b, s + dnb);
    // A short operand leaves the upper -(dna + dnb) words of the 2s-word result unwritten, so they
    // are zeroed.
    if (dna + dnb < 0) {
      std::memset(&r[2 * s + dna + dnb], 0, sizeof(BN_ULONG) * static_cast<size_t>(-(dna + dnb)));
    }
    return;
  }
  int n = s / 2, tna = n + dna, tnb = n + dnb;
  // The second call subtracts b0 from b1, the opposite order to a. neg therefore marks (a0 -
  // a1)(b1 - b0) as negative.
  BN_ULONG neg = bn_abs_sub_part_words(t, a, &a[n], tna, n - tna, &t[s]);
  neg ^= bn_abs_sub_part_words(&t[n], &b[n], b, tnb, tnb - n, &t[s]);
  if (n == 8 && dna == 0 && dnb == 0) {
    bn_mul_comba8(&t[s], t, &t[n]);
    bn_mul_comba8(r, a, b);
    bn_mul_comba8(&r[s], &a[n], &b[n]);
  } else {
    // Each child uses t[0..2s) at its own size and passes t[2s..) on as deeper scratch.
    BN_ULONG* p = &t[s * 2];
    bn_mul_recursive(&t[s], t, &t[n], n, 0, 0, p);
    bn_mul_recursive(r, a, b, n, 0, 0, p);
    bn_mul_recursive(&r[s], &a[n], &b[n], n, dna, dnb, p);
  }
  karatsuba_combine(r, t, n, neg);
}

// tna and tnb are the lengths of the top halves of a and b, each below n and differing by at most
// 1.
void bn_mul_part_recursive(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b, int n, int tna,
                           int tnb, BN_ULONG* t) {
  BN_CHECK(n != 0 && (n & (n - 1)) == 0);
  BN_CHECK(0 <= tna && tna < n && 0 <= tnb && tnb < n);
  BN_CHECK(-1 <= tna - tnb && tna - tnb <= 1);
  int s = n * 2;
  if (n < 8) {
    bn_mul_normal(r, a, n + tna, b, n + tnb);
    std::memset(r + s + tna + tnb, 0, sizeof(BN_ULONG) * static_cast<size_t>(s - tna - tnb));
    return;
  }
  BN_ULONG neg = bn_abs_sub_part_words(t, a, &a[n], tna, n - tna, &t[s]);
  neg ^= bn_abs_sub_part_words(&t[n], &b[n], b, tnb, tnb - n, &t[s]);
  if (n == 8) {
    bn_mul_comba8(&t[s], t, &t[n]);
    bn_mul_comba8(r, a, b);
    bn_mul_normal(&r[s], &a[n], tna, &b[n], tnb);
    std::memset(&r[s + tna + tnb], 0, sizeof(BN_ULONG) * static_cast<size_t>(s - tna - tnb));
  } else {
    BN_ULONG* p = &t[s * 2];
    bn_mul_recursive(&t[s], t, &t[n], n, 0, 0, p);
    bn_mul_recursive(r, a, b, n, 0, 0, p);
    // The a1*b1 product may fill fewer than s words, so that half is zeroed before it is written.
    std::memset(&r[s], 0, sizeof(BN_ULONG) * static_cast<size_t>(s));
    if (tna < kMulRecursiveSizeNormal && tnb < kMulRecursiveSizeNormal) {
      bn_mul_normal(&r[s], &a[n], tna, &b[n], tnb);
    } else {
      // i halves until it fits the top halves. Example n = 32: tna = 20 gives i = 16 < 20, so part
      // recursion with 4 and 3 words. tna = 16 and tnb = 15 give bn_mul_recursive(16, 0, -1).
      int i = n;
      for (;;) {
        i /= 2;
        if (i < tna || i < tnb) {
          bn_mul_part_recursive(&r[s], &a[n], &b[n], i, tna - i, tnb - i, p);
          break;
        }
        if (i == tna || i == tnb) {
          bn_mul_recursive(&r[s], &a[n], &b[n], i, tna - i, tnb - i, p);
          break;
        }
      }
    }
  }
  karatsuba_combine(r, t, n, neg);
}

// Sums the cross products a[i]*a[j] with i < j, doubles them by adding r to itself, then adds the
// squares from tmp (2n words). Example a = [x, y]: x^2 + 2xy * 2^64 + y^2 * 2^128. The rows never
// touch r[0] and r[max - 1], so those are preset to zero.
void bn_sqr_normal(BN_ULONG* r, const BN_ULONG* a, int n, BN_ULONG* tmp) {
  if (n <= 0) return;
  int max = n * 2;
  r[0] = r[max - 1] = 0;
  if (n > 1) {
    r[n] = bn_mul_words(&r[1], &a[1], static_cast<size_t>(n - 1), a[0]);
    for (int i = 1; i < n - 1; i++) {
      r[n + i] = bn_mul_add_words(&r[2 * i + 1], &a[i + 1], static_cast<size_t>(n - i - 1), a[i]);
    }
  } else {
    r[1] = 0;
  }
  bn_add_words(r, r, r, static_cast<size_t>(max));
  for (int i = 0; i < n; i++) {
    u128 sq = static_cast<u128>(a[i]) * a[i];
    tmp[2 * i] = static_cast<BN_ULONG>(sq);
    tmp[2 * i + 1] = static_cast<BN_ULONG>(sq >> 64);
  }
  bn_add_words(r, r, tmp, static_cast<size_t>(max));
}

void bn_sqr_recursive(BN_ULONG* r, const BN_ULONG* a, int s, BN_ULONG* t) {
  BN_CHECK(s != 0 && (s & (s - 1)) == 0);
  if (s == 4) {
    bn_sqr_comba4(r, a);
    return;
  }
  if (s == 8) {
    bn_sqr_comba8(r, a);
    return;
  }
  if (s < kSqrRecursiveSizeNormal) {
    bn_sqr_normal(r, a, s, t);
    return;
  }
  int n = s / 2;
  BN_ULONG* p = &t[s * 2];
  // t0 = |a0 - a1|: both differences, chosen by the borrow.
  BN_ULONG borrow = bn_sub_words(t, a, &a[n], static_cast<size_t>(n));
  bn_sub_words(&t[n], &a[n], a, static_cast<size_t>(n));
  bn_select_words(t, 0 - borrow, &t[n], t, static_cast<size_t>(n));
  bn_sqr_recursive(&t[s], t, n, p);
  bn_sqr_recursive(r, a, n, p);
  bn_sqr_recursive(&r[s], &a[n], n, p);
  BN_ULONG c = bn_add_words(t, r, &r[s], static_cast<size_t>(s));
  // The middle term's borrow reduces the carry that later goes into the top words.
  c -= bn_sub_words(&t[s], t, &t[s], static_cast<size_t>(s));
  c += bn_add_words(&r[n], &r[n], &t[s], static_cast<size_t>(s));
  add_carry_to_top(r, n, s, c);
}

}  // namespace crypto
