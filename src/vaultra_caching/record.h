#pragma once

// The secret cache's own copy of one secret value, its JSON form (the agent's answer body), its
// redacting debug form, and the cache's error type.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "crypto/core/secure_buffer.h"
#include "sdk/credential-types/secret_string.h"
#include "sdk/sdk-vaultra/model.h"

namespace nimbra::caching {

using SystemTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// The bytes of a binary secret.
struct BlobDef {
  crypto::SecureBuffer inner;
  friend bool operator==(const BlobDef&, const BlobDef&) = default;
};
void debug_fmt(base::DebugFormatter& f, const BlobDef& v);

struct GetSecretValueOutputDef {
  std::optional<std::string> qrn;
  std::optional<std::string> name;
  std::optional<std::string> version_id;
  // The secret parts wipe themselves on release, when an assignment replaces them and in the
  // source of a move.
  std::optional<SecretString> secret_string;  // sensitive
  std::optional<BlobDef> secret_binary;       // sensitive
  std::optional<std::vector<std::string>> version_stages;
  std::optional<SystemTime> created_date;

  friend bool operator==(const GetSecretValueOutputDef&, const GetSecretValueOutputDef&) = default;

  static GetSecretValueOutputDef from_output(const vaultra::GetSecretValueOutput& out);
  // A batch entry; absent stages become an empty list.
  static GetSecretValueOutputDef from_entry(const vaultra::SecretValueEntry& entry);
};
void debug_fmt(base::DebugFormatter& f, const GetSecretValueOutputDef& v);

// The compact JSON object of a record, appended to `out`.
void write_json(std::string& out, const GetSecretValueOutputDef& v);
std::string to_json(const GetSecretValueOutputDef& v);
// The same JSON in place of the contents of `out`, reusing its storage when large enough. When it
// is not, the old block is freed as it is: wipe a buffer that held a secret before reusing it.
void to_json_into(std::string& out, const GetSecretValueOutputDef& v);
// A JSON string literal (quotes included) with the agent's escaping rules.
void write_json_string(std::string& out, std::string_view text);
// The "CreatedDate" text: decimal seconds since 1970, shortest round-trip form, no exponent.
std::string epoch_seconds_text(SystemTime t);
// The SDK date-time as a system-clock time, when it fits.
std::optional<SystemTime> to_system_time(const forgel::DateTime& d);

// The secret cache's error.
class CacheError final : public base::Error {
 public:
  enum class Kind : std::uint8_t { ResourceNotFound, CacheExpired, Unhandled };
  static CacheError resource_not_found() { return CacheError(Kind::ResourceNotFound); }
  static CacheError cache_expired(GetSecretValueOutputDef expired);
  static CacheError unhandled(base::BoxError source);

  Kind kind() const { return kind_; }
  // The expired record of CacheExpired.
  const GetSecretValueOutputDef* expired() const { return expired_.get(); }
  std::unique_ptr<GetSecretValueOutputDef> take_expired() { return std::move(expired_); }

  void fmt_display(std::string& out) const override;
  void fmt_debug(base::DebugFormatter& f) const override;
  const base::Error* source() const override { return source_.get(); }

 private:
  explicit CacheError(Kind k) : kind_(k) {}
  Kind kind_;
  std::unique_ptr<GetSecretValueOutputDef> expired_;
  std::shared_ptr<const base::Error> source_;
};

}  // namespace nimbra::caching
