/*
 * Reads XML text in three layers. A pull tokenizer walks the borrowed input by position and
 * returns tokens as views into it. XmlDocument adds element depth to each token. ScopedDecoder
 * limits reading to the content of one element, and on destruction it drains what was left so that
 * the parent goes on after the element's end tag. All decoders made from one document share its
 * single tokenizer, so only the innermost live decoder should be read. Attribute and text values
 * stay raw until `unescape_xml` expands entities, and errors are wrapped as XmlDecodeError kinds.
 */
#include "sdk/forgel-xml/decode.h"

#include <charconv>

#include "base/utf8.h"

namespace forgel::xml {

// Errors.

void XmlTokenizerError::fmt_display(std::string& out) const {
  // The position is the tokenizer's byte offset at the point the error was built, for example
  // "expected '=' at position 12".
  out += message_;
  out += " at position ";
  out += std::to_string(position_);
}

void XmlTokenizerError::fmt_debug(DebugFormatter& f) const {
  DebugStruct(f, "XmlTokenizerError")
      .field("message", message_)
      .field("position", position_)
      .finish();
}

// Each factory fills only the field its kind uses: the inner error for InvalidXml and Unhandled,
// and the text for InvalidEscape and Custom.
XmlDecodeError XmlDecodeError::invalid_xml(XmlTokenizerError e) {
  XmlDecodeError x(Kind::InvalidXml);
  x.inner_ = std::make_shared<XmlTokenizerError>(std::move(e));
  return x;
}
XmlDecodeError XmlDecodeError::invalid_escape(std::string esc) {
  XmlDecodeError x(Kind::InvalidEscape);
  x.text_ = std::move(esc);
  return x;
}
XmlDecodeError XmlDecodeError::custom(std::string message) {
  XmlDecodeError x(Kind::Custom);
  x.text_ = std::move(message);
  return x;
}
XmlDecodeError XmlDecodeError::unhandled(std::shared_ptr<const Error> e) {
  XmlDecodeError x(Kind::Unhandled);
  x.inner_ = std::move(e);
  return x;
}

// The display text omits the inner error, which is reachable through `source()`.
void XmlDecodeError::fmt_display(std::string& out) const {
  switch (kind_) {
    case Kind::InvalidXml:
      out += "XML parse error";
      return;
    case Kind::InvalidEscape:
      out += "invalid XML escape: ";
      out += text_;
      return;
    case Kind::Custom:
      out += "error parsing XML: ";
      out += text_;
      return;
    case Kind::Unhandled:
      out += "error parsing XML";
      return;
  }
}

void XmlDecodeError::fmt_debug(DebugFormatter& f) const {
  // KindView and KindFmt let the kind print as a nested variant through a type-erased field; `v`
  // lives on the stack until `finish()` returns.
  struct KindView {
    const XmlDecodeError& e;
  };
  struct KindFmt {
    static void fmt(const void* p, DebugFormatter& f) {
      const XmlDecodeError& e = static_cast<const KindView*>(p)->e;
      switch (e.kind_) {
        case Kind::InvalidXml:
          // The invalid_xml and unhandled factories always set inner_, so the dereference holds
          // for errors built through them.
          DebugTuple(f, "InvalidXml").field(*e.inner_).finish();
          return;
        case Kind::InvalidEscape:
          DebugStruct(f, "InvalidEscape").field("esc", e.text_).finish();
          return;
        case Kind::Custom:
          DebugTuple(f, "Custom").field(e.text_).finish();
          return;
        case Kind::Unhandled:
          DebugTuple(f, "Unhandled").field(*e.inner_).finish();
          return;
      }
    }
  };
  KindView v{*this};
  DebugStruct(f, "XmlDecodeError").field_erased("kind", &v, &KindFmt::fmt).finish();
}

// Names and elements.

bool XmlName::matches(std::string_view tag) const {
  // Only the first colon splits the tag. A name with prefix "a" and local "Id" matches "a:Id" and
  // "Id" but not "b:Id".
  auto colon = tag.find(':');
  if (colon != std::string_view::npos) {
    return tag.substr(0, colon) == prefix && tag.substr(colon + 1) == local;
  }
  return tag == local;
}

void debug_fmt(DebugFormatter& f, const XmlName& n) {
  DebugStruct(f, "Name").field("prefix", n.prefix).field("local", n.local).finish();
}

void debug_fmt(DebugFormatter& f, const XmlAttribute& a) {
  DebugStruct(f, "Attr").field("name", a.name).field("value", a.value.view()).finish();
}

// Returns the first matching attribute; the pointer is into `attributes` and stays valid only
// while that vector is unchanged.
const XmlAttribute* StartEl::attr(std::string_view key) const {
  for (const auto& a : attributes)
    if (a.name.matches(key)) return &a;
  return nullptr;
}

void debug_fmt(DebugFormatter& f, const StartEl& s) {
  DebugStruct(f, "StartEl")
      .field("name", s.name)
      .field("attributes", s.attributes)
      .field("closed", s.closed)
      .field("depth", s.depth)
      .finish();
}

void debug_fmt(DebugFormatter& f, const XmlToken& t) {
  using K = XmlToken::Kind;
  switch (t.kind) {
    case K::ElementStart:
      DebugStruct(f, "ElementStart").field("prefix", t.prefix).field("local", t.local).finish();
      return;
    case K::Attribute:
      DebugStruct(f, "Attribute")
          .field("prefix", t.prefix)
          .field("local", t.local)
          .field("value", t.text)
          .finish();
      return;
    case K::ElementEndOpen:
      DebugStruct(f, "ElementEnd").field_raw("end", "Open").finish();
      return;
    case K::ElementEndClose: {
      struct CloseView {
        std::string_view prefix, local;
      };
      CloseView v{t.prefix, t.local};
      DebugStruct(f, "ElementEnd")
          .field_erased("end", &v,
                        [](const void* p, DebugFormatter& f) {
                          const auto* c = static_cast<const CloseView*>(p);
                          DebugTuple(f, "Close").field(c->prefix).field(c->local).finish();
                        })
          .finish();
      return;
    }
    case K::ElementEndEmpty:
      DebugStruct(f, "ElementEnd").field_raw("end", "Empty").finish();
      return;
    case K::Text:
      DebugStruct(f, "Text").field("text", t.text).finish();
      return;
    case K::Other:
      f.write("Other");
      return;
  }
}

// Tokenizer.

namespace {
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// Any byte from 0x80 up counts as a name character, so multibyte UTF-8 names pass without
// per-character checks; digits, '-' and '.' may only follow the first character.
bool is_name_start(char c) {
  auto u = static_cast<unsigned char>(c);
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || u >= 0x80;
}
bool is_name_char(char c) {
  return is_name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}
}  // namespace

XmlTokenizerError XmlTokenizer::error(std::string message) const {
  return XmlTokenizerError(std::move(message), pos_);
}

void XmlTokenizer::skip_ws() {
  while (pos_ < input_.size() && is_space(input_[pos_])) ++pos_;
}

// Accepts at most one colon, with non-empty parts on both sides: "a:b" gives prefix "a" and local
// "b", while ":b", "a:" and "a:b:c" fail.
bool XmlTokenizer::read_name(std::string_view& prefix, std::string_view& local) {
  std::size_t start = pos_;
  if (pos_ >= input_.size() || !is_name_start(input_[pos_])) return false;
  while (pos_ < input_.size() && is_name_char(input_[pos_])) ++pos_;
  std::string_view name = input_.substr(start, pos_ - start);
  auto colon = name.find(':');
  if (colon == std::string_view::npos) {
    prefix = {};
    local = name;
  } else {
    prefix = name.substr(0, colon);
    local = name.substr(colon + 1);
    if (prefix.empty() || local.empty() || local.find(':') != std::string_view::npos) return false;
  }
  return true;
}

std::expected<std::optional<XmlToken>, XmlTokenizerError> XmlTokenizer::next() {
  // After an error the tokenizer reports the end on every later call instead of repeating the
  // error.
  if (finished_) return std::optional<XmlToken>();
  auto r = next_inner();
  if (!r) finished_ = true;
  return r;
}

std::expected<std::optional<XmlToken>, XmlTokenizerError> XmlTokenizer::next_inner() {
  using K = XmlToken::Kind;
  // in_tag_ is set between an element's name and its closing '>' or "/>", so each call in that
  // state returns one attribute or the tag's end.
  if (in_tag_) {
    skip_ws();
    if (pos_ >= input_.size()) return std::unexpected(error("unexpected end of stream"));
    if (input_[pos_] == '>') {
      ++pos_;
      in_tag_ = false;
      return XmlToken{K::ElementEndOpen};
    }
    if (input_.substr(pos_, 2) == "/>") {
      pos_ += 2;
      in_tag_ = false;
      // A self-closing element gets no close tag, so it leaves the open count here.
      --open_;
      return XmlToken{K::ElementEndEmpty};
    }
    XmlToken t{K::Attribute};
    std::size_t before = pos_;
    if (!read_name(t.prefix, t.local)) return std::unexpected(error("invalid attribute name"));
    // Whitespace is required before each attribute name, so `<a b="1"c="2">` fails at c.
    if (before > 0 && !is_space(input_[before - 1])) {
      return std::unexpected(error("expected a space before an attribute"));
    }
    skip_ws();
    if (pos_ >= input_.size() || input_[pos_] != '=') return std::unexpected(error("expected '='"));
    ++pos_;
    skip_ws();
    if (pos_ >= input_.size() || (input_[pos_] != '"' && input_[pos_] != '\'')) {
      return std::unexpected(error("expected a quote"));
    }
    char quote = input_[pos_++];
    // The value ends at the next matching quote, so the other quote character may appear inside
    // it; entities are left for `unescape_xml`.
    auto end = input_.find(quote, pos_);
    if (end == std::string_view::npos) return std::unexpected(error("unexpected end of stream"));
    t.text = input_.substr(pos_, end - pos_);
    if (t.text.find('<') != std::string_view::npos) {
      return std::unexpected(error("'<' is not allowed in an attribute value"));
    }
    pos_ = end + 1;
    return t;
  }

  // Whitespace is skipped only outside the root; inside an element it becomes part of a Text
  // token.
  const bool inside = open_ > 0;
  if (!inside) skip_ws();
  // End of input outside any element ends the stream whether or not a root was seen;
  // `root_element` turns a missing root into its own error.
  if (pos_ >= input_.size()) {
    if (inside) return std::unexpected(error("unexpected end of stream"));
    if (!seen_root_) return std::optional<XmlToken>();
    return std::optional<XmlToken>();
  }
  if (input_[pos_] != '<') {
    if (!inside) return std::unexpected(error("unexpected text outside the root element"));
    auto end = input_.find('<', pos_);
    if (end == std::string_view::npos) end = input_.size();
    XmlToken t{K::Text};
    t.text = input_.substr(pos_, end - pos_);
    pos_ = end;
    return t;
  }
  std::string_view rest = input_.substr(pos_);
  auto skip_to =
      [&](std::string_view terminator,
          std::size_t from) -> std::expected<std::optional<XmlToken>, XmlTokenizerError> {
    // The search starts after the opener, so in "<!-->" the dashes of the opener cannot also serve
    // as the terminator.
    auto end = input_.find(terminator, pos_ + from);
    if (end == std::string_view::npos) return std::unexpected(error("unexpected end of stream"));
    pos_ = end + terminator.size();
    return XmlToken{K::Other};
  };
  // These prefixes are tested before the generic start tag; CDATA is skipped as an Other token, so
  // its content is not returned as text.
  if (rest.starts_with("<?")) return skip_to("?>", 2);
  if (rest.starts_with("<!--")) return skip_to("-->", 4);
  if (rest.starts_with("<![CDATA[")) {
    if (!inside) return std::unexpected(error("CDATA outside the root element"));
    return skip_to("]]>", 9);
  }
  if (rest.starts_with("<!DOCTYPE")) {
    if (inside || seen_root_) return std::unexpected(error("unexpected document type"));
    // Skipped whole, internal subset included; nothing in it is ever used.
    int bracket = 0;
    // Counting brackets lets a '>' inside an internal subset such as `<!DOCTYPE a [<!ENTITY x
    // "y">]>` not end the declaration early.
    for (std::size_t i = pos_ + 9; i < input_.size(); ++i) {
      char c = input_[i];
      if (c == '[') ++bracket;
      if (c == ']') --bracket;
      if (c == '>' && bracket <= 0) {
        pos_ = i + 1;
        return XmlToken{K::Other};
      }
    }
    return std::unexpected(error("unexpected end of stream"));
  }
  // The close-tag name is not compared with the open element here; ScopedDecoder matches names and
  // depth.
  if (rest.starts_with("</")) {
    pos_ += 2;
    XmlToken t{K::ElementEndClose};
    if (!read_name(t.prefix, t.local)) return std::unexpected(error("invalid name"));
    skip_ws();
    if (pos_ >= input_.size() || input_[pos_] != '>') return std::unexpected(error("expected '>'"));
    ++pos_;
    if (open_ == 0) return std::unexpected(error("unexpected close tag"));
    --open_;
    return t;
  }
  ++pos_;
  XmlToken t{K::ElementStart};
  if (!read_name(t.prefix, t.local)) return std::unexpected(error("invalid name"));
  // A second top-level element is rejected; seen_root_ also rules out a document type after the
  // root.
  if (!inside && seen_root_) return std::unexpected(error("unexpected second root element"));
  seen_root_ = true;
  ++open_;
  in_tag_ = true;
  return t;
}

// Document.

std::expected<XmlDocument, XmlDecodeError> XmlDocument::try_from(std::string_view bytes) {
  // Input is validated before any tokenizing, and a leading UTF-8 byte order mark is then dropped
  // so it is not read as text outside the root.
  if (!base::is_valid_utf8(bytes)) {
    return std::unexpected(XmlDecodeError::unhandled(
        std::make_shared<MessageError>("invalid utf-8 sequence in XML document")));
  }
  if (bytes.starts_with("\xef\xbb\xbf")) bytes.remove_prefix(3);
  return XmlDocument(bytes);
}

// A start token carries the depth before the increment and an end token the depth after the
// decrement, so an element and its end share one depth: in `<a><b/></a>`, a is at 0, b and its
// empty end are at 1, and a's close is at 0.
NextXml XmlDocument::next() {
  if (finished_) return std::optional<DepthToken>();
  auto t = tokenizer_.next();
  if (!t) {
    finished_ = true;
    return std::unexpected(XmlDecodeError::invalid_xml(std::move(t.error())));
  }
  if (!*t) {
    finished_ = true;
    return std::optional<DepthToken>();
  }
  XmlToken tok = **t;
  switch (tok.kind) {
    case XmlToken::Kind::ElementStart: {
      std::size_t d = depth_++;
      return DepthToken{tok, d};
    }
    case XmlToken::Kind::ElementEndClose:
    case XmlToken::Kind::ElementEndEmpty:
      if (depth_ > 0) --depth_;
      return DepthToken{tok, depth_};
    default:
      return DepthToken{tok, depth_};
  }
}

namespace {
// The element-start search over a source of tokens.
template <class Next>
std::optional<StartEl> find_start_element(Next&& next) {
  // Tokens before an ElementStart are ignored; the attributes are then gathered until the tag's
  // end, and an attribute with a bad escape ends the search as if there were no element.
  StartEl el;
  for (;;) {
    NextXml item = next();
    // After an error the source reports the end on its next call, so this loop still ends.
    if (!item) continue;  // tokenizer errors are skipped
    if (!*item) return std::nullopt;
    const XmlToken& t = (*item)->token;
    switch (t.kind) {
      case XmlToken::Kind::ElementStart:
        el.name = XmlName{t.prefix, t.local};
        el.depth = (*item)->depth;
        break;
      case XmlToken::Kind::Attribute: {
        auto v = unescape_xml(t.text);
        if (!v) return std::nullopt;
        el.attributes.push_back(XmlAttribute{XmlName{t.prefix, t.local}, std::move(*v)});
        break;
      }
      case XmlToken::Kind::ElementEndOpen:
        return el;
      case XmlToken::Kind::ElementEndEmpty:
        el.closed = true;
        return el;
      default:
        break;
    }
  }
}
}  // namespace

std::optional<StartEl> XmlDocument::next_start_element() {
  return find_start_element([this] { return next(); });
}

// The returned decoder holds a pointer to this document, so the document must stay in place while
// the decoder lives.
std::expected<ScopedDecoder, XmlDecodeError> XmlDocument::root_element() {
  auto el = next_start_element();
  if (!el) return std::unexpected(XmlDecodeError::custom("no root element"));
  return ScopedDecoder(*this, std::move(*el));
}

// Scoped decoder.

ScopedDecoder::~ScopedDecoder() {
  // A moved-from decoder has a null document and drains nothing.
  if (doc_ == nullptr) return;
  if (start_.closed) {
    terminated_ = true;
    return;
  }
  // This drains the element's remaining tokens, skipping errors, until its own close tag is found
  // at the same depth and name, or the input ends.
  while (!terminated_) {
    NextXml item = doc_->next();
    if (!item) continue;
    if (!*item) break;
    const DepthToken& dt = **item;
    if (dt.token.kind == XmlToken::Kind::ElementEndClose && dt.depth == start_.depth &&
        dt.token.prefix == start_.name.prefix && dt.token.local == start_.name.local) {
      terminated_ = true;
    }
  }
}

NextXml ScopedDecoder::next() {
  // A self-closing element has no content, so no token is read from the document.
  if (start_.closed) {
    terminated_ = true;
    return std::optional<DepthToken>();
  }
  if (terminated_) return std::optional<DepthToken>();
  NextXml item = doc_->next();
  // Errors and the end of input pass through without setting terminated_, so `ended()` stays false
  // for a cut-off element.
  if (!item || !*item) return item;
  const DepthToken& dt = **item;
  // The element's own close tag is consumed here and reported as the end, so callers never see it.
  if (dt.token.kind == XmlToken::Kind::ElementEndClose && dt.depth == start_.depth &&
      dt.token.prefix == start_.name.prefix && dt.token.local == start_.name.local) {
    terminated_ = true;
    return std::optional<DepthToken>();
  }
  return item;
}

std::optional<ScopedDecoder> ScopedDecoder::next_tag() {
  // The child reads from the same document through this decoder's `next()`, so at this element's
  // end no child is found; destroying the child drains its rest before the parent reads again.
  auto el = find_start_element([this] { return next(); });
  if (!el) return std::nullopt;
  return std::optional<ScopedDecoder>(std::in_place, *doc_, std::move(*el));
}

std::expected<MaybeOwned, XmlDecodeError> try_data(ScopedDecoder& scope) {
  for (;;) {
    // Comments, declarations and attribute tokens are skipped; only the first Text token is
    // returned, and the element's end gives an empty value.
    NextXml item = scope.next();
    if (!item) return std::unexpected(std::move(item.error()));
    if (!*item) return MaybeOwned(std::string_view());
    const XmlToken& t = (*item)->token;
    if (t.kind == XmlToken::Kind::Text) return unescape_xml(t.text);
    if (t.kind == XmlToken::Kind::ElementStart) {
      return std::unexpected(
          XmlDecodeError::custom("looking for a data element, found: " + debug_string(t)));
    }
  }
}

namespace {
std::optional<std::uint32_t> parse_u32(std::string_view s, int base) {
  // One leading '+' is allowed, then the whole rest must parse in the given base; overflowing
  // values make `from_chars` fail, giving nullopt.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}
}  // namespace

// Without any '&' the result is a view of the input with no copy. Otherwise each '&' starts a
// piece that runs to the next '&'. For "a&lt;b&#x41;", the output gets "a", then "<" and "b", then
// "A", giving "a<bA".
std::expected<MaybeOwned, XmlDecodeError> unescape_xml(std::string_view text) {
  auto amp = text.find('&');
  if (amp == std::string_view::npos) return MaybeOwned(text);
  std::string out;
  out.reserve(text.size());
  out.append(text.substr(0, amp));
  std::size_t i = amp;
  while (i < text.size()) {
    // text[i] == '&'
    std::size_t next_amp = text.find('&', i + 1);
    std::string_view piece =
        text.substr(i + 1, (next_amp == std::string_view::npos ? text.size() : next_amp) - i - 1);
    auto semi = piece.find(';');
    if (semi == std::string_view::npos) {
      return std::unexpected(XmlDecodeError::invalid_escape("unterminated pattern"));
    }
    std::string_view entity = piece.substr(0, semi);
    if (entity == "lt") {
      out.push_back('<');
    } else if (entity == "gt") {
      out.push_back('>');
    } else if (entity == "amp") {
      out.push_back('&');
    } else if (entity == "quot") {
      out.push_back('"');
    } else if (entity == "apos") {
      out.push_back('\'');
    } else if (entity.starts_with("#")) {
      int base = 10;
      std::string_view digits = entity.substr(1);
      // Only a lower-case "x" selects hex; "#X41" is read as decimal digits "X41" and fails.
      if (entity.starts_with("#x")) {
        base = 16;
        digits = entity.substr(2);
      }
      auto v = parse_u32(digits, base);
      if (!v) {
        return std::unexpected(XmlDecodeError::invalid_escape("expected numeric escape in base " +
                                                              std::to_string(base) +
                                                              "; got: " + std::string(digits)));
      }
      // Values above U+10FFFF and surrogates are rejected, because they have no UTF-8 encoding in
      // `append_utf8`.
      if (*v > 0x10ffff || (*v >= 0xd800 && *v <= 0xdfff)) {
        return std::unexpected(
            XmlDecodeError::invalid_escape("invalid char code: " + std::to_string(*v)));
      }
      base::append_utf8(out, *v);
    } else {
      return std::unexpected(XmlDecodeError::invalid_escape(std::string(entity)));
    }
    // The text after the ';' up to the next '&' is copied literally.
    out.append(piece.substr(semi + 1));
    if (next_amp == std::string_view::npos) break;
    i = next_amp;
  }
  return MaybeOwned(std::move(out));
}

}  // namespace forgel::xml
