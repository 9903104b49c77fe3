/*
 * Reads and writes byte strings, including strict DER tag and length headers, booleans and
 * integers. A CBS is a span that moves forward only when a read succeeds, and element parsing
 * works on a copy until the whole element is known to fit. A CBB writes into a growable or fixed
 * buffer that it shares with at most one open child. The child reserves length-prefix bytes that
 * cbb_flush fills in later, moving the contents when an ASN.1 length needs long form. Every write
 * flushes the open child first, and any failure sets a lasting error flag on the shared buffer.
 */
#include "crypto/bytestring/bytestring.h"

#include <cstring>

#include "crypto/core/err.h"
#include "crypto/core/fatal.h"
#include "crypto/core/mem.h"

namespace crypto {

// ---- reader ----

void cbs_init(CBS* cbs, const std::uint8_t* data, std::size_t len) noexcept {
  cbs->data = data;
  cbs->len = len;
}

// With fewer than n bytes left it fails and changes nothing. out may be null to skip the bytes.
int cbs_get_bytes(CBS* cbs, CBS* out, std::size_t n) noexcept {
  if (cbs->len < n) return 0;
  if (out != nullptr) cbs_init(out, cbs->data, n);
  cbs->data += n;
  cbs->len -= n;
  return 1;
}

int cbs_get_u8(CBS* cbs, std::uint8_t* out) noexcept {
  if (cbs->len < 1) return 0;
  *out = cbs->data[0];
  cbs->data++;
  cbs->len--;
  return 1;
}

// The length check comes first, so out is untouched on failure. memcpy is skipped for n = 0, so it
// is never handed a null pointer.
int cbs_copy_bytes(CBS* cbs, std::uint8_t* out, std::size_t n) noexcept {
  if (cbs->len < n) return 0;
  if (n) std::memcpy(out, cbs->data, n);
  return cbs_get_bytes(cbs, nullptr, n);
}

int cbs_skip(CBS* cbs, std::size_t n) noexcept { return cbs_get_bytes(cbs, nullptr, n); }

int cbs_mem_equal(const CBS* cbs, const std::uint8_t* bytes, std::size_t n) noexcept {
  return cbs->len == n && mem_ct_compare(cbs->data, bytes, n) == 0;
}

// Any buffer already in *out_ptr is freed first. Empty input gives null and 0 and succeeds. An
// allocation failure also leaves null and 0.
int cbs_stow(const CBS* cbs, std::uint8_t** out_ptr, std::size_t* out_len) noexcept {
  mem_free(*out_ptr);
  *out_ptr = nullptr;
  *out_len = 0;
  if (cbs->len == 0) return 1;
  *out_ptr = static_cast<std::uint8_t*>(mem_dup(cbs->data, cbs->len));
  if (*out_ptr == nullptr) return 0;
  *out_len = cbs->len;
  return 1;
}

namespace {

// Big-endian groups of seven bits, where a set high bit means more follow. Example: 0x81 0x00 =
// 128. v is checked before each shift so no bits fall off the top.
int parse_base128(CBS* cbs, std::uint64_t* out) {
  std::uint64_t v = 0;
  std::uint8_t b;
  do {
    if (!cbs_get_u8(cbs, &b)) return 0;
    if ((v >> (64 - 7)) != 0) return 0;  // would overflow
    if (v == 0 && b == 0x80) return 0;   // leading zero group
    v = (v << 7) | (b & 0x7f);
  } while (b & 0x80);
  *out = v;
  return 1;
}

// The class and constructed bits (the top three bits of the first byte) move to bits 29-31, and
// the number takes the low 29 bits. Example: 0x30 gives 0x20000010. The long form is accepted only
// for numbers 31..0x1fffffff, which the short form cannot hold.
int parse_tag(CBS* cbs, std::uint32_t* out) {
  std::uint8_t b;
  if (!cbs_get_u8(cbs, &b)) return 0;
  std::uint32_t tag = static_cast<std::uint32_t>(b & 0xe0) << 24;
  std::uint32_t number = b & 0x1f;
  if (number == 0x1f) {
    std::uint64_t v;
    if (!parse_base128(cbs, &v) || v < 0x1f || v > 0x1fffffff) return 0;
    number = static_cast<std::uint32_t>(v);
  }
  tag |= number;
  if ((tag & ~CBS_ASN1_CONSTRUCTED) == 0) return 0;  // universal tag 0
  *out = tag;
  return 1;
}

// Parses one element header; on success `out` spans the whole element and `header_len` its header.
int get_element(CBS* cbs, CBS* out, std::uint32_t* out_tag, std::size_t* header_len) {
  // Parsing works on a copy, so cbs moves only after the whole element is known to be present.
  CBS header = *cbs;
  std::uint32_t tag;
  std::uint8_t len_byte;
  if (!parse_tag(&header, &tag) || !cbs_get_u8(&header, &len_byte)) return 0;
  std::size_t len;
  if ((len_byte & 0x80) == 0) {
    len = len_byte;
  } else {
    const std::size_t num_bytes = len_byte & 0x7f;
    // A long form may use 1..4 length bytes. 0x80, the indefinite form, has zero bytes and is
    // rejected.
    if (num_bytes == 0 || num_bytes > 4 || header.len < num_bytes) return 0;
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < num_bytes; ++i) v = (v << 8) | header.data[i];
    // Example: 0x81 0x05 is rejected because 5 fits the short form.
    if (v < 0x80) return 0;             // short form required
    if (header.data[0] == 0) return 0;  // leading zero octet
    header.data += num_bytes;
    header.len -= num_bytes;
    len = v;
  }
  const std::size_t hdr = cbs->len - header.len;
  // Comparing against the remaining bytes avoids overflow in hdr + len. hdr never exceeds
  // cbs->len.
  if (len > cbs->len - hdr) return 0;
  *out_tag = tag;
  *header_len = hdr;
  return cbs_get_bytes(cbs, out, hdr + len);
}

}  // namespace

