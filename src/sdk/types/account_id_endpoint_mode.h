// Whether account-id based endpoints are preferred, disabled or required.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "sdk/forgel-types/debug.h"
#include "sdk/forgel-types/error.h"

namespace nimbra::types {

enum class AccountIdEndpointMode : std::uint8_t { Preferred, Disabled, Required };

class AccountIdEndpointModeParseError final : public forgel::Error {
 public:
  explicit AccountIdEndpointModeParseError(std::string mode) : mode_string_(std::move(mode)) {}
  const std::string& mode_string() const { return mode_string_; }
  void fmt_display(std::string& out) const override;
  void fmt_debug(forgel::DebugFormatter& f) const override;

 private:
  std::string mode_string_;
};

// "preferred", "disabled", "required", ASCII case ignored.
std::expected<AccountIdEndpointMode, AccountIdEndpointModeParseError>
account_id_endpoint_mode_from_str(std::string_view text);
std::string_view to_string(AccountIdEndpointMode m);  // display: lower-case name
void debug_fmt(forgel::DebugFormatter& f, AccountIdEndpointMode m);

}  // namespace nimbra::types
