// Curve operations beside OpenSSL's libcrypto in the same run: P-256 ECDSA sign (RFC 6979 and
// hedged) and verify, ECDH on P-256, P-384 and P-521, P-384 and P-521 ECDSA, X25519,
// Ed25519 sign and verify.
#include <benchmark/benchmark.h>

#include "common/rounds.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "crypto/curve25519/curve25519.h"
#include "crypto/digest/digest.h"
#include "crypto/ec/ec.h"
#include "crypto_ec/openssl_peer.h"

namespace {

using namespace crypto;

void BM_EcdsaSign(benchmark::State& state, const EcGroup* (*group)(), bool deterministic) {
  EcKey key;
  ec_key_generate(&key, group());
  std::vector<uint8_t> digest(32, 0x42);
  EcdsaSignature sig;
  for (auto _ : state) {
    int ok = deterministic
                 ? ecdsa_sign_deterministic(&key, md_sha256(), digest.data(), digest.size(), &sig)
                 : ecdsa_sign_digest(&key, digest.data(), digest.size(), &sig);
    benchmark::DoNotOptimize(ok);
  }
}

void BM_EcdsaVerify(benchmark::State& state, const EcGroup* (*group)()) {
  EcKey key;
  ec_key_generate(&key, group());
  std::vector<uint8_t> digest(32, 0x42);
  EcdsaSignature sig;
  ecdsa_sign_digest(&key, digest.data(), digest.size(), &sig);
  for (auto _ : state) {
    benchmark::DoNotOptimize(ecdsa_verify_digest(&key, digest.data(), digest.size(), &sig));
  }
}

// The g G + s P step of P-256 verification: the public-input pass against what it replaced, two
// constant-time multiplications and an addition.
void BM_P256Pair(benchmark::State& state, bool public_pass) {
  const EcGroup* g = ec_group_p256();
  EcKey key;
  ec_key_generate(&key, g);
  EcScalar u1{}, u2{};
  for (int i = 0; i < 4; i++) {
    u1.words[i] = 0x0123456789abcdefull * (i + 3);
    u2.words[i] = 0xfedcba9876543210ull * (i + 5);
  }
  u1.words[3] >>= 1;
  u2.words[3] >>= 1;
  EcJacobian out, a, b;
  for (auto _ : state) {
    if (public_pass) {
      ec_point_mul_public(g, &out, &u1, &key.pub, &u2);
    } else {
      ec_point_mul_base(g, &a, &u1);
      ec_point_mul(g, &b, &key.pub, &u2);
      ec_point_add_jacobian(&g->mont, &out, &a, &b);
    }
    benchmark::DoNotOptimize(out);
  }
}

void BM_Ecdh(benchmark::State& state, const EcGroup* (*group)()) {
  EcKey a, b;
  ec_key_generate(&a, group());
  ec_key_generate(&b, group());
  uint8_t out[EC_MAX_BYTES];
  size_t len;
  for (auto _ : state) {
    benchmark::DoNotOptimize(ecdh_compute_shared(&a, &b.pub, out, sizeof(out), &len));
  }
}

void BM_X25519(benchmark::State& state) {
  uint8_t a_pub[32], a_priv[32], b_pub[32], b_priv[32], out[32];
  x25519_generate_key_pair(a_pub, a_priv);
  x25519_generate_key_pair(b_pub, b_priv);
  for (auto _ : state) benchmark::DoNotOptimize(x25519_compute_shared(out, a_priv, b_pub));
}

void BM_Ed25519(benchmark::State& state, bool sign) {
  uint8_t pub[32], priv[64], sig[64];
  ed25519_generate_key_pair(pub, priv);
  std::vector<uint8_t> msg(32, 0x42);
  ed25519_sign_message(Ed25519Variant::kPure, sig, msg.data(), msg.size(), priv, nullptr, 0);
  for (auto _ : state) {
    int ok = sign ? ed25519_sign_message(Ed25519Variant::kPure, sig, msg.data(), msg.size(), priv,
                                         nullptr, 0)
                  : ed25519_verify_signature(Ed25519Variant::kPure, msg.data(), msg.size(), sig,
                                             pub, nullptr, 0);
    benchmark::DoNotOptimize(ok);
  }
}

void BM_OpenSsl(benchmark::State& state, const char* op, const char* curve) {
  OpenSslCurveOp* o = openssl_curve_op_new(op, curve);
  for (auto _ : state) benchmark::DoNotOptimize(openssl_curve_op_run(o));
  openssl_curve_op_free(o);
}

// Collects the CPU time per operation of every round (repetition) of every benchmark.
}  // namespace

