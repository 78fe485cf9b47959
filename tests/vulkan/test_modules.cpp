/*
 * Wraps four SPIR-V kernels, linked in as byte arrays, into one table of named modules and hands
 * it out as a span.
 */
#include "test_modules.hpp"

#include <array>
#include <cstddef>

// The arrays are declared without a bound, so sizeof cannot give their length; the matching _size
// constant carries it.
extern const unsigned char torvex_spv_wait_give_up[];
extern const std::size_t torvex_spv_wait_give_up_size;
extern const unsigned char torvex_spv_smem_sizes[];
extern const std::size_t torvex_spv_smem_sizes_size;
extern const unsigned char torvex_spv_row_group_check[];
extern const std::size_t torvex_spv_row_group_check_size;
extern const unsigned char torvex_spv_guarded_load[];
extern const std::size_t torvex_spv_guarded_load_size;

namespace torvex::vulkan::testing {

std::span<const SpirvModule> test_modules() {
  auto bytes = [](const unsigned char* p, std::size_t n) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(p), n);
  };
  // Static because the returned span refers to this storage; a local table would be gone when the
  // function returns.
  static const std::array<SpirvModule, 4> table = {
      SpirvModule{"wait_give_up", bytes(torvex_spv_wait_give_up, torvex_spv_wait_give_up_size)},
      SpirvModule{"smem_sizes", bytes(torvex_spv_smem_sizes, torvex_spv_smem_sizes_size)},
      SpirvModule{"row_group_check", bytes(torvex_spv_row_group_check, torvex_spv_row_group_check_size)},
      SpirvModule{"guarded_load", bytes(torvex_spv_guarded_load, torvex_spv_guarded_load_size)},
  };
  return table;
}

}  // namespace torvex::vulkan::testing
