// Request parameters of both forms, the URL normalisation under them, error bodies, and the
// SSRF token read.
#include "vaultra_provider/parse.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "vaultra_provider/agent.h"

namespace keystead::vaultra_agent {
namespace {

// Builds a SecretRequest with only the secret id set, leaving the other fields at their defaults
// for comparison.
SecretRequest req(std::string id) {
  SecretRequest r;
  r.secret_id = std::move(id);
  return r;
}

// A repeated secretId keeps the last value. '+' and percent escapes are decoded in values and in
// names, so an encoded name still matches secretId. An empty versionId or versionStage is kept as
// an empty string, while an empty failoverRegion is dropped, leaving an earlier value or none.
// refreshNow accepts any letter case.
TEST(QueryForm, Pairs) {
  auto r = parse_query_request("/vaultra/get?secretId=a&secretId=b");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->secret_id, "b");
  r = parse_query_request("/vaultra/get?secretId=x+y%2Fz");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->secret_id, "x y/z");
  r = parse_query_request("/vaultra/get?secret%49d=q");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->secret_id, "q");
  r = parse_query_request("/vaultra/get?secretId=x&versionId=&versionStage=");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->version_id, "");
  EXPECT_EQ(r->version_stage, "");
  r = parse_query_request("/vaultra/get?secretId=x&failoverRegion=zz-west-2&failoverRegion=");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->failover_region, "zz-west-2");
  r = parse_query_request("/vaultra/get?secretId=x&failoverRegion=");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->failover_region);
  r = parse_query_request(
      "/vaultra/get?secretId=x&roleQrn=qrn:nimbra:iam::123456789012:role/a%2Bb=,.@/"
      "-&refreshNow=FaLsE");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->role_qrn, "qrn:nimbra:iam::123456789012:role/a+b=,.@/-");
}

// Each target breaks more than one rule, so the expected body shows which check wins. Unknown
// names, matched case-sensitively, come before a bad refreshNow, which comes before a missing
// secretId, which comes before the roleQrn format. A name without '=' counts as missing, and a
// decoded leading blank makes refreshNow invalid. The account needs exactly 12 digits, and an
// empty roleQrn is refused though an empty failoverRegion is not.
TEST(QueryForm, RefusalsInOrder) {
  const std::pair<std::string, std::string> cases[] = {
      {"/vaultra/get?secretId", "missing parameter secretId"},
      {"/vaultra/get?SecretId=x", "unknown parameter: SecretId"},
      {"/vaultra/get?secretId=x&foo=1&refreshNow=maybe", "unknown parameter: foo"},
      {"/vaultra/get?refreshNow=maybe", "invalid refreshNow value"},
      {"/vaultra/get?secretId=x&refreshNow=%20true", "invalid refreshNow value"},
      {"/vaultra/get?roleQrn=bad", "missing parameter secretId"},
      {"/vaultra/get?secretId=x&roleQrn=qrn:nimbra:iam::12345678901:role/a",
       "invalid roleQrn format, expected qrn:<partition>:iam::<account>:role/<name>"},
      {"/vaultra/get?secretId=x&roleQrn=qrn:nimbra:iam::1234567890123:role/a",
       "invalid roleQrn format, expected qrn:<partition>:iam::<account>:role/<name>"},
      {"/vaultra/get?secretId=x&roleQrn=",
       "invalid roleQrn format, expected qrn:<partition>:iam::<account>:role/<name>"},
      {"/vaultra/get?secretId=x&failoverRegion=zz--east-1",
       "invalid failoverRegion format, expected an Nimbra region such as zz-east-1"},
      {"/vaultra/get?secretId=x&failoverRegion=zzeast",
       "invalid failoverRegion format, expected an Nimbra region such as zz-east-1"},
  };
  for (const auto& [target, body] : cases) {
    auto r = parse_query_request(target);
    ASSERT_FALSE(r) << target;
    EXPECT_EQ(r.error(), (ErrorAnswer{body, 400})) << target;
  }
}

