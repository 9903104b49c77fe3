/*
 * Reads plain-text test vectors from disk, resolving relative paths against the test data root;
 * each reader throws std::runtime_error naming the full path when the file cannot be opened.
 * read_key_value_file groups trimmed "key = value" lines into maps, and read_gzip_lines
 * decompresses a file with zlib and returns its trimmed, non-blank lines. Both readers share
 * resolve and trim.
 */
#include "crypto/testvec/text_vectors.h"

#include <zlib.h>

#include <fstream>
#include <stdexcept>

#include "crypto/testvec/wycheproof.h"

namespace crypto::testvec {

namespace {

// Paths starting with '/' are taken as absolute; anything else, including an empty path, goes
// under the test data root.
std::string resolve(std::string_view path) {
  return !path.empty() && path.front() == '/' ? std::string(path) : testdata_path(path);
}

// Strips spaces, tabs and carriage returns from both ends, so CRLF files parse like LF files; e.g.
// "  k = v\r" becomes "k = v", and an all-blank line becomes empty.
std::string trim(std::string s) {
  const auto first = s.find_first_not_of(" \t\r");
  if (first == std::string::npos) return "";
  const auto last = s.find_last_not_of(" \t\r");
  return s.substr(first, last - first + 1);
}

}  // namespace

std::vector<KeyValueRecord> read_key_value_file(std::string_view path) {
  const std::string full = resolve(path);
  std::ifstream in(full);
  if (!in) throw std::runtime_error("cannot open test vector file " + full);
  std::vector<KeyValueRecord> records;
  KeyValueRecord current;
  std::string line;
  while (std::getline(in, line)) {
    line = trim(line);
    // Comment lines are dropped without closing the record; only a blank line closes it, and runs
    // of blank lines add no empty records.
    if (line.empty() || line[0] == '#') {
      if (line.empty() && !current.empty()) {
        records.push_back(std::move(current));
        current.clear();
      }
      continue;
    }
    // Splits at the first '=', so a value may itself contain '='.
    const auto eq = line.find('=');
    if (eq == std::string::npos) throw std::runtime_error(full + ": line without '=': " + line);
    std::string key = trim(line.substr(0, eq)), value = trim(line.substr(eq + 1));
    // A key seen again closes the record: "k = 1" followed by "k = 2" with no blank line between
    // them gives two records.
    if (current.count(key)) {
      records.push_back(std::move(current));
      current.clear();
    }
    current[key] = value;
  }
  // Keeps the last record when the file does not end in a blank line.
  if (!current.empty()) records.push_back(std::move(current));
  return records;
}

std::vector<std::string> read_gzip_lines(std::string_view path) {
  const std::string full = resolve(path);
  gzFile f = gzopen(full.c_str(), "rb");
  if (f == nullptr) throw std::runtime_error("cannot open test vector file " + full);
  std::vector<std::string> lines;
  std::string current;
  // A line may span two 64 KiB reads; its bytes build up in current until the next '\n'.
  char buf[1 << 16];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) {
    for (int i = 0; i < n; ++i) {
      if (buf[i] == '\n') {
        if (!trim(current).empty()) lines.push_back(trim(current));
        current.clear();
      } else {
        current.push_back(buf[i]);
      }
    }
  }
  // gzread returns a negative count on error; the file is closed before throwing.
  const bool failed = n < 0;
  gzclose(f);
  if (failed) throw std::runtime_error("cannot decompress " + full);
  // Keeps a final line that has no trailing newline.
  if (!trim(current).empty()) lines.push_back(trim(current));
  return lines;
}

}  // namespace crypto::testvec
