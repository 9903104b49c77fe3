/*
 * Converts the DateTime instant (signed seconds plus nanoseconds) to and from its RFC 3339,
 * HTTP-date and epoch-seconds text, and to and from milliseconds, nanoseconds, doubles and the
 * system clock. Formatting first normalizes the pair, then breaks the seconds into a proleptic
 * Gregorian date and time of day with civil_from_days and break_down, and writes fixed-width
 * fields. Parsing reads fields by position or with a small cursor parser, checks ranges, and turns
 * the date back into seconds with days_from_civil. Failures come back as std::expected errors
 * whose display and debug text is also built here, except that from_nanos and from_fractional_secs
 * stop through invariant_failed.
 */
#include "sdk/forgel-types/date_time.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include "sdk/forgel-types/type_erased.h"

namespace forgel {

namespace {

constexpr std::int64_t kNanosPerSec = 1'000'000'000;
// Both formatters refuse normalized seconds outside this pair; the upper bound is exclusive, so
// the last second that can be written is the final second of year 9999.
constexpr std::int64_t kMinCalendarSecs = -377'705'116'800;  // -9999-01-01T00:00:00Z
constexpr std::int64_t kMaxCalendarSecs = 253'402'300'800;   // 10000-01-01T00:00:00Z (excluded)
constexpr std::string_view kRangeText = "timestamp was not in range";

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Counts the year from March so that the leap day falls at the very end; January and February
  // are moved to the previous year.
  y -= m <= 2;
  // Floor division for negative years: y = -1 gives (-1 - 399) / 400 = -1, not 0.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the year counted from March 1: March 1 gives (0 + 2) / 5 + 0 = 0, and April 1 gives
  // (153 + 2) / 5 = 31.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 Gregorian years has 146097 days, and 719468 moves the origin from March 1 of
  // year 0 to 1970-01-01. Check: 1970-01-01 gives y = 1969, era 4, yoe 369, doy 306, doe 135080,
  // and 4 * 146097 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Inverse of days_from_civil: z counts days since 1970-01-01, and the result is a year, a month in
// 1..12 and a day in 1..31.
Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Removes the leap days that come before doe, so dividing by 365 gives the year of the era
  // (0..399).
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // Months 1 and 2 were counted in the previous March-based year, so they move forward one year
  // here.
  return {y + (m <= 2), m, d};
}

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1..12, because it indexes kDays directly.
unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Rounds toward negative infinity: floor_div(-1, 86400) is -1, while plain division gives 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

struct Normalized {
  std::int64_t s;
  std::uint32_t n;
};

// Carries nanos of 10^9 or more into the seconds and keeps the remainder non-negative. The 128-bit
// product avoids overflow. Example: (5, 1'500'000'000) becomes (6, 500'000'000).
Normalized normalize(std::int64_t seconds, std::uint32_t nanos) {
  __int128 total = static_cast<__int128>(seconds) * kNanosPerSec + nanos;
  __int128 s = total / kNanosPerSec;
  __int128 n = total % kNanosPerSec;
  if (n < 0) {
    n += kNanosPerSec;
    --s;
  }
  return {static_cast<std::int64_t>(s), static_cast<std::uint32_t>(n)};
}

// Pads the decimal text of v with leading zeros up to width; longer values are written in full.
void put_digits(std::string& out, std::int64_t v, int width) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  int len = static_cast<int>(r.ptr - buf);
  for (int i = len; i < width; ++i) out.push_back('0');
  out.append(buf, r.ptr);
}

struct Broken {
  Civil date;
  unsigned hour, minute, second;
  unsigned weekday;  // 0 = Monday
};

// Because days comes from floor division, rem stays in 0..86399 for negative s too. s = -1 gives
// days -1 and rem 86399, the last second of the day before the epoch.
Broken break_down(std::int64_t s) {
  std::int64_t days = floor_div(s, 86400);
  std::int64_t rem = s - days * 86400;
  Broken b{};
  b.date = civil_from_days(days);
  b.hour = static_cast<unsigned>(rem / 3600);
  b.minute = static_cast<unsigned>(rem % 3600 / 60);
  b.second = static_cast<unsigned>(rem % 60);
  // 1970-01-01 was a Thursday (3 with Monday = 0).
  b.weekday = static_cast<unsigned>(((days % 7) + 7 + 3) % 7);
  return b;
}

