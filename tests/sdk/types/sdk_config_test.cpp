/*
 * Tests SdkConfig's builder, its debug output and its origin tracking. A default build must print
 * every field as None or empty. A built config records the origin of each setting given to the
 * builder. Copies share the credentials provider but copy strings, and to_builder lets a copy
 * change one field without touching its source.
 */
#include "sdk/types/sdk_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace nimbra::types {
namespace {

using forgel::debug_string;

TEST(SdkConfig, DefaultDebugFormListsAllFields) {
  SdkConfig c = SdkConfig::builder().build();
  EXPECT_EQ(debug_string(c),
            "SdkConfig { app_name: None, framework_metadata: [], auth_scheme_preference: None, "
            "nim4a_signing_region_set: None, identity_cache: None, credentials_provider: None, "
            "token_provider: None, region: None, account_id_endpoint_mode: None, endpoint_url: "
            "None, retry_config: None, sleep_impl: None, time_source: None, timeout_config: None, "
            "stalled_stream_protection_config: None, http_client: None, use_fips: None, "
            "use_dual_stack: None, behavior_version: None, service_config: None, config_origins: "
            "{}, disable_request_compression: None, request_min_compression_size_bytes: None, "
            "request_checksum_calculation: None, response_checksum_validation: None, protocol: "
            "None }");
}

TEST(SdkConfig, OriginsCloneAndRebuild) {
  auto b = SdkConfig::builder();
  // insert_origin returns the origin it replaced: nothing on the first insert, and the earlier
  // shared-programmatic origin on the second.
  EXPECT_FALSE(b.insert_origin("endpoint_url", Origin::shared_programmatic()));
  EXPECT_EQ(b.insert_origin("endpoint_url", Origin::shared_programmatic()),
            Origin::shared_programmatic());
  b.set_endpoint_url("https://example.test").set_region(Region("eu-1"));
  auto creds = SharedCredentialsProvider::from_credentials(
      Credentials("AKID", "CANARY-7f3a", std::nullopt, std::nullopt, "test"));
  SdkConfig c = std::move(b).credentials_provider(creds).build();
  EXPECT_EQ(c.get_origin("endpoint_url"), Origin::shared_programmatic());
  // A field with no recorded origin reports Origin::unknown() rather than failing.
  EXPECT_EQ(c.get_origin("retry_config"), Origin::unknown());

  SdkConfig copy = c;
  // Copying shares the provider object behind the handle (same address) but gives the endpoint
  // string its own buffer.
  EXPECT_EQ(&**copy.credentials_provider(), &**c.credentials_provider());
  EXPECT_NE(copy.endpoint_url()->data(), c.endpoint_url()->data());

  // to_builder starts from c's values, so the new config keeps c's endpoint while c keeps its own
  // region.
  SdkConfig other = c.to_builder().set_region(Region("us-2")).build();
  EXPECT_EQ(other.region()->as_str(), "us-2");
  EXPECT_EQ(c.region()->as_str(), "eu-1");
  EXPECT_EQ(other.endpoint_url(), c.endpoint_url());

  // Both debug forms, with and without the second argument, are checked, and the credential's key
  // string must appear in neither.
  std::string text = debug_string(c) + debug_string(c, true);
  EXPECT_EQ(text.find("CANARY-7f3a"), std::string::npos);
  // The handle prints its provider and the cache partition it names.
  EXPECT_THAT(
      text, ::testing::ContainsRegex("credentials_provider: Some\\(SharedCredentialsProvider\\(.*, "
                                     "IdentityCachePartition\\([0-9]+\\)\\)\\)"));
  EXPECT_NE(text.find("config_origins: {\"endpoint_url\": Origin { inner: Programmatic(Shared) }}"),
            std::string::npos);
}

}  // namespace
}  // namespace nimbra::types
