// The SDK's date-time and number parsers. The first byte picks a parser; whatever parses is
// written in the same form and must read back the same (after one round for forms that drop
// precision). Eight bytes also go through the epoch-milliseconds constructor and back.

#include <cmath>
#include <cstring>
#include <string>

#include "fuzz_check.h"
#include "sdk/forgel-types/date_time.h"
#include "sdk/forgel-types/primitive.h"

namespace {

using forgel::DateTime;
using forgel::TimestampFormat;

void date_time(std::string_view text, TimestampFormat format) {
  auto first = DateTime::from_str(text, format);
  if (!first) return;
  auto written = first->fmt(format);
  if (!written) return;  // not every instant has every form
  auto second = DateTime::from_str(*written, format);
  FUZZ_CHECK(second.has_value());
  auto rewritten = second->fmt(format);
  FUZZ_CHECK(rewritten.has_value() && *rewritten == *written);
  (void)first->to_string();
}

template <class T, class Parse>
void number(std::string_view text, Parse parse) {
  auto first = parse(text);
  if (!first) return;
  const std::string written = forgel::primitive_to_text(*first);
  auto second = parse(written);
  FUZZ_CHECK(second.has_value());
  if constexpr (std::is_floating_point_v<T>) {
    FUZZ_CHECK((std::isnan(*first) && std::isnan(*second)) ||
               std::memcmp(&*first, &*second, sizeof(T)) == 0);
  } else {
    FUZZ_CHECK(*first == *second);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text = keystead::fuzz::as_text(data + 1, size - 1);
  switch (data[0] % 8) {
    case 0:
      date_time(text, TimestampFormat::Rfc3339);
      break;
    case 1:
      date_time(text, TimestampFormat::Rfc3339WithOffset);
      break;
    case 2:
      date_time(text, TimestampFormat::HttpDate);
      break;
    case 3:
      date_time(text, TimestampFormat::EpochSeconds);
      break;
    case 4:
      number<double>(text, forgel::parse_f64);
      number<float>(text, forgel::parse_f32);
      break;
    case 5:
      number<std::int32_t>(text, forgel::parse_i32);
      number<std::int64_t>(text, forgel::parse_i64);
      break;
    case 6:
      number<bool>(text, forgel::parse_bool);
      break;
    case 7:
      if (text.size() >= 8) {
        std::int64_t ms;
        std::memcpy(&ms, text.data(), 8);
        const DateTime d = DateTime::from_millis(ms);
        FUZZ_CHECK(d.subsec_nanos() < 1'000'000'000 && d.subsec_nanos() % 1'000'000 == 0);
        auto back = d.to_millis();
        if (back) FUZZ_CHECK(*back == ms);
      }
      break;
  }
  return 0;
}
