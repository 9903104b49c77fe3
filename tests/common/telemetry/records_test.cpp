/*
 * Checks the record builders above the payload layer. AutomationTelemetryRecord::make takes a
 * shared atomic batch counter, a HostIdentity and the refresh details, builds the header, and
 * offers both a snake_case JSON form and the camelCase envelope used by the payload code. The
 * token helpers are tested on real files in a per-process temporary directory, then on in-memory
 * strings.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/telemetry/records.h"

namespace keystead::telemetry {
namespace {

HostIdentity host(std::string nonce = "n1") {
  return {"i-0abc", "us-east-1", std::move(nonce), std::nullopt, DeploymentType::Vexo};
}

TEST(AutomationRecord, CounterKeyAndForms) {
  // make takes the counter's current value, 41, as batch_sequence and leaves the counter at 42.
  std::atomic<std::uint64_t> counter{41};
  auto r = AutomationTelemetryRecord::make(
      counter, host(), "qrn:nimbra:sgl:r1:42:certificate/abc", Bytes{1, 2}, std::nullopt,
      RefreshFailed{FailureStage::write, FailureCode::EACCES_, FilesOnDisk::partly_replaced}, 7,
      1500, std::nullopt, 3);
  ASSERT_TRUE(r);
  EXPECT_EQ(counter.load(), 42u);
  EXPECT_EQ(r->record_key(), "i-0abc:n1:sgl:cert_automation:41:0");
  // The stored JSON uses snake_case names and lower-case enum values, and FailureCode::EACCES_ is
  // written as "EACCES".
  EXPECT_EQ(
      *r->write_json(),
      "{\"schema_version\":1,\"capability\":\"sgl\",\"payload_type\":\"cert_automation\","
      "\"batch_sequence\":41,\"batch_index\":0,\"agent_version\":\"4.0.1\",\"os\":\"linux\","
      "\"arch\":\"x86_64\",\"region\":\"us-east-1\",\"deployment_type\":\"vexo\",\"host_id\":"
      "\"i-0abc\",\"boot_nonce\":\"n1\",\"idempotency_key\":\"i-0abc:n1:sgl:cert_automation:41:"
      "0\",\"certificate_qrn\":\"qrn:nimbra:sgl:r1:42:certificate/abc\",\"certificate_der\":"
      "\"AQI=\",\"refresh_outcome\":{\"result\":\"failed\",\"stage\":\"write\",\"code\":"
      "\"EACCES\",\"files_on_disk\":\"partly_replaced\"},\"event_time\":7,"
      "\"refresh_duration_ms\":1500,\"total_configured_certs\":3}");
  auto env = r->to_envelope();
  ASSERT_TRUE(env);
  const auto& a = std::get<AutomationRecord>(env->payload);
  // The envelope carries the failure code as plain text and total_configured_certs as
  // configured_certificate_count; consecutive_failures, never given, stays empty.
  EXPECT_EQ(std::get<RefreshFailure>(a.result).code, "EACCES");
  EXPECT_EQ(a.configured_certificate_count, 3u);
  EXPECT_FALSE(a.consecutive_failures);

  // A failing header still uses up its number.
  auto bad = AutomationTelemetryRecord::make(counter, host("a:b"), "q", std::nullopt, std::nullopt,
                                             RefreshSucceeded{SuccessStatus::unchanged}, 1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(to_string(bad.error()), "boot_nonce must not contain ':'");
  // The counter reads 43 because the refused make call also advanced it, so the next record will
  // not reuse 42.
  EXPECT_EQ(counter.load(), 43u);
}

TEST(TokenHelpers, FilesAndPayloads) {
  // The process id in the directory name keeps separate test processes from sharing files.
  auto dir = std::filesystem::temp_directory_path() / ("ksd-token-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // Writes in binary mode so no newline translation changes byte counts; the temporary stream
  // closes at the end of the statement, so the file is complete before it is read.
  auto write = [&](const std::string& name, const std::string& data) {
    std::ofstream(dir / name, std::ios::binary) << data;
    return (dir / name).string();
  };
  // 65536 bytes is the largest accepted size, and one byte more is refused.
  EXPECT_EQ(read_token_file(write("exact", std::string(65536, 'a')))->size(), 65536u);
  EXPECT_EQ(read_token_file(write("over", std::string(65537, 'a'))).error().text(),
            "larger than a token");
  // The size decides, in bytes: a character cut at the limit changes nothing.
  std::string cut(65536, 'a');
  cut += "\xC3\xA9";
  EXPECT_EQ(read_token_file(write("cut", cut)).error().text(), "larger than a token");
  // A larger file is judged by its first 65,537 bytes alone.
  EXPECT_EQ(read_token_file(write("large", std::string(70000, 'a'))).error().text(),
            "larger than a token");
  std::string large_cut(65535, 'a');
  large_cut += "\xE2\x82\xAC" + std::string(5000, 'a');  // bytes 65,536 to 65,538: one character
  EXPECT_EQ(read_token_file(write("large-cut", large_cut)).error().text(), "larger than a token");
  // Bytes that are not text are read as they are (the payload decoding refuses them).
  EXPECT_EQ(*read_token_file(write("binary", "a.\xFF\xFE")), "a.\xFF\xFE");
  // read_token_file returns the raw bytes, invalid UTF-8 included, and leaves refusing them to
  // decode_token_payload.
  EXPECT_FALSE(decode_token_payload("a.\xFF\xFE"));
  EXPECT_EQ(*read_token_file(write("empty", "")), "");
  // A missing file is an error, unlike an empty file, which reads as an empty string.
  EXPECT_FALSE(read_token_file((dir / "none").string()));
  std::filesystem::remove_all(dir);

  // decode_token_payload decodes the part after the first dot: "e30" gives "{}", a third segment
  // is ignored whatever it holds, an empty middle gives "", and a token with no dot is an error.
  EXPECT_FALSE(decode_token_payload("no-dot"));
  EXPECT_EQ(*decode_token_payload("a.e30"), "{}");
  EXPECT_EQ(*decode_token_payload("a.e30.anything=+/"), "{}");
  EXPECT_EQ(*decode_token_payload("a..b"), "");
  // Decoding is strict: padding, a '+', a trailing newline and the other malformed endings here
  // are each refused.
  for (const char* bad : {"a.e30=", "a.e3+", "a.e30\n", "a.e3001", "a.e31"}) {
    EXPECT_FALSE(decode_token_payload(bad)) << bad;
  }
}

}  // namespace
}  // namespace keystead::telemetry
