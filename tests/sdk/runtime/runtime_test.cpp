/*
 * Checks the runtime pieces the SDK puts around each request: the nim4 and nim4a signers, the
 * request-info, clock-skew, invocation-id, user-agent and recursion-detection interceptors, the
 * business-metric codes, plugin registration and header insertion rules. Each interceptor is
 * called directly with an InterceptorContext holding a request, a ConfigBag and RuntimeComponents
 * whose clock is fixed by components_at. The helpers leave out one bag item at a time to reach
 * each "missing ..." error in order. Interceptors share state through the bag: the skew
 * interceptor stores ServiceClockSkew that request info reads, and the invocation-id interceptor
 * stores the id that its transmit hook reuses.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sdk/credential-types/credentials.h"
#include "sdk/forgel-runtime-api/log.h"
#include "sdk/forgel-runtime-api/retry.h"
#include "sdk/forgel-runtime-api/runtime_components.h"
#include "sdk/forgel-runtime-api/time.h"
#include "sdk/forgel-types/date_time.h"
#include "sdk/forgel-types/document.h"
#include "sdk/forgel-types/retry_config.h"
#include "sdk/runtime/auth_schemes.h"
#include "sdk/runtime/features.h"
#include "sdk/runtime/invocation_id.h"
#include "sdk/runtime/plugins.h"
#include "sdk/runtime/request_info.h"
#include "sdk/runtime/user_agent.h"

namespace nimbra::runtime {
namespace {

using namespace std::chrono;
using forgel::Document;

// Builds a UTC instant. For example, at(2024,1,2,3,4,5) is 2024-01-02 03:04:05, which the signers
// write as "20240102T030405Z" and the date 20240102.
SystemTime at(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms = 0) {
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} +
         milliseconds{ms};
}

forgel::RuntimeComponents components_at(SystemTime t) {
  forgel::RuntimeComponentsBuilder b("test");
  // Every time read returns t, so dates in signatures and headers are exact.
  b.set_time_source(std::make_shared<forgel::StaticTimeSource>(t));
  return forgel::RuntimeComponents::for_test(std::move(b));
}

// The optional expiry lets a test place the credentials' expiry relative to the signing time.
forgel::Identity creds_identity(std::optional<SystemTime> expiry = std::nullopt) {
  return identity_from_credentials(Credentials("AKID", "SECRET", std::nullopt, expiry, "test"));
}

// A token identity is not credentials, so the signers reject it or, for nim4a, fail first on
// something else.
forgel::Identity token_identity() {
  return forgel::Identity(Token("t", std::nullopt), std::nullopt);
}

forgel::Request request() {
  forgel::Request r("POST", *forgel::Uri::parse("https://svc.example/"),
                    forgel::SdkBody::from_text("{}"));
  return r;
}

// Each argument left out leaves that item absent from the bag, which drives the "missing ..."
// errors.
forgel::ConfigBag bag_with(std::optional<Nim4OperationSigningConfig> op,
                           std::optional<std::string> name = std::nullopt,
                           std::optional<std::string> region = std::nullopt) {
  forgel::ConfigBag bag;
  forgel::Layer layer("client");
  if (op) layer.store_put(*op);
  if (name) layer.store_put(types::SigningName(*name));
  if (region) layer.store_put(types::SigningRegion(*region));
  bag.push_layer(std::move(layer));
  return bag;
}

// Returns an empty string when the header is absent, so find on the result simply fails.
std::string auth_of(const forgel::Request& r) {
  return std::string(r.headers.get("authorization").value_or(""));
}

// Returns "ok" on success so every result can be compared as text.
std::string error_text(const forgel::VoidResult& r) {
  return r ? std::string("ok") : r.error()->to_string();
}

// --- Nim4 signer -------------------------------------------------------------------------------

TEST(Nim4Signer, ChecksRunInTheirOrder) {
  Nim4Signer signer;
  const auto comps = components_at(at(2024, 1, 2, 3, 4, 5));
  auto req = request();
  forgel::ConfigBag empty;
  // The identity is checked first.
  auto r = signer.sign_http_request(req, token_identity(), {}, comps, empty);
  EXPECT_TRUE(error_text(r).starts_with(
      "wrong identity type for Nim4/nim4a. Expected NIMBRA credentials but got `"));
  // Then the operation signing config, then the signing region, then the signing name.
  EXPECT_EQ(error_text(signer.sign_http_request(req, creds_identity(), {}, comps, empty)),
            "missing operation signing config");
  const auto bag = bag_with(Nim4OperationSigningConfig{});
  EXPECT_EQ(error_text(signer.sign_http_request(req, creds_identity(), {}, comps, bag)),
            "missing signing region");
  const auto bag2 = bag_with(Nim4OperationSigningConfig{}, std::nullopt, "r");
  EXPECT_EQ(error_text(signer.sign_http_request(req, creds_identity(), {}, comps, bag2)),
            "missing signing name");
  // The failed attempts leave the request without an authorization header.
  EXPECT_FALSE(req.headers.contains("authorization"));

  // Endpoint auth-scheme values are type-checked: signingName must be text, and
  // disableDoubleEncoding must be a boolean, not the string "true".
  const Document bad(Document::Object{{"signingName", Document(forgel::Number::pos_int(1))}});
  const auto bag3 = bag_with(Nim4OperationSigningConfig{}, "svc", "r");
  EXPECT_EQ(error_text(signer.sign_http_request(
                req, creds_identity(), forgel::AuthSchemeEndpointConfig(&bad), comps, bag3)),
            "unexpected type for `signingName` in endpoint auth scheme config");
  const Document bad_bool(Document::Object{{"disableDoubleEncoding", Document("true")}});
  EXPECT_EQ(error_text(signer.sign_http_request(
                req, creds_identity(), forgel::AuthSchemeEndpointConfig(&bad_bool), comps, bag3)),
            "unexpected type for `disableDoubleEncoding` in endpoint auth scheme config");
}

TEST(Nim4Signer, EndpointNameWinsOverBagName) {
  Nim4Signer signer;
  const auto comps = components_at(at(2024, 1, 2, 3, 4, 5));
  const auto bag = bag_with(Nim4OperationSigningConfig{}, "bagname", "bagregion");
  const Document ep(
      Document::Object{{"signingName", Document("epname")}, {"signingRegion", Document("epr")}});
  auto a = request();
  // The endpoint's signingName and signingRegion override the bag's, and the scope reads
  // date/region/name.
  ASSERT_TRUE(signer.sign_http_request(a, creds_identity(), forgel::AuthSchemeEndpointConfig(&ep),
                                       comps, bag));
  EXPECT_NE(auth_of(a).find("Credential=AKID/20240102/epr/epname/nimbra4_request"),
            std::string::npos);
  auto b = request();
  // Without endpoint config, the bag's name and region are used.
  ASSERT_TRUE(signer.sign_http_request(b, creds_identity(), {}, comps, bag));
  EXPECT_NE(auth_of(b).find("/bagregion/bagname/"), std::string::npos);
  EXPECT_TRUE(b.headers.has_sensitive_value("authorization"));
  EXPECT_EQ(b.headers.get("x-qel-date"), "20240102T030405Z");
}

TEST(Nim4Signer, OptionsMapToSettings) {
  // An untouched operation config maps to the default signing settings.
  Nim4OperationSigningConfig op;
  EXPECT_EQ(forgel::debug_string(operation_signing_settings(op)),
            forgel::debug_string(nim4::SigningSettings{}));
  const Document ep(Document::Object{{"disableDoubleEncoding", Document(true)},
                                     {"disableNormalizePath", Document(false)}});
  // disableDoubleEncoding true gives single percent encoding, and disableNormalizePath false keeps
  // path normalization on.
  auto changed =
      apply_endpoint_signing_options(forgel::AuthSchemeEndpointConfig(&ep), op.signing_options);
  ASSERT_TRUE(changed);
  op.signing_options = *changed;
  const auto s = operation_signing_settings(op);
  EXPECT_EQ(s.percent_encoding_mode, nim4::PercentEncodingMode::Single);
  EXPECT_EQ(s.uri_path_normalization_mode, nim4::UriPathNormalizationMode::Enabled);
}

TEST(Nim4Signer, ReplacesAuthorizationAndWarnsOnEarlyExpiry) {
  Nim4Signer signer;
  const auto t = at(2024, 1, 2, 3, 4, 5);
  const auto comps = components_at(t);
  Nim4OperationSigningConfig op;
  // The signature is to last an hour, but the credentials expire one minute after signing, which
  // triggers one warning.
  op.signing_options.expires_in = hours(1);
  const auto bag = bag_with(op, "svc", "r");
  auto req = request();
  // A stale authorization header is present before signing.
  req.headers.insert("authorization", "stale");
  std::vector<forgel::log::Record> records;
  // The sink only records Warn, and the previous sink is put back after signing.
  auto old = forgel::log::set_sink([&](const forgel::log::Record& r) { records.push_back(r); },
                                   forgel::log::Level::Warn);
  ASSERT_TRUE(signer.sign_http_request(req, creds_identity(t + minutes(1)), {}, comps, bag));
  forgel::log::set_sink(old);
  // Signing replaces the stale value rather than adding a second one.
  EXPECT_EQ(req.headers.get_all("authorization").size(), 1u);
  EXPECT_NE(auth_of(req), "stale");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].fields.at(0).first, "EXPIRATION_WARNING");
}

// --- Nim4a signer ------------------------------------------------------------------------------

TEST(Nim4aSigner, RegionSetPrecedenceAndErrors) {
  Nim4aSigner signer;
  const auto comps = components_at(at(2024, 1, 2, 3, 4, 5));
  auto req = request();
  forgel::ConfigBag empty;
  // Configuration before identity, unlike nim4.
  EXPECT_EQ(error_text(signer.sign_http_request(req, token_identity(), {}, comps, empty)),
            "missing operation signing config");
  const Document bad(Document::Object{{"signingName", Document(true)}});
  const auto op_bag = bag_with(Nim4OperationSigningConfig{}, "svc");
  // The endpoint type check also comes before the identity check.
  EXPECT_EQ(error_text(signer.sign_http_request(
                req, token_identity(), forgel::AuthSchemeEndpointConfig(&bad), comps, op_bag)),
            "unexpected type for `signingName` in endpoint auth scheme config");
  // With valid config and credentials, the next check is for a region set.
  EXPECT_EQ(error_text(signer.sign_http_request(req, creds_identity(), {}, comps, op_bag)),
            "missing signing region set");

  // Non-text elements of the endpoint array are skipped. The text ones are joined with commas,
  // giving "r1,r2".
  const Document ep(Document::Object{
      {"signingRegionSet",
       Document(Document::Array{Document("r1"), Document(forgel::Number::pos_int(7)),
                                Document("r2")})}});
  auto a = request();
  ASSERT_TRUE(signer.sign_http_request(a, creds_identity(), forgel::AuthSchemeEndpointConfig(&ep),
                                       comps, op_bag));
  EXPECT_EQ(a.headers.get("x-qel-region-set"), "r1,r2");

  // A SigningRegionSet in the bag beats the endpoint's array.
  forgel::ConfigBag with_set = bag_with(Nim4OperationSigningConfig{}, "svc");
  forgel::Layer l("set");
  l.store_put(types::SigningRegionSet("bagset"));
  with_set.push_layer(std::move(l));
  auto b = request();
  ASSERT_TRUE(signer.sign_http_request(b, creds_identity(), forgel::AuthSchemeEndpointConfig(&ep),
                                       comps, with_set));
  EXPECT_EQ(b.headers.get("x-qel-region-set"), "bagset");
  // The endpoint value is still type-checked when the bag's set would win, so a text value fails.
  const Document text_set(Document::Object{{"signingRegionSet", Document("r1")}});
  EXPECT_EQ(error_text(signer.sign_http_request(
                b, creds_identity(), forgel::AuthSchemeEndpointConfig(&text_set), comps, with_set)),
            "unexpected type for `signingRegionSet` in endpoint auth scheme config");

  // With no set anywhere, the bag's Region is used as the set.
  forgel::ConfigBag with_region = bag_with(Nim4OperationSigningConfig{}, "svc");
  forgel::Layer l2("region");
  l2.store_put(types::Region("home-1"));
  with_region.push_layer(std::move(l2));
  auto c = request();
  ASSERT_TRUE(signer.sign_http_request(c, creds_identity(), {}, comps, with_region));
  EXPECT_EQ(c.headers.get("x-qel-region-set"), "home-1");
  // The nim4a scope has no region part: date/name/nimbra4_request.
  EXPECT_TRUE(auth_of(c).starts_with(
      "NIMBRA4-ECDSA-P256-SHA256 Credential=AKID/20240102/svc/nimbra4_request, "));
}

// --- Request info and clock skew ---------------------------------------------------------------

forgel::InterceptorContext context_with_request() {
  // The input box content is never read by these interceptors; any value serves.
  forgel::InterceptorContext ctx(forgel::TypeErasedBox::make(std::string("input")));
  ctx.set_request(request());
  return ctx;
}

TEST(RequestInfo, HeaderValues) {
  RequestInfoInterceptor ri;
  ServiceClockSkewInterceptor skew;
  forgel::ConfigBag bag;
  forgel::Layer l("defaults");
  // The standard retry config gives max=3. The TimeoutConfig sets one 20-second timeout that feeds
  // the ttl.
  l.store_put(forgel::RetryConfig::standard());
  l.store_put(forgel::TimeoutConfig{
      forgel::TimeoutSetting::unset(), forgel::TimeoutSetting::set(seconds(20)),
      forgel::TimeoutSetting::unset(), forgel::TimeoutSetting::unset()});
  bag.push_layer(std::move(l));
  // The attempt number is read from RequestAttempts in the interceptor state.
  bag.interceptor_state().store_put(forgel::RequestAttempts{1});

  auto ctx = context_with_request();
  ASSERT_TRUE(ri.modify_before_transmit(ctx, components_at(at(2024, 1, 2, 3, 4, 4)), bag));
  EXPECT_EQ(ctx.request()->headers.get("qel-sdk-request"), "attempt=1; max=3");

  // The response is dated 03:04:06, received at 03:04:04.600: a skew of 1.4 s.
  forgel::Response resp;
  resp.headers.insert("date", "Tue, 02 Jan 2024 03:04:06 GMT");
  ctx.set_response(std::move(resp));
  ASSERT_TRUE(
      skew.modify_before_deserialization(ctx, components_at(at(2024, 1, 2, 3, 4, 4, 600)), bag));
  bag.interceptor_state().store_put(forgel::RequestAttempts{2});
  auto ctx2 = context_with_request();
  // A caller's own qel-sdk-request value is replaced, not kept beside the new one.
  ctx2.request_mut()->headers.insert("qel-sdk-request", "caller");
  ASSERT_TRUE(ri.modify_before_transmit(ctx2, components_at(at(2024, 1, 2, 3, 4, 5, 900)), bag));
  // The ttl traces as 03:04:05.900 + 1.4 s skew + 20 s timeout = 03:04:27.300, written to the
  // second as 20240102T030427Z.
  EXPECT_EQ(ctx2.request()->headers.get_all("qel-sdk-request"),
            (std::vector<std::string_view>{"ttl=20240102T030427Z; attempt=2; max=3"}));

  // A response from a clock behind ours stores zero; a missing or bad date keeps the last skew.
  forgel::Response behind;
  behind.headers.insert("date", "Tue, 02 Jan 2024 03:00:00 GMT");
  ctx.set_response(std::move(behind));
  ASSERT_TRUE(skew.modify_before_deserialization(ctx, components_at(at(2024, 1, 2, 3, 4, 4)), bag));
  // The response is minutes behind the client clock, so the skew is zero.
  EXPECT_EQ(bag.load<ServiceClockSkew>()->inner, forgel::Duration::zero());
  forgel::Response bad;
  bad.headers.insert("date", "yesterday");
  ctx.set_response(std::move(bad));
  ASSERT_TRUE(skew.modify_before_deserialization(ctx, components_at(at(2024, 1, 2, 3, 4, 4)), bag));
  // The unparseable date leaves the stored skew unchanged.
  EXPECT_EQ(bag.load<ServiceClockSkew>()->inner, forgel::Duration::zero());

  // A date in the year 9999 puts the give-up instant past the last formattable year: no ttl.
  forgel::Response far;
  far.headers.insert("date", "Fri, 31 Dec 9999 23:59:59 GMT");
  ctx.set_response(std::move(far));
  ASSERT_TRUE(skew.modify_before_deserialization(ctx, components_at(at(2024, 1, 2, 3, 4, 4)), bag));
  auto ctx_far = context_with_request();
  ASSERT_TRUE(ri.modify_before_transmit(ctx_far, components_at(at(2024, 1, 2, 3, 4, 5, 900)), bag));
  // The ttl is left out while the attempt and max parts remain.
  EXPECT_EQ(ctx_far.request()->headers.get("qel-sdk-request"), "attempt=2; max=3");

  forgel::ConfigBag bare;
  auto ctx3 = context_with_request();
  ASSERT_TRUE(ri.modify_before_transmit(ctx3, components_at(at(2024, 1, 2, 3, 4, 4)), bare));
  // A bag with no attempts or retry config gives "attempt=0" and no max part.
  EXPECT_EQ(ctx3.request()->headers.get("qel-sdk-request"), "attempt=0");
  auto no_time = forgel::RuntimeComponents::for_test(forgel::RuntimeComponentsBuilder("x"));
  // Request info needs a time source and fails without one.
  EXPECT_EQ(error_text(ri.modify_before_transmit(ctx3, no_time, bare)),
            "A timesource must be provided");
  EXPECT_EQ(ri.implemented_hooks(), 512u);
  EXPECT_EQ(skew.implemented_hooks(), 4096u);
}

// --- Invocation id -----------------------------------------------------------------------------

// Lower-case hex in the 8-4-4-4-12 groups, version 4, variant 10xx.
bool is_random_uuid(std::string_view id) {
  // Checks length, dash positions and lower-case hex, then the version digit at index 14 and the
  // variant digit at index 19.
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return id[14] == '4' && std::string_view("89ab").find(id[19]) != std::string_view::npos;
}

TEST(InvocationId, SeededSequenceAndFormat) {
  // A seeded generator is deterministic. Seed 0 always gives this id, and two generators with seed
  // 42 give the same first id.
  DefaultInvocationIdGenerator zero(0);
  EXPECT_EQ((*zero.make())->value, "d6f0598d-88cd-459a-b563-96186a5b4401");
  // The debug form shows the seed inside the mutex-guarded generator.
  EXPECT_EQ(forgel::debug_string(DefaultInvocationIdGenerator(7)),
            "DefaultInvocationIdGenerator { rng: Mutex { data: Rng(7), poisoned: false, .. } }");
  DefaultInvocationIdGenerator a(42), b(42);
  EXPECT_EQ((*a.make())->value, (*b.make())->value);
  DefaultInvocationIdGenerator random;
  // Unseeded ids must all match the format checked by is_random_uuid.
  for (int i = 0; i < 50; ++i) {
    const std::string id = (*random.make())->value;
    EXPECT_TRUE(is_random_uuid(id)) << id;
  }
  // Each negative sample breaks exactly one rule of is_random_uuid.
  EXPECT_FALSE(is_random_uuid("d6f0598d-88cd-359a-b563-96186a5b4401"));  // version 3
  EXPECT_FALSE(is_random_uuid("d6f0598d-88cd-459a-c563-96186a5b4401"));  // variant bits
  EXPECT_FALSE(is_random_uuid("D6F0598D-88CD-459A-B563-96186A5B4401"));  // upper case
}

// Makes no id, or an error when fail is set, to reach the interceptor's empty and failing paths.
struct FixedMaker final : InvocationIdMaker {
  bool fail = false;
  std::expected<std::optional<InvocationId>, forgel::BoxError> make() const override {
    if (fail) return std::unexpected(forgel::box_error("no id today"));
    return std::optional<InvocationId>();
  }
};

TEST(InvocationId, OneIdPerOperationAndConfiguredMakers) {
  InvocationIdInterceptor ii;
  EXPECT_EQ(ii.implemented_hooks(), 528u);
  const auto comps = components_at(at(2024, 1, 2, 3, 4, 5));
  forgel::ConfigBag bag;
  auto ctx = context_with_request();
  // modify_before_retry_loop makes the id and stores it in the bag.
  ASSERT_TRUE(ii.modify_before_retry_loop(ctx, comps, bag));
  ctx.request_mut()->headers.append("qel-sdk-invocation-id", "caller");
  // The transmit hook appends, so the caller's value stays first and the made id is second.
  ASSERT_TRUE(ii.modify_before_transmit(ctx, comps, bag));
  const auto ids = ctx.request()->headers.get_all("qel-sdk-invocation-id");
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0], "caller");
  auto ctx2 = context_with_request();
  // A new request with the same bag gets the same stored id, as a retry would.
  ASSERT_TRUE(ii.modify_before_transmit(ctx2, comps, bag));
  EXPECT_EQ(ctx2.request()->headers.get("qel-sdk-invocation-id"), ids[1]);

  forgel::ConfigBag other;
  // A separate bag gets a new id, so ids are per operation.
  ASSERT_TRUE(ii.modify_before_retry_loop(ctx, comps, other));
  EXPECT_NE(other.load<InvocationId>()->value, bag.load<InvocationId>()->value);

  auto none = std::make_shared<FixedMaker>();
  forgel::ConfigBag none_bag;
  // A maker placed in the interceptor state replaces the default generator.
  none_bag.interceptor_state().store_put(SharedInvocationIdMaker{none});
  auto ctx3 = context_with_request();
  ASSERT_TRUE(ii.modify_before_retry_loop(ctx3, comps, none_bag));
  ASSERT_TRUE(ii.modify_before_transmit(ctx3, comps, none_bag));
  // A maker that returns no id means no header is sent.
  EXPECT_FALSE(ctx3.request()->headers.contains("qel-sdk-invocation-id"));
  auto failing = std::make_shared<FixedMaker>();
  failing->fail = true;
  forgel::ConfigBag fail_bag;
  fail_bag.interceptor_state().store_put(SharedInvocationIdMaker{failing});
  // A maker's error is returned as is from the retry-loop hook.
  EXPECT_EQ(error_text(ii.modify_before_retry_loop(ctx3, comps, fail_bag)), "no id today");
}

// --- Feature metrics and user agent ------------------------------------------------------------

TEST(FeatureMetrics, CodesAndToken) {
  // Codes run through single characters before reaching two-character codes such as "AA".
  const std::pair<BusinessMetricId, std::string_view> cases[] = {
      {BusinessMetricId::ResourceModel, "A"},
      {BusinessMetricId::FlexibleChecksumsReqWhenSupported, "Z"},
      {BusinessMetricId::FlexibleChecksumsReqWhenRequired, "a"},
      {BusinessMetricId::CredentialsHttp, "z"},
      {BusinessMetricId::CredentialsLumet, "0"},
      {BusinessMetricId::DravoTransferUploadDirectory, "9"},
      {BusinessMetricId::DravoTransferDownloadDirectory, "+"},
      {BusinessMetricId::CliV1ToV2MigrationDebugMode, "-"},
      {BusinessMetricId::LoginSameDevice, "AA"},
      {BusinessMetricId::CredentialsLogin, "AD"},
      {BusinessMetricId::RetryModeStandard, "E"},
      {BusinessMetricId::EndpointOverride, "N"},
      {BusinessMetricId::CredentialsEnvVars, "g"},
      {BusinessMetricId::ObservabilityOtelMetrics, "7"},
  };
  for (const auto& [id, code] : cases) EXPECT_EQ(metric_value(id), code) << to_string(id);
  // Credential features map to a metric id, and from there to a code.
  EXPECT_EQ(metric_value(metric_id(CredentialFeature::DravoExpressBucket)), "J");
  BusinessMetrics m;
  m.push(BusinessMetricId::RetryModeStandard);
  m.push(BusinessMetricId::CredentialsEnvVars);
  // Pushed metrics are joined with commas after "m/".
  EXPECT_EQ(m.to_string(), "m/E,g");
  std::vector<std::string_view> many(400, "abc");
  // 400 entries would far exceed the limit. Only whole entries are kept, so the result stays
  // within 1026 characters and ends on a complete ",abc".
  const std::string cut = metrics_token(many);
  EXPECT_LE(cut.size(), 2u + 1024u);
  EXPECT_TRUE(cut.ends_with(",abc"));
  // A single entry longer than the limit is cut inside the entry to exactly 1026 characters.
  EXPECT_EQ(metrics_token({std::string_view(std::string(2000, 'x'))}).size(), 2u + 1024u);
}

TEST(UserAgent, HeaderValueAndMetricsOrder) {
  UserAgentInterceptor ua;
  EXPECT_EQ(ua.implemented_hooks(), 72u);
  const auto comps = components_at(at(2024, 1, 2, 3, 4, 5));
  ::unsetenv("NIMBRA_EXECUTION_ENV");
  // Without ApiMetadata, read_after_serialization fails with a fixed message.
  forgel::ConfigBag missing;
  auto ctx = context_with_request();
  EXPECT_EQ(error_text(ua.read_after_serialization(ctx, comps, missing)),
            "The UserAgentInterceptor requires ApiMetadata to be set before the request is made. "
            "This is a bug. Please file an issue.");

  forgel::ConfigBag bag;
  forgel::Layer l("client");
  l.store_put(types::ApiMetadata{"svc", "1.2.3"});
  l.store_put(*types::AppName::create("myapp"));
  bag.push_layer(std::move(l));
  ASSERT_TRUE(ua.read_after_serialization(ctx, comps, bag));
  // Features appended to the interceptor state before signing become metric codes in the header.
  bag.interceptor_state().store_append(RuntimeFeature::RetryModeStandard);
  bag.interceptor_state().store_append(RuntimeFeature::GzipRequestCompression);
  bag.interceptor_state().store_append(CredentialFeature::CredentialsProfile);
  bag.interceptor_state().store_append(CredentialFeature::CredentialsIxuAssumeRole);
  ASSERT_TRUE(ua.modify_before_signing(ctx, comps, bag));
  const auto value = ctx.request()->headers.get("user-agent");
  ASSERT_TRUE(value);
  EXPECT_TRUE(value->starts_with("nimbra-sdk-cpp/1.5.0 ua/2.1 api/svc/1.2.3 os/linux lang/cpp/"));
  // The expected order is L,E,n,i, although RetryModeStandard (E) was appended first; the
  // assertion pins the order the interceptor emits.
  EXPECT_TRUE(value->ends_with(" m/L,E,n,i app/myapp"));
  // x-qel-user-agent carries the same value as user-agent.
  EXPECT_EQ(ctx.request()->headers.get("x-qel-user-agent"), value);

  ::setenv("NIMBRA_EXECUTION_ENV", "line\nfeed", 1);
  // A newline in the execution environment value is caught only when the header is written, in
  // modify_before_signing.
  forgel::ConfigBag env_bag;
  forgel::Layer l2("client");
  l2.store_put(types::ApiMetadata{"svc", "1"});
  env_bag.push_layer(std::move(l2));
  auto ctx2 = context_with_request();
  ASSERT_TRUE(ua.read_after_serialization(ctx2, comps, env_bag));
  EXPECT_EQ(error_text(ua.modify_before_signing(ctx2, comps, env_bag)),
            "NimbraUserAgent generated an invalid HTTP header value. This is a bug. Please file "
            "an issue.");
  ::unsetenv("NIMBRA_EXECUTION_ENV");
}

TEST(UserAgent, DebugFormShowsEachPartAsItsRecord) {
  auto ua = NimbraUserAgent::build_from_environment(
      types::Env::from_map({{"NIMBRA_EXECUTION_ENV", "env1"}}), types::ApiMetadata{"svc", "1.2"});
  // The compiler-dependent language version is overwritten so the debug text is fixed.
  ua.lang_version = "12.2.0";
  const std::string text = forgel::debug_string(ua);
  EXPECT_EQ(text,
            "NimbraUserAgent { sdk_metadata: SdkMetadata { name: \"cpp\", version: \"1.5.0\" }, "
            "ua_metadata: UaMetadata { version: \"2.1\" }, api_metadata: ApiMetadata { "
            "service_id: \"svc\", version: \"1.2\" }, os_metadata: OsMetadata { os_family: "
            "\"linux\", version: None }, language_metadata: LanguageMetadata { lang: \"cpp\", "
            "version: \"12.2.0\", extras: AdditionalMetadataList([]) }, exec_env_metadata: "
            "Some(ExecEnvMetadata { name: \"env1\" }), business_metrics: BusinessMetrics([]), "
            "framework_metadata: [], app_name: None, build_env_additional_metadata: None, "
            "additional_metadata: AdditionalMetadataList([]) }");
}

TEST(UserAgent, FrameworkEntriesDedupedAndCapped) {
  UserAgentInterceptor ua;
  const auto comps = components_at(at(2024, 1, 2, 3, 4, 5));
  forgel::ConfigBag bag;
  forgel::Layer l("client");
  l.store_put(types::ApiMetadata{"svc", "1"});
  // Twelve framework entries are stored for a limit of ten.
  for (int i = 0; i < 12; ++i) l.store_append(types::FrameworkMetadata("fw" + std::to_string(i)));
  bag.push_layer(std::move(l));
  int warnings = 0;
  auto old = forgel::log::set_sink([&](const forgel::log::Record&) { ++warnings; },
                                   forgel::log::Level::Warn);
  auto ctx = context_with_request();
  ASSERT_TRUE(ua.read_after_serialization(ctx, comps, bag));
  forgel::log::set_sink(old);
  const auto* stored = bag.load<NimbraUserAgent>();
  // The first ten are kept in order, and the overflow logs exactly one warning.
  ASSERT_EQ(stored->framework_metadata.size(), 10u);
  EXPECT_EQ(stored->framework_metadata[0].name(), "fw0");
  EXPECT_EQ(warnings, 1);
}

TEST(RecursionDetection, TraceIdFromFunctionEnvironment) {
  const auto comps = components_at(at(2024, 1, 2, 3, 4, 5));
  forgel::ConfigBag bag;
  // Each call builds the interceptor from its own Env and may preset the trace header first.
  auto run = [&](std::map<std::string, std::string> vars, std::optional<std::string> preset) {
    RecursionDetectionInterceptor rd(types::Env::from_map(std::move(vars)));
    auto ctx = context_with_request();
    if (preset) ctx.request_mut()->headers.insert("x-qeln-trace-id", *preset);
    EXPECT_TRUE(rd.modify_before_signing(ctx, comps, bag));
    auto v = ctx.request()->headers.get("x-qeln-trace-id");
    return v ? std::optional<std::string>(*v) : std::nullopt;
  };
  // The header is added only when both variables exist; the function name counts even when empty.
  EXPECT_EQ(run({{"NIMBRA_ZEPHRA_FUNCTION_NAME", ""}, {"_X_QELN_TRACE_ID", "Root=1-a;b=c"}},
                std::nullopt),
            "Root=1-a;b=c");
  // Control characters and non-ASCII bytes are percent-encoded, while '%' itself passes through
  // unchanged.
  EXPECT_EQ(run({{"NIMBRA_ZEPHRA_FUNCTION_NAME", "f"}, {"_X_QELN_TRACE_ID", "a\nb\tc\xC3\xA9%"}},
                std::nullopt),
            "a%0Ab%09c%C3%A9%");
  EXPECT_EQ(run({{"_X_QELN_TRACE_ID", "x"}}, std::nullopt), std::nullopt);
  EXPECT_EQ(run({{"NIMBRA_ZEPHRA_FUNCTION_NAME", "f"}}, std::nullopt), std::nullopt);
  // A trace header already on the request is kept.
  EXPECT_EQ(run({{"NIMBRA_ZEPHRA_FUNCTION_NAME", "f"}, {"_X_QELN_TRACE_ID", "x"}}, "mine"), "mine");
}

TEST(Plugins, RegistersSchemesAndInterceptorsInOrder) {
  forgel::RuntimeComponentsBuilder b("t");
  push_auth_schemes(b);
  push_standard_interceptors(b);
  std::vector<std::string_view> names;
  for (const auto& i : b.interceptors()) names.push_back(i.value.name());
  // Interceptors are registered in exactly this order.
  EXPECT_EQ(names,
            (std::vector<std::string_view>{"ServiceClockSkewInterceptor", "RequestInfoInterceptor",
                                           "UserAgentInterceptor", "InvocationIdInterceptor",
                                           "RecursionDetectionInterceptor"}));
  ASSERT_TRUE(b.auth_schemes());
  // Exactly the two schemes nim4 and nim4a are registered.
  EXPECT_EQ(b.auth_schemes()->size(), 2u);
  EXPECT_TRUE(b.auth_schemes()->contains(forgel::AuthSchemeId("nim4")));
  EXPECT_TRUE(b.auth_schemes()->contains(forgel::AuthSchemeId("nim4a")));
}

}  // namespace
}  // namespace nimbra::runtime

namespace nimbra::runtime {
namespace {

TEST(HeaderInsertion, InsertReplacesAndAppendReportsPresence) {
  forgel::Headers h;
  // Names are stored lower-cased. insert returns the previous first value or nothing, and removes
  // all earlier values.
  EXPECT_FALSE(h.insert("X-Mixed", "1"));
  EXPECT_EQ(h.entries()[0].first, "x-mixed");
  EXPECT_EQ(h.insert("x-mixed", "2"), "1");
  // append returns whether the name was already present.
  EXPECT_FALSE(h.append("x-new", "a"));
  EXPECT_TRUE(h.append("x-new", "b"));
  EXPECT_EQ(h.get_all("x-new"), (std::vector<std::string_view>{"a", "b"}));
  // insert on a name with two values returns the first and leaves only the new one.
  EXPECT_EQ(h.insert("x-new", "c"), "a");
  EXPECT_EQ(h.get_all("x-new"), (std::vector<std::string_view>{"c"}));

  // Tabs, UTF-8 text and empty values are accepted. Line feeds and DEL are refused with
  // InvalidHeaderValue.
  EXPECT_TRUE(h.try_insert("x-v", "tab\there"));
  EXPECT_TRUE(h.try_insert("x-v", "caf\xC3\xA9"));
  EXPECT_TRUE(h.try_insert("x-v", ""));
  for (std::string_view bad : {"line\nfeed", "del\x7F"}) {
    auto r = h.try_insert("x-v", bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), forgel::HttpErrorKind::InvalidHeaderValue);
  }
  // Bytes that are not UTF-8 are refused (text values are UTF-8 throughout the SDK).
  EXPECT_FALSE(h.try_insert("x-v", "\xFF\xFE"));
  // Names that are empty or contain a space or a colon are refused with InvalidHeaderName.
  for (std::string_view bad : {"", "a b", "a:b"}) {
    EXPECT_EQ(h.try_insert(bad, "v").error().kind(), forgel::HttpErrorKind::InvalidHeaderName);
  }
  // try_append reports true because x-v already holds values.
  auto appended = h.try_append("x-v", "again");
  ASSERT_TRUE(appended);
  EXPECT_TRUE(*appended);
}

}  // namespace
}  // namespace nimbra::runtime