// The element is consumed and out is filled even when the tag does not match; only the return
// value reports the mismatch.
int cbs_get_any_asn1_element(CBS* cbs, CBS* out, std::uint32_t expected_tag,
                             int skip_header) noexcept {
  CBS element;
  std::uint32_t tag;
  std::size_t header_len;
  if (!get_element(cbs, &element, &tag, &header_len)) return 0;
  if (skip_header) cbs_skip(&element, header_len);
  if (out != nullptr) *out = element;
  return tag == expected_tag;
}

int cbs_get_asn1(CBS* cbs, CBS* out, std::uint32_t tag) noexcept {
  return cbs_get_any_asn1_element(cbs, out, tag, 1);
}

int cbs_get_asn1_element(CBS* cbs, CBS* out, std::uint32_t tag) noexcept {
  return cbs_get_any_asn1_element(cbs, out, tag, 0);
}

// Only the tag is checked; the length and contents are not parsed.
int cbs_peek_asn1_tag(const CBS* cbs, std::uint32_t tag) noexcept {
  CBS copy = *cbs;
  std::uint32_t actual;
  return parse_tag(&copy, &actual) && actual == tag;
}

// An absent tag succeeds without touching out. A present but malformed element fails.
int cbs_get_optional_asn1(CBS* cbs, CBS* out, int* out_present, std::uint32_t tag) noexcept {
  const bool present = cbs_peek_asn1_tag(cbs, tag);
  if (present) {
    CBS tmp;
    if (!cbs_get_asn1(cbs, out != nullptr ? out : &tmp, tag)) return 0;
  }
  if (out_present != nullptr) *out_present = present;
  return 1;
}

// DER allows exactly one byte, 0x00 or 0xff.
int cbs_get_asn1_bool(CBS* cbs, int* out) noexcept {
  CBS contents;
  if (!cbs_get_asn1(cbs, &contents, CBS_ASN1_BOOLEAN) || contents.len != 1) return 0;
  if (contents.data[0] == 0x00) {
    *out = 0;
  } else if (contents.data[0] == 0xff) {
    *out = 1;
  } else {
    return 0;
  }
  return 1;
}

