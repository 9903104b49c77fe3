/*
 * Exercises each standalone field check. Each returns nothing, an error, or an expected value
 * whose error carries the field name passed in. The cases fix inclusive range bounds, number text
 * parsing, case-insensitive log levels, QRN patterns, certificate path uniqueness, watcher id
 * rules, and the refresh command and permission checks.
 */
#include "common/config/field_validators.h"

#include <gtest/gtest.h>

namespace keystead::config {
namespace {

// Both bounds are inclusive. Text may carry one leading '+' and leading zeros, so '0008080' gives
// 8080. A minus sign, blanks, separators, decimals and values past ~0ull are InvalidType with the
// text quoted. A parsed value outside the bounds is ValueOutOfRange with the number unquoted.
TEST(FieldValidatorsTest, RangeAndNumberText) {
  EXPECT_FALSE(check_range("f", 0, 0, 3600, "m"));
  EXPECT_FALSE(check_range("f", 3600, 0, 3600, "m"));
  auto e = check_range("f", 3601, 0, 3600, "m");
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, (ValidationError{"f", ValidationErrorCode::ValueOutOfRange, "m", "Got: 3601"}));

  EXPECT_EQ(parse_number_in_range("f", "+8080", 1024, 65535, "m"), 8080u);
  EXPECT_EQ(parse_number_in_range("f", "0008080", 1024, 65535, "m"), 8080u);
  for (const char* text :
       {"-1", "1.5", " 80", "80 ", "", "+", "-", "1_000", "18446744073709551616"}) {
    SCOPED_TRACE(text);
    auto r = parse_number_in_range("f", text, 0, ~0ull, "m");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ValidationErrorCode::InvalidType);
    EXPECT_EQ(r.error().guidance, fmt::format("Got: '{}'", text));
  }
  EXPECT_EQ(parse_number_in_range("f", "18446744073709551615", 0, ~0ull, "m"), ~0ull);
  auto r = parse_number_in_range("f", "99999", 1024, 65535, "m");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ValidationErrorCode::ValueOutOfRange);
  EXPECT_EQ(r.error().guidance, "Got: 99999");
}

// Names match case-insensitively but whole: surrounding spaces, other names, empty text and
// non-ASCII input are refused, with the raw text in the guidance.
TEST(FieldValidatorsTest, LogLevels) {
  EXPECT_EQ(parse_log_level("WARN"), LogLevel::Warn);
  EXPECT_EQ(parse_log_level("Warn"), LogLevel::Warn);
  EXPECT_EQ(parse_log_level("dEbUg"), LogLevel::Debug);
  EXPECT_EQ(parse_log_level("none"), LogLevel::None);
  for (const char* text : {" warn", "warn ", "trace", "warning", "", "\xc4\xb0nfo"}) {
    auto r = parse_log_level(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().field, "log_level");
    EXPECT_EQ(r.error().guidance, fmt::format("Got: '{}'", text));
  }
}

// Role QRNs need a lowercase 'qrn', a non-empty partition, exactly twelve account digits, the
// 'role/' resource, a non-empty name and no trailing newline. Every role failure shares one code
// and one guidance; the doubled braces are fmt escapes, so the expected text holds single braces
// like the certificate guidance below.
TEST(FieldValidatorsTest, QrnPatterns) {
  const char* const kGoodRoles[] = {
      "qrn:nimbra:iam::123456789012:role/app",
      "qrn:nimbra-cn:iam::123456789012:role/path/to/app+x=y,z.w@v-u",
      // Account digits from another script are decimal digits too.
      "qrn:nimbra:iam::\xd9\xa1\xd9\xa2\xd9\xa3\xd9\xa4\xd9\xa5\xd9\xa6\xd9\xa7\xd9\xa8\xd9\xa9"
      "\xd9\xa0\xd9\xa1\xd9\xa2:role/r",
      "qrn:n\xc3\xa9:iam::123456789012:role/\xe5\x90\x8d",  // letters of any script
  };
  for (const char* q : kGoodRoles) EXPECT_FALSE(validate_role_qrn("f", q)) << q;
  const char* const kBadRoles[] = {
      "qrn:nimbra:iam::12345678901:role/app",  "qrn:nimbra:iam::1234567890123:role/app",
      "qrn:nimbra:iam::123456789012:user/app", "qrn:nimbra:iam::123456789012:role/",
      "QRN:nimbra:iam::123456789012:role/app", "qrn:nimbra:iam::123456789012:role/app\n",
      "qrn::iam::123456789012:role/app",
  };
  for (const char* q : kBadRoles) {
    auto e = validate_role_qrn("f", q);
    ASSERT_TRUE(e) << q;
    EXPECT_EQ(e->code, ValidationErrorCode::InvalidRoleQrn);
    EXPECT_EQ(e->guidance,
              fmt::format("Expected format: qrn:{{partition}}:iam::{{account-id}}:role/"
                          "{{role-name}}, got: '{}'",
                          q));
  }
  EXPECT_FALSE(
      validate_certificate_qrn("f", "qrn:nimbra:sgl:us-east-1:123456789012:certificate/0a1b-2c"));
  // An empty region makes the certificate QRN invalid.
  auto e = validate_certificate_qrn("f", "qrn:nimbra:sgl::123456789012:certificate/x");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->message, "The certificate QRN specified in the configuration file isn't valid.");
  EXPECT_EQ(e->guidance,
            "Expected format: qrn:{partition}:sgl:{region}:{account-id}:certificate/"
            "{certificate-id}, got: 'qrn:nimbra:sgl::123456789012:certificate/x'");
}

