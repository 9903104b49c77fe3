/*
 * Checks the error chain. A MessageError holds a message and an optional shared source, {} prints
 * only the outer message, and {:?} nests each source. error_chain_text joins every message in the
 * chain, with ": " as the default separator.
 */
#include "base/error.h"
#include "base/error_format.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

namespace base {
namespace {

// A source-less leaf error that overrides only the two formatting hooks.
class TimedOut : public Error {
 public:
  void fmt_display(std::string& out) const override { out += "timed out"; }
  void fmt_debug(DebugFormatter& f) const override { f.write("TimedOut"); }
};

TEST(ErrorValue, ChainDisplayDebugAndTypeTest) {
  MessageError outer("dispatch failure",
                     share_error(MessageError("io error", share_error(TimedOut{}))));
  EXPECT_EQ(fmt::format("{}", outer), "dispatch failure");
  EXPECT_EQ(
      fmt::format("{:?}", outer),
      R"(MessageError { message: "dispatch failure", source: MessageError { message: "io error", source: TimedOut } })");
  // With no source, the debug form is only the quoted message.
  EXPECT_EQ(debug_string(MessageError("plain")), R"("plain")");
  EXPECT_EQ(error_chain_text(outer, " <- "), "dispatch failure <- io error <- timed out");
  EXPECT_EQ(error_chain_text(outer), "dispatch failure: io error: timed out");
  // error_is tests only the outermost type, while find_in_chain walks the sources and can match
  // the error itself.
  EXPECT_FALSE(error_is<TimedOut>(outer));
  ASSERT_NE(find_in_chain<TimedOut>(outer), nullptr);
  EXPECT_EQ(debug_string(*find_in_chain<TimedOut>(outer)), "TimedOut");
  EXPECT_EQ(find_in_chain<MessageError>(outer), &outer);
  EXPECT_EQ(find_in_chain<TimedOut>(TimedOut{})->to_string(), "timed out");
}

}  // namespace
}  // namespace base