// The first byte's top bit gives the sign. A leading 0x00 or 0xff that merely repeats the next
// byte's sign bit is not minimal and is rejected. Empty contents are invalid.
int cbs_is_valid_asn1_integer(const CBS* cbs, int* out_negative) noexcept {
  if (cbs->len == 0) return 0;
  const std::uint8_t first = cbs->data[0];
  if (out_negative != nullptr) *out_negative = (first & 0x80) != 0;
  if (cbs->len >= 2) {
    const std::uint8_t second = cbs->data[1];
    if ((first == 0x00 && (second & 0x80) == 0) || (first == 0xff && (second & 0x80) != 0)) {
      return 0;
    }
  }
  return 1;
}

int cbs_is_unsigned_asn1_integer(const CBS* cbs) noexcept {
  int negative;
  return cbs_is_valid_asn1_integer(cbs, &negative) && !negative;
}

int cbs_get_asn1_uint64(CBS* cbs, std::uint64_t* out) noexcept {
  CBS contents;
  if (!cbs_get_asn1(cbs, &contents, CBS_ASN1_INTEGER) || !cbs_is_unsigned_asn1_integer(&contents)) {
    return 0;
  }
  const std::uint8_t* p = contents.data;
  std::size_t n = contents.len;
  // One leading 0x00 is allowed as sign padding, so nine bytes such as 00 ff ... still fit in
  // eight.
  if (n > 1 && p[0] == 0) {
    ++p;
    --n;
  }
  if (n > 8) return 0;
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  *out = v;
  return 1;
}

int cbs_get_asn1_int64(CBS* cbs, std::int64_t* out) noexcept {
  CBS contents;
  int negative;
  if (!cbs_get_asn1(cbs, &contents, CBS_ASN1_INTEGER) ||
      !cbs_is_valid_asn1_integer(&contents, &negative) || contents.len > 8) {
    return 0;
  }
  // Starting from all ones sign-extends negatives. Example: the single byte 0x80 gives -128 and
  // 0xff gives -1.
  std::uint64_t v = negative ? ~std::uint64_t{0} : 0;
  for (std::size_t i = 0; i < contents.len; ++i) v = (v << 8) | contents.data[i];
  *out = static_cast<std::int64_t>(v);
  return 1;
}

// ---- builder ----

namespace {

// Capacity doubles, or grows to exactly the needed size when doubling is too small or overflows.
// Example: cap 10, need 25 gives 25. Fixed buffers fail once full, and len is not changed here.
int buffer_reserve(CBBBuffer* base, std::uint8_t** out, std::size_t len) {
  if (base == nullptr) return 0;
  std::size_t new_len = base->len + len;
  if (new_len < base->len) {
    CRYPTO_PUT_ERROR(ERR_LIB_CRYPTO, ERR_OVERFLOW);
    base->error = 1;
    return 0;
  }
  if (new_len > base->cap) {
    if (!base->can_resize) {
      CRYPTO_PUT_ERROR(ERR_LIB_CRYPTO, ERR_OVERFLOW);
      base->error = 1;
      return 0;
    }
    std::size_t new_cap = base->cap * 2;
    if (new_cap < base->cap || new_cap < new_len) new_cap = new_len;
    auto* fresh = static_cast<std::uint8_t*>(mem_realloc(base->buf, new_cap));
    if (fresh == nullptr) {
      base->error = 1;
      return 0;
    }
    base->buf = fresh;
    base->cap = new_cap;
  }
  if (out != nullptr) *out = base->buf + base->len;
  return 1;
}

// The returned pointer is valid only until the next growth, since the buffer may be reallocated.
int buffer_add(CBBBuffer* base, std::uint8_t** out, std::size_t len) {
  if (!buffer_reserve(base, out, len)) return 0;
  base->len += len;
  return 1;
}

// A child writes through its parent's buffer, so data from every level lands in one array.
CBBBuffer* cbb_get_base(CBB* cbb) { return cbb->is_child ? cbb->u.child.base : &cbb->u.base; }

}  // namespace

