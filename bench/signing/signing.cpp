// Request signing: Nim4 and Nim4a signatures per second and the split of one Nim4 signature
// between canonicalization, key derivation and signature, with the key cache warm and cold.
// After the table: "ratio <metric> <ours/peer>" lines and the per-signature times.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>

#include "crypto/digest/digest.h"
#include "crypto/digest/sha.h"
#include "openssl_peer.h"
#include "sdk/credential-types/credentials.h"
#include "sdk/nim4/canonical_request.h"
#include "sdk/nim4/nim4a.h"
#include "sdk/nim4/sign.h"
#include "sdk/nim4/signing_key.h"

#include "crypto/ec/ec.h"

namespace {

using namespace nimbra;
using namespace nimbra::nim4;

// Built once and shared by every params() call, so converting the credentials is never timed.
const forgel::Identity& identity() {
  static const forgel::Identity id = identity_from_credentials(
      Credentials("AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "session-token-text",
                  std::nullopt, "bench"));
  return id;
}

// 120 bytes, matching the content-length header the request sends.
const std::string kBody(120, 'x');

// The header list is static, but each call creates a new SignableRequest. The benchmarks call this
// once before their timed loops.
SignableRequest request() {
  static const std::vector<SignableRequest::HeaderPair> headers{
      {"content-type", "application/x-qel-json-1.1"},
      {"x-qel-target", "vaultra.GetSecretValue"},
      {"user-agent", "nimbra-sdk-cpp/1.5.0 ua/2.1 api/vaultra/1.0 os/linux lang/cpp/12.2.0"},
      {"x-qel-user-agent", "nimbra-sdk-cpp/1.5.0 ua/2.1 api/vaultra/1.0 os/linux lang/cpp/12.2.0"},
      {"content-length", "120"}};
  return *SignableRequest::create("POST", "https://vaultra.us-east-1.example.com/", headers,
                                  SignableBody::bytes(std::string_view(kBody)));
}

// Reads the clock on each call, so each benchmark signs with its own current time. The v4a path
// takes a region set where v4 takes a single region.
SigningParams params(bool v4a) {
  const auto now = std::chrono::system_clock::now();
  return v4a ? *SigningParams::v4a_builder()
                    .identity(identity())
                    .region_set("us-east-1,us-west-2")
                    .name("vaultra")
                    .time(now)
                    .settings({})
                    .build()
             : *SigningParams::v4_builder()
                    .identity(identity())
                    .region("us-east-1")
                    .name("vaultra")
                    .time(now)
                    .settings({})
                    .build();
}

void nim4_sign_warm(benchmark::State& st) {
  const auto req = request();
  const auto p = params(false);
  (void)sign_request(req, p);
  // The untimed signature just before is the warm case: the loop times signatures that follow an
  // earlier one with the same request and parameters.
  for (auto _ : st) benchmark::DoNotOptimize(sign_request(req, p));
  st.SetItemsProcessed(st.iterations());
}

void nim4_canonicalize(benchmark::State& st) {
  const auto req = request();
  const auto p = params(false);
  for (auto _ : st) {
    // Times building the canonical request and hashing its string with SHA-256 together, the
    // canonicalization part of the split.
    auto cr = CanonicalRequest::from(req, p);
    benchmark::DoNotOptimize(sha256_hex(cr->to_string().view()));
  }
  st.SetItemsProcessed(st.iterations());
}

void nim4_key_derivation(benchmark::State& st) {
  const auto now = std::chrono::system_clock::now();
  // Derives the key again on every iteration from the secret, a fixed time, the region and the
  // name, giving the key-derivation part of the split.
  for (auto _ : st) {
    benchmark::DoNotOptimize(
        signing_key("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", now, "us-east-1", "vaultra"));
  }
  st.SetItemsProcessed(st.iterations());
}

void nim4_signature(benchmark::State& st) {
  const auto p = params(false);
  const auto key = signing_key("secret", p.time(), "us-east-1", "vaultra");
  // 64 characters, the length of a hex SHA-256 digest, so string_to_sign gets input of the usual
  // size. Only building the string and the HMAC are timed.
  const std::string hash(64, 'a');
  for (auto _ : st) benchmark::DoNotOptimize(hmac_signature_hex(key, string_to_sign(p, hash)));
  st.SetItemsProcessed(st.iterations());
}

void nim4a_sign(benchmark::State& st) {
  const auto req = request();
  const auto p = params(true);
  for (auto _ : st) benchmark::DoNotOptimize(sign_request(req, p));
  st.SetItemsProcessed(st.iterations());
}

void nim4a_key_derivation(benchmark::State& st) {
  for (auto _ : st) {
    benchmark::DoNotOptimize(
        nim4a_signing_key("AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"));
  }
  st.SetItemsProcessed(st.iterations());
}

void nim4a_ecdsa(benchmark::State& st) {
  const auto key = nim4a_signing_key("AKIDEXAMPLE", "secret");
  const std::string sts(150, 's');
  // Only the ECDSA signature over a 150-byte string is timed; the key is derived once before the
  // loop.
  for (auto _ : st) benchmark::DoNotOptimize(nim4a_signature(key, std::string_view(sts)));
  st.SetItemsProcessed(st.iterations());
}

void peer_p256_sign(benchmark::State& st) {
  OpenSslP256* k = openssl_p256_new();
  // Aggregate initialization sets the other 29 bytes to zero.
  std::uint8_t digest[32] = {1, 2, 3};
  // Each call frees the previous signature and makes a new one with a random nonce.
  for (auto _ : st) benchmark::DoNotOptimize(openssl_p256_sign(k, digest));
  openssl_p256_free(k);
  st.SetItemsProcessed(st.iterations());
}

void peer_p256_verify(benchmark::State& st) {
  OpenSslP256* k = openssl_p256_new();
  std::uint8_t digest[32] = {1, 2, 3};
  // The first call signs, because no signature exists yet; every later call verifies that same
  // signature.
  for (auto _ : st) benchmark::DoNotOptimize(openssl_p256_verify(k, digest));
  openssl_p256_free(k);
  st.SetItemsProcessed(st.iterations());
}

// What a verifier of Nim4a pays: the key from the credentials, its public point, one verify.
void nim4a_verify_side(benchmark::State& st) {
  const std::string sts(150, 's');
  const auto key = nim4a_signing_key("AKIDEXAMPLE", "secret");
  const auto sig_hex = *nim4a_signature(key, std::string_view(sts));
  std::vector<std::uint8_t> der;
  // Turns the hex signature into bytes, two characters per byte; for example, "ab12" becomes 0xab,
  // 0x12.
  for (std::size_t i = 0; i < sig_hex.size(); i += 2) {
    der.push_back(static_cast<std::uint8_t>(std::stoi(sig_hex.substr(i, 2), nullptr, 16)));
  }
  const crypto::EcGroup* g = crypto::ec_group_p256();
  std::uint8_t digest[32];
  // The digest is computed once. The loop times key derivation, loading the private key, parsing
  // the DER signature and the verify.
  crypto::sha256_oneshot(sts.data(), sts.size(), digest);
  for (auto _ : st) {
    const auto d = nim4a_signing_key("AKIDEXAMPLE", "secret");
    crypto::EcKey k;
    crypto::ec_key_set_private_key(&k, g, d.data(), 32);
    crypto::EcdsaSignature sig;
    crypto::ecdsa_sig_from_der(g, der.data(), der.size(), &sig);
    benchmark::DoNotOptimize(crypto::ecdsa_verify_digest(&k, digest, 32, &sig));
    // Clears the key at the end of each iteration, so every pass loads it from scratch.
    crypto::ec_key_clear(&k);
  }
  st.SetItemsProcessed(st.iterations());
}

void ours_p256_verify(benchmark::State& st) {
  const crypto::EcGroup* g = crypto::ec_group_p256();
  crypto::EcKey k;
  crypto::ec_key_generate(&k, g);
  std::uint8_t digest[32] = {1, 2, 3};
  crypto::EcdsaSignature sig;
  // Makes one deterministic signature before the loop, so the loop times only its verification.
  crypto::ecdsa_sign_deterministic(&k, crypto::md_sha256(), digest, 32, &sig);
  for (auto _ : st) benchmark::DoNotOptimize(crypto::ecdsa_verify_digest(&k, digest, 32, &sig));
  crypto::ec_key_clear(&k);
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(nim4a_verify_side);
BENCHMARK(ours_p256_verify);

BENCHMARK(nim4_sign_warm);
BENCHMARK(nim4_canonicalize);
BENCHMARK(nim4_key_derivation);
BENCHMARK(nim4_signature);
BENCHMARK(nim4a_sign);
BENCHMARK(nim4a_key_derivation);
BENCHMARK(nim4a_ecdsa);
BENCHMARK(peer_p256_sign);
BENCHMARK(peer_p256_verify);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Records each run's items_per_second under the benchmark name. These benchmarks take no
  // arguments, so the names are the plain function names that print() looks up. A later run with
  // the same name overwrites the earlier value.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      auto it = r.counters.find("items_per_second");
      if (it != r.counters.end()) rate_[r.benchmark_name()] = it->second.value;
    }
  }
  void print() const {
    // Turns a rate into nanoseconds per item: 200000 per second gives 5000 ns. A missing or
    // non-positive rate prints as 0.
    auto ns = [&](const char* name) {
      auto it = rate_.find(name);
      return it == rate_.end() || it->second <= 0 ? 0.0 : 1e9 / it->second;
    };
    // Prints our rate over the peer's in items per second, above 1 when ours is faster. It prints
    // nothing if either rate is missing or the peer's is not positive.
    auto ratio = [&](const char* metric, const char* ours, const char* peer) {
      auto o = rate_.find(ours);
      auto p = rate_.find(peer);
      if (o == rate_.end() || p == rate_.end() || p->second <= 0) return;
      std::printf("ratio %s %.3f\n", metric, o->second / p->second);
    };
    ratio("nim4a_ecdsa_sign_vs_openssl_p256_sign", "nim4a_ecdsa", "peer_p256_sign");
    ratio("p256_verify_vs_openssl_p256_verify", "ours_p256_verify", "peer_p256_verify");
    std::printf("nim4 signature: %.0f ns (goal at most 5000 ns)\n", ns("nim4_sign_warm"));
    std::printf("nim4 split: canonicalization %.0f ns, key derivation %.0f ns, signature %.0f ns\n",
                ns("nim4_canonicalize"), ns("nim4_key_derivation"), ns("nim4_signature"));
    std::printf("nim4a signature: %.0f ns (key derivation %.0f ns, ECDSA %.0f ns, backend %s)\n",
                ns("nim4a_sign"), ns("nim4a_key_derivation"), ns("nim4a_ecdsa"),
                internal::p256_backend_name());
    std::printf(
        "nim4a verify side (key, public point, verify): %.0f ns; P-256 verify %.0f ns, "
        "OpenSSL's %.0f ns\n",
        ns("nim4a_verify_side"), ns("ours_p256_verify"), ns("peer_p256_verify"));
  }

 private:
  std::map<std::string, double> rate_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  // print() runs only after every benchmark has finished, so every rate it reads has been
  // recorded.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print();
  benchmark::Shutdown();
  return 0;
}
