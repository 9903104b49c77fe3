#pragma once

// File-based credentials: the agent signs with the temporary credentials of a configured
// credentials file, reloaded when the file's modification time changes.

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/config/config.h"
#include "sdk/credential-types/provider.h"

namespace keystead::vaultra_agent {

inline constexpr std::chrono::seconds kReloadPeriod{300};
inline constexpr std::chrono::seconds kHandedOutLifetime{600};

// The configured path (warning when it does not name a regular file yet), or none.
std::optional<std::string> get_credentials_file_path(const config::VaultraConfig& settings);

// Whatever the selected profile of exactly this file resolves to (static keys, an assumed role,
// a credential process, single sign-on), through the SDK's profile credentials provider;
// refused without a session token.
base::Awaitable<nimbra::CredentialsResult> load_credentials_from_file(std::string path);

class FileBasedCredentialsProvider final : public nimbra::CredentialsProvider {
 public:
  using Cell = std::atomic<std::shared_ptr<const nimbra::Credentials>>;

  // Loads the file once and starts the reload task on `executor`; never fails.
  static base::Awaitable<std::shared_ptr<FileBasedCredentialsProvider>> create(
      boost::asio::any_io_executor executor, std::string path);

  void fmt_debug(forgel::DebugFormatter& f) const override;
  base::Awaitable<nimbra::CredentialsResult> provide_credentials() const override;

  // One check of the reload task (tests): reloads when the modification time changed.
  static base::Awaitable<void> reload_check(
      std::string path, std::shared_ptr<Cell> cell,
      std::shared_ptr<std::optional<std::filesystem::file_time_type>> last_modified);

 private:
  FileBasedCredentialsProvider(std::shared_ptr<Cell> cell, std::uint64_t reload_task_id)
      : cached_(std::move(cell)), reload_task_id_(reload_task_id) {}
  std::shared_ptr<Cell> cached_;
  // The reload task's number (one per provider, counted from 1 in this process), shown in the
  // provider's debug form so two providers' tasks can be told apart in a log.
  std::uint64_t reload_task_id_;
};

}  // namespace keystead::vaultra_agent
