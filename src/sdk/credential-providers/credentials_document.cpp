/*
 * Reads a JSON credentials document in one pass over its tokens. walk_document_entries checks that
 * the text is a single top-level object and hands each key, with the first token of its value, to
 * a callback. parse_credentials_document uses that walk to collect a fixed set of string fields,
 * then decides between issued and refused credentials. Every failure becomes a
 * CredentialsDocumentError, whose kind picks its display and debug text, with tokenizer and date
 * errors kept behind it as a shared source.
 */
#include "sdk/credential-providers/credentials_document.h"

namespace nimbra::config {

namespace {

using forgel::json::JsonToken;

// Carries a plain message as a forgel::Error, so text-only JSON failures can sit in the same err_
// slot as tokenizer errors.
class TextError final : public forgel::Error {
 public:
  explicit TextError(std::string t) : text_(std::move(t)) {}
  void fmt_display(std::string& out) const override { out += text_; }
  void fmt_debug(forgel::DebugFormatter& f) const override { f.write_quoted(text_); }

 private:
  std::string text_;
};

template <class E>
std::shared_ptr<const forgel::Error> share(E e) {
  return std::make_shared<const E>(std::move(e));
}

}  // namespace

CredentialsDocumentError CredentialsDocumentError::json(std::shared_ptr<const forgel::Error> err) {
  return CredentialsDocumentError(Kind::JsonError, {}, std::move(err));
}
CredentialsDocumentError CredentialsDocumentError::json_text(std::string text) {
  return json(std::make_shared<const TextError>(std::move(text)));
}
// This error is still of kind JsonError, so it displays as invalid JSON; only the not_object_ flag
// lets callers tell it apart.
CredentialsDocumentError CredentialsDocumentError::not_object() {
  auto e = json_text("expected a JSON document starting with `{`");
  e.not_object_ = true;
  return e;
}
CredentialsDocumentError CredentialsDocumentError::missing_field(std::string_view field) {
  return CredentialsDocumentError(Kind::MissingField, std::string(field), nullptr);
}
CredentialsDocumentError CredentialsDocumentError::invalid_field(
    std::string_view field, std::shared_ptr<const forgel::Error> err) {
  return CredentialsDocumentError(Kind::InvalidField, std::string(field), std::move(err));
}
CredentialsDocumentError CredentialsDocumentError::other(std::string text) {
  return CredentialsDocumentError(Kind::Other, std::move(text), nullptr);
}

// JsonError and InvalidField dereference err_ without a check, so those kinds rely on being built
// with a non-null source.
void CredentialsDocumentError::fmt_display(std::string& out) const {
  switch (kind_) {
    case Kind::JsonError:
      out += "invalid JSON in response: ";
      err_->fmt_display(out);
      break;
    case Kind::MissingField:
      out += "Expected field `" + text_ + "` in response but it was missing";
      break;
    case Kind::InvalidField:
      out += "Invalid field in response: `" + text_ + "`. ";
      err_->fmt_display(out);
      break;
    case Kind::Other:
      out += text_;
      break;
  }
}

void CredentialsDocumentError::fmt_debug(forgel::DebugFormatter& f) const {
  switch (kind_) {
    case Kind::JsonError:
      forgel::DebugTuple(f, "JsonError").field(*err_).finish();
      break;
    case Kind::MissingField:
      forgel::DebugTuple(f, "MissingField").field(text_).finish();
      break;
    case Kind::InvalidField:
      forgel::DebugStruct(f, "InvalidField").field("field", text_).field("err", *err_).finish();
      break;
    case Kind::Other:
      forgel::DebugTuple(f, "Other").field(text_).finish();
      break;
  }
}

// Only ASCII A to Z is lowered, by adding 32, so "accesskeyid" matches "AccessKeyId". Every other
// byte, including each byte of multi-byte UTF-8, must be equal, and the lengths must match first.
bool key_matches(std::string_view key, std::string_view name) {
  if (key.size() != name.size()) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    char a = key[i], b = name[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a + 32);
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b + 32);
    if (a != b) return false;
  }
  return true;
}

