/*
 * Turns one profile file's text into raw sections, line by line. Each line is classified by its
 * first character as blank, comment, section header, continuation or property. The positions of
 * the last header and last property decide where a continuation line goes. prepare_profile_line
 * strips comments and blanks, split_property_line splits a line and lower-cases its key, and
 * property_line_message words their failures. parse_profile_text stops at the first bad line and
 * reports its line number and the file's path.
 */
#include "sdk/profile-files/profile_parser.h"

#include <unordered_map>

#include "base/utf8.h"

namespace nimbra::config {

namespace {

// Only space and tab count as blanks for trimming; other white space stays in place.
bool is_blank_char(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && is_blank_char(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank_char(s.back())) s.remove_suffix(1);
  return s;
}

// The code points treated as white space when deciding whether a "#" or ";" follows white space.
bool is_unicode_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::string_view to_string(ProfileFileKind k) {
  return k == ProfileFileKind::Config ? "Config" : "Credentials";
}

void EnvConfigParseError::fmt_display(std::string& out) const {
  out += "error parsing ";
  out += location_.path;
  out += " on line ";
  out += std::to_string(location_.line_number);
  out += ":\n  ";
  out += message_;
}

void EnvConfigParseError::fmt_debug(forgel::DebugFormatter& f) const {
  forgel::DebugStruct s(f, "EnvConfigParseError");
  struct Loc {
    const Location* l;
  };
  s.field_erased("location", &location_, [](const void* p, forgel::DebugFormatter& f) {
    const auto* l = static_cast<const Location*>(p);
    forgel::DebugStruct(f, "Location")
        .field("line_number", static_cast<std::uint64_t>(l->line_number))
        .field("path", l->path)
        .finish();
  });
  s.field("message", message_);
  s.finish();
}

std::string property_line_message(PropertyLineError e, std::string_view context) {
  if (e == PropertyLineError::NoEquals) {
    return std::string("Expected an '=' sign defining a ") + std::string(context);
  }
  std::string word(context);
  // NoName capitalizes an ASCII first letter, so "sub-property" gives "Sub-property did not have a
  // name".
  if (!word.empty() && word[0] >= 'a' && word[0] <= 'z') word[0] = static_cast<char>(word[0] - 32);
  return word + " did not have a name";
}

std::string_view prepare_profile_line(std::string_view line, bool comment_needs_whitespace) {
  line = trim_blanks(line);
  bool prev_ws = false;
  std::size_t pos = 0;
  // Ill-formed UTF-8 is scanned byte by byte, each byte taken as a code point, so ASCII "#" and
  // ";" are still found.
  const bool valid = base::is_valid_utf8(line);
  while (pos < line.size()) {
    const std::size_t start = pos;
    char32_t c;
    if (valid) {
      c = base::decode_utf8_at(line, pos);
    } else {
      c = static_cast<unsigned char>(line[pos]);
      ++pos;
    }
    // prev_ws starts false, so with comment_needs_whitespace a comment sign at the very start is
    // kept. For example, "a = b#c" stays whole and "a = b #c" becomes "a = b"; without the flag,
    // "[x]#c" becomes "[x]".
    if ((c == '#' || c == ';') && (!comment_needs_whitespace || prev_ws)) {
      return trim_blanks(line.substr(0, start));
    }
    prev_ws = is_unicode_whitespace(c);
  }
  return trim_blanks(line);
}

std::expected<std::pair<std::string, std::string>, PropertyLineError> split_property_line(
    std::string_view line) {
  std::string_view prepared = prepare_profile_line(line, true);
  // The first '=' splits the line, so the value may contain '=': "Region = a=b" gives ("region",
  // "a=b"). An empty value is allowed, and the parser takes it to open a sub-property block.
  const auto eq = prepared.find('=');
  if (eq == std::string_view::npos) return std::unexpected(PropertyLineError::NoEquals);
  std::string_view key = trim_blanks(prepared.substr(0, eq));
  std::string_view value = trim_blanks(prepared.substr(eq + 1));
  if (key.empty()) return std::unexpected(PropertyLineError::NoName);
  std::string k(key);
  for (char& c : k)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return std::pair{std::move(k), std::string(value)};
}

std::expected<RawProfileSections, EnvConfigParseError> parse_profile_text(
    const LoadedProfileFile& file) {
  RawProfileSections out;
  std::unordered_map<std::string, std::size_t> index;
  std::optional<std::size_t> section;  // index into out
  // Index into the section's properties, kNoProperty before the first. (Not an optional: g++ 12
  // reports an optional read after its emptiness check as maybe-uninitialized, a false positive.)
  constexpr std::size_t kNoProperty = static_cast<std::size_t>(-1);
  std::size_t property = kNoProperty;
  bool sub_property = false;
  // Supplied contents have no path, and their errors then show an empty path.
  const std::string path = file.path.value_or("");
  std::string_view text = file.contents;
  std::size_t line_number = 0;
  auto fail = [&](std::string message) {
    return std::unexpected(EnvConfigParseError(Location{line_number, path}, std::move(message)));
  };
  while (!text.empty()) {
    std::string_view line;
    const auto nl = text.find('\n');
    if (nl == std::string_view::npos) {
      line = text;
      text = {};
    } else {
      line = text.substr(0, nl);
      text.remove_prefix(nl + 1);
      // A '\r' is dropped only before a '\n', so CRLF lines parse like LF lines.
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
    // The counter rises before any skip, so line numbers are 1-based and count blank and comment
    // lines too.
    ++line_number;
    if (trim_blanks(line).empty()) continue;
    const char first = line.front();
    // The comment test looks at the raw first character, so a line with leading blanks always goes
    // on to the continuation branch below.
    if (first == '#' || first == ';') continue;
    if (first == '[') {
      // A header drops its comment without needing white space before it, then must be wrapped in
      // brackets. The inside is kept untrimmed, for the merger to parse.
      std::string_view prepared = prepare_profile_line(line, false);
      if (prepared.empty() || prepared.front() != '[') {
        return fail("Profile definition must start with '['");
      }
      if (prepared.size() < 2 || prepared.back() != ']') {
        return fail("Profile definition must end with ']'");
      }
      std::string header(prepared.substr(1, prepared.size() - 2));
      // A repeated header reuses its first section, so two "[a]" headers yield one RawSection
      // whose properties accumulate.
      auto [it, inserted] = index.try_emplace(header, out.size());
      if (inserted) out.push_back(RawSection{std::move(header), {}});
      section = it->second;
      // Reset so that a continuation right after a header fails rather than extending a property
      // of the previous section.
      property = kNoProperty;
      sub_property = false;
      continue;
    }
    if (first == ' ' || first == '\t') {
      if (!section) return fail("Expected a profile definition");
      if (property == kNoProperty) {
        return fail("Expected a property definition, found continuation");
      }
      std::string_view trimmed = trim_blanks(line);
      // Inside a sub-property block (the property's value was empty), each continuation must
      // itself be "key = value". It is only checked here and is stored as raw text.
      if (sub_property) {
        auto checked = split_property_line(trimmed);
        if (!checked) return fail(property_line_message(checked.error(), "sub-property"));
      }
      // Appended after a '\n': "s3 =" followed by "  max = 10" gives the value "\nmax = 10", which
      // the merger splits back on newlines.
      std::string& value = out[*section].properties[property].second;
      value += '\n';
      value += trimmed;
      continue;
    }
    if (!section) return fail("Expected a profile definition");
    auto split = split_property_line(line);
    if (!split) return fail(property_line_message(split.error(), "property"));
    auto& props = out[*section].properties;
    // A linear search keeps first-definition order; a repeated key overwrites the value at its old
    // position, and later continuations extend that value.
    std::size_t at = props.size();
    for (std::size_t i = 0; i < props.size(); ++i) {
      if (props[i].first == split->first) {
        at = i;
        break;
      }
    }
    // A redefinition with a non-empty value ends any open sub-property block.
    sub_property = split->second.empty();
    if (at == props.size()) {
      props.push_back(std::move(*split));
    } else {
      props[at].second = std::move(split->second);
    }
    property = at;
  }
  return out;
}

}  // namespace nimbra::config
