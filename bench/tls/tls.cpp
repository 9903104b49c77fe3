// Full TLS handshakes per second and bulk transfer throughput for a client on our crypto provider
// and for a client on OpenSSL's default provider, both against the same server on the default
// provider, in one run. Prints "ratio <metric> <ours / default>". The server's share of the work is
// the same in both runs, so the ratios understate the difference between the providers.

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "crypto/provider/provider.h"

namespace {

using Clock = std::chrono::steady_clock;
// Each measurement loop below runs until this much steady-clock time has passed, and each case
// runs four loops, so a case takes about 4 × 0.7 = 2.8 s and the five cases about 14 s.
constexpr auto kRunTime = std::chrono::milliseconds(700);

// Prints the message, then drains OpenSSL's error queue to stderr, then exits with status 1; being
// [[noreturn]] lets connect end with this call after its loop instead of a return.
[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "bench_tls: %s\n", what);
  ERR_print_errors_fp(stderr);
  std::exit(1);
}

// Builds a self-signed certificate: the issuer is set to the subject name, and it is signed with
// its own key, valid from a minute ago to an hour ahead. The key is RSA-2048 or P-256. The context
// keeps its own references to certificate and key, so both are freed here.
SSL_CTX* make_server(OSSL_LIB_CTX* libctx, bool rsa) {
  EVP_PKEY* key = rsa ? EVP_PKEY_Q_keygen(libctx, nullptr, "RSA", size_t{2048})
                      : EVP_PKEY_Q_keygen(libctx, nullptr, "EC", "P-256");
  X509* cert = X509_new_ex(libctx, nullptr);
  if (key == nullptr || cert == nullptr) fail("server key");
  X509_set_version(cert, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, key);
  if (X509_sign(cert, key, EVP_sha256()) <= 0) fail("server certificate");
  SSL_CTX* ctx = SSL_CTX_new_ex(libctx, nullptr, TLS_server_method());
  if (ctx == nullptr || SSL_CTX_use_certificate(ctx, cert) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, key) != 1)
    fail("server context");
  // With no session cache and no tickets issued, no client can resume, so every handshake counted
  // is a full one.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(ctx, 0);
  X509_free(cert);
  EVP_PKEY_free(key);
  return ctx;
}

SSL_CTX* make_client(OSSL_LIB_CTX* libctx, const char* propq, int version, const char* suite) {
  SSL_CTX* ctx = SSL_CTX_new_ex(libctx, propq, TLS_client_method());
  if (ctx == nullptr) fail("client context");
  SSL_CTX_set_min_proto_version(ctx, version);
  SSL_CTX_set_max_proto_version(ctx, version);
  int ok = version == TLS1_3_VERSION ? SSL_CTX_set_ciphersuites(ctx, suite)
                                     : SSL_CTX_set_cipher_list(ctx, suite);
  if (ok != 1 || SSL_CTX_set1_groups_list(ctx, "X25519:P-256") != 1) fail("client suites");
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  return ctx;
}

struct Pair {
  SSL* client;
  SSL* server;
};

// Joins client and server in memory through a BIO pair with a 128 KiB (1 << 17) buffer each way.
// Each round steps both sides once. A side that wants to read is waiting for the other's flight.
// Any other error, or 100 rounds without both finishing, ends in fail.
Pair connect(SSL_CTX* cctx, SSL_CTX* sctx) {
  Pair p{SSL_new(cctx), SSL_new(sctx)};
  BIO *b1 = nullptr, *b2 = nullptr;
  if (BIO_new_bio_pair(&b1, 1 << 17, &b2, 1 << 17) != 1) fail("bio pair");
  SSL_set_bio(p.client, b1, b1);
  SSL_set_bio(p.server, b2, b2);
  SSL_set_connect_state(p.client);
  SSL_set_accept_state(p.server);
  for (int i = 0; i < 100; ++i) {
    int c = SSL_do_handshake(p.client);
    int s = SSL_do_handshake(p.server);
    if (c == 1 && s == 1) return p;
    if ((c != 1 && SSL_get_error(p.client, c) != SSL_ERROR_WANT_READ) ||
        (s != 1 && SSL_get_error(p.server, s) != SSL_ERROR_WANT_READ))
      break;
  }
  fail("handshake");
}

// Each iteration makes and frees a fresh pair, so the setup and teardown time is counted too. The
// count is divided by the time at the last check, e.g. 1400 handshakes in 0.7003 s gives about
// 1999 per second.
double handshakes_per_second(SSL_CTX* cctx, SSL_CTX* sctx) {
  long n = 0;
  const auto start = Clock::now();
  auto now = start;
  for (; now - start < kRunTime; now = Clock::now()) {
    Pair p = connect(cctx, sctx);
    SSL_free(p.client);
    SSL_free(p.server);
    ++n;
  }
  return n / std::chrono::duration<double>(now - start).count();
}

