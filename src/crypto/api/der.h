#pragma once
// A small strict DER reader for the rest of the program: a view over encoded bytes (it owns
// nothing) that takes elements off its front by tag. Every read checks the whole element (the
// minimal length form, a length that fits) and leaves the reader as it was when it fails.

#include <cstddef>
#include <cstdint>
#include <span>

namespace crypto::api {

class DerReader {
 public:
  // Tags: the universal tag number, with the constructed and context-specific bits.
  static constexpr std::uint32_t kConstructed = 0x20000000u;
  static constexpr std::uint32_t kContextSpecific = 0x80000000u;
  static constexpr std::uint32_t kInteger = 2;
  static constexpr std::uint32_t kOctetString = 4;
  static constexpr std::uint32_t kNull = 5;
  static constexpr std::uint32_t kObject = 6;
  static constexpr std::uint32_t kSequence = 0x10 | kConstructed;

  DerReader() noexcept = default;
  explicit DerReader(std::span<const std::uint8_t> bytes) noexcept
      : data_(bytes.data()), size_(bytes.size()) {}

  const std::uint8_t* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::span<const std::uint8_t> bytes() const noexcept { return {data_, size_}; }
  // Whether the unread bytes are exactly `want`.
  bool equals(std::span<const std::uint8_t> want) const noexcept;

  // Takes the next element, which must have `tag`, and gives its contents.
  bool read(std::uint32_t tag, DerReader& contents) noexcept;
  // The same for an element that may be absent: `present` says whether it was there.
  bool read_optional(std::uint32_t tag, DerReader& contents, bool& present) noexcept;
  // Takes an INTEGER that is not negative and fits 64 bits.
  bool read_uint64(std::uint64_t& out) noexcept;
  // Whether the next element has `tag` (nothing is taken).
  bool next_is(std::uint32_t tag) const noexcept;

 private:
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace crypto::api
