// A reference-counted, immutable byte buffer whose copies share memory, with zero-copy slicing.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/core/secure_buffer.h"
#include "sdk/forgel-types/debug.h"

namespace forgel {

class Bytes {
 public:
  // Writable memory for bytes that may carry a secret, to be handed out as Bytes once filled
  // (`from_block`): the bytes and their share count live in one allocation, zeroed when the last
  // share is released (or the block itself, when it never was handed out).
  class WipedBlock {
   public:
    WipedBlock() = default;
    // `size` zero bytes.
    explicit WipedBlock(std::size_t size);
    std::uint8_t* data() const { return mem_.get(); }
    std::size_t size() const { return size_; }

   private:
    friend class Bytes;
    std::shared_ptr<std::uint8_t[]> mem_;
    std::size_t size_ = 0;
  };

  Bytes() = default;
  // Takes the vector without copying its contents.
  static Bytes from_vec(std::vector<std::uint8_t> v);
  static Bytes copy_from(std::span<const std::uint8_t> data);
  static Bytes copy_from(std::string_view text);
  static Bytes from_string(std::string s);
  // Bytes that live for the whole program (literals); never freed, never copied.
  static Bytes from_static(std::string_view text);
  // A copy whose memory is zeroed when its last share is released: for bytes that may carry a
  // secret (a response body read from the network, a body read into memory).
  static Bytes copy_wiped_on_release(std::span<const std::uint8_t> data);
  // Takes the buffer (zeroed on release the same way) without copying its contents.
  static Bytes from_secure(crypto::SecureBuffer v);
  // The first `n` bytes of the block (at most its size), without copying them.
  static Bytes from_block(WipedBlock block, std::size_t n);

  const std::uint8_t* data() const { return ptr_; }
  std::size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  std::span<const std::uint8_t> span() const { return {ptr_, len_}; }
  std::string_view as_string_view() const { return {reinterpret_cast<const char*>(ptr_), len_}; }
  std::string to_string() const { return std::string(as_string_view()); }
  std::vector<std::uint8_t> to_vec() const { return {ptr_, ptr_ + len_}; }

  // Bytes [begin, end) of this buffer, sharing its memory.
  Bytes slice(std::size_t begin, std::size_t end) const;
  // Whether two buffers share the same memory (used by tests of zero-copy paths).
  bool shares_memory_with(const Bytes& o) const { return owner_ && owner_ == o.owner_; }

  friend bool operator==(const Bytes& a, const Bytes& b) {
    return a.as_string_view() == b.as_string_view();
  }

 private:
  std::shared_ptr<const void> owner_;
  const std::uint8_t* ptr_ = nullptr;
  std::size_t len_ = 0;
};

// b"..." form.
inline void debug_fmt(DebugFormatter& f, const Bytes& b) { f.write_bytes(b.span()); }

}  // namespace forgel
