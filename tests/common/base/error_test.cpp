/*
 * Checks the error chain for errors that format through display() and debug() strings. {} shows
 * only the outer message, {:?} nests each source, and find_in_chain walks the sources while
 * error_is looks only at the outer type.
 */
#include "common/base/error.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

namespace keystead {
namespace {

// A leaf error with no source, ending the chain.
class TimedOut : public Error {
 public:
  std::string display() const override { return "timed out"; }
  std::string debug() const override { return "TimedOut"; }
};

TEST(ErrorValue, ChainDisplayDebugAndTypeTest) {
  MessageError outer("dispatch failure",
                     share_error(MessageError("io error", share_error(TimedOut{}))));
  EXPECT_EQ(fmt::format("{}", outer), "dispatch failure");
  EXPECT_EQ(
      fmt::format("{:?}", outer),
      R"(MessageError("dispatch failure", source: MessageError("io error", source: TimedOut)))");
  EXPECT_EQ(error_chain_text(outer), "dispatch failure: io error: timed out");
  EXPECT_FALSE(error_is<TimedOut>(outer));
  ASSERT_NE(find_in_chain<TimedOut>(outer), nullptr);
  EXPECT_EQ(find_in_chain<TimedOut>(outer)->debug(), "TimedOut");
  EXPECT_EQ(find_in_chain<MessageError>(outer), &outer);
  EXPECT_EQ(find_in_chain<TimedOut>(TimedOut{})->display(), "timed out");
}

}  // namespace
}  // namespace keystead
