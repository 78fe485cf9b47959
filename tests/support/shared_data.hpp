// Locating the oracle data of the test suite (tests/data): the environment
// variable TORVEX_SHARED_DATA first, then the folder the build names, then
// /work/shared/data.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>
#include "support/built_paths.hpp"

namespace torvex::test {

inline std::filesystem::path shared_data_dir() {
  if (const char* env = std::getenv("TORVEX_SHARED_DATA"); env && *env) return env;
#ifdef TORVEX_SHARED_DATA_DIR
  if (std::filesystem::is_directory(torvex::test::built(TORVEX_SHARED_DATA_DIR))) return torvex::test::built(TORVEX_SHARED_DATA_DIR);
#endif
  return "/work/shared/data";
}

// Whole file as bytes; empty when it cannot be read.
inline std::vector<unsigned char> read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Whole file as text; empty when it cannot be read.
inline std::string read_text(const std::filesystem::path& path) {
  auto bytes = read_bytes(path);
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace torvex::test
