#pragma once

// Whole-file reads and writes for the certificate tests.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace keystead::sigilon::testing {

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace keystead::sigilon::testing
