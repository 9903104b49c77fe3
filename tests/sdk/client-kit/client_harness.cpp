#include "sdk/client-kit/client_harness.h"

#include "sdk/credential-types/credentials.h"
#include "sdk/credential-types/provider.h"
#include "sdk/forgel-runtime-api/time.h"

namespace nimbra::kit::test {

namespace {

class StandInSigner final : public forgel::Signer {
 public:
  forgel::VoidResult sign_http_request(forgel::Request& request, const forgel::Identity&,
                                       const forgel::AuthSchemeEndpointConfig&,
                                       const forgel::RuntimeComponents&,
                                       const forgel::ConfigBag&) const override {
    request.headers.insert("authorization", kSignedMark);
    return {};
  }
};

class StandInScheme final : public forgel::AuthScheme {
 public:
  forgel::AuthSchemeId scheme_id() const override { return "nim4"; }
  const forgel::Signer& signer() const override { return signer_; }

 private:
  StandInSigner signer_;
};

}  // namespace

ConfigBuilder ClientHarness::configure(ConfigBuilder b) const {
  b.set_http_client(std::make_shared<keystead::test::LoopbackHttpClient>(server.port()));
  b.set_sleep_impl(std::make_shared<forgel::ManualSleep>(clock));
  b.set_time_source(std::make_shared<forgel::ManualTimeSource>(clock));
  b.set_endpoint_url(server.base_url());
  b.set_region(types::Region("zz-east-1"));
  b.set_behavior_version(forgel::BehaviorVersion::latest());
  b.set_timeout_config(forgel::TimeoutConfig::disabled());
  b.push_auth_scheme(std::make_shared<StandInScheme>());
  b.set_credentials_provider(SharedCredentialsProvider::from_credentials(
      Credentials("AKIDTEST", "SECRETTEST", std::nullopt, std::nullopt, "test")));
  return b;
}

}  // namespace nimbra::kit::test
