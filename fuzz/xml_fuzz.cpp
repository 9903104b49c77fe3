// The SDK's XML reader: the pull tokenizer over the whole input (every token a view into it, text
// unescaped where it is text), and the scoped decoder walking the element tree as the query
// protocol readers do.

#include <string>

#include "fuzz_check.h"
#include "sdk/forgel-xml/decode.h"

namespace {

using forgel::xml::ScopedDecoder;
using forgel::xml::XmlToken;

bool inside(std::string_view part, std::string_view whole) {
  return part.empty() ||
         (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

void walk(ScopedDecoder& scope, int depth) {
  if (depth > 64) return;
  auto text = forgel::xml::try_data(scope);
  if (!text) {
    std::string shown;
    text.error().fmt_display(shown);
    return;
  }
  while (auto child = scope.next_tag()) walk(*child, depth + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = keystead::fuzz::as_text(data, size);
  forgel::xml::XmlTokenizer tokenizer(text);
  for (;;) {
    auto next = tokenizer.next();
    if (!next || !*next) break;
    const XmlToken& t = **next;
    FUZZ_CHECK(inside(t.prefix, text) && inside(t.local, text) && inside(t.text, text));
    if (t.kind == XmlToken::Kind::Text || t.kind == XmlToken::Kind::Attribute) {
      auto unescaped = forgel::xml::unescape_xml(t.text);
      if (unescaped) FUZZ_CHECK(unescaped->view().size() <= t.text.size());
    }
  }
  auto doc = forgel::xml::XmlDocument::try_from(text);
  if (!doc) return 0;
  auto root = doc->root_element();
  if (root) walk(*root, 0);
  return 0;
}
