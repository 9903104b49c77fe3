#pragma once

// Test helper: runs the cloud emulator (tests/emulator/emulator.py) as a child process on
// 127.0.0.1 and an ephemeral port, waits for its ready line, tells the SDK where it is through
// the endpoint-override environment variables, talks to its control API, and stops it.
//
//   auto emu = keystead::testing::Emulator::start();          // sample fixtures, plain HTTP
//   ASSERT_TRUE(emu) << emu.error();
//   (*emu)->apply_environment();                                // setenv NIMBRA_ENDPOINT_URL, ...
//   (*emu)->add_fault(R"({"operation":"vaultra.GetSecretValue","kind":"throttle"})");
//   ... run the code under test ...
//   auto log = (*emu)->requests("vaultra.GetSecretValue");    // JSON array text
//
// The emulator stops when the Emulator object is destroyed, and on its own when the test
// process dies (it watches its standard input, which is a pipe from this process).

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace keystead::testing {

struct EmulatorOptions {
  // Fixture file loaded at start and on every reset; empty means the sample set
  // (tests/emulator/fixtures/sample.json).
  std::string fixtures_path;
  // Also serve HTTPS on a second port, with a certificate from the emulator's test CA.
  bool tls = false;
  // How long to wait for the ready line.
  std::chrono::milliseconds ready_timeout{15000};
  // Further command-line arguments for emulator.py.
  std::vector<std::string> extra_args;
};

struct EmulatorReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
  std::optional<std::string> header(std::string_view name) const;
};

class Emulator {
 public:
  // Starts the emulator and waits for its ready line; the error text says what went wrong.
  static std::expected<std::unique_ptr<Emulator>, std::string> start(
      const EmulatorOptions& options = {});

  ~Emulator();
  Emulator(const Emulator&) = delete;
  Emulator& operator=(const Emulator&) = delete;

  // Stops the emulator (idempotent; also done by the destructor).
  void stop();

  int port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:<port>"
  std::optional<int> tls_port() const { return tls_port_; }
  std::optional<std::string> tls_url() const;                      // "https://localhost:<tls port>"
  std::optional<std::string> ca_file() const { return ca_file_; }  // root CA, PEM
  const std::string& state_dir() const { return state_dir_; }

  // The static credentials and region of the loaded fixtures (first entry of "credentials").
  const std::string& access_key_id() const { return access_key_id_; }
  const std::string& secret_access_key() const { return secret_access_key_; }
  const std::string& region() const { return region_; }

  // Environment that points the SDK at the emulator: NIMBRA_ENDPOINT_URL (every service client
  // reaches its own operations on the one port), NIMBRA_REGION, NIMBRA_ACCESS_KEY_ID,
  // NIMBRA_SECRET_ACCESS_KEY, NIMBRA_VEXO_METADATA_SERVICE_ENDPOINT and, with TLS,
  // NKSD_TELEMETRY_ENDPOINT_OVERRIDE and SSL_CERT_FILE.
  std::map<std::string, std::string> sdk_environment() const;
  // NIMBRA_CONTAINER_CREDENTIALS_FULL_URI and NIMBRA_CONTAINER_AUTHORIZATION_TOKEN (when the
  // fixtures ask for one), kept apart because they change what the credential chain finds.
  std::map<std::string, std::string> container_environment() const;
  // NIMBRA_WEB_IDENTITY_TOKEN_FILE (a file in state_dir() holding the token), NIMBRA_ROLE_QRN
  // and NIMBRA_ROLE_SESSION_NAME for the first fixture role that lists web identity tokens;
  // empty when there is none.
  std::map<std::string, std::string> web_identity_environment() const;
  // setenv() of every entry of sdk_environment(), for tests that run the SDK in-process.
  void apply_environment() const;

  // Control API (see tests/emulator/README.md). Bodies are JSON texts.
  EmulatorReply control(std::string_view method, std::string_view path,
                        std::string_view json_body = {}) const;
  void reset() const;                                           // POST /_emulator/reset
  void merge_fixtures(std::string_view json) const;             // POST /_emulator/fixtures
  void replace_fixtures(std::string_view json) const;           // PUT /_emulator/fixtures
  std::string fixtures() const;                                 // GET /_emulator/fixtures
  void add_fault(std::string_view json) const;                  // POST /_emulator/faults
  void clear_faults() const;                                    // DELETE /_emulator/faults
  std::string requests(std::string_view operation = {}) const;  // GET /_emulator/requests
  void clear_requests() const;                                  // DELETE /_emulator/requests
  std::string telemetry() const;                                // GET /_emulator/telemetry

  // One plain HTTP/1.1 request to the emulator's HTTP port (Connection: close).
  EmulatorReply http(std::string_view method, std::string_view target,
                     const std::vector<std::pair<std::string, std::string>>& headers = {},
                     std::string_view body = {}) const;

  // Where emulator.py and the sample fixtures live.
  static std::string script_dir();
  static std::string sample_fixtures();

 private:
  Emulator() = default;
  std::expected<void, std::string> read_fixture_identity();

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int port_ = 0;
  std::optional<int> tls_port_;
  std::optional<std::string> ca_file_;
  std::string state_dir_;
  std::string access_key_id_, secret_access_key_, region_;
  std::string container_path_;
  std::optional<std::string> container_authorization_;
  std::string web_identity_role_, web_identity_token_;
};

}  // namespace keystead::testing
