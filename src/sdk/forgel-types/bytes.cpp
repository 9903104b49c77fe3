/*
 * Builds Bytes views over memory held by a type-erased shared owner. Each factory moves or copies
 * its source into a shared object, points ptr_ and len_ at that object's contents, and keeps it
 * alive through owner_. Copies and slices therefore share one allocation. Static bytes have no
 * owner, and wiped blocks are allocated through the secure allocator.
 */
#include "sdk/forgel-types/bytes.h"

#include <cstdlib>
#include <cstring>

namespace forgel {

// allocate_shared for an array value-initialises its elements, so a new block holds size zero
// bytes. The bytes and their share count come from one secure allocation.
Bytes::WipedBlock::WipedBlock(std::size_t size)
    : mem_(std::allocate_shared<std::uint8_t[]>(crypto::SecureAllocator<std::uint8_t>{}, size)),
      size_(size) {}

Bytes Bytes::from_block(WipedBlock block, std::size_t n) {
  // A length past the block aborts. A shorter n keeps the whole block alive but shows only its
  // first n bytes, e.g. a 4096-byte block with 100 bytes read gives a 100-byte Bytes.
  if (n > block.size_) std::abort();
  Bytes b;
  b.ptr_ = block.mem_.get();
  b.len_ = n;
  b.owner_ = std::move(block.mem_);
  return b;
}

Bytes Bytes::from_vec(std::vector<std::uint8_t> v) {
  Bytes b;
  // ptr_ and len_ are read from the shared copy, which is const, so they stay valid as long as
  // owner_ holds it.
  auto owner = std::make_shared<const std::vector<std::uint8_t>>(std::move(v));
  b.ptr_ = owner->data();
  b.len_ = owner->size();
  b.owner_ = std::move(owner);
  return b;
}

Bytes Bytes::copy_from(std::span<const std::uint8_t> data) {
  return from_vec(std::vector<std::uint8_t>(data.begin(), data.end()));
}

Bytes Bytes::copy_from(std::string_view text) {
  return from_vec(std::vector<std::uint8_t>(text.begin(), text.end()));
}

Bytes Bytes::from_string(std::string s) {
  Bytes b;
  auto owner = std::make_shared<const std::string>(std::move(s));
  b.ptr_ = reinterpret_cast<const std::uint8_t*>(owner->data());
  b.len_ = owner->size();
  b.owner_ = std::move(owner);
  return b;
}

Bytes Bytes::copy_wiped_on_release(std::span<const std::uint8_t> data) {
  WipedBlock block(data.size());
  // Skips memcpy for empty input, whose data() may be null.
  if (!data.empty()) std::memcpy(block.data(), data.data(), data.size());
  return from_block(std::move(block), data.size());
}

Bytes Bytes::from_secure(crypto::SecureBuffer v) {
  Bytes b;
  auto owner = std::make_shared<const crypto::SecureBuffer>(std::move(v));
  b.ptr_ = owner->data();
  b.len_ = owner->size();
  b.owner_ = std::move(owner);
  return b;
}

// Leaves owner_ null, so shares_memory_with is false even for two views of the same literal. The
// text must last for the whole program.
Bytes Bytes::from_static(std::string_view text) {
  Bytes b;
  b.ptr_ = reinterpret_cast<const std::uint8_t*>(text.data());
  b.len_ = text.size();
  return b;
}

Bytes Bytes::slice(std::size_t begin, std::size_t end) const {
  // Aborts unless begin <= end <= len_. With len_ 10, slice(2, 5) gives 3 bytes starting at offset
  // 2, while slice(5, 2) aborts.
  if (begin > end || end > len_) std::abort();
  Bytes b;
  b.owner_ = owner_;
  b.ptr_ = ptr_ + begin;
  b.len_ = end - begin;
  return b;
}

}  // namespace forgel
