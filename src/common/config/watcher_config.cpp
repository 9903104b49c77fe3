/*
 * Checks the per-watcher configuration and writes it out as TOML. validate_watcher_config walks
 * the whole file, hands each reload command to validate_reload_command and each certificate QRN to
 * validate_certificate_qrn and a duplicate set, and collects every failure instead of stopping at
 * the first. split_refresh_command turns a one-line command into the element list that these
 * checks expect, and to_toml writes a config back out as text.
 */
#include "common/config/watcher_config.h"

#include <unordered_set>

#include <fmt/core.h>

#include "common/config/field_validators.h"
#include "common/config/internal/regex.h"
#include "common/config/text.h"
#include "common/toml/toml.h"

namespace keystead::config {
namespace {

// The pattern is built once, on first use, and shared by every call; a function-local static makes
// that initialisation thread-safe.
const internal::Pattern& command_element_pattern() {
  static const internal::Pattern p(R"(^[a-zA-Z0-9 \-_.\\/:"=+@~]+$)");
  return p;
}

}  // namespace

void validate_reload_command(std::string_view field, const std::vector<std::string>& elements,
                             std::vector<ValidationError>& errors) {
  if (elements.empty()) {
    errors.push_back({std::string(field), ValidationErrorCode::EmptyCommand,
                      "The refresh command cannot be empty.", std::nullopt});
    return;
  }
  for (std::size_t j = 0; j < elements.size(); ++j) {
    const std::string& element = elements[j];
    // Each failing element gets its own error, with its index appended to the field: field
    // "reload[0].command" with a relative first element "bin/reload" gives "reload[0].command[0]".
    // The double quote passes the pattern, so only the separate find refuses it.
    const bool ok = command_element_pattern().matches(element) &&
                    element.find('"') == std::string::npos && (j != 0 || is_absolute_path(element));
    if (!ok) {
      errors.push_back({fmt::format("{}[{}]", field, j), ValidationErrorCode::InvalidCommand,
                        "Each reload command element must use only the characters allowed in a "
                        "refresh command, can't be quoted, and the first element must be an "
                        "absolute path.",
                        fmt::format("Got: '{}'", element)});
    }
  }
}

// Tracing `/usr/bin/x "a b" c` gives /usr/bin/x, a b and c: each quote toggles whether white space
// joins the element, and the quotes themselves are dropped.
std::vector<std::string> split_refresh_command(std::string_view command) {
  const std::vector<char32_t> chars = decode_utf8(command);
  std::vector<std::string> result;
  std::string element;
  bool started = false;
  bool quoted = false;
  for (const char32_t c : chars) {
    if (c == U'"') {
      quoted = !quoted;
      // A quote marks the element as started, so an empty pair is kept: `""` alone yields one
      // empty element.
      started = true;
    } else if (is_unicode_white_space(c)) {
      if (quoted) {
        base::append_utf8(element, c);
      } else if (started) {
        result.push_back(std::move(element));
        element.clear();
        started = false;
      }
    } else {
      base::append_utf8(element, c);
      started = true;
    }
  }
  if (quoted) {
    // Unbalanced quotes: plain white-space split with the quotes kept.
    result.clear();
    std::string piece;
    // With `a "b c` the quote never closes, so this pass gives a, "b and c.
    for (const char32_t c : chars) {
      if (is_unicode_white_space(c)) {
        if (!piece.empty()) result.push_back(std::move(piece));
        piece.clear();
      } else {
        base::append_utf8(piece, c);
      }
    }
    if (!piece.empty()) result.push_back(std::move(piece));
    return result;
  }
  if (started) result.push_back(std::move(element));
  return result;
}

bool is_valid_watcher_id(std::string_view id) {
  // Only whether an error came back matters; the field name just labels the error that is
  // discarded.
  return !validate_watcher_id("watcher_id", id).has_value();
}

std::expected<void, std::vector<ValidationError>> validate_watcher_config(
    const WatcherConfig& config, std::string_view expected_watcher_id) {
  std::vector<ValidationError> errors;
  if (config.schema_version != kSupportedWatcherSchemaVersion) {
    errors.push_back({"schema_version", ValidationErrorCode::ValueOutOfRange,
                      "The watcher configuration's schema version isn't supported. Upgrade the "
                      "watcher to at least the provider's version.",
                      fmt::format("Got {}, supported: {}", config.schema_version,
                                  kSupportedWatcherSchemaVersion)});
  }
  if (config.watcher_id != expected_watcher_id) {
    errors.push_back(
        {"watcher_id", ValidationErrorCode::InvalidWatcherId,
         "The watcher configuration belongs to a different watcher.",
         fmt::format("Got '{}', expected '{}'", config.watcher_id, expected_watcher_id)});
  }
  if (config.reload.empty()) {
    errors.push_back({"reload", ValidationErrorCode::MissingRequiredField,
                      "The watcher configuration must contain at least one reload entry.",
                      std::nullopt});
  }
  // The set spans every entry, so the second and any later occurrence of a QRN, even within one
  // entry, is flagged, while the first is not.
  std::unordered_set<std::string> seen;
  for (std::size_t i = 0; i < config.reload.size(); ++i) {
    const ReloadEntry& entry = config.reload[i];
    validate_reload_command(fmt::format("reload[{}].command", i), entry.command, errors);
    if (entry.certificate_qrns.empty()) {
      errors.push_back({fmt::format("reload[{}].certificate_qrns", i),
                        ValidationErrorCode::MissingRequiredField,
                        "Each reload entry in the watcher configuration must list at least one "
                        "certificate QRN.",
                        std::nullopt});
    }
    for (std::size_t j = 0; j < entry.certificate_qrns.size(); ++j) {
      const std::string& qrn = entry.certificate_qrns[j];
      const std::string field = fmt::format("reload[{}].certificate_qrns[{}]", i, j);
      if (auto e = validate_certificate_qrn(field, qrn)) {
        errors.push_back(std::move(*e));
        // An invalid QRN is neither inserted into the set nor checked for duplicates.
        continue;
      }
      if (!seen.insert(qrn).second) {
        errors.push_back({field, ValidationErrorCode::DuplicateCertificateQrn,
                          fmt::format("Certificate QRN '{}' appears in more than one reload "
                                      "entry.",
                                      qrn),
                          std::nullopt});
      }
    }
  }
  if (errors.empty()) return {};
  return std::unexpected(std::move(errors));
}

std::string to_toml(const WatcherConfig& config) {
  toml::Writer w;
  // The unsigned version is widened to the writer's 64-bit signed integer, which holds every
  // uint32 value.
  w.key_value("schema_version", static_cast<std::int64_t>(config.schema_version));
  w.key_value("watcher_id", config.watcher_id);
  // An empty reload list writes no [[reload]] tables at all.
  for (const auto& entry : config.reload) {
    w.array_table_header("reload");
    w.key_value("command", entry.command);
    w.key_value("certificate_qrns", entry.certificate_qrns);
  }
  return w.text();
}

}  // namespace keystead::config
