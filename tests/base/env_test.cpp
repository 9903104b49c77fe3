/*
 * Checks env_var and env_var_opt. env_var reports why a variable is unusable, either unset or not
 * valid Unicode with the raw value quoted, while env_var_opt gives empty in both cases.
 */
#include "base/env.h"

#include <gtest/gtest.h>

#include "support/scoped_env.h"

namespace base {
namespace {

TEST(EnvVar, UnsetNotUnicodeAndSet) {
  keystead::test_support::ScopedEnv var("KEYSTEAD_ENV_TEST", std::nullopt);
  auto unset = env_var("KEYSTEAD_ENV_TEST");
  ASSERT_FALSE(unset);
  EXPECT_EQ(unset.error().to_string(), "environment variable not found");
  EXPECT_FALSE(env_var_opt("KEYSTEAD_ENV_TEST"));

  var.set("C:\\Program\xFF");
  auto bad = env_var("KEYSTEAD_ENV_TEST");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(),
            R"(environment variable was not valid unicode: "C:\\Program\xFF")");
  EXPECT_FALSE(env_var_opt("KEYSTEAD_ENV_TEST"));

  // An empty value is still set and valid.
  var.set("");
  EXPECT_EQ(env_var("KEYSTEAD_ENV_TEST").value(), "");
  var.set("/var/lib");
  EXPECT_EQ(env_var_opt("KEYSTEAD_ENV_TEST").value(), "/var/lib");

  // A name containing '=' and an empty name both give an error.
  EXPECT_FALSE(env_var("A=B"));
  EXPECT_FALSE(env_var(""));
}

}  // namespace
}  // namespace base
