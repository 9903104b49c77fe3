// The assume-role builder's fallback to the default configuration, which only the loader can
// give; the providers below it take a configuration from their caller.
#include "async/coro.h"
#include "sdk/config/config_loader.h"
#include "sdk/credential-providers/security_token.h"

namespace nimbra::config {

base::Awaitable<std::expected<std::shared_ptr<AssumeRoleProvider>, AssumeRoleBuildError>>
AssumeRoleProvider::Builder::build() const {
  if (sdk_config_) co_return build(*sdk_config_);
  auto loading = ConfigLoader(forgel::BehaviorVersion::latest()).load();
  auto loaded = co_await std::move(loading);
  if (!loaded)
    co_return std::unexpected(
        AssumeRoleBuildError(AssumeRoleBuildError::Kind::LoadConfig, loaded.error().to_string()));
  co_return build(std::move(*loaded));
}

}  // namespace nimbra::config
