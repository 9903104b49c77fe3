// Modular exponentiation beside OpenSSL's libcrypto in the same run: the constant-time form with
// a full-width secret exponent (2048 and 4096 bits) and the RSA public operation (e = 65537).
// Each comparison is a paired benchmark (common/paired.h): ours and the peer take turns of about
// a millisecond (at least one call), the order swapped every pair, and a round's ratio is the
// median over its pairs: the peer's time over ours (above 1 means faster than the peer).
#include <benchmark/benchmark.h>

#include "common/paired.h"
#include "common/rounds.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "crypto/bn/bignum.h"
#include "crypto/bn/mont.h"
#include "crypto_bn/openssl_peer.h"

namespace {

using crypto::BigNum;
using crypto::BN_ULONG;

struct Operands {
  std::vector<uint8_t> m, a, p;
};

Operands make_operands(int bits, bool public_exponent) {
  std::mt19937_64 rng(static_cast<uint64_t>(bits) * 7 + (public_exponent ? 1 : 0));
  size_t len = static_cast<size_t>(bits / 8);
  Operands o;
  o.m.resize(len);
  o.a.resize(len);
  for (auto& b : o.m) b = static_cast<uint8_t>(rng());
  for (auto& b : o.a) b = static_cast<uint8_t>(rng());
  o.m[0] |= 0x80;
  o.m[len - 1] |= 1;
  o.a[0] &= 0x7f;  // below m
  if (public_exponent) {
    o.p = {0x01, 0x00, 0x01};
  } else {
    o.p.resize(len);
    for (auto& b : o.p) b = static_cast<uint8_t>(rng());
  }
  return o;
}

void BM_Pair(benchmark::State& state, int bits, bool consttime) {
  Operands o = make_operands(bits, !consttime);
  BigNum* m = crypto::bn_from_be_bytes(o.m.data(), o.m.size(), nullptr);
  BigNum* a = crypto::bn_from_be_bytes(o.a.data(), o.a.size(), nullptr);
  BigNum* p = crypto::bn_from_be_bytes(o.p.data(), o.p.size(), nullptr);
  BigNum* r = crypto::bignum_new();
  crypto::BnCtx* ctx = crypto::bn_ctx_new();
  crypto::MontCtx* mont = crypto::mont_ctx_new_for_modulus(m, ctx);
  OpenSslExp* peer = openssl_exp_new(o.m, o.a, o.p, consttime);
  auto ours_op = [&] {
    int ok = consttime ? crypto::bn_mod_exp_mont_consttime(r, a, p, m, ctx, mont)
                       : crypto::bn_mod_exp_mont(r, a, p, m, ctx, mont);
    benchmark::DoNotOptimize(ok);
  };
  auto peer_op = [&] { benchmark::DoNotOptimize(openssl_exp_run(peer)); };
  bench::run_paired(state, bench::paired_batch(ours_op, peer_op, 1e-3), ours_op, peer_op);
  state.SetLabel(crypto::bn_mont_impl_name(static_cast<size_t>(bits / 64)));
  openssl_exp_free(peer);
  crypto::mont_ctx_free(mont);
  crypto::bn_ctx_free(ctx);
  for (BigNum* x : {m, a, p, r}) crypto::bignum_free(x);
}

// The two halves of a CRT private-key operation: two constant-time exponentiations of bits each.
void BM_PairDual(benchmark::State& state, int bits) {
  Operands o1 = make_operands(bits, false), o2 = make_operands(bits + 1, false);
  auto load = [](const std::vector<uint8_t>& v) {
    return crypto::bn_from_be_bytes(v.data(), v.size(), nullptr);
  };
  BigNum *m1 = load(o1.m), *a1 = load(o1.a), *p1 = load(o1.p), *r1 = crypto::bignum_new();
  BigNum *m2 = load(o2.m), *a2 = load(o2.a), *p2 = load(o2.p), *r2 = crypto::bignum_new();
  crypto::BnCtx* ctx = crypto::bn_ctx_new();
  crypto::MontCtx* mont1 = crypto::mont_ctx_new_for_modulus(m1, ctx);
  crypto::MontCtx* mont2 = crypto::mont_ctx_new_for_modulus(m2, ctx);
  OpenSslExp* e1 = openssl_exp_new(o1.m, o1.a, o1.p, true);
  OpenSslExp* e2 = openssl_exp_new(o2.m, o2.a, o2.p, true);
  auto ours_op = [&] {
    benchmark::DoNotOptimize(
        crypto::bn_mod_exp_mont_consttime_x2(r1, a1, p1, m1, mont1, r2, a2, p2, m2, mont2, ctx));
  };
  auto peer_op = [&] {
    benchmark::DoNotOptimize(openssl_exp_run(e1));
    benchmark::DoNotOptimize(openssl_exp_run(e2));
  };
  bench::run_paired(state, bench::paired_batch(ours_op, peer_op, 1e-3), ours_op, peer_op);
  openssl_exp_free(e1);
  openssl_exp_free(e2);
  crypto::mont_ctx_free(mont1);
  crypto::mont_ctx_free(mont2);
  crypto::bn_ctx_free(ctx);
  for (BigNum* x : {m1, a1, p1, r1, m2, a2, p2, r2}) crypto::bignum_free(x);
}

}  // namespace

int main(int argc, char** argv) {
  struct Pair {
    const char* metric;
    int bits;
    bool consttime;
  } pairs[] = {{"modexp_consttime_2048", 2048, true},
               {"modexp_consttime_4096", 4096, true},
               {"rsa_public_2048", 2048, false},
               {"rsa_public_4096", 4096, false}};
  for (const Pair& p : pairs) {
    benchmark::RegisterBenchmark((std::string("pair/") + p.metric).c_str(), BM_Pair, p.bits,
                                 p.consttime)
        ->Unit(benchmark::kMicrosecond);
  }
  for (int bits : {1024, 2048}) {
    std::string metric = "modexp_consttime_dual_" + std::to_string(bits);
    benchmark::RegisterBenchmark(("pair/" + metric).c_str(), BM_PairDual, bits)
        ->Unit(benchmark::kMicrosecond);
  }
  bench::PairedRatioReporter reporter;
  // Nine rounds: on a shared machine a slow phase can take two of five rounds.
  bench::run_interleaved(argc, argv, 9, reporter);
  for (const Pair& p : pairs) reporter.print_ratio(p.metric, std::string("pair/") + p.metric);
  for (const char* m : {"modexp_consttime_dual_1024", "modexp_consttime_dual_2048"}) {
    reporter.print_ratio(m, std::string("pair/") + m);
  }
  benchmark::Shutdown();
  return 0;
}