int cbb_init(CBB* cbb, std::size_t initial_capacity) noexcept {
  std::memset(cbb, 0, sizeof *cbb);
  auto* buf = static_cast<std::uint8_t*>(mem_alloc(initial_capacity));
  // A zero initial capacity is accepted even if the allocation returns null.
  if (initial_capacity > 0 && buf == nullptr) return 0;
  cbb->u.base.buf = buf;
  cbb->u.base.cap = initial_capacity;
  cbb->u.base.can_resize = 1;
  return 1;
}

// The zeroed can_resize marks the buffer as fixed. The caller keeps ownership of buf, and writes
// past len fail.
int cbb_init_fixed(CBB* cbb, std::uint8_t* buf, std::size_t len) noexcept {
  std::memset(cbb, 0, sizeof *cbb);
  cbb->u.base.buf = buf;
  cbb->u.base.cap = len;
  return 1;
}

void cbb_cleanup(CBB* cbb) noexcept {
  CRYPTO_CHECK(!cbb->is_child);
  if (cbb->is_child) return;
  // Only growable buffers are owned, so a fixed caller buffer is never freed.
  if (cbb->u.base.can_resize) mem_free(cbb->u.base.buf);
  cbb->u.base.buf = nullptr;
}

int cbb_flush(CBB* cbb) noexcept {
  CBBBuffer* base = cbb_get_base(cbb);
  if (base == nullptr || base->error) return 0;
  if (cbb->child == nullptr) return 1;
  CBB* child = cbb->child;
  CRYPTO_CHECK(child->is_child && child->u.child.base == base);
  CBBChild* c = &child->u.child;
  // The child's contents start after its reserved prefix. The grandchild is flushed first, so
  // base->len covers every nested write.
  const std::size_t child_start = c->offset + c->pending_len_len;
  if (!cbb_flush(child) || child_start < c->offset || base->len < child_start) goto err;
  {
    std::size_t len = base->len - child_start;
    if (c->pending_is_asn1) {
      CRYPTO_CHECK(c->pending_len_len == 1);
      std::uint8_t len_len, initial;
      if (len > 0xfffffffe) {
        CRYPTO_PUT_ERROR(ERR_LIB_CRYPTO, ERR_OVERFLOW);
        goto err;
      } else if (len > 0xffffff) {
        len_len = 5, initial = 0x84;
      } else if (len > 0xffff) {
        len_len = 4, initial = 0x83;
      } else if (len > 0xff) {
        len_len = 3, initial = 0x82;
      } else if (len > 0x7f) {
        len_len = 2, initial = 0x81;
      } else {
        // The short form puts the length itself in the first byte; zeroing len makes the loop
        // below write nothing.
        len_len = 1, initial = static_cast<std::uint8_t>(len);
        len = 0;
      }
      if (len_len != 1) {
        const std::size_t extra = len_len - 1;
        if (!buffer_add(base, nullptr, extra)) goto err;
        // The ranges overlap, so this needs memmove. base->buf is read after buffer_add because
        // growth can move it. Example: 300 bytes need three length bytes, 0x82 then 0x01 0x2c, so
        // the contents shift right by two.
        std::memmove(base->buf + child_start + extra, base->buf + child_start,
                     base->len - extra - child_start);
      }
      base->buf[c->offset++] = initial;
      c->pending_len_len = static_cast<std::uint8_t>(len_len - 1);
    }
    for (std::size_t i = c->pending_len_len; i > 0; --i) {
      base->buf[c->offset + i - 1] = static_cast<std::uint8_t>(len);
      len >>= 8;
    }
    // A fixed-width prefix too small for the length leaves bits over. Example: 256 bytes in a u8
    // prefix.
    if (len != 0) {
      CRYPTO_PUT_ERROR(ERR_LIB_CRYPTO, ERR_OVERFLOW);
      goto err;
    }
    // With its base cleared, any later write through the child fails.
    c->base = nullptr;
    cbb->child = nullptr;
    return 1;
  }
err:
  // The error flag lives on the shared buffer, so the parent and every later child fail too.
  base->error = 1;
  cbb->child = nullptr;
  return 0;
}

