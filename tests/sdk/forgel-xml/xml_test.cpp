/*
 * Tests three parts of the forgel serialization layer: the query-string writer and its list
 * naming, XML entity unescaping, and scoped reading of an XmlDocument. The XML tests open a
 * document, take its root element and pull child scopes one at a time with next_tag(). Each scope
 * is read with try_data or next() and then dropped. They check that dropping a scope before
 * reading it lets the parent move past its nested content. They also check which malformed or
 * empty inputs fail and with which message.
 */
#include <gtest/gtest.h>

#include "sdk/forgel-xml/decode.h"
#include "sdk/forgel-xml/query.h"

namespace forgel {
namespace {

using namespace forgel::query;
using namespace forgel::xml;

TEST(QueryWriter, EncodingAndNames) {
  // A space becomes %20 and a slash becomes %2F. The unreserved characters - _ . ~ pass through
  // unchanged on the next line.
  EXPECT_EQ(query_percent_encode("a b/d"), "a%20b%2Fd");
  // Each byte of a multi-byte sequence is escaped on its own, with uppercase hex.
  EXPECT_EQ(query_percent_encode("\xc3\xa9"), "%C3%A9");
  EXPECT_EQ(query_percent_encode("x-y_z.~"), "x-y_z.~");
  // Plus, equals and ampersand are all escaped, so values cannot break the key=value&...
  // structure.
  EXPECT_EQ(query_percent_encode("+=&"), "%2B%3D%26");

  std::string out;
  // The constructor writes the Action and Version pair into out at once, before any parameter is
  // added.
  QueryWriter w(out, "Op", "2020-01-01");
  EXPECT_EQ(out, "Action=Op&Version=2020-01-01");
  // A non-flat list with no member name puts each entry under "member.<n>", numbered from 1.
  auto tags = w.prefix("Tags").start_list(false, std::nullopt);
  auto e = tags.entry();
  e.prefix("Key").string("a");
  e.prefix("Value").string("b");
  tags.finish();
  // A list finished with no entries still writes its name with an empty value ("Ids=").
  w.prefix("Ids").start_list(false, std::nullopt).finish();
  w.prefix("N").number(Number::neg_int(-5));
  w.prefix("Empty").string("");
  EXPECT_EQ(out,
            "Action=Op&Version=2020-01-01&Tags.member.1.Key=a&Tags.member.1.Value=b&Ids=&N=-5&"
            "Empty=");

  std::string names;
  QueryValueWriter base(names, "Ids");
  // Each entry() call takes the next index. A flat list puts the index straight after the base
  // name, so the two calls give Ids.1 and then Ids.2.
  auto flat = base.start_list(true, std::nullopt);
  EXPECT_EQ(flat.entry().name(), "Ids.1");
  EXPECT_EQ(flat.entry().name(), "Ids.2");
  // A custom member name replaces "member" in the entry path.
  auto item = base.start_list(false, "item");
  EXPECT_EQ(item.entry().name(), "Ids.item.1");
  auto member = base.start_list(false, std::nullopt);
  EXPECT_EQ(member.entry().name(), "Ids.member.1");
}

// Turns the result into one comparable string: the unescaped text, or "ERR: " followed by the
// error message.
std::string unescaped(std::string_view s) {
  auto r = unescape_xml(s);
  return r ? std::string(r->view()) : "ERR: " + r.error().to_string();
}

TEST(UnescapeXml, Cases) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"x&amp;y", "x&y"},
      {"&lt;&gt;&quot;&apos;", "<>\"'"},
      {"&#x41;", "A"},
      {"&#65;&#x1F600;", "A\xf0\x9f\x98\x80"},
      {"&#X41;", "ERR: invalid XML escape: expected numeric escape in base 10; got: X41"},
      {"&#55296;", "ERR: invalid XML escape: invalid char code: 55296"},
      {"&nbsp;", "ERR: invalid XML escape: nbsp"},
      {"a & b", "ERR: invalid XML escape: unterminated pattern"},
      {"&;", "ERR: invalid XML escape: "},
      {"&amp;lt;", "&lt;"},
  };
  for (const auto& c : cases) EXPECT_EQ(unescaped(c.in), c.want) << c.in;
  // Input with no escapes comes back as a borrowed view of the input, not a new owned string.
  EXPECT_FALSE(unescape_xml("plain")->is_owned());
}

