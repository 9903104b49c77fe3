/*
 * Checks value types shared by the clients: checksum-setting parsers, build and serialization
 * errors with their chains, Number conversions between integer and float kinds, Document debug
 * output and config lookups, the Endpoint builder, ErrorMetadata display, and primitive text
 * formatting and parsing. Most checks compare exact display or debug text.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "sdk/forgel-types/build_error.h"
#include "sdk/forgel-types/checksum.h"
#include "sdk/forgel-types/document.h"
#include "sdk/forgel-types/endpoint.h"
#include "sdk/forgel-types/error_metadata.h"
#include "sdk/forgel-types/primitive.h"
#include "sdk/forgel-types/unknown_variant.h"

namespace forgel {
namespace {

TEST(Checksum, Parsers) {
  // Parsing ignores case, as "When_Required" and "WHEN_SUPPORTED" show, but not surrounding
  // spaces; the error quotes the raw input and lists the known names in lower case.
  EXPECT_EQ(request_checksum_calculation_from_str("When_Required").value(),
            RequestChecksumCalculation::WhenRequired);
  EXPECT_EQ(response_checksum_validation_from_str("WHEN_SUPPORTED").value(),
            ResponseChecksumValidation::WhenSupported);
  auto e = request_checksum_calculation_from_str(" when_required");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().to_string(),
            "unknown request_checksum_calculation value \" when_required\", please pass a known "
            "name (\"when_supported\", \"when_required\")");
  EXPECT_EQ(response_checksum_validation_from_str("x").error().to_string(),
            "unknown response_checksum_validation value \"x\", please pass a known name "
            "(\"when_supported\", \"when_required\")");
}

TEST(BuildError, DisplayAndChain) {
  EXPECT_EQ(BuildError::missing_field("F", "D").to_string(), "F was missing: D");
  EXPECT_EQ(BuildError::invalid_field("F", "D").to_string(),
            "invalid field in input: F (details: D)");
  // error_chain_text joins each error's display with ": " along the source chain, from BuildError
  // through SerializationError to DateTimeFormatError.
  auto ser = BuildError::serialization_error(
      SerializationError::date_time_format(DateTimeFormatError("m")));
  EXPECT_EQ(error_chain_text(ser),
            "failed to serialize input: failed to serialize timestamp: date-time cannot be "
            "formatted since it is out of range: m");
  // other() shows a fixed message, and the boxed "boom" does not appear in its display text.
  EXPECT_EQ(BuildError::other(box_error("boom")).to_string(), "error during request construction");
  EXPECT_EQ(SerializationError::unknown_variant("Filter").to_string(),
            "Cannot serialize `Filter::Unknown`. Unknown union variants cannot be serialized. This "
            "can occur when round-tripping a response from the server that was not recognized by "
            "the SDK. Consider upgrading to the latest version of the SDK.");
  EXPECT_EQ(DecodeError().to_string(), "failed to decode base64");
  EXPECT_EQ(debug_string(BuildError::missing_field("F", "D")),
            R"(BuildError { kind: MissingField { field: "F", details: "D" } })");
}

TEST(Number, Conversions) {
  struct Case {
    std::string got;
    std::string want;
  };
  // Turns each result into "ok" or its error text, so one table can cover both outcomes.
  auto err = [](auto r) { return r ? std::string("ok") : r.error().to_string(); };
  // 2^53 converts to f64, but 2^53 + 1 = 9007199254740993 does not. For f32, -2^25 = -33554432 is
  // refused even though it is a power of two. A float holding 5.0 converts to i32 but not to i64,
  // and 3e9 fails for i32.
  const Case cases[] = {
      {err(Number::pos_int(300).to_u8()), "integer too large"},
      {err(Number::neg_int(-5).to_u32()),
       "cannot convert negative integer -5 into an unsigned integer type"},
      {err(Number::from_f64(1.5).to_i64()),
       "cannot convert floating point number 1.5 into an integer"},
      {err(Number::pos_int((1ull << 53) + 1).to_f64()),
       "cannot convert 9007199254740993u64 into a floating point type without precision loss"},
      {err(Number::neg_int(-(1ll << 25)).to_f32()),
       "cannot convert -33554432i64 into a floating point type without precision loss"},
      {err(Number::from_f64(2.0).to_f32()), "will not attempt to convert 2f64 into a f32"},
      {err(Number::neg_int(-129).to_i8()), "integer too large"},
      {err(Number::neg_int(-128).to_i8()), "ok"},
      {err(Number::pos_int(1ull << 53).to_f64()), "ok"},
      {err(Number::from_f64(5.0).to_i32()), "ok"},
      {err(Number::from_f64(5.0).to_i64()),
       "cannot convert floating point number 5 into an integer"},
      {err(Number::from_f64(3e9).to_i32()),
       "cannot convert floating point number 3000000000 into an integer"},
      {err(Number::from_f64(-1.0).to_u8()),
       "cannot convert floating point number -1 into an integer"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  // Positive and negative integers keep distinct variant names in debug output.
  EXPECT_EQ(debug_string(Document(Number::pos_int(5))), "Number(PosInt(5))");
  EXPECT_EQ(debug_string(Document(Number::neg_int(-5))), "Number(NegInt(-5))");
  Document::Object o{{"a", Document(true)}, {"b", Document(Document::Array{Document()})}};
  EXPECT_EQ(debug_string(Document(o)), R"(Object({"a": Bool(true), "b": Array([Null])}))");
}

TEST(UnknownVariantValue, DebugForm) {
  EXPECT_EQ(debug_string(UnknownVariantValue{"Owner"}), R"(UnknownVariantValue("Owner"))");
}

TEST(Document, EndpointConfigField) {
  // endpoint_config_field returns a pointer into the object, or nullptr when the key is missing or
  // the document pointer is null.
  Document config(Document::Object{{"signingName", Document("svc")}});
  EXPECT_EQ(*endpoint_config_field(&config, "signingName")->as_string(), "svc");
  EXPECT_EQ(endpoint_config_field(&config, "signingRegion"), nullptr);
  EXPECT_EQ(endpoint_config_field(nullptr, "signingName"), nullptr);
}

TEST(Endpoint, BuilderAndDebug) {
  // Duplicate property names are all kept in order: get returns the first, "x", and the debug text
  // lists both.
  auto e = Endpoint::builder()
               .auth_scheme(EndpointAuthScheme(
                   "nim4", {{"signingName", Document("x")}, {"signingName", Document("y")}}))
               .header("h", "v")
               .url("https://example.test")
               .build();
  EXPECT_EQ(*e.auth_schemes()[0].get("signingName")->as_string(), "x");
  EXPECT_EQ(e.auth_schemes()[0].get("nope"), nullptr);
  EXPECT_EQ(debug_string(e),
            R"(Endpoint { url: "https://example.test", headers: {"h": ["v"]}, properties: {}, )"
            R"(auth_schemes: [EndpointAuthScheme { name: "nim4", properties: [("signingName", )"
            R"(String("x")), ("signingName", String("y"))] }] })");
  // build without a url ends the process with "URL was unset".
  EXPECT_DEATH(Endpoint::builder().build(), "URL was unset");
}

TEST(ErrorMetadata, Display) {
  // Display lists code, then message, then custom keys, and prints just "Error" when nothing is
  // set.
  ErrorMetadata m;
  m.custom("nimbra_request_id", "abc");
  EXPECT_EQ(m.to_string(), R"(Error { nimbra_request_id: "abc" })");
  m.set_code("Throttling").set_message("slow down");
  EXPECT_EQ(m.to_string(),
            R"(Error { code: "Throttling", message: "slow down", nimbra_request_id: "abc" })");
  EXPECT_EQ(ErrorMetadata().to_string(), "Error");
  EXPECT_EQ(debug_string(ErrorMetadata().set_code("C")),
            R"(ErrorMetadata { code: Some("C"), message: None, extras: None })");
  // Usable as an error value of its own.
  BoxError boxed = std::make_unique<ErrorMetadata>(m);
  EXPECT_EQ(error_chain_text(*boxed), m.to_string());
}

TEST(Primitive, TextAndParse) {
  // primitive_to_text spells infinities as Infinity and -Infinity, keeps ".0" on whole doubles,
  // and prints 0.1 and 1.1f as written.
  EXPECT_EQ(primitive_to_text(std::numeric_limits<double>::infinity()), "Infinity");
  EXPECT_EQ(primitive_to_text(-std::numeric_limits<double>::infinity()), "-Infinity");
  EXPECT_EQ(primitive_to_text(std::nan("")), "NaN");
  EXPECT_EQ(primitive_to_text(static_cast<std::int8_t>(-128)), "-128");
  EXPECT_EQ(primitive_to_text(true), "true");
  EXPECT_EQ(primitive_to_text(0.1), "0.1");
  EXPECT_EQ(primitive_to_text(1.0), "1.0");
  EXPECT_EQ(primitive_to_text(1.1f), "1.1");
  EXPECT_EQ(primitive_to_text(std::uint64_t{18446744073709551615ull}), "18446744073709551615");

  // parse_f64 accepts NaN and infinity in any case and with a sign, returns infinity when the
  // magnitude overflows, and allows a missing integer part.
  EXPECT_TRUE(std::isnan(parse_f64("NaN").value()));
  for (std::string_view nan : {"nan", "nAn", "NAN", "-nan"})
    EXPECT_TRUE(std::isnan(parse_f64(nan).value()));
  EXPECT_EQ(parse_f64("-inf").value(), -INFINITY);
  EXPECT_EQ(parse_f64("+Inf").value(), INFINITY);
  EXPECT_EQ(parse_f64("-INFINITY").value(), -INFINITY);
  EXPECT_EQ(parse_f64("1e400").value(), INFINITY);
  EXPECT_EQ(parse_f64("1.5e3").value(), 1500.0);
  EXPECT_EQ(parse_f64(".5").value(), 0.5);
  // These all fail with one message: spaces, hex, a partial word, a NaN payload, and an incomplete
  // exponent or sign.
  for (std::string_view bad :
       {"infinit", "", "+", "nan(1)", " 1", "1 ", "0x10", "e5", "1e", "++1"}) {
    auto r = parse_f64(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().to_string(), "failed to parse input as f64");
  }
  // parse_i32 accepts a leading "+" and the full i32 range, and fails one past the maximum.
  EXPECT_EQ(parse_i32("2147483648").error().to_string(), "failed to parse input as i32");
  EXPECT_EQ(parse_i32("+7").value(), 7);
  EXPECT_EQ(parse_i32("-2147483648").value(), -2147483648);
  EXPECT_FALSE(parse_i32("+-7"));
  EXPECT_FALSE(parse_i32("-"));
}

}  // namespace
}  // namespace forgel
