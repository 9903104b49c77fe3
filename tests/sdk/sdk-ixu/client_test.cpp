// The security-token client: endpoint rules, query bodies, XML answers and errors, and the three
// operations end to end against the loopback server.

#include "sdk/sdk-ixu/client.h"

#include <gtest/gtest.h>

#include "sdk/client-kit/client_harness.h"
#include "sdk/client-kit/xml_reading.h"
#include "sdk/forgel-runtime-api/log.h"

namespace nimbra::ixu {
namespace {

using keystead::test::ScriptStep;

// Each row sets the five endpoint parameters, resolves them through the client's rule set and the
// partitions loaded with no override, and compares either the URL or the error text. The rows show
// that a custom endpoint refuses FIPS and dual-stack but needs no region, and that "nimbra-global"
// or the global flag in eu-west-1 gives the global host signed for zz-east-1. With the global
// flag, af-south-1 keeps its regional host and signs for itself. FIPS in us-gov-west-1 keeps the
// plain host, and a malformed region is still written into the host name.
TEST(IxuEndpoints, EveryRuleOfTheTable) {
  kit::RulesEndpointResolver resolver(endpoint_rules(), *kit::load_partitions_from(std::nullopt));
  // An empty signing_region means a successful endpoint must carry no auth scheme at all; error
  // rows leave it empty because nothing is checked for them.
  struct Case {
    std::optional<std::string> region;
    bool fips;
    bool dual_stack;
    bool global;
    std::optional<std::string> endpoint;
    std::string expected;
    std::string signing_region;  // of the "nim4" scheme the endpoint carries, if any
  };
  const Case cases[] = {
      {"zz-east-1", true, false, false, "https://e.test",
       "Invalid Configuration: FIPS and custom endpoint are not supported", ""},
      {"zz-east-1", false, true, false, "https://e.test",
       "Invalid Configuration: Dualstack and custom endpoint are not supported", ""},
      {std::nullopt, false, false, false, "https://e.test", "https://e.test", ""},
      {std::nullopt, false, false, false, std::nullopt, "Invalid Configuration: Missing Region",
       ""},
      {"nimbra-global", false, false, false, std::nullopt, "https://ixu.nimbra.cloud", "zz-east-1"},
      {"eu-west-1", false, false, true, std::nullopt, "https://ixu.nimbra.cloud", "zz-east-1"},
      {"eu-west-1", false, false, false, std::nullopt, "https://ixu.eu-west-1.nimbra.cloud", ""},
      {"af-south-1", false, false, true, std::nullopt, "https://ixu.af-south-1.nimbra.cloud",
       "af-south-1"},
      {"zz-east-1", false, true, false, std::nullopt, "https://ixu.zz-east-1.api.nimbra.cloud", ""},
      {"zz-east-1", true, false, false, std::nullopt, "https://ixu-fips.zz-east-1.nimbra.cloud",
       ""},
      {"us-gov-west-1", true, false, false, std::nullopt, "https://ixu.us-gov-west-1.nimbra.cloud",
       ""},
      {"zz-east-1", true, true, false, std::nullopt, "https://ixu-fips.zz-east-1.api.nimbra.cloud",
       ""},
      {"bad..region", false, false, false, std::nullopt, "https://ixu.bad..region.nimbra.cloud",
       ""},
  };
  for (const auto& c : cases) {
    kit::EndpointParams p;
    p.region = c.region;
    p.use_fips = c.fips;
    p.use_dual_stack = c.dual_stack;
    p.use_global_endpoint = c.global;
    p.endpoint = c.endpoint;
    auto e = resolver.resolve(p);
    // A single expected column holds either the URL or the error text, so success and failure rows
    // share one comparison; the region, or "-" when absent, labels a failing row.
    EXPECT_EQ(e ? e->url() : e.error()->to_string(), c.expected) << c.region.value_or("-");
    // A row that names a signing region needs exactly one scheme, called "nim4"; any other
    // successful row must carry none.
    if (e && !c.signing_region.empty()) {
      ASSERT_EQ(e->auth_schemes().size(), 1u);
      EXPECT_EQ(e->auth_schemes()[0].name(), "nim4");
      EXPECT_EQ(*e->auth_schemes()[0].get("signingRegion")->as_string(), c.signing_region);
    } else if (e) {
      EXPECT_TRUE(e->auth_schemes().empty()) << c.expected;
    }
  }
}

// Members that are unset are left out entirely, but an empty tag list is written as "Tags=" with
// no value. Values are percent-encoded, with a space as %20 rather than "+".
TEST(IxuBodies, AssumeRoleForm) {
  AssumeRoleInput in;
  in.role_qrn = "a:b/c";
  in.role_session_name = "s 1";
  in.tags = std::vector<Tag>{};
  EXPECT_EQ(ser_assume_role_input(in),
            "Action=AssumeRole&Version=2016-11-15&RoleQrn=a%3Ab%2Fc&RoleSessionName=s%201&Tags=");
  // List entries are numbered from 1 as "Name.member.N.Field". The first policy descriptor has no
  // qrn, so it writes nothing but still takes index 1, and "p" appears as member.2. The negative
  // duration is passed through unchanged, and "+" and "=" become %2B and %3D.
  AssumeRoleInput full;
  full.policy_qrns = std::vector<PolicyDescriptorType>{{std::nullopt}, {"p"}};
  full.duration_seconds = -5;
  full.tags = std::vector<Tag>{{"k1", "v+1"}, {"k2", "v=2"}};
  full.token_code = SecretString(std::string_view("123456"));
  EXPECT_EQ(ser_assume_role_input(full),
            "Action=AssumeRole&Version=2016-11-15&PolicyQrns.member.2.qrn=p&DurationSeconds=-5"
            "&Tags.member.1.Key=k1&Tags.member.1.Value=v%2B1&Tags.member.2.Key=k2"
            "&Tags.member.2.Value=v%3D2&TokenCode=123456");
  // The MFA code never prints, nor whether one was given: present or absent, the member prints
  // the redaction text.
  EXPECT_EQ(forgel::debug_string(full).find("123456"), std::string::npos);
  // The fragment also pins the field order, with token_code printed just before source_identity,
  // which is None here.
  EXPECT_NE(forgel::debug_string(full).find(
                ", token_code: \"*** Sensitive Data Redacted ***\", source_identity: None"),
            std::string::npos);
}

// Builds a complete AssumeRole answer around the given credentials text: assumed role user, a
// negative packed policy size and response metadata. Tests cut this text at chosen points to
// simulate truncated answers.
std::string assume_role_answer(std::string_view credentials) {
  return std::string(
             R"(<AssumeRoleResponse xmlns="https://ixu.nimbra.cloud/doc/2016-11-15/"><AssumeRoleResult>)") +
         std::string(credentials) +
         R"(<AssumedRoleUser><AssumedRoleId>ARO:s</AssumedRoleId><Qrn>qrn:nimbra:ixu::1:assumed-role/r/s</Qrn></AssumedRoleUser><PackedPolicySize>-5</PackedPolicySize></AssumeRoleResult><ResponseMetadata><RequestId>x</RequestId></ResponseMetadata></AssumeRoleResponse>)";
}

// All four credential members are present; the expiration carries a +02:00 offset, so the reader
// must apply the offset rather than drop it.
constexpr std::string_view kCredentials =
    "<Credentials><AccessKeyId>AKID</AccessKeyId><SecretAccessKey>SK</SecretAccessKey>"
    "<SessionToken>TOK</SessionToken><Expiration>2025-01-01T00:00:00+02:00</Expiration>"
    "</Credentials>";

// Returns "ok" on success or the whole error chain text, so callers can match on a prefix or
// suffix of the chain.
std::string read_error(std::string_view body) {
  auto out = read_assume_role_output(forgel::Headers(), body);
  return out ? "ok" : forgel::error_chain_text(out.error());
}

TEST(IxuAnswers, AssumeRoleDocument) {
  auto out = read_assume_role_output(forgel::Headers(), assume_role_answer(kCredentials));
  ASSERT_TRUE(out.has_value()) << forgel::error_chain_text(out.error());
  EXPECT_EQ(out->credentials->access_key_id, "AKID");
  EXPECT_EQ(out->credentials->session_token.view(), "TOK");
  EXPECT_EQ(out->credentials->expiration.secs(), 1735682400);  // 2024-12-31T22:00:00Z
  EXPECT_EQ(out->assumed_role_user->qrn, "qrn:nimbra:ixu::1:assumed-role/r/s");
  EXPECT_EQ(out->packed_policy_size, -5);
  // The debug form of the whole output must hide both the secret key and the session token, not
  // only the credentials type on its own.
  const std::string shown = forgel::debug_string(*out);
  EXPECT_EQ(shown.find("SK"), std::string::npos);
  EXPECT_EQ(shown.find("TOK"), std::string::npos);

  // Rows are matched by prefix, so detail after the expected text, such as an empty root name, may
  // vary. The 150-character cut ends just after "SK", inside the unclosed SecretAccessKey element,
  // and reports a missing field. Cutting 20 characters past the start of "<PackedPolicySize>"
  // keeps the value "-5" but not its closing tag. Cutting right before "</Credentials>" leaves all
  // four members complete but the element open. A timestamp with a space and "Z" instead of "T" is
  // rejected against the date type.
  const std::pair<std::string, std::string> cases[] = {
      {"", "unhandled error: error parsing XML: no root element"},
      {"<ErrorResponse/>",
       "unhandled error: error parsing XML: invalid root, expected AssumeRoleResponse got "},
      {"<AssumeRoleResponse/>",
       "unhandled error: error parsing XML: expected AssumeRoleResult tag"},
      // Credentials cut off, or missing a member, are an error rather than empty keys.
      {assume_role_answer(kCredentials).substr(0, 150),
       "unhandled error: error parsing XML: missing field"},
      {assume_role_answer(kCredentials)
           .substr(0, assume_role_answer(kCredentials).find("<PackedPolicySize>") + 20),
       "unhandled error: error parsing XML: truncated answer"},
      {assume_role_answer(kCredentials)
           .substr(0, assume_role_answer(kCredentials).find("</Credentials>")),
       "unhandled error: error parsing XML: truncated answer: Credentials is not complete"},
      {assume_role_answer("<Credentials><AccessKeyId>AKID</AccessKeyId></Credentials>"),
       "unhandled error: error parsing XML: missing field"},
      {assume_role_answer(
           "<Credentials><AccessKeyId>AKID</AccessKeyId><SecretAccessKey>SK</SecretAccessKey>"
           "<SessionToken>TOK</SessionToken><Expiration>2025-01-01 00:00:00Z</Expiration>"
           "</Credentials>"),
       "unhandled error: error parsing XML: expected (timestamp: "
       "`com.tolvanenimbra.ixu#dateType`)"},
  };
  // On failure the loop prints the actual chain text and the offending body.
  for (const auto& [body, expected] : cases) {
    EXPECT_TRUE(read_error(body).starts_with(expected)) << read_error(body) << "\n" << body;
  }
  // The same strict reading holds for a web-identity answer: an empty key is refused, never
  // handed on as empty credentials.
  const std::string web_empty_key =
      R"(<AssumeRoleWithWebIdentityResponse><AssumeRoleWithWebIdentityResult>)"
      "<Credentials><AccessKeyId></AccessKeyId><SecretAccessKey>SK</SecretAccessKey>"
      "<SessionToken>TOK</SessionToken><Expiration>2025-01-01T00:00:00Z</Expiration>"
      "</Credentials></AssumeRoleWithWebIdentityResult></AssumeRoleWithWebIdentityResponse>";
  // The AccessKeyId element is present but empty, and that must count as missing.
  auto web = read_assume_role_with_web_identity_output(forgel::Headers(), web_empty_key);
  ASSERT_FALSE(web.has_value());
  EXPECT_TRUE(forgel::error_chain_text(web.error()).ends_with("missing field"))
      << forgel::error_chain_text(web.error());
  // The first "SK" in kCredentials is the secret's value, since the tag names contain no
  // upper-case "SK". Erasing it leaves an empty SecretAccessKey element, which must also be
  // refused.
  std::string no_secret(kCredentials);
  no_secret.replace(no_secret.find("SK"), 2, "");
  EXPECT_TRUE(read_error(assume_role_answer(no_secret)).ends_with("missing field"));
  // A whole answer cut off after the result still reads.
  std::string whole = assume_role_answer(kCredentials);
  // Cutting at "<ResponseMetadata>" leaves AssumeRoleResult closed and only the root open, which
  // reads fine. This contrasts with the cuts above, which fall inside the result.
  EXPECT_EQ(read_error(whole.substr(0, whole.find("<ResponseMetadata>"))), "ok");
}

TEST(IxuAnswers, GetCallerIdentityDocument) {
  // The root carries a namespace prefix and is still accepted. The entity "&amp;" is decoded, and
  // of two Qrn elements the later one wins.
  auto out = read_get_caller_identity_output(
      forgel::Headers(),
      "<x:GetCallerIdentityResponse xmlns:x=\"u\"><GetCallerIdentityResult><UserId>U</UserId>"
      "<Account>1&amp;2</Account><Qrn>a</Qrn><Qrn>b</Qrn></GetCallerIdentityResult>"
      "</x:GetCallerIdentityResponse>");
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->account, "1&2");
  EXPECT_EQ(out->qrn, "b");
  // Cut off after a complete member: what was read, no error.
  auto cut = read_get_caller_identity_output(
      forgel::Headers(), "<GetCallerIdentityResponse><GetCallerIdentityResult><UserId>U</UserId>");
  // Members after the cut stay unset rather than empty, so account has no value.
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(cut->user_id, "U");
  EXPECT_FALSE(cut->account.has_value());
}

// The envelope reader takes Error elements directly under a root of any name, reads only
// capitalised Code and Message, and keeps the last value seen across several Errors (code B,
// message M). The modelled reader insists on an ErrorResponse root, reads only a lower-case
// message, and takes its value from the first Error. Neither reader finds an Error nested one
// level deeper. An empty body is an error for the envelope reader but unset for the modelled one.
// Empty Code and Message give empty strings rather than unset values, and prefixed names match by
// their local part.
TEST(IxuErrors, EnvelopeAndModelledMessageReaders) {
  // envelope: "code|message" (unset parts "-") or the error; modelled: the lower-case message,
  // "-" when unset, or the error.
  struct Row {
    std::string body;
    std::string envelope;
    std::string modelled;
  } rows[] = {
      {"<ErrorResponse><Error><Type>Sender</Type><Code>C</Code><Message>M &amp; N</Message>"
       "</Error><RequestId>r</RequestId></ErrorResponse>",
       "C|M & N", "-"},
      {"<Other><Error><Code>C</Code><Message>M</Message></Error></Other>", "C|M",
       "error parsing XML: expected ErrorResponse as root"},
      {"<ErrorResponse><Error><Code>A</Code><Message>M</Message></Error><Error><Code>B</Code>"
       "<message>lower</message></Error></ErrorResponse>",
       "B|M", "-"},
      {"<ErrorResponse><Error><message>lower</message></Error></ErrorResponse>", "-|-", "lower"},
      {"<ErrorResponse><X><Error><Code>deep</Code></Error></X></ErrorResponse>", "-|-",
       "error parsing XML: no error found inside of ErrorResponse"},
      {"<?xml version=\"1.0\"?>", "error parsing XML: no root element",
       "error parsing XML: no root found searching for an Error"},
      {"", "error parsing XML: no root element", "-"},
      {"<ErrorResponse><Error><Code/><Message></Message></Error></ErrorResponse>", "|", "-"},
      {"<p:ErrorResponse xmlns:p=\"u\"><p:Error><p:Code>C</p:Code><p:message>m</p:message>"
       "</p:Error></p:ErrorResponse>",
       "C|-", "m"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.body);
    auto meta = kit::xml::parse_error_metadata(r.body);
    std::string envelope;
    if (meta) {
      envelope = std::string(meta->code().value_or("-")) + "|" +
                 std::string(meta->message().value_or("-"));
    } else {
      envelope = meta.error().to_string();
    }
    EXPECT_EQ(envelope, r.envelope);
    auto message = kit::xml::read_exception_message(r.body);
    EXPECT_EQ(message ? message->value_or("-") : message.error().to_string(), r.modelled);
  }
}

// Each call to client() builds a fresh client from the harness configuration. A failed build stops
// the test through invariant_failed instead of returning a partly built client.
struct IxuFixture : ::testing::Test {
  kit::test::ClientHarness h;
  Client client() {
    auto c = Client::from_conf(h.configure(config_builder()).build());
    if (!c) forgel::invariant_failed(c.error()->to_string());
    return std::move(*c);
  }
};

// The "%s" slot takes the error code; "no way" is the message that the end-to-end tests expect in
// service errors.
constexpr std::string_view kErrorBody =
    "<ErrorResponse><Error><Type>Sender</Type><Code>%s</Code><Message>no way</Message></Error>"
    "<RequestId>r</RequestId></ErrorResponse>";

// Only the first "%s" is replaced, and the template holds exactly one.
std::string error_body(std::string_view code) {
  std::string body(kErrorBody);
  body.replace(body.find("%s"), 2, code);
  return body;
}

// Apart from the fixed prefix, the client text is checked by fragments, because the layer and
// builder names inside it are not pinned.
TEST_F(IxuFixture, ClientAndFluentBuilderDebugForms) {
  auto c = client();
  const std::string client_text = forgel::debug_string(c.inner());
  EXPECT_TRUE(
      client_text.starts_with("Client { handle: Handle { conf: Config { config: "
                              "FrozenLayer(Layer { name: "))
      << client_text;
  EXPECT_NE(client_text.find(", cloneable: CloneableLayer(Layer { name: "), std::string::npos);
  EXPECT_NE(client_text.find(", runtime_components: RuntimeComponentsBuilder { builder_name: "),
            std::string::npos);
  EXPECT_NE(client_text.find(", behavior_version: Some(BehaviorVersion("), std::string::npos);
  EXPECT_NE(client_text.find(" }, runtime_plugins: RuntimePlugins { "), std::string::npos);

  auto b = c.assume_role();
  const std::string text = forgel::debug_string(b);
  EXPECT_TRUE(text.starts_with("AssumeRoleFluentBuilder { handle: Handle { conf: Config { "))
      << text;
  // The builder's debug form ends with the inner input builder, where every member is None except
  // token_code. That member shows the redaction text even though it was never set.
  EXPECT_TRUE(text.ends_with(
      ", inner: AssumeRoleInputBuilder { role_qrn: None, role_session_name: None, policy_qrns: "
      "None, policy: None, duration_seconds: None, tags: None, transitive_tag_keys: None, "
      "external_id: None, serial_number: None, token_code: \"*** Sensitive Data Redacted ***\", "
      "source_identity: None, "
      "provided_contexts: None }, config_override: None }"))
      << text;
}

// The call runs inside the DEBUG span named after the client's service name "IXU" and the
// operation, with the four span fields.
TEST_F(IxuFixture, SendRunsInTheOperationSpan) {
  // The sink keeps only DEBUG records whose message ends in ".AssumeRole", along with their fields
  // in order. set_sink returns the previous sink, which is restored before any assertion so that
  // an early return cannot leave the capturing sink in place.
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> spans;
  auto previous = forgel::log::set_sink(
      [&spans](const forgel::log::Record& r) {
        if (r.level != forgel::log::Level::Debug || !r.message.ends_with(".AssumeRole")) return;
        std::vector<std::pair<std::string, std::string>> fields;
        for (const auto& [k, v] : r.fields) fields.emplace_back(std::string(k), v);
        spans.emplace_back(r.message, std::move(fields));
      },
      forgel::log::Level::Debug);
  h.server.push(ScriptStep::respond(200, assume_role_answer(kCredentials)));
  auto out = h.run(client().assume_role().set_role_qrn("qrn:r").set_role_session_name("s").send());
  forgel::log::set_sink(std::move(previous));
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].first, "IXU.AssumeRole");
  // There are four fields, but the one at index 2 is not checked for its value.
  ASSERT_EQ(spans[0].second.size(), 4u);
  EXPECT_EQ(spans[0].second[0], (std::pair<std::string, std::string>{"rpc.service", "IXU"}));
  EXPECT_EQ(spans[0].second[1], (std::pair<std::string, std::string>{"rpc.method", "AssumeRole"}));
  EXPECT_EQ(spans[0].second[3], (std::pair<std::string, std::string>{"rpc.system", "nimbra-api"}));
}

