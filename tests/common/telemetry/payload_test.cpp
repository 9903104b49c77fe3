/*
 * Exercises the telemetry payload layer from end to end. TelemetryHeader::make builds a header and
 * its idempotency key from a HostIdentity, and build_telemetry_envelope maps that header and a
 * record into a TelemetryEnvelope. validate_telemetry_record checks the envelope against the
 * model's limits, and telemetry_request_from_envelope turns it into a TelemetryRequest, which
 * build_telemetry_request writes as CBOR and write_telemetry_request_json writes as JSON. The
 * expected CBOR bytes are built through text_item, which uses the same write_cbor_header that the
 * head cases check. A last group feeds hand-built CBOR to decode_error_body to pin down which
 * error bodies it reads and which it refuses.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/telemetry/cbor.h"
#include "common/telemetry/payload.h"

namespace keystead::telemetry {
namespace {

using B = std::vector<std::uint8_t>;

// The default host and nonce give the key prefix "i-0abc:nonce1" that later expectations spell
// out, and the refusal cases pass other values to reach each header error.
HostIdentity identity(std::string host = "i-0abc", std::string nonce = "nonce1") {
  return HostIdentity{std::move(host), "us-east-1", std::move(nonce), std::nullopt,
                      DeploymentType::Vexo};
}

B bytes_of(std::string_view s) { return B(s.begin(), s.end()); }

// Encodes s as a definite-length CBOR text string: a major-type-3 head carrying the byte length,
// then the raw bytes, so "records" (7 bytes) becomes 0x67 followed by its letters.
B text_item(std::string_view s) {
  B out;
  write_cbor_header(out, CborMajor::Text, s.size());
  out.insert(out.end(), s.begin(), s.end());
  return out;
}

// True when needle appears as one contiguous run inside hay; used where a single encoded pair
// matters and the rest of the output is not pinned.
bool contains(const B& hay, const B& needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// Sets only a well-formed QRN, a positive event time and a success result, which is enough for
// validation to answer "ok"; every other field keeps its default.
AutomationRecord minimal_record() {
  AutomationRecord r;
  r.certificate_qrn = "qrn:nimbra:sgl:r1:42:certificate/abc";
  r.event_time = 1700000000000;
  r.result = SuccessStatus::deployed;
  return r;
}

TEST(TelemetryHeader, KeysAndRefusals) {
  auto h = TelemetryHeader::make(Capability::sgl, PayloadType::cert_automation, 41, 0, identity(),
                                 kAgentVersion);
  ASSERT_TRUE(h);
  // The key joins host, boot nonce, capability, payload type, batch sequence (41) and batch index
  // (0) with ':' in that order.
  EXPECT_EQ(h->idempotency_key, "i-0abc:nonce1:sgl:cert_automation:41:0");
  EXPECT_EQ(h->os, "linux");
  EXPECT_EQ(h->schema_version, 1u);

  // A ':' inside the host id is accepted: the key then has its five separators plus the host's own
  // colon, six in all, while a colon in the nonce is refused below.
  auto colon_host = TelemetryHeader::make(Capability::sgl, PayloadType::cert_discovery, 1, 2,
                                          identity("fn:abc"), kAgentVersion);
  ASSERT_TRUE(colon_host);
  EXPECT_EQ(std::count(colon_host->idempotency_key.begin(), colon_host->idempotency_key.end(), ':'),
            6);

  struct Case {
    HostIdentity id;
    HeaderError error;
    const char* text;
  } cases[] = {
      {identity(""), HeaderError::EmptyHostId, "host_id must be non-empty"},
      {identity("h", ""), HeaderError::EmptyBootNonce, "boot_nonce must be non-empty"},
      {identity("h", "a:b"), HeaderError::BootNonceHasSeparator, "boot_nonce must not contain ':'"},
  };
  // Each refusal is checked twice, as the HeaderError value and as the text that to_string gives
  // it.
  for (const auto& c : cases) {
    auto r = TelemetryHeader::make(Capability::sgl, PayloadType::cert_automation, 0, 0, c.id,
                                   kAgentVersion);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(to_string(r.error()), c.text);
  }
}

TEST(TelemetryEnvelope, MapsPlatformAndCutsChains) {
  auto h = *TelemetryHeader::make(Capability::sgl, PayloadType::cert_automation, 0, 0, identity(),
                                  kAgentVersion);
  auto r = minimal_record();
  // Seven chain certificates go in and the envelope keeps five, the same count that validation
  // later names as the model's maximum.
  r.chain_der = std::vector<B>(7, B{1});
  auto e = build_telemetry_envelope(h, r);
  EXPECT_EQ(std::get<AutomationRecord>(e.payload).chain_der->size(), 5u);
  EXPECT_EQ(e.os, OsFamily::Linux);
  // The header names the architecture the program was built for.
#if defined(__x86_64__)
  EXPECT_EQ(h.arch, "x86_64");
  EXPECT_EQ(e.arch, CpuArch::X86_64);
#elif defined(__aarch64__)
  EXPECT_EQ(h.arch, "aarch64");
  EXPECT_EQ(e.arch, CpuArch::Arm64);
#endif

  struct Case {
    const char* os;
    OsFamily want;
    const char* arch;
    CpuArch want_arch;
  } cases[] = {{"Windows", OsFamily::Other, "aarch64", CpuArch::Arm64},
               {"windows", OsFamily::Windows, "arm64", CpuArch::Other},
               {"macos", OsFamily::Macos, "x86_64", CpuArch::X86_64}};
  // The os and arch mapping is by exact, case-sensitive name: "Windows" falls to Other while
  // "windows" maps to Windows, and "arm64" is Other while "aarch64" is Arm64.
  for (const auto& c : cases) {
    // hh copies the valid header, so only os and arch differ from case to case.
    auto hh = h;
    hh.os = c.os;
    hh.arch = c.arch;
    auto ee = build_telemetry_envelope(hh, minimal_record());
    EXPECT_EQ(ee.os, c.want) << c.os;
    EXPECT_EQ(ee.arch, c.want_arch) << c.arch;
  }

  auto dh = *TelemetryHeader::make(Capability::sgl, PayloadType::cert_discovery, 3, 0, identity(),
                                   kAgentVersion);
  // A discovery header made with batch index 0 yields payload batch index 1, while 4294967295
  // stays 4294967295 instead of wrapping to 0.
  EXPECT_EQ(std::get<DiscoveryPayload>(build_telemetry_envelope(dh, DiscoveryPayload{}).payload)
                .batch_index,
            1u);
  dh.batch_index = 4294967295u;
  EXPECT_EQ(std::get<DiscoveryPayload>(build_telemetry_envelope(dh, DiscoveryPayload{}).payload)
                .batch_index,
            4294967295u);
}

// Reduces the result to "ok" or the error's text, so each case below is a single string
// comparison.
std::string validate(const TelemetryEnvelope& e) {
  auto r = validate_telemetry_record(e);
  return r ? "ok" : r.error().text();
}

TEST(TelemetryValidation, RulesAndMessages) {
  auto h = *TelemetryHeader::make(Capability::sgl, PayloadType::cert_automation, 0, 0, identity(),
                                  kAgentVersion);
  auto base = build_telemetry_envelope(h, minimal_record());
  EXPECT_EQ(validate(base), "ok");

  // Copies the valid base envelope, lets change edit the envelope and its AutomationRecord, and
  // returns the verdict, so each case breaks exactly one rule.
  auto with = [&](auto change) {
    auto e = base;
    change(e, std::get<AutomationRecord>(e.payload));
    return validate(e);
  };
  EXPECT_EQ(with([](auto& e, auto&) { e.compute_id = std::string(513, 'a'); }),
            "computeId is 513 characters, outside the model's 1 to 512");
  // The computeId limit counts characters, not bytes: 300 two-byte UTF-8 characters are 600 bytes
  // but still pass the 512 limit.
  EXPECT_EQ(with([](auto& e, auto&) {
              e.compute_id.clear();
              for (int i = 0; i < 300; ++i) e.compute_id += "\xC3\xA9";
            }),
            "ok");
  EXPECT_EQ(with([](auto& e, auto&) { e.schema_version = 1000; }),
            "schemaVersion is 1000, outside the model's 1 to 999");
  // 9223372036854775808 is 2^63, one past the top of the model's eventTime range.
  EXPECT_EQ(with([](auto&, auto& r) { r.event_time = 9223372036854775808ull; }),
            "eventTime is 9223372036854775808, outside the model's 1 to 9223372036854775807");
  EXPECT_EQ(with([](auto&, auto& r) { r.consecutive_failures = 2147483648u; }),
            "consecutiveFailures is 2147483648, over the model's 2147483647");
  EXPECT_EQ(with([](auto&, auto& r) {
              r.result = RefreshFailure{FailureStage::write, "", {}};
            }),
            "the failure code is 0 characters, outside the model's 1 to 64");
  // Byte fields are measured in bytes: an empty certificateDer and a 16385-byte chain entry both
  // fall outside 1 to 16384, and the chain error names the entry's index, 1.
  EXPECT_EQ(with([](auto&, auto& r) { r.certificate_der = B{}; }),
            "certificateDer is 0 bytes, outside the model's 1 to 16384");
  EXPECT_EQ(with([](auto&, auto& r) {
              r.chain_der = std::vector<B>{B{1}, B(16385, 0)};
            }),
            "chainDer 1 is 16385 bytes, outside the model's 1 to 16384");
  EXPECT_EQ(with([](auto&, auto& r) { r.chain_der = std::vector<B>(6, B{1}); }),
            "chainDer has 6 certificates, over the model's 5");

  // QRNs in both the plain and the us-gov partition pass.
  for (const char* good :
       {"qrn:nimbra:sgl:r1:42:certificate/abc", "qrn:nimbra-us-gov:sgl:r1:42:certificate/x"}) {
    EXPECT_EQ(with([&](auto&, auto& r) { r.certificate_qrn = good; }), "ok") << good;
  }
  // Each bad QRN breaks one field: a space as the region, an empty account, an empty resource id,
  // a resource id containing '/', or an unknown partition.
  for (const char* bad :
       {"qrn:nimbra:sgl: :42:certificate/abc", "qrn:nimbra:sgl:r1::certificate/abc",
        "qrn:nimbra:sgl:r1:42:certificate/", "qrn:nimbra:sgl:r1:42:certificate/a/b",
        "qrn:nimbraX:sgl:r1:42:certificate/x"}) {
    EXPECT_EQ(with([&](auto&, auto& r) { r.certificate_qrn = bad; }),
              "certificateQrn isn't an Sgl certificate QRN")
        << bad;
  }
  // A three-byte UTF-8 character in the region field is refused just like the ASCII space.
  EXPECT_EQ(with([&](auto&, auto& r) {
              r.certificate_qrn = "qrn:nimbra:sgl:\xE3\x80\x80:42:certificate/x";
            }),
            "certificateQrn isn't an Sgl certificate QRN");

  auto dh = *TelemetryHeader::make(Capability::sgl, PayloadType::cert_discovery, 0, 0, identity(),
                                   kAgentVersion);
  DiscoveryPayload d;
  d.scan_time = 5;
  d.scan_id = "scan";
  d.total_batches = 1;
  // ok_obs is a TIMEOUT observation on port 443, which needs no certificate; the second
  // observation's port 0 is refused, and the message gives its index, 1.
  DiscoveryObservation ok_obs{.port = 443, .outcome = ProbeOutcome::timeout};
  d.observations = {ok_obs, DiscoveryObservation{.port = 0}};
  auto de = build_telemetry_envelope(dh, d);
  EXPECT_EQ(validate(de), "observation 1: port is 0, outside the model's 1 to 65535");
  // Port 1 passes the range check, so the next rule to fail is that a SUCCESS outcome must carry
  // certificateDer.
  std::get<DiscoveryPayload>(de.payload).observations[1] = {.port = 1,
                                                            .outcome = ProbeOutcome::success};
  EXPECT_EQ(validate(de), "observation 1: a SUCCESS observation needs certificateDer");
  std::get<DiscoveryPayload>(de.payload).observations.pop_back();
  EXPECT_EQ(validate(de), "ok");
  // An index larger than the total is refused even though both values lie within 1 to 9999.
  std::get<DiscoveryPayload>(de.payload).batch_index = 3;
  std::get<DiscoveryPayload>(de.payload).total_batches = 2;
  EXPECT_EQ(validate(de),
            "batch 3 of 2: the model's are 1 to 9999, the index no more than the total");
  // Restoring a valid batch lets the scan-time rule surface next: zero is below the minimum of 1.
  std::get<DiscoveryPayload>(de.payload).batch_index = 1;
  std::get<DiscoveryPayload>(de.payload).scan_time = 0;
  EXPECT_EQ(validate(de), "scanTime is 0, outside the model's 1 to 9223372036854775807");
}

TEST(TelemetryCbor, HeadsAndExampleRequest) {
  struct Case {
    CborMajor major;
    std::uint64_t arg;
    B want;
  } cases[] = {
      {CborMajor::Unsigned, 23, {0x17}},
      {CborMajor::Unsigned, 443, {0x19, 0x01, 0xBB}},
      {CborMajor::Array, 100, {0x98, 0x64}},
      {CborMajor::Array, 23, {0x97}},
      {CborMajor::Bytes, 300, {0x59, 0x01, 0x2C}},
      {CborMajor::Unsigned, 4294967295u, {0x1A, 0xFF, 0xFF, 0xFF, 0xFF}},
      {CborMajor::Unsigned, 4294967296ull, {0x1B, 0, 0, 0, 1, 0, 0, 0, 0}},
      {CborMajor::Text, 27, {0x78, 0x1B}},
  };
  // Each head follows the CBOR rule: the major type goes in the top three bits and an argument of
  // 0 to 23 in the low five; larger arguments put 24, 25, 26 or 27 there, followed by 1, 2, 4 or 8
  // big-endian bytes. So 443 takes 0x19 then 0x01 0xBB, and 4294967296, one past four bytes, takes
  // 0x1B and eight bytes.
  for (const auto& c : cases) {
    B out;
    write_cbor_header(out, c.major, c.arg);
    EXPECT_EQ(out, c.want) << c.arg;
  }

  auto h = *TelemetryHeader::make(Capability::sgl, PayloadType::cert_automation, 0, 0, identity(),
                                  kAgentVersion);
  // The request is a map of seven pairs (0xA7): the telemetry wrapper, then computeId,
  // idempotencyKey, computeType, os, arch and schemaVersion, in exactly the order appended below.
  auto req = telemetry_request_from_envelope(build_telemetry_envelope(h, minimal_record()));
  B out;
  ASSERT_TRUE(build_telemetry_request(req, out));
  B want = {0xA7};
  auto append = [&](const B& b) { want.insert(want.end(), b.begin(), b.end()); };
  append(text_item("telemetry"));
  want.push_back(0xA1);
  append(text_item("automation"));
  want.push_back(0xA1);
  append(text_item("records"));
  // records is an array of one (0x81) holding a map of three pairs (0xA3), because only the fields
  // that minimal_record sets are written.
  want.push_back(0x81);
  want.push_back(0xA3);
  append(text_item("certificateQrn"));
  append(text_item("qrn:nimbra:sgl:r1:42:certificate/abc"));
  append(text_item("eventTime"));
  // 1700000000000 exceeds 4294967295, so eventTime takes the eight-byte unsigned head 0x1B.
  append({0x1B, 0x00, 0x00, 0x01, 0x8B, 0xCF, 0xE5, 0x68, 0x00});
  append(text_item("result"));
  // result is a one-pair map keyed by the outcome kind, with the status as upper-case text.
  want.push_back(0xA1);
  append(text_item("success"));
  append(text_item("DEPLOYED"));
  append(text_item("computeId"));
  append(text_item("i-0abc"));
  append(text_item("idempotencyKey"));
  append(text_item(h.idempotency_key));
  append(text_item("computeType"));
  append(text_item("VEXO"));
  append(text_item("os"));
  append(text_item("LINUX"));
  append(text_item("arch"));
  append(text_item("X86_64"));
  append(text_item("schemaVersion"));
  // schemaVersion 1 fits inside the head itself, as the single byte 0x01.
  want.push_back(0x01);
  EXPECT_EQ(out, want);
}

TEST(TelemetryCbor, DiscoveryAndObservationShapes) {
  DiscoveryPayload d;
  d.scan_time = 1;
  d.scan_id = "s";
  d.batch_index = 1;
  d.total_batches = 1;
  TelemetryRequest req{d};
  B out;
  ASSERT_TRUE(build_telemetry_request(req, out));
  // With four fields set, the discovery value is a map of five pairs (0xA5), read as the byte just
  // after the discovery key.
  auto disc = text_item("discovery");
  auto at = std::search(out.begin(), out.end(), disc.begin(), disc.end());
  ASSERT_NE(at, out.end());
  EXPECT_EQ(*(at + static_cast<long>(disc.size())), 0xA5);

  // Setting the six optional counters and flags adds six pairs, giving eleven (0xAB).
  d.scan_complete = true;
  d.total_targets_probed = d.successful_probes = d.failed_probes = d.dropped_observations =
      d.configured_certificate_count = 1;
  out.clear();
  ASSERT_TRUE(build_telemetry_request(TelemetryRequest{d}, out));
  at = std::search(out.begin(), out.end(), disc.begin(), disc.end());
  EXPECT_EQ(*(at + static_cast<long>(disc.size())), 0xAB);

  B obs;
  // A TIMEOUT observation with nothing optional set is a two-pair map holding port and outcome.
  encode_observation(obs, DiscoveryObservation{.port = 443, .outcome = ProbeOutcome::timeout});
  B want = {0xA2};
  auto append = [&](const B& b) { want.insert(want.end(), b.begin(), b.end()); };
  append(text_item("port"));
  append({0x19, 0x01, 0xBB});
  append(text_item("outcome"));
  append(text_item("TIMEOUT"));
  EXPECT_EQ(obs, want);

  B flags;
  // Optionals that are present but empty or false are still written: the empty chain becomes the
  // empty array 0x80, and false becomes the CBOR simple value 0xF4.
  encode_observation(flags, DiscoveryObservation{.port = 1,
                                                 .outcome = ProbeOutcome::timeout,
                                                 .chain_der = std::vector<B>{},
                                                 .mtls_detected = false});
  B chain_empty = text_item("chainDer");
  chain_empty.push_back(0x80);
  EXPECT_TRUE(contains(flags, chain_empty));
  B mtls_false = text_item("mtlsDetected");
  mtls_false.push_back(0xF4);
  EXPECT_TRUE(contains(flags, mtls_false));

  B failure;
  auto r = minimal_record();
  // A failure without filesOnDisk encodes as a two-pair map, stage and code, under the failure
  // key.
  r.result = RefreshFailure{FailureStage::write, "EACCES", std::nullopt};
  encode_automation_record(failure, r);
  B head = text_item("failure");
  head.push_back(0xA2);
  EXPECT_TRUE(contains(failure, head));
}

TEST(TelemetryJson, RequestForm) {
  auto h = *TelemetryHeader::make(Capability::sgl, PayloadType::cert_automation, 0, 0, identity(),
                                  kAgentVersion);
  auto r = minimal_record();
  // The two raw bytes 'a' 'b' are written as standard padded base64, "YWI=".
  r.certificate_der = bytes_of("ab");
  r.result = RefreshFailure{FailureStage::write, "EACCES", FilesOnDisk::partly_replaced};
  r.refresh_cycle_id = std::string("c\t\x01\xC3\xA9");
  auto req = telemetry_request_from_envelope(build_telemetry_envelope(h, r));
  std::string out;
  ASSERT_TRUE(write_telemetry_request_json(req, out));
  // The JSON form keeps the CBOR request's field names and order, with enum values as upper-case
  // strings.
  EXPECT_EQ(out,
            "{\"telemetry\":{\"automation\":{\"records\":[{\"certificateQrn\":\"qrn:nimbra:sgl:r1:"
            "42:certificate/abc\",\"eventTime\":1700000000000,\"result\":{\"failure\":{\"stage\":"
            "\"WRITE\",\"code\":\"EACCES\",\"filesOnDisk\":\"PARTLY_REPLACED\"}},"
            "\"certificateDer\":\"YWI=\",\"refreshCycleId\":\"c\\t\\u0001\xC3\xA9\"}]}},"
            "\"computeId\":\"i-0abc\",\"idempotencyKey\":\"i-0abc:nonce1:sgl:cert_automation:0:0\","
            "\"computeType\":\"VEXO\",\"os\":\"LINUX\",\"arch\":\"X86_64\",\"schemaVersion\":1}");

  DiscoveryPayload d;
  d.scan_time = 1;
  d.scan_id = "s";
  d.batch_index = 1;
  d.total_batches = 2;
  // Observation 1 sets mtlsDetected to false, which is written; observation 2 leaves it unset, so
  // its object holds only port and outcome.
  d.observations = {{.port = 1, .outcome = ProbeOutcome::timeout, .mtls_detected = false},
                    {.port = 2, .outcome = ProbeOutcome::not_tls}};
  out.clear();
  // Only the observations and the batch pair are checked, by substring, so the other request
  // fields filled here do not affect the match.
  ASSERT_TRUE(write_telemetry_request_json(TelemetryRequest{d, "c", "k"}, out));
  EXPECT_NE(
      out.find("\"observations\":[{\"port\":1,\"outcome\":\"TIMEOUT\",\"mtlsDetected\":false},"
               "{\"port\":2,\"outcome\":\"NOT_TLS\"}],\"batchIndex\":1,\"totalBatches\":2}"),
      std::string::npos)
      << out;
}

// Narrows each int to one byte, so hand-written CBOR can mix hex values with character literals.
B cbor(std::initializer_list<int> bytes) {
  B out;
  for (int b : bytes) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

// Puts the given head byte before the joined parts, so a case can use the indefinite-map head 0xBF
// or a pair count chosen by hand.
B map_with(std::initializer_list<B> parts, int head) {
  B out{static_cast<std::uint8_t>(head)};
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(TelemetryErrorBody, DecodingRules) {
  // 0xA0 is an empty map: it decodes, with neither field set.
  auto ok = decode_error_body(cbor({0xA0}));
  ASSERT_TRUE(ok);
  EXPECT_FALSE(ok->type);
  EXPECT_FALSE(ok->retry_after_seconds);

  auto both = decode_error_body(map_with({text_item("__type"), text_item("ThrottlingException"),
                                          text_item("retryAfterSeconds"), cbor({0x05})},
                                         0xA2));
  ASSERT_TRUE(both);
  EXPECT_EQ(*both->type, "ThrottlingException");
  EXPECT_EQ(*both->retry_after_seconds, 5);

  // 0x20 is CBOR major type 1 with argument 0, which means -1 - 0 = -1; the decoder keeps the
  // negative value.
  auto neg = decode_error_body(map_with({text_item("retryAfterSeconds"), cbor({0x20})}, 0xA1));
  ASSERT_TRUE(neg);
  EXPECT_EQ(*neg->retry_after_seconds, -1);

  // 0x46 heads a six-byte byte string, so "__type" arrives as bytes rather than text and is still
  // matched as the key.
  B bytes_key{0x46};
  for (char c : std::string_view("__type")) bytes_key.push_back(static_cast<std::uint8_t>(c));
  auto by_bytes = decode_error_body(map_with({bytes_key, text_item("X")}, 0xA1));
  ASSERT_TRUE(by_bytes);
  EXPECT_EQ(*by_bytes->type, "X");

  // An indefinite map whose value is an indefinite text string of two one-byte chunks, 'a' and
  // 'b', each stream ended by 0xFF, decodes to the joined "ab".
  auto indefinite = decode_error_body(map_with(
      {text_item("__type"), cbor({0x7F, 0x61, 'a', 0x61, 'b', 0xFF}), cbor({0xFF})}, 0xBF));
  ASSERT_TRUE(indefinite);
  EXPECT_EQ(*indefinite->type, "ab");

  // null (0xF6) and undefined (0xF7) both count as an absent value, not an error.
  auto nulls = decode_error_body(map_with(
      {text_item("__type"), cbor({0xF6}), text_item("retryAfterSeconds"), cbor({0xF7})}, 0xA2));
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->type);

  // 0x1B with 0x7F and then seven 0xFF bytes is 2^63 - 1, the largest accepted retryAfterSeconds;
  // the "2^63" case below, one more, is refused.
  auto max =
      decode_error_body(map_with({text_item("retryAfterSeconds"),
                                  cbor({0x1B, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
                                 0xA1));
  ASSERT_TRUE(max);
  EXPECT_EQ(*max->retry_after_seconds, INT64_MAX);

  // deep nests 256 one-element arrays under the key "x", and shallow holds a two-element array
  // there; the unknown key's value is skipped when it is shallow and refused when it is deep.
  B deep = text_item("x");
  for (int i = 0; i < 256; ++i) deep.push_back(0x81);
  deep.push_back(0x00);
  B shallow = text_item("x");
  shallow.insert(shallow.end(), {0x82, 0x01, 0x02});

  struct Bad {
    const char* what;
    B body;
  } bad[] = {
      {"float", map_with({text_item("retryAfterSeconds"), cbor({0xF9, 0x40, 0x00})}, 0xA1)},
      {"text", map_with({text_item("retryAfterSeconds"), text_item("5")}, 0xA1)},
      {"2^63",
       map_with({text_item("retryAfterSeconds"), cbor({0x1B, 0x80, 0, 0, 0, 0, 0, 0, 0})}, 0xA1)},
      {"array", cbor({0x80})},
      {"twice",
       map_with({text_item("__type"), text_item("a"), text_item("__type"), text_item("a")}, 0xA2)},
      {"deep", map_with({deep}, 0xA1)},
      {"number key", map_with({cbor({0x01, 0x02})}, 0xA1)},
      {"truncated", cbor({0xA1, 0x66, '_', '_'})},
      {"truncated indefinite", cbor({0xBF})},
  };
  // Refused in turn: a half-precision float (0xF9) and text where an integer is needed, a value
  // above INT64_MAX, a top-level array, a repeated key, too deep a value, an integer key, a text
  // head promising six bytes with two present, and an indefinite map with no break.
  for (const auto& c : bad) EXPECT_FALSE(decode_error_body(c.body)) << c.what;
  EXPECT_TRUE(decode_error_body(map_with({shallow}, 0xA1)));
}

}  // namespace
}  // namespace keystead::telemetry
