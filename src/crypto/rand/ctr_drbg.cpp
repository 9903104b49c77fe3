/*
 * Implements a CTR_DRBG whose whole state is one CtrDrbg: a 32-byte AES key with its chosen
 * routines, plus a 16-byte counter V. Instantiate builds a 48-byte seed from entropy,
 * personalisation and a precomputed mask, then sets key and V directly from it. Update re-keys
 * from three fresh counter blocks XORed with up to 48 bytes of data. Generate writes keystream and
 * then runs update once more. Reseed and generate both go through update, so instantiate must come
 * first, and clear wipes the state, after which the struct must be instantiated again before use.
 */
#include "crypto/rand/ctr_drbg.h"

#include <cstring>

#include "crypto/aes/internal/aes_impl.h"
#include "crypto/core/byteorder.h"
#include "crypto/core/mem.h"

namespace crypto {

namespace {

// AES-256 under the all-zero key of the counter blocks 1, 2 and 3: the first update step of the
// instantiate function from Key = 0, V = 0, done once ahead of time.
constexpr std::uint8_t kInitMask[CTR_DRBG_ENTROPY_LEN] = {
    0x53, 0x0f, 0x8a, 0xfb, 0xc7, 0x45, 0x36, 0xb9, 0xa9, 0x63, 0xb4, 0xf1, 0xc4, 0xcb, 0x73, 0x8b,
    0xce, 0xa7, 0x40, 0x3d, 0x4d, 0x60, 0x6b, 0x6e, 0x07, 0x4e, 0xc5, 0xd3, 0xba, 0xf3, 0x9d, 0x18,
    0x72, 0x60, 0x03, 0xca, 0x37, 0xa6, 0x2a, 0x74, 0xd1, 0xa2, 0xf5, 0x8e, 0x75, 0x06, 0x35, 0x8e};

// Only the low 32 big-endian bits of V change, wrapping mod 2^32 (ff ff ff ff plus 1 gives 00 00
// 00 00), and the first 12 bytes stay fixed.
inline void add_to_counter(std::uint8_t V[16], std::uint32_t n) {
  store_be32(V + 12, load_be32(V + 12) + n);
}

// Bytes 0..31 of the seed become the AES key and bytes 32..47 become V; the returned CTR routine
// and the one-block routine written to drbg->block are the pair every later call uses.
void set_key_and_v(CtrDrbg* drbg, const std::uint8_t seed[CTR_DRBG_ENTROPY_LEN]) {
  drbg->ctr = aes_ctr_set_key_only(&drbg->key, &drbg->block, nullptr, seed, 32);
  std::memcpy(drbg->V, seed + 32, 16);
}

// Treats both ranges as half-open and never reports overlap for an empty range; for example a=100
// with length 4 and b=103 with length 2 overlap because 100 < 105 and 103 < 104.
bool ranges_overlap(const void* a, std::size_t a_len, const void* b, std::size_t b_len) {
  auto x = reinterpret_cast<std::uintptr_t>(a), y = reinterpret_cast<std::uintptr_t>(b);
  return a_len != 0 && b_len != 0 && x < y + b_len && y < x + a_len;
}

}  // namespace

int ctr_drbg_instantiate(CtrDrbg* drbg, const std::uint8_t entropy[CTR_DRBG_ENTROPY_LEN],
                         const std::uint8_t* personalisation,
                         std::size_t personalisation_len) noexcept {
  if (personalisation_len > CTR_DRBG_ENTROPY_LEN ||
      ranges_overlap(personalisation, personalisation_len, entropy, CTR_DRBG_ENTROPY_LEN)) {
    return 0;
  }
  std::uint8_t seed[CTR_DRBG_ENTROPY_LEN];
  std::memcpy(seed, entropy, sizeof seed);
  // Shorter personalisation is XORed into the leading bytes only, and a length of 0 leaves the
  // entropy as it is.
  for (std::size_t i = 0; i < personalisation_len; ++i) seed[i] ^= personalisation[i];
  for (std::size_t i = 0; i < sizeof seed; ++i) seed[i] ^= kInitMask[i];
  set_key_and_v(drbg, seed);
  drbg->reseed_counter = 1;
  cleanse(seed, sizeof seed);
  return 1;
}

// Data longer than 48 bytes is refused; shorter data touches only the first len bytes of the new
// seed, and len 0 re-keys from the three blocks alone.
int ctr_drbg_update(CtrDrbg* drbg, const std::uint8_t* data, std::size_t len) noexcept {
  if (len > CTR_DRBG_ENTROPY_LEN) return 0;
  std::uint8_t temp[CTR_DRBG_ENTROPY_LEN];
  for (int i = 0; i < 3; ++i) {
    // V is stepped before each encryption, so the blocks use V+1, V+2 and V+3, and V ends at V+3
    // before being replaced.
    add_to_counter(drbg->V, 1);
    drbg->block(drbg->V, temp + 16 * i, &drbg->key);
  }
  for (std::size_t i = 0; i < len; ++i) temp[i] ^= data[i];
  set_key_and_v(drbg, temp);
  cleanse(temp, sizeof temp);
  return 1;
}

int ctr_drbg_reseed(CtrDrbg* drbg, const std::uint8_t entropy[CTR_DRBG_ENTROPY_LEN]) noexcept {
  if (!ctr_drbg_update(drbg, entropy, CTR_DRBG_ENTROPY_LEN)) return 0;
  drbg->reseed_counter = 1;
  return 1;
}

int ctr_drbg_generate(CtrDrbg* drbg, std::uint8_t* out, std::size_t out_len,
                      const std::uint8_t* additional, std::size_t additional_len) noexcept {
  if (out_len > CTR_DRBG_MAX_GENERATE_LENGTH ||
      drbg->reseed_counter > CTR_DRBG_MAX_RESEED_COUNTER) {
    return 0;
  }
  if (additional_len > 0 && !ctr_drbg_update(drbg, additional, additional_len)) return 0;

  // With out_len 100, piece is 96 (6 blocks): V is stepped once, the CTR call runs from there, and
  // V then advances 5 more so it rests on the last counter used; the 4-byte tail takes the next
  // counter.
  while (out_len >= 16) {
    // Chunks are capped at 8192 bytes, so blocks is at most 512 and the 32-bit cast cannot
    // truncate.
    std::size_t piece = out_len >= 8192 ? 8192 : out_len & ~std::size_t{15};
    const std::size_t blocks = piece / 16;
    // The buffer is zeroed and passed as both input and output, so what the CTR routine leaves
    // there is its keystream alone.
    std::memset(out, 0, piece);
    add_to_counter(drbg->V, 1);
    drbg->ctr(out, out, blocks, &drbg->key, drbg->V);
    add_to_counter(drbg->V, static_cast<std::uint32_t>(blocks - 1));
    out += piece;
    out_len -= piece;
  }
  if (out_len > 0) {
    std::uint8_t block[16];
    add_to_counter(drbg->V, 1);
    drbg->block(drbg->V, block, &drbg->key);
    std::memcpy(out, block, out_len);
    cleanse(block, sizeof block);
  }
  // This runs even with no additional input (len 0), so the key and V that produced this output
  // are replaced before the call returns.
  if (!ctr_drbg_update(drbg, additional, additional_len)) return 0;
  drbg->reseed_counter++;
  return 1;
}

// Wipes the function pointers as well as the key, so the struct is unusable until it is
// instantiated again.
void ctr_drbg_clear(CtrDrbg* drbg) noexcept { cleanse(drbg, sizeof *drbg); }

const char* ctr_drbg_impl_name(const CtrDrbg* drbg) noexcept {
  // Identifies the implementation by comparing the stored CTR routine pointer with the known
  // routines.
  if (drbg->ctr == aes_ni_ctr32_blocks) return "aesni";
  if (drbg->ctr == aes_vperm_ctr32_blocks) return "vperm";
  return "nohw";
}

}  // namespace crypto
