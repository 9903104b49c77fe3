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

// Every request gets "200" with the body "hello" and an "x-connection" header naming the
// connection's number (from 1), over keep-alive connections.
class TestHttpServer {
 public:
  explicit TestHttpServer(std::optional<TlsFiles> tls = std::nullopt);
  ~TestHttpServer();
  std::uint16_t port() const;
  std::size_t connection_count() const;
  std::size_t request_count() const;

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
