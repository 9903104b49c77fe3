/*
 * Tests the watcher config model: validating it against an expected watcher id, writing it out
 * with to_toml, checking reload command elements, splitting a refresh command string, and the
 * watcher id rule. validate_watcher_config collects every problem rather than stopping at the
 * first. Field strings such as reload[1].command[0] locate each problem, and fields() reduces an
 * error list to those strings for comparison.
 */
#include "common/config/watcher_config.h"

#include <gtest/gtest.h>

#include "common/toml/toml.h"

namespace keystead::config {
namespace {

constexpr const char* kQrn = "qrn:nimbra:sgl:us-east-1:123456789012:certificate/a";
constexpr const char* kQrn2 = "qrn:nimbra:sgl:us-east-1:123456789012:certificate/b";

std::vector<std::string> fields(const std::vector<ValidationError>& errors) {
  std::vector<std::string> out;
  for (const auto& e : errors) out.push_back(e.field);
  return out;
}

TEST(WatcherConfigTest, ValidConfigPassesAndWritesKeysInOrder) {
  // The config is built by position: schema version, watcher id, then reload entries, each a
  // command vector and a certificate QRN vector.
  WatcherConfig config{1, "web", {{{"/usr/bin/reload", "--all"}, {kQrn, kQrn2}}}};
  EXPECT_TRUE(validate_watcher_config(config, "web").has_value());
  const std::string text = to_toml(config);
  EXPECT_EQ(text,
            "schema_version = 1\nwatcher_id = \"web\"\n\n[[reload]]\n"
            "command = [\"/usr/bin/reload\", \"--all\"]\n"
            "certificate_qrns = [\"" +
                std::string(kQrn) + "\", \"" + kQrn2 + "\"]\n");
  // The written text must also parse back as valid TOML, not just match the expected string.
  ASSERT_TRUE(toml::parse(text).has_value());
}

TEST(WatcherConfigTest, EveryProblemIsReportedInOrder) {
  // Entry 0 has both lists empty. Entry 1 has bad command elements, a malformed QRN twice and kQrn
  // twice. Entry 2 repeats kQrn from entry 1.
  WatcherConfig config{
      2,
      "Web",
      {{{}, {}}, {{"reload", "a;b", "ok"}, {kQrn, "bad", kQrn, "bad"}}, {{"/bin/x"}, {kQrn}}}};
  auto r = validate_watcher_config(config, "web");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(fields(r.error()),
            (std::vector<std::string>{
                "schema_version", "watcher_id", "reload[0].command", "reload[0].certificate_qrns",
                "reload[1].command[0]", "reload[1].command[1]", "reload[1].certificate_qrns[1]",
                "reload[1].certificate_qrns[2]", "reload[1].certificate_qrns[3]",
                "reload[2].certificate_qrns[0]"}));
  const auto& e = r.error();
  EXPECT_EQ(e[0].guidance, "Got 2, supported: 1");
  EXPECT_EQ(e[1].guidance, "Got 'Web', expected 'web'");
  EXPECT_EQ(e[2].code, ValidationErrorCode::EmptyCommand);
  EXPECT_EQ(e[4].guidance, "Got: 'reload'");
  EXPECT_EQ(e[6].code, ValidationErrorCode::InvalidCertificateQrn);
  EXPECT_EQ(e[7].code, ValidationErrorCode::DuplicateCertificateQrn);
  EXPECT_EQ(e[7].message,
            std::string("Certificate QRN '") + kQrn + "' appears in more than one reload entry.");
  // The repeated "bad" is reported as invalid, not as a duplicate, so repeats are only counted
  // among well-formed QRNs.
  EXPECT_EQ(e[8].code, ValidationErrorCode::InvalidCertificateQrn);

  // An empty reload list is itself an error, reported on the field "reload".
  auto empty = validate_watcher_config(WatcherConfig{1, "web", {}}, "web");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(fields(empty.error()), std::vector<std::string>{"reload"});
}

TEST(WatcherConfigTest, ReloadCommandElements) {
  std::vector<ValidationError> errors;
  // Spaces inside an element are allowed, so only elements 2, 3 and 4 fail. The empty element's
  // guidance quotes it as ''.
  validate_reload_command("p", {"/opt/app bin/run", "with space", "", "q\"uote", "caf\xc3\xa9"},
                          errors);
  EXPECT_EQ(fields(errors), (std::vector<std::string>{"p[2]", "p[3]", "p[4]"}));
  EXPECT_EQ(errors[0].guidance, "Got: ''");
  errors.clear();
  // The drive-letter path and the relative path each add one error, since errors is not cleared
  // between the two calls.
  validate_reload_command("p", {"C:\\reload.exe"}, errors);
  validate_reload_command("p", {"bin/reload"}, errors);
  EXPECT_EQ(errors.size(), 2u);
}

TEST(WatcherConfigTest, SplitRefreshCommand) {
  struct Case {
    const char* text;
    std::vector<std::string> elements;
  } cases[] = {
      {"\"/opt/my app/run\" --flag", {"/opt/my app/run", "--flag"}},
      {"a\"b c\"d", {"ab cd"}},
      {"x \"\" y", {"x", "", "y"}},
      {" \t\n ", {}},
      {"a\tb\nc\xe2\x80\x83\x64", {"a", "b", "c", "d"}},
      {"a  \"b c", {"a", "\"b", "c"}},
      {"C:\\x\\y z", {"C:\\x\\y", "z"}},
  };
  // Quotes group text with spaces and are removed. Adjacent quoted and unquoted text joins into
  // one element, an empty quoted pair gives an empty element, and a quote left unclosed is kept as
  // a literal character. Backslashes are kept unchanged.
  for (const auto& c : cases) {
    EXPECT_EQ(split_refresh_command(c.text), c.elements) << c.text;
  }
  // A hyphenated id is accepted and "con.x" is rejected.
  EXPECT_TRUE(is_valid_watcher_id("web-1"));
  EXPECT_FALSE(is_valid_watcher_id("con.x"));
}

}  // namespace
}  // namespace keystead::config
