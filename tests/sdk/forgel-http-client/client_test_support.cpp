#include "client_test_support.h"

#include <cstdlib>
#include <string>

#include <stdlib.h>

namespace forgel::http::client_tests {

std::filesystem::path& pki_dir() {
  static std::filesystem::path dir;
  return dir;
}

namespace {

// Makes the test PKI once and trusts only its CA: the roots are read once per process, so the
// environment is set before any connector exists.
class PkiEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/keystead-http-pki-XXXXXX";
    pki_dir() = ::mkdtemp(tmpl);
    // Appended piece by piece: g++ 12 reads a chain of `+` on a temporary, once inlined, as a
    // copy out of bounds (-Warray-bounds), which it is not.
    std::string cmd = "python3 ";
    cmd += KEYSTEAD_SOURCE_DIR;
    cmd += "/tests/sdk/forgel-http-client/make_test_pki.py ";
    cmd += pki_dir().string();
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    ::setenv("SSL_CERT_FILE", (pki_dir() / "ca.pem").c_str(), 1);
    ::unsetenv("SSL_CERT_DIR");
  }
  void TearDown() override { std::filesystem::remove_all(pki_dir()); }
};
const auto* const kPki = ::testing::AddGlobalTestEnvironment(new PkiEnvironment);

}  // namespace

TlsFiles leaf(const std::string& name) {
  return TlsFiles{(pki_dir() / (name + ".pem")).string(), (pki_dir() / (name + ".key")).string()};
}

asio::io_context& shared_io() {
  static asio::io_context io;
  return io;
}

base::Awaitable<Answer> fetch(SharedHttpConnector connector, Request request) {
  auto calling = connector->call(std::move(request));
  ConnectorResult r = co_await std::move(calling);
  Answer a;
  if (!r) {
    a.error_text = error_chain_text(r.error());
    a.error.emplace(std::move(r.error()));
    co_return a;
  }
  a.status = r->status.as_u16();
  auto reading = collect(r->body);
  auto bytes = co_await std::move(reading);
  if (bytes) {
    Bytes all = std::move(*bytes).into_bytes();
    a.body.assign(reinterpret_cast<const char*>(all.data()), all.size());
  } else {
    a.error_text = error_chain_text(*bytes.error());
  }
  co_return a;
}

Request get(const std::string& uri) {
  auto parsed = Uri::parse(uri);
  EXPECT_TRUE(parsed.has_value()) << uri;
  return Request("GET", *parsed);
}

Answer fetch_sync(const SharedHttpConnector& c, const std::string& uri) {
  return run(fetch(c, get(uri)));
}

SharedHttpConnector plain_connector(ClientSettings settings) {
  return HttpConnectorBuilder().client_settings(settings).build();
}

}  // namespace forgel::http::client_tests