// Writes YYYY-MM-DDTHH:MM:SS[.ffffff]Z in UTC, or returns a DateTimeFormatError when the year is
// not 1..9999.
std::expected<std::string, DateTimeFormatError> format_rfc3339(std::int64_t seconds,
                                                               std::uint32_t nanos) {
  static constexpr std::string_view kMsg =
      "RFC-3339 timestamps support dates between 0001-01-01T00:00:00.000Z and "
      "9999-12-31T23:59:59.999Z. ";
  auto [s, n] = normalize(seconds, nanos);
  if (s < kMinCalendarSecs || s >= kMaxCalendarSecs) {
    return std::unexpected(DateTimeFormatError(std::string(kMsg) + std::string(kRangeText)));
  }
  Broken b = break_down(s);
  // The range check above still lets years down to -9999 through, and those cannot be written in
  // four digits.
  if (b.date.year < 1) return std::unexpected(DateTimeFormatError(std::string(kMsg)));
  std::string out;
  // 33 is enough for the longest output: 19 date-time characters, a dot, six digits and Z.
  out.reserve(33);
  put_digits(out, b.date.year, 4);
  out.push_back('-');
  put_digits(out, b.date.month, 2);
  out.push_back('-');
  put_digits(out, b.date.day, 2);
  out.push_back('T');
  put_digits(out, b.hour, 2);
  out.push_back(':');
  put_digits(out, b.minute, 2);
  out.push_back(':');
  put_digits(out, b.second, 2);
  // Only whole microseconds are written. Anything below a microsecond is dropped, so n = 999
  // writes no fraction at all.
  std::uint32_t micros = n / 1000;
  if (micros != 0) {
    out.push_back('.');
    std::uint32_t div = 100000;
    std::uint32_t rest = micros;
    // Writes digits from the 100000 place and stops once the rest is zero, which trims trailing
    // zeros: micros 120000 writes 1, then 2 with rest 0, giving ".12".
    while (rest != 0) {
      out.push_back(static_cast<char>('0' + rest / div));
      rest %= div;
      div /= 10;
    }
  }
  out.push_back('Z');
  return out;
}

constexpr std::string_view kWeekdays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Writes "Www, DD Mon YYYY HH:MM:SS GMT". The sub-second part is not written, even though the
// range text names milliseconds.
std::expected<std::string, DateTimeFormatError> format_http_date(std::int64_t seconds,
                                                                 std::uint32_t nanos) {
  static constexpr std::string_view kMsg =
      "HTTP dates support dates between Mon, 01 Jan 0001 00:00:00 GMT and Fri, 31 Dec 9999 "
      "23:59:59.999 GMT. ";
  auto [s, n] = normalize(seconds, nanos);
  if (s < kMinCalendarSecs || s >= kMaxCalendarSecs) {
    return std::unexpected(DateTimeFormatError(std::string(kMsg) + std::string(kRangeText)));
  }
  Broken b = break_down(s);
  if (b.date.year < 1) {
    return std::unexpected(
        DateTimeFormatError(std::string(kMsg) + "HTTP dates cannot be before the year 0001"));
  }
  std::string out;
  // The fixed layout is exactly 29 characters.
  out.reserve(29);
  // break_down numbers weekdays from Monday = 0, which matches the order of kWeekdays.
  out += kWeekdays[b.weekday];
  out += ", ";
  put_digits(out, b.date.day, 2);
  out.push_back(' ');
  out += kMonths[b.date.month - 1];
  out.push_back(' ');
  put_digits(out, b.date.year, 4);
  out.push_back(' ');
  put_digits(out, b.hour, 2);
  out.push_back(':');
  put_digits(out, b.minute, 2);
  out.push_back(':');
  put_digits(out, b.second, 2);
  out += " GMT";
  return out;
}

