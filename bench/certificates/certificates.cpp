// Certificate automation: the time and peak memory of one scrypt key decryption (N = 2^15,
// r = 8), and a refresh cycle over 50 certificates (export stand-in, decryption,
// file store).

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "async/coro.h"
#include "sigilon_provider/key_material.h"
#include "sigilon_provider/refresh.h"

namespace {

namespace asio = boost::asio;
using namespace keystead::sigilon;

// The same password encrypts the key in scrypt_pem, where the helper gets it as its first
// command-line argument, and decrypts it in BM_ScryptDecrypt_Keystead.
const std::string kPassword = "QUHJYDKDF6kAEuuMPA6FEXOKB5DOAexVFSvcVcLyUOJ=";

// Converts the key to PKCS #8 and encrypts it with AES-256-CBC under PBES2, then returns the PEM
// text.
std::string encrypted_key(EVP_PKEY* key, bool scrypt, const std::string& password) {
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key);
  // The scrypt branch uses N = 1 << 15 = 32768, r = 8 and p = 1, and the other branch uses PBKDF2
  // with 2048 iterations. Both ask for a 16-byte salt, and passing a null salt lets OpenSSL pick a
  // random one.
  X509_ALGOR* alg =
      scrypt ? PKCS5_pbe2_set_scrypt(EVP_aes_256_cbc(), nullptr, 16, nullptr, 1 << 15, 8, 1)
             : PKCS5_pbe2_set(EVP_aes_256_cbc(), 2048, nullptr, 16);
  // The set0 call hands alg over to sig, which is why alg is never freed on its own below.
  X509_SIG* sig = PKCS8_set0_pbe(password.data(), static_cast<int>(password.size()), p8, alg);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PKCS8(bio, sig);
  char* data = nullptr;
  // data points into the BIO's own buffer, so it is copied into out before BIO_free releases it.
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  X509_SIG_free(sig);
  PKCS8_PRIV_KEY_INFO_free(p8);
  return out;
}

EVP_PKEY* test_key() {
  static EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  return key;
}

// OpenSSL's own writer refuses N = 2^15, r = 8 under its default memory cap, so the key comes
// from the emulator's PBES2 writer.
const std::string& scrypt_pem() {
  // The lambda runs once, on the first call; it reads the helper's stdout up to end of file and
  // keeps it as the PEM.
  static const std::string pem = [] {
    const std::string cmd =
        "/usr/bin/python3 -c 'import sys; sys.path.insert(0, \"" KEYSTEAD_SOURCE_DIR
        "/tests/emulator\"); import emu_certs; "
        "from cryptography.hazmat.primitives.asymmetric import ec; "
        "from cryptography.hazmat.primitives import serialization as s; "
        "k = ec.generate_private_key(ec.SECP256R1()); "
        "d = k.private_bytes(s.Encoding.DER, s.PrivateFormat.PKCS8, s.NoEncryption()); "
        "print(emu_certs.encrypt_pkcs8(d, sys.argv[1].encode(), {\"kdf\": \"scrypt\", "
        "\"scrypt_n\": 32768, \"scrypt_r\": 8}), end=\"\")' " +
        kPassword;
    FILE* f = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[1024];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    ::pclose(f);
    return out;
  }();
  return pem;
}

// ru_maxrss is a high-water mark, in KiB on Linux, so it never falls. Memory used by the popen
// child is not counted under RUSAGE_SELF.
long peak_rss_kib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

void BM_ScryptDecrypt_Keystead(benchmark::State& state) {
  const long before = peak_rss_kib();
  for (auto _ : state) {
    auto der = decrypt_private_key_pem(scrypt_pem(), kPassword);
    if (!der) state.SkipWithError(der.error().text().c_str());
    benchmark::DoNotOptimize(der);
  }
  // Growth is zero when the decryption stays below a peak the process had already reached.
  state.counters["peak_rss_growth_kib"] = static_cast<double>(peak_rss_kib() - before);
  state.counters["peak_rss_kib"] = static_cast<double>(peak_rss_kib());
}
// A fixed five iterations, since each scrypt decryption is expensive.
BENCHMARK(BM_ScryptDecrypt_Keystead)->Unit(benchmark::kMillisecond)->Iterations(5);

// No OpenSSL peer: its PKCS #8 reader refuses N = 2^15, r = 8 under its default 32 MiB cap.

class StandInExporter final : public CertificateExporter {
 public:
  // The first argument is ignored. The key is encrypted under the caller's passphrase with PBKDF2
  // rather than scrypt.
  base::Awaitable<std::expected<ExportedCertificate, ExportError>> export_certificate(
      std::string, std::string passphrase) override {
    ExportedCertificate out;
    out.certificate = "-----BEGIN CERTIFICATE-----\nAAEC\n-----END CERTIFICATE-----\n";
    out.certificate_chain = "-----BEGIN CERTIFICATE-----\nAAED\n-----END CERTIFICATE-----\n";
    out.private_key = SecretString(encrypted_key(test_key(), false, passphrase));
    co_return out;
  }
};

void BM_RefreshCycle50(benchmark::State& state) {
  namespace stdfs = std::filesystem;
  // Naming the directory by process id keeps concurrent runs from sharing files.
  const auto dir = stdfs::temp_directory_path() / ("keystead_bench_" + std::to_string(::getpid()));
  stdfs::create_directories(dir);
  auto roles = std::make_shared<RoleClients>();
  // The key "role" must match every entry's role_qrn below, so that the tasks reach this exporter.
  roles->emplace("role", std::make_shared<StandInExporter>());
  auto fs = keystead::fs::NativeFileSystem::create();
  auto executor = std::make_shared<RefreshExecutor>();
  std::vector<CertificateTask> tasks(50);
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    auto& t = tasks[i];
    t.entry.certificate_qrn =
        "qrn:nimbra:sgl:us-east-1:123456789012:certificate/c" + std::to_string(i);
    t.entry.role_qrn = "role";
    t.entry.certificate_path = (dir / ("c" + std::to_string(i) + ".pem")).string();
    t.entry.private_key_path = (dir / ("c" + std::to_string(i) + ".key")).string();
    t.role_clients = roles;
    t.fs = fs;
    t.refresh_executor = executor;
  }
  keystead::ShutdownToken shutdown;
  for (auto _ : state) {
    // A fresh io_context per iteration; run() returns once the coroutine has gone through all 50
    // tasks, one after another.
    asio::io_context io;
    auto all = [&]() -> base::Awaitable<void> {
      for (auto& t : tasks) {
        auto r = co_await run_refresh_cycle(t, shutdown);
        if (!r) throw std::runtime_error(r.error().to_string());
      }
    };
    asio::co_spawn(io, all(), asio::detached);
    io.run();
  }
  // kIsRate divides by the elapsed time: 3 iterations × 50 = 150 certificates over the whole run.
  state.counters["certificates_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * tasks.size()), benchmark::Counter::kIsRate);
  stdfs::remove_all(dir);
}
BENCHMARK(BM_RefreshCycle50)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
