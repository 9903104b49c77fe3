#pragma once

// The XML side of the query protocol: reading an operation's answer document (a response root
// named after the operation whose first child is the result), member rules (text, timestamp,
// integer), the error envelope and the modelled-error dispatch of XML error answers.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "sdk/client-kit/errors.h"
#include "sdk/forgel-runtime-api/http.h"
#include "sdk/forgel-xml/decode.h"

namespace nimbra::kit::xml {

using forgel::xml::ScopedDecoder;
using forgel::xml::XmlDecodeError;

template <class T>
using Read = std::expected<T, XmlDecodeError>;

struct AnswerShape {
  std::string_view root;    // "AssumeRoleResponse"
  std::string_view result;  // "AssumeRoleResult"
  // A cut-off answer is an error rather than the members read so far (answers that carry
  // credentials must be whole).
  bool require_complete = false;
};

// Reads the result element's children; `member(child)` reads a known member and returns true,
// or returns false to pass it over.
Read<void> read_answer(std::string_view body, const AnswerShape& shape,
                       const std::function<Read<bool>(ScopedDecoder&)>& member);

Read<std::string> text(ScopedDecoder& scope);
// RFC 3339 with "Z" or a numeric offset.
Read<forgel::DateTime> timestamp(ScopedDecoder& scope, std::string_view shape_name);
// A signed 32-bit decimal with an optional sign.
Read<std::int32_t> i32(ScopedDecoder& scope, std::string_view shape_name);

// Reads the children of a structure member.
Read<void> children(ScopedDecoder& scope, const std::function<Read<bool>(ScopedDecoder&)>& member);

// The Code and Message of every Error child of the root (the root's name is not checked).
Read<forgel::ErrorMetadata> parse_error_metadata(std::string_view body);
// The lower-case "message" of the ErrorResponse's Error element; nothing for an empty body.
Read<std::optional<std::string>> read_exception_message(std::string_view body);

template <class Err>
Err dispatch_xml_error(const forgel::Headers& headers, std::string_view body) {
  auto meta = parse_error_metadata(body);
  if (!meta) {
    return Err::unhandled(std::make_unique<XmlDecodeError>(std::move(meta).error()),
                          forgel::ErrorMetadata());
  }
  types::apply_request_id(*meta, headers);
  return dispatch_modelled<Err>(
      std::move(*meta), [&]() -> std::expected<std::optional<std::string>, forgel::BoxError> {
        auto m = read_exception_message(body);
        if (!m) return std::unexpected(std::make_unique<XmlDecodeError>(std::move(m).error()));
        return std::move(*m);
      });
}

}  // namespace nimbra::kit::xml
