#pragma once

// Readers for the plain-text vector formats under KEYSTEAD_TESTDATA_DIR (paths relative to it, or
// absolute). A missing file throws with its path.

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace crypto::testvec {

// "key = value" lines; a blank line (or a repeated key) starts the next record. Lines starting
// with '#' are skipped. Values are kept as text (hex stays hex).
using KeyValueRecord = std::map<std::string, std::string>;
std::vector<KeyValueRecord> read_key_value_file(std::string_view path);

// Every non-empty line of a gzip-compressed text file, without the line end.
std::vector<std::string> read_gzip_lines(std::string_view path);

}  // namespace crypto::testvec
