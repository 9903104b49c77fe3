#include "sdk/forgel-types/bytes.h"

#include <cstdlib>

namespace forgel {

Bytes Bytes::from_vec(std::vector<std::uint8_t> v) {
  Bytes b;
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
  return from_secure(crypto::SecureBuffer(data.begin(), data.end()));
}

Bytes Bytes::from_secure(crypto::SecureBuffer v) {
  Bytes b;
  auto owner = std::make_shared<const crypto::SecureBuffer>(std::move(v));
  b.ptr_ = owner->data();
  b.len_ = owner->size();
  b.owner_ = std::move(owner);
  return b;
}

Bytes Bytes::from_static(std::string_view text) {
  Bytes b;
  b.ptr_ = reinterpret_cast<const std::uint8_t*>(text.data());
  b.len_ = text.size();
  return b;
}

Bytes Bytes::slice(std::size_t begin, std::size_t end) const {
  if (begin > end || end > len_) std::abort();
  Bytes b;
  b.owner_ = owner_;
  b.ptr_ = ptr_ + begin;
  b.len_ = end - begin;
  return b;
}

}  // namespace forgel
