#pragma once

#include <cstddef>
#include <cstdint>

namespace crypto {

// Opaque caller-owned state; the working state sits at the first 64-byte-aligned address inside
// it, so a byte copy to a buffer at another alignment must move it (poly1305_state_copy).
struct Poly1305State {
  std::uint8_t opaque[512];
};

void poly1305_begin(Poly1305State* state, const std::uint8_t key[32]);
void poly1305_feed(Poly1305State* state, const std::uint8_t* in, std::size_t len);
void poly1305_end(Poly1305State* state, std::uint8_t mac[16]);

// Moves the aligned working state of `from` to the aligned position inside `to` (449 bytes).
void poly1305_state_copy(Poly1305State* to, const Poly1305State* from);

}  // namespace crypto
