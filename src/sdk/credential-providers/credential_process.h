// Credentials from an external command named by a profile's `credential_process`: the command
// text runs as `/bin/sh -c <text>` on every request and prints a JSON document. The command line
// prints only as its first word and " ** arguments redacted **"; the child's output never
// reaches a log. A child that outlives its time limit, or whose request was abandoned, is sent
// SIGTERM, then SIGKILL after a short grace period, and is always reaped.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "sdk/credential-providers/credentials_document.h"
#include "sdk/credential-types/provider.h"

namespace nimbra::config {

class SensitiveCommand {
 public:
  explicit SensitiveCommand(std::string text) : text_(std::move(text)) {}
  // The raw text: only for building the child's arguments.
  const std::string& unredacted() const { return text_; }
  // "program ** arguments redacted **", or the whole text when it holds no white space.
  std::string to_string() const;

 private:
  std::string text_;
};
// The display form, quoted.
void debug_fmt(forgel::DebugFormatter& f, const SensitiveCommand& c);

struct CredentialProcessSettings {
  // How long one run may take before the child is stopped.
  std::chrono::milliseconds time_limit = std::chrono::seconds(60);
  // Between SIGTERM and SIGKILL.
  std::chrono::milliseconds grace_period = std::chrono::seconds(2);
};

class CredentialProcessProvider final : public CredentialsProvider {
 public:
  CredentialProcessProvider(std::string command, std::optional<AccountId> profile_account_id,
                            CredentialProcessSettings settings = {})
      : command_(std::move(command)),
        profile_account_id_(std::move(profile_account_id)),
        settings_(settings) {}

  base::Awaitable<CredentialsResult> provide_credentials() const override;
  void fmt_debug(forgel::DebugFormatter& f) const override;

 private:
  SensitiveCommand command_;
  std::optional<AccountId> profile_account_id_;
  CredentialProcessSettings settings_;
};

std::expected<Credentials, CredentialsDocumentError> parse_credential_process_output(
    std::string_view output, const std::optional<AccountId>& profile_account_id);
std::expected<SystemTime, CredentialsDocumentError> parse_process_expiration(std::string_view text);

}  // namespace nimbra::config
