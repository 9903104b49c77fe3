/*
 * Turns configuration types into text: names for the enums, readable validation reports with
 * file-supplied text escaped, the built-in defaults, certificate lookup by QRN, and a compact JSON
 * summary of the enabled capabilities and their certificates.
 */
#include "common/config/config.h"

#include <nlohmann/json.hpp>

#include "common/toml/toml.h"

namespace keystead::config {

std::string_view to_string(LogLevel level) {
  switch (level) {
    case LogLevel::Debug:
      return "DEBUG";
    case LogLevel::Info:
      return "INFO";
    case LogLevel::Warn:
      return "WARN";
    case LogLevel::Error:
      return "ERROR";
    case LogLevel::None:
      return "NONE";
  }
  // Reached only for a value outside the enum's five named members.
  return "INFO";
}

std::string_view to_string(TrusteeType type) {
  return type == TrusteeType::Group ? "Group" : "User";
}

// Every Rights value reads as "Read".
std::string_view to_string(Rights) { return "Read"; }

std::string_view to_string(ValidationErrorCode code) {
  static constexpr std::string_view kNames[] = {
      "FileReadError",
      "TomlSyntaxError",
      "DuplicateKey",
      "FormatConflict",
      "MissingRequiredField",
      "InvalidType",
      "ValueOutOfRange",
      "InvalidLogLevel",
      "InvalidCertificateQrn",
      "DuplicateCertificateQrn",
      "InvalidRoleQrn",
      "RelativePath",
      "ParentDirectoryNotFound",
      "ParentDirectoryNotWritable",
      "UnsafePath",
      "EmptyCommand",
      "InvalidCommand",
      "InvalidWatcherId",
      "WatcherDirectoryNotFound",
      "WatcherDirectoryInaccessible",
      "WatcherDirectoryWrongMountMode",
      "WatcherDirectoryMountUnknown",
      "InvalidValue",
      "ConflictingPaths",
  };
  // Indexes by the code's numeric value, so each name must sit at the position of its code's
  // value.
  return kNames[static_cast<std::size_t>(code)];
}

std::string to_string(const ValidationError& error) {
  // Keys and values come from the file: shown with their control characters escaped and cut
  // short, so that one bad entry can neither garble the terminal nor flood it. The reading
  // errors arrive already rendered, source line and caret included.
  const bool rendered = error.code == ValidationErrorCode::FileReadError ||
                        error.code == ValidationErrorCode::TomlSyntaxError;
  const auto shown = [&](const std::string& text) {
    return rendered ? text : toml::shown_text(text);
  };
  // The layout is "field: message", followed by "(guidance)" when guidance is present.
  std::string out = shown(error.field);
  out += ": ";
  out += shown(error.message);
  if (error.guidance) {
    out += " (";
    out += shown(*error.guidance);
    out += ')';
  }
  return out;
}

std::string to_string(const ValidationErrors& errors) {
  std::string out =
      fmt::format("Configuration validation failed with {} error(s):\n", errors.errors.size());
  std::size_t n = 0;
  for (const auto& e : errors.errors) {
    // Errors are numbered from 1, one error per indented line.
    out += fmt::format("  {}. {}\n", ++n, to_string(e));
  }
  return out;
}

// Each default is simply a default-constructed config.
VaultraConfig default_vaultra_settings() { return VaultraConfig{}; }
SecurityConfig default_ssrf_lists() { return SecurityConfig{}; }
FailoverConfig default_failover_settings() { return FailoverConfig{}; }

const CertificateSettings* SglSettings::find_certificate(std::string_view qrn) const {
  for (const auto& c : certificates) {
    // Linear search: the first match wins, and nullptr means no certificate has that QRN.
    if (c.certificate_qrn == qrn) return &c;
  }
  return nullptr;
}

std::string setup_summary_json(const ValidatedConfig& config) {
  using nlohmann::ordered_json;
  // ordered_json keeps keys in insertion order, so the output lists them in the order written
  // here.
  ordered_json doc = ordered_json::object();
  ordered_json caps = ordered_json::array();
  ordered_json certs = ordered_json::array();
  if (config.vaultra.enabled) caps.push_back("vaultra");
  // sgl is optional, so a missing or disabled section lists no certificates.
  if (config.sgl && config.sgl->enabled) {
    caps.push_back("sgl");
    for (const auto& c : config.sgl->certificates) {
      ordered_json entry = ordered_json::object();
      entry["certificateQrn"] = c.certificate_qrn;
      entry["certificatePath"] = c.certificate_path;
      entry["privateKeyPath"] = c.private_key_path;
      // An absent chain path is written as JSON null, but an absent refresh command is written as
      // an empty string.
      entry["chainPath"] = c.chain_path ? ordered_json(*c.chain_path) : ordered_json(nullptr);
      entry["refreshCommand"] = c.refresh_command.value_or("");
      certs.push_back(std::move(entry));
    }
  }
  // Both arrays are always present, and they are empty when nothing is enabled.
  doc["enabledCapabilities"] = std::move(caps);
  doc["certificates"] = std::move(certs);
  // Configuration text is valid UTF-8 by the time it gets here; replace rather than throw.
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace keystead::config