int cbb_finish(CBB* cbb, std::uint8_t** out_data, std::size_t* out_len) noexcept {
  if (cbb->is_child) {
    CRYPTO_PUT_ERROR(ERR_LIB_CRYPTO, ERR_NOT_CALLABLE);
    return 0;
  }
  if (!cbb_flush(cbb)) return 0;
  // A growable buffer passes to the caller, so both outputs are required; a fixed buffer may be
  // finished with nulls.
  if (cbb->u.base.can_resize && (out_data == nullptr || out_len == nullptr)) return 0;
  if (out_data != nullptr) *out_data = cbb->u.base.buf;
  if (out_len != nullptr) *out_len = cbb->u.base.len;
  // buf is cleared before cleanup so the buffer now owned by the caller is not freed.
  cbb->u.base.buf = nullptr;
  cbb_cleanup(cbb);
  return 1;
}

const std::uint8_t* cbb_data(const CBB* cbb) noexcept {
  // Valid only with no open child. For a child it points past the length prefix.
  CRYPTO_CHECK(cbb->child == nullptr);
  if (cbb->is_child) {
    CRYPTO_CHECK(cbb->u.child.offset + cbb->u.child.pending_len_len <= cbb->u.child.base->len);
    return cbb->u.child.base->buf + cbb->u.child.offset + cbb->u.child.pending_len_len;
  }
  return cbb->u.base.buf;
}

std::size_t cbb_len(const CBB* cbb) noexcept {
  CRYPTO_CHECK(cbb->child == nullptr);
  if (cbb->is_child) {
    CRYPTO_CHECK(cbb->u.child.offset + cbb->u.child.pending_len_len <= cbb->u.child.base->len);
    return cbb->u.child.base->len - cbb->u.child.offset - cbb->u.child.pending_len_len;
  }
  return cbb->u.base.len;
}

// Reserves len_len zero bytes at the current end for the length filled in by cbb_flush. Only one
// child may be open on a CBB.
int cbb_add_child(CBB* cbb, CBB* out_child, std::uint8_t len_len, int is_asn1) noexcept {
  CRYPTO_CHECK(cbb->child == nullptr);
  CRYPTO_CHECK(!is_asn1 || len_len == 1);
  CBBBuffer* base = cbb_get_base(cbb);
  if (base == nullptr || base->error) return 0;
  const std::size_t offset = base->len;
  std::uint8_t* prefix;
  if (!buffer_add(base, &prefix, len_len)) return 0;
  std::memset(prefix, 0, len_len);
  std::memset(out_child, 0, sizeof *out_child);
  out_child->is_child = 1;
  out_child->u.child.base = base;
  out_child->u.child.offset = offset;
  out_child->u.child.pending_len_len = len_len;
  out_child->u.child.pending_is_asn1 = is_asn1 ? 1 : 0;
  cbb->child = out_child;
  return 1;
}

int cbb_add_u8_length_prefixed(CBB* cbb, CBB* out_contents) noexcept {
  // Flushing first closes any child still open, since a CBB may hold only one.
  return cbb_flush(cbb) && cbb_add_child(cbb, out_contents, 1, 0);
}

int cbb_add_u16_length_prefixed(CBB* cbb, CBB* out_contents) noexcept {
  return cbb_flush(cbb) && cbb_add_child(cbb, out_contents, 2, 0);
}

int cbb_add_asn1(CBB* cbb, CBB* out_contents, std::uint32_t tag) noexcept {
  if (!cbb_flush(cbb)) return 0;
  // This reverses parse_tag's layout: numbers of 31 and up take 0x1f plus base-128 bytes. One
  // length byte is reserved, and cbb_flush widens it if needed.
  const std::uint8_t tag_bits = static_cast<std::uint8_t>((tag >> 24) & 0xe0);
  const std::uint32_t number = tag & 0x1fffffff;
  if (number >= 0x1f) {
    if (!cbb_add_u8(cbb, tag_bits | 0x1f) || !cbb_add_base128(cbb, number)) return 0;
  } else if (!cbb_add_u8(cbb, static_cast<std::uint8_t>(tag_bits | number))) {
    return 0;
  }
  return cbb_add_child(cbb, out_contents, 1, 1);
}

