// Entries of the compiled-kernel caches (the CUDA and HIP back ends keep the
// code their run-time compilers made in the user's cache folder). An entry
// starts with a header naming what made it, so that an empty, cut, planted
// or corrupt file is a miss, compiled again and replaced, never a hit.
//
// Layout, little-endian: "TORVEXKC", u32 version 1, three texts (u32
// length, bytes): format, compiler, target; u64 code length, u64 SipHash-1-3
// (keys 0) of the code, the code. Nothing follows the code.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace torvex {

// What made an entry; a read compares all three.
struct KernelCacheTag {
  std::string format;    // "cubin", "amdgcn"
  std::string compiler;  // the compiler and its version and options
  std::string target;    // the device architecture, "sm_86", "gfx1100"
};

// The whole entry of `code`.
std::vector<std::uint8_t> kernel_cache_entry(const KernelCacheTag& tag, std::span<const std::uint8_t> code);
// The code of an entry made by `tag`; none for any other bytes.
std::optional<std::vector<std::uint8_t>> kernel_cache_code(std::span<const std::uint8_t> entry,
                                                           const KernelCacheTag& tag);
// The code of the entry at `path`; none when there is no regular file
// there, or it is not a sound entry of `tag` (a miss: compile again).
std::optional<std::vector<std::uint8_t>> read_kernel_cache_entry(const std::string& path, const KernelCacheTag& tag);
// Stores the entry with write_file_atomic, replacing what was there.
Result<void> write_kernel_cache_entry(const std::string& path, const KernelCacheTag& tag,
                                      std::span<const std::uint8_t> code);

}  // namespace torvex
