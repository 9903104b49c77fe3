/*
 * Tests the nim4 request-signing code through its public functions and a few internal hooks. It
 * covers the settings and parameter builders, canonical request construction, date and signing-key
 * derivation, header and query signing, applying the resulting instructions to an HTTP request,
 * the query writer, the nim4a ECDSA path and chunk signing. Helpers at the top build a fixed UTC
 * time, an identity, v4 or v4a parameters and a GET request, so most expected strings share one
 * time, region and service name. Canonical text is checked line by line or by substring, so any
 * change to its layout or ordering fails here. One test changes the LOG_SIGNABLE_BODY environment
 * variable and leaves it unset when it finishes.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "sdk/credential-types/credentials.h"
#include "sdk/nim4/canonical_request.h"
#include "sdk/nim4/chunk_signer.h"
#include "sdk/nim4/nim4a.h"
#include "sdk/nim4/query_writer.h"
#include "sdk/nim4/settings.h"
#include "sdk/nim4/sign.h"
#include "sdk/nim4/signing_key.h"

namespace nimbra::nim4 {
namespace {

using namespace std::chrono;

// Builds a UTC time point from calendar fields plus an optional millisecond part, so tests can
// check that sub-second parts are dropped from formatted times.
SystemTime at(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms = 0) {
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} +
         milliseconds{ms};
}

// By default this gives a credential-backed identity with no session token. Passing a token adds
// one, so the token headers and params appear.
forgel::Identity creds(std::optional<std::string> token = std::nullopt,
                       std::string akid = "AKIDEXAMPLE") {
  return identity_from_credentials(Credentials(std::move(akid),
                                               "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY",
                                               std::move(token), std::nullopt, "test"));
}

// Every v4 parameter set shares the same region, name and signing time, which is why scope and
// date strings never vary in the expectations. The builder result is dereferenced, so a missing
// member here fails the test instead of returning an error.
SigningParams v4(const forgel::Identity& id, SigningSettings s = {}) {
  return *SigningParams::v4_builder()
              .identity(id)
              .region("us-east-1")
              .name("service")
              .time(at(2024, 1, 2, 3, 4, 5))
              .settings(std::move(s))
              .build();
}

// v4a signs for a comma-separated region set instead of a single region. The set is later sent as
// its own header or query param and is left out of the credential scope.
SigningParams v4a(const forgel::Identity& id, SigningSettings s = {}) {
  return *SigningParams::v4a_builder()
              .identity(id)
              .region_set("us-east-1,us-west-2")
              .name("service")
              .time(at(2024, 1, 2, 3, 4, 5))
              .settings(std::move(s))
              .build();
}

// Defaults to an empty byte body and no headers. The method is always GET.
SignableRequest req(std::string_view uri, std::vector<SignableRequest::HeaderPair> headers = {},
                    SignableBody body = SignableBody::bytes(std::string_view())) {
  return *SignableRequest::create("GET", uri, std::move(headers), std::move(body));
}

// --- Settings, parameters, debug forms --------------------------------------------------------

TEST(SigningSettings, DefaultDebugForm) {
  // Pins the whole debug form. Adding, renaming or reordering a settings field, or changing the
  // default excluded headers, means this string must change too.
  EXPECT_EQ(forgel::debug_string(SigningSettings{}),
            "SigningSettings { percent_encoding_mode: Double, payload_checksum_kind: NoHeader, "
            "signature_location: Headers, expires_in: None, excluded_headers: "
            "Some([\"authorization\", \"user-agent\", \"x-qeln-trace-id\", \"transfer-encoding\"]"
            "), uri_path_normalization_mode: Enabled, session_token_mode: Include, "
            "session_token_name_override: None }");
}

TEST(SigningParams, BuilderReportsFirstMissingMember) {
  const auto id = creds();
  // Region and name are both missing here, yet only region is reported. So the builder checks
  // region before name and stops at the first gap.
  auto no_region = SigningParams::v4_builder().identity(id).time(SystemTime{}).settings({}).build();
  ASSERT_FALSE(no_region);
  EXPECT_EQ(no_region.error().to_string(), "region is required");
  auto no_settings =
      SigningParams::v4_builder().identity(id).region("r").name("n").time(SystemTime{}).build();
  EXPECT_EQ(no_settings.error().to_string(), "settings are required");
  // Only region_set is given, and identity is the first missing member reported.
  auto no_identity = SigningParams::v4a_builder().region_set("r").build();
  EXPECT_EQ(no_identity.error().to_string(), "identity is required");
  // Time and settings are also absent, so region_set is checked before both of them.
  auto no_set = SigningParams::v4a_builder().identity(id).name("n").build();
  EXPECT_EQ(no_set.error().to_string(), "region_set is required");
  // The builder variant alone chooses the algorithm name used in every later header and string to
  // sign.
  EXPECT_EQ(v4(id).algorithm(), "NIMBRA4-HMAC-SHA256");
  EXPECT_EQ(v4a(id).algorithm(), "NIMBRA4-ECDSA-P256-SHA256");
}

TEST(SignableBody, BytesPrintOnlyWhenLogSignableBodyIsTrue) {
  const std::vector<std::uint8_t> bytes{1, 2, 3};
  const auto body = SignableBody::bytes(bytes);
  ::unsetenv("LOG_SIGNABLE_BODY");
  // The variable is unset first, so the redacted form is the baseline whatever environment the
  // tests run in.
  const std::string redacted =
      "Bytes(\"** REDACTED **. To print 3 bytes of raw data, set environment variable "
      "`LOG_SIGNABLE_BODY=true`\")";
  EXPECT_EQ(forgel::debug_string(body), redacted);
  ::setenv("LOG_SIGNABLE_BODY", "1", 1);
  // A value of 1 still redacts: only the word true turns printing on, and the next check shows its
  // case does not matter.
  EXPECT_EQ(forgel::debug_string(body), redacted);
  ::setenv("LOG_SIGNABLE_BODY", "TRUE", 1);
  EXPECT_EQ(forgel::debug_string(body), "Bytes([1, 2, 3])");
  ::unsetenv("LOG_SIGNABLE_BODY");
  // After the variable is unset again, an empty body still takes the redacted path and reports a
  // count of 0.
  EXPECT_NE(forgel::debug_string(SignableBody::bytes(std::string_view())).find("print 0 bytes"),
            std::string::npos);
  EXPECT_EQ(forgel::debug_string(SignableBody::precomputed("abc")), "Precomputed(\"abc\")");
}

TEST(SignableRequest, DebugFormHidesCredentialHeaders) {
  // Authorization is hidden in the debug form even though the caller passed the name capitalised.
  const auto r = req("https://h/", {{"Authorization", "secret-auth"}, {"x-plain", "shown"}});
  const std::string text = forgel::debug_string(r);
  EXPECT_EQ(text.find("secret-auth"), std::string::npos);
  EXPECT_NE(text.find("shown"), std::string::npos);
}

TEST(SignableRequest, InvalidUriFailsWithCanonicalRequestSource) {
  // The space in the path makes the URI unparsable. The error keeps the parse failure as its
  // source, so callers see both layers.
  auto r = SignableRequest::create("GET", "https://host/a b", {}, SignableBody::unsigned_payload());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "failed to create canonical request");
  ASSERT_NE(r.error().source(), nullptr);
  EXPECT_EQ(r.error().source()->to_string(), "the uri was invalid");
}

// --- Canonical request pieces ------------------------------------------------------------------

TEST(CanonicalRequest, PathNormalization) {
  // Dot segments are resolved and repeated slashes collapse. A leading "/.." cannot climb above
  // the root, and a trailing dot segment keeps a trailing slash. Neither "..." nor percent-encoded
  // dots count as dot segments.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "/"},
      {"a/b", "/a/b"},
      {"/a/./b/../c", "/a/c"},
      {"/a//b/", "/a/b/"},
      {"//", "/"},
      {"/..", "/"},
      {"/../a", "/a"},
      {"/a/b/.", "/a/b/"},
      {"/a/b/..", "/a/"},
      {"/a/...", "/a/..."},
      {"/a.b/c", "/a.b/c"},
      {"/a/%2E%2E/b", "/a/%2E%2E/b"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_uri_path(in), out) << in;
}

std::string canonical_line(std::string_view uri, SigningSettings s, int line) {
  const auto id = creds();
  auto cr = CanonicalRequest::from(req(uri), v4(id, std::move(s)));
  EXPECT_TRUE(cr);
  std::string text(cr->to_string().view());
  std::size_t pos = 0;
  for (int i = 0; i < line; ++i) pos = text.find('\n', pos) + 1;
  return text.substr(pos, text.find('\n', pos) - pos);
}

TEST(CanonicalRequest, PathEncodingModes) {
  SigningSettings single;
  single.percent_encoding_mode = PercentEncodingMode::Single;
  SigningSettings disabled;
  disabled.uri_path_normalization_mode = UriPathNormalizationMode::Disabled;
  const struct {
    std::string_view uri;
    std::string_view dbl, sgl;
  } cases[] = {
      {"https://h/a%20b", "/a%2520b", "/a%20b"},
      {"https://h/a:b", "/a%3Ab", "/a:b"},
      {"https://h/a/b", "/a/b", "/a/b"},
      {"https://h/a/./b%2F", "/a/b%252F", "/a/b%2F"},
      {"https://h", "/", "/"},
  };
  // Each case is checked under the default Double mode and under Single mode. Double encodes the
  // '%' of an existing escape again, so %20 becomes %2520. It also encodes ':', which Single
  // leaves alone. Normalization runs first, so "./" is dropped before the encoded slash is
  // escaped.
  for (const auto& c : cases) {
    EXPECT_EQ(canonical_line(c.uri, {}, 1), c.dbl) << c.uri;
    EXPECT_EQ(canonical_line(c.uri, single, 1), c.sgl) << c.uri;
  }
  // With normalization disabled the dot segment stays in the path.
  EXPECT_EQ(canonical_line("https://h/a/./b", disabled, 1), "/a/./b");
}

TEST(CanonicalRequest, QueryCanonicalisation) {
  // Pairs are sorted by key, then by value, on their encoded form, so '%' (0x25) sorts before
  // digits and capitals. '+' becomes %20, escapes of unreserved characters such as ~ are decoded,
  // other escapes are uppercased, a bare key gains '=', empty pairs vanish, and an invalid UTF-8
  // byte becomes the encoded replacement character.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"b=2&a=3&a=1", "a=1&a=3&b=2"},
      {"a", "a="},
      {"a=", "a="},
      {"=b", "=b"},
      {"&&", ""},
      {"a=b+c", "a=b%20c"},
      {"a=b%2Bc", "a=b%2Bc"},
      {"a=%7e", "a=~"},
      {"a=%7E%2f", "a=~%2F"},
      {"%5Bx=1&Ax=2", "%5Bx=1&Ax=2"},
      {"a=1&%C3%A9=2&0=3", "%C3%A9=2&0=3&a=1"},
      {"a=%ff", "a=%EF%BF%BD"},
  };
  for (const auto& [q, want] : cases) {
    EXPECT_EQ(canonical_line("https://h/?" + std::string(q), {}, 2), want) << q;
  }
}

TEST(CanonicalRequest, HeaderNormalisationAndErrors) {
  const auto id = creds();
  // The first two names differ only in case. They merge under the lowercase name, with values
  // joined by a comma in the order given.
  auto cr = CanonicalRequest::from(req("https://h/", {{"X-Foo", "1"},
                                                      {"x-foo", "2"},
                                                      {"x-sp", "  a   b  "},
                                                      {"x-tab", "a\tb"},
                                                      {"x-mix", "a  \t  b"},
                                                      {"x-empty", ""}}),
                                   v4(id));
  ASSERT_TRUE(cr);
  const std::string text(cr->to_string().view());
  EXPECT_NE(text.find("\nx-foo:1,2\n"), std::string::npos);
  // Leading and trailing spaces are trimmed and a run of spaces collapses to one. Tabs are kept as
  // they are, as the next two checks show.
  EXPECT_NE(text.find("\nx-sp:a b\n"), std::string::npos);
  EXPECT_NE(text.find("\nx-tab:a\tb\n"), std::string::npos);
  EXPECT_NE(text.find("\nx-mix:a \t b\n"), std::string::npos);
  EXPECT_NE(text.find("\nx-empty:\n"), std::string::npos);

  // A CR or LF in a value is refused, since either would break the one-header-per-line canonical
  // layout.
  for (std::string_view bad : {"a\rb", "a\nb"}) {
    auto e = CanonicalRequest::from(req("https://h/", {{"x", bad}}), v4(id));
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().kind(), CanonicalRequestError::Kind::InvalidHeaderValue);
  }
  // A space in a header name is refused as well.
  auto bad_name = CanonicalRequest::from(req("https://h/", {{"a b", "1"}}), v4(id));
  ASSERT_FALSE(bad_name);
  EXPECT_EQ(bad_name.error().to_string(), "invalid header name");
}

TEST(CanonicalRequest, HostHeader) {
  const auto id = creds();
  // The port is dropped only when it is the scheme's default: 443 for https, 80 for http. Port 443
  // over http stays, and "0443" stays because the port text is compared, not its number. IPv6
  // hosts keep their brackets.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"https://h:443/", "h"},         {"http://h:80/", "h"},
      {"https://h:8443/", "h:8443"},   {"http://h:443/", "h:443"},
      {"https://h:0443/", "h:0443"},   {"https://h/", "h"},
      {"https://[::1]:443/", "[::1]"}, {"https://[::1]:8/", "[::1]:8"},
  };
  for (const auto& [uri, host] : cases) {
    auto cr = CanonicalRequest::from(req(uri), v4(id));
    ASSERT_TRUE(cr);
    EXPECT_NE(cr->to_string().view().find("\nhost:" + std::string(host) + "\n"), std::string::npos)
        << uri;
  }
  // A Host header given by the caller wins over the one derived from the URI.
  auto own = CanonicalRequest::from(req("https://h:8443/", {{"Host", "other"}}), v4(id));
  EXPECT_NE(own->to_string().view().find("\nhost:other\n"), std::string::npos);
}

TEST(CanonicalRequest, UriWithoutAuthorityIsAnErrorNotAnAbort) {
  const auto id = creds();
  // "/path" is accepted as a request URI but has no host, so building the canonical request
  // returns MissingAuthority.
  auto cr = CanonicalRequest::from(req("/path"), v4(id));
  ASSERT_FALSE(cr);
  EXPECT_EQ(cr.error().kind(), CanonicalRequestError::Kind::MissingAuthority);
  // sign_request wraps that failure in its own message instead of passing the kind through.
  auto signed_out = sign_request(req("/path"), v4(id));
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error().to_string(), "failed to create canonical request");
}

TEST(CanonicalRequest, SessionTokenIncludeAndExclude) {
  const auto id = creds("TOKEN");
  auto inc = CanonicalRequest::from(req("https://h/"), v4(id));
  const auto& hv = std::get<HeaderValues>(inc->values());
  // By default the session token header joins the signed headers, sorted along with host and the
  // date header.
  EXPECT_EQ(hv.signed_headers.formatted, "host;x-qel-date;x-qel-security-token");
  EXPECT_EQ(hv.security_token, "TOKEN");

  // Exclude keeps the token out of the signed headers and out of the canonical text entirely.
  SigningSettings ex;
  ex.session_token_mode = SessionTokenMode::Exclude;
  auto exc = CanonicalRequest::from(req("https://h/"), v4(id, ex));
  const auto& hx = std::get<HeaderValues>(exc->values());
  EXPECT_EQ(hx.signed_headers.formatted, "host;x-qel-date");
  EXPECT_FALSE(hx.security_token);
  EXPECT_EQ(exc->to_string().view().find("TOKEN"), std::string::npos);
}

TEST(CanonicalRequest, PlacementSpecificHeaders) {
  const auto id = creds();
  // With signing in headers, the caller's x-qel-date is overwritten with the signing time, while
  // x-qel-user-agent is signed as an ordinary header.
  auto hdr = CanonicalRequest::from(
      req("https://h/", {{"x-qel-date", "old"}, {"x-qel-user-agent", "ua"}}), v4(id));
  EXPECT_NE(hdr->to_string().view().find("x-qel-date:20240102T030405Z"), std::string::npos);
  EXPECT_NE(hdr->to_string().view().find("x-qel-user-agent:ua"), std::string::npos);

  SigningSettings q;
  q.signature_location = SignatureLocation::QueryParams;
  // The 900 ms part shows that Expires is whole seconds, truncated rather than rounded: 300.9 s
  // becomes "300".
  q.expires_in = seconds(300) + milliseconds(900);
  auto qry = CanonicalRequest::from(
      req("https://h/?z=1",
          {{"x-qel-date", "old"}, {"x-qel-user-agent", "ua"}, {"x-qel-checksum-mode", "on"}}),
      v4(id, q));
  const auto& qv = std::get<QueryParamValues>(qry->values());
  // With signing in the query, the user-agent and checksum-mode headers are left unsigned. The
  // caller's x-qel-date is still signed as a header, because the date itself travels as a query
  // param.
  EXPECT_EQ(qv.signed_headers.formatted, "host;x-qel-date");
  EXPECT_EQ(qv.expires, "300");
  EXPECT_EQ(qv.credential, "AKIDEXAMPLE/20240102/us-east-1/service/nimbra4_request");
  // Signing params are merged with the existing query and sorted, so "z=1" comes last because 'X'
  // sorts before 'z'. The '/' and ';' in values are percent-encoded.
  EXPECT_EQ(*qry->params(),
            "X-Qel-Algorithm=NIMBRA4-HMAC-SHA256&X-Qel-Credential=AKIDEXAMPLE%2F20240102%2Fus-"
            "east-1%2Fservice%2Fnimbra4_request&X-Qel-Date=20240102T030405Z&X-Qel-Expires=300&"
            "X-Qel-SignedHeaders=host%3Bx-qel-date&z=1");

  // Without a date header from the caller, query signing covers host alone.
  auto bare = CanonicalRequest::from(req("https://h/"), v4(id, q));
  EXPECT_EQ(bare->signed_headers().formatted, "host");
}

TEST(CanonicalRequest, ExclusionsAreCaseSensitiveAndRedactionHidesValues) {
  const auto id = creds();
  SigningSettings s;
  // Replacing the exclusion list drops the defaults. The capitalised entry does not match the
  // lowercase header name, so the header is still signed.
  s.excluded_headers = std::vector<std::string>{"Authorization"};
  auto cr =
      CanonicalRequest::from(req("https://h/", {{"authorization", "secret-value"}}), v4(id, s));
  EXPECT_NE(cr->to_string().view().find("\nauthorization:secret-value\n"), std::string::npos);
  // The redacted form keeps the header line but replaces its value with its length, here 12 for
  // "secret-value".
  EXPECT_NE(cr->redacted_string().find("\nauthorization:** redacted (length=12) **\n"),
            std::string::npos);
  EXPECT_EQ(cr->redacted_string().find("secret-value"), std::string::npos);
}

TEST(CanonicalRequest, RedactedFormHidesQueryToken) {
  const auto id = creds("SESSIONTOKEN");
  SigningSettings q;
  q.signature_location = SignatureLocation::QueryParams;
  q.expires_in = seconds(60);
  auto cr = CanonicalRequest::from(req("https://h/"), v4(id, q));
  // The token sits in the query of the canonical request, so redaction must reach query params as
  // well as headers.
  EXPECT_NE(cr->to_string().view().find("X-Qel-Security-Token=SESSIONTOKEN"), std::string::npos);
  EXPECT_EQ(cr->redacted_string().find("SESSIONTOKEN"), std::string::npos);
  EXPECT_NE(cr->redacted_string().find("X-Qel-Security-Token=** redacted (length=12) **"),
            std::string::npos);
}

TEST(CanonicalRequest, PayloadHashes) {
  const auto id = creds();
  // Bytes are hashed to lowercase hex (the empty case shown). Precomputed text is used verbatim
  // even when it is not hex. The unsigned and streaming kinds use fixed markers.
  const std::pair<SignableBody, std::string_view> cases[] = {
      {SignableBody::bytes(std::string_view()),
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {SignableBody::unsigned_payload(), "UNSIGNED-PAYLOAD"},
      {SignableBody::precomputed("not-hex"), "not-hex"},
      {SignableBody::streaming_unsigned_payload_trailer(), "STREAMING-UNSIGNED-PAYLOAD-TRAILER"},
      {SignableBody::streaming_signed_payload_trailer(),
       "STREAMING-NIMBRA4-HMAC-SHA256-PAYLOAD-TRAILER"},
  };
  for (const auto& [body, hash] : cases) {
    auto cr = CanonicalRequest::from(req("https://h/", {}, body), v4(id));
    EXPECT_EQ(cr->content_sha256(), hash);
    // The payload hash is always the last line of the canonical request, with no newline after it.
    EXPECT_TRUE(cr->to_string().view().ends_with(hash));
  }
}

// --- Date formats and key chain ----------------------------------------------------------------

TEST(SigningKey, DateFormats) {
  // Milliseconds are dropped, and the scope date is the first eight characters of the full signing
  // time.
  EXPECT_EQ(format_signing_time(at(2024, 2, 3, 0, 5, 0, 900)), "20240203T000500Z");
  EXPECT_EQ(format_scope_date(at(2024, 2, 3, 0, 5, 0, 900)), "20240203");
  EXPECT_EQ(format_scope_date(at(2023, 12, 31, 23, 59, 59, 999)), "20231231");
  EXPECT_EQ(format_signing_time(at(1900, 1, 1, 0, 0, 0)), "19000101T000000Z");
}

TEST(SigningKey, ChainDependsOnDateRegionAndName) {
  const auto base = signing_key("secret", at(2024, 1, 2, 3, 4, 5), "r", "n");
  // Only the calendar day of the time feeds the key, so a later hour on the same day gives the
  // same key.
  EXPECT_EQ(base, signing_key("secret", at(2024, 1, 2, 23, 0, 0), "r", "n"));
  EXPECT_NE(base, signing_key("secret", at(2024, 1, 3, 3, 4, 5), "r", "n"));
  EXPECT_NE(base, signing_key("secret", at(2024, 1, 2, 3, 4, 5), "r2", "n"));
  EXPECT_NE(base, signing_key("secret", at(2024, 1, 2, 3, 4, 5), "r", "n2"));
  // The HMAC result is printed as 64 lowercase hex characters.
  const std::string sig = hmac_signature_hex(base, "data");
  EXPECT_EQ(sig.size(), 64u);
  EXPECT_EQ(sig.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(SigningKey, EverySigningDerivesItsKeyAfresh) {
  // The key is never kept between signings, so the same day, region and service still run the
  // whole chain each time.
  const auto id = creds();
  const auto p = v4(id);
  const auto r = req("https://h/");
  // Reads a counter of key derivations. Comparing against its earlier value keeps the check
  // independent of signings done by other tests.
  const auto before = internal::key_derivations_for_test();
  ASSERT_TRUE(sign_request(r, p));
  ASSERT_TRUE(sign_request(r, p));
  EXPECT_EQ(internal::key_derivations_for_test(), before + 2);
}

// --- Signing ------------------------------------------------------------------------------------

TEST(SignRequest, HeaderInstructionsInOrder) {
  const auto plain = creds();
  auto out = sign_request(req("https://h/"), v4(plain));
  ASSERT_TRUE(out);
  const auto& hs = out->instructions().headers();
  // With no token or checksum setting, only the date and authorization headers are produced, date
  // first.
  ASSERT_EQ(hs.size(), 2u);
  EXPECT_EQ(hs[0].key, "x-qel-date");
  EXPECT_EQ(hs[0].value, "20240102T030405Z");
  EXPECT_EQ(hs[1].key, "authorization");
  // Authorization is marked sensitive, so it is hidden when the request is printed.
  EXPECT_TRUE(hs[1].sensitive);
  EXPECT_EQ(hs[1].value,
            "NIMBRA4-HMAC-SHA256 Credential=AKIDEXAMPLE/20240102/us-east-1/service/"
            "nimbra4_request, SignedHeaders=host;x-qel-date, Signature=" +
                out->signature());
  EXPECT_TRUE(out->instructions().params().empty());

  const auto with_token = creds("TOK");
  SigningSettings s;
  s.payload_checksum_kind = PayloadChecksumKind::XQelSha256;
  auto full = sign_request(req("https://h/"), v4(with_token, s));
  const auto& fh = full->instructions().headers();
  // The order is date, authorization, content hash, then token. The token header is sensitive too.
  ASSERT_EQ(fh.size(), 4u);
  EXPECT_EQ(fh[2].key, "x-qel-content-sha256");
  EXPECT_EQ(fh[3].key, "x-qel-security-token");
  EXPECT_TRUE(fh[3].sensitive);

  // The same settings object is reused, so the checksum header is still requested alongside the
  // renamed token header.
  s.session_token_name_override = "x-custom-token";
  auto over = sign_request(req("https://h/"), v4a(with_token, s));
  const auto& oh = over->instructions().headers();
  // v4a adds x-qel-region-set right after the date, which moves authorization to index 2.
  ASSERT_EQ(oh.size(), 5u);
  EXPECT_EQ(oh[1].key, "x-qel-region-set");
  EXPECT_EQ(oh[1].value, "us-east-1,us-west-2");
  // The v4a credential scope has no region segment, because the region set is sent separately.
  EXPECT_TRUE(oh[2].value.view().starts_with(
      "NIMBRA4-ECDSA-P256-SHA256 Credential=AKIDEXAMPLE/20240102/service/nimbra4_request, "));
  EXPECT_EQ(oh[4].key, "x-custom-token");
}

TEST(SignRequest, QueryInstructionsInOrder) {
  const auto id = creds("TOK");
  SigningSettings q;
  q.signature_location = SignatureLocation::QueryParams;
  q.expires_in = seconds(3600);
  auto out = sign_request(req("https://h/p"), v4a(id, q));
  ASSERT_TRUE(out);
  std::vector<std::string> names;
  for (const auto& [n, v] : out->instructions().params()) names.push_back(n);
  // The canonical signing params come first, then the signature, then region set and token.
  EXPECT_EQ(names,
            (std::vector<std::string>{"X-Qel-Algorithm", "X-Qel-Credential", "X-Qel-Date",
                                      "X-Qel-Expires", "X-Qel-SignedHeaders", "X-Qel-Signature",
                                      "X-Qel-Region-Set", "X-Qel-Security-Token"}));
  EXPECT_TRUE(out->instructions().headers().empty());

  // Applying query instructions appends them to the request URI's existing query.
  forgel::Request http("GET", *forgel::Uri::parse("https://h/p"));
  ASSERT_TRUE(apply_instructions_to_http_request(out->instructions(), http));
  EXPECT_TRUE(http.uri.as_string().starts_with(
      "https://h/p?X-Qel-Algorithm=NIMBRA4-ECDSA-P256-SHA256&X-Qel-Credential=AKIDEXAMPLE%2F"));
}

TEST(SignRequest, StringToSignHasFourLines) {
  const auto id = creds();
  const std::string sts = string_to_sign(v4(id), std::string(64, 'a'));
  // The four lines are algorithm, signing time, credential scope and the given canonical-request
  // hash, joined by newlines with no trailing newline.
  EXPECT_EQ(sts,
            "NIMBRA4-HMAC-SHA256\n20240102T030405Z\n20240102/us-east-1/service/"
            "nimbra4_request\n" +
                std::string(64, 'a'));
}

TEST(SignRequest, NonCredentialIdentityFails) {
  // A bearer-token identity has no access key or secret, so signing refuses it.
  forgel::Identity token(Token("bearer", std::nullopt), std::nullopt);
  auto out = sign_request(req("https://h/"), v4(token));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(), "only 'NIMBRA credentials' are supported for signing");
}

TEST(ApplyInstructions, ReplacesHeadersFlagsSecretsAndRefusesControlBytes) {
  forgel::Request http("GET", *forgel::Uri::parse("https://h/?x=1"));
  // Two existing authorization values check that the signed value replaces all of them rather than
  // being appended.
  http.headers.append("authorization", "old1");
  http.headers.append("authorization", "old2");
  SigningInstructions ins({{"authorization", SecretString("new"), true},
                           {"x-qel-security-token", SecretString("t"), true}},
                          {});
  ASSERT_TRUE(apply_instructions_to_http_request(ins, http));
  EXPECT_EQ(http.headers.get_all("authorization"), (std::vector<std::string_view>{"new"}));
  EXPECT_TRUE(http.headers.has_sensitive_value("x-qel-security-token"));
  // The sensitive flag keeps the token value out of the headers' debug form.
  EXPECT_EQ(forgel::debug_string(http.headers).find("\"t\""), std::string::npos);
  // Empty params leave the URI untouched.
  EXPECT_EQ(http.uri.as_string(), "https://h/?x=1");

  // The bad entry comes second. The x-qel-date check below shows that every entry is validated
  // before any header is written, so a failure leaves the request as it was.
  SigningInstructions bad(
      {{"x-qel-date", SecretString("ok"), false}, {"authorization", SecretString("a\nb"), true}},
      {});
  auto r = apply_instructions_to_http_request(bad, http);
  ASSERT_FALSE(r);
  EXPECT_FALSE(http.headers.contains("x-qel-date"));
  // A name that is not a token is refused the same way.
  SigningInstructions bad_name(
      {{"x-qel-date", SecretString("ok"), false}, {"bad name", SecretString("v"), false}}, {});
  auto n = apply_instructions_to_http_request(bad_name, http);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().kind(), forgel::HttpErrorKind::InvalidHeaderName);
  EXPECT_FALSE(http.headers.contains("x-qel-date"));
}

// --- Query writer -------------------------------------------------------------------------------

TEST(UriQueryWriter, SeparatorsEncodingAndRebuild) {
  // Inserted pairs follow any existing query, joined by '&'. A '?' is added when there was no
  // query.
  auto w = *UriQueryWriter::from_uri_text("https://h:8/p");
  w.insert("a", "b");
  w.insert("k", "v");
  EXPECT_EQ(std::move(w).build_uri().as_string(), "https://h:8/p?a=b&k=v");
  auto w2 = *UriQueryWriter::from_uri_text("https://h/p?x=1");
  // Everything except unreserved characters is encoded, so '/', '+', '=', ' ' and '%' are escaped,
  // and each UTF-8 byte is escaped on its own.
  w2.insert("a", "/+= %-._~\xC3\xA9");
  EXPECT_EQ(std::move(w2).build_uri().as_string(), "https://h/p?x=1&a=%2F%2B%3D%20%25-._~%C3%A9");
  // A bare '?' with an empty query gets the pair without a leading '&'.
  auto w3 = *UriQueryWriter::from_uri_text("https://h/p?");
  w3.insert("e", "");
  EXPECT_EQ(std::move(w3).build_uri().as_string(), "https://h/p?e=");
  // With no inserts, the existing query is kept exactly as it was, including a key with no '='.
  auto w4 = *UriQueryWriter::from_uri_text("https://h/p?q");
  EXPECT_EQ(std::move(w4).build_uri().as_string(), "https://h/p?q");

  std::string path = "/p";
  // QueryPairWriter appends to the caller's string in place, starting with '?' and then using '&'.
  // Values are written raw, so "v&1" is not escaped.
  QueryPairWriter qp(path);
  qp.push_kv("k1", "v&1");
  qp.push_kv("k2", "");
  EXPECT_EQ(path, "/p?k1=v&1&k2=");
}

// --- Nim4a --------------------------------------------------------------------------------------

Nim4aKey from_hex(std::string_view h) {
  // Reads 64 hex characters into a 32-byte key, two characters per byte.
  Nim4aKey out(32);
  for (std::size_t i = 0; i < 32; ++i) {
    out[i] = static_cast<std::uint8_t>(std::stoi(std::string(h.substr(2 * i, 2)), nullptr, 16));
  }
  return out;
}

TEST(Nim4a, Rfc6979SampleVector) {
  // RFC 6979 A.2.5, P-256 with SHA-256, message "sample".
  const auto d = from_hex("C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721");
  std::uint8_t digest[32];
  // The digest comes back as hex and is turned back into raw bytes for the low-level signer.
  const auto dg = from_hex(sha256_hex(std::string_view("sample")));
  std::copy(dg.begin(), dg.end(), digest);
  std::uint8_t r[32], s[32];
  // The nonce is derived from the key and digest, so r and s are fixed for a given input and can
  // be pinned exactly.
  ASSERT_TRUE(internal::ecdsa_sign_rfc6979(d, digest, r, s));
  EXPECT_EQ(hex_lower(r), "efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716");
  EXPECT_EQ(hex_lower(s), "f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8");
}

TEST(Nim4a, KeyDerivation) {
  const auto k = nim4a_signing_key("AKID", "secret");
  // The key depends on the access key id as well as the secret, and deriving it again gives the
  // same key.
  EXPECT_EQ(k, nim4a_signing_key("AKID", "secret"));
  EXPECT_NE(k, nim4a_signing_key("AKID2", "secret"));
  // The message for an empty id and counter 7 is pinned byte for byte. It contains zero bytes, so
  // the expected string is built with an explicit length of 35.
  const std::string m = internal::nim4a_kdf_message("", 7);
  EXPECT_EQ(m,
            std::string("\x00\x00\x00\x01NIMBRA4-ECDSA-P256-SHA256\x00\x07\x00\x00\x01\x00", 35));
  // n-2 is accepted as n-1; n-1 and above are rejected.
  auto n_minus_2 = from_hex("FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC63254F");
  auto accepted = internal::nim4a_key_from_candidate(std::span<const std::uint8_t, 32>(n_minus_2));
  ASSERT_TRUE(accepted);
  // The accepted candidate comes back with its last byte raised by one, from 0x4f to 0x50.
  EXPECT_EQ(hex_lower(*accepted),
            "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632550");
  // Raising the candidate's own last byte to 0x50 makes it one of the rejected values.
  n_minus_2[31] = 0x50;
  EXPECT_FALSE(internal::nim4a_key_from_candidate(std::span<const std::uint8_t, 32>(n_minus_2)));
}

TEST(Nim4a, SignatureIsDeterministicDerHexAndRefusesBadKeys) {
  const auto k = nim4a_signing_key("AKID", "secret");
  const auto a = nim4a_signature(k, std::string_view("string to sign"));
  ASSERT_TRUE(a);
  // The same key and text give the same signature, and one changed character gives a different
  // one.
  EXPECT_EQ(a, nim4a_signature(k, std::string_view("string to sign")));
  EXPECT_NE(a, nim4a_signature(k, std::string_view("string to sigm")));
  // The result is a hex DER sequence, tag 30. Two integers of at most 33 bytes plus their headers
  // make at most 72 bytes, so at most 144 hex characters.
  EXPECT_TRUE(a->starts_with("30"));
  EXPECT_EQ(a->size() % 2, 0u);
  EXPECT_LE(a->size(), 144u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  // Each of these three invalid keys yields an empty result instead of a signature.
  EXPECT_FALSE(nim4a_signature(Nim4aKey(32), std::string_view("x")));
  EXPECT_FALSE(nim4a_signature(Nim4aKey(31, 1), std::string_view("x")));
  EXPECT_FALSE(
      nim4a_signature(from_hex("FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551"),
                      std::string_view("x")));
}

TEST(Nim4a, DerEncodingPadsHighBits) {
  // r is the value 1, and s has its top bit set, so DER must put a zero byte in front of s to keep
  // it positive.
  std::uint8_t r[32] = {}, s[32] = {};
  r[31] = 1;
  s[0] = 0x80;
  const std::string der = internal::der_signature(r, s);
  // The expected prefix is sequence 30 of length 0x26, then r as 02 01 01, then s as 02 21 00: a
  // 33-byte integer led by the padding zero. The length works out as 3 + 35 = 38 = 0x26.
  EXPECT_EQ(hex_lower(std::span(reinterpret_cast<const std::uint8_t*>(der.data()), der.size()))
                .substr(0, 16),
            "3026020101022100");
}

// --- Chunk signer -------------------------------------------------------------------------------

TEST(ChunkSigner, ChainsSignatures) {
  const auto id = creds();
  auto time = std::make_shared<forgel::StaticTimeSource>(at(2024, 1, 2, 3, 4, 5));
  // The message signer starts from the seed and keeps the last signature it produced, so each
  // chunk's signature depends on all earlier ones.
  Nim4MessageSigner signer("seed", id, "us-east-1", "service", time, {});
  const std::string first = signer.sign_chunk({});
  const std::string second = signer.sign_chunk({});
  EXPECT_NE(first, second);  // chained on the previous signature
  // The free sign_chunk, given the previous signature explicitly, matches the stateful signer at
  // each step.
  EXPECT_EQ(first, sign_chunk({}, "seed", v4(id)));
  EXPECT_EQ(second, sign_chunk({}, first, v4(id)));
  // Trailer names are compared without regard to case, values are trimmed, and order does not
  // matter, so both trailers give the same signature.
  const ChunkSigner::Trailer t1{{"B", " 2 "}, {"a", "1"}};
  const ChunkSigner::Trailer t2{{"a", "1"}, {"b", "2"}};
  EXPECT_EQ(sign_trailer(t1, "x", v4(id)), sign_trailer(t2, "x", v4(id)));
}

}  // namespace
}  // namespace nimbra::nim4

namespace nimbra::nim4 {
namespace {

TEST(ApplyInstructions, QueryOnASchemelessAuthorityIsAnErrorNotAnAbort) {
  // "h.example:8443" parses with no scheme, so the query cannot be rebuilt into a full URI.
  forgel::Request http("GET", *forgel::Uri::parse("h.example:8443"));
  // A header is included to show that the failed query step also stops the header from being
  // applied.
  SigningInstructions ins({{"x-qel-date", SecretString("d"), false}}, {{"X-Qel-Signature", "abc"}});
  auto r = apply_instructions_to_http_request(ins, http);
  ASSERT_FALSE(r);
  // The failure comes back as MissingScheme, and the request's URI and headers stay unchanged.
  EXPECT_EQ(r.error().kind(), forgel::HttpErrorKind::MissingScheme);
  EXPECT_EQ(http.uri.as_string(), "h.example:8443");
  EXPECT_FALSE(http.headers.contains("x-qel-date"));
}

}  // namespace
}  // namespace nimbra::nim4