// The secret id is the normalised path after the prefix and is not percent-decoded; a raw blank
// becomes %20 and a backslash becomes a slash. A bare prefix has no id, secretId is not a
// parameter of this form, and '..' segments, encoded or not, are resolved before the prefix is
// checked.
TEST(PathForm, SecretIdAfterThePrefix) {
  auto r = parse_path_request("/v1/a/b?versionStage=S", "/v1/");
  ASSERT_TRUE(r);
  SecretRequest want = req("a/b");
  want.version_stage = "S";
  EXPECT_EQ(*r, want);
  r = parse_path_request("/v1/a%20b", "/v1/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->secret_id, "a%20b");
  r = parse_path_request("/v1/a b\\c", "/v1/");  // blank encoded, backslash a slash
  ASSERT_TRUE(r);
  EXPECT_EQ(r->secret_id, "a%20b/c");
  EXPECT_EQ(parse_path_request("/v1/", "/v1/").error(), (ErrorAnswer{"missing secret ID", 400}));
  EXPECT_EQ(parse_path_request("/v1/x?secretId=y", "/v1/").error(),
            (ErrorAnswer{"unknown parameter: secretId", 400}));
  // A path that normalisation moves out from under the prefix is not this route's.
  EXPECT_EQ(parse_path_request("/v1/../secret", "/v1/").error(), (ErrorAnswer{"Not found", 404}));
  EXPECT_EQ(parse_path_request("/v1/%2e%2e/x", "/v1/").error(), (ErrorAnswer{"Not found", 404}));
  r = parse_path_request("/v1/a/../b", "/v1/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->secret_id, "b");
}

TEST(ErrorBody, Forms) {
  EXPECT_EQ(error_body("X", ""), R"({"__type":"InternalFailure"})");
  EXPECT_EQ(error_body("InternalFailure", "m"), R"({"__type":"InternalFailure"})");
  EXPECT_EQ(error_body("AccessDeniedException", "m"),
            R"({"__type":"AccessDeniedException","message":"m"})");
  EXPECT_EQ(error_body("T", "a\"b\\c\nd\x01/"), R"({"__type":"T","message":"a\"b\\c\nd\u0001/"})");
  EXPECT_EQ(internal_failure(), (ErrorAnswer{R"({"__type":"InternalFailure"})", 500}));
}

TEST(SsrfToken, Sources) {
  ::unsetenv("KS_T1");
  ::unsetenv("KS_T2");
  EXPECT_EQ(read_ssrf_token({"KS_T1", "KS_T2"}).error().text(), "environment variable not found");
  ::setenv("KS_T2", " abc ", 1);
  EXPECT_EQ(read_ssrf_token({"KS_T1", "KS_T2"}).value(), " abc ");
  ::setenv("KS_T1", "\t ", 1);
  EXPECT_EQ(read_ssrf_token({"KS_T1", "KS_T2"}).error().text(),
            "KS_T1 is set, but the SSRF token is empty");
  // Each ofstream temporary truncates the file and closes it before the following read.
  const std::string path = ::testing::TempDir() + "ks_token";
  std::ofstream(path) << "\xEF\xBB\xBF\n";
  ::setenv("KS_T1", ("file://" + path).c_str(), 1);
  EXPECT_EQ(read_ssrf_token({"KS_T1"}).error().text(), "KS_T1 is set, but the SSRF token is empty");
  std::ofstream(path) << " abc \n";
  EXPECT_EQ(read_ssrf_token({"KS_T1"}).value(), "abc");
  ::setenv("KS_T1", "FILE://x", 1);
  EXPECT_EQ(read_ssrf_token({"KS_T1"}).value(), "FILE://x");
  ::setenv("KS_T1", "file:///no/such/file", 1);
  auto unreadable = read_ssrf_token({"KS_T1", "KS_T2"});
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind(), TokenError::Kind::Unreadable);
  EXPECT_EQ(unreadable.error().text(),
            "cannot read the file '/no/such/file' named by KS_T1: No such file or directory (os "
            "error 2)");
  // A file the kernel makes up (size 0, read without end or holding the process's own
  // environment) is no token file.
  ::setenv("KS_T1", "file:///proc/self/environ", 1);
  EXPECT_EQ(read_ssrf_token({"KS_T1"}).error().text(),
            "cannot read the file '/proc/self/environ' named by KS_T1: not a regular file");
  ::unsetenv("KS_T1");
  ::unsetenv("KS_T2");
  // token_equals is false for a differing byte and for a differing length.
  EXPECT_TRUE(token_equals("abc", "abc"));
  EXPECT_FALSE(token_equals("abd", "abc"));
  EXPECT_FALSE(token_equals("ab", "abc"));
}

}  // namespace
}  // namespace keystead::vaultra_agent
