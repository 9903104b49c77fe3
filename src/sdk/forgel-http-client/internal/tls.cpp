#include "sdk/forgel-http-client/internal/tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <cstdlib>
#include <mutex>

#include "async/coro.h"
#include "crypto/api/tls.h"
#include "platform/file_read.h"
#include "platform/paths.h"
#include "sdk/forgel-http-client/errors.h"
#include "sdk/forgel-runtime-api/log.h"

namespace forgel::http::internal {

namespace {

constexpr std::string_view kTlsTarget = "forgel_http_client::tls";

// TLS 1.3 suites, then the TLS 1.2 ones, in preference order. ChaCha20-Poly1305 is offered only
// with ECDHE-RSA under TLS 1.2.
constexpr const char* kTls13Suites = "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256";
constexpr const char* kTls12Suites =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";
// Key-exchange groups in preference order. The hybrid group (TLS 1.3 only) comes first, so the
// first ClientHello carries its share alone; a server without it asks for X25519 or a curve by
// HelloRetryRequest, and TLS 1.2 peers pick from the classical groups.
constexpr const char* kGroups = "X25519MLKEM768:X25519:P-256:P-384";

// TLS runs on the program's own crypto provider (shared with the discovery probe).
OSSL_LIB_CTX* library_context() {
  OSSL_LIB_CTX* ctx = crypto::api::tls_library_context();
  if (ctx == nullptr) invariant_failed("TLS library context");
  return ctx;
}

// The certificates of a PEM file, read the guarded way: a FIFO, a device or a directory named
// by the environment is refused before it could block start-up or stream without end. Returns
// why the file could not be read.
std::optional<platform::FileReadError> read_pem_file(const std::string& path,
                                                     std::vector<Der>& out) {
  auto bytes = platform::read_regular_file(path, platform::kDocumentFileLimit);
  if (!bytes) return bytes.error();
  BIO* bio = BIO_new_mem_buf(bytes->data(), static_cast<int>(bytes->size()));
  if (bio == nullptr) {
    ERR_clear_error();
    return std::nullopt;
  }
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    unsigned char* der = nullptr;
    const int n = i2d_X509(cert, &der);
    if (n > 0) out.emplace_back(der, der + n);
    OPENSSL_free(der);
    X509_free(cert);
  }
  ERR_clear_error();
  BIO_free(bio);
  return std::nullopt;
}

// A system root is taken when it may authenticate servers and is valid now.
bool usable_system_root(X509* cert) {
  const uint32_t xku = X509_get_extended_key_usage(cert);
  if ((X509_get_extension_flags(cert) & EXFLAG_XKUSAGE) != 0 && (xku & XKU_SSL_SERVER) == 0) {
    return false;
  }
  return X509_cmp_current_time(X509_get0_notBefore(cert)) < 0 &&
         X509_cmp_current_time(X509_get0_notAfter(cert)) > 0;
}

struct RootLoad {
  std::vector<Der> certs;
  std::vector<std::string> errors;
};

RootLoad load_roots() {
  RootLoad r;
  const char* file = std::getenv("SSL_CERT_FILE");
  const char* dirs = std::getenv("SSL_CERT_DIR");
  std::vector<std::string> dir_list;
  if (dirs != nullptr) {
    std::string_view rest = dirs;
    while (true) {
      const auto sep = rest.find(':');
      if (!rest.substr(0, sep).empty()) dir_list.emplace_back(rest.substr(0, sep));
      if (sep == std::string_view::npos) break;
      rest.remove_prefix(sep + 1);
    }
  }
  if ((file != nullptr && *file != '\0') || !dir_list.empty()) {
    if (file != nullptr && *file != '\0') {
      const std::size_t before = r.certs.size();
      const auto failure = read_pem_file(file, r.certs);
      if (failure) {
        r.errors.push_back(std::string("could not load PEM file \"") + file +
                           "\": " + failure->to_string());
      } else if (r.certs.size() == before) {
        r.errors.push_back(std::string("could not load PEM file \"") + file + "\"");
      }
    }
    for (const auto& d : dir_list) {
      auto names = platform::list_directory(d);
      if (!names) {
        r.errors.push_back("could not read directory \"" + d + "\"");
        continue;
      }
      for (const auto& name : *names) {
        if (name.starts_with('.')) continue;
        // An entry that cannot be read is skipped, named when it is not a file one can read.
        const std::string path = d + "/" + name;
        const auto failure = read_pem_file(path, r.certs);
        if (failure && failure->kind == platform::FileReadError::Kind::NotRegular) {
          r.errors.push_back("skipped \"" + path + "\": not a regular file");
        }
      }
    }
    std::sort(r.certs.begin(), r.certs.end());
    r.certs.erase(std::unique(r.certs.begin(), r.certs.end()), r.certs.end());
    return r;
  }
  // The system store: OpenSSL's default bundle, filtered as a platform store would be.
  std::vector<Der> all;
  static_cast<void>(read_pem_file(X509_get_default_cert_file(), all));
  for (auto& der : all) {
    const unsigned char* p = der.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (cert == nullptr) continue;
    if (usable_system_root(cert)) r.certs.push_back(std::move(der));
    X509_free(cert);
  }
  if (all.empty()) r.errors.push_back("failed to open the system certificate store");
  return r;
}

class TlsStream final : public StreamImpl {
 public:
  TlsStream(AnyStream inner, std::shared_ptr<asio::ssl::context> config)
      : config_(std::move(config)), stream_(std::move(inner), *config_) {}
  asio::any_io_executor get_executor() override { return stream_.get_executor(); }
  void read_some(asio::mutable_buffer b, IoHandler h) override {
    stream_.async_read_some(b, std::move(h));
  }
  void write_some(asio::const_buffer b, IoHandler h) override {
    stream_.async_write_some(b, std::move(h));
  }
  asio::ip::tcp::socket& socket() override { return stream_.next_layer().socket(); }
  std::string alpn() const override {
    const unsigned char* p = nullptr;
    unsigned int n = 0;
    SSL_get0_alpn_selected(const_cast<TlsStream*>(this)->stream_.native_handle(), &p, &n);
    return std::string(reinterpret_cast<const char*>(p), n);
  }
  asio::ssl::stream<AnyStream>& stream() { return stream_; }

