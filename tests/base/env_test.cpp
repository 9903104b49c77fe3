#include "base/env.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace base {
namespace {

TEST(EnvVar, UnsetNotUnicodeAndSet) {
  ::unsetenv("KEYSTEAD_ENV_TEST");
  auto unset = env_var("KEYSTEAD_ENV_TEST");
  ASSERT_FALSE(unset);
  EXPECT_EQ(unset.error().to_string(), "environment variable not found");
  EXPECT_FALSE(env_var_opt("KEYSTEAD_ENV_TEST"));

  ::setenv("KEYSTEAD_ENV_TEST", "C:\\Program\xFF", 1);
  auto bad = env_var("KEYSTEAD_ENV_TEST");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(),
            R"(environment variable was not valid unicode: "C:\\Program\xFF")");
  EXPECT_FALSE(env_var_opt("KEYSTEAD_ENV_TEST"));

  ::setenv("KEYSTEAD_ENV_TEST", "", 1);
  EXPECT_EQ(env_var("KEYSTEAD_ENV_TEST").value(), "");
  ::setenv("KEYSTEAD_ENV_TEST", "/var/lib", 1);
  EXPECT_EQ(env_var_opt("KEYSTEAD_ENV_TEST").value(), "/var/lib");
  ::unsetenv("KEYSTEAD_ENV_TEST");

  EXPECT_FALSE(env_var("A=B"));
  EXPECT_FALSE(env_var(""));
}

}  // namespace
}  // namespace base
