/*
 * Checks the text forms of validation errors and the JSON setup summary built from a
 * ValidatedConfig: the numbered multi-error report, the single-error form fmt prints, enum names,
 * and which capabilities and certificates the summary lists.
 */
#include "common/config/config.h"

#include <gtest/gtest.h>

namespace keystead::config {
namespace {

// Guidance is appended in parentheses only when present. An empty field still keeps its ': '
// separator.
TEST(ValidationErrorsTest, ReportIsNumberedWithFieldMessageAndGuidance) {
  ValidationErrors errors;
  errors.errors.push_back(
      {"ttl_seconds", ValidationErrorCode::ValueOutOfRange, "Bad.", "Got: 3601"});
  errors.errors.push_back({"", ValidationErrorCode::FileReadError, "Failed.", std::nullopt});
  EXPECT_EQ(to_string(errors),
            "Configuration validation failed with 2 error(s):\n"
            "  1. ttl_seconds: Bad. (Got: 3601)\n"
            "  2. : Failed.\n");
  EXPECT_EQ(fmt::format("{}", errors.errors[0]), "ttl_seconds: Bad. (Got: 3601)");
  EXPECT_EQ(to_string(ValidationErrorCode::ConflictingPaths), "ConflictingPaths");
}

TEST(SetupSummaryTest, DefaultsListOnlyTheAgent) {
  EXPECT_EQ(setup_summary_json(ValidatedConfig{}),
            R"({"enabledCapabilities":["vaultra"],"certificates":[]})");
}

// Certificates keep the order they were added in. A missing chain becomes JSON null while a
// missing refresh command becomes an empty string, and quotes are escaped. Disabling the section
// drops both its capability name and its certificates.
TEST(SetupSummaryTest, CertificatesInFileOrderWithNullChainAndEmptyCommand) {
  ValidatedConfig config;
  config.vaultra.enabled = false;
  SglSettings sgl;
  sgl.enabled = true;
  sgl.certificates.push_back({"qrn:b", "/c/b.pem", "/c/b.key", "role", "/c/chain.pem", std::nullopt,
                              std::nullopt, "/bin/reload \"x\"", std::nullopt});
  sgl.certificates.push_back({"qrn:a", "/c/a.pem", "/c/a.key", "role", std::nullopt, std::nullopt,
                              std::nullopt, std::nullopt, std::nullopt});
  config.sgl = sgl;
  EXPECT_EQ(
      setup_summary_json(config),
      R"({"enabledCapabilities":["sgl"],"certificates":[)"
      R"({"certificateQrn":"qrn:b","certificatePath":"/c/b.pem","privateKeyPath":"/c/b.key","chainPath":"/c/chain.pem","refreshCommand":"/bin/reload \"x\""},)"
      R"({"certificateQrn":"qrn:a","certificatePath":"/c/a.pem","privateKeyPath":"/c/a.key","chainPath":null,"refreshCommand":""}]})");
  config.sgl->enabled = false;
  EXPECT_EQ(setup_summary_json(config), R"({"enabledCapabilities":[],"certificates":[]})");
}

}  // namespace
}  // namespace keystead::config
