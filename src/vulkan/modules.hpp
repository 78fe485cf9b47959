// The SPIR-V modules the program carries, compiled from shaders/*.comp by
// glslc at build time (SPIR-V 1.6, entry point "main"), found by name.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace torvex::vulkan {

struct SpirvModule {
  std::string_view name;
  std::span<const std::uint8_t> bytes;
};

// Whether the program carries the cooperative-matrix kernels. It does not:
// the shader tools this is built with do not know SPV_KHR_cooperative_matrix,
// so those modules can be neither compiled nor validated. Opening records a
// device without cooperative matrices while this is false.
inline constexpr bool kCoopModules = false;

// The product modules, in table order. Kernel families whose shaders are
// not written yet have no entry, so their dispatch fails with
// "no Vulkan kernel {}".
std::span<const SpirvModule> vk_module_table();

// Exact-name lookup in `table`; null when absent.
const SpirvModule* find_module(std::span<const SpirvModule> table, std::string_view name);

}  // namespace torvex::vulkan
