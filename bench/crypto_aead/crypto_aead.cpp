// AES-128-GCM, AES-256-GCM and ChaCha20-Poly1305 seal and open at 256 B, 1 KiB and 16 KiB,
// ours beside OpenSSL's libcrypto (EVP) in the same run; after the table, one line per pair:
// "ratio <metric> <median> min <min> max <max> rounds <n>", the ours / peer throughput ratio
// round by round.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "crypto/cipher/aead.h"

namespace {

// GCM-SIV has no peer in OpenSSL 3.0; it is measured against our own AES-256-GCM.
enum class Alg { kAes128Gcm, kAes256Gcm, kChaCha, kAes256GcmSiv };

// Gives the name used in benchmark and ratio metric names; the default branch covers kChaCha.
const char* alg_name(Alg a) {
  switch (a) {
    case Alg::kAes128Gcm:
      return "aes128gcm";
    case Alg::kAes256Gcm:
      return "aes256gcm";
    case Alg::kAes256GcmSiv:
      return "aes256gcmsiv";
    default:
      return "chacha20poly1305";
  }
}

// Key length in bytes: 16 for AES-128-GCM and 32 for the other three, which is how much of kKey
// each context reads.
std::size_t key_len(Alg a) { return a == Alg::kAes128Gcm ? 16 : 32; }

const crypto::AeadMethod* ours_method(Alg a) {
  switch (a) {
    case Alg::kAes128Gcm:
      return crypto::aead_aes_128_gcm();
    case Alg::kAes256Gcm:
      return crypto::aead_aes_256_gcm();
    case Alg::kAes256GcmSiv:
      return &crypto::aes_256_gcm_siv_method;
    default:
      return crypto::aead_chacha20_poly1305();
  }
}

// Reached only through BM_peer, which main registers for kAes128Gcm, kAes256Gcm and kChaCha.
const EVP_CIPHER* peer_cipher(Alg a) {
  switch (a) {
    case Alg::kAes128Gcm:
      return EVP_aes_128_gcm();
    case Alg::kAes256Gcm:
      return EVP_aes_256_gcm();
    default:
      return EVP_chacha20_poly1305();
  }
}

const std::uint8_t kKey[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                               17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
// The same nonce and associated data go into the setup seal and every timed call, so the
// ciphertext made before the loop opens with them.
const std::uint8_t kNonce[12] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};
const std::uint8_t kAd[13] = {0x17, 3, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

void BM_ours(benchmark::State& state, Alg alg, bool seal) {
  const std::size_t n = std::size_t(state.range(0));
  crypto::AeadCtx ctx;
  crypto::aead_ctx_zero(&ctx);
  crypto::aead_ctx_init(&ctx, ours_method(alg), kKey, key_len(alg), 0);
  // The ciphertext and output buffers hold the n plaintext bytes plus 16 for the tag.
  std::vector<std::uint8_t> pt(n, 0x42), ct(n + 16), out(n + 16);
  std::size_t ct_len = 0, out_len = 0;
  // Seals once before timing, so the open benchmark has a valid ciphertext and its length in
  // ct_len.
  crypto::aead_seal(&ctx, ct.data(), &ct_len, ct.size(), kNonce, 12, pt.data(), n, kAd, 13);
  for (auto _ : state) {
    int ok = seal ? crypto::aead_seal(&ctx, out.data(), &out_len, out.size(), kNonce, 12, pt.data(),
                                      n, kAd, 13)
                  : crypto::aead_open(&ctx, out.data(), &out_len, out.size(), kNonce, 12, ct.data(),
                                      ct_len, kAd, 13);
    if (!ok) state.SkipWithError("our AEAD failed");
    benchmark::DoNotOptimize(out.data());
  }
  // Throughput counts plaintext bytes only, the same measure BM_peer uses, so the two rows compare
  // directly.
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(n));
  crypto::aead_ctx_cleanup(&ctx);
}

void BM_peer(benchmark::State& state, Alg alg, bool seal) {
  const std::size_t n = std::size_t(state.range(0));
  // Separate encrypt and decrypt contexts keep the key set up once for each direction; only the
  // nonce is reset per call.
  EVP_CIPHER_CTX* ectx = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ectx, peer_cipher(alg), nullptr, kKey, nullptr);
  EVP_DecryptInit_ex(dctx, peer_cipher(alg), nullptr, kKey, nullptr);
  std::vector<std::uint8_t> pt(n, 0x42), ct(n + 16), out(n + 16);
  std::uint8_t tag[16];
  int len = 0;
  // Reinitialising with a null cipher and key sets only the nonce, and an update with a null
  // output buffer feeds the associated data; this setup run yields the ciphertext and tag that
  // every timed open uses.
  EVP_EncryptInit_ex(ectx, nullptr, nullptr, nullptr, kNonce);
  EVP_EncryptUpdate(ectx, nullptr, &len, kAd, 13);
  EVP_EncryptUpdate(ectx, ct.data(), &len, pt.data(), int(n));
  EVP_EncryptFinal_ex(ectx, ct.data() + n, &len);
  EVP_CIPHER_CTX_ctrl(ectx, EVP_CTRL_AEAD_GET_TAG, 16, tag);
  for (auto _ : state) {
    if (seal) {
      EVP_EncryptInit_ex(ectx, nullptr, nullptr, nullptr, kNonce);
      EVP_EncryptUpdate(ectx, nullptr, &len, kAd, 13);
      EVP_EncryptUpdate(ectx, out.data(), &len, pt.data(), int(n));
      EVP_EncryptFinal_ex(ectx, out.data() + n, &len);
      // The 16-byte tag goes into the spare bytes right after the n ciphertext bytes.
      EVP_CIPHER_CTX_ctrl(ectx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + n);
    } else {
      EVP_DecryptInit_ex(dctx, nullptr, nullptr, nullptr, kNonce);
      EVP_DecryptUpdate(dctx, nullptr, &len, kAd, 13);
      EVP_DecryptUpdate(dctx, out.data(), &len, ct.data(), int(n));
      // The expected tag must be set before DecryptFinal_ex, where verification happens; a result
      // of 0 or below means the tag did not match.
      EVP_CIPHER_CTX_ctrl(dctx, EVP_CTRL_AEAD_SET_TAG, 16, tag);
      if (EVP_DecryptFinal_ex(dctx, out.data() + n, &len) <= 0)
        state.SkipWithError("peer open failed");
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(n));
  EVP_CIPHER_CTX_free(ectx);
  EVP_CIPHER_CTX_free(dctx);
}

// Keeps every round's throughput so the ratios can be printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Maps each full benchmark name with its argument, for example ours/aes128gcm/seal/256, to its
  // bytes-per-second values, one per repetition in run order.
  std::map<std::string, std::vector<double>> bytes_per_second;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      // Skips the aggregate rows such as mean and median, so only per-repetition values are kept.
      if (r.run_type != Run::RT_Iteration) continue;
      auto it = r.counters.find("bytes_per_second");
      if (it != r.counters.end()) bytes_per_second[r.benchmark_name()].push_back(it->second);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // "ratio <metric> <median> min <min> max <max> rounds <n>" for num / den, round by round.
  void print_ratio(const std::string& metric, const std::string& num,
                   const std::string& den) const {
    auto a = bytes_per_second.find(num);
    auto b = bytes_per_second.find(den);
    if (a == bytes_per_second.end() || b == bytes_per_second.end()) return;
    std::vector<double> r;
    // Pairs round i of the numerator with round i of the denominator, stopping at the shorter list
    // and skipping a zero denominator.
    for (std::size_t i = 0; i < a->second.size() && i < b->second.size(); i++) {
      if (b->second[i] > 0) r.push_back(a->second[i] / b->second[i]);
    }
    if (r.empty()) return;
    std::sort(r.begin(), r.end());
    const std::size_t n = r.size();
    // An odd count takes the middle value and an even count the mean of the two middle ones: five
    // rounds use r[2], four use the mean of r[1] and r[2].
    const double median = n % 2 ? r[n / 2] : (r[n / 2 - 1] + r[n / 2]) / 2;
    std::printf("ratio %s %.3f min %.3f max %.3f rounds %zu\n", metric.c_str(), median, r.front(),
                r.back(), n);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const Alg algs[] = {Alg::kAes128Gcm, Alg::kAes256Gcm, Alg::kChaCha};
  const int sizes[] = {256, 1024, 16384};
  // Ours and the peer alternate per size, so machine load drifts affect both alike.
  for (Alg a : algs)
    for (bool seal : {true, false})
      for (int size : sizes)
        for (const char* who : {"ours", "peer"}) {
          std::string name = std::string(who) + "/" + alg_name(a) + "/" + (seal ? "seal" : "open");
          // Ours and the peer are registered next to each other for each algorithm, direction and
          // size, under names that print_ratio later rebuilds.
          auto* b = std::string(who) == "ours"
                        ? benchmark::RegisterBenchmark(name.c_str(), BM_ours, a, seal)
                        : benchmark::RegisterBenchmark(name.c_str(), BM_peer, a, seal);
          b->Arg(size);
        }
  for (bool seal : {true, false}) {
    std::string name = std::string("ours/aes256gcmsiv/") + (seal ? "seal" : "open");
    // GCM-SIV runs only at 16 KiB, the size at which it is compared with our AES-256-GCM.
    benchmark::RegisterBenchmark(name.c_str(), BM_ours, Alg::kAes256GcmSiv, seal)->Arg(16384);
  }
  // Five interleaved rounds unless the command line chooses otherwise: ours and OpenSSL take
  // turns, so a load change on the shared machine touches both.
  std::vector<char*> args(argv, argv + argc);
  bool has_reps = false;
  for (int i = 1; i < argc; i++) {
    // 23 is the length of --benchmark_repetitions, so any form of that flag counts, and then the
    // interleaving flag is not added either.
    if (std::strncmp(argv[i], "--benchmark_repetitions", 23) == 0) has_reps = true;
  }
  // args points into these strings, so they live in main for as long as the argument list is used.
  std::string reps = "--benchmark_repetitions=5",
              interleave = "--benchmark_enable_random_interleaving=true";
  if (!has_reps) {
    args.push_back(reps.data());
    args.push_back(interleave.data());
  }
  // Initialize rewrites the count as it removes the flags it recognises, so it gets its own copy
  // of args.size().
  int args_n = static_cast<int>(args.size());
  benchmark::Initialize(&args_n, args.data());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The console reporter leaves a colour reset pending: start the ratio lines on a fresh line.
  std::fflush(stdout);
  std::printf("\n");
  for (Alg a : algs)
    for (const char* op : {"seal", "open"})
      for (int s : sizes) {
        const std::string tail = std::string(alg_name(a)) + "/" + op + "/" + std::to_string(s);
        // Metric names join algorithm, operation and size with underscores: aes128gcm_seal_256
        // comes from ours/aes128gcm/seal/256 over peer/aes128gcm/seal/256.
        reporter.print_ratio(std::string(alg_name(a)) + "_" + op + "_" + std::to_string(s),
                             "ours/" + tail, "peer/" + tail);
      }
  for (const char* op : {"seal", "open"}) {
    const std::string tail = std::string(op) + "/16384";
    // GCM-SIV has no peer, so its ratio is taken over our own AES-256-GCM at the same operation
    // and size.
    reporter.print_ratio(std::string("aes256gcmsiv_vs_own_aes256gcm_") + op + "_16384",
                         "ours/aes256gcmsiv/" + tail, "ours/aes256gcm/" + tail);
  }
  benchmark::Shutdown();
  return 0;
}
