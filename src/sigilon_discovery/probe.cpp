/*
 * Probes one TLS endpoint and records what its server shows during the handshake. probe_target
 * checks the addresses, then races run_attempts against a budget timer; run_attempts tries the
 * primary address and tries the fallback only when the primary refuses the connection. Each
 * probe_address call connects and builds its own OpenSSL context, whose callbacks (capture_chain,
 * no_client_certificate, watch_handshake) write into one shared ProbeObservations under its mutex.
 * After the race, a captured leaf certificate turns any outcome into an Observed snapshot, so the
 * failure codes only reach the caller when no certificate arrived. The name tables turn wire codes
 * into text.
 */
#include "sigilon_discovery/probe.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdlib>
#include <memory>

#include "async/coro.h"
#include "async/timeout.h"
#include "base/debug.h"
#include "base/number_text.h"
#include "common/logging/log.h"
#include "crypto/api/tls.h"
#include "platform/os_error.h"

namespace keystead::discovery {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

// The log target of every debug message in this file.
constexpr std::string_view kProbeTarget = "sigilon_discovery::probe";
// The TLS 1.3 suites offered; the TLS 1.2 list below is ECDHE with AEAD ciphers only.
constexpr const char* kTls13Suites =
    "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* kTls12Suites =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";
// Key-exchange groups in preference order; the hybrid group (TLS 1.3 only) comes from the
// program's own crypto provider. A server without it answers with a HelloRetryRequest for one
// of the classical groups.
constexpr const char* kGroups = "X25519MLKEM768:X25519:P-256:P-384";
// Order is preference order; CapturingCertVerifier::fmt_debug splits this same string for its
// debug output.
constexpr const char* kSignatureSchemes =
    "ecdsa_secp384r1_sha384:ecdsa_secp256r1_sha256:ecdsa_secp521r1_sha512:ed25519:"
    "rsa_pss_rsae_sha512:rsa_pss_rsae_sha384:rsa_pss_rsae_sha256:rsa_pkcs1_sha512:"
    "rsa_pkcs1_sha384:rsa_pkcs1_sha256";

// The program's TLS library context, on its own crypto provider (shared with the HTTP client).
OSSL_LIB_CTX* probe_library_context() {
  // Without this context no probe can build a configuration, so the process stops at once rather
  // than failing every probe.
  OSSL_LIB_CTX* ctx = crypto::api::tls_library_context();
  if (ctx == nullptr) {
    std::fputs("TLS probe library context\n", stderr);
    std::abort();
  }
  return ctx;
}

// i2d_X509 allocates the buffer itself because `der` starts null; on failure n is not positive and
// the result stays empty.
Der to_der(X509* cert) {
  unsigned char* der = nullptr;
  const int n = i2d_X509(cert, &der);
  Der out;
  if (n > 0) out.assign(der, der + n);
  OPENSSL_free(der);
  return out;
}

// Accepts every chain, recording the leaf and what the server sent after it.
int capture_chain(X509_STORE_CTX* store, void* arg) {
  // `arg` is the verifier pointer given to SSL_CTX_set_cert_verify_callback in
  // build_client_config.
  const auto& observations = static_cast<const CapturingCertVerifier*>(arg)->observations;
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  // The untrusted stack holds what the server sent, which can include the leaf itself; it is
  // skipped by pointer identity so the chain holds only the certificates after it.
  STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(store);
  std::vector<Der> chain;
  if (sent != nullptr) {
    for (int i = 0; i < sk_X509_num(sent); ++i) {
      X509* cert = sk_X509_value(sent, i);
      if (cert == leaf) continue;
      chain.push_back(to_der(cert));
    }
  }
  if (leaf != nullptr) observations->record_certificates(to_der(leaf), std::move(chain));
  // Returning 1 accepts any chain, so the handshake goes on for self-signed, expired or mismatched
  // certificates too.
  return 1;
}

// The slot of a probe configuration that points at its client-certificate resolver (Asio keeps
// the context's own application data for itself).
int resolver_slot() {
  // A function-local static, so the index is allocated once and every probe context uses the same
  // slot.
  static const int slot = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return slot;
}

// Records that the server asked for a client certificate and offers none.
int no_client_certificate(SSL* ssl, X509**, EVP_PKEY**) {
  // The resolver pointer stored at this slot by build_client_config.
  const auto* resolver = static_cast<const CapturingClientCertResolver*>(
      SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), resolver_slot()));
  if (resolver != nullptr) resolver->observations->record_client_certificate_request();
  // Returning 0 supplies no certificate; the client goes on without one and the server decides
  // whether to continue.
  return 0;
}