// The instant's own value: half a second before 1970 (seconds -1, nanos 500,000,000) is -0.5,
// as every reader of the text takes it, not the pair's parts side by side ("-1.5").
std::string format_epoch_seconds(std::int64_t seconds, std::uint32_t nanos) {
  // Works on the whole instant in nanoseconds, so the sign applies to the fraction as well as to
  // the seconds.
  const __int128 total = static_cast<__int128>(seconds) * kNanosPerSec + nanos;
  const bool negative = total < 0;
  const unsigned __int128 magnitude =
      negative ? -static_cast<unsigned __int128>(total) : static_cast<unsigned __int128>(total);
  std::string out = negative ? "-" : "";
  const auto per_sec = static_cast<unsigned __int128>(kNanosPerSec);
  out += std::to_string(static_cast<std::uint64_t>(magnitude / per_sec));
  const auto frac_nanos = static_cast<std::uint32_t>(magnitude % per_sec);
  if (frac_nanos == 0) return out;
  std::string frac = std::to_string(frac_nanos);
  // Pads to nine digits and trims trailing zeros: total -500'000'000 gives whole 0 and frac
  // "500000000" trimmed to "5", so the text is "-0.5".
  frac.insert(0, 9 - frac.size(), '0');
  while (frac.back() == '0') frac.pop_back();
  out.push_back('.');
  out += frac;
  return out;
}

// Shorthand for an Invalid-kind parse error carrying message m.
DateTimeParseError invalid(std::string m) { return DateTimeParseError::invalid(std::move(m)); }

// An optional sign followed by decimal digits (Rust's integer grammar).
template <class T>
std::optional<T> parse_int(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
  }
  if (neg && std::is_unsigned_v<T>) {
    // "-0" style input is still refused for unsigned targets.
    return std::nullopt;
  }
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  using W = std::conditional_t<std::is_signed_v<T>, __int128, unsigned __int128>;
  W v = 0;
  // For negative input the limit is the magnitude of the minimum. For int16 that is 32768, so
  // "-32768" is accepted and "32768" is refused.
  const W limit = neg ? -static_cast<W>(std::numeric_limits<T>::min())
                      : static_cast<W>(std::numeric_limits<T>::max());
  for (char c : s) {
    v = v * 10 + (c - '0');
    if (v > limit) return std::nullopt;
  }
  return static_cast<T>(neg ? -v : v);
}

// RFC 3339 date-time grammar: full-date "T" time [fraction] ("Z" / offset).
class Rfc3339Parser {
 public:
  // Holds only a view, so the text must outlive the parser. pos_ is the cursor that every helper
  // advances.
  explicit Rfc3339Parser(std::string_view s) : s_(s) {}

