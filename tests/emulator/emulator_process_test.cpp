/*
 * Exercises the Emulator helper end to end: each test starts its own emulator child process,
 * checks the addresses and environment it hands the SDK, drives its control API and plain HTTP
 * port, and leaves stopping to the destructor. Starts without a fixtures_path load the sample
 * fixtures, so the expected keys, region, role and tokens come from that set.
 */
#include "emulator/emulator_process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

namespace keystead::testing {
namespace {

TEST(EmulatorHelper, StartsOnLoopbackAndPointsTheSdkAtIt) {
  auto emu = Emulator::start();
  ASSERT_TRUE(emu) << emu.error();
  auto& e = **emu;
  EXPECT_GT(e.port(), 0);
  EXPECT_EQ(e.url(), "http://127.0.0.1:" + std::to_string(e.port()));
  auto env = e.sdk_environment();
  EXPECT_EQ(env["NIMBRA_ENDPOINT_URL"], e.url());
  EXPECT_EQ(env["NIMBRA_VEXO_METADATA_SERVICE_ENDPOINT"], e.url());
  // Region and key id are those of the sample fixtures' first credentials entry.
  EXPECT_EQ(env["NIMBRA_REGION"], "us-east-1");
  EXPECT_EQ(env["NIMBRA_ACCESS_KEY_ID"], "NKSAEMULATORTEST0001");
  // Without TLS the telemetry override is not part of the environment.
  EXPECT_FALSE(env.contains("NKSD_TELEMETRY_ENDPOINT_OVERRIDE"));
  auto container = e.container_environment();
  EXPECT_EQ(container["NIMBRA_CONTAINER_CREDENTIALS_FULL_URI"],
            e.url() + "/v2/credentials/emulator");
  EXPECT_EQ(container["NIMBRA_CONTAINER_AUTHORIZATION_TOKEN"], "emulator-container-token");
  auto web = e.web_identity_environment();
  EXPECT_EQ(web["NIMBRA_ROLE_QRN"], "qrn:nimbra:iam::123456789012:role/web");
  std::ifstream token(web["NIMBRA_WEB_IDENTITY_TOKEN_FILE"]);
  std::string text((std::istreambuf_iterator<char>(token)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "emulator-web-identity-token");
  // This setenv changes the test process's own environment, not just the child's.
  e.apply_environment();
  EXPECT_EQ(std::string(std::getenv("NIMBRA_ENDPOINT_URL")), e.url());
}

TEST(EmulatorHelper, ControlApiFaultsAndRequestLog) {
  auto emu = Emulator::start();
  ASSERT_TRUE(emu) << emu.error();
  auto& e = **emu;
  // The test expects this fault to hit only the next GetToken request; the repeat below succeeds.
  e.add_fault(R"({"operation":"lumet.GetToken","kind":"status","status":503,"body":"busy"})");
  auto r = e.http("PUT", "/latest/api/token", {{"x-nimbra-vexo-metadata-token-ttl-seconds", "60"}});
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "busy");
  r = e.http("PUT", "/latest/api/token", {{"x-nimbra-vexo-metadata-token-ttl-seconds", "60"}});
  EXPECT_EQ(r.status, 200);
  // The name is given in mixed case while stored header names are lower case, so header() must
  // match regardless of case.
  EXPECT_EQ(r.header("X-Nimbra-Vexo-Metadata-Token-Ttl-Seconds"), "60");
  // The match relies on the emulator's JSON spacing after the colon.
  EXPECT_NE(e.requests("lumet.GetToken").find("\"status\": 503"), std::string::npos);
  e.reset();
  // A reset empties the request log, which then reads as an empty JSON array.
  EXPECT_EQ(e.requests(), "[]");
  // An unknown control path surfaces as a thrown std::runtime_error, not a reply.
  EXPECT_THROW(e.control("GET", "/_emulator/no-such-thing"), std::runtime_error);
}

TEST(EmulatorHelper, TlsPortWithTestCa) {
  EmulatorOptions options;
  options.tls = true;
  auto emu = Emulator::start(options);
  ASSERT_TRUE(emu) << emu.error();
  auto& e = **emu;
  ASSERT_TRUE(e.tls_port());
  ASSERT_TRUE(e.ca_file());
  auto env = e.sdk_environment();
  EXPECT_EQ(env["NKSD_TELEMETRY_ENDPOINT_OVERRIDE"], *e.tls_url());
  EXPECT_EQ(env["SSL_CERT_FILE"], *e.ca_file());
  // The CA is fetched over the plain HTTP port, not the TLS one.
  EXPECT_NE(e.http("GET", "/_emulator/ca").body.find("BEGIN CERTIFICATE"), std::string::npos);
}

TEST(EmulatorHelper, ReportsAFixtureFileThatCannotBeLoaded) {
  EmulatorOptions options;
  options.fixtures_path = "/nonexistent/fixtures.json";
  auto emu = Emulator::start(options);
  ASSERT_FALSE(emu);
  // An unreadable fixture file makes emulator.py exit before its ready line, and start() reports
  // that.
  EXPECT_NE(emu.error().find("exited before it was ready"), std::string::npos) << emu.error();
}

TEST(EmulatorHelper, StopIsIdempotent) {
  auto emu = Emulator::start();
  ASSERT_TRUE(emu) << emu.error();
  // The port is read before stopping; the second stop() must do nothing.
  int port = (*emu)->port();
  (*emu)->stop();
  (*emu)->stop();
  EXPECT_GT(port, 0);
}

}  // namespace
}  // namespace keystead::testing
