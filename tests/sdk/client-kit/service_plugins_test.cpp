// What each of the five service clients registers at client level: the service plugin's layer,
// its interceptors in order with their hook sets and switches, its schemes, its auth option table,
// and the names of the frozen client and override layers.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <string>
#include <vector>

#include "sdk/client-kit/client.h"
#include "sdk/forgel-runtime-api/log.h"
#include "sdk/forgel-runtime/orchestrator/params.h"
#include "sdk/runtime/auth_schemes.h"
#include "sdk/sdk-ixu/client.h"
#include "sdk/sdk-sgl/client.h"
#include "sdk/sdk-sso/client.h"
#include "sdk/sdk-ssooidc/client.h"
#include "sdk/sdk-vaultra/client.h"
#include "support/spawn.h"

namespace nimbra::kit {
namespace {

// The expected names of one service client's config, service and override layers, and its auth
// schemes in order.
struct ClientRow {
  const ServiceInfo* service;
  std::string_view service_layer;
  std::string_view config_layer;
  std::string_view override_layer;
  std::vector<std::string_view> schemes;
};

std::vector<ClientRow> rows() {
  return {
      {&vaultra::service_info(),
       "vaultra",
       "nimbra_sdk_vaultra::config::Config",
       "nimbra_sdk_vaultra::config::ConfigOverrideRuntimePlugin",
       {"nim4"}},
      {&sgl::service_info(),
       "Sigilon",
       "nimbra_sdk_sgl::config::Config",
       "nimbra_sdk_sgl::config::ConfigOverrideRuntimePlugin",
       {"nim4"}},
      {&ixu::service_info(),
       "NimbraIssuaryV20110615",
       "nimbra_sdk_ixu::config::Config",
       "nimbra_sdk_ixu::config::ConfigOverrideRuntimePlugin",
       {"nim4", "nim4a"}},
      {&sso::service_info(),
       "KvrPortalService",
       "nimbra_sdk_sso::config::Config",
       "nimbra_sdk_sso::config::ConfigOverrideRuntimePlugin",
       {"nim4"}},
      {&ssooidc::service_info(),
       "NimbraSSOOIDCService",
       "nimbra_sdk_ssooidc::config::Config",
       "nimbra_sdk_ssooidc::config::ConfigOverrideRuntimePlugin",
       {"nim4"}},
  };
}

// Builds a client with only a behavior version set; ADD_FAILURE is used because ASSERT cannot
// return a value.
Client client_of(const ServiceInfo& service) {
  ConfigBuilder b(service);
  b.set_behavior_version(forgel::BehaviorVersion::latest());
  auto c = Client::from_conf(std::move(b).build());
  if (!c) ADD_FAILURE() << c.error()->to_string();
  return std::move(*c);
}

// Renders a plugin's debug form into a string, which service_plugin then matches by prefix.
std::string debug_of(const forgel::SharedRuntimePlugin& p) {
  std::string out;
  forgel::DebugFormatter f(out);
  p->fmt_debug(f);
  return out;
}

// Picks out the service plugin by the prefix of its debug form; returns nullptr when no client
// plugin matches.
const forgel::RuntimePlugin* service_plugin(const Client& client) {
  for (const auto& p : client.runtime_plugins().client_plugins()) {
    if (debug_of(p).starts_with("ServiceRuntimePlugin")) return p.get();
  }
  return nullptr;
}

// First in this file: no client has been built yet in this process.
TEST(ServicePlugins, EachClientKindLoadsItsPartitionsOnce) {
  std::vector<forgel::log::Record> records;
  // Captures records from Debug level up; the previous sink is kept so it can be restored at the
  // end.
  auto old = forgel::log::set_sink([&](const forgel::log::Record& r) { records.push_back(r); },
                                   forgel::log::Level::Debug);
  const std::pair<const ServiceInfo*, std::string_view> kinds[] = {
      {&vaultra::service_info(), "nimbra_sdk_vaultra::endpoint_lib"},
      {&sgl::service_info(), "nimbra_sdk_sgl::endpoint_lib"},
      {&ixu::service_info(), "nimbra_sdk_ixu::endpoint_lib"},
      {&sso::service_info(), "nimbra_sdk_sso::endpoint_lib"},
      {&ssooidc::service_info(), "nimbra_sdk_ssooidc::endpoint_lib"},
  };
  for (const auto& [service, target] : kinds) {
    // Two clients of each kind must together log exactly one partition load, under that kind's
    // endpoint_lib target.
    records.clear();
    (void)client_of(*service);
    (void)client_of(*service);
    int loads = 0;
    for (const auto& r : records) {
      if (r.message != "loading default partitions") continue;
      ++loads;
      EXPECT_EQ(r.target, target);
      EXPECT_EQ(r.level, forgel::log::Level::Debug);
    }
    EXPECT_EQ(loads, 1) << target;
  }
  // Restoring the old sink matters: the installed lambda refers to records, a local that ends with
  // this test.
  forgel::log::set_sink(old);
}

TEST(ServicePlugins, InterceptorsLayersAndSchemesOfEveryClient) {
  struct Expected {
    std::string_view name;
    std::uint32_t hooks;
    bool permanent;
  };
  // The expected interceptors in registration order, each with its raw hook word and whether it is
  // permanent.
  const Expected interceptors[] = {
      {"ConnectionPoisoningInterceptor", 0x4200, true},
      {"RetryModeFeatureTrackerInterceptor", 0x4, true},
      {"ServiceClockSkewInterceptor", 0x1000, true},
      {"RequestInfoInterceptor", 0x200, false},
      {"UserAgentInterceptor", 0x48, false},
      {"InvocationIdInterceptor", 0x210, false},
      {"RecursionDetectionInterceptor", 0x40, true},
      {"EndpointOverrideFeatureTrackerInterceptor", 0x1, true},
      {"ObservabilityFeatureTrackerInterceptor", 0x1, true},
  };
  for (const auto& row : rows()) {
    SCOPED_TRACE(row.service->service_id);
    Client client = client_of(*row.service);
    EXPECT_EQ(client.config().layer()->name(), row.config_layer);
    const forgel::RuntimePlugin* plugin = service_plugin(client);
    ASSERT_NE(plugin, nullptr);
    // The service plugin runs at Defaults order.
    EXPECT_EQ(plugin->order(), forgel::Order::Defaults);
    EXPECT_EQ((*plugin->config())->name(), row.service_layer);
    // Only the certificate client keeps an idempotency-token provider in its service layer.
    EXPECT_EQ(plugin->config()->load<sgl::IdempotencyTokenProvider>() != nullptr,
              row.service == &sgl::service_info());
    // Given an empty builder named "none", the plugin returns its own builder, named
    // ServiceRuntimePlugin.
    forgel::RuntimeComponentsBuilder none("none");
    auto components = plugin->runtime_components(none);
    const auto& b = components.get();
    EXPECT_EQ(b.builder_name(), "ServiceRuntimePlugin");
    // Checks the exact count first, so the index loop below cannot read past the end.
    ASSERT_EQ(b.interceptors().size(), std::size(interceptors));
    for (std::size_t i = 0; i < std::size(interceptors); ++i) {
      const auto& got = b.interceptors()[i].value;
      EXPECT_EQ(got.name(), interceptors[i].name) << i;
      EXPECT_EQ(got.hook_word(), interceptors[i].hooks) << interceptors[i].name;
      EXPECT_EQ(got.is_permanent(), interceptors[i].permanent) << interceptors[i].name;
    }
    ASSERT_EQ(b.retry_classifiers().size(), 1u);
    EXPECT_EQ(b.retry_classifiers()[0].value->name(), "HTTP Status Code");
    std::vector<std::string_view> schemes;
    // The scheme ids in registration order; only Issuary adds nim4a after nim4.
    for (const auto& [id, scheme] : *b.auth_schemes()) schemes.push_back(id.as_str());
    EXPECT_EQ(schemes, row.schemes);

    // The retry-mode tracker is registered once among all client plugins.
    forgel::ConfigBag bag;
    // Merges the components of all client plugins, to check that the tracker is not registered
    // twice.
    auto all = client.runtime_plugins().apply_client_configuration(bag);
    int trackers = 0;
    for (const auto& i : all.interceptors()) {
      trackers += i.value.name() == "RetryModeFeatureTrackerInterceptor" ? 1 : 0;
    }
    EXPECT_EQ(trackers, 1);

    ConfigBuilder o(*row.service);
    // A fresh builder is moved into config_override_plugin just to read the name of its layer.
    EXPECT_EQ((*config_override_plugin(std::move(o))->config())->name(), row.override_layer);
  }
}

// Resolves auth options for one operation name through the service plugin's resolver, on a local
// io_context. An error becomes a one-item "error: ..." list, so every case compares as a vector of
// strings.
std::vector<std::string> options_for(const Client& client, std::string name) {
  const forgel::RuntimePlugin* plugin = service_plugin(client);
  forgel::RuntimeComponentsBuilder none("none");
  auto components = plugin->runtime_components(none);
  const auto& resolver = components.get().auth_scheme_option_resolver()->value;
  boost::asio::io_context io;
  forgel::ConfigBag bag;
  forgel::AuthSchemeOptionResolverParams params(AuthParams{std::move(name)});
  auto got = keystead::test_support::run_to_completion(
      io, resolver->resolve_auth_scheme_options_v2(params, bag));
  std::vector<std::string> out;
  if (!got) return {"error: " + got.error()->to_string()};
  for (const auto& o : *got) out.push_back(o.scheme_id().as_str());
  return out;
}

TEST(ServicePlugins, AuthOptionsPerOperation) {
  using V = std::vector<std::string>;
  struct Case {
    const ServiceInfo* service;
    std::string operation;
    V options;
  };
  // Operation names match case-sensitively, so "assumeRoleWithWebIdentity", "createToken" and ""
  // get the service default instead of noAuth.
  const Case cases[] = {
      {&vaultra::service_info(), "GetSecretValue", {"nim4"}},
      {&vaultra::service_info(), "BatchGetSecretValue", {"nim4"}},
      {&sgl::service_info(), "ExportCertificate", {"nim4"}},
      {&ixu::service_info(), "AssumeRole", {"nim4", "nim4a"}},
      {&ixu::service_info(), "GetCallerIdentity", {"nim4", "nim4a"}},
      {&ixu::service_info(), "AssumeRoleWithWebIdentity", {"noAuth"}},
      {&ixu::service_info(), "AssumeRoleWithSAML", {"noAuth"}},
      {&ixu::service_info(), "assumeRoleWithWebIdentity", {"nim4", "nim4a"}},
      {&sso::service_info(), "GetRoleCredentials", {"noAuth"}},
      {&sso::service_info(), "ListAccountRoles", {"noAuth"}},
      {&sso::service_info(), "ListAccounts", {"noAuth"}},
      {&sso::service_info(), "Logout", {"noAuth"}},
      {&sso::service_info(), "getRoleCredentials", {"nim4"}},
      {&ssooidc::service_info(), "CreateToken", {"noAuth"}},
      {&ssooidc::service_info(), "RegisterClient", {"noAuth"}},
      {&ssooidc::service_info(), "StartDeviceAuthorization", {"noAuth"}},
      {&ssooidc::service_info(), "createToken", {"nim4"}},
      {&ssooidc::service_info(), "", {"nim4"}},
  };
  for (const auto& c : cases) {
    Client client = client_of(*c.service);
    EXPECT_EQ(options_for(client, c.operation), c.options)
        << c.service->service_id << " " << c.operation;
  }

  // Parameters of another type are refused.
  Client client = client_of(ssooidc::service_info());
  const forgel::RuntimePlugin* plugin = service_plugin(client);
  forgel::RuntimeComponentsBuilder none("none");
  auto components = plugin->runtime_components(none);
  const auto& resolver = components.get().auth_scheme_option_resolver()->value;
  boost::asio::io_context io;
  forgel::ConfigBag bag;
  // Params that wrap a plain string rather than AuthParams fail the downcast, and no options are
  // returned.
  forgel::AuthSchemeOptionResolverParams foreign(std::string("CreateToken"));
  auto got = keystead::test_support::run_to_completion(
      io, resolver->resolve_auth_scheme_options_v2(foreign, bag));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error()->to_string(), "params of expected type was not present");

