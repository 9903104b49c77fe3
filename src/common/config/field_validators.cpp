/*
 * Turns single configured values into an accepted value or one ValidationError, and checks that no
 * certificate file path repeats across blocks. The regex-based checks use compiled patterns built
 * once, on first use, by function-local statics. Apart from those patterns the checks keep no
 * state between calls. The caller picks which fields to check and collects the errors.
 */
#include "common/config/field_validators.h"

#include <unordered_set>

#include <fmt/core.h>

#include "base/utf8.h"
#include "common/config/internal/regex.h"
#include "common/config/text.h"
#include "platform/paths.h"

namespace keystead::config {
namespace {

// Unicode-aware word characters: letters, marks, decimal digits, connector punctuation and
// join controls. `\d` under PCRE2_UCP is any decimal digit.
#define KEYSTEAD_WORD R"(\p{Alphabetic}\p{M}\p{Nd}\p{Pc}\p{Join_Control})"

// The macro is spliced into each bracket expression by adjacent string-literal concatenation. A
// role QRN is 'qrn:', then a partition of word characters and hyphens, then ':iam::' with an empty
// region, then twelve digits, then 'role/' and a name that also admits + = , . @ / and -.
const internal::Pattern& role_qrn_pattern() {
  static const internal::Pattern p(R"(^qrn:[)" KEYSTEAD_WORD
                                   R"(-]+:iam::\d{12}:role/[)" KEYSTEAD_WORD R"(+=,.@/-]+$)");
  return p;
}

// Same shape as the role pattern, but the service is 'sgl', the region part is non-empty, and
// 'certificate/' comes before the identifier.
const internal::Pattern& certificate_qrn_pattern() {
  static const internal::Pattern p(R"(^qrn:[)" KEYSTEAD_WORD R"(-]+:sgl:[)" KEYSTEAD_WORD
                                   R"(-]+:\d{12}:certificate/[)" KEYSTEAD_WORD R"(+=,.@/-]+$)");
  return p;
}

// A lowercase letter or digit, then up to 63 more characters from that set plus '.', '_' and '-',
// so 1 to 64 characters in all. The period and device-name rules are checked separately in
// validate_watcher_id.
const internal::Pattern& watcher_id_pattern() {
  static const internal::Pattern p(R"(^[a-z0-9][a-z0-9._-]{0,63}$)");
  return p;
}

const internal::Pattern& refresh_command_pattern() {
  static const internal::Pattern p(R"(^[a-zA-Z0-9 \-_.\\/:"=+@~]+$)");
  return p;
}

#undef KEYSTEAD_WORD

constexpr std::string_view kWatcherIdMessage =
    "The watcher ID specified in the configuration file isn't valid. The watcher ID must be 1 to "
    "64 characters long, must start with a lowercase letter or a digit, and may only contain "
    "lowercase letters, digits, periods, hyphens, and underscores. It can't end with a period, "
    "and the part before the first period can't be a reserved Windows device name (con, prn, "
    "aux, nul, com1 to com9, or lpt1 to lpt9).";

// Gets the part of a watcher ID before its first period. Only four-character com/lpt stems ending
// in 1 to 9 match: 'com1' and 'lpt9' are reserved, but 'com0' and 'com10' are not.
bool is_reserved_device_name(std::string_view stem) {
  if (stem == "con" || stem == "prn" || stem == "aux" || stem == "nul") return true;
  if (stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt"))) {
    return stem[3] >= '1' && stem[3] <= '9';
  }
  return false;
}

}  // namespace

std::optional<ValidationError> check_range(std::string_view field, std::uint64_t value,
                                           std::uint64_t min, std::uint64_t max,
                                           std::string_view message) {
  // Both bounds are inclusive: 1023 against 1024..65535 fails, with the guidance 'Got: 1023'.
  if (value >= min && value <= max) return std::nullopt;
  return ValidationError{std::string(field), ValidationErrorCode::ValueOutOfRange,
                         std::string(message), fmt::format("Got: {}", value)};
}

