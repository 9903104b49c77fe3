// The JSON credentials documents of the metadata and container endpoints (and the walk shared
// with credential processes): a single pass over the tokens, no document tree.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "sdk/credential-types/credentials.h"
#include "sdk/forgel-json/deserialize.h"

namespace nimbra::config {

class CredentialsDocumentError final : public forgel::Error {
 public:
  enum class Kind : std::uint8_t { JsonError, MissingField, InvalidField, Other };
  // "invalid JSON in response: {err}"
  static CredentialsDocumentError json(std::shared_ptr<const forgel::Error> err);
  static CredentialsDocumentError json_text(std::string text);
  // A JsonError whose document does not start with an object: "expected a JSON document starting
  // with `{`". Callers that treat this case apart test `not_an_object()`.
  static CredentialsDocumentError not_object();
  // "Expected field `{field}` in response but it was missing"
  static CredentialsDocumentError missing_field(std::string_view field);
  // "Invalid field in response: `{field}`. {err}"
  static CredentialsDocumentError invalid_field(std::string_view field,
                                                std::shared_ptr<const forgel::Error> err);
  static CredentialsDocumentError other(std::string text);

  Kind kind() const { return kind_; }
  bool not_an_object() const { return not_object_; }
  const std::string& field() const { return text_; }
  void fmt_display(std::string& out) const override;
  void fmt_debug(forgel::DebugFormatter& f) const override;
  const forgel::Error* source() const override { return err_.get(); }

 private:
  CredentialsDocumentError(Kind k, std::string text, std::shared_ptr<const forgel::Error> err)
      : kind_(k), text_(std::move(text)), err_(std::move(err)) {}
  Kind kind_;
  bool not_object_ = false;
  std::string text_;
  std::shared_ptr<const forgel::Error> err_;
};

struct IssuedCredentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;
  std::optional<std::string> account_id;
  SystemTime expiration;
};
struct RefusedCredentials {
  std::string code;
  std::string message;
};
using CredentialsDocument = std::variant<IssuedCredentials, RefusedCredentials>;

using DocumentEntryHandler = std::function<std::expected<void, CredentialsDocumentError>(
    std::string_view key, const forgel::json::JsonToken& value)>;
// Calls `on_entry` with each top-level key (decoded) and the first token of its value.
std::expected<void, CredentialsDocumentError> walk_document_entries(
    std::string_view text, const DocumentEntryHandler& on_entry);

std::expected<CredentialsDocument, CredentialsDocumentError> parse_credentials_document(
    std::string_view text);

// ASCII-case-insensitive comparison of a decoded key with a name.
bool key_matches(std::string_view key, std::string_view name);

}  // namespace nimbra::config
