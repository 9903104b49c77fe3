/*
 * Checks that SdkLogForwarding forwards the SDK's log records into the program's captured log only
 * while the forwarding object lives. Records are filtered at the level it was given, and their
 * fields are appended as key=value pairs. Once the object is gone, or when it was built with no
 * level, the SDK reports no level as enabled.
 */
#include "agent/sdk_log.h"

#include <gtest/gtest.h>

#include "common/logging/capture.h"

namespace keystead::agent {
namespace {

using forgel::log::Level;

TEST(SdkLogForwarding, RecordsReachTheProgramsLogAtTheConfiguredLevel) {
  logging::testing::ScopedLogCapture capture;
  {
    SdkLogForwarding forwarding(base::LogLevel::Info);
    forgel::log::emit(Level::Info, "forgel_runtime::identity", "loaded identity",
                      {{"partition", "7"}, {"expires", "2026-01-01T00:00:00Z"}});
    // Debug is below the configured Info, so this record never reaches the capture.
    forgel::log::emit(Level::Debug, "forgel_runtime::identity", "too verbose");
    forgel::log::emit(Level::Error, "nimbra_types::app_name", "bad name");
  }
  // Once the forwarding ends, the SDK's records go nowhere again.
  forgel::log::emit(Level::Error, "forgel_runtime::identity", "after");
  // After the forwarding is destroyed, even Error reports as disabled, and "after" is missing from
  // the captured lines.
  EXPECT_FALSE(forgel::log::enabled(Level::Error));
  EXPECT_EQ(capture.lines(),
            (std::vector<std::string>{"INFO forgel_runtime::identity - loaded identity partition=7 "
                                      "expires=2026-01-01T00:00:00Z",
                                      "ERROR nimbra_types::app_name - bad name"}));
}

TEST(SdkLogForwarding, NoLevelForwardsNothing) {
  logging::testing::ScopedLogCapture capture;
  SdkLogForwarding forwarding(std::nullopt);
  EXPECT_FALSE(forgel::log::enabled(Level::Error));
  forgel::log::emit(Level::Error, "forgel_runtime::identity", "dropped");
  EXPECT_TRUE(capture.lines().empty());
}

}  // namespace
}  // namespace keystead::agent
