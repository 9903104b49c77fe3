/*
 * Loads Wycheproof JSON vector files into the plain string maps declared in wycheproof.h and runs
 * test callbacks over them. load_wycheproof parses the file with nlohmann::json, flattens each
 * group's fields (minus its tests array) and each test's fields into string maps, and turns the
 * result string into the Result enum. for_each_wycheproof_case then walks groups and tests in file
 * order, wrapping every callback in a SCOPED_TRACE. from_hex and to_hex convert between hex text
 * and bytes for the fields' accessors.
 */
#include "crypto/testvec/wycheproof.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace crypto::testvec {

namespace {

// Accepts both letter cases; -1 marks any other character.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Recurses into nested objects with keys joined by '.', e.g. {"publicKey":{"n":"00ab"}} yields
// "publicKey.n"; skip_tests only drops a "tests" key at the top level, so group maps omit the test
// array while nested objects keep any "tests" key.
void flatten(const nlohmann::json& obj, const std::string& prefix,
             std::map<std::string, std::string>& out, bool skip_tests) {
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string key = prefix.empty() ? it.key() : prefix + "." + it.key();
    const auto& v = it.value();
    if (skip_tests && prefix.empty() && it.key() == "tests") continue;
    if (v.is_object()) {
      flatten(v, key, out, false);
    } else if (v.is_string()) {
      out[key] = v.get<std::string>();
    } else if (v.is_number_integer()) {
      out[key] = std::to_string(v.get<long long>());
    } else if (v.is_boolean()) {
      out[key] = v.get<bool>() ? "true" : "false";
    } else if (v.is_number()) {
      out[key] = v.dump();
    } else if (v.is_array()) {
      // Arrays other than flags are rare; keep them as JSON text.
      out[key] = v.dump();
    }
  }
}

}  // namespace

// Throws on odd length or any non-hex digit; e.g. "0aFF" gives {0x0a, 0xff}, and an empty string
// gives an empty vector.
std::vector<std::uint8_t> from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) throw std::invalid_argument("odd-length hex: " + std::string(hex));
  std::vector<std::uint8_t> out(hex.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = hex_value(hex[2 * i]), lo = hex_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) throw std::invalid_argument("bad hex: " + std::string(hex));
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

// Lowercase digits, two characters per byte.
std::string to_hex(std::span<const std::uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  s.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    s.push_back(digits[b >> 4]);
    s.push_back(digits[b & 15]);
  }
  return s;
}

std::string testdata_path(std::string_view relative) {
  return std::string(KEYSTEAD_TESTDATA_DIR) + "/" + std::string(relative);
}

const std::string& Fields::str(const std::string& name) const {
  auto it = values_.find(name);
  if (it == values_.end()) throw std::out_of_range("vector field missing: " + name);
  return it->second;
}

// std::stoll throws for text with no leading number, such as a boolean stored as "true".
long long Fields::integer(const std::string& name) const { return std::stoll(str(name)); }

bool WycheproofTest::has_flag(std::string_view flag) const {
  for (const auto& f : flags) {
    if (f == flag) return true;
  }
  return false;
}

// Omits the comment and flag parts when they are empty, giving e.g. "tcId 3" alone.
std::string WycheproofTest::describe() const {
  std::string s = "tcId " + std::to_string(tc_id);
  if (!comment.empty()) s += " (" + comment + ")";
  if (!flags.empty()) {
    s += " [";
    for (std::size_t i = 0; i < flags.size(); ++i) s += (i ? "," : "") + flags[i];
    s += "]";
  }
  return s;
}

// Counts the cases actually loaded; the file's own numberOfTests is never compared with it.
std::size_t WycheproofFile::test_count() const {
  std::size_t n = 0;
  for (const auto& g : groups) n += g.tests.size();
  return n;
}

WycheproofFile load_wycheproof(std::string_view name) {
  WycheproofFile file;
  // Relative names are looked up under the wycheproof/ subdirectory of the data root.
  file.path = (!name.empty() && name.front() == '/')
                  ? std::string(name)
                  : testdata_path("wycheproof/" + std::string(name));
  std::ifstream in(file.path);
  if (!in) throw std::runtime_error("cannot open test vector file " + file.path);
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(in);
  } catch (const std::exception& e) {
    throw std::runtime_error("cannot parse " + file.path + ": " + e.what());
  }
  // algorithm and numberOfTests are optional and default to "" and 0; testGroups, tests, tcId and
  // result must exist, or at() throws.
  file.algorithm = doc.value("algorithm", "");
  file.number_of_tests = doc.value("numberOfTests", 0);
  for (const auto& g : doc.at("testGroups")) {
    WycheproofGroup group;
    flatten(g, "", group.values_, true);
    for (const auto& t : g.at("tests")) {
      WycheproofTest test;
      // Every key of the test is flattened too, so tcId, result and comment are also reachable as
      // text, and flags as their JSON array text.
      flatten(t, "", test.values_, false);
      test.tc_id = t.at("tcId").get<int>();
      test.comment = t.value("comment", "");
      if (t.contains("flags")) test.flags = t.at("flags").get<std::vector<std::string>>();
      // Any result other than valid, invalid or acceptable stops the load with an exception.
      const std::string r = t.at("result").get<std::string>();
      if (r == "valid") {
        test.result = Result::kValid;
      } else if (r == "invalid") {
        test.result = Result::kInvalid;
      } else if (r == "acceptable") {
        test.result = Result::kAcceptable;
      } else {
        throw std::runtime_error(file.path + ": unknown result " + r);
      }
      group.tests.push_back(std::move(test));
    }
    file.groups.push_back(std::move(group));
  }
  return file;
}

void for_each_wycheproof_case(
    const WycheproofFile& file,
    const std::function<void(const WycheproofGroup&, const WycheproofTest&)>& check) {
  // ASSERT returns from this function, so an empty file runs no callback and the calling test
  // fails.
  ASSERT_GT(file.test_count(), 0u) << file.path << " holds no test case";
  for (const auto& group : file.groups) {
    for (const auto& test : group.tests) {
      // The trace lives for one case, so a failure inside check names the file and that case's
      // describe() text.
      SCOPED_TRACE(file.path + " " + test.describe());
      check(group, test);
    }
  }
}

}  // namespace crypto::testvec
