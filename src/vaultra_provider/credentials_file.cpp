/*
 * Supplies credentials from one configured credentials file and refuses any result without a
 * session token. FileBasedCredentialsProvider keeps the latest credentials in an atomic cell
 * shared with a detached timer task. Every reload period that task compares the file's
 * modification time with the last one seen and reloads when it differs. provide_credentials reads
 * the cell without waiting and hands out a copy whose expiry is capped.
 */
#include "vaultra_provider/credentials_file.h"

#include <boost/asio/steady_timer.hpp>

#include "async/coro.h"
#include "common/logging/log.h"
#include "sdk/credential-providers/profile_credentials.h"

namespace keystead::vaultra_agent {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kCredentialsFileTarget =
    "nimbra_vaultra_provider::credentials_file_provider";
constexpr std::string_view kUtilsTarget = "nimbra_vaultra_provider::utils";
constexpr std::string_view kProviderName = "FileBasedCredentialsProvider";
constexpr std::string_view kPolicy =
    "Security Policy Violation: Long-term IAM User credentials are not permitted. The credentials "
    "file must contain temporary credentials with an nimbra_session_token.";

// None when the time cannot be read, for example while the file is missing, so "missing" compares
// equal to "still missing".
std::optional<std::filesystem::file_time_type> modified(const std::string& path) {
  std::error_code ec;
  auto t = std::filesystem::last_write_time(path, ec);
  if (ec) return std::nullopt;
  return t;
}

}  // namespace

std::optional<std::string> get_credentials_file_path(const config::VaultraConfig& settings) {
  if (!settings.credentials_file_path) return std::nullopt;
  const std::string& path = *settings.credentials_file_path;
  std::error_code ec;
  // A path that exists but is not a regular file (a directory, say) gets the first warning; a path
  // that does not exist, or cannot be checked, gets the second. In both cases the path is still
  // returned so the reload task can watch it.
  if (std::filesystem::exists(path, ec) && !std::filesystem::is_regular_file(path, ec)) {
    logging::warn(kUtilsTarget,
                  "Configured credentials_file_path is not a regular file: {}. The agent will "
                  "retry until a regular file takes its place.",
                  path);
  } else if (!std::filesystem::is_regular_file(path, ec)) {
    logging::warn(kUtilsTarget,
                  "Configured credentials_file_path does not exist yet: {}. The agent will watch "
                  "for it to appear.",
                  path);
  }
  return path;
}

base::Awaitable<nimbra::CredentialsResult> load_credentials_from_file(std::string path) {
  // Exactly this one file, read as a credentials file; the profile the environment selects,
  // resolved with default provider settings.
  nimbra::config::EnvConfigFilesBuilder files;
  files.with_file(nimbra::config::ProfileFileKind::Credentials, path);
  auto provider = nimbra::config::ProfileFileCredentialsProvider::builder()
                      .profile_files(files.build())
                      .build();
  auto loading = provider->provide_credentials();
  nimbra::CredentialsResult loaded = co_await std::move(loading);
  if (!loaded) co_return loaded;
  // Static keys have no session token, so they are refused here even though the profile provider
  // accepts them.
  if (!loaded->session_token()) {
    co_return std::unexpected(nimbra::CredentialsError::provider_error(std::string(kPolicy)));
  }
  co_return loaded;
}

base::Awaitable<void> FileBasedCredentialsProvider::reload_check(
    std::string path, std::shared_ptr<Cell> cell,
    std::shared_ptr<std::optional<std::filesystem::file_time_type>> last) {
  auto now = modified(path);
  // No reload while the time is unchanged. After a failed reload `last` keeps its old value, so a
  // file that changed and failed to load is tried again on the next tick.
  if (now == *last) co_return;
  auto loading = load_credentials_from_file(path);
  auto loaded = co_await std::move(loading);
  if (!loaded) {
    logging::warn(kCredentialsFileTarget, "Failed to reload credentials from {}: {}", path,
                  loaded.error().to_string());
    co_return;
  }
  // The cell is replaced whole, so a concurrent provide_credentials sees either the old
  // credentials or the new ones, never a mix.
  cell->store(std::make_shared<const nimbra::Credentials>(std::move(*loaded)));
  *last = now;
  logging::debug(kCredentialsFileTarget, "Successfully reloaded credentials from {}", path);
}