  // Reads each field in grammar order and returns the first failure as message text. The day is
  // first checked only against 1..31; it is checked against the actual month after the whole input
  // has been consumed.
  std::expected<DateTime, std::string> parse() {
    auto year = digits(4, "year");
    if (!year) return std::unexpected(year.error());
    if (!literal('-')) return std::unexpected(std::string(kLiteral));
    auto month = digits(2, "month");
    if (!month) return std::unexpected(month.error());
    if (*month < 1 || *month > 12) return std::unexpected(component("month"));
    if (!literal('-')) return std::unexpected(std::string(kLiteral));
    auto day = digits(2, "day");
    if (!day) return std::unexpected(day.error());
    if (*day < 1 || *day > 31) return std::unexpected(component("day"));
    if (!literal('T') && !literal('t')) return std::unexpected(std::string(kLiteral));
    auto hour = digits(2, "hour");
    if (!hour) return std::unexpected(hour.error());
    if (*hour > 23) return std::unexpected(component("hour"));
    if (!literal(':')) return std::unexpected(std::string(kLiteral));
    auto minute = digits(2, "minute");
    if (!minute) return std::unexpected(minute.error());
    if (*minute > 59) return std::unexpected(component("minute"));
    if (!literal(':')) return std::unexpected(std::string(kLiteral));
    auto second = digits(2, "second");
    if (!second) return std::unexpected(second.error());
    // Second 60 is refused, so leap seconds cannot be parsed.
    if (*second > 59) return std::unexpected(component("second"));
    std::uint32_t nanos = 0;
    if (literal('.')) {
      int count = 0;
      // Any number of fraction digits is accepted, but only the first nine are kept. The scaling
      // below pads short fractions: ".5" gives 5, then 500'000'000.
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') {
        if (count < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(s_[pos_] - '0');
        ++count;
        ++pos_;
      }
      // A dot with no digit after it is an error.
      if (count == 0) return std::unexpected(component("subsecond"));
      for (int i = count; i < 9; ++i) nanos *= 10;
    }
    std::int64_t offset = 0;
    if (literal('Z') || literal('z')) {
      offset = 0;
    } else if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) {
      bool neg = s_[pos_] == '-';
      ++pos_;
      auto oh = digits(2, "offset hour");
      if (!oh) return std::unexpected(oh.error());
      if (*oh > 23) return std::unexpected(component("offset hour"));
      if (!literal(':')) return std::unexpected(std::string(kLiteral));
      auto om = digits(2, "offset minute");
      if (!om) return std::unexpected(om.error());
      if (*om > 59) return std::unexpected(component("offset minute"));
      // "+05:30" gives 19800. It is subtracted from the local seconds below, so 10:00+02:00
      // becomes 08:00 UTC.
      offset = (*oh * 3600 + *om * 60) * (neg ? -1 : 1);
    } else {
      // Neither Z nor a sign: the error names the offset hour, the first missing part.
      return std::unexpected(component("offset hour"));
    }
    if (pos_ != s_.size()) {
      return std::unexpected(
          std::string("unexpected trailing characters; the end of input was expected"));
    }
    // Catches days that do not exist in their month, such as February 29 in a year that is not a
    // leap year.
    if (static_cast<unsigned>(*day) > days_in_month(*year, static_cast<unsigned>(*month))) {
      return std::unexpected(std::string("day was not in range"));
    }
    std::int64_t days =
        days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day));
    // The year is four unsigned digits (0..9999), so this sum stays well within int64.
    std::int64_t secs = days * 86400 + *hour * 3600 + *minute * 60 + *second - offset;
    return DateTime::from_secs_and_nanos(secs, nanos);
  }

 private:
  static constexpr std::string_view kLiteral = "a character literal was not valid";
  static std::string component(std::string_view name) {
    return "the '" + std::string(name) + "' component could not be parsed";
  }
  // Consumes the character only when it matches, so a caller can try alternatives, as with T or t.
  bool literal(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  // Requires exactly n ASCII digits with no sign. On failure pos_ is left where it was.
  std::expected<std::int64_t, std::string> digits(int n, std::string_view name) {
    if (pos_ + n > s_.size()) return std::unexpected(component(name));
    std::int64_t v = 0;
    for (int i = 0; i < n; ++i) {
      char c = s_[pos_ + i];
      if (c < '0' || c > '9') return std::unexpected(component(name));
      v = v * 10 + (c - '0');
    }
    pos_ += n;
    return v;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

std::expected<DateTime, DateTimeParseError> parse_rfc3339(std::string_view s, bool allow_offset) {
  // Without offsets the text must end in an uppercase Z, so a trailing lowercase z is refused here
  // even though Rfc3339Parser would accept it.
  if (!allow_offset && (s.empty() || s.back() != 'Z')) {
    return std::unexpected(
        invalid("Forgel does not support timezone offsets in RFC-3339 date times"));
  }
  // Checks the character after YYYY-MM-DD before the full parse, so that a space separator gets
  // this specific message rather than a generic literal error.
  if (s.size() >= 11 && s[10] != 'T' && s[10] != 't') {
    return std::unexpected(invalid("RFC-3339 only allows `T` as a separator for date-time values"));
  }
  auto r = Rfc3339Parser(s).parse();
  if (!r) return std::unexpected(invalid("invalid RFC-3339 date-time: " + r.error()));
  return *r;
}

std::expected<DateTime, DateTimeParseError> parse_http_date(std::string_view s) {
  // Rejecting non-ASCII bytes means that the byte offsets used below are character offsets.
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80)
      return std::unexpected(invalid("date-time must be ASCII"));
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' ||
                        s.front() == '\r' || s.front() == '\f' || s.front() == '\v'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' ||
                        s.back() == '\r' || s.back() == '\f' || s.back() == '\v'))
    s.remove_suffix(1);
  const auto shape = [] { return std::unexpected(invalid("incorrectly shaped string")); };
  // The layout "Www, DD Mon YYYY HH:MM:SS GMT" has 29 characters, and up to four more allow a
  // ".sss" fraction. The separators at 16, 19 and 22 are checked here; the remaining positions are
  // checked by the field parsers.
  if (s.size() < 29 || s.size() > 33 || !s.ends_with(" GMT") || s[16] != ' ' || s[19] != ':' ||
      s[22] != ':') {
    return shape();
  }
  std::uint32_t nanos = 0;
  if (s[25] == '.') {
    // The fraction is whatever lies between the dot at 25 and " GMT". A bare dot leaves it empty,
    // and parse_int then refuses it.
    std::string_view frac = s.substr(26, s.size() - 4 - 26);
    if (frac.size() > 3) return shape();
    auto v = parse_int<std::uint32_t>(frac);
    if (!v) return std::unexpected(DateTimeParseError::int_parse());
    // Indexed by digit count, so ".5" gives 5 * 100'000'000 and ".123" gives 123 * 1'000'000.
    static constexpr std::uint32_t kScale[] = {0, 100'000'000, 10'000'000, 1'000'000};
    nanos = *v * kScale[frac.size()];
  } else if (s[25] != ' ') {
    // A space ends the time; what stands between it and " GMT" is not read.
    return shape();
  }
  // Hour, minute and second sit at fixed offsets 17, 20 and 23.
  auto hour = parse_int<std::uint8_t>(s.substr(17, 2));
  auto minute = parse_int<std::uint8_t>(s.substr(20, 2));
  auto second = parse_int<std::uint8_t>(s.substr(23, 2));
  if (!hour || !minute || !second) return std::unexpected(DateTimeParseError::int_parse());
  const auto range = [](std::string_view name) {
    return std::unexpected(
        invalid("time components are out of range: " + std::string(name) + " was not in range"));
  };
  if (*hour > 23) return range("hour");
  if (*minute > 59) return range("minute");
  if (*second > 59) return range("second");
  if (nanos >= kNanosPerSec) return range("nanosecond");
  unsigned month = 0;
  // The month name must sit between the spaces at 7 and 11. If no name matches, month stays 0.
  if (s[7] == ' ' && s[11] == ' ') {
    for (unsigned i = 0; i < 12; ++i)
      if (s.substr(8, 3) == kMonths[i]) month = i + 1;
  }
  if (month == 0) return std::unexpected(invalid("invalid month: " + std::string(s.substr(7, 5))));
  // The four characters at 12 may include a sign, so the year is parsed as signed and then bounded
  // to ±9999.
  auto year = parse_int<std::int16_t>(s.substr(12, 4));
  auto day = parse_int<std::uint8_t>(s.substr(5, 2));
  if (!year || !day) return std::unexpected(DateTimeParseError::int_parse());
  if (*year < -9999 || *year > 9999) {
    return std::unexpected(invalid("date components are out of range: year was not in range"));
  }
  if (*day < 1 || *day > days_in_month(*year, month)) {
    return std::unexpected(invalid("date components are out of range: day was not in range"));
  }
  std::int64_t days = days_from_civil(*year, month, *day);
  // HTTP dates are always GMT, so no offset is applied.
  return DateTime::from_secs_and_nanos(days * 86400 + *hour * 3600 + *minute * 60 + *second, nanos);
}

