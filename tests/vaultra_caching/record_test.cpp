// The cached record's JSON form, its creation-time text and its redacting forms.
#include "vaultra_caching/record.h"

#include <gtest/gtest.h>

namespace nimbra::caching {
namespace {

// Builds a SystemTime from a signed count of nanoseconds since the epoch.
SystemTime at_ns(std::int64_t ns) { return SystemTime(std::chrono::nanoseconds(ns)); }

TEST(CachedRecord, JsonMembersAndOrder) {
  GetSecretValueOutputDef empty;
  // QRN, Name, VersionId and CreatedDate are always written, as null when absent. The optional
  // members are left out entirely.
  EXPECT_EQ(to_json(empty), R"({"QRN":null,"Name":null,"VersionId":null,"CreatedDate":null})");

  GetSecretValueOutputDef full;
  full.qrn = "q";
  full.name = "n";
  full.version_id = "v";
  full.secret_string = SecretString(std::string_view("a\"b\\c\nd\x01/é"));
  // The bytes 0x00 0x01 are written in base64 as "AAE=".
  full.secret_binary = BlobDef{crypto::SecureBuffer{0x00, 0x01}};
  full.version_stages = std::vector<std::string>{"NIMBRACURRENT", "X"};
  // 1,700,000,000,250,000,000 ns is 1700000000.25 s. The text keeps only the digits needed, with
  // no trailing zeros.
  full.created_date = at_ns(1'700'000'000'250'000'000);
  EXPECT_EQ(to_json(full),
            R"({"QRN":"q","Name":"n","VersionId":"v","SecretString":"a\"b\\c\nd\u0001/é",)"
            R"("SecretBinary":"AAE=","VersionStages":["NIMBRACURRENT","X"],)"
            R"("CreatedDate":"1700000000.25"})");

  // Present but empty values are written as "", "" and [], which differs from leaving the member
  // out.
  GetSecretValueOutputDef blanks;
  blanks.secret_string = SecretString();
  blanks.secret_binary = BlobDef{};
  blanks.version_stages = std::vector<std::string>{};
  EXPECT_EQ(to_json(blanks),
            R"({"QRN":null,"Name":null,"VersionId":null,"SecretString":"","SecretBinary":"",)"
            R"("VersionStages":[],"CreatedDate":null})");
}

// Escapes found wherever they sit in a long secret, and only there: bytes from 0x20 up (0x7f and
// every byte of a multi-byte character included) are copied as they are.
TEST(CachedRecord, SecretStringEscapesAtAnyPosition) {
  struct Case {
    std::string secret;
    std::string json;
  };
  const Case cases[] = {
      {"0123456789abcdef", "0123456789abcdef"},
      {"01234567\"", "01234567\\\""},
      {"0123456\\89", "0123456\\\\89"},
      {"0123456789abcde\x1f", "0123456789abcde\\u001f"},
      {"\n1234567\t", "\\n1234567\\t"},
      {"a \x7f\xc3\xa9\xe2\x82\xac\xff~xyz", "a \x7f\xc3\xa9\xe2\x82\xac\xff~xyz"},
      {std::string("01234567\0b", 10), "01234567\\u0000b"},
      {"!#$%&'()*+,-./[]^_`{|}", "!#$%&'()*+,-./[]^_`{|}"},
  };
  for (const auto& c : cases) {
    GetSecretValueOutputDef r;
    r.secret_string = c.secret;
    EXPECT_EQ(to_json(r), R"({"QRN":null,"Name":null,"VersionId":null,"SecretString":")" + c.json +
                              R"(","CreatedDate":null})")
        << c.json;
  }
}

TEST(CachedRecord, CreatedDateText) {
  // Whole seconds print without a fraction, negative values keep their sign, and half a second
  // prints as .5.
  EXPECT_EQ(epoch_seconds_text(at_ns(0)), "0");
  EXPECT_EQ(epoch_seconds_text(at_ns(-500'000'000)), "-0.5");
  EXPECT_EQ(epoch_seconds_text(at_ns(1'500'000'000)), "1.5");
  EXPECT_EQ(epoch_seconds_text(at_ns(86400'000'000'000)), "86400");
  // Beyond double precision: the shortest text of the rounded double.
  EXPECT_EQ(epoch_seconds_text(at_ns(1'700'000'000'123'456'789)), "1700000000.1234567");
}

TEST(CachedRecord, SecretsNeverShown) {
  GetSecretValueOutputDef r;
  r.name = "db";
  r.secret_string = SecretString(std::string_view("hunter2"));
  r.secret_binary = BlobDef{crypto::SecureBuffer{'b', 'y', 't', 'e', 's', '!'}};
  // The debug form shows the name quoted but puts a redaction marker in place of the string and
  // binary values.
  const std::string shown = base::debug_string(r);
  EXPECT_EQ(shown.find("hunter2"), std::string::npos);
  EXPECT_EQ(shown.find("bytes!"), std::string::npos);
  EXPECT_NE(shown.find("\"db\""), std::string::npos);
  EXPECT_NE(shown.find("*** Sensitive Data Redacted ***"), std::string::npos);

  // The expired error carries the whole record, yet neither its message nor its debug form shows
  // the secret.
  auto expired = CacheError::cache_expired(r);
  EXPECT_EQ(expired.to_string(), "cache expired");
  std::string dbg;
  base::DebugFormatter f(dbg);
  expired.fmt_debug(f);
  EXPECT_EQ(dbg.find("hunter2"), std::string::npos);
  EXPECT_EQ(CacheError::resource_not_found().to_string(),
            "Vaultra can't find the specified secret.");
  // The unhandled error quotes its source's text and still exposes that source through source().
  auto unhandled = CacheError::unhandled(base::box_error("boom"));
  EXPECT_EQ(unhandled.to_string(), "unhandled error \"boom\"");
  ASSERT_NE(unhandled.source(), nullptr);
  EXPECT_EQ(unhandled.source()->to_string(), "boom");
}

}  // namespace
}  // namespace nimbra::caching
