// The single sign-on token cache file: "~/.nimbra/sso/cache/<sha1 of the session name or start
// URL>.json", its JSON document, the reader and the writer. The writer goes through a private
// (0600) temporary file in the same directory, synced and renamed over the old file.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "sdk/credential-types/credentials.h"
#include "sdk/credential-types/secret_string.h"
#include "sdk/types/env.h"

namespace nimbra::config {

struct CachedSsoToken {
  SecretString access_token;
  std::optional<std::string> client_id;
  std::optional<SecretString> client_secret;
  SystemTime expires_at;
  std::optional<SecretString> refresh_token;
  std::optional<std::string> region;
  std::optional<SystemTime> registration_expires_at;
  std::optional<std::string> start_url;
};
// The three secret fields always print as "** redacted **".
void debug_fmt(forgel::DebugFormatter& f, const CachedSsoToken& t);

class SsoTokenCacheError final : public forgel::Error {
 public:
  enum class Kind : std::uint8_t {
    FailedToFormatDateTime,
    InvalidField,
    IoError,
    JsonError,
    MissingField,
    NoHomeDirectory,
    Other
  };
  SsoTokenCacheError(Kind k, std::string text = {},
                     std::shared_ptr<const forgel::Error> source = nullptr, std::string path = {})
      : kind_(k), text_(std::move(text)), path_(std::move(path)), source_(std::move(source)) {}
  Kind kind() const { return kind_; }
  void fmt_display(std::string& out) const override;
  void fmt_debug(forgel::DebugFormatter& f) const override;
  const forgel::Error* source() const override { return source_.get(); }

 private:
  Kind kind_;
  std::string text_;  // field, "read"/"write", or the message
  std::string path_;
  std::shared_ptr<const forgel::Error> source_;
};

// <home>/.nimbra/sso/cache/<40 hex digits of SHA-1(identifier)>.json
std::string sso_token_cache_path(std::string_view identifier, std::string_view home);
std::expected<CachedSsoToken, SsoTokenCacheError> parse_sso_token_cache(std::string_view contents);
// The compact document in its fixed member order.
std::expected<std::string, SsoTokenCacheError> format_sso_token_cache(const CachedSsoToken& token);
std::expected<CachedSsoToken, SsoTokenCacheError> load_sso_token_cache(const types::Env& env,
                                                                       const types::Fs& fs,
                                                                       std::string_view identifier);
std::expected<void, SsoTokenCacheError> save_sso_token_cache(const types::Env& env,
                                                             const types::Fs& fs,
                                                             std::string_view identifier,
                                                             const CachedSsoToken& token);

}  // namespace nimbra::config