// Reads the handshake signature scheme (TLS 1.3 CertificateVerify, TLS 1.2 ECDHE
// ServerKeyExchange) and the certificate request from the server's handshake messages.
void watch_handshake(int write_p, int, int content_type, const void* buf, std::size_t len, SSL*,
                     void* arg) {
  // Only received handshake messages matter; fewer than 4 bytes cannot hold the type byte and
  // 3-byte length that precede the body.
  if (write_p || content_type != SSL3_RT_HANDSHAKE || len < 4) return;
  const auto& observations = static_cast<const CapturingCertVerifier*>(arg)->observations;
  const auto* b = static_cast<const std::uint8_t*>(buf);
  // The body starts at byte 4.
  switch (b[0]) {
    case 13:  // CertificateRequest
      // Either this or no_client_certificate may set the flag; it only ever becomes true, so
      // seeing both is harmless.
      observations->record_client_certificate_request();
      break;
    case 15:  // CertificateVerify
      // The body begins with the 2-byte scheme: bytes 0x08 0x04 give 0x0804, which
      // signature_scheme_name prints as rsa_pss_rsae_sha256.
      if (len >= 6)
        observations->record_signature_scheme(static_cast<std::uint16_t>(b[4] << 8 | b[5]));
      break;
    case 12: {  // ServerKeyExchange: named curve, point, then the signature's scheme
      // b[4] == 3 is the named_curve type; bytes 5-6 are the curve, byte 7 the point length. An
      // X25519 point of 32 bytes gives at = 40, so the scheme is read from bytes 40 and 41.
      if (len < 8 || b[4] != 3) break;
      const std::size_t point = b[7];
      const std::size_t at = 8 + point;
      if (len >= at + 2)
        observations->record_signature_scheme(static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]));
      break;
    }
    default:
      break;
  }
}

// The attempt's configuration consults `verifier` and `resolver`, which outlive it.
std::unique_ptr<ssl::context> build_client_config(const CapturingCertVerifier* verifier,
                                                  const CapturingClientCertResolver* resolver) {
  // A fresh context per attempt keeps each attempt's callbacks bound to its own verifier and
  // resolver.
  SSL_CTX* raw = SSL_CTX_new_ex(probe_library_context(), nullptr, TLS_client_method());
  if (raw == nullptr) return nullptr;
  // The Asio context takes ownership of `raw`, so the early return below frees it.
  auto config = std::make_unique<ssl::context>(raw);
  // The && chain stops at the first setting the library refuses; any refusal makes the attempt a
  // ConfigError in probe_address.
  const bool ok = SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION) == 1 &&
                  SSL_CTX_set_max_proto_version(raw, TLS1_3_VERSION) == 1 &&
                  SSL_CTX_set_ciphersuites(raw, kTls13Suites) == 1 &&
                  SSL_CTX_set_cipher_list(raw, kTls12Suites) == 1 &&
                  SSL_CTX_set1_groups_list(raw, kGroups) == 1 &&
                  SSL_CTX_set1_sigalgs_list(raw, kSignatureSchemes) == 1;
  if (!ok) {
    // Clears the queued library errors so they are not read later as the cause of another
    // operation on this thread.
    ERR_clear_error();
    return nullptr;
  }
  // No sessions are kept, so no attempt resumes an earlier one.
  SSL_CTX_set_session_cache_mode(raw, SSL_SESS_CACHE_OFF);
  // The verification result is not enforced; capture_chain sees the chain and accepts it
  // regardless.
  SSL_CTX_set_verify(raw, SSL_VERIFY_NONE, nullptr);
  // The callbacks take their objects as mutable pointers; they only read them.
  SSL_CTX_set_cert_verify_callback(raw, capture_chain,
                                   const_cast<CapturingCertVerifier*>(verifier));
  SSL_CTX_set_ex_data(raw, resolver_slot(), const_cast<CapturingClientCertResolver*>(resolver));
  SSL_CTX_set_client_cert_cb(raw, no_client_certificate);
  // The message callback sees each raw handshake message; its argument set next is the same
  // verifier, whose observations it writes.
  SSL_CTX_set_msg_callback(raw, watch_handshake);
  SSL_CTX_set_msg_callback_arg(raw, const_cast<CapturingCertVerifier*>(verifier));
  return config;
}