TEST(XmlDocument, ScopesAndData) {
  // A leading byte-order mark and an XML declaration before the root are both accepted.
  auto doc = XmlDocument::try_from("\xef\xbb\xbf<?xml version=\"1.0\"?><a><b>1</b><e/></a>");
  ASSERT_TRUE(doc);
  auto root = doc->root_element();
  ASSERT_TRUE(root);
  EXPECT_TRUE(root->start_el().matches("a"));
  {
    auto b = root->next_tag();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->start_el().local(), "b");
    // Direct children of the root report depth 1.
    EXPECT_EQ(b->start_el().depth, 1u);
    EXPECT_EQ(try_data(*b)->view(), "1");
  }
  {
    auto e = root->next_tag();
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->start_el().closed);
    EXPECT_EQ(e->start_el().depth, 1u);
    // A self-closing element has no content, so next() yields an empty value instead of an error.
    EXPECT_FALSE(e->next().value());
  }
  // After the last child, next_tag reports no further tag.
  EXPECT_FALSE(root->next_tag());
}

TEST(XmlDocument, ReleasedScopeSkipsUnreadContent) {
  auto doc = XmlDocument::try_from(
      "<r xmlns=\"x\"><skip><deep><deeper>t</deeper></deep></skip><p:keep "
      "a=\"&lt;1\">v</p:keep></r>");
  auto root = doc->root_element();
  { auto skipped = root->next_tag(); }
  auto keep = root->next_tag();
  ASSERT_TRUE(keep);
  EXPECT_TRUE(keep->start_el().matches("keep"));
  // A prefixed element matches both its bare local name and its full prefixed name, but not a
  // different prefix.
  EXPECT_TRUE(keep->start_el().matches("p:keep"));
  EXPECT_FALSE(keep->start_el().matches("q:keep"));
  ASSERT_EQ(keep->start_el().attributes.size(), 1u);
  // Attribute values are unescaped, so "&lt;1" reads as "<1".
  EXPECT_EQ(keep->start_el().attributes[0].value.view(), "<1");
  EXPECT_EQ(try_data(*keep)->view(), "v");
}

TEST(XmlDocument, MatchesPrefixRules) {
  StartEl plain{XmlName{"", "Name"}};
  // The rule is one-way: an unprefixed element never matches a prefixed query, while a prefixed
  // element matches an unprefixed query.
  EXPECT_FALSE(plain.matches("p:Name"));
  StartEl prefixed{XmlName{"p", "Name"}};
  EXPECT_TRUE(prefixed.matches("Name"));
}

TEST(XmlDocument, Errors) {
  // Bytes that are not valid XML fail in try_from itself. The three bodies below parse, but fail
  // later, in root_element.
  EXPECT_EQ(XmlDocument::try_from("\xff").error().to_string(), "error parsing XML");
  for (std::string_view body : {"", "<?xml version=\"1.0\"?>", "   "}) {
    auto doc = XmlDocument::try_from(body);
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->root_element().error().to_string(), "error parsing XML: no root element")
        << body;
  }
  auto doc = XmlDocument::try_from("<a><b><c/></b><d></d><e/></a>");
  auto root = doc->root_element();
  {
    auto b = root->next_tag();
    auto r = try_data(*b);
    // try_data fails when the element holds a child element rather than text.
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().to_string().starts_with(
        "error parsing XML: looking for a data element, found: "));
  }
  {
    auto d = root->next_tag();
    // An open/close pair with nothing between and a self-closing element both give empty data.
    EXPECT_EQ(try_data(*d)->view(), "");
  }
  {
    auto e = root->next_tag();
    EXPECT_EQ(try_data(*e)->view(), "");
  }

  auto cdata = XmlDocument::try_from("<a><![CDATA[hidden]]></a>");
  auto croot = cdata->root_element();
  // CDATA content is not returned by try_data; the element reads as empty.
  EXPECT_EQ(try_data(*croot)->view(), "");

  auto broken = XmlDocument::try_from("<a><b></a>");
  auto broot = broken->root_element();
  auto bb = broot->next_tag();
  ASSERT_TRUE(bb);
  auto item = bb->next();
  // The mismatched close tag is no error of the tokenizer itself; the document just ends.
  (void)item;

  auto bad = XmlDocument::try_from("<a><</a>");
  auto badroot = bad->root_element();
  // The stray "<" surfaces as a tokenizer error from next(). The next call after that yields an
  // empty value.
  auto n = badroot->next();
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().to_string(), "XML parse error");
  EXPECT_FALSE(badroot->next().value());

  // Shows the debug formatting of a decode error, including its kind and the escape text.
  EXPECT_EQ(debug_string(XmlDecodeError::invalid_escape("nbsp")),
            R"(XmlDecodeError { kind: InvalidEscape { esc: "nbsp" } })");
}

TEST(XmlDocument, DocumentTypesAreSkippedUnexpanded) {
  // The DOCTYPE and its entity declaration are skipped without being defined. "&x;" is then an
  // unknown escape, and try_data reports it as one.
  auto doc = XmlDocument::try_from("<!DOCTYPE r [<!ENTITY x \"boom\">]><r>&x;</r>");
  auto root = doc->root_element();
  ASSERT_TRUE(root);
  EXPECT_EQ(try_data(*root).error().to_string(), "invalid XML escape: x");
}

}  // namespace
}  // namespace forgel