 private:
  std::shared_ptr<asio::ssl::context> config_;  // outlives the stream
  asio::ssl::stream<AnyStream> stream_;
};

// The hex text of a certificate's DER, for the trace record of one that was skipped.
std::string hex_of(const Der& der) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(der.size() * 2);
  for (const std::uint8_t b : der) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

// The root store over `roots`: each certificate that parses becomes a trust anchor, one that does
// not is skipped (logged at DEBUG with the parse error, at TRACE with its DER), and the counts
// are logged at DEBUG at the end.
X509_STORE* build_root_store(const std::vector<Der>& roots) {
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) invariant_failed("TLS root store");
  std::size_t valid = 0;
  std::size_t invalid = 0;
  for (const auto& der : roots) {
    X509* cert = X509_new_ex(library_context(), nullptr);
    const unsigned char* p = der.data();
    if (cert != nullptr && d2i_X509(&cert, &p, static_cast<long>(der.size())) != nullptr &&
        X509_STORE_add_cert(store, cert) == 1) {
      ++valid;
    } else {
      ++invalid;
      const unsigned long code = ERR_peek_last_error();
      if (log::enabled(log::Level::Debug)) {
        char reason[256] = "unknown error";
        if (code != 0) ERR_error_string_n(code, reason, sizeof reason);
        log::emit(log::Level::Debug, kTlsTarget,
                  std::string("certificate parsing failed: ") + reason);
      }
      if (log::enabled(log::Level::Trace)) {
        log::emit(log::Level::Trace, kTlsTarget, "invalid certificate: " + hex_of(der));
      }
    }
    X509_free(cert);
    ERR_clear_error();
  }
  if (log::enabled(log::Level::Debug)) {
    log::emit(log::Level::Debug, kTlsTarget,
              "root store: " + std::to_string(valid) + " valid and " + std::to_string(invalid) +
                  " invalid certificates");
  }
  return store;
}

