#pragma once

// An interceptor that marks every attempt of a client's calls with the program's name and version
// at the end of the `user-agent` header, after the SDK's own user agent: "{current}
// {name}/{version}". A current value that is not visible ASCII text counts as empty, so the mark
// then starts with the blank. The header is replaced, never added a second time.

#include <optional>
#include <string>
#include <string_view>

#include "sdk/forgel-runtime-api/interceptor.h"

namespace nimbra::kit {

class ProgramUserAgentInterceptor final : public forgel::Interceptor {
 public:
  // `interceptor_name` is both the name and the debug text.
  ProgramUserAgentInterceptor(std::string interceptor_name, std::string program,
                              std::string version)
      : name_(std::move(interceptor_name)),
        program_(std::move(program)),
        version_(std::move(version)) {}

  std::string_view name() const override { return name_; }
  // No hook set is declared: the runners call every hook (those left at their default do
  // nothing), as for any interceptor the program adds of its own.
  forgel::HookResult modify_before_signing(forgel::InterceptorContext& ctx,
                                           const forgel::RuntimeComponents& components,
                                           forgel::ConfigBag& config) override;

  // The new header value for a current one (none: no header).
  std::string marked(std::optional<std::string_view> current) const;

 private:
  std::string name_;
  std::string program_;
  std::string version_;
};

}  // namespace nimbra::kit