std::expected<void, CredentialsDocumentError> walk_document_entries(
    std::string_view text, const DocumentEntryHandler& on_entry) {
  forgel::json::PeekableTokens tokens(text);
  auto first = tokens.next();
  if (!first)
    return std::unexpected(CredentialsDocumentError::json(share(std::move(first.error()))));
  // Empty text, where the tokenizer returns no token, also ends here as not_object.
  if (!*first || (*first)->kind != JsonToken::Kind::StartObject) {
    return std::unexpected(CredentialsDocumentError::not_object());
  }
  while (true) {
    auto next = tokens.next();
    if (!next)
      return std::unexpected(CredentialsDocumentError::json(share(std::move(next.error()))));
    if (*next && (*next)->kind == JsonToken::Kind::EndObject) break;
    if (!*next || (*next)->kind != JsonToken::Kind::ObjectKey) {
      std::string found = *next ? "Some(" + forgel::debug_string(**next) + ")" : "None";
      return std::unexpected(
          CredentialsDocumentError::other("expected object key, found: " + found));
    }
    const JsonToken key_token = **next;
    // The value is only peeked, not consumed, so the callback sees its first token (a string, a
    // number, or the start of a nested object or array) and skip_value below still consumes the
    // whole value.
    const auto& peeked = tokens.peek();
    // When the peek yields an error or no token, the callback is skipped and the key is not
    // decoded.
    if (peeked.has_value() && peeked->has_value()) {
      auto key = key_token.str.to_unescaped();
      if (!key)
        return std::unexpected(CredentialsDocumentError::json(share(std::move(key.error()))));
      const JsonToken value = **peeked;
      // A handler error stops the walk at once and is returned unchanged.
      if (auto r = on_entry(key->view(), value); !r) return r;
    }
    // This runs for every key, whether or not the callback ran, so a nested value never leaves
    // tokens behind for the next key read.
    if (auto skipped = forgel::json::skip_value(tokens); !skipped) {
      return std::unexpected(CredentialsDocumentError::json(share(std::move(skipped.error()))));
    }
  }
  // After the closing brace the stream must be exhausted. A trailing token, as in "{} {}", or even
  // a tokenizer error here is reported as Other.
  auto after = tokens.next();
  if (!after || after->has_value()) {
    return std::unexpected(
        CredentialsDocumentError::other("found more JSON tokens after completing parsing"));
  }
  return {};
}

std::expected<CredentialsDocument, CredentialsDocumentError> parse_credentials_document(
    std::string_view text) {
  enum Slot { kCode, kMessage, kAkid, kSecret, kToken, kExpiration, kAccount, kSlots };
  std::optional<std::string> slots[kSlots];
  auto walked = walk_document_entries(
      text,
      [&](std::string_view key,
          const JsonToken& value) -> std::expected<void, CredentialsDocumentError> {
        // Only string values are kept, so a numeric or null Expiration, for example, is ignored
        // and later reported as missing.
        if (value.kind != JsonToken::Kind::ValueString) return {};
        int slot = -1;
        // Both spellings of the token and of the expiration share one slot, and a repeated key
        // overwrites its slot, so the last one in the document wins.
        if (key_matches(key, "Code"))
          slot = kCode;
        else if (key_matches(key, "Message"))
          slot = kMessage;
        else if (key_matches(key, "AccessKeyId"))
          slot = kAkid;
        else if (key_matches(key, "SecretAccessKey"))
          slot = kSecret;
        else if (key_matches(key, "Token") || key_matches(key, "SessionToken"))
          slot = kToken;
        else if (key_matches(key, "Expiration") || key_matches(key, "ExpiresAt"))
          slot = kExpiration;
        else if (key_matches(key, "AccountId"))
          slot = kAccount;
        if (slot < 0) return {};
        auto decoded = value.str.to_unescaped();
        if (!decoded) {
          return std::unexpected(CredentialsDocumentError::json(share(std::move(decoded.error()))));
        }
        slots[slot] = std::move(*decoded).into_string();
        return {};
      });
  if (!walked) return std::unexpected(std::move(walked.error()));
  // A missing Code, or the exact case-sensitive text "Success", means issued credentials. Any
  // other code, such as {"Code":"Failure"}, yields RefusedCredentials with the message "no
  // message" and skips the field checks.
  if (!slots[kCode] || *slots[kCode] == "Success") {
    // Required fields are checked in this order and only the first missing one is named; AccountId
    // stays optional.
    if (!slots[kAkid])
      return std::unexpected(CredentialsDocumentError::missing_field("AccessKeyId"));
    if (!slots[kSecret])
      return std::unexpected(CredentialsDocumentError::missing_field("SecretAccessKey"));
    if (!slots[kToken]) return std::unexpected(CredentialsDocumentError::missing_field("Token"));
    if (!slots[kExpiration])
      return std::unexpected(CredentialsDocumentError::missing_field("Expiration"));
    // The text must be RFC 3339; a parse failure is reported as an invalid Expiration field with
    // the date error as its source.
    auto parsed = forgel::DateTime::from_str(*slots[kExpiration], forgel::TimestampFormat::Rfc3339);
    if (!parsed) {
      return std::unexpected(
          CredentialsDocumentError::invalid_field("Expiration", share(std::move(parsed.error()))));
    }
    // A valid timestamp can still fall outside the range of SystemTime, and that case is reported
    // as Other.
    auto when = parsed->try_into_system_time();
    if (!when) {
      return std::unexpected(CredentialsDocumentError::other(
          "credential expiration time cannot be represented by a SystemTime"));
    }
    return IssuedCredentials{std::move(*slots[kAkid]), std::move(*slots[kSecret]),
                             std::move(*slots[kToken]), std::move(slots[kAccount]), *when};
  }
  return RefusedCredentials{std::move(*slots[kCode]),
                            slots[kMessage].value_or(std::string("no message"))};
}

}  // namespace nimbra::config
