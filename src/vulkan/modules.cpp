#include "vulkan/modules.hpp"

#include <array>
#include <cstddef>

extern const unsigned char torvex_spv_add[];
extern const std::size_t torvex_spv_add_size;

namespace torvex::vulkan {

namespace {

std::span<const std::uint8_t> bytes_of(const unsigned char* data, std::size_t size) {
  return {reinterpret_cast<const std::uint8_t*>(data), size};
}

}  // namespace

std::span<const SpirvModule> vk_module_table() {
  static const std::array<SpirvModule, 1> table = {
      SpirvModule{"add", bytes_of(torvex_spv_add, torvex_spv_add_size)},
  };
  return table;
}

const SpirvModule* find_module(std::span<const SpirvModule> table, std::string_view name) {
  for (const SpirvModule& m : table)
    if (m.name == name) return &m;
  return nullptr;
}

}  // namespace torvex::vulkan
