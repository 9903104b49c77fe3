// Streaming JSON writers that append compact text (no whitespace) to a caller's string.
#pragma once

#include <string>
#include <string_view>

#include "sdk/forgel-types/document.h"

namespace forgel::json {

class JsonObjectWriter;
class JsonArrayWriter;

// Writes exactly one value.
class JsonValueWriter {
 public:
  explicit JsonValueWriter(std::string& out) : out_(&out) {}
  void null() { out_->append("null"); }
  void boolean(bool v) { out_->append(v ? "true" : "false"); }
  void string(std::string_view text);
  // Text that needs no escaping (base64 of byte members).
  void string_verbatim(std::string_view text);
  void number(const Number& n);
  JsonObjectWriter start_object();
  JsonArrayWriter start_array();

 private:
  std::string* out_;
};

class JsonObjectWriter {
 public:
  explicit JsonObjectWriter(std::string& out) : out_(&out) { out_->push_back('{'); }
  JsonValueWriter key(std::string_view name);
  void finish() { out_->push_back('}'); }

 private:
  std::string* out_;
  bool started_ = false;
};

class JsonArrayWriter {
 public:
  explicit JsonArrayWriter(std::string& out) : out_(&out) { out_->push_back('['); }
  JsonValueWriter value();
  void finish() { out_->push_back(']'); }

 private:
  std::string* out_;
  bool started_ = false;
};

inline JsonObjectWriter JsonValueWriter::start_object() { return JsonObjectWriter(*out_); }
inline JsonArrayWriter JsonValueWriter::start_array() { return JsonArrayWriter(*out_); }

}  // namespace forgel::json
