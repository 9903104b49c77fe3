// Modular exponentiation beside OpenSSL's libcrypto in the same run: the constant-time form with
// a full-width secret exponent (2048 and 4096 bits) and the RSA public operation (e = 65537).
#include <benchmark/benchmark.h>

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

void BM_Ours(benchmark::State& state, int bits, bool consttime) {
  Operands o = make_operands(bits, !consttime);
  BigNum* m = crypto::bn_from_be_bytes(o.m.data(), o.m.size(), nullptr);
  BigNum* a = crypto::bn_from_be_bytes(o.a.data(), o.a.size(), nullptr);
  BigNum* p = crypto::bn_from_be_bytes(o.p.data(), o.p.size(), nullptr);
  BigNum* r = crypto::bignum_new();
  crypto::BnCtx* ctx = crypto::bn_ctx_new();
  crypto::MontCtx* mont = crypto::mont_ctx_new_for_modulus(m, ctx);
  for (auto _ : state) {
    int ok = consttime ? crypto::bn_mod_exp_mont_consttime(r, a, p, m, ctx, mont)
                       : crypto::bn_mod_exp_mont(r, a, p, m, ctx, mont);
    benchmark::DoNotOptimize(ok);
  }
  state.SetLabel(crypto::bn_mont_impl_name(static_cast<size_t>(bits / 64)));
  crypto::mont_ctx_free(mont);
  crypto::bn_ctx_free(ctx);
  for (BigNum* x : {m, a, p, r}) crypto::bignum_free(x);
}

// The two halves of a CRT private-key operation: two constant-time exponentiations of bits each.
void BM_OursDual(benchmark::State& state, int bits) {
  Operands o1 = make_operands(bits, false), o2 = make_operands(bits + 1, false);
  auto load = [](const std::vector<uint8_t>& v) {
    return crypto::bn_from_be_bytes(v.data(), v.size(), nullptr);
  };
  BigNum *m1 = load(o1.m), *a1 = load(o1.a), *p1 = load(o1.p), *r1 = crypto::bignum_new();
  BigNum *m2 = load(o2.m), *a2 = load(o2.a), *p2 = load(o2.p), *r2 = crypto::bignum_new();
  crypto::BnCtx* ctx = crypto::bn_ctx_new();
  crypto::MontCtx* mont1 = crypto::mont_ctx_new_for_modulus(m1, ctx);
  crypto::MontCtx* mont2 = crypto::mont_ctx_new_for_modulus(m2, ctx);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        crypto::bn_mod_exp_mont_consttime_x2(r1, a1, p1, m1, mont1, r2, a2, p2, m2, mont2, ctx));
  }
  crypto::mont_ctx_free(mont1);
  crypto::mont_ctx_free(mont2);
  crypto::bn_ctx_free(ctx);
  for (BigNum* x : {m1, a1, p1, r1, m2, a2, p2, r2}) crypto::bignum_free(x);
}

void BM_OpenSslDual(benchmark::State& state, int bits) {
  Operands o1 = make_operands(bits, false), o2 = make_operands(bits + 1, false);
  OpenSslExp* e1 = openssl_exp_new(o1.m, o1.a, o1.p, true);
  OpenSslExp* e2 = openssl_exp_new(o2.m, o2.a, o2.p, true);
  for (auto _ : state) {
    benchmark::DoNotOptimize(openssl_exp_run(e1));
    benchmark::DoNotOptimize(openssl_exp_run(e2));
  }
  openssl_exp_free(e1);
  openssl_exp_free(e2);
}

void BM_OpenSsl(benchmark::State& state, int bits, bool consttime) {
  Operands o = make_operands(bits, !consttime);
  OpenSslExp* peer = openssl_exp_new(o.m, o.a, o.p, consttime);
  for (auto _ : state) benchmark::DoNotOptimize(openssl_exp_run(peer));
  openssl_exp_free(peer);
}

// Collects the CPU time per operation of every round (repetition) of every benchmark.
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
    benchmark::RegisterBenchmark((std::string("ours/") + p.metric).c_str(), BM_Ours, p.bits,
                                 p.consttime)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((std::string("openssl/") + p.metric).c_str(), BM_OpenSsl, p.bits,
                                 p.consttime)
        ->Unit(benchmark::kMicrosecond);
  }
  for (int bits : {1024, 2048}) {
    std::string metric = "modexp_consttime_dual_" + std::to_string(bits);
    benchmark::RegisterBenchmark(("ours/" + metric).c_str(), BM_OursDual, bits)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("openssl/" + metric).c_str(), BM_OpenSslDual, bits)
        ->Unit(benchmark::kMicrosecond);
  }
  bench::CpuTimeRatioReporter reporter;
  bench::run_interleaved(argc, argv, 3, reporter);
  // OpenSSL's CPU time over ours, round by round (1.0 = as fast; the machine is shared).
  auto ratio = [&](const std::string& m) { reporter.print_ratio(m, "ours/" + m, "openssl/" + m); };
  for (const Pair& p : pairs) ratio(p.metric);
  ratio("modexp_consttime_dual_1024");
  ratio("modexp_consttime_dual_2048");
  benchmark::Shutdown();
  return 0;
}
