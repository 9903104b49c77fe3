// The parsers of the settings the config loader reads from the environment and profile files.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "sdk/forgel-types/retry_config.h"
#include "sdk/types/config_errors.h"
#include "sdk/types/sdk_config.h"

namespace nimbra::config {

// "true" or "false" in any letter case, nothing else ("{} is not a valid boolean").
std::expected<bool, types::InvalidValueError> parse_bool_setting(std::string_view text);
// Optional "+", decimal digits, at most 4294967295 ("{} is not a valid u32").
std::expected<std::uint32_t, types::InvalidValueError> parse_u32_setting(std::string_view text);
// The failure of a non-zero count: its kind, with the integer parser's texts.
class NonZeroU32Error final : public forgel::Error {
 public:
  enum class Kind : std::uint8_t { Empty, InvalidDigit, PosOverflow, Zero };
  explicit NonZeroU32Error(Kind k) : kind_(k) {}
  Kind kind() const { return kind_; }
  void fmt_display(std::string& out) const override;
  void fmt_debug(forgel::DebugFormatter& f) const override;

 private:
  Kind kind_;
};
// As u32 and not zero (also written 0000 or +0).
std::expected<std::uint32_t, NonZeroU32Error> parse_nonzero_u32_setting(std::string_view text);
// The maximum-attempts setting over the non-zero parser, with the retry configuration's errors.
std::expected<std::uint32_t, types::RetryConfigError> parse_max_attempts(std::string_view text);
// "standard" or "adaptive" in any letter case, blanks around allowed.
std::expected<forgel::RetryMode, types::RetryConfigError> parse_retry_mode(std::string_view text);
// An absolute URL, kept as written ("{} is not a valid URL").
std::expected<std::string, types::InvalidValueError> validate_endpoint_url_setting(
    std::string_view text);

// "Empty name found in `{}`." / "Empty value in `{}`."
class InvalidListSetting final : public forgel::Error {
 public:
  enum class Kind : std::uint8_t { AuthSchemeNames, SigningRegionSet };
  InvalidListSetting(Kind k, std::string value) : kind_(k), value_(std::move(value)) {}
  void fmt_display(std::string& out) const override;
  void fmt_debug(forgel::DebugFormatter& f) const override;

 private:
  Kind kind_;
  std::string value_;
};
std::expected<types::AuthSchemePreference, InvalidListSetting> parse_auth_scheme_preference(
    std::string_view text);
std::expected<types::SigningRegionSet, InvalidListSetting> parse_nim4a_signing_region_set(
    std::string_view text);

}  // namespace nimbra::config
