#include "support/built_paths.hpp"

#include <filesystem>
#include <system_error>

namespace torvex::test {

namespace {

std::filesystem::path binary_folder() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  // Without /proc the relative path is taken from the working folder, which
  // is the binary's own folder under ctest.
  return ec ? std::filesystem::current_path() : self.parent_path();
}

}  // namespace

std::string built(const char* relative) {
  static const std::filesystem::path folder = binary_folder();
  std::string path = (folder / relative).lexically_normal().string();
  // "a/b/.." normalises to "a/": callers append their own separators.
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace torvex::test
