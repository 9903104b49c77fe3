/*
 * Tests the HTTP types, mainly that credential header values never show in any text form. Headers
 * stores lowercase names with a per-value sensitive flag, and its debug form replaces secret
 * values with their byte length. The canary test passes one secret through requests, responses,
 * clones, the interceptor context with its checkpoint and rewind, error chains and log records,
 * then checks every string produced. Other tests cover header validation, Response conversion
 * limits, StatusCode classes, Uri parsing and endpoint merging, Request cloning, and the display
 * and debug texts of the error types.
 */
#include "sdk/forgel-runtime-api/http.h"
#include "support/sdk_log_sink.h"

#include <gtest/gtest.h>

#include "sdk/forgel-runtime-api/context.h"
#include "sdk/forgel-runtime-api/errors.h"
#include "sdk/forgel-runtime-api/log.h"

namespace forgel {
namespace {

// Names come out lowercase whatever case they were given in. Values under credential names are
// shown only by byte length, for example "secret-token" as length 12.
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

// The sensitive flag belongs to one value, not to the name. The second x-session value, appended
// without the flag, prints plainly.
TEST(Headers, SensitiveFlagRedactsItsValueAndStaysWithIt) {
  Headers h;
  ASSERT_TRUE(h.try_insert("X-Session", "flagged-1", /*sensitive=*/true));
  ASSERT_TRUE(h.try_append("x-session", "plain-2"));
  h.append("x-other", "visible");
  EXPECT_EQ(debug_string(h),
            "{\"x-session\": ** redacted (length=9) **, \"x-session\": \"plain-2\", "
            "\"x-other\": \"visible\"}");
  // Name lookups ignore case.
  EXPECT_TRUE(h.has_sensitive_value("X-SESSION"));
  EXPECT_FALSE(h.has_sensitive_value("x-other"));

  // Removing an earlier name keeps every flag on its own value.
  Headers g;
  g.append("a", "1");
  g.append("b", "secret", /*sensitive=*/true);
  g.append("c", "2");
  // Removing "a" shifts the remaining values down, and the flag moves with "b" instead of staying
  // at its old position.
  g.remove("a");
  EXPECT_EQ(debug_string(g), "{\"b\": ** redacted (length=6) **, \"c\": \"2\"}");
  // A copy keeps the flags.
  Headers copy = g;
  // After the removal, index 0 holds "b" and index 1 holds "c".
  EXPECT_TRUE(copy.is_sensitive(0));
  EXPECT_FALSE(copy.is_sensitive(1));
  // A value that replaces a flagged one is plain unless its setter flags it; marking afterwards
  // flags every value of the name.
  g.insert("b", "open");
  // insert drops the flagged "b" and adds the new value after "c", without the flag.
  EXPECT_EQ(debug_string(g), "{\"c\": \"2\", \"b\": \"open\"}");
  // Returns whether the name exists. A missing name flags nothing and returns false.
  EXPECT_TRUE(g.mark_sensitive("B"));
  EXPECT_FALSE(g.mark_sensitive("missing"));
  // "open" is 4 bytes, so it is now shown as length 4.
  EXPECT_EQ(debug_string(g), "{\"c\": \"2\", \"b\": ** redacted (length=4) **}");
}

// A marker secret placed in a flagged header and in every header of the sensitive-name list (in
// mixed case) must not show in any debug, display or log form of a request, a response, their
// clones, the interceptor context (with its checkpoint and rewind) or an error chain.
TEST(Headers, CanarySecretNeverReachesADebugOrLogForm) {
  const std::string canary = "CANARY-5e1f";
  // Names are written in mixed case to show that matching against the sensitive-name list ignores
  // case.
  const std::vector<std::string> listed = {
      "Authorization",
      "proxy-authorization",
      "X-Qel-Security-Token",
      "COOKIE",
      "set-cookie",
      "x-qel-server-side-encryption-customer-key",
      "x-qel-server-side-encryption-customer-key-md5",
      "x-qel-copy-source-server-side-encryption-customer-key",
      "x-qel-copy-source-server-side-encryption-customer-key-md5",
      "X-Qel-Sso_Bearer_Token",
      "x-nimbra-vexo-metadata-token",
  };
  // Builds fresh headers: one plain content-type, then each listed name with the canary plus the
  // current header count. Each secret value is therefore distinct, with suffixes 1, 2 and so on. A
  // flagged custom header holds the bare canary.
  auto secret_headers = [&] {
    Headers h;
    h.append("content-type", "text/plain");
    for (const auto& name : listed) h.append(name, canary + "-" + std::to_string(h.size()));
    h.append("x-custom-secret", canary, /*sensitive=*/true);
    return h;
  };
  // One redaction is expected per listed name plus the flagged custom header, 12 in all.
  const std::size_t secrets = listed.size() + 1;

  std::vector<log::Record> records;
  // Held in an optional so the sink can be removed, ending capture, before the records are read.
  std::optional<keystead::test_support::ScopedSdkLogSink> sink;
  sink.emplace([&](const log::Record& r) { records.push_back(r); });

  std::vector<std::string> forms;
  // Collects both the plain and the alternate debug form of a value.
  auto add_debug = [&](const auto& v) {
    forms.push_back(debug_string(v));
    forms.push_back(debug_string(v, /*alternate=*/true));
  };
  // Follows source() until it is null, collecting each link's display text and both debug forms.
  auto add_error_chain = [&](const Error& e) {
    for (const Error* cur = &e; cur != nullptr; cur = cur->source()) {
      forms.push_back(cur->to_string());
      add_debug(*cur);
    }
  };

  Request request("POST", *Uri::parse("https://example.com/p"), SdkBody::from_text("b"));
  request.headers = secret_headers();
  Response response(StatusCode::ok(), SdkBody::from_text("r"));
  response.headers = secret_headers();
  add_debug(request.headers);
  add_debug(request);
  add_debug(response);
  auto clone = request.try_clone();
  ASSERT_TRUE(clone);
  add_debug(*clone);

  // The request passes through a saved checkpoint, a first attempt, a failure and a rewind, so the
  // checkpoint copy and the restored request are also checked for leaks.
  InterceptorContext ctx(TypeErasedBox::make(1));
  ctx.enter_serialization_phase();
  ctx.set_request(std::move(request));
  ctx.enter_before_transmit_phase();
  ctx.save_checkpoint();
  ASSERT_NE(ctx.request_checkpoint(), nullptr);
  add_debug(*ctx.request_checkpoint());
  ASSERT_EQ(ctx.rewind(), RewindOutcome::FirstAttempt);
  ctx.enter_transmit_phase();
  ctx.take_request();
  ctx.set_response(std::move(response));
  add_debug(ctx);
  ctx.fail(OrchestratorError::other(box_error("first")));
  ASSERT_EQ(ctx.rewind(), RewindOutcome::Rewound);
  ASSERT_NE(ctx.request(), nullptr);
  add_debug(*ctx.request());
  add_debug(ctx);

  // A header value that is not UTF-8 under each listed name, alone and inside a context error
  // that is replaced (and so logged).
  for (const auto& name : listed) {
    auto lower = header_name(name);
    ASSERT_TRUE(lower);
    // The first field, canary.size(), is the position of the appended 0xFF byte. The value holds
    // the canary in full.
    HttpError e = HttpError::non_utf8_header({canary.size(), canary + "\xFF", *lower});
    add_error_chain(e);
    auto wrapped = OrchestratorError::other(std::make_unique<HttpError>(std::move(e)));
    add_error_chain(wrapped);
    // Every call after the first replaces an existing error, so the previous error's debug form is
    // logged at Error. This puts the log path under test as well.
    ctx.fail(std::move(wrapped));
  }
  ctx.fail(OrchestratorError::other(box_error("last")));
  sink.reset();

  // An empty record list would make the log part of the check pass without testing anything.
  ASSERT_FALSE(records.empty());
  for (const auto& r : records) {
    forms.push_back(r.message);
    // Field values are searched as well as messages.
    for (const auto& [k, v] : r.fields) forms.push_back(v);
  }
  for (const auto& form : forms) EXPECT_EQ(form.find(canary), std::string::npos) << form;

  // Not vacuous: the plain value shows, and each secret is there as its redaction text.
  const std::string text = debug_string(*ctx.request());
  EXPECT_NE(text.find("\"content-type\": \"text/plain\""), std::string::npos) << text;
  std::size_t redactions = 0;
  // Counts occurrences of the redaction marker. Each search resumes one past the last hit.
  for (auto at = text.find("** redacted (length="); at != std::string::npos;
       at = text.find("** redacted (length=", at + 1)) {
    ++redactions;
  }
  EXPECT_EQ(redactions, secrets) << text;
  EXPECT_TRUE(ctx.request()->headers.has_sensitive_value("x-custom-secret"));
}

// A line break in a value is rejected and a tab is accepted. A space makes a name invalid.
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
  // insert removes every value of the name and returns the first removed one, here "1".
  auto previous = h.insert("x-b", "3");
  EXPECT_EQ(previous, "1");
  EXPECT_EQ(h.get_all("X-B"), std::vector<std::string_view>{"3"});
}

// Status codes must lie in 100 to 999. 99 and 1000 fail, and both bounds pass.
TEST(Response, ConversionChecksStatusAndUtf8) {
  for (std::uint16_t code : {99, 1000}) {
    auto r = Response::from_parts(code, {}, SdkBody::empty());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "invalid HTTP status code");
  }
  EXPECT_TRUE(Response::from_parts(100, {}, SdkBody::empty()));
  EXPECT_TRUE(Response::from_parts(999, {}, SdkBody::empty()));
  // The error names the header and gives the value only by length, with the index of the first bad
  // byte.
  auto r = Response::from_parts(200, {{"x-bin", std::string("\xff")}}, SdkBody::empty());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "header `x-bin=** redacted (length=1) **` contains non-UTF8 octet at index 0");
  // A mangled value is never echoed, in the display or the debug form.
  auto token =
      Response::from_parts(200, {{"x-other", std::string("secret\xff")}}, SdkBody::empty());
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().to_string().find("secret"), std::string::npos);
  EXPECT_EQ(debug_string(token.error()).find("secret"), std::string::npos);
}

