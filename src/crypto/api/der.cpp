/*
 * Wraps the byte-string library's CBS parser in the DerReader interface. Each call builds a
 * temporary CBS over the reader's unread bytes, lets the library consume from it, and writes the
 * remainder back only on success.
 */
#include "crypto/api/der.h"

#include "crypto/bytestring/bytestring.h"

namespace crypto::api {

// These checks keep DerReader's tag constants identical to the library's, so a tag passes straight
// into the cbs calls with no translation.
static_assert(DerReader::kConstructed == CBS_ASN1_CONSTRUCTED);
static_assert(DerReader::kContextSpecific == CBS_ASN1_CONTEXT_SPECIFIC);
static_assert(DerReader::kInteger == CBS_ASN1_INTEGER);
static_assert(DerReader::kOctetString == CBS_ASN1_OCTETSTRING);
static_assert(DerReader::kNull == CBS_ASN1_NULL);
static_assert(DerReader::kObject == CBS_ASN1_OBJECT);
static_assert(DerReader::kSequence == CBS_ASN1_SEQUENCE);

namespace {

// Conversion in both directions copies only a pointer and a length. The contents reader points
// into the same bytes as its parent.
CBS view(const DerReader& r) { return CBS{r.data(), r.size()}; }
DerReader reader(const CBS& c) { return DerReader(std::span<const std::uint8_t>(c.data, c.len)); }

}  // namespace

bool DerReader::equals(std::span<const std::uint8_t> want) const noexcept {
  const CBS c = view(*this);
  return cbs_mem_equal(&c, want.data(), want.size()) == 1;
}

bool DerReader::read(std::uint32_t tag, DerReader& contents) noexcept {
  CBS c = view(*this), out{};
  // The parse works on a copy, so on failure `*this` and `contents` stay untouched.
  if (cbs_get_asn1(&c, &out, tag) != 1) return false;
  *this = reader(c);
  contents = reader(out);
  return true;
}

bool DerReader::read_optional(std::uint32_t tag, DerReader& contents, bool& present) noexcept {
  CBS c = view(*this), out{};
  int found = 0;
  // `present` and `contents` are set only when the call succeeds. An absent element leaves
  // `contents` holding its old value.
  if (cbs_get_optional_asn1(&c, &out, &found, tag) != 1) return false;
  *this = reader(c);
  present = found != 0;
  if (present) contents = reader(out);
  return true;
}

bool DerReader::read_uint64(std::uint64_t& out) noexcept {
  CBS c = view(*this);
  std::uint64_t v = 0;
  if (cbs_get_asn1_uint64(&c, &v) != 1) return false;
  *this = reader(c);
  out = v;
  return true;
}

bool DerReader::next_is(std::uint32_t tag) const noexcept {
  const CBS c = view(*this);
  return cbs_peek_asn1_tag(&c, tag) == 1;
}

}  // namespace crypto::api
