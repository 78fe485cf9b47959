#include "backend/backend.hpp"

#include <fmt/core.h>

namespace torvex {

bool buffer_range_ok(std::uint64_t n, std::uint64_t offset, std::uint64_t len) {
  return offset <= len && n <= len - offset;
}

Error upload_range_error(std::uint64_t n, std::uint64_t offset, std::uint64_t len) {
  return Error(fmt::format("htod: {} bytes at {} into {}", n, offset, len));
}

}  // namespace torvex