// A client configuration over `store` (which it shares: one reference is taken here).
std::shared_ptr<asio::ssl::context> make_context(X509_STORE* store, bool alpn, bool offer_h2) {
  SSL_CTX* raw = SSL_CTX_new_ex(library_context(), nullptr, TLS_client_method());
  if (raw == nullptr) invariant_failed("TLS client configuration");
  auto ctx = std::make_shared<asio::ssl::context>(raw);
  SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(raw, TLS1_3_VERSION);
  // A record's decrypted bytes (a response body, perhaps a secret value) are zeroed in libssl's
  // buffers once read out of them.
  SSL_CTX_set_options(raw, SSL_OP_CLEANSE_PLAINTEXT);
  if (SSL_CTX_set_ciphersuites(raw, kTls13Suites) != 1 ||
      SSL_CTX_set_cipher_list(raw, kTls12Suites) != 1 ||
      SSL_CTX_set1_groups_list(raw, kGroups) != 1) {
    invariant_failed("TLS client configuration");
  }
  X509_STORE_up_ref(store);
  SSL_CTX_set_cert_store(raw, store);
  SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
  if (alpn) {
    static const unsigned char kBoth[] = "\x02h2\x08http/1.1";
    static const unsigned char kHttp1[] = "\x08http/1.1";
    if (offer_h2) {
      SSL_CTX_set_alpn_protos(raw, kBoth, sizeof kBoth - 1);
    } else {
      SSL_CTX_set_alpn_protos(raw, kHttp1, sizeof kHttp1 - 1);
    }
  }
  return ctx;
}

bool is_ip(const std::string& host) {
  in6_addr v6{};
  in_addr v4{};
  return ::inet_pton(AF_INET, host.c_str(), &v4) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

}  // namespace

std::shared_ptr<const std::vector<Der>> native_root_certificates() {
  static std::once_flag once;
  static std::shared_ptr<const std::vector<Der>> roots;
  std::call_once(once, [] {
    RootLoad r = load_roots();
    if (!r.errors.empty()) {
      std::string list;
      for (const auto& e : r.errors) list += (list.empty() ? "" : ", ") + e;
      log::emit(log::Level::Warn, kTlsTarget,
                "native root CA certificate loading errors: [" + list + "]");
    }
    if (r.certs.empty())
      log::emit(log::Level::Warn, kTlsTarget, "no native root CA certificates found!");
    roots = std::make_shared<const std::vector<Der>>(std::move(r.certs));
  });
  return roots;
}

TlsConfigs build_tls_configs(const TrustSettings& trust, bool offer_h2) {
  std::vector<Der> roots;
  if (trust.use_system_roots) {
    auto native = native_root_certificates();
    roots = *native;
  }
  for (const auto& pem : trust.extra_pem_certificates) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      unsigned char* der = nullptr;
      const int n = i2d_X509(cert, &der);
      if (n > 0) roots.emplace_back(der, der + n);
      OPENSSL_free(der);
      X509_free(cert);
    }
    ERR_clear_error();
    BIO_free(bio);
  }
  TlsConfigs c;
  // One root store, parsed once, shared by both configurations.
  X509_STORE* store = build_root_store(roots);
  c.https = make_context(store, true, offer_h2);
  c.tunnel = make_context(store, false, offer_h2);
  X509_STORE_free(store);
  return c;
}

bool valid_server_name(const std::string& host) {
  if (host.empty()) return false;
  if (is_ip(host)) return true;
  if (host.size() > 253) return false;
  std::size_t label = 0;
  for (std::size_t i = 0; i < host.size(); ++i) {
    const char c = host[i];
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok || ++label > 63) return false;
  }
  return true;
}

base::Awaitable<std::expected<std::unique_ptr<StreamImpl>, BoxError>> tls_handshake(
    AnyStream inner, std::shared_ptr<asio::ssl::context> config, std::string host) {
  auto tls = std::make_unique<TlsStream>(std::move(inner), std::move(config));
  SSL* ssl = tls->stream().native_handle();
  if (is_ip(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, host.c_str());
    SSL_set1_host(ssl, host.c_str());
  }
  error_code ec;
  auto handshake = tls->stream().async_handshake(asio::ssl::stream_base::client,
                                                 asio::redirect_error(asio::use_awaitable, ec));
  co_await std::move(handshake);
  throw_if_aborted(ec);
  if (ec) {
    const long verify = SSL_get_verify_result(ssl);
    std::string text;
    if (verify != X509_V_OK) {
      text = std::string("invalid peer certificate: ") + X509_verify_cert_error_string(verify);
    } else {
      text = "TLS handshake failed: " + ec.message();
    }
    ERR_clear_error();
    co_return std::unexpected(std::make_unique<IoError>(std::move(text), ec.value()));
  }
  co_return std::unique_ptr<StreamImpl>(std::move(tls));
}

}  // namespace forgel::http::internal
