// BigNum records, widths, byte conversion, comparisons, addition, subtraction and shifts.
#include "crypto/bn/bignum.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "crypto/bn/internal/bn_internal.h"
#include "crypto/bn/internal/words.h"
#include "crypto/core/fatal.h"

namespace crypto {

using internal::bn_free_cleansed;
using internal::bn_zalloc;

// ---- Records ----------------------------------------------------------------------------------

BigNum* bignum_new() {
  // calloc zeroes the record, so a new number is zero with no word array (d null, dmax 0) and
  // allocates on its first write.
  auto* bn = static_cast<BigNum*>(std::calloc(1, sizeof(BigNum)));
  if (bn == nullptr) {
    BN_PUSH(BN_R_ALLOC_FAILED);
    return nullptr;
  }
  bn->flags = BN_FLG_MALLOCED;
  return bn;
}

// This also zeroes flags, so bignum_free releases only the words of a record set up here, never
// the record itself.
void bignum_init(BigNum* bn) { std::memset(bn, 0, sizeof(BigNum)); }

void bignum_free(BigNum* bn) {
  if (bn == nullptr) return;
  // Arrays flagged as static storage are neither wiped nor freed; any other array is cleansed
  // across its full dmax capacity before release.
  if ((bn->flags & BN_FLG_STATIC_DATA) == 0) {
    bn_free_cleansed(bn->d, sizeof(BN_ULONG) * static_cast<size_t>(bn->dmax));
  }
  if (bn->flags & BN_FLG_MALLOCED) {
    std::free(bn);
  } else if ((bn->flags & BN_FLG_STATIC_DATA) == 0) {
    // An embedded record stays usable with no words; static storage is left alone.
    bn->d = nullptr;
    bn->dmax = 0;
    bn->width = 0;
  }
}

BigNum* bignum_copy(BigNum* dst, const BigNum* src) {
  // A self-copy returns at once. Otherwise dst takes src's exact width, high zero words included,
  // so the copy is not re-minimized.
  if (dst == src) return dst;
  if (!bn_expand_words(dst, static_cast<size_t>(src->width))) return nullptr;
  if (src->width > 0) {
    std::memcpy(dst->d, src->d, sizeof(BN_ULONG) * static_cast<size_t>(src->width));
  }
  dst->width = src->width;
  dst->neg = src->neg;
  return dst;
}

BigNum* bignum_dup(const BigNum* src) {
  if (src == nullptr) return nullptr;
  BigNum* copy = bignum_new();
  if (copy == nullptr) return nullptr;
  // If the copy fails, the record made here is released so no half-built number escapes.
  if (!bignum_copy(copy, src)) {
    bignum_free(copy);
    return nullptr;
  }
  return copy;
}

// Only width and sign are reset; the word array keeps its allocation and old contents for reuse.
void bignum_set_zero(BigNum* bn) {
  bn->width = 0;
  bn->neg = 0;
}

int bignum_one(BigNum* bn) { return bn_set_word(bn, 1); }

int bn_set_word(BigNum* bn, BN_ULONG w) {
  // Zero is stored as width 0 without touching the array, so setting zero never allocates and
  // cannot fail.
  if (w == 0) {
    bignum_set_zero(bn);
    return 1;
  }
  if (!bn_expand_words(bn, 1)) return 0;
  bn->neg = 0;
  bn->d[0] = w;
  bn->width = 1;
  return 1;
}

int bn_set_words(BigNum* bn, const BN_ULONG* words, size_t n) {
  if (!bn_expand_words(bn, n)) return 0;
  if (n > 0) std::memmove(bn->d, words, n * sizeof(BN_ULONG));
  bn->width = static_cast<int>(n);
  bn->neg = 0;
  return 1;
}

int bn_get_u64(const BigNum* bn, uint64_t* out) {
  // Uses the minimal width, so high zero words don't block the conversion. A value needing two
  // words returns 0 and leaves *out unset. The sign is ignored, so -5 yields 5.
  switch (bn_minimal_width(bn)) {
    case 0:
      *out = 0;
      return 1;
    case 1:
      *out = bn->d[0];
      return 1;
    default:
      return 0;
  }
}

const BigNum* bignum_value_one() {
  static BN_ULONG one_word = 1;
  static BigNum one;
  static std::once_flag once;
  // call_once keeps the one-time setup correct when several threads ask at once; the static-data
  // flag makes bn_expand_words refuse to grow it and bignum_free leave it alone.
  std::call_once(once, [] {
    one.d = &one_word;
    one.width = 1;
    one.dmax = 1;
    one.neg = 0;
    one.flags = BN_FLG_STATIC_DATA;
  });
  return &one;
}

// ---- Widths -----------------------------------------------------------------------------------

int bn_expand_words(BigNum* bn, size_t n) {
  // Arrays only grow: a request within the current capacity succeeds without changing anything.
  if (n <= static_cast<size_t>(bn->dmax)) return 1;
  if (n > static_cast<size_t>(BN_MAX_WORDS)) {
    BN_PUSH(BN_R_BIGNUM_TOO_LONG);
    return 0;
  }
  if (bn->flags & BN_FLG_STATIC_DATA) {
    BN_PUSH(BN_R_EXPAND_ON_STATIC_BIGNUM_DATA);
    return 0;
  }
  // The new words start zeroed, and only the width words holding the value are copied in. The old
  // array is wiped over its whole capacity before being freed. d and dmax change; width does not.
  auto* a = static_cast<BN_ULONG*>(bn_zalloc(sizeof(BN_ULONG) * n));
  if (a == nullptr) return 0;
  if (bn->width > 0) std::memcpy(a, bn->d, sizeof(BN_ULONG) * static_cast<size_t>(bn->width));
  bn_free_cleansed(bn->d, sizeof(BN_ULONG) * static_cast<size_t>(bn->dmax));
  bn->d = a;
  bn->dmax = static_cast<int>(n);
  return 1;
}

int bn_expand_bits(BigNum* bn, uint64_t bits) {
  // Guards the round-up against wrapping near the uint64_t maximum. Example: 65 bits give (65 +
  // 63) / 64 = 2 words.
  if (bits + 63 < bits) {
    BN_PUSH(BN_R_BIGNUM_TOO_LONG);
    return 0;
  }
  return bn_expand_words(bn, static_cast<size_t>((bits + 63) / 64));
}

int bn_resize_words(BigNum* bn, size_t n) {
  // Shrinking is allowed only when the dropped words are all zero, so the value never changes.
  // Example: words {5, 0, 0} may shrink to width 1 but not to 0.
  if (n <= static_cast<size_t>(bn->width)) {
    if (!bn_fits_in_words(bn, n)) {
      BN_PUSH(BN_R_BIGNUM_TOO_LONG);
      return 0;
    }
    bn->width = static_cast<int>(n);
    return 1;
  }
  if (!bn_expand_words(bn, n)) return 0;
  // Words between the old width and n may hold stale data when the array was already big enough,
  // so they are zeroed here.
  for (size_t i = static_cast<size_t>(bn->width); i < n; i++) bn->d[i] = 0;
  bn->width = static_cast<int>(n);
  return 1;
}

void bn_set_minimal_width(BigNum* bn) {
  bn->width = bn_minimal_width(bn);
  // Clearing the sign of a zero result keeps a negative zero from existing.
  if (bn->width == 0) bn->neg = 0;
}

int bn_minimal_width(const BigNum* bn) {
  // Scans down while the top word is zero, so the time depends on how many high words are zero.
  // Example: words {5, 0, 0} give 1.
  int ret = bn->width;
  while (ret > 0 && bn->d[ret - 1] == 0) ret--;
  return ret;
}

int bn_fits_in_words(const BigNum* bn, size_t n) {
  BN_ULONG mask = 0;
  // Every word at index n and above is read whatever its value, so the time depends only on the
  // width.
  for (size_t i = n; i < static_cast<size_t>(bn->width); i++) mask |= bn->d[i];
  return mask == 0;
}

int bn_copy_words(BN_ULONG* out, size_t n, const BigNum* bn) {
  if (bn->neg) {
    BN_PUSH(BN_R_NEGATIVE_NUMBER);
    return 0;
  }
  size_t width = static_cast<size_t>(bn->width);
  // A wider number still fits if its extra high words are zero; the copy then stops at n words.
  if (width > n) {
    if (!bn_fits_in_words(bn, n)) {
      BN_PUSH(BN_R_BIGNUM_TOO_LONG);
      return 0;
    }
    width = n;
  }
  // Clearing all n words first makes any word above the value's width read as zero.
  std::memset(out, 0, sizeof(BN_ULONG) * n);
  if (width > 0) std::memcpy(out, bn->d, sizeof(BN_ULONG) * width);
  return 1;
}

// ---- Bytes ------------------------------------------------------------------------------------

void bn_be_bytes_to_words(BN_ULONG* out, size_t out_len, const uint8_t* in, size_t in_len) {
  CRYPTO_CHECK(in_len <= out_len * 8);
  // Full words come from the end of the input, where the least significant bytes sit, and are
  // stored lowest word first.
  while (in_len >= 8) {
    BN_ULONG w = 0;
    for (int k = 0; k < 8; k++) w = (w << 8) | in[in_len - 8 + static_cast<size_t>(k)];
    *out++ = w;
    out_len--;
    in_len -= 8;
  }
  // The 1 to 7 leading bytes left over form the top, partial word. Example: 10 bytes b0..b9 give
  // word 0 from b2..b9 and word 1 = b0 * 256 + b1.
  if (in_len != 0) {
    BN_ULONG w = 0;
    for (size_t k = 0; k < in_len; k++) w = (w << 8) | in[k];
    *out++ = w;
    out_len--;
  }
  for (size_t i = 0; i < out_len; i++) out[i] = 0;
}

BigNum* bn_from_be_bytes(const uint8_t* bytes, size_t len, BigNum* bn) {
  BigNum* made = nullptr;
  // A record made here is the only one freed on failure; bignum_free ignores the null pointer
  // otherwise passed.
  if (bn == nullptr) {
    made = bignum_new();
    if (made == nullptr) return nullptr;
    bn = made;
  }
  if (len == 0) {
    bn->width = 0;
    bn->neg = 0;
    return bn;
  }
  // Rounds up to whole words, so 9 bytes need 2. Leading zero bytes still count, so the width may
  // be above the minimal one.
  size_t num_words = (len + 7) / 8;
  if (!bn_expand_words(bn, num_words)) {
    bignum_free(made);
    return nullptr;
  }
  bn_be_bytes_to_words(bn->d, num_words, bytes, len);
  bn->width = static_cast<int>(num_words);
  bn->neg = 0;
  return bn;
}

namespace {

// OR of every byte of the word array at index >= len (constant time).
int fits_in_bytes(const BN_ULONG* words, size_t num_words, size_t len) {
  // Treats byte offset i of the word array as the byte of weight 256^i, which is the little-endian
  // layout.
  const auto* bytes = reinterpret_cast<const uint8_t*>(words);
  size_t total = num_words * 8;
  uint8_t mask = 0;
  for (size_t i = len; i < total; i++) mask |= bytes[i];
  return mask == 0;
}

}  // namespace

void bn_words_to_be_bytes(uint8_t* out, size_t out_len, const BN_ULONG* in, size_t in_len) {
  // BN_CHECK aborts if a nonzero byte would fall outside out_len.
  BN_CHECK(fits_in_bytes(in, in_len, out_len));
  const auto* bytes = reinterpret_cast<const uint8_t*>(in);
  size_t num_bytes = in_len * 8;
  if (out_len < num_bytes) num_bytes = out_len;
  // The low bytes are written reversed into the tail of out. Example: out_len 5 with one input
  // word puts its bytes 0..4 into out[4]..out[0].
  for (size_t i = 0; i < num_bytes; i++) out[out_len - i - 1] = bytes[i];
  // An empty output may be a null pointer, which memset must never see.
  if (out_len > num_bytes) std::memset(out, 0, out_len - num_bytes);
}

size_t bn_to_be_bytes(const BigNum* bn, uint8_t* out) {
  // Writes the minimal number of bytes, which is 0 for zero. The sign is not written, and out must
  // hold BN_num_bytes(bn) bytes.
  size_t n = BN_num_bytes(bn);
  bn_words_to_be_bytes(out, n, bn->d, static_cast<size_t>(bn->width));
  return n;
}

int bn_to_be_bytes_padded(uint8_t* out, size_t len, const BigNum* bn) {
  // A value too large for len bytes returns 0 and writes nothing, where bn_words_to_be_bytes would
  // abort.
  if (!fits_in_bytes(bn->d, static_cast<size_t>(bn->width), len)) return 0;
  bn_words_to_be_bytes(out, len, bn->d, static_cast<size_t>(bn->width));
  return 1;
}

void bn_assert_fits_in_bytes(const BigNum* bn, size_t n) {
  BN_CHECK(fits_in_bytes(bn->d, static_cast<size_t>(bn->width), n));
}

// ---- Comparisons ------------------------------------------------------------------------------

int bn_cmp_words_ct(const BN_ULONG* a, size_t a_len, const BN_ULONG* b, size_t b_len) {
  // Word pairs are visited from least to most significant with selects instead of branches, so the
  // last unequal pair decides. Example: a = {1, 5}, b = {2, 3} gives -1 at word 0, then 1 at word
  // 1, so a > b.
  size_t min = a_len < b_len ? a_len : b_len;
  int ret = 0;
  for (size_t i = 0; i < min; i++) {
    BN_ULONG eq = ct_eq_w(a[i], b[i]);
    BN_ULONG lt = ct_lt_w(a[i], b[i]);
    int v = static_cast<int>(ct_select_w(lt, static_cast<BN_ULONG>(-1), 1));
    ret = static_cast<int>(ct_select_w(eq, static_cast<BN_ULONG>(ret), static_cast<BN_ULONG>(v)));
  }
  // Extra words of the longer input decide only when any of them is nonzero, which makes that
  // input the larger.
  if (a_len < b_len) {
    BN_ULONG mask = 0;
    for (size_t i = a_len; i < b_len; i++) mask |= b[i];
    ret = static_cast<int>(
        ct_select_w(ct_is_zero_w(mask), static_cast<BN_ULONG>(ret), static_cast<BN_ULONG>(-1)));
  } else if (b_len < a_len) {
    BN_ULONG mask = 0;
    for (size_t i = b_len; i < a_len; i++) mask |= a[i];
    ret = static_cast<int>(ct_select_w(ct_is_zero_w(mask), static_cast<BN_ULONG>(ret), 1));
  }
  return ret;
}

int BN_ucmp(const BigNum* a, const BigNum* b) {
  return bn_cmp_words_ct(a->d, static_cast<size_t>(a->width), b->d, static_cast<size_t>(b->width));
}

int BN_cmp(const BigNum* a, const BigNum* b) {
  // A null argument orders after any number, and two nulls compare equal.
  if (a == nullptr || b == nullptr) {
    if (a != nullptr) return -1;
    if (b != nullptr) return 1;
    return 0;
  }
  // When the signs differ, the non-negative value is larger without reading any words. With both
  // negative, the magnitude result is flipped.
  if (a->neg != b->neg) return a->neg == 0 ? 1 : -1;
  int ret = BN_ucmp(a, b);
  return a->neg ? -ret : ret;
}

int bn_equal_ct(const BigNum* a, const BigNum* b) {
  size_t aw = static_cast<size_t>(a->width), bw = static_cast<size_t>(b->width);
  size_t min = aw < bw ? aw : bw;
  BN_ULONG mask = 0;
  // XOR exposes differing bits, and words present in only one number must be zero. So {7} equals
  // {7, 0}.
  for (size_t i = 0; i < min; i++) mask |= a->d[i] ^ b->d[i];
  for (size_t i = min; i < aw; i++) mask |= a->d[i];
  for (size_t i = min; i < bw; i++) mask |= b->d[i];
  mask |= static_cast<BN_ULONG>(a->neg ^ b->neg);
  return mask == 0;
}

int bn_abs_is_word(const BigNum* a, BN_ULONG w) {
  if (a->width == 0) return w == 0;
  BN_ULONG mask = a->d[0] ^ w;
  for (int i = 1; i < a->width; i++) mask |= a->d[i];
  return mask == 0;
}

int bn_is_word(const BigNum* a, BN_ULONG w) {
  // For w == 0 any zero magnitude matches whatever its sign flag. Otherwise the value must be
  // non-negative.
  return bn_abs_is_word(a, w) && (w == 0 || a->neg == 0);
}

// Zero means every word is zero, so a width with high zero words still counts as zero.
int BN_is_zero(const BigNum* a) { return bn_fits_in_words(a, 0); }

int bignum_is_one(const BigNum* a) { return a->neg == 0 && a->width >= 1 && bn_abs_is_word(a, 1); }

int BN_is_odd(const BigNum* a) { return a->width > 0 && (a->d[0] & 1) == 1; }

int BN_is_negative(const BigNum* a) { return a->neg != 0; }

unsigned bn_word_bits(BN_ULONG w) {
  // Halves the search range six times, selecting rather than branching on the word.
  unsigned bits = 0;
#pragma GCC unroll 6
  // Each step checks for bits at or above shift; if any, it adds shift and keeps w >> shift. After
  // the 1-bit step, w is 0 or 1 and supplies the last bit. Example: 0x80 gains 4, 2 and 1, leaving
  // w = 1, for 8.
  for (unsigned shift : {32u, 16u, 8u, 4u, 2u, 1u}) {
    BN_ULONG x = w >> shift;
    BN_ULONG mask = ct_is_nonzero_w(x);
    bits += shift & static_cast<unsigned>(mask);
    w = ct_select_w(mask, x, w);
  }
  return bits + static_cast<unsigned>(w);
}

unsigned BN_num_bits(const BigNum* a) {
  int width = bn_minimal_width(a);
  if (width == 0) return 0;
  // Example: words {x, 1} give 64 + 1 = 65 bits, which BN_num_bytes rounds to 9 bytes.
  return 64 * static_cast<unsigned>(width - 1) + bn_word_bits(a->d[width - 1]);
}

unsigned BN_num_bytes(const BigNum* a) { return (BN_num_bits(a) + 7) / 8; }

// ---- Addition and subtraction -----------------------------------------------------------------

int bn_uadd_ct(BigNum* r, const BigNum* a, const BigNum* b) {
  if (a->width < b->width) {
    const BigNum* tmp = a;
    a = b;
    b = tmp;
  }
  int max = a->width;
  int min = b->width;
  // r always ends one word wider than the wider input, with the final carry (even 0) on top, so
  // the width is not minimal. Example: {2^64 - 1, 1} + {1} gives {0, 2, 0}.
  if (!bn_expand_words(r, static_cast<size_t>(max) + 1)) return 0;
  r->width = max + 1;
  BN_ULONG carry = bn_add_words(r->d, a->d, b->d, static_cast<size_t>(min));
  for (int i = min; i < max; i++) {
    BN_ULONG ai = a->d[i];
    r->d[i] = ai + carry;
    carry = static_cast<BN_ULONG>(r->d[i] < ai);  // carry is 0/1; ai + 1 wraps only at all ones
  }
  r->d[max] = carry;
  r->neg = 0;  // a sum of magnitudes
  return 1;
}

int bn_usub_ct(BigNum* r, const BigNum* a, const BigNum* b) {
  // Needs |a| >= |b|. A wider b is accepted only if its words above a's width are zero.
  int b_width = b->width;
  if (b_width > a->width) {
    if (!bn_fits_in_words(b, static_cast<size_t>(a->width))) {
      BN_PUSH(BN_R_ARG2_LT_ARG3);
      return 0;
    }
    b_width = a->width;
  }
  if (!bn_expand_words(r, static_cast<size_t>(a->width))) return 0;
  BN_ULONG borrow = bn_sub_words(r->d, a->d, b->d, static_cast<size_t>(b_width));
  for (int i = b_width; i < a->width; i++) {
    BN_ULONG ai = a->d[i];
    r->d[i] = ai - borrow;
    borrow = static_cast<BN_ULONG>(ai < borrow);
  }
  // A final borrow means |b| > |a|. r's width and sign stay unchanged, though its words may
  // already be overwritten.
  if (borrow) {
    BN_PUSH(BN_R_ARG2_LT_ARG3);
    return 0;
  }
  r->width = a->width;
  r->neg = 0;
  return 1;
}

int bignum_usub_minimal(BigNum* r, const BigNum* a, const BigNum* b) {
  if (!bn_usub_ct(r, a, b)) return 0;
  bn_set_minimal_width(r);
  return 1;
}

int bn_add(BigNum* r, const BigNum* a, const BigNum* b) {
  if ((a->neg ^ b->neg) == 0) {
    // The sign is saved first because r may be a, and bn_uadd_ct clears r->neg.
    int neg = a->neg;
    if (!bn_uadd_ct(r, a, b)) return 0;
    bn_set_minimal_width(r);
    r->neg = r->width == 0 ? 0 : neg;
    return 1;
  }
  // With differing signs, p is the non-negative operand and m the negative one. The smaller
  // magnitude is subtracted from the larger, and the sign follows m when |m| wins. Example: -5 + 3
  // gives 5 - 3 = 2, negated to -2.
  const BigNum* p = a->neg ? b : a;
  const BigNum* m = a->neg ? a : b;
  if (BN_ucmp(p, m) < 0) {
    if (!bignum_usub_minimal(r, m, p)) return 0;
    r->neg = r->width == 0 ? 0 : 1;
  } else {
    if (!bignum_usub_minimal(r, p, m)) return 0;
    r->neg = 0;
  }
  return 1;
}

int bn_sub(BigNum* r, const BigNum* a, const BigNum* b) {
  int neg;
  if (a->neg != b->neg) {
    // |a| + |b| with a's sign.
    neg = a->neg;
    if (!bn_uadd_ct(r, a, b)) return 0;
    bn_set_minimal_width(r);
    r->neg = r->width == 0 ? 0 : neg;
    return 1;
  }
  // With equal signs, the result is the larger magnitude minus the smaller, and its sign records
  // which operand was larger. Example: -3 - (-5): |b| is not below |a|, so the result is 5 - 3 =
  // 2.
  if (a->neg == 0) {
    if (BN_ucmp(a, b) < 0) {
      if (!bignum_usub_minimal(r, b, a)) return 0;
      neg = 1;
    } else {
      if (!bignum_usub_minimal(r, a, b)) return 0;
      neg = 0;
    }
  } else {
    if (BN_ucmp(b, a) < 0) {
      if (!bignum_usub_minimal(r, a, b)) return 0;
      neg = 1;
    } else {
      if (!bignum_usub_minimal(r, b, a)) return 0;
      neg = 0;
    }
  }
  r->neg = r->width == 0 ? 0 : neg;
  return 1;
}

int bn_add_word(BigNum* a, BN_ULONG w) {
  if (w == 0) return 1;
  if (BN_is_zero(a)) return bn_set_word(a, w);
  // For negative a, a + w = -(|a| - w): subtract from the magnitude, then flip the sign unless the
  // result is zero. Example: -3 + 5 gives -2, flipped to 2.
  if (a->neg) {
    a->neg = 0;
    int i = bn_sub_word(a, w);
    if (!BN_is_zero(a)) a->neg = !a->neg;
    return i;
  }
  int i = 0;
  // The sum wrapped exactly when l < w, which carries 1 into the next word. The loop stops once
  // nothing is carried.
  for (; w != 0 && i < a->width; i++) {
    BN_ULONG l = a->d[i] + w;
    a->d[i] = l;
    w = (w > l) ? 1 : 0;
  }
  if (w && i == a->width) {
    if (!bn_expand_words(a, static_cast<size_t>(a->width) + 1)) return 0;
    a->width++;
    a->d[i] = w;
  }
  return 1;
}

int bn_sub_word(BigNum* a, BN_ULONG w) {
  if (w == 0) return 1;
  if (BN_is_zero(a)) {
    if (!bn_set_word(a, w)) return 0;
    a->neg = 1;
    return 1;
  }
  if (a->neg) {
    a->neg = 0;
    int i = bn_add_word(a, w);
    a->neg = 1;
    return i;
  }
  // A one-word magnitude below w changes sign: 3 - 5 becomes -(5 - 3).
  if (bn_minimal_width(a) == 1 && a->d[0] < w) {
    a->d[0] = w - a->d[0];
    a->neg = 1;
    return 1;
  }
  int i = 0;
  // From here |a| >= w, so the borrow chain ends within the width. Example: {0, 1} - 1 gives {2^64
  // - 1, 0}, and the width then drops to 1.
  for (;;) {
    if (a->d[i] >= w) {
      a->d[i] -= w;
      break;
    }
    a->d[i] -= w;
    i++;
    w = 1;
  }
  if (a->d[i] == 0 && i == a->width - 1) a->width--;
  return 1;
}

// ---- Shifts and bits --------------------------------------------------------------------------

int bn_lshift(BigNum* r, const BigNum* a, int n) {
  if (n < 0) {
    BN_PUSH(BN_R_NEGATIVE_NUMBER);
    return 0;
  }
  // Example: n = 70 gives nw = 1, lb = 6 and rb = 58.
  int nw = n / 64;
  int lb = n % 64;
  int rb = 64 - lb;
  int aw = a->width;
  if (!bn_expand_words(r, static_cast<size_t>(aw) + static_cast<size_t>(nw) + 1)) return 0;
  r->neg = a->neg;
  BN_ULONG* t = r->d;
  const BN_ULONG* f = a->d;
  // The spare top word is cleared first because the shift loop ORs into it.
  t[aw + nw] = 0;
  // A bit shift of 0 gets its own loop because l >> rb would shift by 64, which is undefined.
  if (lb == 0) {
    for (int i = aw - 1; i >= 0; i--) t[nw + i] = f[i];
  } else {
    // Working from the top down, each t[nw + i + 1] is set one step earlier before its high bits
    // are ORed in. Each word of a is also read before r overwrites it when both share storage.
    for (int i = aw - 1; i >= 0; i--) {
      BN_ULONG l = f[i];
      t[nw + i + 1] |= l >> rb;
      t[nw + i] = l << lb;
    }
  }
  for (int i = 0; i < nw; i++) t[i] = 0;
  r->width = aw + nw + 1;
  bn_set_minimal_width(r);
  return 1;
}

// When r is a distinct record it takes a's sign and width, and when r is a they stay as they are.
// Either way there is room for the carried-out bit.
int bn_lshift1(BigNum* r, const BigNum* a) {
  if (r != a) {
    r->neg = a->neg;
    if (!bn_expand_words(r, static_cast<size_t>(a->width) + 1)) return 0;
    r->width = a->width;
  } else {
    if (!bn_expand_words(r, static_cast<size_t>(a->width) + 1)) return 0;
  }
  const BN_ULONG* ap = a->d;
  BN_ULONG* rp = r->d;
  BN_ULONG c = 0;
  int width = a->width;
  for (int i = 0; i < width; i++) {
    BN_ULONG t = ap[i];
    rp[i] = (t << 1) | c;
    c = t >> 63;
  }
  // Only a carried-out bit extends the width; the result is otherwise not trimmed.
  if (c) {
    rp[width] = 1;
    r->width = width + 1;
  }
  return 1;
}

int bn_rshift(BigNum* r, const BigNum* a, int n) {
  if (n < 0) {
    BN_PUSH(BN_R_NEGATIVE_NUMBER);
    return 0;
  }
  // After the shift, r takes a's sign and width and is then trimmed, so 1 >> 1 gives zero with
  // sign 0.
  if (!bn_expand_words(r, static_cast<size_t>(a->width))) return 0;
  bn_rshift_words(r->d, a->d, static_cast<unsigned>(n), static_cast<size_t>(a->width));
  r->neg = a->neg;
  r->width = a->width;
  bn_set_minimal_width(r);
  return 1;
}

int bn_rshift1(BigNum* r, const BigNum* a) { return bn_rshift(r, a, 1); }

int bn_set_bit(BigNum* a, int n) {
  if (n < 0) return 0;
  int i = n / 64;
  int j = n % 64;
  // Example: n = 130 selects word 2, bit 2. Words up to the new top are zeroed because a
  // large-enough array may hold stale data.
  if (a->width <= i) {
    if (!bn_expand_words(a, static_cast<size_t>(i) + 1)) return 0;
    for (int k = a->width; k < i + 1; k++) a->d[k] = 0;
    a->width = i + 1;
  }
  a->d[i] |= BN_ULONG{1} << j;
  return 1;
}

int bn_clear_bit(BigNum* a, int n) {
  if (n < 0) return 0;
  int i = n / 64;
  int j = n % 64;
  // A bit beyond the width returns 0 even though it is already clear. Clearing a bit may leave
  // high zero words, hence the trim.
  if (a->width <= i) return 0;
  a->d[i] &= ~(BN_ULONG{1} << j);
  bn_set_minimal_width(a);
  return 1;
}

int bn_is_bit_set(const BigNum* a, int n) {
  if (n < 0) return 0;
  int i = n / 64;
  int j = n % 64;
  if (a->width <= i) return 0;
  return static_cast<int>((a->d[i] >> j) & 1);
}

int bn_mask_bits(BigNum* a, int n) {
  if (n < 0) return 0;
  int w = n / 64;
  int b = n % 64;
  // Example: n = 70 keeps word 0 and the low 6 bits of word 1. When n reaches past the width,
  // nothing changes.
  if (w >= a->width) return 1;
  if (b == 0) {
    a->width = w;
  } else {
    a->width = w + 1;
    a->d[w] &= ~(~BN_ULONG{0} << b);
  }
  bn_set_minimal_width(a);
  return 1;
}

int bn_count_low_zero_bits(const BigNum* a) {
  // Every word is visited with masks, so the time depends only on the width; zero yields 0.
  BN_ULONG ret = 0;
  BN_ULONG saw_nonzero = 0;
  for (int i = 0; i < a->width; i++) {
    BN_ULONG nonzero = ct_is_nonzero_w(a->d[i]);
    BN_ULONG first_nonzero = ~saw_nonzero & nonzero;
    saw_nonzero |= nonzero;
    // Trailing zeros of the word with masks: isolate the lowest set bit, then count.
    BN_ULONG w = a->d[i];
    // first_nonzero is all ones only at the first nonzero word, so only its count lands in ret.
    // Example: {0, 8} gives low = 8, bits = 3 and ret = 64 + 3 = 67.
    BN_ULONG low = w & (0 - w);
    BN_ULONG bits = bn_word_bits(low) - 1;  // position of the lowest set bit
    ret |= first_nonzero & (static_cast<BN_ULONG>(i) * 64 + bits);
  }
  return static_cast<int>(ret);
}

}  // namespace crypto