// Client to server and back, 16 KiB records.
double bulk_mb_per_second(SSL_CTX* cctx, SSL_CTX* sctx) {
  // One connection serves the whole run. Each timed round makes 16 round trips of one 16384-byte
  // record each way, 524288 bytes in all. A record that size fits in the 128 KiB pair buffer, so
  // SSL_write completes before the peer reads.
  Pair p = connect(cctx, sctx);
  std::vector<char> buf(16384, 'x'), in(16384);
  long bytes = 0;
  const auto start = Clock::now();
  auto now = start;
  for (; now - start < kRunTime; now = Clock::now()) {
    for (int i = 0; i < 16; ++i) {
      for (auto [from, to] : {std::pair{p.client, p.server}, std::pair{p.server, p.client}}) {
        if (SSL_write(from, buf.data(), static_cast<int>(buf.size())) != int(buf.size()))
          fail("write");
        size_t have = 0;
        // A read may return part of the record or fail, so up to 16 calls collect it. Results at
        // or below zero are ignored, and a short total fails.
        for (int k = 0; k < 16 && have < in.size(); ++k) {
          int r = SSL_read(to, in.data() + have, static_cast<int>(in.size() - have));
          if (r > 0) have += static_cast<size_t>(r);
        }
        if (have != in.size()) fail("read");
        bytes += static_cast<long>(buf.size());
      }
    }
  }
  SSL_free(p.client);
  SSL_free(p.server);
  // Bytes over seconds over 1e6 gives decimal megabytes per second, both directions counted.
  return bytes / std::chrono::duration<double>(now - start).count() / 1e6;
}

}  // namespace

int main() {
  // Two library contexts: ours gets the project's provider, stock gets OpenSSL's default. Both
  // servers are built on stock, so the server's cost is the same for both clients.
  OSSL_LIB_CTX* ours = OSSL_LIB_CTX_new();
  OSSL_LIB_CTX* stock = OSSL_LIB_CTX_new();
  if (ours == nullptr || stock == nullptr || !crypto::provider_load_into(ours) ||
      OSSL_PROVIDER_load(stock, "default") == nullptr)
    fail("library contexts");
  // The servers are built once and shared by every case and both clients. The RSA server serves
  // the cases whose suites need an RSA certificate.
  SSL_CTX* ec_server = make_server(stock, false);
  SSL_CTX* rsa_server = make_server(stock, true);

  struct Case {
    const char* metric;
    int version;
    const char* suite;
    bool rsa = false;  // RSA server certificate (the client verifies RSA signatures)
  };
  const Case cases[] = {
      {"tls13_aes128gcm", TLS1_3_VERSION, "TLS_AES_128_GCM_SHA256"},
      {"tls13_chacha20", TLS1_3_VERSION, "TLS_CHACHA20_POLY1305_SHA256"},
      {"tls12_ecdhe_ecdsa_aes256gcm", TLS1_2_VERSION, "ECDHE-ECDSA-AES256-GCM-SHA384"},
      {"tls13_rsa_aes256gcm", TLS1_3_VERSION, "TLS_AES_256_GCM_SHA384", true},
      {"tls12_ecdhe_rsa_aes128gcm", TLS1_2_VERSION, "ECDHE-RSA-AES128-GCM-SHA256", true},
  };
  for (const Case& c : cases) {
    SSL_CTX* server = c.rsa ? rsa_server : ec_server;
    // Only the client on ours gets crypto::kProviderPreferQuery as its property query; the stock
    // client passes none.
    SSL_CTX* mine = make_client(ours, crypto::kProviderPreferQuery, c.version, c.suite);
    SSL_CTX* theirs = make_client(stock, nullptr, c.version, c.suite);
    const double h_ours = handshakes_per_second(mine, server);
    const double h_theirs = handshakes_per_second(theirs, server);
    const double b_ours = bulk_mb_per_second(mine, server);
    const double b_theirs = bulk_mb_per_second(theirs, server);
    std::printf("%s handshakes/s ours %.0f default %.0f; bulk MB/s ours %.1f default %.1f\n",
                c.metric, h_ours, h_theirs, b_ours, b_theirs);
    // The ratios are ours over default, so a value above 1 means the client on ours was faster.
    std::printf("ratio %s_handshakes %.3f\n", c.metric, h_ours / h_theirs);
    std::printf("ratio %s_bulk %.3f\n", c.metric, b_ours / b_theirs);
    SSL_CTX_free(mine);
    SSL_CTX_free(theirs);
  }
  SSL_CTX_free(ec_server);
  SSL_CTX_free(rsa_server);
  OSSL_LIB_CTX_free(ours);
  OSSL_LIB_CTX_free(stock);
  return 0;
}
