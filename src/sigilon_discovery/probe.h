// The TLS probe: one TCP connection and one TLS client handshake per attempt whose verifier
// accepts and records whatever chain the server presents. Read-only towards the peer: no
// application data, no client certificate, no rejection of the server's certificate.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "async/future.h"
#include "sigilon_discovery/targets.h"

namespace base {
class DebugFormatter;
}  // namespace base

namespace keystead::discovery {

using Der = std::vector<std::uint8_t>;

enum class ProbeFailure : std::uint8_t {
  ConnectionRefused,
  ConnectionError,
  Timeout,
  NotTls,
  HandshakeError,
  ConfigError,
};
// "connection_refused", "connection_error", "timeout", "not_tls", "handshake_error",
// "config_error".
std::string_view failure_text(ProbeFailure f) noexcept;

// What one probe captured: the leaf is present in every snapshot.
struct Observed {
  Der leaf;
  std::vector<Der> chain;  // further certificates, in the order sent
  bool mtls_detected = false;
  std::optional<std::string> handshake_signature_scheme;
  std::optional<std::string> tls_version;
  std::optional<std::string> cipher_suite;
};
// Observed { leaf, chain, mtls_detected, handshake_signature_scheme, tls_version, cipher_suite }
void debug_fmt(base::DebugFormatter& f, const Observed& o);

// The record the verifier and the client-certificate hook write into during a handshake.
class ProbeObservations {
 public:
  // ProbeObservations { inner: Mutex { data, poisoned, .. } } around the record as an
  // `Observed` (leaf and signature scheme optional); data is "<locked>" while another thread
  // holds the lock.
  void fmt_debug(base::DebugFormatter& f) const;
  void record_certificates(Der leaf, std::vector<Der> chain);
  void record_signature_scheme(std::uint16_t scheme);
  void record_client_certificate_request();
  void record_negotiated(std::optional<std::string> tls_version,
                         std::optional<std::string> cipher_suite);
  // Nothing until a leaf certificate was captured.
  std::optional<Observed> snapshot() const;

 private:
  mutable std::mutex mutex_;
  std::optional<Der> leaf_;
  std::vector<Der> chain_;
  bool mtls_detected_ = false;
  std::optional<std::uint16_t> scheme_;
  std::optional<std::string> tls_version_;
  std::optional<std::string> cipher_suite_;
};

// The handshake's server-certificate check of one attempt: accepts whatever chain and handshake
// signature the server presents and records them in the probe's observations. Its debug form is
// CapturingCertVerifier { observations, supported_algs }.
struct CapturingCertVerifier {
  std::shared_ptr<ProbeObservations> observations;
  void fmt_debug(base::DebugFormatter& f) const;
};

// The client-certificate selection of one attempt: records that the server asked for a client
// certificate and offers none. Its debug form is CapturingClientCertResolver { observations }.
struct CapturingClientCertResolver {
  std::shared_ptr<ProbeObservations> observations;
  void fmt_debug(base::DebugFormatter& f) const;
};

using ProbeOutcome = std::variant<Observed, ProbeFailure>;

// Probes the primary address, then the fallback only after a refused connection, all within
// `budget`. A captured leaf certificate makes the probe a success whatever else happened.
async::Future<ProbeOutcome> probe_target(ProbeTarget target, std::chrono::nanoseconds budget);

std::string tls_version_name(std::uint16_t version);
std::string cipher_suite_name(std::uint16_t suite);
std::string signature_scheme_name(std::uint16_t scheme);

}  // namespace keystead::discovery
