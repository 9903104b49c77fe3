/*
 * Declares a byte reader (CBS) and a byte builder (CBB), plus the DER tag constants both take. A
 * CBS is a pointer and a remaining length, and its get, copy and skip calls consume bytes from the
 * front. A CBB is either a root that holds its own CBBBuffer or a child whose CBBChild refers
 * through base to a root's buffer. is_child selects which member of the union is live. Each CBB's
 * child pointer links to the child opened beneath it, so nested length-prefixed sections form a
 * chain that ends in one root buffer.
 */
#pragma once

// CBS, a non-owning reader over bytes, and CBB, a builder with length-prefixed children, for strict
// DER: only definite, minimal lengths are accepted and produced.

#include <cstddef>
#include <cstdint>

namespace crypto {

// DER tags: bits 31-30 class, bit 29 constructed, bits 28-0 the number.
inline constexpr std::uint32_t CBS_ASN1_CONSTRUCTED = 0x20000000u;
// Sets only the class bits to 10, so OR in a number for a tag such as [1]; with
// CBS_ASN1_CONSTRUCTED, [0] becomes 0x80000000 | 0x20000000 | 0 = 0xA0000000.
inline constexpr std::uint32_t CBS_ASN1_CONTEXT_SPECIFIC = 0x80000000u;
inline constexpr std::uint32_t CBS_ASN1_BOOLEAN = 1;
inline constexpr std::uint32_t CBS_ASN1_INTEGER = 2;
inline constexpr std::uint32_t CBS_ASN1_BITSTRING = 3;
inline constexpr std::uint32_t CBS_ASN1_OCTETSTRING = 4;
inline constexpr std::uint32_t CBS_ASN1_NULL = 5;
inline constexpr std::uint32_t CBS_ASN1_OBJECT = 6;
// Universal number 16 with the constructed bit set gives 0x20000010, since a SEQUENCE always
// carries nested elements.
inline constexpr std::uint32_t CBS_ASN1_SEQUENCE = 0x10 | CBS_ASN1_CONSTRUCTED;

// Non-owning view: the bytes must outlive every CBS and sub-CBS taken from them, including views
// handed out by cbs_get_bytes and the ASN.1 getters.
struct CBS {
  const std::uint8_t* data;
  std::size_t len;
};

void cbs_init(CBS* cbs, const std::uint8_t* data, std::size_t len) noexcept;
int cbs_get_u8(CBS* cbs, std::uint8_t* out) noexcept;
int cbs_get_bytes(CBS* cbs, CBS* out, std::size_t n) noexcept;
int cbs_copy_bytes(CBS* cbs, std::uint8_t* out, std::size_t n) noexcept;
int cbs_skip(CBS* cbs, std::size_t n) noexcept;
int cbs_mem_equal(const CBS* cbs, const std::uint8_t* bytes, std::size_t n) noexcept;
// Replaces *out_ptr (freed with mem_free) by a mem_dup copy of the remaining bytes.
int cbs_stow(const CBS* cbs, std::uint8_t** out_ptr, std::size_t* out_len) noexcept;
int cbs_get_any_asn1_element(CBS* cbs, CBS* out, std::uint32_t expected_tag,
                             int skip_header) noexcept;
int cbs_get_asn1(CBS* cbs, CBS* out, std::uint32_t tag) noexcept;
int cbs_get_asn1_element(CBS* cbs, CBS* out, std::uint32_t tag) noexcept;
int cbs_peek_asn1_tag(const CBS* cbs, std::uint32_t tag) noexcept;
int cbs_get_optional_asn1(CBS* cbs, CBS* out, int* out_present, std::uint32_t tag) noexcept;
int cbs_get_asn1_bool(CBS* cbs, int* out) noexcept;
int cbs_get_asn1_uint64(CBS* cbs, std::uint64_t* out) noexcept;
int cbs_get_asn1_int64(CBS* cbs, std::int64_t* out) noexcept;
int cbs_is_valid_asn1_integer(const CBS* cbs, int* out_negative) noexcept;
int cbs_is_unsigned_asn1_integer(const CBS* cbs) noexcept;

// Storage at the root of a builder tree; len counts bytes written out of cap. can_resize and error
// are one-bit flags.
struct CBBBuffer {
  std::uint8_t* buf;
  std::size_t len;
  std::size_t cap;
  unsigned can_resize : 1;
  unsigned error : 1;
};

// State of a nested builder: base is the buffer it shares with its root, offset is a position in
// that buffer, and the pending fields record the size of the length prefix still to be written and
// whether it uses ASN.1 form.
struct CBBChild {
  CBBBuffer* base;
  std::size_t offset;
  std::uint8_t pending_len_len;
  unsigned pending_is_asn1 : 1;
};

// Only one union member is valid at a time, chosen by is_child, so code must check is_child before
// it reads u.base or u.child.
struct CBB {
  CBB* child;
  char is_child;
  union {
    CBBBuffer base;
    CBBChild child;
  } u;
};

int cbb_init(CBB* cbb, std::size_t initial_capacity) noexcept;
int cbb_init_fixed(CBB* cbb, std::uint8_t* buf, std::size_t len) noexcept;
void cbb_cleanup(CBB* cbb) noexcept;
// Hands the buffer to the caller (free a growable one with mem_free).
int cbb_finish(CBB* cbb, std::uint8_t** out_data, std::size_t* out_len) noexcept;
const std::uint8_t* cbb_data(const CBB* cbb) noexcept;
std::size_t cbb_len(const CBB* cbb) noexcept;
int cbb_flush(CBB* cbb) noexcept;
int cbb_add_bytes(CBB* cbb, const std::uint8_t* data, std::size_t len) noexcept;
int cbb_add_space(CBB* cbb, std::uint8_t** out_data, std::size_t len) noexcept;
int cbb_add_u8(CBB* cbb, std::uint8_t value) noexcept;
int cbb_add_uint_be(CBB* cbb, std::uint64_t value, std::size_t len) noexcept;
int cbb_add_child(CBB* cbb, CBB* out_child, std::uint8_t len_len, int is_asn1) noexcept;
int cbb_add_u8_length_prefixed(CBB* cbb, CBB* out_contents) noexcept;
int cbb_add_u16_length_prefixed(CBB* cbb, CBB* out_contents) noexcept;
int cbb_add_asn1(CBB* cbb, CBB* out_contents, std::uint32_t tag) noexcept;
int cbb_add_base128(CBB* cbb, std::uint64_t v) noexcept;
int cbb_add_asn1_uint64_with_tag(CBB* cbb, std::uint64_t value, std::uint32_t tag) noexcept;
int cbb_add_asn1_uint64(CBB* cbb, std::uint64_t value) noexcept;
int cbb_add_asn1_bool(CBB* cbb, int value) noexcept;

}  // namespace crypto
