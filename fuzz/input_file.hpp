// The fuzz input as a file, for readers that take a path: one memory file
// per process, rewritten for every input.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

namespace torvex::seeds {

inline std::string input_file(const std::uint8_t* data, std::size_t size) {
  static const int fd = ::memfd_create("fuzz-input", 0);
  if (fd < 0) std::abort();
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) std::abort();
  return fmt::format("/proc/self/fd/{}", fd);
}

}  // namespace torvex::seeds
