// Text that is either a view of an input (nothing needed changing) or an owned copy.
#pragma once

#include <string>
#include <string_view>
#include <variant>

namespace forgel {

// Text that is either a view of the input (nothing to change) or an owned copy.
class MaybeOwned {
 public:
  explicit MaybeOwned(std::string_view borrowed) : v_(borrowed) {}
  explicit MaybeOwned(std::string owned) : v_(std::move(owned)) {}
  std::string_view view() const {
    return std::visit([](const auto& s) { return std::string_view(s); }, v_);
  }
  bool is_owned() const { return v_.index() == 1; }
  std::string into_string() && {
    if (auto* s = std::get_if<std::string>(&v_)) return std::move(*s);
    return std::string(std::get<std::string_view>(v_));
  }
  friend bool operator==(const MaybeOwned& a, std::string_view b) { return a.view() == b; }

 private:
  std::variant<std::string_view, std::string> v_;
};

}  // namespace forgel