int main(int argc, char** argv) {
  auto reg = [](const std::string& name, auto&& fn, auto... args) {
    benchmark::RegisterBenchmark(name.c_str(), fn, args...)->Unit(benchmark::kMicrosecond);
  };
  reg("ours/p256_ecdsa_sign", BM_EcdsaSign, ec_group_p256, true);
  reg("ours/p256_ecdsa_sign_hedged", BM_EcdsaSign, ec_group_p256, false);
  reg("openssl/p256_ecdsa_sign", BM_OpenSsl, "ecdsa_sign", "P-256");
  reg("ours/p256_ecdsa_verify", BM_EcdsaVerify, ec_group_p256);
  reg("openssl/p256_ecdsa_verify", BM_OpenSsl, "ecdsa_verify", "P-256");
  reg("ours/p256_pair_public", BM_P256Pair, true);
  reg("ours/p256_pair_two_ct", BM_P256Pair, false);
  reg("ours/p256_ecdh", BM_Ecdh, ec_group_p256);
  reg("openssl/p256_ecdh", BM_OpenSsl, "ecdh", "P-256");
  reg("ours/p384_ecdh", BM_Ecdh, ec_group_p384);
  reg("openssl/p384_ecdh", BM_OpenSsl, "ecdh", "P-384");
  reg("ours/p384_ecdsa_sign", BM_EcdsaSign, ec_group_p384, true);
  reg("openssl/p384_ecdsa_sign", BM_OpenSsl, "ecdsa_sign", "P-384");
  reg("ours/p384_ecdsa_verify", BM_EcdsaVerify, ec_group_p384);
  reg("openssl/p384_ecdsa_verify", BM_OpenSsl, "ecdsa_verify", "P-384");
  reg("ours/p521_ecdh", BM_Ecdh, ec_group_p521);
  reg("openssl/p521_ecdh", BM_OpenSsl, "ecdh", "P-521");
  reg("ours/p521_ecdsa_sign", BM_EcdsaSign, ec_group_p521, true);
  reg("openssl/p521_ecdsa_sign", BM_OpenSsl, "ecdsa_sign", "P-521");
  reg("ours/p521_ecdsa_verify", BM_EcdsaVerify, ec_group_p521);
  reg("openssl/p521_ecdsa_verify", BM_OpenSsl, "ecdsa_verify", "P-521");
  reg("ours/x25519", BM_X25519);
  reg("openssl/x25519", BM_OpenSsl, "x25519", nullptr);
  reg("ours/ed25519_sign", BM_Ed25519, true);
  reg("openssl/ed25519_sign", BM_OpenSsl, "ed25519_sign", nullptr);
  reg("ours/ed25519_verify", BM_Ed25519, false);
  reg("openssl/ed25519_verify", BM_OpenSsl, "ed25519_verify", nullptr);
  bench::CpuTimeRatioReporter reporter;
  bench::run_interleaved(argc, argv, 3, reporter);
  // Throughput ratios over CPU time (the machine is shared): ours / OpenSSL (1.0 = as fast).
  for (const char* metric : {"p256_ecdsa_sign", "p256_ecdsa_verify", "p256_ecdh", "p384_ecdh",
                             "p384_ecdsa_sign", "p384_ecdsa_verify", "p521_ecdh", "p521_ecdsa_sign",
                             "p521_ecdsa_verify", "x25519", "ed25519_sign", "ed25519_verify"}) {
    reporter.print_ratio(metric, std::string("ours/") + metric, std::string("openssl/") + metric);
  }
  // The verification pass against the two constant-time multiplications it replaced.
  reporter.print_ratio("p256_pair_public_vs_two_ct", "ours/p256_pair_public",
                       "ours/p256_pair_two_ct");
  benchmark::Shutdown();
  return 0;
}