std::expected<std::uint64_t, ValidationError> parse_number_in_range(std::string_view field,
                                                                    std::string_view text,
                                                                    std::uint64_t min,
                                                                    std::uint64_t max,
                                                                    std::string_view message) {
  // Every syntax failure, including overflow past u64, is InvalidType with the raw text. Only a
  // well-formed number outside min..max becomes ValueOutOfRange through check_range.
  auto invalid = [&] {
    return std::unexpected(ValidationError{std::string(field), ValidationErrorCode::InvalidType,
                                           std::string(message), fmt::format("Got: '{}'", text)});
  };
  std::string_view digits = text;
  // One leading '+' is dropped. '-5', ' 5' and a lone '+' are refused, while leading zeros pass
  // ('007' is 7).
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty()) return invalid();
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return invalid();
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Refuses a digit before value * 10 + d can wrap. For '18446744073709551616' the last step has
    // value 1844674407370955161 and d 6, and (max - 6) / 10 is 1844674407370955160, so the text is
    // refused. With a final 5 the two sides are equal and the maximum is accepted.
    if (value > (~std::uint64_t{0} - d) / 10) return invalid();
    value = value * 10 + d;
  }
  if (auto e = check_range(field, value, min, max, message)) return std::unexpected(std::move(*e));
  return value;
}

std::expected<LogLevel, ValidationError> parse_log_level(std::string_view text) {
  // Full Unicode lower-casing can only turn non-ASCII characters into the five ASCII names via
  // U+0130 and U+212A, whose lower forms ("i" + U+0307, "k") cannot complete any of them, so
  // ASCII lower-casing with non-ASCII text refused gives the same answer.
  std::string lower;
  bool ascii = true;
  // Bytes are folded one at a time without decoding UTF-8. Any byte at or above 0x80 only marks
  // the text for refusal.
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
    lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  // The match ignores case: 'Warn' gives Warn, while 'WARNING' falls through to InvalidLogLevel.
  if (ascii) {
    if (lower == "debug") return LogLevel::Debug;
    if (lower == "info") return LogLevel::Info;
    if (lower == "warn") return LogLevel::Warn;
    if (lower == "error") return LogLevel::Error;
    if (lower == "none") return LogLevel::None;
  }
  return std::unexpected(ValidationError{
      "log_level", ValidationErrorCode::InvalidLogLevel,
      "The log level specified in the configuration file isn't valid. The log level must be "
      "DEBUG, INFO, WARN, ERROR, or NONE.",
      fmt::format("Got: '{}'", text)});
}

std::optional<ValidationError> validate_role_qrn(std::string_view field, std::string_view qrn) {
  if (role_qrn_pattern().matches(qrn)) return std::nullopt;
  return ValidationError{
      std::string(field), ValidationErrorCode::InvalidRoleQrn,
      "The IAM role QRN specified in the configuration file isn't valid.",
      fmt::format("Expected format: qrn:{{partition}}:iam::{{account-id}}:role/{{role-name}}, "
                  "got: '{}'",
                  qrn)};
}

std::optional<ValidationError> validate_certificate_qrn(std::string_view field,
                                                        std::string_view qrn) {
  if (certificate_qrn_pattern().matches(qrn)) return std::nullopt;
  return ValidationError{
      std::string(field), ValidationErrorCode::InvalidCertificateQrn,
      "The certificate QRN specified in the configuration file isn't valid.",
      fmt::format("Expected format: "
                  "qrn:{{partition}}:sgl:{{region}}:{{account-id}}:certificate/{{certificate-id}}, "
                  "got: '{}'",
                  qrn)};
}

// Only a leading '/' counts, so 'C:/x', '~/x' and the empty path are all not absolute.
bool is_absolute_path(std::string_view path) { return path.starts_with('/'); }

