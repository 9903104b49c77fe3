// File-based credentials: the temporary-credentials policy, the handed-out lifetime, and
// reloading on a changed modification time.
#include "vaultra_provider/credentials_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/io_context.hpp>

#include <fstream>

#include "sdk/client-kit/client_harness.h"

namespace keystead::vaultra_agent {
namespace {

namespace fs = std::filesystem;

// Each test writes its own temporary credentials file. SetUp clears NIMBRA_PROFILE so the default
// profile is read, and TearDown deletes the file.
struct FileCreds : ::testing::Test {
  nimbra::kit::test::ClientHarness h;
  fs::path path = fs::path(::testing::TempDir()) / "ks_creds";
  // Each write truncates the file, so the file always holds only the latest text.
  void write(const std::string& text) { std::ofstream(path) << text; }
  void SetUp() override { ::unsetenv("NIMBRA_PROFILE"); }
  void TearDown() override { fs::remove(path); }
};

// Static keys without a session token are refused. The outer error is generic, and the reason
// ("Security Policy Violation") is found in its source.
TEST_F(FileCreds, PolicyAndProfiles) {
  auto load = [&](std::string p) { return h.run(load_credentials_from_file(std::move(p))); };
  write("[default]\nnimbra_access_key_id = AK\nnimbra_secret_access_key = SK\n");
  auto r = load(path.string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "an error occurred while loading credentials");
  ASSERT_NE(r.error().source(), nullptr);
  EXPECT_NE(r.error().source()->to_string().find("Security Policy Violation"), std::string::npos);

  // The comment line and the other profile are skipped. The default profile, which has a session
  // token, is accepted.
  write(
      "# c\n[other]\nnimbra_access_key_id = X\n[default]\nnimbra_access_key_id = AK\n"
      "nimbra_secret_access_key = SK\nnimbra_session_token = ST\n");
  r = load(path.string());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->access_key_id(), "AK");
  EXPECT_EQ(r->session_token(), "ST");
  ::setenv("NIMBRA_PROFILE", "missing", 1);
  // A named profile that does not exist fails the load.
  EXPECT_FALSE(load(path.string()));
  ::unsetenv("NIMBRA_PROFILE");
  // A file that does not exist fails the load.
  EXPECT_FALSE(load(path.string() + ".absent"));
}

TEST_F(FileCreds, AnySourceOfTheProfileUnderThePolicy) {
  auto load = [&] { return h.run(load_credentials_from_file(path.string())); };
  // A credential process: whatever it prints passes only with a session token.
  const std::string doc =
      R"({"Version":1,"AccessKeyId":"PK","SecretAccessKey":"PS","Expiration":"2099-01-01T00:00:00Z")";
  // doc has no closing brace, so each write finishes the JSON itself; this write adds the session
  // token first.
  write("[default]\ncredential_process = echo '" + doc + R"(,"SessionToken":"PT"}')" + "\n");
  auto r = load();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->access_key_id(), "PK");
  EXPECT_EQ(r->session_token(), "PT");
  // The same output without a session token falls under the policy.
  write("[default]\ncredential_process = echo '" + doc + "}'\n");
  r = load();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().source()->to_string().find("Security Policy Violation"), std::string::npos);
  // A role profile whose source profile is missing is the provider's own error, not the policy's.
  write("[default]\nrole_qrn = qrn:nimbra:iam::123456789012:role/r\nsource_profile = gone\n");
  r = load();
  ASSERT_FALSE(r);
  // The whole error chain is searched, so a policy message at any depth would be caught.
  EXPECT_EQ(base::error_chain_text(r.error()).find("Security Policy"), std::string::npos);
}

// cell holds the current credentials and last the modification time seen by reload_check. Both are
// shared through shared_ptr, so state carries over from one check to the next.
TEST_F(FileCreds, HandedOutLifetimeAndReload) {
  auto cell_ptr = std::make_shared<FileBasedCredentialsProvider::Cell>();
  auto& cell = *cell_ptr;
  auto last_ptr = std::make_shared<std::optional<fs::file_time_type>>();
  auto& last = *last_ptr;
  // Runs one reload_check pass to completion on the harness.
  auto check = [&] {
    h.run([](std::string p, auto c, auto l) -> base::Awaitable<bool> {
      auto checking = FileBasedCredentialsProvider::reload_check(std::move(p), c, l);
      co_await std::move(checking);
      co_return true;
    }(path.string(), cell_ptr, last_ptr));
  };
  // Absent file: nothing loaded; the check keeps trying while the time differs.
  check();
  EXPECT_EQ(cell.load(), nullptr);
  write(
      "[default]\nnimbra_access_key_id = A1\nnimbra_secret_access_key = S\nnimbra_session_token = "
      "T\n");
  check();
  ASSERT_NE(cell.load(), nullptr);
  EXPECT_EQ(cell.load()->access_key_id(), "A1");
  // Refused content leaves the previous credentials in place.
  write("[default]\nnimbra_access_key_id = A2\nnimbra_secret_access_key = S\n");
  // Moving the modification time 5 s past the recorded one makes the check read the file again.
  fs::last_write_time(path, *last + std::chrono::seconds(5));
  check();
  EXPECT_EQ(cell.load()->access_key_id(), "A1");
  // Unchanged modification time: not read again.
  write(
      "[default]\nnimbra_access_key_id = A3\nnimbra_secret_access_key = S\nnimbra_session_token = "
      "T\n");
  fs::last_write_time(path, *last);
  check();
  EXPECT_EQ(cell.load()->access_key_id(), "A1");
  // A time 10 s past the recorded one counts as a change, so the accepted A3 content is loaded.
  fs::last_write_time(path, *last + std::chrono::seconds(10));
  check();
  EXPECT_EQ(cell.load()->access_key_id(), "A3");
}

// A provider over a missing file answers with an error whose source is "No credentials available".
TEST_F(FileCreds, ProviderAnswers) {
  boost::asio::io_context io;
  auto empty =
      h.run(FileBasedCredentialsProvider::create(io.get_executor(), path.string() + ".absent"));
  auto r = h.run(empty->provide_credentials());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().source()->to_string(), "No credentials available");

  write(
      "[default]\nnimbra_access_key_id = AK\nnimbra_secret_access_key = SK\nnimbra_session_token = "
      "T\n");
  auto p = h.run(FileBasedCredentialsProvider::create(io.get_executor(), path.string()));
  const auto before = std::chrono::system_clock::now();
  auto c = h.run(p->provide_credentials());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->session_token(), "T");
  ASSERT_TRUE(c->expiry());
  // The credentials are handed out with an expiry about 600 s after the call: at least before +
  // 599 s and at most now + 600 s.
  EXPECT_GE(*c->expiry(), before + std::chrono::seconds(599));
  EXPECT_LE(*c->expiry(), std::chrono::system_clock::now() + std::chrono::seconds(600));
}

}  // namespace
}  // namespace keystead::vaultra_agent
