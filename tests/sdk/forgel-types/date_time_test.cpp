/*
 * Checks how DateTime converts between its stored seconds and nanoseconds and three text forms:
 * RFC 3339, HTTP date and epoch seconds. The tests use fmt, from_str, and the numeric and
 * system-clock constructors. Two helpers let a failed conversion report its error text instead of
 * stopping the test: fmt_ok returns the formatted text, and parse_err returns the error text. The
 * expected strings, error wording included, are exact, so any change to rounding, fraction
 * trimming or messages in DateTime shows up here. Negative instants are stored as a floored whole
 * second plus a non-negative nanosecond part, and several cases trace that split.
 */
#include "sdk/forgel-types/date_time.h"

#include <gtest/gtest.h>

#include <cmath>

namespace forgel {
namespace {

using TF = TimestampFormat;

// Formats d and records a failure carrying the error text if formatting fails; it then returns an
// empty string, so the caller's comparison also fails without dereferencing an error result.
std::string fmt_ok(DateTime d, TF f) {
  auto r = d.fmt(f);
  EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
  return r ? *r : "";
}

// Expects the parse to fail and returns the full error text so callers can compare exact messages;
// an unexpected success is reported with the input and yields an empty string.
std::string parse_err(std::string_view text, TF f) {
  auto r = DateTime::from_str(text, f);
  EXPECT_FALSE(r) << text;
  return r ? "" : r.error().to_string();
}

TEST(DateTime, FormatsTheExamples) {
  EXPECT_EQ(fmt_ok(DateTime::from_secs(0), TF::Rfc3339), "1970-01-01T00:00:00Z");
  EXPECT_EQ(fmt_ok(DateTime::from_secs(0), TF::HttpDate), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(fmt_ok(DateTime::from_secs(0), TF::EpochSeconds), "0");

  // The fraction ".52" becomes 520,000,000 ns. RFC 3339 and epoch-seconds output drop trailing
  // zeros, so it prints back as .52, while HTTP date prints whole seconds only.
  auto d = DateTime::from_str("2019-12-16T23:48:18.52Z", TF::Rfc3339).value();
  EXPECT_EQ(d.subsec_nanos(), 520'000'000u);
  EXPECT_EQ(fmt_ok(d, TF::Rfc3339), "2019-12-16T23:48:18.52Z");
  EXPECT_EQ(fmt_ok(d, TF::HttpDate), "Mon, 16 Dec 2019 23:48:18 GMT");
  EXPECT_EQ(fmt_ok(d, TF::EpochSeconds), "1576540098.52");

  // RFC 3339 output keeps at most microsecond digits and trims trailing zeros: 500,000,000 ns
  // prints .5 and 1000 ns prints .000001. 999 ns is under one microsecond, so no fraction is
  // written at all.
  EXPECT_EQ(fmt_ok(DateTime::from_secs_and_nanos(1576540098, 500'000'000), TF::Rfc3339),
            "2019-12-16T23:48:18.5Z");
  EXPECT_EQ(fmt_ok(DateTime::from_secs_and_nanos(1576540098, 1000), TF::Rfc3339),
            "2019-12-16T23:48:18.000001Z");
  EXPECT_EQ(fmt_ok(DateTime::from_secs_and_nanos(1576540098, 999), TF::Rfc3339),
            "2019-12-16T23:48:18Z");
  // Half a second before 1970 is -0.5 in epoch seconds, as in its RFC 3339 text below.
  EXPECT_EQ(fmt_ok(DateTime::from_secs_and_nanos(-1, 500'000'000), TF::EpochSeconds), "-0.5");
  // This is stored as secs -2 plus 0.5 s, so the total is -2 + 0.5 = -1.5. The formatter has to
  // combine the floored second with the positive fraction to produce that text.
  EXPECT_EQ(fmt_ok(DateTime::from_secs_and_nanos(-2, 500'000'000), TF::EpochSeconds), "-1.5");
  EXPECT_EQ(fmt_ok(DateTime::from_secs_and_nanos(-1, 0), TF::EpochSeconds), "-1");
  // With secs at the int64 minimum plus 1 ns, the value is -9223372036854775808 + 0.000000001 =
  // -9223372036854775807.999999999. Negating the seconds alone would overflow int64 here.
  EXPECT_EQ(fmt_ok(DateTime::from_secs_and_nanos(std::numeric_limits<std::int64_t>::min(), 1),
                   TF::EpochSeconds),
            "-9223372036854775807.999999999");
  EXPECT_EQ(fmt_ok(DateTime::from_secs_and_nanos(-1, 500'000'000), TF::Rfc3339),
            "1969-12-31T23:59:59.5Z");
  // For an in-range value, to_string and debug_string both give the RFC 3339 text.
  EXPECT_EQ(DateTime::from_secs(0).to_string(), "1970-01-01T00:00:00Z");
  EXPECT_EQ(debug_string(DateTime::from_secs(0)), "1970-01-01T00:00:00Z");
}

TEST(DateTime, FarFutureAndYearZero) {
  // The last RFC 3339 instant round-trips with microsecond digits, while HTTP date drops the
  // fraction.
  auto far = DateTime::from_str("9999-12-31T23:59:59.999999Z", TF::Rfc3339).value();
  EXPECT_EQ(fmt_ok(far, TF::Rfc3339), "9999-12-31T23:59:59.999999Z");
  EXPECT_EQ(fmt_ok(far, TF::HttpDate), "Fri, 31 Dec 9999 23:59:59 GMT");
  // 253402300799 is the last second of year 9999; one second more lands in year 10000, which both
  // text formats reject.
  EXPECT_EQ(fmt_ok(DateTime::from_secs(253402300799), TF::EpochSeconds), "253402300799");

  auto y10000 = DateTime::from_secs(253402300800);
  // to_string puts the "date-time cannot be formatted since it is out of range: " prefix before
  // the message, while message() alone, checked for the HTTP date below, carries no prefix.
  EXPECT_EQ(y10000.fmt(TF::Rfc3339).error().to_string(),
            "date-time cannot be formatted since it is out of range: RFC-3339 timestamps support "
            "dates between 0001-01-01T00:00:00.000Z and 9999-12-31T23:59:59.999Z. timestamp was "
            "not in range");
  EXPECT_EQ(y10000.fmt(TF::HttpDate).error().message(),
            "HTTP dates support dates between Mon, 01 Jan 0001 00:00:00 GMT and Fri, 31 Dec 9999 "
            "23:59:59.999 GMT. timestamp was not in range");
  EXPECT_EQ(fmt_ok(y10000, TF::EpochSeconds), "253402300800");
  // When RFC 3339 cannot represent the value, to_string falls back to epoch seconds.
  EXPECT_EQ(y10000.to_string(), "253402300800");
  EXPECT_EQ(fmt_ok(DateTime::from_secs(std::numeric_limits<std::int64_t>::max()), TF::EpochSeconds),
            "9223372036854775807");

  // Year 0000 parses from RFC 3339 input, yet neither RFC 3339 nor HTTP date will format it, and
  // the two errors end with different reasons.
  auto y0 = DateTime::from_str("0000-06-01T00:00:00Z", TF::Rfc3339).value();
  EXPECT_TRUE(y0.fmt(TF::Rfc3339).error().message().ends_with("9999-12-31T23:59:59.999Z. "));
  EXPECT_TRUE(y0.fmt(TF::HttpDate)
                  .error()
                  .message()
                  .ends_with("GMT. HTTP dates cannot be before the year 0001"));
  auto y1 = DateTime::from_str("0001-01-01T00:00:00Z", TF::Rfc3339).value();
  EXPECT_EQ(fmt_ok(y1, TF::HttpDate), "Mon, 01 Jan 0001 00:00:00 GMT");
  // Year 1 is -62135596800 seconds. Converting it, or the far-future value, to the system clock
  // overflows in opposite directions, each with its own message.
  EXPECT_EQ(y1.secs(), -62135596800);
  EXPECT_EQ(y1.try_into_system_time().error().to_string(),
            "overflow occurred when subtracting duration from UNIX_EPOCH");
  EXPECT_EQ(far.try_into_system_time().error().to_string(),
            "overflow occurred when adding duration to UNIX_EPOCH");
}

TEST(DateTime, Rfc3339Input) {
  // Plain Rfc3339 rejects any offset, while Rfc3339WithOffset accepts one and normalises to UTC,
  // so 23:48:18+01:00 becomes 22:48:18Z.
  EXPECT_EQ(parse_err("2019-12-16T23:48:18+01:00", TF::Rfc3339),
            "invalid date-time: Forgel does not support timezone offsets in RFC-3339 date times");
  auto off = DateTime::from_str("2019-12-16T23:48:18+01:00", TF::Rfc3339WithOffset).value();
  EXPECT_EQ(fmt_ok(off, TF::Rfc3339), "2019-12-16T22:48:18Z");
  // Date and time must be separated by T, in either case: a space fails, while a lower-case t
  // parses.
  EXPECT_EQ(parse_err("2019-12-16 23:48:18Z", TF::Rfc3339),
            "invalid date-time: RFC-3339 only allows `T` as a separator for date-time values");
  EXPECT_TRUE(DateTime::from_str("2019-12-16t23:48:18Z", TF::Rfc3339));
  // Empty input gets the same offset message as an actual offset.
  EXPECT_EQ(parse_err("", TF::Rfc3339),
            "invalid date-time: Forgel does not support timezone offsets in RFC-3339 date times");
  // An out-of-range month fails while the component is parsed, but Feb 30 fails later with a
  // day-range message, so the two errors differ.
  EXPECT_EQ(parse_err("2019-13-16T23:48:18Z", TF::Rfc3339),
            "invalid date-time: invalid RFC-3339 date-time: the 'month' component could not be "
            "parsed");
  EXPECT_EQ(parse_err("2019-02-30T23:48:18Z", TF::Rfc3339),
            "invalid date-time: invalid RFC-3339 date-time: day was not in range");
  EXPECT_EQ(parse_err("2019/12-16T23:48:18Z", TF::Rfc3339),
            "invalid date-time: invalid RFC-3339 date-time: a character literal was not valid");
  // Anything after the final Z counts as trailing characters.
  EXPECT_EQ(parse_err("2019-12-16T23:48:18ZZ", TF::Rfc3339),
            "invalid date-time: invalid RFC-3339 date-time: unexpected trailing characters; the "
            "end of input was expected");
  // Nine fraction digits keep full nanosecond precision.
  auto frac = DateTime::from_str("2019-12-16T23:48:18.123456789Z", TF::Rfc3339).value();
  EXPECT_EQ(frac.subsec_nanos(), 123456789u);
}

TEST(DateTime, HttpDateInput) {
  // HTTP date input accepts a one-digit fractional second, and leading or trailing spaces, as the
  // next case shows.
  auto d = DateTime::from_str("Mon, 16 Dec 2019 23:48:18.5 GMT", TF::HttpDate).value();
  EXPECT_EQ(d.subsec_nanos(), 500'000'000u);
  EXPECT_EQ(d.secs(), 1576540098);
  EXPECT_EQ(DateTime::from_str("  Mon, 16 Dec 2019 23:48:18 GMT ", TF::HttpDate).value().secs(),
            1576540098);
  // A space after the seconds ends the time: the characters up to " GMT" are not read.
  EXPECT_EQ(DateTime::from_str("Mon, 16 Dec 2019 23:48:18 0 GMT", TF::HttpDate).value().secs(),
            1576540098);
  // A four-digit fraction fails the shape check, while ".5" above parses.
  EXPECT_EQ(parse_err("Mon, 16 Dec 2019 23:48:18.5000 GMT", TF::HttpDate),
            "invalid date-time: incorrectly shaped string");
  // The month error quotes the raw field, including its surrounding spaces.
  EXPECT_EQ(parse_err("Mon, 16 Foo 2019 23:48:18 GMT", TF::HttpDate),
            "invalid date-time: invalid month:  Foo ");
  EXPECT_EQ(parse_err("Mon, 16 Dec 2019 25:00:00 GMT", TF::HttpDate),
            "invalid date-time: time components are out of range: hour was not in range");
  EXPECT_EQ(parse_err("Mon, 30 Feb 2019 20:00:00 GMT", TF::HttpDate),
            "invalid date-time: date components are out of range: day was not in range");
  // A non-digit in a time field gives the bare int-parse message, without the "invalid date-time"
  // prefix.
  EXPECT_EQ(parse_err("Mon, 16 Dec 2019 2x:00:00 GMT", TF::HttpDate), "failed to parse int");
  EXPECT_EQ(parse_err("Mon, 16 Dec 2019 23:48:18 GMT\xc3\xa9", TF::HttpDate),
            "invalid date-time: date-time must be ASCII");
}

TEST(DateTime, EpochSecondsInput) {
  // Each of these fails with the same int-parse error: a missing digit on either side of the dot,
  // a lone sign, empty input, or non-digits.
  for (std::string_view bad : {"1.", ".5", "+", "", "1.x", "abc"}) {
    EXPECT_EQ(parse_err(bad, TF::EpochSeconds), "failed to parse int") << bad;
  }
  // A sign inside the fraction gets the epoch-seconds message instead.
  EXPECT_EQ(parse_err("1.-5", TF::EpochSeconds),
            "invalid date-time: invalid epoch-seconds timestamp");
  // More than nine fraction digits are rejected, not rounded.
  EXPECT_EQ(parse_err("1.0000000001", TF::EpochSeconds),
            "invalid date-time: decimal is longer than 9 digits");
  EXPECT_EQ(DateTime::from_str("1.5", TF::EpochSeconds).value(),
            DateTime::from_secs_and_nanos(1, 500'000'000));
  // A negative text's fraction counts towards the past; the text reads back as it was written.
  EXPECT_EQ(DateTime::from_str("-1.5", TF::EpochSeconds).value(),
            DateTime::from_secs_and_nanos(-2, 500'000'000));
  // "-0.5" floors to secs -1 plus 500,000,000 ns, giving -1 + 0.5 = -0.5.
  EXPECT_EQ(DateTime::from_str("-0.5", TF::EpochSeconds).value(),
            DateTime::from_secs_and_nanos(-1, 500'000'000));
  // A negative fraction round-trips to the same text.
  EXPECT_EQ(DateTime::from_str("-0.25", TF::EpochSeconds).value().fmt(TF::EpochSeconds).value(),
            "-0.25");
  // Flooring this value would need a whole second below the int64 minimum, so it cannot be stored,
  // and it reports the int-parse error.
  EXPECT_EQ(parse_err("-9223372036854775808.5", TF::EpochSeconds), "failed to parse int");
  auto e = DateTime::from_str("x", TF::EpochSeconds).error();
  // The debug form names the error kind only.
  EXPECT_EQ(debug_string(e), "DateTimeParseError { kind: IntParseError }");
}

TEST(DateTime, Conversions) {
  // from_secs_f64 floors negatives the same way: -1.5 gives secs -2 plus 500,000,000 ns.
  EXPECT_EQ(DateTime::from_secs_f64(-1.5), DateTime::from_secs_and_nanos(-2, 500'000'000));
  // NaN maps to the epoch, and 1e300 saturates at the int64 maximum second.
  EXPECT_EQ(DateTime::from_secs_f64(std::nan("")), DateTime::from_secs(0));
  EXPECT_EQ(DateTime::from_secs_f64(1e300).secs(), std::numeric_limits<std::int64_t>::max());
  // -1500 ms floors to -2 s plus 500 ms.
  EXPECT_EQ(DateTime::from_millis(-1500), DateTime::from_secs_and_nanos(-2, 500'000'000));
  // At the ends of the range, where multiplying the seconds back overflows.
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // Dividing -9223372036854775808 ms by 1000 and flooring gives -9223372036854776 s, which is
  // -9223372036854776000 ms; the remainder is -9223372036854775808 - (-9223372036854776000) = 192
  // ms.
  EXPECT_EQ(DateTime::from_millis(kMin),
            DateTime::from_secs_and_nanos(-9'223'372'036'854'776, 192'000'000));
  // -9223372036854775.001 s floors to -9223372036854776 s, and -9223372036854775001 +
  // 9223372036854776000 leaves 999 ms.
  EXPECT_EQ(DateTime::from_millis(-9'223'372'036'854'775'001),
            DateTime::from_secs_and_nanos(-9'223'372'036'854'776, 999'000'000));
  // 9223372036854775807 ms splits into 9223372036854775 s and 807 ms.
  EXPECT_EQ(DateTime::from_millis(kMax),
            DateTime::from_secs_and_nanos(9'223'372'036'854'775, 807'000'000));
  EXPECT_EQ(DateTime::from_fractional_secs(5, 0.25), DateTime::from_secs_and_nanos(5, 250'000'000));
  // -500 ms on the system clock maps to secs -1 plus 500,000,000 ns, and the next line converts
  // that back to the same time_point.
  auto before = std::chrono::system_clock::time_point(std::chrono::milliseconds(-500));
  EXPECT_EQ(DateTime::from_system_time(before), DateTime::from_secs_and_nanos(-1, 500'000'000));
  EXPECT_EQ(DateTime::from_secs_and_nanos(-1, 500'000'000).try_into_system_time().value(), before);
  EXPECT_EQ(debug_string(ConversionError("x")), R"(ConversionError("x"))");
}

}  // namespace
}  // namespace forgel