std::expected<DateTime, DateTimeParseError> parse_epoch_seconds(std::string_view s) {
  // Splits at the first dot. When there is no dot, substr takes the whole text and find returns
  // npos.
  auto dot = s.find('.');
  std::string_view whole = s.substr(0, dot);
  auto secs = parse_int<std::int64_t>(whole);
  if (!secs) return std::unexpected(DateTimeParseError::int_parse());
  if (dot == std::string_view::npos) return DateTime::from_secs(*secs);
  std::string_view frac = s.substr(dot + 1);
  // "5." with an empty fraction is refused.
  if (frac.empty()) return std::unexpected(DateTimeParseError::int_parse());
  if (frac[0] == '+' || frac[0] == '-') {
    return std::unexpected(invalid("invalid epoch-seconds timestamp"));
  }
  // Nine digits is the nanosecond limit; longer fractions are refused rather than truncated.
  if (frac.size() > 9) return std::unexpected(invalid("decimal is longer than 9 digits"));
  std::uint32_t nanos = 0;
  for (char c : frac) {
    if (c < '0' || c > '9') return std::unexpected(DateTimeParseError::int_parse());
    nanos = nanos * 10 + static_cast<std::uint32_t>(c - '0');
  }
  for (std::size_t i = frac.size(); i < 9; ++i) nanos *= 10;
  // The fraction has the sign of the whole text: -1.5 is a second and a half before 1970, and
  // -0.5 half a second before it.
  if (!whole.empty() && whole.front() == '-' && nanos != 0) {
    // secs - 1 would overflow at the minimum value.
    if (*secs == std::numeric_limits<std::int64_t>::min()) {
      return std::unexpected(DateTimeParseError::int_parse());
    }
    // "-1.5" gives secs -1 and fraction 500'000'000, which is stored as (-2, 500'000'000), one and
    // a half seconds before the epoch.
    return DateTime::from_secs_and_nanos(*secs - 1,
                                         static_cast<std::uint32_t>(kNanosPerSec) - nanos);
  }
  return DateTime::from_secs_and_nanos(*secs, nanos);
}

}  // namespace