// SSL-category errors carry an OpenSSL error code whose reason is extracted here.
ProbeFailure classify_handshake_error(const boost::system::error_code& ec) {
  if (ec.category() == asio::error::get_ssl_category()) {
    const int reason = ERR_GET_REASON(static_cast<unsigned long>(ec.value()));
    // These reasons mean the peer answered with something other than TLS records, such as plain
    // HTTP; every other error is a HandshakeError.
    if (reason == SSL_R_WRONG_VERSION_NUMBER || reason == SSL_R_UNKNOWN_PROTOCOL ||
        reason == SSL_R_PACKET_LENGTH_TOO_LONG || reason == SSL_R_HTTP_REQUEST ||
        reason == SSL_R_HTTPS_PROXY_REQUEST || reason == SSL_R_RECORD_LENGTH_MISMATCH)
      return ProbeFailure::NotTls;
  }
  return ProbeFailure::HandshakeError;
}

tcp::endpoint endpoint_of(const IpAddress& a, std::uint16_t port) {
  // An IPv4 address uses only the first four bytes.
  if (!a.v6) {
    asio::ip::address_v4::bytes_type b{};
    std::copy_n(a.bytes.begin(), 4, b.begin());
    return {asio::ip::address_v4(b), port};
  }
  asio::ip::address_v6::bytes_type b{};
  std::copy(a.bytes.begin(), a.bytes.end(), b.begin());
  return {asio::ip::address_v6(b), port};
}

// An attempt abandoned at the budget must unwind as cancelled, not end as a failure of its own.
void rethrow_if_cancelled(const boost::system::error_code& ec) {
  // operation_aborted arrives when the budget timer wins and the attempt is cancelled; throwing
  // unwinds the coroutine instead of reporting ConnectionError.
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
}