int cbb_add_bytes(CBB* cbb, const std::uint8_t* data, std::size_t len) noexcept {
  std::uint8_t* dest;
  if (!cbb_flush(cbb) || !buffer_add(cbb_get_base(cbb), &dest, len)) return 0;
  if (len) std::memcpy(dest, data, len);
  return 1;
}

int cbb_add_space(CBB* cbb, std::uint8_t** out_data, std::size_t len) noexcept {
  return cbb_flush(cbb) && buffer_add(cbb_get_base(cbb), out_data, len);
}

int cbb_add_u8(CBB* cbb, std::uint8_t value) noexcept { return cbb_add_uint_be(cbb, value, 1); }

int cbb_add_uint_be(CBB* cbb, std::uint64_t value, std::size_t len) noexcept {
  std::uint8_t* buf;
  if (!cbb_add_space(cbb, &buf, len)) return 0;
  // Writes big-endian. From the eighth byte on, value is forced to 0, so wider fields get zero
  // padding.
  for (std::size_t i = len; i > 0; --i) {
    buf[i - 1] = static_cast<std::uint8_t>(value);
    value = len - i < 7 ? value >> 8 : 0;
  }
  // A leftover value means it did not fit in len bytes, e.g. 0x1234 in one byte. The space is
  // still used, and the lasting error flag is set.
  if (value != 0) {
    cbb_get_base(cbb)->error = 1;
    return 0;
  }
  return 1;
}

int cbb_add_base128(CBB* cbb, std::uint64_t v) noexcept {
  int groups = 1;
  // Counts the minimal number of groups, so 0 is one 0x00 byte. Example: 300 gives 0x82 0x2c.
  for (std::uint64_t t = v >> 7; t != 0; t >>= 7) ++groups;
  for (int i = groups - 1; i >= 0; --i) {
    std::uint8_t b = static_cast<std::uint8_t>((v >> (7 * i)) & 0x7f);
    if (i != 0) b |= 0x80;
    if (!cbb_add_u8(cbb, b)) return 0;
  }
  return 1;
}

int cbb_add_asn1_uint64_with_tag(CBB* cbb, std::uint64_t value, std::uint32_t tag) noexcept {
  CBB child;
  if (!cbb_add_asn1(cbb, &child, tag)) return 0;
  bool started = false;
  // Leading zero bytes are skipped. A first byte with its top bit set gets a 0x00 prefix so the
  // value stays positive, e.g. 0x80 becomes 00 80. Zero is written as a single 0x00.
  for (int i = 7; i >= 0; --i) {
    const std::uint8_t byte = static_cast<std::uint8_t>(value >> (8 * i));
    if (!started) {
      if (byte == 0) continue;
      if ((byte & 0x80) && !cbb_add_u8(&child, 0)) return 0;
      started = true;
    }
    if (!cbb_add_u8(&child, byte)) return 0;
  }
  if (!started && !cbb_add_u8(&child, 0)) return 0;
  // Flushing the parent writes the child's length byte.
  return cbb_flush(cbb);
}

int cbb_add_asn1_uint64(CBB* cbb, std::uint64_t value) noexcept {
  return cbb_add_asn1_uint64_with_tag(cbb, value, CBS_ASN1_INTEGER);
}

int cbb_add_asn1_bool(CBB* cbb, int value) noexcept {
  CBB child;
  // DER requires 0xff for true.
  return cbb_add_asn1(cbb, &child, CBS_ASN1_BOOLEAN) &&
         cbb_add_u8(&child, value != 0 ? 0xff : 0x00) && cbb_flush(cbb);
}

}  // namespace crypto