// The message is shown only for the Invalid kind; integer failures carry an empty message.
void DateTimeParseError::fmt_display(std::string& out) const {
  if (kind_ == Kind::Invalid) {
    out += "invalid date-time: ";
    out += message_;
  } else {
    out += "failed to parse int";
  }
}

// KindView wraps the error so that field_erased can take an untyped pointer together with a
// matching function. The output looks like DateTimeParseError { kind: Invalid("...") }.
void DateTimeParseError::fmt_debug(DebugFormatter& f) const {
  struct KindView {
    const DateTimeParseError& e;
  };
  struct KindFmt {
    static void fmt(const void* p, DebugFormatter& f) {
      const auto& e = static_cast<const KindView*>(p)->e;
      if (e.kind() == Kind::Invalid) {
        DebugTuple(f, "Invalid").field(e.message()).finish();
      } else {
        f.write("IntParseError");
      }
    }
  };
  KindView v{*this};
  DebugStruct(f, "DateTimeParseError").field_erased("kind", &v, &KindFmt::fmt).finish();
}

void DateTimeFormatError::fmt_display(std::string& out) const {
  out += "date-time cannot be formatted since it is out of range: ";
  out += message_;
}

// The same erased-field pattern, giving DateTimeFormatError { kind: OutOfRange("...") }.
void DateTimeFormatError::fmt_debug(DebugFormatter& f) const {
  struct KindView {
    const std::string& m;
  };
  struct KindFmt {
    static void fmt(const void* p, DebugFormatter& f) {
      DebugTuple(f, "OutOfRange").field(static_cast<const KindView*>(p)->m).finish();
    }
  };
  KindView v{message_};
  DebugStruct(f, "DateTimeFormatError").field_erased("kind", &v, &KindFmt::fmt).finish();
}

void ConversionError::fmt_debug(DebugFormatter& f) const {
  DebugTuple(f, "ConversionError").field(message_).finish();
}

// Splits milliseconds with floor semantics: ms = -1 gives s = -1, and rem -1 becomes 999, so nanos
// is 999'000'000.
DateTime DateTime::from_millis(std::int64_t ms) {
  std::int64_t s = floor_div(ms, 1000);
  // The remainder straight from `%`: `s * 1000` overflows near the lowest values.
  std::int64_t rem = ms % 1000;
  if (rem < 0) rem += 1000;
  return from_secs_and_nanos(s, static_cast<std::uint32_t>(rem) * 1'000'000);
}

// Splits with floor semantics, as normalize does: -1 ns becomes (-1, 999'999'999). It stops
// through invariant_failed when the seconds do not fit in int64.
DateTime DateTime::from_nanos(__int128 nanos) {
  __int128 s = nanos / kNanosPerSec;
  __int128 n = nanos % kNanosPerSec;
  if (n < 0) {
    n += kNanosPerSec;
    --s;
  }
  if (s > std::numeric_limits<std::int64_t>::max() ||
      s < std::numeric_limits<std::int64_t>::min()) {
    invariant_failed("given epoch nanos are too large to fit into a DateTime");
  }
  return from_secs_and_nanos(static_cast<std::int64_t>(s), static_cast<std::uint32_t>(n));
}

