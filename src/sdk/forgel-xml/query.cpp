/*
 * Builds a form-encoded query-protocol body in a caller-owned string. QueryWriter first writes the
 * Action and Version pairs, then hands out QueryValueWriters whose prefix is the full parameter
 * name. `prefix()` extends that name with dotted parts, and list writers add numbered parts. Each
 * writer appends "&name=value" through a shared pointer to the output, so the string must outlive
 * every writer.
 */
#include "sdk/forgel-xml/query.h"

#include "sdk/forgel-types/primitive.h"

namespace forgel::query {

namespace {
bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}
void append_encoded(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    // Only the RFC 3986 unreserved characters are copied as they are.
    if (unreserved(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      // The high nibble comes first, so a space becomes "%20" and the byte C3 becomes "%C3".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
}
}  // namespace

std::string query_percent_encode(std::string_view text) {
  std::string out;
  append_encoded(out, text);
  return out;
}

QueryValueWriter QueryValueWriter::prefix(std::string_view name) const {
  // Nothing is written here: prefix "A" extended with "B" gives a writer named "A.B".
  std::string p = prefix_;
  p.push_back('.');
  p += name;
  return QueryValueWriter(*out_, std::move(p));
}

void QueryValueWriter::string(std::string_view text) {
  // Each value starts with '&' because the constructor has already written the first pair; only
  // the value is percent-encoded, not the name.
  out_->push_back('&');
  out_->append(prefix_);
  out_->push_back('=');
  append_encoded(*out_, text);
}

void QueryValueWriter::number(const Number& n) {
  switch (n.kind()) {
    case Number::Kind::PosInt:
      string(primitive_to_text(n.pos_int_value()));
      return;
    case Number::Kind::NegInt:
      string(primitive_to_text(n.neg_int_value()));
      return;
    case Number::Kind::Float:
      string(primitive_to_text(n.float_value()));
      return;
  }
}

QueryListWriter QueryValueWriter::start_list(bool flatten,
                                             std::optional<std::string_view> member_override) {
  return QueryListWriter(*out_, prefix_, flatten, member_override);
}

QueryValueWriter QueryListWriter::entry() {
  std::string name = prefix_;
  // Under prefix "Tags", the names are "Tags.1" when flattened, "Tags.item.1" with the override
  // "item", and "Tags.member.1" otherwise; the numbering starts at 1.
  if (flatten_) {
    name += ".";
  } else if (member_override_) {
    name += ".";
    name += *member_override_;
    name += ".";
  } else {
    name += ".member.";
  }
  name += std::to_string(next_index_++);
  return QueryValueWriter(*out_, std::move(name));
}

void QueryListWriter::finish() {
  // If no entry was taken, this writes "&Tags=" so that an empty list is still sent, as an empty
  // value.
  if (next_index_ == 1) {
    out_->push_back('&');
    out_->append(prefix_);
    out_->push_back('=');
  }
}

QueryWriter::QueryWriter(std::string& out, std::string_view action, std::string_view version)
    : out_(&out) {
  out_->append("Action=");
  append_encoded(*out_, action);
  out_->append("&Version=");
  append_encoded(*out_, version);
}

}  // namespace forgel::query