TEST_F(IxuFixture, OperationsEndToEnd) {
  auto c = client();
  // The loopback server answers from a queue of scripted steps, one step for each request, in
  // order.
  h.server.push(ScriptStep::respond(200, assume_role_answer(kCredentials)));
  // Every member has its setter on the call; the context list numbers its entries and writes
  // only the members an entry has.
  auto assumed = h.run(c.assume_role()
                           .set_role_qrn("qrn:r")
                           .set_role_session_name("s")
                           .set_policy("{}")
                           .set_transitive_tag_keys(std::vector<std::string>{})
                           .set_serial_number("sn")
                           .set_token_code(SecretString(std::string_view("123456")))
                           .set_source_identity("me")
                           .set_provided_contexts(std::vector<ProvidedContext>{
                               {"qrn:ctx", "a1"}, {std::nullopt, "a2"}})
                           .send());
  ASSERT_TRUE(assumed.has_value()) << assumed.error().to_string();
  auto req = h.server.requests().at(0);
  // An empty transitive key list is written as "TransitiveTagKeys=". The unset duration is
  // omitted, "{}" becomes %7B%7D, and the second context, which has no provider, writes only its
  // assertion.
  EXPECT_EQ(req.body,
            "Action=AssumeRole&Version=2016-11-15&RoleQrn=qrn%3Ar&RoleSessionName=s"
            "&Policy=%7B%7D&TransitiveTagKeys=&SerialNumber=sn&TokenCode=123456"
            "&SourceIdentity=me&ProvidedContexts.member.1.ProviderQrn=qrn%3Actx"
            "&ProvidedContexts.member.1.ContextAssertion=a1"
            "&ProvidedContexts.member.2.ContextAssertion=a2");
  EXPECT_EQ(req.header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(req.header("authorization"), kit::test::kSignedMark);

  // Web identity goes unsigned; a modelled code maps to its variant and display name, and the
  // communication error is retried as a server error.
  h.server.push(ScriptStep::respond(400, error_body("IDPCommunicationError")));
  h.server.push(ScriptStep::respond(400, error_body("InvalidIdentityToken")));
  auto web = h.run(c.assume_role_with_web_identity()
                       .set_role_qrn("qrn:r")
                       .set_role_session_name("s")
                       .set_web_identity_token(SecretString(std::string_view("jwt")))
                       .set_provider_id("idp")
                       .set_policy_qrns(std::vector<PolicyDescriptorType>{{"qrn:p"}})
                       .set_policy("{}")
                       .set_duration_seconds(900)
                       .send());
  ASSERT_FALSE(web.has_value());
  // The bare code "InvalidIdentityToken" maps to the variant whose display name carries the
  // "Exception" suffix.
  EXPECT_EQ(web.error().as_service_error()->to_string(), "InvalidIdentityTokenException: no way");
  EXPECT_EQ(h.server.request_count(), 3u);
  // Index 1 is the first web-identity attempt; the harness reports an absent header as an empty
  // string.
  EXPECT_EQ(h.server.requests()[1].header("authorization"), "");
  EXPECT_EQ(h.server.requests()[1].body,
            "Action=AssumeRoleWithWebIdentity&Version=2016-11-15&RoleQrn=qrn%3Ar"
            "&RoleSessionName=s&WebIdentityToken=jwt&ProviderId=idp"
            "&PolicyQrns.member.1.qrn=qrn%3Ap&Policy=%7B%7D&DurationSeconds=900");

  // A suffixed code is not the modelled variant.
  h.server.push(ScriptStep::respond(400, error_body("MalformedPolicyDocumentException")));
  auto policy = h.run(c.assume_role().set_role_qrn("qrn:r").send());
  // An unmatched code falls through to the unhandled error, which shows the raw code in
  // parentheses.
  EXPECT_EQ(policy.error().as_service_error()->to_string(),
            "unhandled error (MalformedPolicyDocumentException)");

  // The request id comes from the "x-qeln-requestid" response header, not from the XML body.
  h.server.push(ScriptStep::respond(
      200,
      "<GetCallerIdentityResponse><GetCallerIdentityResult><UserId>U</UserId><Account>1</Account>"
      "<Qrn>q</Qrn></GetCallerIdentityResult></GetCallerIdentityResponse>",
      {{"x-qeln-requestid", "rid"}}));
  auto who = h.run(c.get_caller_identity().send());
  ASSERT_TRUE(who.has_value()) << who.error().to_string();
  EXPECT_EQ(who->account, "1");
  EXPECT_EQ(who->request_id, "rid");
  EXPECT_EQ(h.server.requests().back().body, "Action=GetCallerIdentity&Version=2016-11-15");

  h.server.push(ScriptStep::respond(403, error_body("AccessDenied")));
  auto denied = h.run(c.get_caller_identity().send());
  ASSERT_FALSE(denied.has_value());
  // AccessDenied is not modelled for this operation, but the unhandled error still carries the
  // parsed message in its metadata.
  EXPECT_EQ(denied.error().as_service_error()->to_string(), "unhandled error (AccessDenied)");
  EXPECT_EQ(denied.error().as_service_error()->meta().message(), "no way");
}

// Adds a header to every request it sees.
class MarkingInterceptor final : public forgel::Interceptor {
 public:
  explicit MarkingInterceptor(std::string name) : name_(std::move(name)) {}
  std::string_view name() const override { return name_; }
  forgel::HookResult modify_before_transmit(forgel::InterceptorContext& ctx,
                                            const forgel::RuntimeComponents&,
                                            forgel::ConfigBag&) override {
    // Each instance inserts a header named after itself with the value "1", just before the
    // request is sent.
    ctx.request_mut()->headers.insert(name_, "1");
    return {};
  }

 private:
  std::string name_;
};

// Wraps a new MarkingInterceptor as a permanent shared interceptor.
forgel::SharedInterceptor marking(std::string name) {
  return forgel::SharedInterceptor::permanent(std::make_shared<MarkingInterceptor>(name));
}

// A customized call carries its own interceptors and override (with the override's own
// interceptors); the next plain call carries neither.
TEST_F(IxuFixture, CustomizedCall) {
  // Two answers are queued, one for the customized call and one for the plain call that follows
  // it.
  auto c = client();
  const std::string answer =
      "<GetCallerIdentityResponse><GetCallerIdentityResult><Account>1</Account>"
      "</GetCallerIdentityResult></GetCallerIdentityResponse>";
  h.server.push(ScriptStep::respond(200, answer));
  h.server.push(ScriptStep::respond(200, answer));
  // The override starts from a fresh config builder and brings its own interceptor, which must run
  // alongside the one added on the call.
  kit::ConfigBuilder o = config_builder();
  o.push_interceptor(marking("x-from-override"));
  auto who = h.run(c.get_caller_identity()
                       .customize()
                       .interceptor(marking("x-from-call"))
                       .config_override(std::move(o))
                       .send());
  ASSERT_TRUE(who.has_value()) << who.error().to_string();
  EXPECT_EQ(h.server.requests().at(0).header("x-from-call"), "1");
  EXPECT_EQ(h.server.requests().at(0).header("x-from-override"), "1");
  // customize() with nothing added must add no headers, which shows that the earlier call's
  // interceptors and override did not stay on the client.
  ASSERT_TRUE(h.run(c.get_caller_identity().customize().send()).has_value());
  EXPECT_EQ(h.server.requests().at(1).header("x-from-call"), "");
  EXPECT_EQ(h.server.requests().at(1).header("x-from-override"), "");
}

}  // namespace
}  // namespace nimbra::ixu