// The first spelling of a path wins, and each later one is flagged under the entry's own number
// rather than its position, as [6] shows. Matching is case-sensitive, merges repeated slashes, and
// drops '.' segments except a leading one of a relative path; '..' is not resolved. An empty list
// gives no errors.
TEST(FieldValidatorsTest, CertificatePathsMustBeUnique) {
  std::vector<CertificatePathEntry> entries = {
      {0, "/c/a.pem", "/c/key.pem", "/c/a.pem"},     // chain equals own certificate path
      {1, "/c/b.pem", "/c//key.pem", std::nullopt},  // same key as entry 0
      {2, "/c/./key.pem", "/c/k2.pem", std::nullopt},
      {4, "/c/A.pem", "/c/x/../k2.pem", std::nullopt},  // different case, ".." kept: distinct
      {5, "./r.pem", "r.pem", std::nullopt},            // a leading "." of a relative path counts
      {6, "s/t.pem", "s/./t.pem", std::nullopt},        // a "." further on does not
  };
  auto errors = validate_unique_certificate_paths(entries);
  ASSERT_EQ(errors.size(), 4u);
  EXPECT_EQ(to_string(errors[0]),
            "capabilities.sgl.certificates[0].chain_path: Certificate paths must be unique within "
            "and across certificate blocks. (chain_path '/c/a.pem' is used more than once)");
  EXPECT_EQ(errors[1].field, "capabilities.sgl.certificates[1].private_key_path");
  EXPECT_EQ(errors[1].guidance, "private_key_path '/c//key.pem' is used more than once");
  EXPECT_EQ(errors[2].field, "capabilities.sgl.certificates[2].certificate_path");
  EXPECT_EQ(errors[3].field, "capabilities.sgl.certificates[6].private_key_path");
  EXPECT_TRUE(validate_unique_certificate_paths({}).empty());
}

// Ids of up to 64 lowercase letters, digits, '-', '_' or '.' pass. 65 characters, capitals, spaces
// and a leading '.' are refused with plain guidance, and a trailing '.' gets its own note.
// Reserved device names are refused alone or before an extension, but longer words that start with
// one, like 'com10' or 'nul1', pass.
TEST(FieldValidatorsTest, WatcherIds) {
  for (const char* id : {"a", "0", "web-1.prod_x", "com10", "console", "nul1"}) {
    EXPECT_FALSE(validate_watcher_id("f", id)) << id;
  }
  EXPECT_FALSE(validate_watcher_id("f", std::string(64, 'a')));
  struct Bad {
    std::string id;
    std::string guidance;
  } bad[] = {
      {std::string(65, 'a'), "Got: '" + std::string(65, 'a') + "'"},
      {"Abc", "Got: 'Abc'"},
      {".a", "Got: '.a'"},
      {"a b", "Got: 'a b'"},
      {"a\n", "Got: 'a\n'"},
      {"a.", "Got: 'a.' (must not end with a period)"},
      {"con", "Got: 'con' (reserved Windows device name)"},
      {"com1", "Got: 'com1' (reserved Windows device name)"},
      {"nul.cfg", "Got: 'nul.cfg' (reserved Windows device name)"},
      {"lpt9.x", "Got: 'lpt9.x' (reserved Windows device name)"},
  };
  for (const auto& b : bad) {
    auto e = validate_watcher_id("f", b.id);
    ASSERT_TRUE(e) << b.id;
    EXPECT_EQ(e->code, ValidationErrorCode::InvalidWatcherId);
    EXPECT_EQ(e->guidance, b.guidance);
  }
}

// The command is trimmed before checking, so the guidance quotes it without the outer spaces. A
// string the check treats as blank, multi-byte character included, is EmptyCommand. Permissions
// come back with the trustee name trimmed, and a blank name is InvalidValue.
TEST(FieldValidatorsTest, RefreshCommandsAndPermissions) {
  EXPECT_FALSE(validate_refresh_command("f", "  /usr/bin/reload -x \"a b\" k=v+@~:\\  "));
  auto e = validate_refresh_command("f", " \t\xe3\x80\x80 ");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, ValidationErrorCode::EmptyCommand);
  EXPECT_EQ(e->message, "The refresh command cannot be empty.");
  e = validate_refresh_command("f", "  /bin/a; rm -rf / ");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, ValidationErrorCode::InvalidCommand);
  EXPECT_EQ(e->message,
            "The refresh command may only contain alphanumeric characters, spaces, and the "
            "following: - _ . \\ / : \" (double quote) = + @ ~");
  EXPECT_EQ(e->guidance, "Got: '/bin/a; rm -rf /'");

  auto p = validate_permission("f", {TrusteeType::Group, "  ops \t", Rights::Read});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->trustee_name, "ops");
  auto bad = validate_permission("f", {TrusteeType::User, "   ", Rights::Read});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, ValidationErrorCode::InvalidValue);
}

}  // namespace
}  // namespace keystead::config
