/*
 * Loads temporary credentials from an INI-style credentials file and keeps a cached copy current.
 * load_credentials_from_file parses the profile named by NIMBRA_PROFILE, or "default" when that is
 * unset, and refuses a profile without a session token. create loads the file once and stores the
 * result in a shared cell. It then spawns a detached coroutine that checks the file's modification
 * time every reload period and reloads through reload_check. provide_credentials reads the cell
 * and hands out a copy whose expiry is capped.
 */
#include "agent/vaultra/credentials_file.h"

#include <boost/asio/steady_timer.hpp>

#include <fstream>
#include <map>
#include <sstream>

#include "async/coro.h"
#include "base/env.h"
#include "common/logging/log.h"

namespace keystead::vaultra_agent {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "nimbra_vaultra_provider::credentials_file_provider";
constexpr std::string_view kUtilsTarget = "nimbra_vaultra_provider::utils";
constexpr std::string_view kProviderName = "FileBasedCredentialsProvider";
constexpr std::string_view kPolicy =
    "Security Policy Violation: Long-term IAM User credentials are not permitted. The credentials "
    "file must contain temporary credentials with an nimbra_session_token.";

// Strips spaces, tabs and carriage returns from both ends, so files with CRLF line endings parse
// like LF files. An all-blank line becomes empty and is skipped by the caller.
std::string trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
  return std::string(s.substr(b, e - b));
}

// Returns nullopt when the time cannot be read, which includes a missing file. Because nullopt
// equals nullopt, a file that stays missing is not reloaded on every tick, but its later
// appearance counts as a change.
std::optional<std::filesystem::file_time_type> modified(const std::string& path) {
  std::error_code ec;
  auto t = std::filesystem::last_write_time(path, ec);
  if (ec) return std::nullopt;
  return t;
}

}  // namespace

// Returns the configured path even when no regular file exists there yet, and only warns, because
// the reload task created by create picks the file up once it appears.
std::optional<std::string> get_credentials_file_path(const config::VaultraConfig& settings) {
  if (!settings.credentials_file_path) return std::nullopt;
  const std::string& path = *settings.credentials_file_path;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    logging::warn(kUtilsTarget,
                  "Configured credentials_file_path does not exist yet: {}. The agent will watch "
                  "for it to appear.",
                  path);
  }
  return path;
}

nimbra::CredentialsResult load_credentials_from_file(const std::string& path) {
  // The static-key form of a credentials profile: `[name]` sections of `key = value` lines.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::unexpected(
        nimbra::CredentialsError::not_loaded("could not read the credentials file " + path));
  }
  const std::string profile = base::env_var_opt("NIMBRA_PROFILE").value_or("default");
  std::map<std::string, std::string> keys;
  std::string section, line;
  bool found = false;
  while (std::getline(in, line)) {
    std::string t = trim(line);
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    // A header line switches the current section. found records whether the wanted profile's
    // header appeared at all, even with no keys under it. Repeated sections of the same name
    // merge, and a later key overwrites an earlier one.
    if (t.front() == '[' && t.back() == ']') {
      section = trim(std::string_view(t).substr(1, t.size() - 2));
      found = found || section == profile;
      continue;
    }
    if (section != profile) continue;
    auto eq = t.find('=');
    // Lines without '=' are skipped silently. Only the first '=' splits the line, so a value may
    // itself contain '='.
    if (eq == std::string::npos) continue;
    keys[trim(std::string_view(t).substr(0, eq))] = trim(std::string_view(t).substr(eq + 1));
  }
  // A missing profile header is a not_loaded error, while a header without the two key lines is a
  // provider_error.
  if (!found) {
    return std::unexpected(
        nimbra::CredentialsError::not_loaded("profile `" + profile + "` was not defined"));
  }
  auto id = keys.find("nimbra_access_key_id");
  auto secret = keys.find("nimbra_secret_access_key");
  if (id == keys.end() || secret == keys.end()) {
    return std::unexpected(nimbra::CredentialsError::provider_error(
        "profile `" + profile + "` did not contain credential information"));
  }
  auto token = keys.find("nimbra_session_token");
  // An empty session token counts as absent, so long-term static keys are always refused with the
  // policy message.
  if (token == keys.end() || token->second.empty()) {
    return std::unexpected(nimbra::CredentialsError::provider_error(std::string(kPolicy)));
  }
  // No expiry is set here; provide_credentials caps the lifetime of each copy it hands out.
  return nimbra::Credentials(id->second, secret->second, token->second, std::nullopt,
                             "ProfileFile");
}

