// Constant-time check of the secret-input routines, run under valgrind memcheck: the secrets are
// marked undefined, so any branch or memory address that depends on them is reported as a use of
// uninitialised data (the run then exits non-zero). Results are marked defined before they are
// checked. With the argument "selftest" the program branches on a secret on purpose, so that run
// must be flagged.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "crypto/bn/bignum.h"
#include "crypto/bn/bn_codec.h"
#include "crypto/bn/internal/mont_kernels.h"
#include "crypto/bn/internal/words.h"
#include "crypto/bn/mont.h"
#include "crypto/bn/number_theory.h"
#include "crypto/core/ct.h"

namespace {

using namespace crypto;

std::mt19937_64 g_rng(99);

void secret(const void* p, size_t n) { crypto::ct::poison(p, n); }
void reveal(const void* p, size_t n) { crypto::ct::unpoison(p, n); }
void secret_bn(const BigNum* bn) {
  secret(bn->d, sizeof(BN_ULONG) * static_cast<size_t>(bn->width));
}
void reveal_bn(const BigNum* bn) {
  reveal(bn->d, sizeof(BN_ULONG) * static_cast<size_t>(bn->dmax));
}

int g_failures = 0;
void expect(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "FAILED: %s\n", what);
    g_failures++;
  }
}

BigNum* random_bn(int words, bool odd, bool top) {
  BigNum* bn = bignum_new();
  std::vector<BN_ULONG> w(static_cast<size_t>(words));
  for (auto& x : w) x = g_rng();
  if (odd) w[0] |= 1;
  if (top) w.back() |= BN_ULONG{1} << 63;
  bn_set_words(bn, w.data(), w.size());
  return bn;
}

void check_kernels() {
  for (size_t num : {4, 8, 12, 16, 32}) {
    std::vector<BN_ULONG> n(num), a(num), b(num), r(num), table(32 * num);
    for (size_t i = 0; i < num; i++) {
      n[i] = g_rng();
      a[i] = g_rng();
      b[i] = g_rng();
    }
    n[0] |= 1;
    n[num - 1] |= BN_ULONG{1} << 63;
    a[num - 1] >>= 1;
    b[num - 1] >>= 1;
    for (auto& x : table) x = g_rng() >> 1;
    size_t power = g_rng() % 32;
    secret(n.data(), num * 8);
    secret(a.data(), num * 8);
    secret(b.data(), num * 8);
    secret(table.data(), table.size() * 8);
    secret(&power, sizeof(power));
    BN_ULONG n0[2] = {bn_mont_n0(n[0]), 0};
    bn_mont_mul_words_dispatch(r.data(), a.data(), b.data(), n.data(), n0, num);
    bn_mont_mul_words_dispatch(r.data(), r.data(), r.data(), n.data(), n0, num);
    bn_mont_mul_words(r.data(), a.data(), b.data(), n.data(), n0, num);
    bn_power_table_store(a.data(), num, table.data(), 3);
    bn_power_table_load_ct(r.data(), num, table.data(), power);
    bn_mont_mul_table_entry(r.data(), a.data(), table.data(), n.data(), n0, num, power);
    if (num % 8 == 0) {
      bn_mont_sqr5_mul_table_entry(r.data(), a.data(), table.data(), n.data(), n0, num, power);
    }
    reveal(r.data(), num * 8);
  }
}

void check_exponentiation() {
  BnCtx* ctx = bn_ctx_new();
  for (int w : {1, 12, 16, 32}) {
    BigNum* m = random_bn(w, true, true);
    BigNum* a = random_bn(w, false, false);
    a->d[w - 1] >>= 1;
    BigNum* p = random_bn(w, false, false);
    BigNum* r = bignum_new();
    BigNum* check = bignum_new();
    MontCtx* mont = mont_ctx_new_ct(m, ctx);
    // The exponent and the base are secret; the base's check against the modulus is public.
    secret_bn(p);
    secret_bn(a);
    expect(bn_mod_exp_mont_consttime(r, a, p, m, ctx, mont), "consttime exp");
    reveal_bn(r);
    reveal_bn(p);
    reveal_bn(a);
    expect(bn_mod_exp_mont(check, a, p, m, ctx, mont) && BN_cmp(r, check) == 0,
           "consttime exp agrees");
    mont_ctx_free(mont);
    for (BigNum* x : {m, a, p, r, check}) bignum_free(x);
  }
  bn_ctx_free(ctx);
}

void check_modular_and_number_theory() {
  BnCtx* ctx = bn_ctx_new();
  BigNum* m = random_bn(4, true, true);
  BigNum* a = random_bn(4, false, false);
  BigNum* b = random_bn(4, false, false);
  a->d[3] >>= 1;
  b->d[3] >>= 1;
  BigNum* r = bignum_new();
  BigNum* q = bignum_new();
  secret_bn(a);
  secret_bn(b);
  expect(bn_mod_add_ct(r, a, b, m, ctx), "mod add");
  expect(bn_mod_sub_ct(r, a, b, m, ctx), "mod sub");
  expect(bn_mod_lshift_ct(r, a, 5, m, ctx), "mod lshift");
  uint16_t rem = bn_mod_u16_ct(a, 8161);
  reveal(&rem, sizeof(rem));
  int cmp = BN_ucmp(a, b);
  reveal(&cmp, sizeof(cmp));
  int eq = bn_equal_ct(a, b);
  reveal(&eq, sizeof(eq));
  int tz = bn_count_low_zero_bits(a);
  reveal(&tz, sizeof(tz));
  unsigned shift = static_cast<unsigned>(g_rng() % 200);
  secret(&shift, sizeof(shift));
  expect(bn_rshift_secret_shift(r, a, shift, ctx), "secret shift");
  expect(bn_div_ct(q, r, a, m, BN_num_bits(m), ctx), "div ct");
  unsigned gcd_shift = 0;
  expect(bn_gcd_ct(r, &gcd_shift, a, b, ctx), "gcd ct");
  reveal(&gcd_shift, sizeof(gcd_shift));
  int no_inverse = 0;
  // The inverse modulo a public odd modulus; whether it exists is public.
  bn_mod_inverse_ct(r, &no_inverse, a, m, ctx);
  reveal_bn(r);
  reveal_bn(q);
  reveal_bn(a);
  reveal_bn(b);
  for (BigNum* x : {m, a, b, r, q}) bignum_free(x);
  bn_ctx_free(ctx);
}

// Branches on a secret on purpose: valgrind must report it.
int selftest() {
  BN_ULONG x = g_rng();
  secret(&x, sizeof(x));
  volatile int out = 0;
  if (x & 1) out = 1;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "selftest") {
    selftest();
    return 0;
  }
  check_kernels();
  check_exponentiation();
  check_modular_and_number_theory();
  if (g_failures != 0) return 1;
  std::printf("constant-time checks done\n");
  return 0;
}
