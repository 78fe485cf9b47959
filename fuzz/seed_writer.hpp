// Shared pieces of the seed corpus writers: the folder argument and one file
// per seed.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace torvex::seeds {

// The corpus folder named on the command line; null (after printing the
// usage) when the call is not `<writer> <folder>`.
inline const char* corpus_folder(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return nullptr;
  }
  return argv[1];
}

// Writes `bytes` to `path`; false (after printing why) when it cannot.
inline bool write_seed_file(const std::string& path, std::string_view bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) {
    std::perror(path.c_str());
    return false;
  }
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  if (std::fclose(f) != 0 || !written) {
    std::fprintf(stderr, "%s: short write\n", path.c_str());
    return false;
  }
  return true;
}

}  // namespace torvex::seeds