void FileBasedCredentialsProvider::reload_check(
    const std::string& path, Cell& cell, std::optional<std::filesystem::file_time_type>& last) {
  auto now = modified(path);
  if (now == last) return;
  auto loaded = load_credentials_from_file(path);
  // A failed reload keeps the previously cached credentials and leaves last unchanged, so the next
  // tick tries the same file again.
  if (!loaded) {
    logging::warn(kTarget, "Failed to reload credentials from {}: {}", path,
                  loaded.error().to_string());
    return;
  }
  cell.store(std::make_shared<const nimbra::Credentials>(std::move(*loaded)));
  // last advances only after a successful load and store.
  last = now;
  logging::debug(kTarget, "Successfully reloaded credentials from {}", path);
}

std::shared_ptr<FileBasedCredentialsProvider> FileBasedCredentialsProvider::create(
    const asio::any_io_executor& executor, std::string path) {
  auto cell = std::make_shared<Cell>();
  auto first = load_credentials_from_file(path);
  if (first) {
    cell->store(std::make_shared<const nimbra::Credentials>(std::move(*first)));
    logging::info(kTarget, "Loaded file-based credentials from: {}", path);
  } else {
    logging::warn(kTarget,
                  "Could not load credentials from {}: {}. The agent will retry every {} seconds.",
                  path, first.error().to_string(), kReloadPeriod.count());
  }
  // The task holds the cell weakly: once the provider is gone, its next tick ends it.
  std::weak_ptr<Cell> weak = cell;
  // The coroutine takes its inputs as parameters, not captures, so its frame owns them after the
  // temporary closure is destroyed.
  auto task = [](asio::any_io_executor ex, std::string p,
                 std::weak_ptr<Cell> w) -> asio::awaitable<void> {
    // The baseline is taken when the task starts, so the first tick reloads only if the file
    // changed after that point.
    std::optional<std::filesystem::file_time_type> last = modified(p);
    asio::steady_timer timer(ex);
    for (;;) {
      timer.expires_after(kReloadPeriod);
      co_await timer.async_wait(asio::use_awaitable);
      auto c = w.lock();
      if (!c) co_return;
      reload_check(p, *c, last);
    }
  };
  asio::co_spawn(executor, task(executor, path, weak), asio::detached);
  return std::shared_ptr<FileBasedCredentialsProvider>(
      new FileBasedCredentialsProvider(std::move(cell)));
}

void FileBasedCredentialsProvider::fmt_debug(forgel::DebugFormatter& f) const {
  f.write("FileBasedCredentialsProvider { cached: ");
  // Reports only whether credentials are cached, never their values.
  f.write(cached_->load() ? "Some(Credentials { .. })" : "None");
  f.write(", _reload_handle: JoinHandle }");
}

forgel::Awaitable<nimbra::CredentialsResult> FileBasedCredentialsProvider::provide_credentials()
    const {
  auto c = cached_->load();
  if (!c) {
    co_return std::unexpected(
        nimbra::CredentialsError::not_loaded(std::string("No credentials available")));
  }
  // Handed out for at most 600 seconds, and never past the credentials' own expiry.
  auto expiry = std::chrono::system_clock::now() + kHandedOutLifetime;
  // Example: now is 12:00:00 and the cached credentials expire at 12:04:00, so the copy expires at
  // 12:04:00. Had they expired at 13:00:00, the copy would expire at now plus kHandedOutLifetime.
  if (c->expiry() && *c->expiry() < expiry) expiry = *c->expiry();
  std::optional<std::string> token;
  if (c->session_token()) token = std::string(*c->session_token());
  co_return nimbra::Credentials(std::string(c->access_key_id()),
                                std::string(c->secret_access_key()), std::move(token), expiry,
                                kProviderName);
}

}  // namespace keystead::vaultra_agent
