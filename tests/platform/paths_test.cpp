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
}

// dirname(3) answers.
TEST(Paths, ParentAndLastName) {
  const std::pair<std::string, std::string> cases[] = {
      {"/a/b.pem", "/a"}, {"/b.pem", "/"}, {"/", "/"},     {"", "."},    {"b.pem", "."},
      {"/a/b/", "/a"},    {"a/b/", "a"},   {"a//b", "a"},  {"a/.", "a"}, {"/a/b/.", "/a/b"},
      {"//a", "/"},       {".", "."},      {"../x", ".."}, {"///", "/"}, {"/a/..", "/a"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(parent_path(in), out) << in;
  EXPECT_EQ(last_name("/a/b/"), "b");
  EXPECT_EQ(last_name("/"), "");
  EXPECT_EQ(last_name("a/.."), "..");
  EXPECT_EQ(last_name("c.pem"), "c.pem");
}

}  // namespace
}  // namespace platform
