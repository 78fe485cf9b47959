// The SPIR-V modules the program carries, compiled from shaders/*.comp by
// glslc at build time (SPIR-V 1.6, entry point "main") or kept compiled
// in the repository (the cooperative-matrix modules), found by name.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace torvex::vulkan {

struct SpirvModule {
  std::string_view name;
  std::span<const std::uint8_t> bytes;
};

// The product modules, in table order. Kernel families whose shaders are
// not written yet have no entry, so their dispatch fails with
// "no Vulkan kernel {}".
std::span<const SpirvModule> vk_module_table();

// Exact-name lookup in `table`; null when absent.
const SpirvModule* find_module(std::span<const SpirvModule> table, std::string_view name);

}  // namespace torvex::vulkan
