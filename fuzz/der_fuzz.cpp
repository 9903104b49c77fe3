// The crypto library's DER reader: every element of the input, and of every constructed
// element inside it, is read; DER has one encoding per value, so writing an element again with
// the builder must give back exactly the bytes it was read from. Integers also go through the
// integer readers.

#include <cstring>

#include "crypto/bytestring/bytestring.h"
#include "crypto/core/mem.h"
#include "fuzz_check.h"

namespace {

using namespace crypto;

// The tag of a well-formed identifier, in the reader's encoding (class, constructed, number).
bool read_tag(CBS element, std::uint32_t* tag) {
  std::uint8_t first;
  if (!cbs_get_u8(&element, &first)) return false;
  std::uint32_t number = first & 0x1F;
  if (number == 0x1F) {
    number = 0;
    std::uint8_t b;
    do {
      if (!cbs_get_u8(&element, &b) || number > (0x1FFFFFFFu >> 7)) return false;
      number = (number << 7) | (b & 0x7F);
    } while (b & 0x80);
  }
  *tag = (std::uint32_t(first & 0xC0) << 24) | (std::uint32_t(first & 0x20) << 24) | number;
  return true;
}

void walk(CBS input, int depth) {
  while (input.len > 0) {
    CBS element;
    CBS probe = input;
    std::uint32_t tag = 0;
    if (!read_tag(probe, &tag)) return;
    if (!cbs_get_any_asn1_element(&input, &element, tag, 0)) return;
    CBS contents = element;
    FUZZ_CHECK(cbs_get_asn1(&contents, &contents, tag));

    // Written again, the element is the same bytes.
    CBB out, child;
    FUZZ_CHECK(cbb_init(&out, element.len));
    FUZZ_CHECK(cbb_add_asn1(&out, &child, tag));
    FUZZ_CHECK(cbb_add_bytes(&child, contents.data, contents.len));
    std::uint8_t* bytes = nullptr;
    std::size_t len = 0;
    FUZZ_CHECK(cbb_finish(&out, &bytes, &len));
    FUZZ_CHECK(len == element.len && std::memcmp(bytes, element.data, len) == 0);
    mem_free(bytes);

    if (tag == CBS_ASN1_INTEGER) {
      int negative = 0;
      const bool valid = cbs_is_valid_asn1_integer(&contents, &negative);
      CBS copy = element;
      std::uint64_t u = 0;
      if (cbs_get_asn1_uint64(&copy, &u)) FUZZ_CHECK(valid && !negative);
      copy = element;
      std::int64_t i = 0;
      if (cbs_get_asn1_int64(&copy, &i)) FUZZ_CHECK(valid && negative == (i < 0));
    } else if (tag == CBS_ASN1_BOOLEAN) {
      CBS copy = element;
      int b = 0;
      (void)cbs_get_asn1_bool(&copy, &b);
    }
    if ((tag & CBS_ASN1_CONSTRUCTED) && depth < 32) walk(contents, depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  CBS input;
  cbs_init(&input, data, size);
  walk(input, 0);
  return 0;
}
