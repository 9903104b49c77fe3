#include "sdk/forgel-types/secret_string.h"

#include "crypto/core/mem.h"

namespace forgel {

void SecretString::wipe(std::string& s) noexcept {
  // capacity() covers the in-object buffer of short strings as well as heap storage.
  if (s.capacity() != 0) crypto::cleanse(s.data(), s.capacity());
  s.clear();
}

void SecretString::wipe() noexcept { wipe(s_); }

bool operator==(const SecretString& a, const SecretString& b) noexcept {
  return a == std::string_view(b.s_);
}

bool operator==(const SecretString& a, std::string_view b) noexcept {
  // Only the lengths may show through the timing.
  if (a.s_.size() != b.size()) return false;
  return crypto::mem_ct_compare(a.s_.data(), b.data(), b.size()) == 0;
}

// Takes the text's storage; a short text is copied into this object's own buffer, and the source's
// copy of it is wiped.
SecretString::SecretString(std::string&& text) : s_(std::move(text)) { wipe(text); }

SecretString::SecretString(std::string_view text) {
  s_.reserve(text.size());
  s_.assign(text);
}

SecretString::SecretString(SecretString&& other) noexcept : s_(std::move(other.s_)) {
  wipe(other.s_);
}

SecretString& SecretString::operator=(const SecretString& other) {
  if (this != &other) {
    wipe();
    s_.reserve(other.s_.size());
    s_.assign(other.s_);
  }
  return *this;
}

SecretString& SecretString::operator=(SecretString&& other) noexcept {
  if (this != &other) {
    wipe();
    s_ = std::move(other.s_);
    wipe(other.s_);
  }
  return *this;
}

}  // namespace forgel