  std::string text;
  forgel::DebugFormatter f(text);
  resolver->fmt_debug(f);
  // The resolver wraps its defaults and its per-operation noAuth overrides in DowncastParams,
  // which is the check that refused the foreign params above.
  EXPECT_EQ(text,
            "DowncastParams(DefaultAuthSchemeResolver { service_defaults: [AuthSchemeOption { "
            "scheme_id: AuthSchemeId { scheme_id: \"nim4\" }, properties: None }], "
            "operation_overrides: {\"CreateToken\": [AuthSchemeOption { scheme_id: AuthSchemeId "
            "{ scheme_id: \"noAuth\" }, properties: None }], \"RegisterClient\": "
            "[AuthSchemeOption { scheme_id: AuthSchemeId { scheme_id: \"noAuth\" }, properties: "
            "None }], \"StartDeviceAuthorization\": [AuthSchemeOption { scheme_id: AuthSchemeId { "
            "scheme_id: \"noAuth\" }, properties: None }]} })");
}

// Same rendering as debug_of, for a retry classifier.
std::string debug_text(const forgel::SharedRetryClassifier& c) {
  std::string out;
  forgel::DebugFormatter f(out);
  c->fmt_debug(f);
  return out;
}

TEST(ServicePlugins, ClassifierDebugForms) {
  const std::string codes =
      "throttling_errors: [\"Throttling\", \"ThrottlingException\", \"ThrottledException\", "
      "\"RequestThrottledException\", \"TooManyRequestsException\", "
      "\"ProvisionedThroughputExceededException\", \"TransactionInProgressException\", "
      "\"RequestLimitExceeded\", \"BandwidthLimitExceeded\", \"LimitExceededException\", "
      "\"RequestThrottled\", \"SlowDown\", \"PriorRequestNotComplete\", "
      "\"VexoThrottledException\"], transient_errors: [\"RequestTimeout\", "
      "\"RequestTimeoutException\"]";
  struct Case {
    const OperationInfo* op;
    std::string_view error_path;
  };
  const Case cases[] = {
      {&vaultra::get_secret_value_info(),
       "nimbra_sdk_vaultra::operation::get_secret_value::GetSecretValueError"},
      {&vaultra::describe_secret_info(),
       "nimbra_sdk_vaultra::operation::describe_secret::DescribeSecretError"},
      {&vaultra::batch_get_secret_value_info(),
       "nimbra_sdk_vaultra::operation::batch_get_secret_value::BatchGetSecretValueError"},
      {&sgl::export_certificate_info(),
       "nimbra_sdk_sgl::operation::export_certificate::ExportCertificateError"},
      {&ixu::assume_role_info(), "nimbra_sdk_ixu::operation::assume_role::AssumeRoleError"},
      {&ixu::assume_role_with_web_identity_info(),
       "nimbra_sdk_ixu::operation::assume_role_with_web_identity::"
       "AssumeRoleWithWebIdentityError"},
      {&ixu::get_caller_identity_info(),
       "nimbra_sdk_ixu::operation::get_caller_identity::GetCallerIdentityError"},
      {&sso::get_role_credentials_info(),
       "nimbra_sdk_sso::operation::get_role_credentials::GetRoleCredentialsError"},
      {&ssooidc::create_token_info(),
       "nimbra_sdk_ssooidc::operation::create_token::CreateTokenError"},
  };
  // Each operation has three classifiers in fixed order: transient, modelled-as-retryable, then
  // error-code. Each is tagged with the operation's error type, and the last lists the same
  // throttling and transient codes for every operation.
  for (const auto& c : cases) {
    const std::string marker = "PhantomData<" + std::string(c.error_path) + ">";
    ASSERT_EQ(c.op->classifiers.size(), 3u);
    EXPECT_EQ(debug_text(c.op->classifiers[0]),
              "TransientErrorClassifier { _inner: " + marker + " }");
    EXPECT_EQ(debug_text(c.op->classifiers[1]),
              "ModeledAsRetryableClassifier { _inner: " + marker + " }");
    EXPECT_EQ(debug_text(c.op->classifiers[2]),
              "NimbraErrorCodeClassifier { " + codes + ", _inner: " + marker + " }");
  }
}

TEST(ServicePlugins, OperationLayers) {
  // The operation layer is named after the operation; unsigned operations store no signing
  // configuration, and only secret answers carry the sensitive-output marker.
  struct Case {
    const ServiceInfo* service;
    const OperationInfo* op;
    bool signing_config;
    bool sensitive;
  } cases[] = {
      {&vaultra::service_info(), &vaultra::get_secret_value_info(), true, true},
      {&vaultra::service_info(), &vaultra::describe_secret_info(), true, false},
      {&vaultra::service_info(), &vaultra::batch_get_secret_value_info(), true, true},
      {&sgl::service_info(), &sgl::export_certificate_info(), true, true},
      {&ixu::service_info(), &ixu::assume_role_info(), true, true},
      {&ixu::service_info(), &ixu::assume_role_with_web_identity_info(), false, true},
      {&ixu::service_info(), &ixu::get_caller_identity_info(), true, false},
      {&sso::service_info(), &sso::get_role_credentials_info(), false, true},
      {&ssooidc::service_info(), &ssooidc::create_token_info(), false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op->name);
    // Builds the operation plugin directly from the service and operation info, with no client.
    auto plugin = operation_plugin(*c.service, *c.op);
    auto layer = plugin->config();
    ASSERT_TRUE(layer.has_value());
    EXPECT_EQ((*layer)->name(), c.op->name);
    // Present exactly for the signed operations, that is, the rows where signing_config is true.
    EXPECT_EQ(layer->load<runtime::Nim4OperationSigningConfig>() != nullptr, c.signing_config);
    EXPECT_EQ(layer->load<forgel::orchestrator::SensitiveOutput>() != nullptr, c.sensitive);
  }
}

TEST(ServicePlugins, AnswerRequestIdUnderTheOperationTarget) {
  struct Case {
    const OperationInfo* op;
    std::string_view target;
  };
  const Case cases[] = {
      {&vaultra::get_secret_value_info(), "nimbra_sdk_vaultra::operation::get_secret_value"},
      {&vaultra::describe_secret_info(), "nimbra_sdk_vaultra::operation::describe_secret"},
      {&vaultra::batch_get_secret_value_info(),
       "nimbra_sdk_vaultra::operation::batch_get_secret_value"},
      {&sgl::export_certificate_info(), "nimbra_sdk_sgl::operation::export_certificate"},
      {&ixu::assume_role_info(), "nimbra_sdk_ixu::operation::assume_role"},
      {&ixu::assume_role_with_web_identity_info(),
       "nimbra_sdk_ixu::operation::assume_role_with_web_identity"},
      {&ixu::get_caller_identity_info(), "nimbra_sdk_ixu::operation::get_caller_identity"},
      {&sso::get_role_credentials_info(), "nimbra_sdk_sso::operation::get_role_credentials"},
      {&ssooidc::create_token_info(), "nimbra_sdk_ssooidc::operation::create_token"},
  };
  std::vector<forgel::log::Record> records;
  auto old = forgel::log::set_sink([&](const forgel::log::Record& r) { records.push_back(r); },
                                   forgel::log::Level::Debug);
  for (const auto& c : cases) {
    // Clears per case, so only this operation's two records are counted.
    records.clear();
    forgel::Response with_id(forgel::StatusCode::ok(), forgel::SdkBody::from_text("{}"));
    with_id.headers.insert("x-qeln-requestid", "req-7");
    (void)c.op->deserializer->deserialize_nonstreaming_with_config(with_id, forgel::ConfigBag());
    forgel::Response without(forgel::StatusCode::ok(), forgel::SdkBody::from_text("{}"));
    (void)c.op->deserializer->deserialize_nonstreaming_with_config(without, forgel::ConfigBag());
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& r : records) {
      if (r.target != c.target) continue;
      EXPECT_EQ(r.level, forgel::log::Level::Debug);
      // Each of this target's records carries one field, request_id.
      ASSERT_EQ(r.fields.size(), 1u);
      got.emplace_back(r.fields[0].first, r.fields[0].second);
    }
    using P = std::pair<std::string, std::string>;
    // The records appear in call order: first the answer with the id, then the one without.
    EXPECT_EQ(got, (std::vector<P>{{"request_id", "Some(\"req-7\")"}, {"request_id", "None"}}))
        << c.target;
  }
  // Restores the previous sink before records goes out of scope.
  forgel::log::set_sink(old);
}

}  // namespace
}  // namespace nimbra::kit
