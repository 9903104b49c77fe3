#pragma once

// The reading rules every JSON answer reader of the service clients shares: the top-level object
// reader, record and list readers with their depth limit, the member value rules (text, secret
// text, boolean, numbers, epoch-seconds dates, base64 blobs, string lists), null for absent,
// last occurrence wins, unknown members skipped whole. Messages are the wire protocol's own.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crypto/core/secure_buffer.h"
#include "sdk/credential-types/secret_string.h"
#include "sdk/forgel-json/deserialize.h"

namespace nimbra::kit::json {

using forgel::json::DeserializeError;
using forgel::json::JsonToken;
using forgel::json::NextToken;
using forgel::json::PeekableTokens;

template <class T>
using Read = std::expected<T, DeserializeError>;

inline constexpr std::uint32_t kMaxDepth = 128;

DeserializeError custom(std::string message);
// "None" at the end of the input, else "Some(<token>)".
std::string found_text(const NextToken& t);
bool is(const NextToken& t, JsonToken::Kind kind);
Read<std::string> unescape(forgel::json::EscapedStr s);

// Value rules; each takes the value's tokens from the stream.
Read<std::optional<std::string>> text(PeekableTokens& tokens);
Read<std::optional<SecretString>> secret_text(PeekableTokens& tokens);
// A base64 blob held as secret bytes (secret values).
Read<std::optional<crypto::SecureBuffer>> secret_blob(PeekableTokens& tokens);
Read<std::optional<std::vector<std::uint8_t>>> blob(PeekableTokens& tokens);
Read<std::optional<bool>> boolean(PeekableTokens& tokens);
Read<std::optional<forgel::DateTime>> epoch_seconds(PeekableTokens& tokens);
Read<std::optional<std::int64_t>> i64(PeekableTokens& tokens);
Read<std::optional<std::int32_t>> i32(PeekableTokens& tokens);
Read<std::optional<std::vector<std::string>>> string_list(PeekableTokens& tokens,
                                                          std::uint32_t depth);

// Reads the members of an object whose StartObject was taken. `member(name)` reads a known
// member's value and returns true, or returns false for a name it does not know (skipped).
template <class Member>
Read<void> members(PeekableTokens& tokens, Member&& member) {
  for (;;) {
    NextToken t = tokens.next();
    if (!t) return std::unexpected(std::move(t).error());
    if (is(t, JsonToken::Kind::EndObject)) return {};
    if (!is(t, JsonToken::Kind::ObjectKey)) {
      return std::unexpected(custom("expected object key or end object, found: " + found_text(t)));
    }
    auto name = unescape((*t)->str);
    if (!name) return std::unexpected(std::move(name).error());
    Read<bool> known = member(std::string_view(*name));
    if (!known) return std::unexpected(std::move(known).error());
    if (!*known) {
      if (auto s = forgel::json::skip_value(tokens); !s)
        return std::unexpected(std::move(s).error());
    }
  }
}

// A nested record: nothing for null. `member(record, name, depth)` as for `members`, with the
// depth to hand to nested readers.
template <class T, class Member>
Read<std::optional<T>> record(PeekableTokens& tokens, std::uint32_t depth, Member&& member) {
  if (depth >= kMaxDepth) return std::unexpected(custom("maximum nesting depth exceeded"));
  NextToken t = tokens.next();
  if (!t) return std::unexpected(std::move(t).error());
  if (is(t, JsonToken::Kind::ValueNull)) return std::optional<T>();
  if (!is(t, JsonToken::Kind::StartObject)) {
    return std::unexpected(custom("expected start object or null"));
  }
  T out{};
  auto read = members(tokens, [&](std::string_view name) { return member(out, name, depth + 1); });
  if (!read) return std::unexpected(std::move(read).error());
  return std::optional<T>(std::move(out));
}

// A list of records read by `item(tokens, depth)`: nothing for null; a null item is an error.
template <class T, class Item>
Read<std::optional<std::vector<T>>> record_list(PeekableTokens& tokens, std::uint32_t depth,
                                                Item&& item) {
  if (depth >= kMaxDepth) return std::unexpected(custom("maximum nesting depth exceeded"));
  NextToken t = tokens.next();
  if (!t) return std::unexpected(std::move(t).error());
  if (is(t, JsonToken::Kind::ValueNull)) return std::optional<std::vector<T>>();
  if (!is(t, JsonToken::Kind::StartArray)) {
    return std::unexpected(custom("expected start array or null"));
  }
  std::vector<T> items;
  for (;;) {
    if (is(tokens.peek(), JsonToken::Kind::EndArray)) {
      tokens.next();
      return std::optional<std::vector<T>>(std::move(items));
    }
    Read<std::optional<T>> one = item(tokens, depth + 1);
    if (!one) return std::unexpected(std::move(one).error());
    if (!*one) return std::unexpected(custom("dense list cannot contain null values"));
    items.push_back(std::move(**one));
  }
}

// A whole answer body: an empty body reads as "{}"; the object's members go to `member(name)`
// (depth 1 for nested readers); nothing may follow the object.
template <class Member>
Read<void> top_level(std::string_view body, Member&& member) {
  if (body.empty()) body = "{}";
  PeekableTokens tokens(body);
  if (auto s = forgel::json::expect_start_object(tokens.next()); !s) {
    return std::unexpected(std::move(s).error());
  }
  auto read = members(tokens, [&](std::string_view name) { return member(tokens, name); });
  if (!read) return std::unexpected(std::move(read).error());
  NextToken after = tokens.next();
  if (!after || *after) {
    return std::unexpected(custom("found more JSON tokens after completing parsing"));
  }
  return {};
}

// Stores a read value into `field`, for the member tables of the readers:
//   if (name == "Name") return assign(out.name, json::text(tokens));
template <class T>
Read<bool> assign(T& field, Read<T> value) {
  if (!value) return std::unexpected(std::move(value).error());
  field = std::move(*value);
  return true;
}

}  // namespace nimbra::kit::json
