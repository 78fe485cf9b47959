// The GPU back-end interface: one polymorphic object per opened device,
// owned by the engine object that uses it. Every back end (CUDA, HIP,
// Vulkan) implements the operations in the order they are declared here.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.hpp"

namespace torvex {

// A shared handle of one device allocation; cheap to copy. Copies share the
// allocation, which the back end's release action frees once, when the last
// copy is dropped.
struct GpuBuffer {
  std::shared_ptr<void> owner;  // type-erased holder whose deleter releases the memory
  std::uint64_t addr = 0;       // device address used by kernels and copies
  std::uint64_t len = 0;        // usable byte length
};

class Backend {
 public:
  virtual ~Backend() = default;

  // Device memory of at least max(n, 1) bytes, zero-filled.
  virtual Result<GpuBuffer> alloc(std::uint64_t n) = 0;
  // Copies n host bytes into `dst` at byte `offset`. Fails with
  // upload_range_error when offset + n exceeds the buffer's length.
  virtual Result<void> upload(const void* host, std::uint64_t n, const GpuBuffer& dst, std::uint64_t offset) = 0;
};

// True when [offset, offset + n) lies inside a buffer of `len` bytes.
bool buffer_range_ok(std::uint64_t n, std::uint64_t offset, std::uint64_t len);
// "htod: {n} bytes at {offset} into {len}".
Error upload_range_error(std::uint64_t n, std::uint64_t offset, std::uint64_t len);

}  // namespace torvex
