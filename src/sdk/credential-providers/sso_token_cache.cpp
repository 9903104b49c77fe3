/*
 * Reads and writes the cached single sign-on token document under the home directory.
 * sso_token_cache_path names the file after the SHA-1 digest of an identifier.
 * load_sso_token_cache reads that file through the Fs object and hands the text to
 * parse_sso_token_cache, which collects eight known string members into slots and builds a
 * CachedSsoToken. save_sso_token_cache runs format_sso_token_cache before it resolves the path,
 * then writes through the private atomic writer or through the Fs object. Failures from every step
 * become SsoTokenCacheError kinds, whose display and debug forms are defined here.
 */
#include "sdk/credential-providers/sso_token_cache.h"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "crypto/api/symmetric.h"
#include "platform/private_file.h"
#include "sdk/credential-providers/credentials_document.h"
#include "sdk/credential-types/secret_string.h"
#include "sdk/forgel-json/serialize.h"
#include "sdk/forgel-types/date_time.h"
#include "sdk/profile-files/profile_files.h"

namespace nimbra::config {

namespace {

// Adapts a std::error_code into a forgel::Error so it can be the source of an IoError; display and
// debug both print only the code's message.
class IoErr final : public forgel::Error {
 public:
  explicit IoErr(std::error_code ec) : ec_(ec) {}
  void fmt_display(std::string& out) const override { out += ec_.message(); }
  void fmt_debug(forgel::DebugFormatter& f) const override { f.write_quoted(ec_.message()); }

