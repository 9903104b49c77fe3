#pragma once

// Loopback peers for the HTTP client's tests: a keep-alive HTTP/1.1 server over TCP or TLS
// (Beast), and a proxy that records what it receives, answers CONNECT as scripted and relays
// bytes to one fixed target. Each runs on its own thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace keystead::test {

struct TlsFiles {
  std::string cert;
  std::string key;
};

// The key-exchange groups of one ClientHello: its supported groups and the groups of its key
// shares, as TLS code points, in the client's order.
struct OfferedGroups {
  std::vector<std::uint16_t> supported;
  std::vector<std::uint16_t> key_shares;
};

// Every request gets "200" with the body "hello" and an "x-connection" header naming the
// connection's number (from 1), over keep-alive connections.
class TestHttpServer {
 public:
  // With `groups` (a libssl group list), the TLS server runs on the program's crypto provider and
  // accepts only those groups (and at most `tls_max`).
  explicit TestHttpServer(std::optional<TlsFiles> tls = std::nullopt, std::string groups = {},
                          int tls_max = 0);
  ~TestHttpServer();
  std::uint16_t port() const;
  std::size_t connection_count() const;
  std::size_t request_count() const;
  // Every ClientHello received, in order (a HelloRetryRequest brings a second one).
  std::vector<OfferedGroups> client_hellos() const;
  // libssl's group of the last completed handshake (SSL_get_negotiated_group), 0 before any.
  int negotiated_group() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A TLS server that picks "h2" in ALPN, reads the client's frames until its first request has
// ended (END_STREAM on HEADERS or DATA), then writes `frames` (raw HTTP/2 frames, after an
// empty SETTINGS frame) and holds the connection until the client closes it.
class RawH2Server {
 public:
  RawH2Server(TlsFiles tls, std::string frames);
  ~RawH2Server();
  std::uint16_t port() const;
  // Every byte the client sent so far, its preface first.
  std::string received() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class TestProxy {
 public:
  // `answer`: the bytes the proxy writes after reading a request head; a CONNECT answer that
  // begins with a 200 status line opens a relay to 127.0.0.1:`target_port`. An empty answer
  // closes the connection without answering. A plain request (forward proxy) is relayed as is.
  TestProxy(std::uint16_t target_port, std::string answer);
  ~TestProxy();
  std::uint16_t port() const;
  // The request heads received, in order.
  std::vector<std::string> heads() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace keystead::test
