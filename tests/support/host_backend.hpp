// A back end whose "device memory" is host memory, for tests of code that
// allocates and uploads through the Backend interface without a GPU.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "backend/backend.hpp"

namespace torvex::fixture {

class HostBackend final : public Backend {
 public:
  // Allocations made and not yet released.
  std::shared_ptr<int> live = std::make_shared<int>(0);
  int allocs = 0;
  // When set, the next alloc / upload fails with this message.
  std::optional<std::string> fail_alloc;
  std::optional<std::string> fail_upload;

  Result<GpuBuffer> alloc(std::uint64_t n) override {
    if (fail_alloc) return fail("{}", *fail_alloc);
    const std::uint64_t len = n == 0 ? 1 : n;
    auto* bytes = new std::vector<std::uint8_t>(len, 0);
    ++*live;
    ++allocs;
    std::shared_ptr<int> counter = live;
    GpuBuffer b;
    b.owner = std::shared_ptr<void>(bytes, [counter](void* p) {
      delete static_cast<std::vector<std::uint8_t>*>(p);
      --*counter;
    });
    b.addr = reinterpret_cast<std::uintptr_t>(bytes->data());
    b.len = len;
    return b;
  }

  Result<void> upload(const void* host, std::uint64_t n, const GpuBuffer& dst, std::uint64_t offset) override {
    if (fail_upload) return fail("{}", *fail_upload);
    if (!buffer_range_ok(n, offset, dst.len)) return std::unexpected(upload_range_error(n, offset, dst.len));
    std::memcpy(reinterpret_cast<std::uint8_t*>(dst.addr) + offset, host, n);
    return {};
  }

  // The bytes of a buffer made by this back end.
  static const std::vector<std::uint8_t>& bytes(const GpuBuffer& b) {
    return *static_cast<const std::vector<std::uint8_t>*>(b.owner.get());
  }
};

}  // namespace torvex::fixture
