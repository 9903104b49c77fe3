/*
 * Reads query-protocol XML answers and XML error bodies through the forgel decoder. read_answer
 * checks the response root and the result element, then passes each child of the result to the
 * caller's member callback, which uses text, timestamp, i32 and children to read values; the first
 * error stops reading. parse_error_metadata and read_exception_message each parse the whole body
 * again, and dispatch_xml_error in the header calls both for one error answer.
 */
#include "sdk/client-kit/xml_reading.h"

#include <charconv>

namespace nimbra::kit::xml {

using forgel::xml::XmlDocument;

namespace {

XmlDecodeError custom(std::string message) { return XmlDecodeError::custom(std::move(message)); }

}  // namespace

// The decoder's own error is passed through unchanged.
Read<std::string> text(ScopedDecoder& scope) {
  auto data = forgel::xml::try_data(scope);
  if (!data) return std::unexpected(std::move(data).error());
  return std::string(data->view());
}

Read<forgel::DateTime> timestamp(ScopedDecoder& scope, std::string_view shape_name) {
  auto t = text(scope);
  if (!t) return std::unexpected(std::move(t).error());
  // Any text that is not RFC 3339 with an offset is reported with the shape's name rather than the
  // parser's reason.
  auto d = forgel::DateTime::from_str(*t, forgel::TimestampFormat::Rfc3339WithOffset);
  if (!d) return std::unexpected(custom("expected (timestamp: `" + std::string(shape_name) + "`)"));
  return *d;
}

Read<std::int32_t> i32(ScopedDecoder& scope, std::string_view shape_name) {
  auto t = text(scope);
  if (!t) return std::unexpected(std::move(t).error());
  std::string_view digits = *t;
  // One leading '+' is dropped because from_chars accepts only '-'; e.g. "+42" reads 42.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::int32_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // The whole text must be read: "12x" stops early and fails, "" and "+" leave no digits,
  // "99999999999" is out of range, and "+-5" is refused even though from_chars would read -5 once
  // the plus is gone.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
      (!t->empty() && t->front() == '+' && !digits.empty() && digits.front() == '-')) {
    return std::unexpected(custom("expected (integer: `" + std::string(shape_name) + "`)"));
  }
  return v;
}

Read<void> children(ScopedDecoder& scope, const std::function<Read<bool>(ScopedDecoder&)>& member) {
  // Runs until no child tag is left; a child the callback answers false for is passed over without
  // error.
  while (auto child = scope.next_tag()) {
    auto known = member(*child);
    if (!known) return std::unexpected(std::move(known).error());
  }
  return {};
}

Read<void> read_answer(std::string_view body, const AnswerShape& shape,
                       const std::function<Read<bool>(ScopedDecoder&)>& member) {
  auto doc = XmlDocument::try_from(body);
  if (!doc) return std::unexpected(std::move(doc).error());
  auto root = doc->root_element();
  if (!root) return std::unexpected(std::move(root).error());
  // The root must match shape.root, and the result must be the first child tag of the root, so any
  // element before it fails the read.
  if (!root->start_el().matches(shape.root)) {
    return std::unexpected(custom("invalid root, expected " + std::string(shape.root) + " got " +
                                  forgel::debug_string(root->start_el())));
  }
  auto result = root->next_tag();
  if (!result) return std::unexpected(custom("expected " + std::string(shape.result) + " tag"));
  if (!result->start_el().matches(shape.result)) {
    return std::unexpected(custom("invalid result, expected " + std::string(shape.result) +
                                  " got " + forgel::debug_string(result->start_el())));
  }
  // Only the result's children are read; any later children of the root are never visited.
  while (auto child = result->next_tag()) {
    auto read = member(*child);
    if (!read) return std::unexpected(std::move(read).error());
    // With completeness required, a known member is read to its end: nested tags are skipped, then
    // raw tokens until next gives an error or nothing, and only then does ended() tell a closed
    // member from one whose body was cut off.
    if (shape.require_complete && *read) {
      // Drain the member and insist on its end tag: a member cut short is not a member.
      while (child->next_tag()) {
      }
      while (true) {
        auto t = child->next();
        if (!t || !*t) break;
      }
      if (!child->ended()) {
        return std::unexpected(custom(
            "truncated answer: " + std::string(child->start_el().local()) + " is not complete"));
      }
    }
  }
  // Checked after the loop, since a result whose end tag is missing only shows once its children
  // run out.
  if (shape.require_complete && !result->ended()) {
    return std::unexpected(
        custom("truncated answer: " + std::string(shape.result) + " is not complete"));
  }
  return {};
}

// Code and Message are set in document order across all Error children; other members and other
// root children are skipped without being read.
Read<forgel::ErrorMetadata> parse_error_metadata(std::string_view body) {
  auto doc = XmlDocument::try_from(body);
  if (!doc) return std::unexpected(std::move(doc).error());
  auto root = doc->root_element();
  if (!root) return std::unexpected(std::move(root).error());
  forgel::ErrorMetadata meta;
  while (auto child = root->next_tag()) {
    if (child->start_el().local() != "Error") continue;
    while (auto member = child->next_tag()) {
      const std::string_view name = member->start_el().local();
      if (name != "Code" && name != "Message") continue;
      auto t = text(*member);
      if (!t) return std::unexpected(std::move(t).error());
      if (name == "Code") {
        meta.set_code(std::move(*t));
      } else {
        meta.set_message(std::move(*t));
      }
    }
  }
  return meta;
}

Read<std::optional<std::string>> read_exception_message(std::string_view body) {
  // An empty body yields no message instead of an XML parse error.
  if (body.empty()) return std::optional<std::string>();
  auto doc = XmlDocument::try_from(body);
  if (!doc) return std::unexpected(std::move(doc).error());
  auto first = doc->next_start_element();
  if (!first) return std::unexpected(custom("no root found searching for an Error"));
  if (!first->matches("ErrorResponse")) {
    return std::unexpected(custom("expected ErrorResponse as root"));
  }
  // Walks start elements in document order until an Error at depth 1, a direct child of
  // ErrorResponse; reaching the end without one is an error.
  for (;;) {
    auto el = doc->next_start_element();
    if (!el) return std::unexpected(custom("no error found inside of ErrorResponse"));
    if (el->matches("Error") && el->depth == 1) {
      ScopedDecoder error(*doc, std::move(*el));
      std::optional<std::string> message;
      while (auto child = error.next_tag()) {
        // Only the lower-case "message" counts; if several appear, the last one read is returned.
        if (!child->start_el().matches("message")) continue;
        auto t = text(*child);
        if (!t) return std::unexpected(std::move(t).error());
        message = std::move(*t);
      }
      return message;
    }
  }
}

}  // namespace nimbra::kit::xml
