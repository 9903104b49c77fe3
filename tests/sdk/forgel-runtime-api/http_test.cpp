#include "sdk/forgel-runtime-api/http.h"

#include <gtest/gtest.h>

#include "sdk/forgel-runtime-api/errors.h"

namespace forgel {
namespace {

TEST(Headers, DebugFormRedactsCredentialHeadersByLength) {
  Headers h;
  ASSERT_TRUE(h.try_insert("AuThOrIzAtIoN", "secret-token"));
  ASSERT_TRUE(h.try_append("set-cookie", "a=b"));
  ASSERT_TRUE(h.try_append("cookie", "c"));
  ASSERT_TRUE(h.try_append("x-plain", "visible"));
  std::string text = debug_string(h);
  EXPECT_EQ(text,
            "{\"authorization\": ** redacted (length=12) **, \"set-cookie\": ** redacted "
            "(length=3) **, \"cookie\": ** redacted (length=1) **, \"x-plain\": \"visible\"}");
  EXPECT_EQ(text.find("secret-token"), std::string::npos);
}

TEST(Headers, ValidatesNamesAndValues) {
  Headers h;
  auto bad = h.try_insert("x-a", "line\nbreak");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "invalid header value");
  EXPECT_TRUE(h.try_insert("x-a", "tab\there"));
  EXPECT_EQ(h.try_insert("bad name", "v").error().to_string(), "invalid header name");
  // insert replaces every value of the name and hands back the first one.
  h.append("x-b", "1");
  h.append("X-B", "2");
  EXPECT_EQ(h.get_all("x-b").size(), 2u);
  auto previous = h.insert("x-b", "3");
  EXPECT_EQ(previous, "1");
  EXPECT_EQ(h.get_all("X-B"), std::vector<std::string_view>{"3"});
}

TEST(Response, ConversionChecksStatusAndUtf8) {
  for (std::uint16_t code : {99, 1000}) {
    auto r = Response::from_parts(code, {}, SdkBody::empty());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "invalid HTTP status code");
  }
  EXPECT_TRUE(Response::from_parts(100, {}, SdkBody::empty()));
  EXPECT_TRUE(Response::from_parts(999, {}, SdkBody::empty()));
  auto r = Response::from_parts(200, {{"x-bin", std::string("\xff")}}, SdkBody::empty());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "header `x-bin=\xEF\xBF\xBD` contains non-UTF8 octet at index 0");
}

TEST(StatusCode, Classes) {
  auto s = [](std::uint16_t c) { return *StatusCode::try_from(c); };
  EXPECT_FALSE(s(199).is_success());
  EXPECT_TRUE(s(200).is_success());
  EXPECT_TRUE(s(299).is_success());
  EXPECT_FALSE(s(300).is_success());
  EXPECT_TRUE(s(500).is_server_error());
  EXPECT_TRUE(s(599).is_server_error());
}

TEST(Uri, ApplyEndpointMergesPaths) {
  struct Case {
    std::string request;
    std::string endpoint;
    std::string want;
  };
  const Case cases[] = {
      {"/", "https://example.com/base", "https://example.com/base/"},
      {"/op?x=1", "https://example.com/prefix/", "https://example.com/prefix/op?x=1"},
      {"/op?x=1", "https://example.com", "https://example.com/op?x=1"},
      {"/op", "https://example.com/p?dropped=1", "https://example.com/p/op"},
      {"/a/b?q", "http://localhost:8080", "http://localhost:8080/a/b?q"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request + " + " + c.endpoint);
    Uri u = *Uri::parse(c.request);
    ASSERT_TRUE(u.apply_endpoint(c.endpoint));
    EXPECT_EQ(u.as_string(), c.want);
  }
}

TEST(Uri, ApplyEndpointRejectsBadEndpoints) {
  Uri u = *Uri::parse("/");
  EXPECT_EQ(u.apply_endpoint("not a uri").error().to_string(), "endpoint is not a valid URI");
  EXPECT_EQ(u.apply_endpoint("/just/a/path").error().to_string(),
            "endpoint must contain authority");
  EXPECT_EQ(u.apply_endpoint("example.com:443").error().to_string(),
            "endpoint must contain scheme");
  EXPECT_EQ(u.as_string(), "/");
}

TEST(Request, CloneNeedsACopyableBody) {
  Request r("POST", *Uri::parse("https://example.com/x"), SdkBody::from_text("body"));
  r.headers.insert("x-a", "1");
  r.extensions.insert(42);
  auto copy = r.try_clone();
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->uri.as_string(), "https://example.com/x");
  EXPECT_EQ(copy->headers.get("x-a"), "1");
  EXPECT_TRUE(copy->extensions.empty());
  Request taken("GET", Uri(), SdkBody::taken());
  EXPECT_FALSE(taken.try_clone());
}

TEST(Errors, DisplayTexts) {
  EXPECT_EQ(
      InterceptorError::hook(Hook::ModifyBeforeRetryLoop, "Quota", box_error("x")).to_string(),
      "Quota modify_before_retry_loop interceptor encountered an error");
  EXPECT_EQ(InterceptorError::hook(Hook::ReadBeforeAttempt, "I", box_error("x")).to_string(),
            "I read_Before_attempt interceptor encountered an error");
  EXPECT_EQ(InterceptorError::hook(Hook::ReadAfterExecution, std::nullopt, nullptr).to_string(),
            " read_after_execution interceptor encountered an error");
  EXPECT_EQ(InterceptorError::access(InterceptorErrorKind::InvalidOutputAccess).to_string(),
            "tried to access the output before response deserialization");
  auto timeout = ConnectorError::timeout(box_error("deadline"));
  EXPECT_EQ(timeout.to_string(), "timeout");
  EXPECT_EQ(error_chain_text(timeout), "timeout: deadline");
  EXPECT_EQ(ConnectorError::other(nullptr, ErrorKind::ThrottlingError).to_string(), "other");
  EXPECT_EQ(ShapeSerializationError(ShapeSerializationErrorKind::Custom, "X").to_string(), "X");
  EXPECT_EQ(
      ShapeSerializationError(ShapeSerializationErrorKind::MissingMember, "Region").to_string(),
      "missing required member: Region");
  EXPECT_EQ(
      debug_string(ShapeSerializationError(ShapeSerializationErrorKind::MissingMember, "Region")),
      "MissingMember { member_name: \"Region\" }");
  EXPECT_EQ(ResolveDnsError(box_error("nx")).to_string(), "failed to perform DNS lookup");
}

}  // namespace
}  // namespace forgel
