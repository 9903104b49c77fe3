// Curve operations beside OpenSSL's libcrypto in the same run: P-256 ECDSA sign (RFC 6979) and
// verify, ECDH on P-256, P-384 and P-521, P-384 and P-521 ECDSA, X25519, Ed25519 sign and verify.
// Each comparison is a paired benchmark (common/paired.h): ours and the peer take turns of about
// 100 microseconds, the order swapped every pair, and a round's ratio is the median over its
// pairs. After the table one line per comparison: "ratio <metric> <median> min <min> max <max>
// rounds <n>", the peer's time over ours round by round (above 1 means faster than the peer).
#include <benchmark/benchmark.h>

#include "common/paired.h"
#include "common/rounds.h"

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "crypto/curve25519/curve25519.h"
#include "crypto/digest/digest.h"
#include "crypto/ec/ec.h"
#include "crypto_ec/openssl_peer.h"

namespace {

using namespace crypto;

using Op = std::function<void()>;

Op ours_ecdsa_sign(const EcGroup* group, bool deterministic) {
  struct S {
    EcKey key;
    std::vector<uint8_t> digest = std::vector<uint8_t>(32, 0x42);
    EcdsaSignature sig;
  };
  auto s = std::make_shared<S>();
  ec_key_generate(&s->key, group);
  return [s, deterministic] {
    int ok = deterministic
                 ? ecdsa_sign_deterministic(&s->key, md_sha256(), s->digest.data(),
                                            s->digest.size(), &s->sig)
                 : ecdsa_sign_digest(&s->key, s->digest.data(), s->digest.size(), &s->sig);
    benchmark::DoNotOptimize(ok);
  };
}

Op ours_ecdsa_verify(const EcGroup* group) {
  struct S {
    EcKey key;
    std::vector<uint8_t> digest = std::vector<uint8_t>(32, 0x42);
    EcdsaSignature sig;
  };
  auto s = std::make_shared<S>();
  ec_key_generate(&s->key, group);
  ecdsa_sign_digest(&s->key, s->digest.data(), s->digest.size(), &s->sig);
  return [s] {
    benchmark::DoNotOptimize(
        ecdsa_verify_digest(&s->key, s->digest.data(), s->digest.size(), &s->sig));
  };
}

// The g G + s P step of P-256 verification: the public-input pass, or what it replaced, two
// constant-time multiplications and an addition.
Op ours_p256_pair(bool public_pass) {
  struct S {
    EcKey key;
    EcScalar u1{}, u2{};
    EcJacobian out, a, b;
  };
  auto s = std::make_shared<S>();
  const EcGroup* g = ec_group_p256();
  ec_key_generate(&s->key, g);
  for (int i = 0; i < 4; i++) {
    s->u1.words[i] = 0x0123456789abcdefull * (i + 3);
    s->u2.words[i] = 0xfedcba9876543210ull * (i + 5);
  }
  s->u1.words[3] >>= 1;
  s->u2.words[3] >>= 1;
  return [s, g, public_pass] {
    if (public_pass) {
      ec_point_mul_public(g, &s->out, &s->u1, &s->key.pub, &s->u2);
    } else {
      ec_point_mul_base(g, &s->a, &s->u1);
      ec_point_mul(g, &s->b, &s->key.pub, &s->u2);
      ec_point_add_jacobian(&g->mont, &s->out, &s->a, &s->b);
    }
    benchmark::DoNotOptimize(s->out);
  };
}

Op ours_ecdh(const EcGroup* group) {
  struct S {
    EcKey a, b;
    uint8_t out[EC_MAX_BYTES];
    size_t len;
  };
  auto s = std::make_shared<S>();
  ec_key_generate(&s->a, group);
  ec_key_generate(&s->b, group);
  return [s] {
    benchmark::DoNotOptimize(
        ecdh_compute_shared(&s->a, &s->b.pub, s->out, sizeof(s->out), &s->len));
  };
}

Op ours_x25519() {
  struct S {
    uint8_t a_pub[32], a_priv[32], b_pub[32], b_priv[32], out[32];
  };
  auto s = std::make_shared<S>();
  x25519_generate_key_pair(s->a_pub, s->a_priv);
  x25519_generate_key_pair(s->b_pub, s->b_priv);
  return [s] { benchmark::DoNotOptimize(x25519_compute_shared(s->out, s->a_priv, s->b_pub)); };
}

Op ours_ed25519(bool sign) {
  struct S {
    uint8_t pub[32], priv[64], sig[64];
    std::vector<uint8_t> msg = std::vector<uint8_t>(32, 0x42);
  };
  auto s = std::make_shared<S>();
  ed25519_generate_key_pair(s->pub, s->priv);
  ed25519_sign_message(Ed25519Variant::kPure, s->sig, s->msg.data(), s->msg.size(), s->priv,
                       nullptr, 0);
  return [s, sign] {
    int ok = sign ? ed25519_sign_message(Ed25519Variant::kPure, s->sig, s->msg.data(),
                                         s->msg.size(), s->priv, nullptr, 0)
                  : ed25519_verify_signature(Ed25519Variant::kPure, s->msg.data(), s->msg.size(),
                                             s->sig, s->pub, nullptr, 0);
    benchmark::DoNotOptimize(ok);
  };
}

Op peer_op(const char* op, const char* curve) {
  std::shared_ptr<OpenSslCurveOp> o(openssl_curve_op_new(op, curve), openssl_curve_op_free);
  return [o] { benchmark::DoNotOptimize(openssl_curve_op_run(o.get())); };
}

// One round: both sides set up, then pairs of turns of about 100 microseconds each.
void BM_Pair(benchmark::State& st, const std::function<Op()>& make_ours,
             const std::function<Op()>& make_peer) {
  Op ours = make_ours(), peer = make_peer();
  bench::run_paired(st, bench::paired_batch(ours, peer, 100e-6), ours, peer);
}

void BM_Alone(benchmark::State& st, const std::function<Op()>& make) {
  Op op = make();
  for (auto _ : st) op();
}

}  // namespace