std::vector<ValidationError> validate_unique_certificate_paths(
    const std::vector<CertificatePathEntry>& entries) {
  struct Hash {
    std::size_t operator()(const std::vector<std::string_view>& parts) const {
      std::size_t h = 0;
      for (auto p : parts) h = h * 31 + std::hash<std::string_view>{}(p);
      return h;
    }
  };
  std::unordered_set<std::vector<std::string_view>, Hash> seen;
  std::vector<ValidationError> errors;
  auto check = [&](const CertificatePathEntry& e, std::string_view key, const std::string& path) {
    // The first use of a path is kept silently. Each later path with the same components, in the
    // same block or another, gets its own ConflictingPaths error at its block position and key.
    if (!seen.insert(platform::path_components(path)).second) {
      errors.push_back({fmt::format("capabilities.sgl.certificates[{}].{}", e.position, key),
                        ValidationErrorCode::ConflictingPaths,
                        "Certificate paths must be unique within and across certificate blocks.",
                        fmt::format("{} '{}' is used more than once", key, path)});
    }
  };
  // Within a block the order is certificate, key, then chain. So when a block's key path equals
  // its certificate path, the error is reported on private_key_path.
  for (const auto& e : entries) {
    check(e, "certificate_path", e.certificate_path);
    check(e, "private_key_path", e.private_key_path);
    if (e.chain_path) check(e, "chain_path", *e.chain_path);
  }
  return errors;
}

std::string reload_task_name(std::string_view certificate_qrn) {
  std::string name = "NimbraKeystead-Reload-";
  // One hyphen per character, not per byte: "é" is one hyphen. An ill-formed byte sequence
  // counts as one character, as its replacement character does.
  const std::string text = base::from_utf8_lossy(certificate_qrn);
  // The loop has no increment: decode_utf8_at moves pos past each character it reads. For example,
  // 'qrn:x/é' becomes 'NimbraKeystead-Reload-qrn-x--'.
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = base::decode_utf8_at(text, pos);
    const bool alnum =
        (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
    name.push_back(alnum ? static_cast<char>(c) : '-');
  }
  return name;
}

std::optional<ValidationError> validate_watcher_id(std::string_view field, std::string_view id) {
  auto error = [&](std::string guidance) {
    return ValidationError{std::string(field), ValidationErrorCode::InvalidWatcherId,
                           std::string(kWatcherIdMessage), std::move(guidance)};
  };
  // Checks run in order and the first failure wins, so 'A.' is reported only as a pattern
  // mismatch.
  if (!watcher_id_pattern().matches(id)) return error(fmt::format("Got: '{}'", id));
  if (id.ends_with('.')) {
    return error(fmt::format("Got: '{}' ({})", id, "must not end with a period"));
  }
  // With no period, find returns npos and substr takes the whole ID. So 'nul', 'nul.log' and
  // 'com3.x' are refused, while 'x.con' passes.
  if (is_reserved_device_name(id.substr(0, id.find('.')))) {
    return error(fmt::format("Got: '{}' ({})", id, "reserved Windows device name"));
  }
  return std::nullopt;
}

std::optional<ValidationError> validate_refresh_command(std::string_view field,
                                                        std::string_view command) {
  const std::string_view trimmed = trim_unicode_white_space(command);
  // Trimming comes first, so a command made only of white space is EmptyCommand, not
  // InvalidCommand. The guidance shows the trimmed text.
  if (trimmed.empty()) {
    return ValidationError{std::string(field), ValidationErrorCode::EmptyCommand,
                           "The refresh command cannot be empty.", std::nullopt};
  }
  if (!refresh_command_pattern().matches(trimmed)) {
    return ValidationError{
        std::string(field), ValidationErrorCode::InvalidCommand,
        "The refresh command may only contain alphanumeric characters, spaces, and the "
        "following: - _ . \\ / : \" (double quote) = + @ ~",
        fmt::format("Got: '{}'", trimmed)};
  }
  return std::nullopt;
}

std::expected<PermissionConfig, ValidationError> validate_permission(
    std::string_view field, const PermissionConfig& permission) {
  const std::string_view name = trim_unicode_white_space(permission.trustee_name);
  if (name.empty()) {
    return std::unexpected(
        ValidationError{std::string(field), ValidationErrorCode::InvalidValue,
                        "The trustee name specified in the permission configuration can't be "
                        "empty.",
                        std::nullopt});
  }
  // The accepted permission carries the trimmed trustee name; trustee type and rights pass through
  // unchanged.
  return PermissionConfig{permission.trustee_type, std::string(name), permission.rights};
}

}  // namespace keystead::config