base::Awaitable<std::shared_ptr<FileBasedCredentialsProvider>> FileBasedCredentialsProvider::create(
    asio::any_io_executor executor, std::string path) {
  // When the first load fails the cell stays empty and provide_credentials answers "not loaded"
  // until a reload succeeds.
  auto cell = std::make_shared<Cell>();
  auto loading = load_credentials_from_file(path);
  auto first = co_await std::move(loading);
  if (first) {
    cell->store(std::make_shared<const nimbra::Credentials>(std::move(*first)));
    logging::info(kCredentialsFileTarget, "Loaded file-based credentials from: {}", path);
  } else {
    logging::warn(kCredentialsFileTarget,
                  "Could not load credentials from {}: {}. The agent will retry every {} seconds.",
                  path, first.error().to_string(), kReloadPeriod.count());
  }
  // The task holds the cell weakly: once the provider is gone, its next tick ends it.
  std::weak_ptr<Cell> weak = cell;
  // The lambda captures nothing and takes its values as parameters, so they live in the coroutine
  // frame and not in the lambda object, which is destroyed once co_spawn returns.
  auto task = [](asio::any_io_executor ex, std::string p,
                 std::weak_ptr<Cell> w) -> asio::awaitable<void> {
    // The baseline time is read when the task first runs, not when the first load happened; a
    // change between those two moments is missed until the next change.
    auto last = std::make_shared<std::optional<std::filesystem::file_time_type>>(modified(p));
    asio::steady_timer timer(ex);
    for (;;) {
      timer.expires_after(kReloadPeriod);
      co_await timer.async_wait(asio::use_awaitable);
      // The strong reference is held only for one check, so the cell is not kept alive between
      // ticks.
      auto c = w.lock();
      if (!c) co_return;
      auto checking = reload_check(p, c, last);
      co_await std::move(checking);
    }
  };
  asio::co_spawn(executor, task(executor, path, weak), asio::detached);
  // Shared by every provider in the process; relaxed ordering is enough because only uniqueness
  // matters.
  static std::atomic<std::uint64_t> next_task_id{1};
  co_return std::shared_ptr<FileBasedCredentialsProvider>(new FileBasedCredentialsProvider(
      std::move(cell), next_task_id.fetch_add(1, std::memory_order_relaxed)));
}

void FileBasedCredentialsProvider::fmt_debug(forgel::DebugFormatter& f) const {
  // The credentials the cell holds at this moment (their own form redacts the secret), and the
  // reload task's handle.
  const std::shared_ptr<const nimbra::Credentials> current = cached_->load();
  const std::uint64_t id = reload_task_id_;
  forgel::DebugStruct(f, "FileBasedCredentialsProvider")
      .field("cached", forgel::DebugWith{[&](forgel::DebugFormatter& g) {
               forgel::DebugTuple cell(g, "AtomicCell");
               if (current) {
                 cell.field(forgel::DebugWith{[&](forgel::DebugFormatter& h) {
                   forgel::DebugTuple(h, "Some").field(*current).finish();
                 }});
               } else {
                 cell.field(forgel::DebugRaw{"None"});
               }
               cell.finish();
             }})
      .field("_reload_handle", forgel::DebugWith{[&](forgel::DebugFormatter& g) {
               forgel::DebugTuple(g, "ReloadHandle")
                   .field(forgel::DebugWith{[&](forgel::DebugFormatter& h) {
                     forgel::DebugStruct(h, "TaskHandle").field("id", id).finish();
                   }})
                   .finish();
             }})
      .finish();
}

base::Awaitable<nimbra::CredentialsResult> FileBasedCredentialsProvider::provide_credentials()
    const {
  auto c = cached_->load();
  if (!c) {
    co_return std::unexpected(
        nimbra::CredentialsError::not_loaded(std::string("No credentials available")));
  }
  // Handed out for at most 600 seconds, and never past the credentials' own expiry.
  auto expiry = std::chrono::system_clock::now() + kHandedOutLifetime;
  if (c->expiry() && *c->expiry() < expiry) expiry = *c->expiry();
  std::optional<std::string> token;
  if (c->session_token()) token = std::string(*c->session_token());
  // A fresh copy is built under this provider's name rather than handing out the cell's shared
  // object.
  co_return nimbra::Credentials(std::string(c->access_key_id()),
                                std::string(c->secret_access_key()), std::move(token), expiry,
                                kProviderName);
}

}  // namespace keystead::vaultra_agent