int main(int argc, char** argv) {
  struct Comparison {
    const char* metric;
    std::function<Op()> ours, peer;
  };
  auto peer = [](const char* op, const char* curve) {
    return [op, curve] { return peer_op(op, curve); };
  };
  const Comparison comparisons[] = {
      {"p256_ecdsa_sign", [] { return ours_ecdsa_sign(ec_group_p256(), true); },
       peer("ecdsa_sign", "P-256")},
      {"p256_ecdsa_verify", [] { return ours_ecdsa_verify(ec_group_p256()); },
       peer("ecdsa_verify", "P-256")},
      {"p256_ecdh", [] { return ours_ecdh(ec_group_p256()); }, peer("ecdh", "P-256")},
      {"p384_ecdh", [] { return ours_ecdh(ec_group_p384()); }, peer("ecdh", "P-384")},
      {"p384_ecdsa_sign", [] { return ours_ecdsa_sign(ec_group_p384(), true); },
       peer("ecdsa_sign", "P-384")},
      {"p384_ecdsa_verify", [] { return ours_ecdsa_verify(ec_group_p384()); },
       peer("ecdsa_verify", "P-384")},
      {"p521_ecdh", [] { return ours_ecdh(ec_group_p521()); }, peer("ecdh", "P-521")},
      {"p521_ecdsa_sign", [] { return ours_ecdsa_sign(ec_group_p521(), true); },
       peer("ecdsa_sign", "P-521")},
      {"p521_ecdsa_verify", [] { return ours_ecdsa_verify(ec_group_p521()); },
       peer("ecdsa_verify", "P-521")},
      {"x25519", ours_x25519, peer("x25519", nullptr)},
      {"ed25519_sign", [] { return ours_ed25519(true); }, peer("ed25519_sign", nullptr)},
      {"ed25519_verify", [] { return ours_ed25519(false); }, peer("ed25519_verify", nullptr)},
      // The verification pass against the two constant-time multiplications it replaced.
      {"p256_pair_public_vs_two_ct", [] { return ours_p256_pair(true); },
       [] { return ours_p256_pair(false); }},
  };
  for (const Comparison& c : comparisons) {
    benchmark::RegisterBenchmark((std::string("pair/") + c.metric).c_str(), BM_Pair, c.ours, c.peer)
        ->Unit(benchmark::kMicrosecond);
  }
  // The hedged signature (random nonce) alone: the peer's own signature is the hedged kind.
  benchmark::RegisterBenchmark("ours/p256_ecdsa_sign_hedged", BM_Alone, std::function<Op()>([] {
                                 return ours_ecdsa_sign(ec_group_p256(), false);
                               }))
      ->Unit(benchmark::kMicrosecond);
  bench::PairedRatioReporter reporter;
  // Nine rounds: on a shared machine a slow phase can take two of five rounds.
  bench::run_interleaved(argc, argv, 9, reporter);
  for (const Comparison& c : comparisons) {
    reporter.print_ratio(c.metric, std::string("pair/") + c.metric);
  }
  benchmark::Shutdown();
  return 0;
}
