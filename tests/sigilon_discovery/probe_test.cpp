/*
 * Tests the TLS probe against local servers built with OpenSSL and Boost.Asio. It checks the
 * captured leaf and chain, the TLS version, signature scheme and cipher, client-certificate
 * detection, key-share order, failure classification and address fallback. It also covers the
 * helpers that name codes, hold captured facts and build targets. Each Server listens on an
 * ephemeral loopback port and serves every connection with one Behaviour, recording the SNI, the
 * ClientHello key shares and the negotiated group through OpenSSL callbacks. The probe helper runs
 * probe_target on the same io_context, so the server's coroutines make progress while the test
 * waits for the outcome.
 */
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include "async/coro.h"
#include "base/debug.h"
#include "crypto/api/tls.h"
#include "sigilon_discovery/probe.h"
#include "sigilon_discovery/targets.h"

namespace keystead::discovery {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

// Owns one OpenSSL key and one certificate and frees both on destruction; the OpenSSL free calls
// do nothing for null, so an unfilled pair can be destroyed.
struct KeyAndCert {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  ~KeyAndCert() {
    EVP_PKEY_free(key);
    X509_free(cert);
  }
};

// A P-256 key and a certificate for it, signed by `issuer` (self-signed without one).
void make_cert(KeyAndCert& out, const char* cn, const KeyAndCert* issuer,
               long valid_from_days = -1) {
  out.key = EVP_EC_gen("P-256");
  out.cert = X509_new();
  // The value 2 means X.509 v3, since the version field counts from zero.
  X509_set_version(out.cert, 2);
  // Serial numbers come from std::rand, so two certificates can share one.
  ASN1_INTEGER_set(X509_get_serialNumber(out.cert), std::rand());
  // Validity starts valid_from_days days from now and lasts two days. The default -1 runs from
  // yesterday to tomorrow, and -10 runs from ten days ago to eight days ago, so that certificate
  // has already expired.
  X509_gmtime_adj(X509_getm_notBefore(out.cert), valid_from_days * 86400L);
  X509_gmtime_adj(X509_getm_notAfter(out.cert), (valid_from_days + 2) * 86400L);
  X509_set_pubkey(out.cert, out.key);
  X509_NAME* name = X509_get_subject_name(out.cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  // Without an issuer, the certificate names itself as issuer and signs with its own key.
  X509_set_issuer_name(out.cert, issuer ? X509_get_subject_name(issuer->cert) : name);
  X509_sign(out.cert, issuer ? issuer->key : out.key, EVP_sha256());
}

Der der_of(X509* cert) {
  unsigned char* p = nullptr;
  // With p null, i2d_X509 allocates the DER buffer itself; the buffer is copied into Der and then
  // released with OPENSSL_free.
  int n = i2d_X509(cert, &p);
  Der out(p, p + n);
  OPENSSL_free(p);
  return out;
}

// The two Tls values complete a handshake; the other three each end the connection in a different
// way before any handshake.
enum class Behaviour { Tls, TlsRequireClientCert, PlainText, Silent, CloseAtOnce };

// One listener on 127.0.0.1 (or ::1) that serves each connection with one behaviour.
struct Server {
  asio::io_context& io;
  Behaviour behaviour;
  tcp::acceptor acceptor;
  ssl::context context;
  std::string last_sni;
  int negotiated_group = 0;                     // libssl's group of the last handshake
  std::vector<std::uint16_t> first_key_shares;  // of the last connection's first ClientHello
  std::size_t client_hellos = 0;
  // How the last session ended after its handshake: eof when the client sent close_notify.
  std::optional<boost::system::error_code> session_end;
  // Keeps Silent connections open, so the client gets neither data nor a close and has to time
  // out.
  std::vector<std::shared_ptr<tcp::socket>> held;

  // Port 0 lets the OS pick a free port, which port() reads back. When a group list is given, the
  // context is built on the program's TLS library context.
  Server(asio::io_context& io_, Behaviour b, const KeyAndCert* leaf, const KeyAndCert* intermediate,
         bool v6 = false, int tls_max = TLS1_3_VERSION, const char* groups = nullptr)
      : io(io_),
        behaviour(b),
        acceptor(io_,
                 {v6 ? asio::ip::make_address("::1") : asio::ip::make_address("127.0.0.1"), 0}),
        // With a group list the server runs on the program's provider, which has the hybrid group.
        context(groups ? ssl::context(SSL_CTX_new_ex(crypto::api::tls_library_context(), nullptr,
                                                     TLS_server_method()))
                       : ssl::context(ssl::context::tls_server)) {
    // Servers made without a leaf skip all TLS setup; the tests use them only with the non-TLS
    // behaviours.
    if (leaf) {
      SSL_CTX* c = context.native_handle();
      if (groups) SSL_CTX_set1_groups_list(c, groups);
      // This callback runs for every ClientHello, including the second one sent after a
      // HelloRetryRequest.
      SSL_CTX_set_client_hello_cb(c, &Server::on_client_hello, this);
      SSL_CTX_use_certificate(c, leaf->cert);
      SSL_CTX_use_PrivateKey(c, leaf->key);
      if (intermediate) SSL_CTX_add1_chain_cert(c, intermediate->cert);
      // Capping the version lets a server force TLS 1.2.
      SSL_CTX_set_max_proto_version(c, tls_max);
      SSL_CTX_set_tlsext_servername_arg(c, this);
      SSL_CTX_set_tlsext_servername_callback(
          c, +[](SSL* s, int*, void* arg) {
            const char* n = SSL_get_servername(s, TLSEXT_NAMETYPE_host_name);
            // A missing name is stored as the empty string.
            static_cast<Server*>(arg)->last_sni = n ? n : "";
            return SSL_TLSEXT_ERR_OK;
          });
      // Demands a client certificate and fails the handshake without one.
      if (b == Behaviour::TlsRequireClientCert)
        SSL_CTX_set_verify(c, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    // Accepting starts during construction, so the port can be probed at once.
    asio::co_spawn(io, accept_loop(), asio::detached);
  }
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
  // The probe may finish before the server has read its Finished message: give the server's
  // side of the handshake time to complete (bounded).
  int wait_negotiated_group() {
    // At most 200 waits of 10 ms, about two seconds in all; 0 is returned if no handshake has
    // completed.
    for (int i = 0; i < 200 && negotiated_group == 0; ++i)
      io.run_one_for(std::chrono::milliseconds(10));
    return negotiated_group;
  }
  std::optional<boost::system::error_code> wait_session_end() {
    for (int i = 0; i < 200 && !session_end; ++i) io.run_one_for(std::chrono::milliseconds(10));
    return session_end;
  }

  // The groups of the ClientHello's key_share extension (51).
  static int on_client_hello(SSL* ssl, int*, void* arg) {
    auto* self = static_cast<Server*>(arg);
    // Counts every ClientHello but parses only the first, so first_key_shares shows what the
    // client offered before any retry.
    if (self->client_hellos++ > 0) return SSL_CLIENT_HELLO_SUCCESS;
    self->first_key_shares.clear();
    const unsigned char* p = nullptr;
    std::size_t n = 0;
    if (SSL_client_hello_get0_ext(ssl, 51, &p, &n) == 1) {
      // The extension holds a two-byte list length, then entries made of a two-byte group, a
      // two-byte key length and the key. For an entry at offset 2 with a 32-byte key, the next
      // entry starts at 2 + 4 + 32 = 38. Only the group codes are kept.
      for (std::size_t i = 2; i + 4 <= n; i += 4 + (p[i + 2] << 8 | p[i + 3]))
        self->first_key_shares.push_back(static_cast<std::uint16_t>(p[i] << 8 | p[i + 1]));
    }
    return SSL_CLIENT_HELLO_SUCCESS;
  }

  async::Future<void> accept_loop() {
    for (;;) {
      // Each connection gets its own socket and serve coroutine, and the loop goes straight back
      // to accepting.
      auto socket =
          std::make_shared<tcp::socket>(co_await acceptor.async_accept(asio::use_awaitable));
      asio::co_spawn(io, serve(socket), asio::detached);
    }
  }
  async::Future<void> serve(std::shared_ptr<tcp::socket> socket) {
    switch (behaviour) {
      case Behaviour::Silent:
        held.push_back(socket);
        co_return;
      case Behaviour::CloseAtOnce:
        socket->close();
        co_return;
      case Behaviour::PlainText: {
        // Answers with an HTTP error, which is not a TLS record.
        std::string reply = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
        co_await asio::async_write(*socket, asio::buffer(reply),
                                   asio::as_tuple(asio::use_awaitable));
        co_return;
      }
      default: {
        ssl::stream<tcp::socket&> stream(*socket, context);
        // as_tuple turns failures into returned error codes, so a failed handshake ends this
        // coroutine without throwing.
        auto [ec] = co_await stream.async_handshake(ssl::stream_base::server,
                                                    asio::as_tuple(asio::use_awaitable));
        if (!ec) {
          // The group is recorded only after a successful handshake; wait_negotiated_group polls
          // for it.
          negotiated_group = SSL_get_negotiated_group(stream.native_handle());
          char b[1];
          // Reads one byte after the handshake to learn how the client ends the session; eof is
          // expected when the client sends close_notify.
          auto [end, n] =
              co_await stream.async_read_some(asio::buffer(b), asio::as_tuple(asio::use_awaitable));
          session_end = end;
        }
        co_return;
      }
    }
  }
};

// Runs probe_target on io in slices of 50 ms, at most 200,000 of them, until its completion
// handler sets out. Any exception is rethrown, and the server's coroutines run in the same loop.
ProbeOutcome probe(asio::io_context& io, ProbeTarget target,
                   std::chrono::nanoseconds budget = std::chrono::seconds(5)) {
  std::optional<ProbeOutcome> out;
  asio::co_spawn(io, probe_target(std::move(target), budget),
                 [&](std::exception_ptr e, ProbeOutcome o) {
                   if (e) std::rethrow_exception(e);
                   out = std::move(o);
                 });
  for (int i = 0; i < 200000 && !out; ++i) io.run_one_for(std::chrono::milliseconds(50));
  return std::move(*out);
}

ProbeTarget target(std::uint16_t port, std::optional<std::string> sni = std::nullopt,
                   std::optional<IpAddress> fallback = std::nullopt) {
  // The primary address is IPv4 loopback, with an optional fallback address.
  return ProbeTarget{port, std::move(sni), IpAddress::v4_loopback(), fallback};
}

TEST(TlsProbe, CapturesChainAndHandshakeFacts) {
  KeyAndCert root, leaf;
  make_cert(root, "root", nullptr);
  // Valid from ten days ago until eight days ago, so the probe must capture an expired
  // certificate.
  make_cert(leaf, "leaf", &root, -10);  // expired: still captured
  asio::io_context io;
  Server server(io, Behaviour::Tls, &leaf, &root);
  auto outcome = probe(io, target(server.port(), "app.example.test"));
  ASSERT_TRUE(std::holds_alternative<Observed>(outcome))
      << failure_text(std::get<ProbeFailure>(outcome));
  const auto& seen = std::get<Observed>(outcome);
  EXPECT_EQ(seen.leaf, der_of(leaf.cert));
  ASSERT_EQ(seen.chain.size(), 1u);
  // The chain holds only the certificates after the leaf; the root was added to the server as a
  // chain certificate.
  EXPECT_EQ(seen.chain[0], der_of(root.cert));
  EXPECT_FALSE(seen.mtls_detected);
  EXPECT_EQ(seen.tls_version, "TLSv1.3");
  EXPECT_EQ(seen.handshake_signature_scheme, "ecdsa_secp256r1_sha256");
  EXPECT_EQ(seen.cipher_suite, "TLS_AES_256_GCM_SHA384");
  EXPECT_EQ(server.last_sni, "app.example.test");
  // A server without the hybrid group: X25519 after a HelloRetryRequest.
  EXPECT_EQ(server.wait_negotiated_group(), NID_X25519);
  // Two ClientHellos means the server asked for a classical group after the first one.
  EXPECT_EQ(server.client_hellos, 2u);
  // The probe ends the session with close_notify, not a bare end of stream.
  EXPECT_EQ(server.wait_session_end(), std::optional(boost::system::error_code(asio::error::eof)));

  // Capped at TLS 1.2 and given no chain certificate.
  Server tls12(io, Behaviour::Tls, &leaf, nullptr, false, TLS1_2_VERSION);
  auto old = probe(io, target(tls12.port()));
  ASSERT_TRUE(std::holds_alternative<Observed>(old));
  EXPECT_EQ(std::get<Observed>(old).tls_version, "TLSv1.2");
  EXPECT_TRUE(std::get<Observed>(old).chain.empty());
  // Under TLS 1.2 the hash is not bound to the curve: the server takes our first preference.
  EXPECT_EQ(std::get<Observed>(old).handshake_signature_scheme, "ecdsa_secp384r1_sha384");
  // The target had no SNI, so the server saw none.
  EXPECT_EQ(tls12.last_sni, "");
  EXPECT_EQ(tls12.wait_negotiated_group(), NID_X25519);
}

// The probe leads with the hybrid group's key share; a server without the group answers with a
// HelloRetryRequest for a classical one.
TEST(TlsProbe, HybridKeyExchangeFirstWithClassicalFallback) {
  KeyAndCert leaf;
  make_cert(leaf, "leaf", nullptr);
  // Group code of the X25519MLKEM768 hybrid. libssl reports a group without a NID as
  // TLSEXT_nid_unknown ORed with its code, which explains the first case's expected value.
  constexpr std::uint16_t kHybrid = 0x11EC;
  struct Case {
    const char* groups;
    int group;
    std::size_t client_hellos;
  };
  // Only the server that offers the hybrid group finishes in one ClientHello; the other two ask
  // for a classical group and settle on X25519 or P-256.
  for (const Case& k :
       {Case{"X25519MLKEM768", TLSEXT_nid_unknown | kHybrid, 1},
        Case{"X25519:P-256:P-384", NID_X25519, 2}, Case{"P-256", NID_X9_62_prime256v1, 2}}) {
    SCOPED_TRACE(k.groups);
    asio::io_context io;
    Server server(io, Behaviour::Tls, &leaf, nullptr, false, TLS1_3_VERSION, k.groups);
    // Snapshot of the provider counters, used to check that the hybrid exchange ran through the
    // program's provider.
    const auto before = crypto::api::provider_stats();
    auto outcome = probe(io, target(server.port()));
    ASSERT_TRUE(std::holds_alternative<Observed>(outcome))
        << failure_text(std::get<ProbeFailure>(outcome));
    EXPECT_EQ(std::get<Observed>(outcome).tls_version, "TLSv1.3");
    EXPECT_EQ(server.wait_negotiated_group(), k.group);
    EXPECT_EQ(server.client_hellos, k.client_hellos);
    // Every case starts with a single key share, the hybrid one.
    EXPECT_EQ(server.first_key_shares, std::vector<std::uint16_t>{kHybrid});
    if (k.client_hellos == 1) {
      // A hybrid handshake must add at least two encapsulations to the counter.
      EXPECT_GE(crypto::api::provider_stats().encapsulations, before.encapsulations + 2);
    }
  }
}

TEST(TlsProbe, ClientCertificateRequestIsStillASuccess) {
  KeyAndCert leaf;
  make_cert(leaf, "leaf", nullptr);
  asio::io_context io;
  Server server(io, Behaviour::TlsRequireClientCert, &leaf, nullptr);
  auto outcome = probe(io, target(server.port()));
  ASSERT_TRUE(std::holds_alternative<Observed>(outcome));
  // A request for a client certificate is recorded as mtls_detected and does not turn the probe
  // into a failure.
  EXPECT_TRUE(std::get<Observed>(outcome).mtls_detected);
}

TEST(TlsProbe, FailureKinds) {
  asio::io_context io;
  Server plain(io, Behaviour::PlainText, nullptr, nullptr);
  Server closing(io, Behaviour::CloseAtOnce, nullptr, nullptr);
  Server silent(io, Behaviour::Silent, nullptr, nullptr);
  std::uint16_t refused_port;
  {
    // The acceptor closes at the end of this block, leaving a port that refuses connections.
    tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    refused_port = a.local_endpoint().port();
  }
  // A 300 ms budget against a server that never replies gives Timeout.
  EXPECT_EQ(
      std::get<ProbeFailure>(probe(io, target(silent.port()), std::chrono::milliseconds(300))),
      ProbeFailure::Timeout);
  // An HTTP reply is classified as NotTls, a close right after accept as HandshakeError, and a
  // closed port as ConnectionRefused.
  EXPECT_EQ(std::get<ProbeFailure>(probe(io, target(plain.port()))), ProbeFailure::NotTls);
  EXPECT_EQ(std::get<ProbeFailure>(probe(io, target(closing.port()))),
            ProbeFailure::HandshakeError);
  EXPECT_EQ(std::get<ProbeFailure>(probe(io, target(refused_port))),
            ProbeFailure::ConnectionRefused);
  auto bad = target(443);
  // A multicast primary address is reported as ConfigError.
  bad.primary = *IpAddress::parse("224.0.0.1");
  EXPECT_EQ(std::get<ProbeFailure>(probe(io, bad)), ProbeFailure::ConfigError);
}

TEST(TlsProbe, FallbackOnlyAfterRefusal) {
  KeyAndCert leaf;
  make_cert(leaf, "v6", nullptr);
  asio::io_context io;
  Server v6(io, Behaviour::Tls, &leaf, nullptr, true);
  // Nothing listens on the IPv4 port of the same number (almost surely): refused, then ::1.
  auto outcome = probe(io, target(v6.port(), std::nullopt, IpAddress::v6_loopback()));
  ASSERT_TRUE(std::holds_alternative<Observed>(outcome));
  // The leaf came from the IPv6 server, which only the fallback address reaches.
  EXPECT_EQ(std::get<Observed>(outcome).leaf, der_of(leaf.cert));
}

TEST(ProbeNames, KnownAndUnknownCodes) {
  // Codes without a known name print as unknown(...) with four lower-case hex digits, so 0x009C
  // prints as 0x009c.
  EXPECT_EQ(tls_version_name(0x0302), "unknown(0x0302)");
  EXPECT_EQ(cipher_suite_name(0x009C), "unknown(0x009c)");
  EXPECT_EQ(signature_scheme_name(0x0201), "unknown(0x0201)");
  // 0x0807 is named ed25519.
  EXPECT_EQ(signature_scheme_name(0x0807), "ed25519");
  EXPECT_EQ(tls_version_name(0xFEFD), "unknown(0xfefd)");
  ProbeObservations o;
  // snapshot stays empty until a leaf is captured, even after a client-certificate request and a
  // negotiated version.
  EXPECT_FALSE(o.snapshot());
  o.record_client_certificate_request();
  o.record_negotiated("TLSv1.3", std::nullopt);
  EXPECT_FALSE(o.snapshot());
}

// The capture types print their names and fields: the record inside its lock, with the leaf and
// the signature scheme optional until captured.
TEST(ProbeObservations, DebugForms) {
  auto o = std::make_shared<ProbeObservations>();
  const std::string empty =
      "ProbeObservations { inner: Mutex { data: Observed { leaf: None, chain: [], mtls_detected: "
      "false, handshake_signature_scheme: None, tls_version: None, cipher_suite: None }, "
      "poisoned: false, .. } }";
  EXPECT_EQ(base::debug_string(*o), empty);
  EXPECT_EQ(base::debug_string(CapturingClientCertResolver{o}),
            "CapturingClientCertResolver { observations: " + empty + " }");
  // supported_algs lists ecdsa_secp384r1_sha384 first, the preference the TLS 1.2 server followed
  // in CapturesChainAndHandshakeFacts.
  EXPECT_EQ(base::debug_string(CapturingCertVerifier{o}),
            "CapturingCertVerifier { observations: " + empty +
                ", supported_algs: [\"ecdsa_secp384r1_sha384\", \"ecdsa_secp256r1_sha256\", "
                "\"ecdsa_secp521r1_sha512\", \"ed25519\", \"rsa_pss_rsae_sha512\", "
                "\"rsa_pss_rsae_sha384\", \"rsa_pss_rsae_sha256\", \"rsa_pkcs1_sha512\", "
                "\"rsa_pkcs1_sha384\", \"rsa_pkcs1_sha256\"] }");

  // One leaf of bytes {1, 2} and a chain holding one entry, {3}.
  o->record_certificates({1, 2}, {{3}});
  // Scheme code 0x0403 prints as ecdsa_secp256r1_sha256.
  o->record_signature_scheme(0x0403);
  o->record_client_certificate_request();
  o->record_negotiated("TLSv1.3", std::nullopt);
  EXPECT_EQ(base::debug_string(*o),
            "ProbeObservations { inner: Mutex { data: Observed { leaf: Some([1, 2]), chain: [[3]], "
            "mtls_detected: true, handshake_signature_scheme: Some(\"ecdsa_secp256r1_sha256\"), "
            "tls_version: Some(\"TLSv1.3\"), cipher_suite: None }, poisoned: false, .. } }");
  // The snapshot unwraps the leaf but keeps the scheme, version and cipher optional.
  EXPECT_EQ(base::debug_string(*o->snapshot()),
            "Observed { leaf: [1, 2], chain: [[3]], mtls_detected: true, "
            "handshake_signature_scheme: Some(\"ecdsa_secp256r1_sha256\"), tls_version: "
            "Some(\"TLSv1.3\"), cipher_suite: None }");
}

TEST(ProbeTargets, OrderNamesAndAddresses) {
  PortMap ports{
      {8443, {}}, {443, {"ok.example.", "bad_name", "ok.example", "1.2.3.4", "x.123"}}, {0, {"a"}}};
  // Targets are ordered by port, and port 0 gets none. Each port has a no-SNI target followed by
  // one target per valid name.
  auto targets = loopback_targets(ports);
  std::vector<std::string> shown;
  for (const auto& t : targets) shown.push_back(t.display());
  EXPECT_EQ(shown, (std::vector<std::string>{
                       "127.0.0.1:443 (no sni)", "127.0.0.1:443 (sni=ok.example)",
                       "127.0.0.1:443 (sni=ok.example)", "127.0.0.1:8443 (no sni)"}));
  ProbeTarget v6{443, std::nullopt, IpAddress::v6_loopback(), std::nullopt};
  // IPv6 addresses are bracketed before the port.
  EXPECT_EQ(v6.display(), "[::1]:443 (no sni)");

  EXPECT_TRUE(is_valid_dns_hostname(std::string(63, 'a')));
  // A label may hold at most 63 characters.
  EXPECT_FALSE(is_valid_dns_hostname(std::string(64, 'a')));
  std::string n253 = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                     std::string(63, 'c') + "." + std::string(61, 'd');
  ASSERT_EQ(n253.size(), 253u);
  // 253 characters is the longest name accepted without a trailing dot. Adding the dot makes 254
  // and is still accepted, while a 254th letter is not.
  EXPECT_TRUE(is_valid_dns_hostname(n253));
  EXPECT_TRUE(is_valid_dns_hostname(n253 + "."));
  EXPECT_FALSE(is_valid_dns_hostname(n253 + "d"));
  // Rejected: empty names, empty labels, labels that start or end with a hyphen, spaces, colons
  // and non-ASCII bytes.
  for (const char* bad : {"", ".", "a..", "-a.b", "a-.b", "a b", "::1", "a.b..", "x\xC2\xA0y"})
    EXPECT_FALSE(is_valid_dns_hostname(bad)) << bad;

  // A multicast primary fails with PrimaryNotConnectable, and the error carries the address.
  EXPECT_EQ(ProbeAddresses::make(*IpAddress::parse("239.1.1.1"), std::nullopt).error(),
            (UnconnectableAddress{UnconnectableAddress::Kind::PrimaryNotConnectable,
                                  *IpAddress::parse("239.1.1.1")}));
  // A multicast fallback fails with FallbackNotConnectable even when the primary is valid.
  EXPECT_EQ(
      ProbeAddresses::make(*IpAddress::parse("10.0.0.1"), *IpAddress::parse("ff02::1")).error(),
      (UnconnectableAddress{UnconnectableAddress::Kind::FallbackNotConnectable,
                            *IpAddress::parse("ff02::1")}));
  EXPECT_TRUE(ProbeAddresses::make(IpAddress::v4_loopback(), IpAddress::v6_loopback()));
  // Unspecified and broadcast addresses are not connectable either.
  for (const char* no : {"0.0.0.0", "255.255.255.255", "::"})
    EXPECT_FALSE(is_connectable(*IpAddress::parse(no))) << no;
}

}  // namespace
}  // namespace keystead::discovery
