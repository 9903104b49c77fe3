#pragma once

#include <string>
#include <string_view>

namespace forgel {

// Text whose memory is overwritten with zeros (over its whole reserved capacity) before it is
// released: the program's one wiping text type (credentials, secret values, the values of request
// headers). It never prints itself; owners print a redaction text in its place.
class SecretString {
 public:
  SecretString() = default;
  // Takes the text and wipes what is left of the source.
  explicit SecretString(std::string&& text);
  explicit SecretString(std::string_view text);
  explicit SecretString(const char* text) : SecretString(std::string_view(text)) {}
  SecretString(const SecretString& other) : SecretString(std::string_view(other.s_)) {}
  SecretString(SecretString&& other) noexcept;
  SecretString& operator=(const SecretString& other);
  SecretString& operator=(SecretString&& other) noexcept;
  ~SecretString() { wipe(); }

  std::string_view view() const { return s_; }
  const char* data() const { return s_.data(); }
  // The text itself, for an owner that writes it in place. The owner reserves the whole size
  // first: a text that grows leaves its old block behind unwiped.
  std::string& text() { return s_; }
  bool empty() const { return s_.empty(); }
  std::size_t size() const { return s_.size(); }
  // Constant time in the contents: a mismatch position cannot be learned from the time taken.
  friend bool operator==(const SecretString& a, const SecretString& b) noexcept;
  friend bool operator==(const SecretString& a, std::string_view b) noexcept;

  // Zeroes a plain string's whole capacity (the in-object buffer of short strings included) and
  // empties it: for secret text that passes through a std::string on its way in or out.
  static void wipe(std::string& s) noexcept;

 private:
  void wipe() noexcept;
  std::string s_;
};

}  // namespace forgel