async::Future<ProbeFailure> probe_address(const ProbeTarget& target,
                                          std::shared_ptr<ProbeObservations> observations,
                                          IpAddress address) {
  auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  const auto endpoint = endpoint_of(address, target.port);
  // Opened here rather than by the connect, so that no child process ever inherits it.
  boost::system::error_code opened;
  socket.open(endpoint.protocol(), opened);
  // Only when the open succeeded is there a handle to mark.
  if (!opened) platform::set_close_on_exec(socket.native_handle());
  auto [connect_error] =
      co_await socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
  rethrow_if_cancelled(connect_error);
  if (connect_error) {
    logging::debug(kProbeTarget, "{}: tcp connect to {} failed: {}", target.display(),
                   address.v6 ? fmt::format("[{}]:{}", address.to_string(), target.port)
                              : fmt::format("{}:{}", address.to_string(), target.port),
                   connect_error.message());
    // Refusal is kept apart so run_attempts can try the fallback address.
    co_return connect_error == asio::error::connection_refused ? ProbeFailure::ConnectionRefused
                                                               : ProbeFailure::ConnectionError;
  }
  // Both live in this frame and are declared before `config` and `stream`, which are destroyed
  // first, so the callbacks never see a dead object.
  const CapturingCertVerifier verifier{observations};
  const CapturingClientCertResolver resolver{observations};
  auto config = build_client_config(&verifier, &resolver);
  if (!config) co_return ProbeFailure::ConfigError;
  ssl::stream<tcp::socket> stream(std::move(socket), *config);
  // SNI is sent only when the target names a host; a name the library refuses is a ConfigError.
  if (target.sni && SSL_set_tlsext_host_name(stream.native_handle(), target.sni->c_str()) != 1) {
    ERR_clear_error();
    co_return ProbeFailure::ConfigError;
  }
  auto [handshake_error] = co_await stream.async_handshake(ssl::stream_base::client,
                                                           asio::as_tuple(asio::use_awaitable));
  rethrow_if_cancelled(handshake_error);
  // The leaf may already be recorded even on failure, in which case probe_target still reports the
  // observation.
  if (handshake_error) co_return classify_handshake_error(handshake_error);
  SSL* ssl_handle = stream.native_handle();
  // For example SSL_version 0x0304 becomes "TLSv1.3".
  std::optional<std::string> version =
      tls_version_name(static_cast<std::uint16_t>(SSL_version(ssl_handle)));
  std::optional<std::string> suite;
  // The protocol id is the wire code: 0x1302 becomes TLS_AES_256_GCM_SHA384.
  if (const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl_handle))
    suite = cipher_suite_name(SSL_CIPHER_get_protocol_id(cipher));
  observations->record_negotiated(std::move(version), std::move(suite));
  // Close the session properly: send close_notify, then end the sending side. Nothing is read
  // from the server after its handshake flight, so its own close_notify is not awaited: marking
  // it as received lets the shutdown write ours and finish. Errors here change nothing.
  SSL_set_shutdown(ssl_handle, SSL_get_shutdown(ssl_handle) | SSL_RECEIVED_SHUTDOWN);
  auto [closed] = co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
  rethrow_if_cancelled(closed);
  ERR_clear_error();
  boost::system::error_code ignored;
  stream.next_layer().shutdown(tcp::socket::shutdown_send, ignored);
  // After a completed handshake the leaf has been captured, so probe_target returns the snapshot
  // and this value is not reported.
  co_return ProbeFailure::HandshakeError;
}

async::Future<ProbeFailure> run_attempts(ProbeTarget target,
                                         std::shared_ptr<ProbeObservations> observations) {
  // Both attempts write into the same observations; only ConnectionRefused moves on to the
  // fallback, every other result stops here.
  auto first = probe_address(target, observations, target.primary);
  auto result = co_await std::move(first);
  if (result == ProbeFailure::ConnectionRefused && target.fallback) {
    auto second = probe_address(target, observations, *target.fallback);
    result = co_await std::move(second);
  }
  co_return result;
}