 private:
  std::error_code ec_;
};

// Writes `contents` to `path` through the platform's private-file writer: a 0600 temporary
// file in the same directory, synced and renamed over the old file.
std::expected<void, std::error_code> write_private(const std::string& path,
                                                   std::string_view contents) {
  // An OS code of zero would give an error_code that tests false and reads as success, so EIO is
  // used instead to keep the failure visible to callers.
  auto written = platform::write_file_atomically(path, contents, platform::PrivateAccess{});
  if (!written) {
    const int code = written.error().os_code;
    return std::unexpected(std::error_code(code != 0 ? code : EIO, std::generic_category()));
  }
  return {};
}

// Wraps any error value in the shared const forgel::Error pointer that SsoTokenCacheError keeps as
// its source.
template <class E>
std::shared_ptr<const forgel::Error> share(E e) {
  return std::make_shared<const E>(std::move(e));
}

}  // namespace

// The access token, client secret and refresh token always print as the redacted marker, even when
// the optional ones are empty; a missing registration expiry prints as the raw text None.
void debug_fmt(forgel::DebugFormatter& f, const CachedSsoToken& t) {
  forgel::DebugStruct(f, "CachedSsoToken")
      .field("access_token", forgel::kRedactedField)
      .field("client_id", t.client_id)
      .field("client_secret", forgel::kRedactedField)
      .field_raw("expires_at", forgel::DateTime::from_system_time(t.expires_at).to_string())
      .field("refresh_token", forgel::kRedactedField)
      .field("region", t.region)
      .field_raw("registration_expires_at",
                 t.registration_expires_at
                     ? forgel::DateTime::from_system_time(*t.registration_expires_at).to_string()
                     : std::string("None"))
      .field("start_url", t.start_url)
      .finish();
}

// text_ holds the field name for InvalidField and MissingField, the verb for IoError and the whole
// message for Other; an IoError with text "read" and path "/h/.nimbra/sso/cache/x.json" displays
// "failed to read `/h/.nimbra/sso/cache/x.json`".
void SsoTokenCacheError::fmt_display(std::string& out) const {
  switch (kind_) {
    case Kind::FailedToFormatDateTime:
      out += "failed to format date time";
      break;
    case Kind::InvalidField:
      out += "invalid value for the `" + text_ + "` field in the cached SSO token file";
      break;
    case Kind::IoError:
      out += "failed to " + text_ + " `" + path_ + "`";
      break;
    case Kind::JsonError:
      out += "invalid JSON in cached SSO token file";
      break;
    case Kind::MissingField:
      out += "missing field `" + text_ + "` in cached SSO token file";
      break;
    case Kind::NoHomeDirectory:
      out += "couldn't resolve a home directory";
      break;
    case Kind::Other:
      out += text_;
      break;
  }
}

void SsoTokenCacheError::fmt_debug(forgel::DebugFormatter& f) const {
  // Indexed by the Kind value, so this array must gain an entry, in enum order, for every Kind
  // that is added.
  static constexpr std::string_view names[] = {
      "FailedToFormatDateTime", "InvalidField",    "IoError", "JsonError",
      "MissingField",           "NoHomeDirectory", "Other"};
  const std::string_view name = names[static_cast<int>(kind_)];
  switch (kind_) {
    case Kind::FailedToFormatDateTime:
    case Kind::InvalidField:
    case Kind::IoError: {
      // Struct variants: their named fields, the source last.
      forgel::DebugStruct s(f, name);
      // IoError prints `what` then `path`, InvalidField prints `field`, and FailedToFormatDateTime
      // has only the source.
      if (kind_ == Kind::IoError) s.field("what", text_).field("path", path_);
      if (kind_ == Kind::InvalidField) s.field("field", text_);
      if (source_) s.field("source", *source_);
      s.finish();
      break;
    }
    // A JsonError without a source prints only its bare name, like NoHomeDirectory.
    case Kind::JsonError:
      if (source_) {
        forgel::DebugTuple(f, name).field(*source_).finish();
      } else {
        f.write(name);
      }
      break;
    case Kind::MissingField:
    case Kind::Other:
      forgel::DebugTuple(f, name).field(text_).finish();
      break;
    case Kind::NoHomeDirectory:
      f.write(name);
      break;
  }
}

// Each digest byte becomes two lowercase hex digits, high nibble first, so 0xA7 gives "a7" and
// SHA-1's 20 bytes give 40 digits. A home without a trailing slash gets one, and an empty home
// yields the relative path ".nimbra/sso/cache/<hex>.json".
std::string sso_token_cache_path(std::string_view identifier, std::string_view home) {
  const auto digest = crypto::api::sha1(
      std::span(reinterpret_cast<const std::uint8_t*>(identifier.data()), identifier.size()));
  static constexpr char hex[] = "0123456789abcdef";
  std::string name;
  for (std::uint8_t b : digest) {
    name += hex[b >> 4];
    name += hex[b & 15];
  }
  std::string out(home);
  if (!out.empty() && out.back() != '/') out += '/';
  out += ".nimbra/sso/cache/" + name + ".json";
  return out;
}

// Slot i holds the value of keys[i], so slot 0 is accessToken, 3 is expiresAt and 6 is
// registrationExpiresAt; keys outside this list are ignored.
std::expected<CachedSsoToken, SsoTokenCacheError> parse_sso_token_cache(std::string_view contents) {
  using K = SsoTokenCacheError::Kind;
  static constexpr std::string_view keys[] = {
      "accessToken",  "clientId", "clientSecret",          "expiresAt",
      "refreshToken", "region",   "registrationExpiresAt", "startUrl"};
  std::optional<std::string> slots[8];
  // Runs on every return path, including early error returns, and wipes any slot that is still
  // engaged.
  struct Wiper {
    std::optional<std::string>* s;
    ~Wiper() {
      for (int i = 0; i < 8; ++i)
        if (s[i]) SecretString::wipe(*s[i]);
    }
  } wiper{slots};
  auto walked = walk_document_entries(
      contents,
      [&](std::string_view key,
          const forgel::json::JsonToken& value) -> std::expected<void, CredentialsDocumentError> {
        // Members whose value is not a string are skipped, so a numeric accessToken counts as
        // missing.
        if (value.kind != forgel::json::JsonToken::Kind::ValueString) return {};
        for (int i = 0; i < 8; ++i) {
          if (!key_matches(key, keys[i])) continue;
          auto decoded = value.str.to_unescaped();
          if (!decoded)
            return std::unexpected(
                CredentialsDocumentError::json(share(std::move(decoded.error()))));
          // On a duplicate key the earlier value is wiped before it is replaced, so the last
          // occurrence wins.
          if (slots[i]) SecretString::wipe(*slots[i]);
          slots[i] = std::move(*decoded).into_string();
          break;
        }
        return {};
      });
  if (!walked) {
    const auto& e = walked.error();
    // A document that is not an object becomes Other with the parser's text. Other JSON failures
    // become JsonError, with that text as a MessageError source. Every other walker error becomes
    // Other.
    if (e.kind() == CredentialsDocumentError::Kind::JsonError) {
      const std::string text = e.source()->to_string();
      if (e.not_an_object()) return std::unexpected(SsoTokenCacheError(K::Other, text));
      return std::unexpected(SsoTokenCacheError(K::JsonError, {}, share(base::MessageError(text))));
    }
    return std::unexpected(SsoTokenCacheError(K::Other, e.to_string()));
  }
  // Only accessToken and expiresAt are required; the other six members may be absent.
  if (!slots[0]) return std::unexpected(SsoTokenCacheError(K::MissingField, "accessToken"));
  if (!slots[3]) return std::unexpected(SsoTokenCacheError(K::MissingField, "expiresAt"));
  // A value that is not valid RFC 3339 gives InvalidField naming the field; a valid time outside
  // SystemTime's range gives Other, with "token" or "registration" in the message.
  auto parse_time = [&](const std::string& text, std::string_view field,
                        std::string_view what) -> std::expected<SystemTime, SsoTokenCacheError> {
    auto dt = forgel::DateTime::from_str(text, forgel::TimestampFormat::Rfc3339);
    if (!dt)
      return std::unexpected(
          SsoTokenCacheError(K::InvalidField, std::string(field), share(std::move(dt.error()))));
    auto st = dt->try_into_system_time();
    if (!st) {
      return std::unexpected(SsoTokenCacheError(
          K::Other,
          "SSO " + std::string(what) + " expiration time cannot be represented by a SystemTime"));
    }
    return *st;
  };
  // The expiry is parsed before any secret slot is moved, so a bad expiresAt returns with every
  // slot still owned and wiped by the Wiper.
  auto expires = parse_time(*slots[3], "expiresAt", "token");
  if (!expires) return std::unexpected(std::move(expires.error()));
  // The order follows CachedSsoToken's members; the nullopt entries are client_secret,
  // refresh_token and registration_expires_at, which are filled below.
  CachedSsoToken t{SecretString(std::move(*slots[0])),
                   std::move(slots[1]),
                   std::nullopt,
                   *expires,
                   std::nullopt,
                   std::move(slots[5]),
                   std::nullopt,
                   std::move(slots[7])};
  // If the registration expiry fails to parse, the partly built token is destroyed together with
  // the access token it now owns.
  if (slots[6]) {
    auto reg = parse_time(*slots[6], "registrationExpiresAt", "registration");
    if (!reg) return std::unexpected(std::move(reg.error()));
    t.registration_expires_at = *reg;
  }
  if (slots[2]) t.client_secret = SecretString(std::move(*slots[2]));
  if (slots[4]) t.refresh_token = SecretString(std::move(*slots[4]));
  return t;
}

// Both times are formatted before any JSON is written, so a formatting failure returns without
// partial output.
std::expected<std::string, SsoTokenCacheError> format_sso_token_cache(const CachedSsoToken& t) {
  using K = SsoTokenCacheError::Kind;
  auto fmt_time = [](SystemTime when) -> std::expected<std::string, SsoTokenCacheError> {
    auto s = forgel::DateTime::from_system_time(when).fmt(forgel::TimestampFormat::Rfc3339);
    if (!s)
      return std::unexpected(
          SsoTokenCacheError(K::FailedToFormatDateTime, {}, share(std::move(s.error()))));
    return *s;
  };
  auto expires = fmt_time(t.expires_at);
  if (!expires) return std::unexpected(std::move(expires.error()));
  std::optional<std::string> registration;
  if (t.registration_expires_at) {
    auto r = fmt_time(*t.registration_expires_at);
    if (!r) return std::unexpected(std::move(r.error()));
    registration = std::move(*r);
  }
  std::string out;
  // Members are written in a fixed order whatever order the parsed input had; absent optional
  // fields are left out rather than written as null.
  forgel::json::JsonObjectWriter w(out);
  w.key("accessToken").string(t.access_token.view());
  w.key("expiresAt").string(*expires);
  if (t.refresh_token) w.key("refreshToken").string(t.refresh_token->view());
  if (t.client_id) w.key("clientId").string(*t.client_id);
  if (t.client_secret) w.key("clientSecret").string(t.client_secret->view());
  if (registration) w.key("registrationExpiresAt").string(*registration);
  if (t.region) w.key("region").string(*t.region);
  if (t.start_url) w.key("startUrl").string(*t.start_url);
  w.finish();
  return out;
}

std::expected<CachedSsoToken, SsoTokenCacheError> load_sso_token_cache(
    const types::Env& env, const types::Fs& fs, std::string_view identifier) {
  // A missing home directory fails before any path is built; a failed read becomes IoError with
  // the verb "read" and the full path.
  auto home = home_dir(env);
  if (!home) return std::unexpected(SsoTokenCacheError(SsoTokenCacheError::Kind::NoHomeDirectory));
  const std::string path = sso_token_cache_path(identifier, *home);
  auto bytes = fs.read_file(path);
  if (!bytes) {
    return std::unexpected(SsoTokenCacheError(SsoTokenCacheError::Kind::IoError, "read",
                                              std::make_shared<IoErr>(bytes.error()), path));
  }
  auto parsed = parse_sso_token_cache(*bytes);
  // The raw file text is wiped once parsing ends, whether it succeeded or failed.
  SecretString::wipe(*bytes);
  return parsed;
}

std::expected<void, SsoTokenCacheError> save_sso_token_cache(const types::Env& env,
                                                             const types::Fs& fs,
                                                             std::string_view identifier,
                                                             const CachedSsoToken& token) {
  // Formatting runs first, so a token whose time can't be formatted fails with
  // FailedToFormatDateTime even when no home directory exists.
  auto formatted = format_sso_token_cache(token);
  if (!formatted) return std::unexpected(std::move(formatted.error()));
  // The formatted document holds secrets, so it is kept in a SecretString for the rest of the
  // call.
  const SecretString doc(std::move(*formatted));
  auto home = home_dir(env);
  if (!home) return std::unexpected(SsoTokenCacheError(SsoTokenCacheError::Kind::NoHomeDirectory));
  const std::string path = sso_token_cache_path(identifier, *home);
  // An Fs with neither map_state nor namespaced_state is written through write_private; any other
  // Fs receives the text through its own write.
  const bool real = fs.map_state() == nullptr && fs.namespaced_state() == nullptr;
  auto written = real ? write_private(path, doc.view()) : fs.write(path, doc.view());
  if (!written) {
    return std::unexpected(SsoTokenCacheError(SsoTokenCacheError::Kind::IoError, "write",
                                              std::make_shared<IoErr>(written.error()), path));
  }
  return {};
}

}  // namespace nimbra::config
