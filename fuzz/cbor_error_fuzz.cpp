// The telemetry service's CBOR error body: the decoder reads one map and never past its input.
// An accepted body reads the same with bytes appended after it, and its two fields, written again
// as a plain definite map, decode to the same values.

#include <span>
#include <vector>

#include "common/telemetry/cbor.h"
#include "fuzz_check.h"

namespace {

using keystead::telemetry::CborMajor;
using keystead::telemetry::decode_error_body;
using keystead::telemetry::ErrorBody;
using keystead::telemetry::write_cbor_header;

void write_text(std::vector<std::uint8_t>& out, std::string_view text) {
  write_cbor_header(out, CborMajor::Text, text.size());
  out.insert(out.end(), text.begin(), text.end());
}

bool same(const ErrorBody& a, const ErrorBody& b) {
  return a.type == b.type && a.retry_after_seconds == b.retry_after_seconds;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A copy of exactly `size` bytes, so that AddressSanitizer sees any read past the end.
  const std::vector<std::uint8_t> input(data, data + size);
  const auto decoded = decode_error_body(input);
  if (!decoded) {
    FUZZ_CHECK(!decoded.error().message.empty());
    return 0;
  }
  FUZZ_CHECK(size > 0);

  std::vector<std::uint8_t> longer = input;
  longer.insert(longer.end(), {0xff, 0x00, 0xbf});
  const auto again = decode_error_body(longer);
  FUZZ_CHECK(again && same(*again, *decoded));

  std::vector<std::uint8_t> plain;
  const std::uint64_t fields = (decoded->type ? 1 : 0) + (decoded->retry_after_seconds ? 1 : 0);
  write_cbor_header(plain, CborMajor::Map, fields);
  if (decoded->type) {
    write_text(plain, "__type");
    write_text(plain, *decoded->type);
  }
  if (const auto& r = decoded->retry_after_seconds) {
    write_text(plain, "retryAfterSeconds");
    if (*r >= 0) {
      write_cbor_header(plain, CborMajor::Unsigned, static_cast<std::uint64_t>(*r));
    } else {
      write_cbor_header(plain, CborMajor::Negative, static_cast<std::uint64_t>(-1 - *r));
    }
  }
  const auto rewritten = decode_error_body(plain);
  FUZZ_CHECK(rewritten && same(*rewritten, *decoded));
  return 0;
}
