#pragma once

// A one-connection-per-exchange HTTP/1.1 client for 127.0.0.1, the core of the test connector
// that carries the driver's requests to a ScriptedHttpServer until the real HTTP client lands.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <string>

#include "sdk/harness/scripted_http_server.h"

namespace keystead::test {

struct LoopbackRequest {
  std::string method = "POST";
  std::string target = "/";
  HeaderList headers;
  std::string body;
};

struct LoopbackResponse {
  int status = 0;
  HeaderList headers;
  std::string body;
};

enum class LoopbackFailure {
  ConnectFailed,     // nothing listened or the connection was refused
  ClosedBeforeHead,  // the server closed before a whole response head arrived
  Io,                // any other read or write failure
};

struct LoopbackError {
  LoopbackFailure kind;
  std::string message;
};

// Sends one request on a new connection and reads the whole response. Runs on the awaiting
// coroutine's executor; cancelling the awaiting coroutine cancels the pending socket operation.
boost::asio::awaitable<std::expected<LoopbackResponse, LoopbackError>> loopback_exchange(
    std::uint16_t port, LoopbackRequest request);

}  // namespace keystead::test
