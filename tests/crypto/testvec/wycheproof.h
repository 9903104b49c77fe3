#pragma once

// Shared reader for the Wycheproof JSON vector files under KEYSTEAD_TESTDATA_DIR/wycheproof.
// Every file is loaded into plain string maps (nested objects flattened with '.': the group field
// "publicKey.uncompressed"), so suites need no JSON library. A missing or malformed file throws
// with its path, which fails the calling test loudly.

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace crypto::testvec {

std::vector<std::uint8_t> from_hex(std::string_view hex);
std::string to_hex(std::span<const std::uint8_t> bytes);

// Absolute path of a file under the shared test data root, e.g. "wycheproof/hmac_sha256_test.json".
std::string testdata_path(std::string_view relative);

// Scalar fields of a group or test: strings as they stand, numbers and booleans as decimal text.
class Fields {
 public:
  bool has(const std::string& name) const { return values_.count(name) != 0; }
  // Throws when the field is missing.
  const std::string& str(const std::string& name) const;
  std::vector<std::uint8_t> hex(const std::string& name) const { return from_hex(str(name)); }
  long long integer(const std::string& name) const;
  const std::map<std::string, std::string>& all() const { return values_; }

  std::map<std::string, std::string> values_;
};

enum class Result { kValid, kInvalid, kAcceptable };

struct WycheproofTest : Fields {
  int tc_id = 0;
  std::string comment;
  std::vector<std::string> flags;
  Result result = Result::kValid;

  bool has_flag(std::string_view flag) const;
  // "tcId 12 (comment) [Flag1,Flag2]" for SCOPED_TRACE and failure messages.
  std::string describe() const;
};

struct WycheproofGroup : Fields {
  std::vector<WycheproofTest> tests;
};

struct WycheproofFile {
  std::string path;
  std::string algorithm;
  int number_of_tests = 0;
  std::vector<WycheproofGroup> groups;

  std::size_t test_count() const;
};

// `name` is a file name under wycheproof/ ("hkdf_sha256_test.json") or an absolute path.
WycheproofFile load_wycheproof(std::string_view name);

// Runs `check` on every case of the file under a SCOPED_TRACE naming the file and the case, and
// fails when the file holds no case at all.
void for_each_wycheproof_case(
    const WycheproofFile& file,
    const std::function<void(const WycheproofGroup&, const WycheproofTest&)>& check);

}  // namespace crypto::testvec
