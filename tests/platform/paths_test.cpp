// Path text by POSIX rules.
#include "platform/paths.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(Paths, SamenessFollowsPosixComponents) {
  EXPECT_TRUE(same_path("/a/b/c.pem", "/a//b/./c.pem"));
  EXPECT_TRUE(same_path("/a/b/", "/a/b"));
  EXPECT_FALSE(same_path("/a/b", "/A/b"));
  EXPECT_FALSE(same_path("/a/x/../b", "/a/b"));
  EXPECT_FALSE(same_path("a/b", "/a/b"));
  EXPECT_EQ(parent_path("/a/b.pem"), "/a");
  EXPECT_EQ(parent_path("/b.pem"), "/");
  EXPECT_EQ(parent_path("/"), "");
  EXPECT_EQ(parent_path("b.pem"), "");
  EXPECT_EQ(parent_path("/a/b/"), "/a");
}

}  // namespace
}  // namespace platform
