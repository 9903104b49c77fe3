// Constant-time check run under valgrind: secret inputs are marked undefined, so any branch or
// memory index that depends on them is reported and the run fails. "selftest" branches on a
// secret on purpose and must be reported, which proves the check can see a fault.

#include <cstdio>
#include <cstring>

#include "crypto/core/ct.h"
#include "crypto/core/mem.h"
#include "crypto/hmac/hmac.h"

namespace {

template <typename T>
void secret(T& v) {
  crypto::ct::poison(&v, sizeof v);
}
template <typename T>
void declassify(T& v) {
  crypto::ct::unpoison(&v, sizeof v);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace crypto;
  std::uint8_t a[64], b[64];
  for (int i = 0; i < 64; ++i) a[i] = b[i] = static_cast<std::uint8_t>(i);
  b[40] ^= 1;
  secret(a);
  secret(b);

  if (argc > 1 && std::strcmp(argv[1], "selftest") == 0) {
    volatile int sink = 0;
    if (a[3] == 3) sink = 1;  // a secret-dependent branch: valgrind must flag it
    return sink;
  }

  int diff = mem_ct_compare(a, b, sizeof a);
  auto eq = ct::equal_mask(a, b);
  auto m = ct::Mask<std::uint32_t>::is_lt(a[0], b[1]);
  std::uint32_t sel = m.select(a[2], b[3]);
  std::uint8_t dst[64];
  std::memcpy(dst, b, sizeof dst);
  ct::conditional_copy(eq, dst, a, sizeof dst);

  // HMAC over a secret key and message: the digest and the pads must not branch on them.
  std::uint8_t tag[32];
  hmac_oneshot(md_sha256(), a, sizeof a, b, sizeof b, tag, nullptr);
  std::uint8_t tag512[64];
  hmac_oneshot(md_sha512(), a, 200 > sizeof a ? sizeof a : 200, b, sizeof b, tag512, nullptr);

  declassify(diff);
  declassify(eq);
  declassify(sel);
  declassify(dst);
  declassify(tag);
  declassify(tag512);
  std::printf("diff=%d equal=%d sel=%u dst=%u tag=%02x%02x\n", diff, eq.as_bool(), sel, dst[0],
              tag[0], tag512[0]);
  return 0;
}
