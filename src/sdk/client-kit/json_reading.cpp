/*
 * Reads one JSON member value at a time from a token stream into an optional result: a null token
 * gives an empty optional, while a wrong token kind or bad content gives a DeserializeError. Each
 * reader pulls its value's tokens with `tokens.next()`, so the stream is left just past that
 * value. Text is unescaped into owned strings. Secret text and secret blobs avoid plain copies
 * where they can. Integers are range-checked against their target type, and lists check the
 * nesting depth before they read anything.
 */
#include "sdk/client-kit/json_reading.h"

#include <cmath>

#include "sdk/forgel-types/base64.h"

namespace nimbra::kit::json {

DeserializeError custom(std::string message) {
  return DeserializeError::custom(std::move(message));
}

// A stream error and the end of the input both print as "None", because `!t` and `!*t` are not
// told apart here.
std::string found_text(const NextToken& t) {
  if (!t || !*t) return "None";
  return "Some(" + forgel::debug_string(**t) + ")";
}

// Gives false for a stream error or the end of input, so callers can test a kind without checking
// the token first.
bool is(const NextToken& t, JsonToken::Kind kind) { return t && *t && (*t)->kind == kind; }

// Copies the unescaped view into a `std::string` the caller owns, so the result does not depend on
// the token's text.
Read<std::string> unescape(forgel::json::EscapedStr s) {
  auto text = s.to_unescaped();
  if (!text) return std::unexpected(DeserializeError::unescape_failed(std::move(text).error()));
  return std::string(text->view());
}

// A string is unescaped, null gives an empty optional, and `expect_string_or_null` rejects any
// other token.
Read<std::optional<std::string>> text(PeekableTokens& tokens) {
  auto v = forgel::json::expect_string_or_null(tokens.next());
  if (!v) return std::unexpected(std::move(v).error());
  if (!*v) return std::optional<std::string>();
  auto s = unescape(**v);
  if (!s) return std::unexpected(std::move(s).error());
  return std::optional<std::string>(std::move(*s));
}

Read<std::optional<SecretString>> secret_text(PeekableTokens& tokens) {
  auto v = forgel::json::expect_string_or_null(tokens.next());
  if (!v) return std::unexpected(std::move(v).error());
  if (!*v) return std::optional<SecretString>();
  // Calls `to_unescaped` directly rather than `unescape`, so no plain `std::string` copy of the
  // secret is made along the way.
  auto text = (**v).to_unescaped();
  if (!text) return std::unexpected(DeserializeError::unescape_failed(std::move(text).error()));
  // Straight from the answer's bytes when nothing needed unescaping; an unescaped copy is wiped
  // by the secret text that takes it.
  if (!text->is_owned()) return std::optional<SecretString>(SecretString(text->view()));
  return std::optional<SecretString>(SecretString(std::move(*text).into_string()));
}

Read<std::optional<std::vector<std::uint8_t>>> blob(PeekableTokens& tokens) {
  return forgel::json::expect_blob_or_null(tokens.next());
}

Read<std::optional<crypto::SecureBuffer>> secret_blob(PeekableTokens& tokens) {
  auto v = forgel::json::expect_string_or_null(tokens.next());
  if (!v) return std::unexpected(std::move(v).error());
  if (!*v) return std::optional<crypto::SecureBuffer>();
  // Decodes the token's escaped text straight into secure bytes, so no plain copy of the decoded
  // value is made.
  auto bytes = forgel::base64::decode_secure((**v).as_escaped_str());
  if (!bytes) {
    // Keeps the decoder's error as the source under a fixed message.
    return std::unexpected(DeserializeError::custom_source(
        "failed to decode base64", std::make_shared<forgel::DecodeError>(bytes.error())));
  }
  return std::optional<crypto::SecureBuffer>(std::move(*bytes));
}

Read<std::optional<bool>> boolean(PeekableTokens& tokens) {
  return forgel::json::expect_bool_or_null(tokens.next());
}

Read<std::optional<forgel::DateTime>> epoch_seconds(PeekableTokens& tokens) {
  return forgel::json::expect_timestamp_or_null(tokens.next(),
                                                forgel::TimestampFormat::EpochSeconds);
}

namespace {

// A whole number of the target's range; a float only when it converts exactly.
template <class T>
Read<std::optional<T>> integer(PeekableTokens& tokens) {
  auto v = forgel::json::expect_number_or_null(tokens.next());
  if (!v) return std::unexpected(std::move(v).error());
  if (!*v) return std::optional<T>();
  const forgel::Number& n = **v;
  // The bounds are held as doubles for the float case only. The integer cases compare in their own
  // integer types.
  constexpr auto lo = static_cast<double>(std::numeric_limits<T>::min());
  constexpr auto hi = static_cast<double>(std::numeric_limits<T>::max());
  switch (n.kind()) {
    case forgel::Number::Kind::PosInt:
      // For example, with T = int32_t, 3000000000 exceeds 2147483647, so the case breaks and falls
      // to `invalid_number`.
      if (n.pos_int_value() > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) break;
      return std::optional<T>(static_cast<T>(n.pos_int_value()));
    case forgel::Number::Kind::NegInt:
      // For example, with T = int32_t, -2147483649 is below -2147483648 and is rejected.
      if (n.neg_int_value() < static_cast<std::int64_t>(std::numeric_limits<T>::min())) break;
      return std::optional<T>(static_cast<T>(n.neg_int_value()));
    case forgel::Number::Kind::Float: {
      const double f = n.float_value();
      // Saturating conversion (NaN gives 0), kept only when it gives the float back.
      T t = 0;
      if (std::isnan(f)) {
        t = 0;
      } else if (f <= lo) {
        t = std::numeric_limits<T>::min();
      } else if (f >= hi) {
        t = std::numeric_limits<T>::max();
      } else {
        t = static_cast<T>(f);
      }
      // Worked through for int32: 3.0 gives t = 3 and is kept. 3.5 gives t = 3, and 3.0 != 3.5, so
      // it is rejected. 1e10 saturates to 2147483647, which differs from 1e10, so it is rejected.
      if (static_cast<double>(t) == f) return std::optional<T>(t);
      break;
    }
  }
  // Reached through every `break` above, that is, any out-of-range or inexact number.
  return std::unexpected(DeserializeError::invalid_number());
}

}  // namespace

Read<std::optional<std::int64_t>> i64(PeekableTokens& tokens) {
  return integer<std::int64_t>(tokens);
}

Read<std::optional<std::int32_t>> i32(PeekableTokens& tokens) {
  return integer<std::int32_t>(tokens);
}

Read<std::optional<std::vector<std::string>>> string_list(PeekableTokens& tokens,
                                                          std::uint32_t depth) {
  // The check comes before any token is taken, so a list at the limit fails without consuming its
  // value.
  if (depth >= kMaxDepth) return std::unexpected(custom("maximum nesting depth exceeded"));
  NextToken t = tokens.next();
  if (!t) return std::unexpected(std::move(t).error());
  if (is(t, JsonToken::Kind::ValueNull)) return std::optional<std::vector<std::string>>();
  if (!is(t, JsonToken::Kind::StartArray)) {
    return std::unexpected(custom("expected start array or null"));
  }
  std::vector<std::string> items;
  for (;;) {
    // Items are taken one token each, so only flat strings can be items; a nested array or object
    // fails the kind check below.
    NextToken item = tokens.next();
    if (!item) return std::unexpected(std::move(item).error());
    if (is(item, JsonToken::Kind::EndArray)) {
      return std::optional<std::vector<std::string>>(std::move(items));
    }
    if (is(item, JsonToken::Kind::ValueNull)) {
      // A null item is an error, even though a null list as a whole is accepted.
      return std::unexpected(custom("dense list cannot contain null values"));
    }
    if (!is(item, JsonToken::Kind::ValueString)) {
      return std::unexpected(custom("expected ValueString or ValueNull"));
    }
    auto s = unescape((*item)->str);
    if (!s) return std::unexpected(std::move(s).error());
    items.push_back(std::move(*s));
  }
}

}  // namespace nimbra::kit::json
