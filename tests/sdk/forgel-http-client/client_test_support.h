#pragma once

// What the HTTP client's test files share: the test PKI, the one io_context of the program, and
// running a request to its answer.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "async/coro.h"
#include "sdk/forgel-http-client/client.h"
#include "support/spawn.h"
#include "test_servers.h"

namespace forgel::http::client_tests {

namespace asio = boost::asio;
using keystead::test::TlsFiles;
using namespace std::chrono_literals;

// The directory of the test PKI, made once per test program and trusted as its only CA.
std::filesystem::path& pki_dir();

TlsFiles leaf(const std::string& name);

// One io_context for the whole test program: pooled connections stay bound to the context
// that opened them.
asio::io_context& shared_io();

// Runs a coroutine on `io` on this thread until it finishes (bounded).
template <class T>
T run_on(asio::io_context& io, base::Awaitable<T> work) {
  std::optional<T> out;
  keystead::test_support::spawn_into(io, std::move(work), out);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!out && std::chrono::steady_clock::now() < deadline) {
    io.restart();
    io.run_for(10ms);
  }
  if (!out) ADD_FAILURE() << "work did not finish in time";
  return std::move(*out);
}

// Runs a coroutine on the shared io_context on this thread until it finishes (bounded).
template <class T>
T run(base::Awaitable<T> work) {
  return run_on(shared_io(), std::move(work));
}

struct Answer {
  int status = 0;
  std::string body;
  std::optional<ConnectorError> error;
  std::string error_text;
};

base::Awaitable<Answer> fetch(SharedHttpConnector connector, Request request);
Request get(const std::string& uri);
Answer fetch_sync(const SharedHttpConnector& c, const std::string& uri);
SharedHttpConnector plain_connector(ClientSettings settings = {});

// Polls the io_context until `done` or a deadline.
template <class F>
bool poll_until(asio::io_context& io, F done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done() && std::chrono::steady_clock::now() < deadline) io.run_for(2ms);
  return done();
}

}  // namespace forgel::http::client_tests