// Success covers 200 to 299 and server errors cover 500 to 599. Both edges of each range are
// checked.
TEST(StatusCode, Classes) {
  auto s = [](std::uint16_t c) { return *StatusCode::try_from(c); };
  EXPECT_FALSE(s(199).is_success());
  EXPECT_TRUE(s(200).is_success());
  EXPECT_TRUE(s(299).is_success());
  EXPECT_FALSE(s(300).is_success());
  EXPECT_TRUE(s(500).is_server_error());
  EXPECT_TRUE(s(599).is_server_error());
}

// An absent path is printed as "/" while path() stays "", the fragment is dropped, and a bare "?"
// gives an empty query rather than none. Both a copy and a move must keep every part.
TEST(Uri, PartsAndTextOfParsedUris) {
  struct Case {
    std::string input;
    std::string text;
    std::string scheme;
    std::string authority;
    std::string path;
    std::optional<std::string> query;
  };
  const Case cases[] = {
      {"https://example.com", "https://example.com/", "https", "example.com", "", std::nullopt},
      {"http://h:8080?x=1#frag", "http://h:8080/?x=1", "http", "h:8080", "", "x=1"},
      {"https://u@h/p?", "https://u@h/p?", "https", "u@h", "/p", ""},
      {"/a/b?c=d", "/a/b?c=d", "", "", "/a/b", "c=d"},
      {"host.example:443", "host.example:443", "", "host.example:443", "", std::nullopt},
      {"*", "*", "", "", "*", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const Uri parsed = *Uri::parse(c.input);
    Uri copied = parsed;
    const Uri moved = std::move(copied);
    for (const Uri* u : {&parsed, &moved}) {
      EXPECT_EQ(u->as_string(), c.text);
      EXPECT_EQ(u->scheme(), c.scheme);
      EXPECT_EQ(u->authority(), c.authority);
      EXPECT_EQ(u->path(), c.path);
      EXPECT_EQ(u->query(), c.query);
    }
  }
  // The endpoint supplies scheme and authority. Its path is joined before the request path, and
  // the request query is kept.
  Uri merged = *Uri::parse("/op?x=1");
  ASSERT_TRUE(merged.apply_endpoint("https://example.com/prefix/"));
  EXPECT_EQ(merged.scheme(), "https");
  EXPECT_EQ(merged.authority(), "example.com");
  EXPECT_EQ(merged.path(), "/prefix/op");
  EXPECT_EQ(merged.query(), "x=1");
  // A default Uri has path "/".
  EXPECT_EQ(Uri().as_string(), "/");
  EXPECT_EQ(Uri().path(), "/");
}

// Paths are joined with a single slash whether or not the endpoint ends in one. The endpoint's
// query is dropped and the request's query is kept.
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

// Each rejected endpoint returns its own error and leaves the Uri unchanged.
TEST(Uri, ApplyEndpointRejectsBadEndpoints) {
  Uri u = *Uri::parse("/");
  EXPECT_EQ(u.apply_endpoint("not a uri").error().to_string(), "endpoint is not a valid URI");
  EXPECT_EQ(u.apply_endpoint("/just/a/path").error().to_string(),
            "endpoint must contain authority");
  EXPECT_EQ(u.apply_endpoint("example.com:443").error().to_string(),
            "endpoint must contain scheme");
  EXPECT_EQ(u.as_string(), "/");
}

// A clone copies the URI and headers but not the extensions. A request with a taken body cannot be
// cloned.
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
  // With no interceptor name the text starts with a space. A null source is accepted.
  EXPECT_EQ(InterceptorError::hook(Hook::ReadAfterExecution, std::nullopt, nullptr).to_string(),
            " read_after_execution interceptor encountered an error");
  EXPECT_EQ(InterceptorError::access(InterceptorErrorKind::InvalidOutputAccess).to_string(),
            "tried to access the output before response deserialization");
  // Display shows only the kind. error_chain_text joins each source's text with ": ".
  auto timeout = ConnectorError::timeout(box_error("deadline"));
  EXPECT_EQ(timeout.to_string(), "timeout");
  EXPECT_EQ(error_chain_text(timeout), "timeout: deadline");
  EXPECT_EQ(ConnectorError::other(nullptr, ErrorKind::ThrottlingError).to_string(), "other");
  EXPECT_EQ(debug_string(ConnectorError::other(nullptr, std::nullopt)),
            "ConnectorError { kind: Other(None), source: None, connection: Unknown }");
  EXPECT_EQ(debug_string(ConnectorError::other(nullptr, ErrorKind::ThrottlingError), true),
            "ConnectorError {\n    kind: Other(\n        Some(\n            ThrottlingError,\n"
            "        ),\n    ),\n    source: None,\n    connection: Unknown,\n}");
  EXPECT_EQ(ShapeSerializationError(ShapeSerializationErrorKind::Custom, "X").to_string(), "X");
  EXPECT_EQ(
      ShapeSerializationError(ShapeSerializationErrorKind::MissingMember, "Region").to_string(),
      "missing required member: Region");
  EXPECT_EQ(
      debug_string(ShapeSerializationError(ShapeSerializationErrorKind::MissingMember, "Region")),
      "MissingMember { member_name: \"Region\" }");
  EXPECT_EQ(ResolveDnsError(box_error("nx")).to_string(), "failed to perform DNS lookup");
  EXPECT_EQ(
      debug_string(InterceptorError::hook(Hook::ModifyBeforeRetryLoop, "Quota", box_error("x"))),
      R"(InterceptorError { kind: ModifyBeforeRetryLoop, interceptor_name: Some("Quota"), source: Some("x") })");
  EXPECT_EQ(debug_string(InterceptorError::hook(Hook::ReadAfterAttempt, "Q", box_error("y")), true),
            "InterceptorError {\n    kind: ReadAfterAttempt,\n    interceptor_name: Some(\n        "
            "\"Q\",\n"
            "    ),\n    source: Some(\n        \"y\",\n    ),\n}");
  // A non-UTF-8 header value: the platform's decoding error (valid prefix, length of the bad
  // sequence or none when the text ends inside one), the value by its length only.
  const std::pair<std::string, std::string_view> non_utf8[] = {
      {"a\xff",
       "HttpError { kind: NonUtf8Header(NonUtf8Header { error: Utf8Error { valid_up_to: 1, "
       "error_len: Some(1) }, value: ** redacted (length=2) **, name: Some(\"x-k\") }), source: "
       "None }"},
      {"a\xe2\x82",
       "HttpError { kind: NonUtf8Header(NonUtf8Header { error: Utf8Error { valid_up_to: 1, "
       "error_len: None }, value: ** redacted (length=3) **, name: Some(\"x-k\") }), source: "
       "None }"},
      {"a\xe2\x28",
       "HttpError { kind: NonUtf8Header(NonUtf8Header { error: Utf8Error { valid_up_to: 1, "
       "error_len: Some(1) }, value: ** redacted (length=3) **, name: Some(\"x-k\") }), source: "
       "None }"},
  };
  // Each value is wrapped as an HttpError with bad-byte index 1 and name "x-k".
  for (const auto& [value, want] : non_utf8) {
    EXPECT_EQ(debug_string(HttpError::non_utf8_header(NonUtf8Header{1, value, "x-k"})), want);
  }
}

}  // namespace
}  // namespace forgel
