// The query-protocol writer: a form-encoded body of name=value pairs, with dotted names for nested
// structures and numbered names for list elements.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sdk/forgel-types/document.h"

namespace forgel::query {

// Copies letters, digits and "-._~"; every other byte becomes %XX (upper-case hex).
std::string query_percent_encode(std::string_view text);

class QueryListWriter;

// Writes one parameter whose full name is the prefix.
class QueryValueWriter {
 public:
  QueryValueWriter(std::string& out, std::string prefix) : out_(&out), prefix_(std::move(prefix)) {}
  QueryValueWriter prefix(std::string_view name) const;
  void string(std::string_view text);
  void number(const Number& n);
  void boolean(bool v) { string(v ? "true" : "false"); }
  QueryListWriter start_list(bool flatten, std::optional<std::string_view> member_override);
  const std::string& name() const { return prefix_; }

 private:
  std::string* out_;
  std::string prefix_;
};

class QueryListWriter {
 public:
  QueryListWriter(std::string& out, std::string prefix, bool flatten,
                  std::optional<std::string_view> member_override)
      : out_(&out),
        prefix_(std::move(prefix)),
        member_override_(member_override),
        flatten_(flatten) {}
  QueryValueWriter entry();
  void finish();

 private:
  std::string* out_;
  std::string prefix_;
  std::optional<std::string_view> member_override_;
  bool flatten_;
  std::uint32_t next_index_ = 1;
};

class QueryWriter {
 public:
  // Writes "Action=<action>&Version=<version>".
  QueryWriter(std::string& out, std::string_view action, std::string_view version);
  QueryValueWriter prefix(std::string_view name) {
    return QueryValueWriter(*out_, std::string(name));
  }

 private:
  std::string* out_;
};

}  // namespace forgel::query