namespace {
// NaN maps to 0, and values at or beyond the int64 range clamp to its ends.
std::int64_t saturating_i64(double x) {
  if (std::isnan(x)) return 0;
  if (x >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (x <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(x);
}
// NaN and values that are not positive map to 0; large values clamp to the uint32 maximum.
std::uint32_t saturating_u32(double x) {
  if (std::isnan(x) || x <= 0) return 0;
  if (x >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(x);
}
}  // namespace

// Keeps the nanoseconds non-negative by flooring: x = -1.25 gives fl = -2 and fraction 0.75, so
// the result is (-2, 750'000'000).
DateTime DateTime::from_secs_f64(double x) {
  double fl = std::floor(x);
  std::int64_t s = saturating_i64(fl);
  std::uint32_t n = saturating_u32((x - fl) * 1e9);
  // Rounding in (x - fl) * 1e9 can produce exactly 10^9; this carries it into the seconds.
  if (n == kNanosPerSec) return from_secs_and_nanos(s + 1, 0);
  if (n > kNanosPerSec) n = kNanosPerSec - 1;  // unreachable for finite x; keeps the invariant
  return from_secs_and_nanos(s, n);
}

// fraction is scaled to nanoseconds: 0.25 gives 250'000'000. Negative fractions clamp to 0, and
// results above 10^9 stop through invariant_failed.
DateTime DateTime::from_fractional_secs(std::int64_t seconds, double fraction) {
  std::uint32_t n = saturating_u32(fraction * 1e9);
  if (n == kNanosPerSec) return from_secs_and_nanos(seconds + 1, 0);
  if (n > kNanosPerSec) invariant_failed(std::to_string(n) + " is > 1_000_000_000");
  return from_secs_and_nanos(seconds, n);
}

// The nanosecond count is an int64, so from_nanos never reaches its overflow stop from here.
DateTime DateTime::from_system_time(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return from_nanos(ns);
}

// The conversion goes through int64 nanoseconds, which limits it to about ±292 years around 1970.
// Outside that range it returns the add or subtract overflow error, depending on the sign.
std::expected<std::chrono::system_clock::time_point, ConversionError>
DateTime::try_into_system_time() const {
  using std::chrono::nanoseconds;
  __int128 total = static_cast<__int128>(seconds_) * kNanosPerSec + nanos_;
  if (total > std::numeric_limits<std::int64_t>::max()) {
    return std::unexpected(ConversionError("overflow occurred when adding duration to UNIX_EPOCH"));
  }
  if (total < std::numeric_limits<std::int64_t>::min()) {
    return std::unexpected(
        ConversionError("overflow occurred when subtracting duration from UNIX_EPOCH"));
  }
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          nanoseconds(static_cast<std::int64_t>(total))));
}

// The nanoseconds are truncated to whole milliseconds toward zero: (-1, 500'000'000) gives -1000 +
// 500 = -500.
std::expected<std::int64_t, ConversionError> DateTime::to_millis() const {
  __int128 ms = static_cast<__int128>(seconds_) * 1000 + nanos_ / 1'000'000;
  if (ms > std::numeric_limits<std::int64_t>::max() ||
      ms < std::numeric_limits<std::int64_t>::min()) {
    return std::unexpected(
        ConversionError("DateTime value too large to fit into i64 epoch millis"));
  }
  return static_cast<std::int64_t>(ms);
}

// Both RFC 3339 variants write the same UTC text ending in Z; offsets matter only when parsing.
std::expected<std::string, DateTimeFormatError> DateTime::fmt(TimestampFormat format) const {
  switch (format) {
    case TimestampFormat::Rfc3339:
    case TimestampFormat::Rfc3339WithOffset:
      return format_rfc3339(seconds_, nanos_);
    case TimestampFormat::HttpDate:
      return format_http_date(seconds_, nanos_);
    case TimestampFormat::EpochSeconds:
      return format_epoch_seconds(seconds_, nanos_);
  }
  // Reached only for a value outside the enumerators.
  return format_epoch_seconds(seconds_, nanos_);
}

// Rfc3339 requires a trailing Z, while Rfc3339WithOffset also accepts ±HH:MM.
std::expected<DateTime, DateTimeParseError> DateTime::from_str(std::string_view text,
                                                               TimestampFormat format) {
  switch (format) {
    case TimestampFormat::Rfc3339:
      return parse_rfc3339(text, false);
    case TimestampFormat::Rfc3339WithOffset:
      return parse_rfc3339(text, true);
    case TimestampFormat::HttpDate:
      return parse_http_date(text);
    case TimestampFormat::EpochSeconds:
      return parse_epoch_seconds(text);
  }
  return parse_epoch_seconds(text);
}

// The epoch-seconds fallback covers years outside 1..9999, which format_rfc3339 refuses.
std::string DateTime::to_string() const {
  auto r = format_rfc3339(seconds_, nanos_);
  return r ? *r : format_epoch_seconds(seconds_, nanos_);
}

void debug_fmt(DebugFormatter& f, const DateTime& d) { f.write(d.to_string()); }

}  // namespace forgel