// The losing side of the race in probe_target; it completes after `d` unless cancelled.
async::Future<void> wait_for(std::chrono::nanoseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

// The final return covers values outside the enum's cases.
std::string_view failure_text(ProbeFailure f) noexcept {
  switch (f) {
    case ProbeFailure::ConnectionRefused:
      return "connection_refused";
    case ProbeFailure::ConnectionError:
      return "connection_error";
    case ProbeFailure::Timeout:
      return "timeout";
    case ProbeFailure::NotTls:
      return "not_tls";
    case ProbeFailure::HandshakeError:
      return "handshake_error";
    case ProbeFailure::ConfigError:
      return "config_error";
  }
  return "config_error";
}

// Each call replaces the previous leaf and chain, so a later recording wins.
void ProbeObservations::record_certificates(Der leaf, std::vector<Der> chain) {
  std::lock_guard lock(mutex_);
  leaf_ = std::move(leaf);
  chain_ = std::move(chain);
}

void ProbeObservations::record_signature_scheme(std::uint16_t scheme) {
  std::lock_guard lock(mutex_);
  scheme_ = scheme;
}

void ProbeObservations::record_client_certificate_request() {
  std::lock_guard lock(mutex_);
  mtls_detected_ = true;
}

void ProbeObservations::record_negotiated(std::optional<std::string> tls_version,
                                          std::optional<std::string> cipher_suite) {
  std::lock_guard lock(mutex_);
  tls_version_ = std::move(tls_version);
  cipher_suite_ = std::move(cipher_suite);
}

// A probe counts as observed only once a leaf is recorded; the scheme code becomes its name only
// here.
std::optional<Observed> ProbeObservations::snapshot() const {
  std::lock_guard lock(mutex_);
  if (!leaf_) return std::nullopt;
  Observed o;
  o.leaf = *leaf_;
  o.chain = chain_;
  o.mtls_detected = mtls_detected_;
  if (scheme_) o.handshake_signature_scheme = signature_scheme_name(*scheme_);
  o.tls_version = tls_version_;
  o.cipher_suite = cipher_suite_;
  return o;
}

namespace {

// The record as the probe's `Observed` prints it, with the leaf and the signature scheme still
// optional.
void fmt_record(base::DebugFormatter& f, const std::optional<Der>& leaf,
                const std::vector<Der>& chain, bool mtls_detected,
                const std::optional<std::uint16_t>& scheme,
                const std::optional<std::string>& tls_version,
                const std::optional<std::string>& cipher_suite) {
  // Prints the same shape as debug_fmt, but from the raw fields, with the leaf and scheme possibly
  // absent.
  std::optional<std::string> scheme_name;
  if (scheme) scheme_name = signature_scheme_name(*scheme);
  base::DebugStruct(f, "Observed")
      .field("leaf", leaf)
      .field("chain", chain)
      .field("mtls_detected", mtls_detected)
      .field("handshake_signature_scheme", scheme_name)
      .field("tls_version", tls_version)
      .field("cipher_suite", cipher_suite)
      .finish();
}

}  // namespace

void debug_fmt(base::DebugFormatter& f, const Observed& o) {
  base::DebugStruct(f, "Observed")
      .field("leaf", o.leaf)
      .field("chain", o.chain)
      .field("mtls_detected", o.mtls_detected)
      .field("handshake_signature_scheme", o.handshake_signature_scheme)
      .field("tls_version", o.tls_version)
      .field("cipher_suite", o.cipher_suite)
      .finish();
}

void ProbeObservations::fmt_debug(base::DebugFormatter& f) const {
  base::DebugStruct(f, "ProbeObservations")
      .field_erased("inner", this,
                    [](const void* p, base::DebugFormatter& g) {
                      const auto& self = *static_cast<const ProbeObservations*>(p);
                      // try_to_lock keeps debug printing from blocking while another thread, or
                      // this one, holds the lock; it prints "<locked>" then.
                      std::unique_lock lock(self.mutex_, std::try_to_lock);
                      base::DebugStruct m(g, "Mutex");
                      if (lock.owns_lock()) {
                        m.field_erased("data", &self, [](const void* q, base::DebugFormatter& h) {
                          const auto& s = *static_cast<const ProbeObservations*>(q);
                          fmt_record(h, s.leaf_, s.chain_, s.mtls_detected_, s.scheme_,
                                     s.tls_version_, s.cipher_suite_);
                        });
                      } else {
                        m.field("data", base::DebugQuoted{"<locked>"});
                      }
                      // A std::mutex is never poisoned.
                      m.field("poisoned", false).finish_non_exhaustive();
                    })
      .finish();
}

void CapturingCertVerifier::fmt_debug(base::DebugFormatter& f) const {
  // The handshake signature schemes the probe announces, in its order of preference.
  std::vector<std::string_view> schemes;
  // Splits on colons: "a:b" yields "a" then "b"; for the last piece find returns npos and substr
  // takes the rest.
  for (std::string_view rest = kSignatureSchemes; !rest.empty();) {
    const auto colon = rest.find(':');
    schemes.push_back(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  }
  base::DebugStruct(f, "CapturingCertVerifier")
      .field("observations", observations)
      .field("supported_algs", schemes)
      .finish();
}

void CapturingClientCertResolver::fmt_debug(base::DebugFormatter& f) const {
  base::DebugStruct(f, "CapturingClientCertResolver").field("observations", observations).finish();
}

std::string tls_version_name(std::uint16_t version) {
  // 0x0303 and 0x0304 are the wire versions of TLS 1.2 and 1.3; any other value, say 0x0302,
  // prints as "unknown(0x0302)".
  if (version == 0x0303) return "TLSv1.2";
  if (version == 0x0304) return "TLSv1.3";
  return fmt::format("unknown(0x{:04x})", version);
}

std::string cipher_suite_name(std::uint16_t suite) {
  // Names the nine suites the probe offers; any other code prints in hex.
  switch (suite) {
    case 0x1301:
      return "TLS_AES_128_GCM_SHA256";
    case 0x1302:
      return "TLS_AES_256_GCM_SHA384";
    case 0x1303:
      return "TLS_CHACHA20_POLY1305_SHA256";
    case 0xC02B:
      return "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256";
    case 0xC02C:
      return "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384";
    case 0xC02F:
      return "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256";
    case 0xC030:
      return "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384";
    case 0xCCA8:
      return "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256";
    case 0xCCA9:
      return "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256";
    default:
      return fmt::format("unknown(0x{:04x})", suite);
  }
}

std::string signature_scheme_name(std::uint16_t scheme) {
  // Also names ed448, which kSignatureSchemes does not announce.
  switch (scheme) {
    case 0x0401:
      return "rsa_pkcs1_sha256";
    case 0x0403:
      return "ecdsa_secp256r1_sha256";
    case 0x0501:
      return "rsa_pkcs1_sha384";
    case 0x0503:
      return "ecdsa_secp384r1_sha384";
    case 0x0601:
      return "rsa_pkcs1_sha512";
    case 0x0603:
      return "ecdsa_secp521r1_sha512";
    case 0x0804:
      return "rsa_pss_rsae_sha256";
    case 0x0805:
      return "rsa_pss_rsae_sha384";
    case 0x0806:
      return "rsa_pss_rsae_sha512";
    case 0x0807:
      return "ed25519";
    case 0x0808:
      return "ed448";
    default:
      return fmt::format("unknown(0x{:04x})", scheme);
  }
}

async::Future<ProbeOutcome> probe_target(ProbeTarget target, std::chrono::nanoseconds budget) {
  // An address that cannot be connected to fails the probe before any attempt or timer starts.
  if (!is_connectable(target.primary) || (target.fallback && !is_connectable(*target.fallback)))
    co_return ProbeFailure::ConfigError;
  auto observations = std::make_shared<ProbeObservations>();
  // A budget that the clock cannot add to now means no time-out at all.
  const auto room = std::chrono::steady_clock::time_point::max() - std::chrono::steady_clock::now();
  std::optional<ProbeFailure> result;
  bool timed_out = false;
  if (budget > room) {
    auto attempts = run_attempts(target, observations);
    result = co_await std::move(attempts);
  } else {
    auto attempts = run_attempts(target, observations);
    auto timer = wait_for(budget);
    // An empty result means the timer finished first and the attempts were cancelled.
    auto raced = async::run_with_timeout(std::move(attempts), std::move(timer));
    result = co_await std::move(raced);
    timed_out = !result;
  }
  // A captured leaf wins over every outcome, time-out included: a server that sent its certificate
  // and then stalled is still observed.
  if (auto seen = observations->snapshot()) co_return std::move(*seen);
  if (timed_out) {
    logging::debug(kProbeTarget, "{}: probe exceeded its {} budget", target.display(),
                   base::duration_text(budget));
    co_return ProbeFailure::Timeout;
  }
  // Without a time-out the attempts ran to completion, so `result` holds a value here.
  co_return *result;
}

}  // namespace keystead::discovery
