// The XML reader of query-protocol answers: a document over a small pull tokenizer, scoped
// decoders per element, text with entity unescaping, and fixed error texts.
//
// The tokenizer resolves no entities and reads no document type definitions: only the five
// predefined entities and numeric references are ever expanded, by `unescape_xml`.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sdk/forgel-types/debug.h"
#include "sdk/forgel-types/error.h"
#include "sdk/forgel-types/maybe_owned.h"

namespace forgel::xml {

// A malformed-input error of the tokenizer (its text is never shown to users).
class XmlTokenizerError final : public Error {
 public:
  XmlTokenizerError(std::string message, std::size_t position)
      : message_(std::move(message)), position_(position) {}
  void fmt_display(std::string& out) const override;
  void fmt_debug(DebugFormatter& f) const override;

 private:
  std::string message_;
  std::size_t position_;
};

class XmlDecodeError final : public Error {
 public:
  enum class Kind : std::uint8_t { InvalidXml, InvalidEscape, Custom, Unhandled };
  static XmlDecodeError invalid_xml(XmlTokenizerError e);
  static XmlDecodeError invalid_escape(std::string esc);
  static XmlDecodeError custom(std::string message);
  static XmlDecodeError unhandled(std::shared_ptr<const Error> e);

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  void fmt_display(std::string& out) const override;
  void fmt_debug(DebugFormatter& f) const override;
  const Error* source() const override { return inner_.get(); }

 private:
  explicit XmlDecodeError(Kind k) : kind_(k) {}
  Kind kind_;
  std::string text_;  // esc or message
  std::shared_ptr<const Error> inner_;
};

struct XmlName {
  std::string_view prefix;
  std::string_view local;
  // "p:Name" must match prefix and local name; "Name" matches the local name whatever the prefix.
  bool matches(std::string_view tag) const;
  friend bool operator==(const XmlName&, const XmlName&) = default;
};
void debug_fmt(DebugFormatter& f, const XmlName& n);

struct XmlAttribute {
  XmlName name;
  MaybeOwned value{std::string_view()};
};
void debug_fmt(DebugFormatter& f, const XmlAttribute& a);

struct StartEl {
  XmlName name;
  std::vector<XmlAttribute> attributes;
  bool closed = false;
  std::size_t depth = 0;

  bool matches(std::string_view tag) const { return name.matches(tag); }
  std::string_view local() const { return name.local; }
  std::string_view prefix() const { return name.prefix; }
  const XmlAttribute* attr(std::string_view key) const;
};
void debug_fmt(DebugFormatter& f, const StartEl& s);

// One token of the tokenizer.
struct XmlToken {
  enum class Kind : std::uint8_t {
    ElementStart,  // prefix, local
    Attribute,     // prefix, local, text (raw value)
    ElementEndOpen,
    ElementEndClose,  // prefix, local
    ElementEndEmpty,
    Text,   // text (raw)
    Other,  // declarations, processing instructions, comments, document types, CDATA
  };
  Kind kind = Kind::Other;
  std::string_view prefix;
  std::string_view local;
  std::string_view text;
};
void debug_fmt(DebugFormatter& f, const XmlToken& t);

// The pull tokenizer.
class XmlTokenizer {
 public:
  explicit XmlTokenizer(std::string_view input) : input_(input) {}
  // The next token, nothing at the end, or an error (after which the tokenizer is finished).
  std::expected<std::optional<XmlToken>, XmlTokenizerError> next();

 private:
  std::expected<std::optional<XmlToken>, XmlTokenizerError> next_inner();
  XmlTokenizerError error(std::string message) const;
  bool read_name(std::string_view& prefix, std::string_view& local);
  void skip_ws();

  std::string_view input_;
  std::size_t pos_ = 0;
  bool in_tag_ = false;
  bool finished_ = false;
  std::size_t open_ = 0;
  bool seen_root_ = false;
};

struct DepthToken {
  XmlToken token;
  std::size_t depth;
};
using NextXml = std::expected<std::optional<DepthToken>, XmlDecodeError>;

class ScopedDecoder;

// Borrows its input: the text must outlive the document, its decoders and their names.
class XmlDocument {
 public:
  static std::expected<XmlDocument, XmlDecodeError> try_from(std::string_view bytes);

  XmlDocument(XmlDocument&&) = default;
  XmlDocument& operator=(XmlDocument&&) = default;

  NextXml next();
  std::optional<StartEl> next_start_element();
  std::expected<ScopedDecoder, XmlDecodeError> root_element();

 private:
  explicit XmlDocument(std::string_view text) : tokenizer_(text) {}
  XmlTokenizer tokenizer_;
  std::size_t depth_ = 0;
  bool finished_ = false;
};

// Reads the content of one element. Releasing it skips what was not read, so the parent goes
// on right after this element.
class ScopedDecoder {
 public:
  ScopedDecoder(XmlDocument& doc, StartEl start) : doc_(&doc), start_(std::move(start)) {}
  ScopedDecoder(ScopedDecoder&& o) noexcept
      : doc_(std::exchange(o.doc_, nullptr)),
        start_(std::move(o.start_)),
        terminated_(o.terminated_) {}
  ScopedDecoder& operator=(ScopedDecoder&&) = delete;
  ~ScopedDecoder();

  const StartEl& start_el() const { return start_; }
  // Whether the element's end tag has been read (a self-closing element counts as ended); false
  // while tokens remain and for an element cut off by the end of the input or a syntax error.
  bool ended() const { return terminated_ || start_.closed; }
  NextXml next();
  std::optional<ScopedDecoder> next_tag();

 private:
  XmlDocument* doc_;
  StartEl start_;
  bool terminated_ = false;
};

// The element's text (the first text token), unescaped; empty for an element without content.
std::expected<MaybeOwned, XmlDecodeError> try_data(ScopedDecoder& scope);

// Resolves the five predefined entities and numeric character references.
std::expected<MaybeOwned, XmlDecodeError> unescape_xml(std::string_view text);

}  // namespace forgel::xml
