// Big-number text and DER decoding. The first byte picks the form. Text (decimal, or hex after
// "0x", optional "-") that parses must survive big-endian bytes and back; a DER INTEGER that
// parses must be written again as the same bytes and read back equal.

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "crypto/bn/bignum.h"
#include "crypto/bn/bn_codec.h"
#include "crypto/bytestring/bytestring.h"
#include "crypto/core/mem.h"
#include "fuzz_check.h"

namespace {

using namespace crypto;

struct BnDeleter {
  void operator()(BigNum* bn) const { bignum_free(bn); }
};
using BnPtr = std::unique_ptr<BigNum, BnDeleter>;

// The magnitude through big-endian bytes (the empty output of zero included) and back.
void bytes_round_trip(const BigNum* bn) {
  std::vector<std::uint8_t> bytes(BN_num_bytes(bn));
  FUZZ_CHECK(bn_to_be_bytes(bn, bytes.data()) == bytes.size());
  BnPtr back(bn_from_be_bytes(bytes.data(), bytes.size(), nullptr));
  FUZZ_CHECK(back != nullptr);
  back->neg = bn->neg;
  FUZZ_CHECK(BN_cmp(back.get(), bn) == 0);
  std::vector<std::uint8_t> padded(bytes.size() + 3, 0xAA);
  FUZZ_CHECK(bn_to_be_bytes_padded(padded.data(), padded.size(), bn));
  FUZZ_CHECK(padded[0] == 0 && padded[1] == 0 && padded[2] == 0);
}

void der(const std::uint8_t* data, std::size_t size) {
  CBS in;
  cbs_init(&in, data, size);
  const CBS start = in;
  BnPtr bn(bignum_new());
  if (!bn_parse_asn1_unsigned(&in, bn.get())) return;
  const std::size_t consumed = start.len - in.len;
  bytes_round_trip(bn.get());
  CBB out;
  FUZZ_CHECK(cbb_init(&out, consumed));
  FUZZ_CHECK(bn_marshal_asn1(&out, bn.get()));
  std::uint8_t* written = nullptr;
  std::size_t len = 0;
  FUZZ_CHECK(cbb_finish(&out, &written, &len));
  FUZZ_CHECK(len == consumed && std::memcmp(written, data, len) == 0);
  mem_free(written);
}

void text(const std::uint8_t* data, std::size_t size) {
  const std::string s(reinterpret_cast<const char*>(data), size);  // ends at the first NUL
  BigNum* raw = nullptr;
  if (!bn_asc2bn(&raw, s.c_str())) {
    FUZZ_CHECK(raw == nullptr);
    return;
  }
  BnPtr bn(raw);
  bytes_round_trip(bn.get());
  if (!bn->neg) {
    CBB out;
    FUZZ_CHECK(cbb_init(&out, 16));
    FUZZ_CHECK(bn_marshal_asn1(&out, bn.get()));
    std::uint8_t* written = nullptr;
    std::size_t len = 0;
    FUZZ_CHECK(cbb_finish(&out, &written, &len));
    CBS again;
    cbs_init(&again, written, len);
    BnPtr back(bignum_new());
    FUZZ_CHECK(bn_parse_asn1_unsigned(&again, back.get()) && again.len == 0);
    FUZZ_CHECK(BN_cmp(back.get(), bn.get()) == 0);
    mem_free(written);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 4096) return 0;  // decimal reading is quadratic in the digits
  if (data[0] & 1) {
    der(data + 1, size - 1);
  } else {
    text(data + 1, size - 1);
  }
  return 0;
}
